#!/usr/bin/env bash
# bench/http_peer/run.sh: the empty diagnostic route of the service against a
# minimal Go web-framework program with the same middleware (main.go here)
# and nginx answering `return 200` (nginx.conf here).
#
# Builds the Go program from the Go module proxy (versions pinned in go.mod
# and go.sum), starts a private stack (scripts/stack) and the configuration
# responder for the service, then the three servers, each pinned to the
# server cores. wrk runs on the wrk cores against one server at a time,
# in an order that alternates from round to round (vorl peer nginx, then
# nginx peer vorl, ...), after a short warm-up of each. Prints every run,
# then the median requests/s, p50, p99 and p99.9 of each server and the
# ratios.
# Everything it started is stopped at the end.
#
# Environment: VORL_PEER_SERVER_CORES (default 0-3), VORL_PEER_WRK_CORES
# (default 10-13), VORL_PEER_STACK_CORES (NATS/FerretDB, default 4-9),
# VORL_PEER_ROUNDS (default 3), VORL_PEER_SECONDS (default 10),
# VORL_PEER_THREADS (wrk -t, default 4), VORL_PEER_CONNECTIONS (wrk -c,
# default 64), VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_PEER_PERF=FILE (perf record -g of the service during its first
# measured run, written to FILE), VORL_PEER_BASE=DIR (also measure the vorl
# of another build directory, as "base", to show a change's effect),
# VORL_PEER_ROUTES=1 (with VORL_PEER_BASE: then the counts and the history
# routes of both, alternated, over a seeded library of VORL_PEER_DEFS
# definitions, default 8, and VORL_PEER_SNAPSHOTS snapshots, default 4000;
# rounds of VORL_PEER_ROUTE_SECONDS, default 5).
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_NAME=peer-bench
source "$HERE/../lib.sh"
SERVER_CORES=${VORL_PEER_SERVER_CORES:-0-3}
WRK_CORES=${VORL_PEER_WRK_CORES:-10-13}
STACK_CORES=${VORL_PEER_STACK_CORES:-4-9}
ROUNDS=${VORL_PEER_ROUNDS:-3}
SECONDS_PER=${VORL_PEER_SECONDS:-10}
THREADS=${VORL_PEER_THREADS:-4}
CONNECTIONS=${VORL_PEER_CONNECTIONS:-64}

need wrk nginx go taskset

# The number of cores in a taskset list such as "0-3" or "0,2,4-5".
core_count() {
  python3 - "$1" <<'EOF'
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)
EOF
}

bench_build vorl vorl-configer vorl-e2e-seed
bench_stack "$STACK_CORES"
bench_configer bench_central "$STACK_CORES"
if [[ -n ${VORL_PEER_ROUTES:-} ]]; then
  [[ -n ${VORL_PEER_BASE:-} ]] || die "VORL_PEER_ROUTES needs VORL_PEER_BASE"
  DBID=$("$BUILD/tests/e2e/api/vorl-e2e-seed" "$VORL_MONGO_URI" bench_central bench_lib "${VORL_PEER_DEFS:-8}" \
    "${VORL_PEER_SNAPSHOTS:-4000}")
  say "seeded library $DBID"
fi
say "building the Go peer"
(cd "$HERE" && go build -trimpath -o "$RUN_DIR/http-peer" .)

VORL_PORT=$(free_port)
bench_vorl "$BUILD/vorl" vorl "$VORL_PORT" "$SERVER_CORES"
VORL_PID=${PIDS[-1]}
SERVERS=(vorl peer nginx)
if [[ -n ${VORL_PEER_BASE:-} ]]; then
  [[ -x $VORL_PEER_BASE/vorl ]] || die "$VORL_PEER_BASE/vorl is not built"
  BASE_PORT=$(free_port)
  bench_vorl "$(realpath "$VORL_PEER_BASE/vorl")" base "$BASE_PORT" "$SERVER_CORES"
  SERVERS=(vorl base peer nginx)
fi

PEER_PORT=$(free_port)
(cd "$RUN_DIR" && exec taskset -c "$SERVER_CORES" ./http-peer -addr "127.0.0.1:$PEER_PORT" -name bench \
  </dev/null >"$RUN_DIR/peer.out" 2>"$RUN_DIR/peer.err") &
PIDS+=($!)
wait_up "http://127.0.0.1:$PEER_PORT/bench/test/print" "${PIDS[-1]}" "$RUN_DIR/peer.err"

NGINX_PORT=$(free_port)
mkdir -p "$RUN_DIR/nginx"
sed -e "s/@PORT@/$NGINX_PORT/" -e "s/@WORKERS@/$(core_count "$SERVER_CORES")/" -e "s|@DIR@|$RUN_DIR/nginx|g" \
  "$HERE/nginx.conf" >"$RUN_DIR/nginx/nginx.conf"
taskset -c "$SERVER_CORES" nginx -p "$RUN_DIR/nginx" -c "$RUN_DIR/nginx/nginx.conf" -e "$RUN_DIR/nginx/error.log" \
  </dev/null >"$RUN_DIR/nginx.out" 2>&1 &
PIDS+=($!)
wait_up "http://127.0.0.1:$NGINX_PORT/bench/test/print" "${PIDS[-1]}" "$RUN_DIR/nginx.out"

declare -A URL=(
  [vorl]="http://127.0.0.1:$VORL_PORT/bench/test/print"
  [peer]="http://127.0.0.1:$PEER_PORT/bench/test/print"
  [nginx]="http://127.0.0.1:$NGINX_PORT/bench/test/print"
)
[[ -n ${BASE_PORT:-} ]] && URL[base]="http://127.0.0.1:$BASE_PORT/bench/test/print"
declare -A RPS=() P50=() P99=() P999=()

# A percentile printed by percentiles.lua, in milliseconds.
percentile() { # P WRK_OUTPUT
  awk -v p="$1" '$1 == "percentile" && $2 == p {printf "%.3f", $3 / 1000}' <<<"$2"
}

measure() { # NAME ROUND
  local name=$1 out rps p50 p99 p999 perf_pid=""
  taskset -c "$WRK_CORES" wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "${URL[$name]}" >/dev/null
  if [[ $name == vorl && -n ${VORL_PEER_PERF:-} && $2 == 1 ]]; then
    perf record -q -g -p "$VORL_PID" -o "$VORL_PEER_PERF" -- sleep "$SECONDS_PER" 2>/dev/null &
    perf_pid=$!
  fi
  out=$(taskset -c "$WRK_CORES" wrk -s "$HERE/percentiles.lua" -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER}s" "${URL[$name]}")
  [[ -n $perf_pid ]] && wait "$perf_pid"
  grep -q 'Non-2xx' <<<"$out" && die "$name answered errors: $out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(percentile 50 "$out")
  p99=$(percentile 99 "$out")
  p999=$(percentile 99.9 "$out")
  RPS[$name]+="$rps "
  P50[$name]+="$p50 "
  P99[$name]+="$p99 "
  P999[$name]+="$p999 "
  printf 'round %d %-5s %10.0f req/s  p50 %7.3f  p99 %7.3f  p99.9 %7.3f ms  (load %s)\n' "$2" "$name" "$rps" "$p50" "$p99" \
    "$p999" "$(cut -d' ' -f1 /proc/loadavg)"
}

say "servers on cores $SERVER_CORES, wrk on $WRK_CORES: -t$THREADS -c$CONNECTIONS -d${SECONDS_PER}s, $ROUNDS rounds"
for ((round = 1; round <= ROUNDS; round++)); do
  order=("${SERVERS[@]}")
  if ((round % 2 == 0)); then for ((i = 0; i < ${#SERVERS[@]}; i++)); do order[i]=${SERVERS[-1 - i]}; done; fi
  for name in "${order[@]}"; do measure "$name" "$round"; done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for name in "${SERVERS[@]}"; do
  printf 'median %-5s %10.0f req/s  p50 %7.3f  p99 %7.3f  p99.9 %7.3f ms\n' "$name" "$(median "${RPS[$name]}")" \
    "$(median "${P50[$name]}")" "$(median "${P99[$name]}")" "$(median "${P999[$name]}")"
done
python3 - "$(median "${RPS[vorl]}")" "$(median "${RPS[peer]}")" "$(median "${RPS[nginx]}")" \
  "$(median "${P99[vorl]}")" "$(median "${P99[peer]}")" <<'EOF'
import sys
v, p, n, v99, p99 = map(float, sys.argv[1:])
print(f"vorl/peer req/s {v / p:.2f}x   vorl/nginx req/s {v / n:.2f}x   vorl/peer p99 {v99 / p99:.2f}x")
EOF
if [[ -n ${BASE_PORT:-} ]]; then
  python3 -c 'import sys; print(f"vorl/base req/s {float(sys.argv[1]) / float(sys.argv[2]):.2f}x")' \
    "$(median "${RPS[vorl]}")" "$(median "${RPS[base]}")"
fi

# The routes that read the store, this build against the base one.
if [[ -n ${VORL_PEER_ROUTES:-} ]]; then
  ROUTE_SECONDS=${VORL_PEER_ROUTE_SECONDS:-5}
  START=$(date -u -d '-2 days' '+%Y-%m-%d %H:%M:%S')
  END=$(date -u -d '+1 hour' '+%Y-%m-%d %H:%M:%S')
  export WRK_BODY="{\"dbId\":\"$DBID\",\"step\":60,\"startTime\":\"$START\",\"endTime\":\"$END\"}"
  declare -A ROUTE_RPS=()
  route() { # NAME ROUTE ROUND
    local port=$VORL_PORT out rps path=/bench/asset/info lua=("-s" "$HERE/../get_with_body.lua")
    [[ $1 == base ]] && port=$BASE_PORT
    [[ $2 == counts ]] && path=/bench/asset/info/types/$DBID lua=()
    # The first history request builds the index: once, before the rounds.
    curl -fsS -o /dev/null -X GET -H 'Content-Type: application/json' --data "$WRK_BODY" \
      "http://127.0.0.1:$port/bench/asset/info"
    out=$(taskset -c "$WRK_CORES" wrk "${lua[@]}" -t"$THREADS" -c"$CONNECTIONS" -d"${ROUTE_SECONDS}s" --timeout 10s \
      "http://127.0.0.1:$port$path")
    grep -q 'Non-2xx' <<<"$out" && die "$1 $2 answered errors: $out"
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    ROUTE_RPS[$1:$2]+="$rps "
    printf 'round %d %-5s %-7s %8.0f req/s  (load %s)\n' "$3" "$1" "$2" "$rps" "$(cut -d' ' -f1 /proc/loadavg)"
  }
  say "counts and history, $ROUNDS rounds of ${ROUTE_SECONDS}s"
  for ((round = 1; round <= ROUNDS; round++)); do
    order=(vorl base)
    ((round % 2 == 0)) && order=(base vorl)
    for r in counts history; do for name in "${order[@]}"; do route "$name" "$r" "$round"; done; done
  done
  for r in counts history; do
    printf 'median %-7s vorl %8.0f  base %8.0f req/s\n' "$r" "$(median "${ROUTE_RPS[vorl:$r]}")" \
      "$(median "${ROUTE_RPS[base:$r]}")"
  done
fi
