# bench/service_run.sh: sourced by the benchmark scripts. service_start SNAPSHOTS CPUS
# starts a private stack (scripts/stack) in RUN_DIR, the configuration
# responder and $BUILD/vorl pinned to CPUS on a free loopback port, seeds one
# library of 8 definitions with SNAPSHOTS snapshots 10 s apart up to now, and
# sets VORL_PID, BASE (the URL with the Name) and DBID. service_cleanup stops
# all of it and is set as the exit trap. Needs ROOT and BUILD;
# VORL_SKIP_BUILD=1 skips building.

say() { printf 'bench: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
command -v curl >/dev/null || die "curl is not installed"

RUN_DIR=""
CONFIGER_PID=""
VORL_PID=""

service_stop_pid() { # PID: TERM, then KILL after 5 s
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

service_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -n $VORL_PID ]] && service_stop_pid "$VORL_PID"
  [[ -n $CONFIGER_PID ]] && service_stop_pid "$CONFIGER_PID"
  if [[ -n $RUN_DIR ]]; then
    "$ROOT/scripts/stack" stop "$RUN_DIR" >/dev/null 2>&1 || true
    rm -rf -- "$RUN_DIR"
  fi
  exit "$rc"
}

service_start() { # SNAPSHOTS CPUS
  local snapshots=$1 cpus=$2 port i bin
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
  cat >"$RUN_DIR/configer.yaml" <<YAML
tree-mongo: "${VORL_MONGO_URI}bench_central?connectTimeoutMS=3000"
redis: "${VORL_REDIS_ADDR}#0"
YAML
  "$BUILD/tools/configer/vorl-configer" "$VORL_NATS_URL" "$RUN_DIR/configer.yaml" \
    </dev/null >"$RUN_DIR/configer.log" 2>&1 &
  CONFIGER_PID=$!
  DBID=$("$BUILD/tests/e2e_api/vorl-e2e-seed" "$VORL_MONGO_URI" bench_central bench_lib 8 "$snapshots")
  say "seeded library $DBID: 8 definitions, $snapshots snapshots"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  mkdir -p "$RUN_DIR/static"
  cat >"$RUN_DIR/app.yaml" <<YAML
Name: bench
Port: $port
Jwt:
  Realm: bench
  Key: bench-only-key
Log:
  FileName: $RUN_DIR/vorl.log
Nats:
  Url: $VORL_NATS_URL
YAML
  sleep 0.5  # the responder subscribes
  (cd "$RUN_DIR" && exec taskset -c "$cpus" "$BUILD/vorl" -conf app.yaml \
    </dev/null >"$RUN_DIR/vorl.out" 2>"$RUN_DIR/vorl.err") &
  VORL_PID=$!
  BASE=http://127.0.0.1:$port/bench
  for ((i = 0; i < 100; i++)); do
    curl -fs -o /dev/null "$BASE/test/print" && return 0
    kill -0 "$VORL_PID" 2>/dev/null || { cat "$RUN_DIR/vorl.err" >&2; die "vorl exited"; }
    sleep 0.1
  done
  die "vorl does not answer on $BASE"
}

trap service_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
