#!/usr/bin/env bash
# bench/pileup.sh: how fast routes answer while slow database requests pile up.
#
# Starts a private stack (scripts/stack), the configuration responder and
# build/vorl, seeds one library (VORL_BENCH_DEFS definitions,
# VORL_BENCH_SNAPSHOTS count snapshots), then in two cases keeps a crowd of
# slow requests open with wrk while a second wrk measures the latency of
# "/{Name}/test/print" and of a static file under "/public":
#   1. MongoDB stopped, VORL_PILEUP_DOWN (default 200) connections asking for
#      the per-definition counts (each waits for server selection);
#   2. MongoDB up, VORL_PILEUP_UP (default 128) connections asking for the
#      history of the whole seeded window.
# Prints wrk's latency distribution of every fast run (the p99 is the figure).
# Everything it started is stopped at the end.
#
# Environment: VORL_PEER_SERVER_CORES (service, default 0-3),
# VORL_PEER_WRK_CORES (default 10-13), VORL_PEER_STACK_CORES (default 4-9),
# VORL_PILEUP_SECONDS (per fast run, default 10), VORL_BENCH_DEFS (default 8),
# VORL_BENCH_SNAPSHOTS (default 4000), VORL_BUILD_DIR (default build),
# VORL_SKIP_BUILD=1.
BENCH_NAME=pileup
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SERVER_CORES=${VORL_PEER_SERVER_CORES:-0-3}
WRK_CORES=${VORL_PEER_WRK_CORES:-10-13}
STACK_CORES=${VORL_PEER_STACK_CORES:-4-9}
SECONDS_PER=${VORL_PILEUP_SECONDS:-10}
DOWN=${VORL_PILEUP_DOWN:-200}
UP=${VORL_PILEUP_UP:-128}
DEFS=${VORL_BENCH_DEFS:-8}
SNAPSHOTS=${VORL_BENCH_SNAPSHOTS:-4000}

need wrk taskset

bench_build vorl vorl-configer vorl-e2e-seed
head -c 4096 /dev/zero | tr '\0' 'x' >"$RUN_DIR/static/file.txt"
bench_service "$DEFS" "$SNAPSHOTS" "$SERVER_CORES" "$STACK_CORES"

START=$(date -u -d '-2 days' '+%Y-%m-%d %H:%M:%S')
END=$(date -u -d '+1 hour' '+%Y-%m-%d %H:%M:%S')
export WRK_BODY="{\"dbId\":\"$DBID\",\"step\":60,\"startTime\":\"$START\",\"endTime\":\"$END\"}"

# Slow crowd in the background, then the fast routes measured beside it.
pileup() { # LABEL CONNECTIONS PATH [wrk ARGS...]
  local label=$1 conns=$2 path=$3 crowd
  shift 3
  printf '\n===== %s: %d connections on %s\n' "$label" "$conns" "$path"
  taskset -c "$WRK_CORES" wrk -t4 -c"$conns" -d"$((SECONDS_PER * 2 + 6))s" --timeout 30s "$@" "$BASE$path" \
    >"$RUN_DIR/crowd.txt" 2>&1 &
  crowd=$!
  sleep 3
  for fast in /test/print /public/file.txt; do
    [[ $fast == /public/* ]] && url=http://127.0.0.1:$PORT$fast || url=$BASE$fast
    printf -- '--- %s beside it\n' "$fast"
    taskset -c "$WRK_CORES" wrk --latency -t2 -c8 -d"${SECONDS_PER}s" --timeout 30s "$url" |
      grep -E '^ +(50|90|99)%|Requests/sec|Latency|Non-2xx|Socket errors'
  done
  wait "$crowd" || true
  printf -- '--- the crowd\n'
  grep -E 'requests in|Requests/sec|Non-2xx|Socket errors' "$RUN_DIR/crowd.txt" || true
}

pileup "history, MongoDB up" "$UP" /asset/info -s "$ROOT/bench/get_with_body.lua"
"$ROOT/scripts/stack" stop-mongo "$RUN_DIR/stack" >/dev/null
pileup "counts, MongoDB stopped" "$DOWN" "/asset/info/types/$DBID"
