#!/usr/bin/env bash
# bench/prom_query.sh: the Prometheus read API against the history route on
# the same window, in one run: one library of --defs definitions and
# --snapshots snapshots spread evenly over the last 30 days (time order =
# insertion order), one service with the history index (BackfillAtStart) and
# Prometheus.Api 2, and a second service on the same index with
# Prometheus.IndexPerStep 0 (every chunk of the window, as before the reads
# at steps). Once the index vouches for the library, each request is asked
# --runs times one after another and the median taken:
#   query_range of vorl_asset_count{library=...} over the 30 days at 300
#   steps (8640 s; 301 points a series), as a form POST, of both services;
#   the history route over the same window at step 8640 (about 300 points
#   a series);
#   both over the month at a step of a day (31 points a series), where a
#   step's count lies in one chunk of 24 and the reads at steps take few;
#   both over the last day at 300 steps (288 s);
#   an instant query at the window's end.
# The answers are checked: every definition's series with its points.
#
#   bench/prom_query.sh [--snapshots=1000000] [--defs=40] [--runs=5]
#
# Environment: VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_BENCH_CPUS (the service), VORL_BENCH_STACK_CPUS (stack and
# configuration responder). Everything it started is stopped at the end.
BENCH_NAME=prom_query
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need redis-cli curl python3

SNAPSHOTS=1000000 DEFS=40 RUNS=5
for arg; do
  case $arg in
    --snapshots=*) SNAPSHOTS=${arg#*=} ;;
    --defs=*) DEFS=${arg#*=} ;;
    --runs=*) RUNS=${arg#*=} ;;
    *) die "unknown argument $arg (see the head of $0)" ;;
  esac
done
CPUS=${VORL_BENCH_CPUS:-}
STACK_CPUS=${VORL_BENCH_STACK_CPUS:-}
PREFIX=pq:
CENTRAL=pq_central
LIB_DB=pq_lib

bench_build vorl vorl-configer bench_prom_seed
bench_stack "$STACK_CPUS"
bench_configer "$CENTRAL" "$STACK_CPUS"
REDIS=(redis-cli -h 127.0.0.1 -p "$VORL_REDIS_PORT")

END=$(date -u +%s)
START=$((END - 30 * 86400))
say "seeding $SNAPSHOTS snapshots of $DEFS definitions over 30 days"
t0=$SECONDS
DBID=$("$BUILD/bench/bench_prom_seed" "$VORL_MONGO_URI" "$CENTRAL" "$LIB_DB" "$DEFS" "$SNAPSHOTS" $((30 * 86400)) "$END")
say "seeded library $DBID in $((SECONDS - t0)) s"

PORT=$(free_port)
BENCH_VORL_YAML="History:
  Index: redis
  KeyPrefix: \"$PREFIX\"
  BackfillAtStart: true
Prometheus:
  Api: 2
  MaxPoints: 1000000" bench_vorl "$BUILD/vorl" vorl "$PORT" "$CPUS"
BASE=http://127.0.0.1:$PORT/bench
WHOLE_PORT=$(free_port)
BENCH_VORL_YAML="History:
  Index: redis
  KeyPrefix: \"$PREFIX\"
Prometheus:
  Api: 2
  MaxPoints: 1000000
  IndexPerStep: 0" bench_vorl "$BUILD/vorl" vorl_whole "$WHOLE_PORT" "$CPUS"
WHOLE=http://127.0.0.1:$WHOLE_PORT/bench

t0=$SECONDS
until [[ $("${REDIS[@]}" hexists "$PREFIX{$LIB_DB}:m" since) == 1 ]]; do
  ((SECONDS - t0 < 1800)) || die "the index was not complete after 1800 s"
  sleep 0.5
done
say "index complete after $((SECONDS - t0)) s"

history_sources() {
  curl -fs "http://127.0.0.1:$PORT/metrics" | awk '$1 ~ /^vorl_history_requests_total/ {printf "%s=%s ", $1, $NF}'
}

# median seconds of RUNS requests; the last answer in $RUN_DIR/answer
timed() { # CURL_ARGS...
  local i times=()
  for ((i = 0; i < RUNS; i++)); do
    times+=("$(curl -fs -o "$RUN_DIR/answer" -w '%{time_total}' "$@")") || die "request failed: $*"
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

check_prom() { # POINTS: every series has POINTS points
  python3 - "$RUN_DIR/answer" "$DEFS" "$1" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
series = a["data"]["result"]
points = sorted({len(s.get("values", [s.get("value")])) for s in series})
assert len(series) == int(sys.argv[2]), (len(series), sys.argv[2])
# (the first step of a window that begins before the first snapshot has none)
assert int(sys.argv[3]) - 1 <= points[-1] <= int(sys.argv[3]), points
print(f"{len(series)} series, {points[0]}..{points[-1]} points")
PY
}
check_history() {
  python3 - "$RUN_DIR/answer" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
types = a["result"]["types"]
points = sorted({len(t["times"]) for t in types})
print(f"{len(types)} series, {points[0]}..{points[-1]} points")
PY
}

ROWS=()
row() { # WHAT MEDIAN NOTE
  local bytes
  bytes=$(stat -c %s "$RUN_DIR/answer")
  ROWS+=("| $1 | $2 s | $bytes | $3 |")
  say "$1: $2 s, $bytes bytes, $3"
}

for window in month month_daily day; do
  case $window in
    month) from=$START step=8640 ;;
    month_daily) from=$START step=86400 ;;
    day) from=$((END - 86400)) step=288 ;;
  esac
  points=$(((END - from) / step + 1))
  q="vorl_asset_count{library=\"$DBID\"}"
  m=$(timed -X POST -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-urlencode "query=$q" --data "start=$from&end=$END&step=$step" "$BASE/prom/api/v1/query_range")
  row "query_range, $window at step $step" "$m" "$(check_prom "$points")"
  cp "$RUN_DIR/answer" "$RUN_DIR/at_steps"
  m=$(timed -X POST -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-urlencode "query=$q" --data "start=$from&end=$END&step=$step" "$WHOLE/prom/api/v1/query_range")
  cmp -s "$RUN_DIR/answer" "$RUN_DIR/at_steps" || die "the answers at steps and of whole windows differ"
  row "query_range, $window at step $step, IndexPerStep 0" "$m" "$(check_prom "$points"); the same answer"
  before=$(history_sources)
  hs=$(python3 -c "import datetime as d; f=lambda t: d.datetime.utcfromtimestamp(t).strftime('%Y-%m-%d %H:%M:%S'); print(f($from), f($END), sep='|')")
  m=$(timed -X GET -H 'Content-Type: application/json' \
    --data-binary "{\"dbId\":\"$DBID\",\"step\":$step,\"startTime\":\"${hs%|*}\",\"endTime\":\"${hs#*|}\"}" "$BASE/asset/info")
  row "history route, $window at step $step" "$m" "$(check_history); sources $(history_sources)"
done
m=$(timed "$BASE/prom/api/v1/query" --get --data-urlencode "query=sum by (type_name) (vorl_asset_count{library=\"$DBID\"})" --data "time=$END")
row "query, instant, sum by type_name" "$m" "$(python3 -c "import json;print(len(json.load(open('$RUN_DIR/answer'))['data']['result']), 'series')")"

echo "$DEFS definitions, $SNAPSHOTS snapshots over 30 days, median of $RUNS requests one after another"
echo
echo "| request | median | answer bytes | answer |"
echo "|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
