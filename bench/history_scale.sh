#!/usr/bin/env bash
# bench/history_scale.sh: the count history at 10^4 .. 10^7 snapshots, read
# through the history index, through the store, and by a client that reads
# the window itself; the index's Redis bytes a snapshot; the intake's
# throughput with the index on and off.
#
#   bench/history_scale.sh [--sizes=10000,100000,1000000] [--runs=3]
#     [--slow=20] [--store-max=1000000] [--month-client-max=STORE_MAX]
#     [--events=30000] [--write-rounds=5]
#     [--index-wait=1800] [--cluster]
#
# A private stack, the configuration responder and two instances of
# build/vorl: "index" (History.Index redis, BackfillAtStart) and "store"
# (History.Index off: it reads MongoDB, and keeps the index under the same
# prefix). For each size N: one library of 8 definitions with N
# snapshots spread evenly over the last 30 days (time order = insertion
# order, ordered bulk inserts) and a second library that holds only the
# last hour's snapshots at the same density (N/720); the index instance
# backfills both, then each window is asked: the last hour (step 12), the
# last day (step 288) and the month (step 8640), about 300 points a series.
# Every figure is the median of --runs requests one after another; a path
# whose first request took longer than --slow seconds is asked once. Above
# --store-max snapshots the store path and the client read are not run (at
# 10^6 on FerretDB they take a minute a request; at 10^7 ten times that),
# except the client's read of the month up to --month-client-max snapshots;
# 10^7 itself takes minutes to seed and to backfill: ask for it with --sizes.
# The index's backfill waits its writers' grace first (5 leases, 25 s by
# default), once for the libraries it begins together.
#
# Redis bytes a snapshot: Redis's used_memory after the backfill less before
# it (Redis flushed before each size), and the sum of MEMORY USAGE over the
# index's keys, each over the snapshots of both libraries.
#
# --cluster: a third instance, "cluster", indexes the same libraries on a
# Redis Cluster of six nodes (scripts/stack start-redis-cluster: 3 masters,
# 3 replicas) beside the one on the single Redis, and each window is asked
# of both: a table of its own compares them (Redis bytes are not measured
# there). Both backfill at once.
#
# Write side: --write-rounds rounds, each starts one instance with the index
# on and one with it off and no Redis client, so that it appends nothing
# ("Index: off" alone still appends); never both at once, on first in even
# rounds, off first in odd ones, each on a fresh library of 8 small definitions and an
# empty Redis, and sends --events "asset.added" events at once; the
# throughput is events over the time until the instance's
# vorl_asset_events_stored_total has counted them all (a dropped event
# ends the run). Median of the rounds.
#
# Environment: VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_BENCH_CPUS (taskset list for the service instances, default
# unpinned), VORL_BENCH_STACK_CPUS (stack and configuration responder,
# default unpinned). Everything it started is stopped at the end. The
# summary table goes to standard output, progress to standard error.
BENCH_NAME=history_scale
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need redis-cli taskset

SIZES=10000,100000,1000000 RUNS=3 SLOW=20 STORE_MAX=1000000 MONTH_CLIENT_MAX= EVENTS=30000 WRITE_ROUNDS=5 INDEX_WAIT=1800
CLUSTER=
for arg; do
  case $arg in
    --sizes=*) SIZES=${arg#*=} ;;
    --runs=*) RUNS=${arg#*=} ;;
    --slow=*) SLOW=${arg#*=} ;;
    --store-max=*) STORE_MAX=${arg#*=} ;;
    --month-client-max=*) MONTH_CLIENT_MAX=${arg#*=} ;;
    --events=*) EVENTS=${arg#*=} ;;
    --write-rounds=*) WRITE_ROUNDS=${arg#*=} ;;
    --index-wait=*) INDEX_WAIT=${arg#*=} ;;
    --cluster) CLUSTER=1 ;;
    *) die "unknown argument $arg (see the head of $0)" ;;
  esac
done
MONTH_CLIENT_MAX=${MONTH_CLIENT_MAX:-$STORE_MAX}
CPUS=${VORL_BENCH_CPUS:-}
STACK_CPUS=${VORL_BENCH_STACK_CPUS:-}
PREFIX=hs:
HELPER_BIN=$BUILD/bench/bench_history_scale
CENTRAL=hs_central

bench_build vorl vorl-configer bench_history_scale
bench_stack "$STACK_CPUS"
bench_configer "$CENTRAL" "$STACK_CPUS"
REDIS=(redis-cli -h 127.0.0.1 -p "$VORL_REDIS_PORT")
CLUSTER_REDIS=()
if [[ -n $CLUSTER ]]; then
  say "starting a Redis Cluster in $RUN_DIR/stack"
  cluster_env=$(pinned "$STACK_CPUS" "$ROOT/scripts/stack" start-redis-cluster "$RUN_DIR/stack") ||
    die "the Redis Cluster did not start"
  CLUSTER_ADDR=$(sed -n 's/^export VORL_REDIS_CLUSTER=\([^,]*\),.*/\1/p' <<<"$cluster_env")
  CLUSTER_REDIS=(redis-cli -c -h "${CLUSTER_ADDR%:*}" -p "${CLUSTER_ADDR##*:}")
fi

HELPER() { # the helper; when it fails, the instances' last lines
  "$HELPER_BIN" "$@" && return
  local f
  for f in "$RUN_DIR"/*.err "$RUN_DIR"/*.log; do [[ -s $f ]] && { echo "== $f" >&2; tail -5 "$f" >&2; }; done
  die "the helper failed: $*"
}

field() { # LINE KEY: the value of KEY=... in LINE
  local word
  for word in $1; do [[ $word == "$2="* ]] && { echo "${word#*=}"; return; }; done
  die "no $2 in: $1"
}
calc() { python3 -c "print($1)"; }
cell() { # HELPER_LINE: its median in seconds, and its runs when fewer than asked
  local runs
  runs=$(field "$1" runs)
  if ((runs < RUNS)); then echo "$(field "$1" median) s ($runs run)"; else echo "$(field "$1" median) s"; fi
}

INDEX_YAML="History:
  Index: redis
  KeyPrefix: \"$PREFIX\"
  BackfillAtStart: true"
# The store instance reads MongoDB; it still keeps the index under the same
# prefix (another prefix of the same record would turn the index off for
# both). "bare": no Redis client at all, so that nothing is appended (the
# write side's baseline).
STORE_YAML="History:
  Index: off
  KeyPrefix: \"$PREFIX\""

start_vorl() { # NAME index|store|bare: sets PORT_<NAME>, PID_<NAME>; a port taken meanwhile is tried anew
  local port yaml try i redis=
  if [[ $2 == index ]]; then yaml=$INDEX_YAML; else yaml=$STORE_YAML; fi
  [[ $2 == bare ]] && redis=none  # a text the service takes for no Redis
  for ((try = 0; try < 5; try++)); do
    port=$(free_port)
    BENCH_VORL_YAML=$yaml BENCH_VORL_REDIS=$redis bench_vorl_started "$1" "$port"
    for ((i = 0; i < 300; i++)); do
      # (the answer may come from another program that took the port: ours is still up, and listens)
      if curl -fs -o /dev/null "http://127.0.0.1:$port/bench/test/print"; then
        sleep 0.2
        kill -0 "${PIDS[-1]}" 2>/dev/null && ! grep -qs 'failed: Address already in use' "$RUN_DIR/$1.err" && break 2
      fi
      kill -0 "${PIDS[-1]}" 2>/dev/null || break
      sleep 0.1
    done
    grep -qs 'failed: Address already in use' "$RUN_DIR/$1.err" || { cat "$RUN_DIR/$1.err" >&2; die "$1 did not start"; }
    say "$1: port $port was taken, trying another: $(tail -2 "$RUN_DIR/$1.err" | tr '\n' ' ')"
    stop_pid "${PIDS[-1]}"
  done
  ((try < 5)) || die "$1 found no free port"
  say "$1 on port $port, pid ${PIDS[-1]}"
  printf -v "PORT_$1" %s "$port"
  printf -v "PID_$1" %s "${PIDS[-1]}"
}

bench_vorl_started() { # NAME PORT: bench_vorl without its wait
  cat >"$RUN_DIR/$1.yaml" <<YAML
Name: bench
Port: $2
Jwt:
  Realm: bench
  Key: bench-only-key
Log:
  FileName: $RUN_DIR/$1.log
Nats:
  Url: $VORL_NATS_URL
  MaxReconnect: -1
  ReconnDelaySecond: 1
$BENCH_VORL_YAML
YAML
  local redis_env=(-u REDIS)
  [[ -n ${BENCH_VORL_REDIS:-} ]] && redis_env=("REDIS=$BENCH_VORL_REDIS")
  [[ $1 == cluster ]] && redis_env=("REDIS=$CLUSTER_ADDR#0")
  (cd "$RUN_DIR" && pinned "$CPUS" env -u NATS -u MONGO "${redis_env[@]}" "$BUILD/vorl" -conf "$1.yaml" \
    </dev/null >"$RUN_DIR/$1.out" 2>"$RUN_DIR/$1.err") &
  PIDS+=($!)
}

metric_sum() { # PORT NAME_PREFIX: the sum of the samples whose name starts so
  curl -fs "http://127.0.0.1:$1/metrics" | awk -v p="$2" 'index($1, p) == 1 {s += $NF} END {printf "%.0f\n", s}'
}

# Until the index instance vouches for both libraries: its backfill is done.
wait_index() { # PORT DBID...: seconds waited
  local port=$1 t0=$SECONDS next=$((SECONDS + 40))
  shift
  ((INDEX_WAIT > 0)) || { echo 0; return; }
  while :; do
    local done=1 id
    for id; do index_complete "$port" "$id" || done=0; done
    ((done)) && break
    ((SECONDS - t0 < INDEX_WAIT)) || die "the index was not complete after $INDEX_WAIT s"
    # A history request starts a backfill that has not run: the one at
    # start-up gives way to another instance's lock, such as one left by an
    # instance that took it and then could not bind its port.
    if ((SECONDS >= next)); then
      next=$((SECONDS + 20))
      for id; do
        index_complete "$port" "$id" || curl -fs -o /dev/null -X GET -H 'Content-Type: application/json' \
          --data-binary "{\"dbId\":\"$id\",\"step\":3600,\"startTime\":\"2000-01-01 00:00:00\",\"endTime\":\"2000-01-01 00:00:00\"}" \
          "http://127.0.0.1:$port/bench/asset/info" || true
      done
    fi
    sleep 0.5
  done
  echo $((SECONDS - t0))
}

index_complete() { # PORT DBID: the index's "complete since" mark of the library is set
  local name cli=("${REDIS[@]}")
  name=$(awk -v id="$2" '$1 == id {print $2}' "$RUN_DIR/libraries")
  [[ -n $CLUSTER && $1 == "${PORT_cluster:-}" ]] && cli=("${CLUSTER_REDIS[@]}")
  [[ $("${cli[@]}" hexists "$PREFIX{$name}:m" since) == 1 ]]
}

redis_used() { "${REDIS[@]}" info memory | awk -F: '$1 == "used_memory" {print $2 + 0}'; }
redis_index_bytes() {
  "${REDIS[@]}" --scan --pattern "$PREFIX*" | sed 's/^/MEMORY USAGE /' | "${REDIS[@]}" | awk '{s += $1} END {print s + 0}'
}

ROWS=()
SIZE_ROWS=()
CLUSTER_ROWS=()
for n in ${SIZES//,/ }; do
  hour_n=$((n / 720))
  "${REDIS[@]}" flushall >/dev/null
  used0=$(redis_used)
  end=$(date -u +%s)
  say "seeding $n snapshots over 30 days and $hour_n over the last hour"
  line=$(HELPER seed "$VORL_MONGO_URI" "$CENTRAL" "hs_$n" "$n" $((30 * 86400)) "$end")
  lib=$(field "$line" id)
  echo "$lib hs_$n" >>"$RUN_DIR/libraries"
  seed_s=$(field "$line" seconds)
  seed_rate=$(field "$line" per_second)
  hour_lib=$(field "$(HELPER seed "$VORL_MONGO_URI" "$CENTRAL" "hs_${n}_hour" "$hour_n" 3600 "$end")" id)
  echo "$hour_lib hs_${n}_hour" >>"$RUN_DIR/libraries"
  say "seeded in $seed_s s ($seed_rate a second)"

  start_vorl index index
  start_vorl store store
  [[ -n $CLUSTER ]] && start_vorl cluster index
  backfill_s=$(wait_index "$PORT_index" "$lib" "$hour_lib")
  backfill_line=$(grep -o "backfill of \"hs_$n\" done: .*" "$RUN_DIR/index.out" | tail -1)
  say "index complete after $backfill_s s: $backfill_line"
  used1=$(redis_used)
  key_bytes=$(redis_index_bytes)
  indexed=$((n + hour_n))
  per_used=$(calc "round(($used1 - $used0) / $indexed, 1)")
  per_key=$(calc "round($key_bytes / $indexed, 1)")
  SIZE_ROWS+=("| $n | $seed_s s ($seed_rate a second) | $backfill_s s (${backfill_line#*done: }) | $per_used | $per_key |")
  say "row: ${SIZE_ROWS[-1]}"
  if [[ -n $CLUSTER ]]; then
    cluster_wait_s=$(wait_index "$PORT_cluster" "$lib" "$hour_lib")
    cluster_line=$(grep -o "backfill of \"hs_$n\" done: .*" "$RUN_DIR/cluster.out" | tail -1)
    say "the cluster's index complete $cluster_wait_s s after the single Redis's: $cluster_line"
  fi

  for window in "hour 3600 12" "day 86400 288" "month 2592000 8640"; do
    read -r name span step <<<"$window"
    start=$((end - span))
    say "$n snapshots, the last $name: the index"
    idx=$(HELPER get "http://127.0.0.1:$PORT_index/bench" "$lib" "$start" "$end" "$step" "$RUNS" "$SLOW")
    idx_s=$(field "$idx" median)
    idx_cell=$(cell "$idx")
    points=$(field "$idx" points)
    sources=$(field "$idx" sources)
    store_s=- client_s=- same=- to_client=- to_hour=-
    if ((n <= STORE_MAX)); then
      say "$n snapshots, the last $name: the store"
      st=$(HELPER get "http://127.0.0.1:$PORT_store/bench" "$lib" "$start" "$end" "$step" "$RUNS" "$SLOW")
      store_s=$(cell "$st")
      if [[ $(field "$st" digest) == $(field "$idx" digest) ]]; then same=yes; else same=NO; fi
      say "$n snapshots, the last $name: the client's read"
      cl=$(HELPER client "${VORL_MONGO_URI}" "hs_$n" "$start" "$end" "$RUNS" "$SLOW")
      client_s=$(cell "$cl")
      to_client=$(calc "round($idx_s / $(field "$cl" median), 4)")
    else
      store_s="not run" client_s="not run"
      if [[ $name == month ]] && ((n <= MONTH_CLIENT_MAX)); then
        say "$n snapshots, the last $name: the client's read"
        cl=$(HELPER client "${VORL_MONGO_URI}" "hs_$n" "$start" "$end" "$RUNS" "$SLOW")
        client_s=$(cell "$cl")
        to_client=$(calc "round($idx_s / $(field "$cl" median), 4)")
      fi
    fi
    if [[ $name == hour ]]; then
      say "$n snapshots: the last hour of the library of that hour only, through the store"
      ho=$(HELPER get "http://127.0.0.1:$PORT_store/bench" "$hour_lib" "$start" "$end" "$step" "$RUNS" "$SLOW")
      to_hour=$(calc "round($idx_s / $(field "$ho" median), 3)")
      to_hour="$to_hour ($(field "$ho" median) s)"
    fi
    ROWS+=("| $n | $name | $step | $points | $idx_cell | $store_s | $client_s | $to_hour | $to_client | $same | $sources |")
    say "row: ${ROWS[-1]}"
    if [[ -n $CLUSTER ]]; then
      say "$n snapshots, the last $name: the index on the cluster"
      clu=$(HELPER get "http://127.0.0.1:$PORT_cluster/bench" "$lib" "$start" "$end" "$step" "$RUNS" "$SLOW")
      if [[ $(field "$clu" digest) == $(field "$idx" digest) ]]; then csame=yes; else csame=NO; fi
      CLUSTER_ROWS+=("| $n | $name | $step | $points | $idx_cell | $(cell "$clu") | $(calc "round($(field "$clu" median) / $idx_s, 2)") | $csame | $(field "$clu" sources) |")
      say "row: ${CLUSTER_ROWS[-1]}"
    fi
  done
  stop_pid "$PID_index"
  stop_pid "$PID_store"
  [[ -n $CLUSTER ]] && stop_pid "$PID_cluster"
  HELPER drop "$VORL_MONGO_URI" "$CENTRAL" "hs_$n" "hs_${n}_hour"
done

WRITE_ROWS=()
if ((EVENTS > 0 && WRITE_ROUNDS > 0)); then
  say "write side: $WRITE_ROUNDS rounds of $EVENTS events, index on and off"
  on=() off=()
  for ((r = 0; r < WRITE_ROUNDS; r++)); do
    # On, off in even rounds, off, on in odd ones: a drift of the machine
    # weighs on both alike.
    modes="index bare"
    ((r % 2 == 0)) || modes="bare index"
    for mode in $modes; do
      "${REDIS[@]}" flushall >/dev/null
      line=$(HELPER seed "$VORL_MONGO_URI" "$CENTRAL" hs_write 0 1 "$(date -u +%s)")
      wlib=$(field "$line" id)
      echo "$wlib hs_write" >>"$RUN_DIR/libraries"
      start_vorl "w$mode" "$mode"
      pid_var=PID_w$mode port_var=PORT_w$mode
      [[ $mode == index ]] && wait_index "${!port_var}" "$wlib" >/dev/null
      line=$(HELPER burst "$VORL_NATS_URL" "http://127.0.0.1:${!port_var}/metrics" "$wlib" "$(field "$line" def)" \
        "$EVENTS")
      stop_pid "${!pid_var}"
      if [[ $mode == index ]]; then on+=("$(field "$line" per_second)"); else off+=("$(field "$line" per_second)"); fi
      say "round $((r + 1)), index $([[ $mode == index ]] && echo on || echo off): $(field "$line" per_second) events a second"
    done
  done
  HELPER drop "$VORL_MONGO_URI" "$CENTRAL" hs_write
  med() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
  on_m=$(med "${on[@]}")
  off_m=$(med "${off[@]}")
  WRITE_ROWS+=("| $EVENTS | ${on[*]} | ${off[*]} | $on_m | $off_m | $(calc "round($on_m / $off_m, 3)") |")
fi

commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "bench/history_scale.sh $* on $commit, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M') UTC"
echo
echo "| snapshots | seeded in | index complete after (its backfill's line) | Redis bytes a snapshot (used_memory) | (MEMORY USAGE of its keys) |"
echo "|---|---|---|---|---|"
printf '%s\n' "${SIZE_ROWS[@]}"
echo
echo "| snapshots | window | step | points | index | store | client's read | index / hour-only library | index / client | same answer | index instance answered from |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
if ((${#CLUSTER_ROWS[@]})); then
  echo
  echo "| snapshots | window | step | points | index, single Redis | index, Redis Cluster | cluster / single | same answer | cluster instance answered from |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${CLUSTER_ROWS[@]}"
fi
if ((${#WRITE_ROWS[@]})); then
  echo
  echo "| events a round | index on, events/s | index off, events/s | on (median) | off (median) | on / off |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${WRITE_ROWS[@]}"
fi
