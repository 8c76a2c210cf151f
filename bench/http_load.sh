#!/usr/bin/env bash
# bench/http_load.sh: HTTP load on the running service with wrk.
#
# Starts a private stack (scripts/stack), the configuration responder and
# build/vorl on a free loopback port, seeds one library (VORL_BENCH_DEFS
# definitions with 100 documents each, VORL_BENCH_SNAPSHOTS count snapshots
# 10 s apart up to now), then runs wrk against 127.0.0.1 for each endpoint:
#   /test/print, /asset/info/types/:dbId, and /asset/info (GET with a JSON
#   body over the whole seeded window, step 60)
# printing requests per second and the latency percentiles (wrk --latency).
# Everything it started is stopped at the end.
#
# To load a service that is already running instead, set
#   VORL_BENCH_URL   its base URL with the Name, e.g. http://127.0.0.1:8080/vorl
#   VORL_BENCH_DBID  the id of a library it serves
#
# Environment: VORL_BENCH_SECONDS (per endpoint, default 10),
# VORL_BENCH_THREADS (wrk threads, default 4), VORL_BENCH_CONNECTIONS
# (default 64), VORL_BENCH_DEFS (default 8), VORL_BENCH_SNAPSHOTS (default
# 4000), VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1.
BENCH_NAME=bench
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SECONDS_PER=${VORL_BENCH_SECONDS:-10}
THREADS=${VORL_BENCH_THREADS:-4}
CONNECTIONS=${VORL_BENCH_CONNECTIONS:-64}
DEFS=${VORL_BENCH_DEFS:-8}
SNAPSHOTS=${VORL_BENCH_SNAPSHOTS:-4000}

need wrk

if [[ -n ${VORL_BENCH_URL:-} ]]; then
  [[ -n ${VORL_BENCH_DBID:-} ]] || die "VORL_BENCH_URL needs VORL_BENCH_DBID"
  BASE=${VORL_BENCH_URL%/}
  DBID=$VORL_BENCH_DBID
  [[ $BASE == http://127.0.0.1:* || $BASE == http://localhost:* ]] || die "loopback only: $BASE"
  say "using the running service at $BASE"
else
  bench_build vorl vorl-configer vorl-e2e-seed
  bench_service "$DEFS" "$SNAPSHOTS"
fi

START=$(date -u -d '-2 days' '+%Y-%m-%d %H:%M:%S')
END=$(date -u -d '+1 hour' '+%Y-%m-%d %H:%M:%S')
export WRK_BODY="{\"dbId\":\"$DBID\",\"step\":60,\"startTime\":\"$START\",\"endTime\":\"$END\"}"

# The answers must be successes before they are timed.
check() { # PATH [BODY]
  local answer
  answer=$(curl -fsS -X GET ${2:+-H 'Content-Type: application/json' --data "$2"} "$BASE$1")
  [[ $1 == /test/print || $answer == '{"errorNo":200,'* ]] || die "$1 answered: ${answer:0:300}"
  printf '%s' "$answer" | wc -c
}
say "answer sizes: print $(check /test/print) B, types $(check "/asset/info/types/$DBID") B," \
  "info $(check /asset/info "$WRK_BODY") B"

say "cores: $(nproc); wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_PER}s per endpoint"
run() { # LABEL PATH [wrk ARGS...]
  local label=$1 path=$2
  shift 2
  printf '\n===== %s: GET %s\n' "$label" "$path"
  wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER}s" --timeout 10s "$@" "$BASE$path"
}
run "diagnostic no-op" /test/print
run "per-definition counts" "/asset/info/types/$DBID"
run "count history" /asset/info -s "$ROOT/bench/get_with_body.lua"
