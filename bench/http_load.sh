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
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath -m -- "${VORL_BUILD_DIR:-$ROOT/build}")
SECONDS_PER=${VORL_BENCH_SECONDS:-10}
THREADS=${VORL_BENCH_THREADS:-4}
CONNECTIONS=${VORL_BENCH_CONNECTIONS:-64}
DEFS=${VORL_BENCH_DEFS:-8}
SNAPSHOTS=${VORL_BENCH_SNAPSHOTS:-4000}

say() { printf 'bench: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

command -v wrk >/dev/null || die "wrk is not installed (apt-get install wrk)"
command -v curl >/dev/null || die "curl is not installed"

RUN_DIR=""
CONFIGER_PID=""
VORL_PID=""

stop_pid() { # PID: TERM, then KILL after 5 s
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -n $VORL_PID ]] && stop_pid "$VORL_PID"
  [[ -n $CONFIGER_PID ]] && stop_pid "$CONFIGER_PID"
  if [[ -n $RUN_DIR ]]; then
    "$ROOT/scripts/stack" stop "$RUN_DIR" >/dev/null 2>&1 || true
    rm -rf -- "$RUN_DIR"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

if [[ -n ${VORL_BENCH_URL:-} ]]; then
  [[ -n ${VORL_BENCH_DBID:-} ]] || die "VORL_BENCH_URL needs VORL_BENCH_DBID"
  BASE=${VORL_BENCH_URL%/}
  DBID=$VORL_BENCH_DBID
  [[ $BASE == http://127.0.0.1:* || $BASE == http://localhost:* ]] || die "loopback only: $BASE"
  say "using the running service at $BASE"
else
  if [[ ${VORL_SKIP_BUILD:-} != 1 ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
    cmake --build "$BUILD" --target vorl vorl-configer vorl-e2e-seed >/dev/null
  fi
  for bin in vorl tools/configer/vorl-configer tests/e2e_api/vorl-e2e-seed; do
    [[ -x $BUILD/$bin ]] || die "$BUILD/$bin is not built"
  done
  RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vorl-bench.XXXXXX")
  say "starting the stack in $RUN_DIR"
  eval "$("$ROOT/scripts/stack" start "$RUN_DIR")"
  CENTRAL=bench_central
  LIBDB=bench_lib
  cat >"$RUN_DIR/configer.yaml" <<YAML
tree-mongo: "${VORL_MONGO_URI}${CENTRAL}?connectTimeoutMS=3000"
redis: "${VORL_REDIS_ADDR}#0"
YAML
  "$BUILD/tools/configer/vorl-configer" "$VORL_NATS_URL" "$RUN_DIR/configer.yaml" \
    </dev/null >"$RUN_DIR/configer.log" 2>&1 &
  CONFIGER_PID=$!
  DBID=$("$BUILD/tests/e2e_api/vorl-e2e-seed" "$VORL_MONGO_URI" "$CENTRAL" "$LIBDB" "$DEFS" "$SNAPSHOTS")
  say "seeded library $DBID: $DEFS definitions, $SNAPSHOTS snapshots"
  PORT=$(free_port)
  mkdir -p "$RUN_DIR/static"
  cat >"$RUN_DIR/app.yaml" <<YAML
Name: bench
Port: $PORT
Jwt:
  Realm: bench
  Key: bench-only-key
Log:
  FileName: $RUN_DIR/vorl.log
Nats:
  Url: $VORL_NATS_URL
YAML
  sleep 0.5  # the responder subscribes
  (cd "$RUN_DIR" && exec "$BUILD/vorl" -conf app.yaml </dev/null >"$RUN_DIR/vorl.out" 2>"$RUN_DIR/vorl.err") &
  VORL_PID=$!
  BASE=http://127.0.0.1:$PORT/bench
  for ((i = 0; i < 100; i++)); do
    curl -fs -o /dev/null "$BASE/test/print" && break
    kill -0 "$VORL_PID" 2>/dev/null || { cat "$RUN_DIR/vorl.err" >&2; die "vorl exited"; }
    sleep 0.1
  done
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
