# bench/lib.sh: sourced by the HTTP benchmark scripts. Sets ROOT, BUILD,
# RUN_DIR and PIDS; everything started through it is stopped on exit.
#   BENCH_NAME   the prefix of the script's messages (set before sourcing)
#   bench_build TARGET...           builds the targets unless VORL_SKIP_BUILD=1
#   bench_stack CORES               a private stack and the configuration responder
#   bench_vorl BINARY NAME PORT CORES   the service on a port, pinned, once it answers
#   free_port, wait_up URL PID LOG, say, die
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath -m -- "${VORL_BUILD_DIR:-$ROOT/build}")
RUN_DIR=""
PIDS=()

say() { printf '%s: %s\n' "$BENCH_NAME" "$*" >&2; }
die() { say "$*"; exit 1; }

stop_pid() { # PID: TERM, then KILL after 5 s
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  if [[ -n $RUN_DIR ]]; then
    "$ROOT/scripts/stack" stop "$RUN_DIR/stack" >/dev/null 2>&1 || true
    rm -rf -- "$RUN_DIR"
  fi
  exit "$rc"
}
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_up() { # URL PID LOG
  local i
  for ((i = 0; i < 100; i++)); do
    curl -fs -o /dev/null "$1" && return 0
    kill -0 "$2" 2>/dev/null || { cat "$3" >&2; die "server for $1 exited"; }
    sleep 0.1
  done
  die "no answer from $1"
}

bench_build() { # TARGET...
  if [[ ${VORL_SKIP_BUILD:-} != 1 ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
    cmake --build "$BUILD" --target "$@" >/dev/null
  fi
}

bench_stack() { # CORES
  RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vorl-$BENCH_NAME.XXXXXX")
  say "starting the stack in $RUN_DIR/stack (cores $1)"
  eval "$(taskset -c "$1" "$ROOT/scripts/stack" start "$RUN_DIR/stack")"
  cat >"$RUN_DIR/configer.yaml" <<YAML
tree-mongo: "${VORL_MONGO_URI}bench_central?connectTimeoutMS=3000"
redis: "${VORL_REDIS_ADDR}#0"
YAML
  taskset -c "$1" "$BUILD/tools/configer/vorl-configer" "$VORL_NATS_URL" "$RUN_DIR/configer.yaml" \
    </dev/null >"$RUN_DIR/configer.log" 2>&1 &
  PIDS+=($!)
  sleep 0.5  # the responder subscribes
  mkdir -p "$RUN_DIR/static"
}

bench_vorl() { # BINARY NAME PORT CORES: serves NAME's requests under /bench
  cat >"$RUN_DIR/$2.yaml" <<YAML
Name: bench
Port: $3
Jwt:
  Realm: bench
  Key: bench-only-key
Log:
  FileName: $RUN_DIR/$2.log
Nats:
  Url: $VORL_NATS_URL
YAML
  (cd "$RUN_DIR" && exec taskset -c "$4" "$1" -conf "$2.yaml" </dev/null >"$RUN_DIR/$2.out" 2>"$RUN_DIR/$2.err") &
  PIDS+=($!)
  wait_up "http://127.0.0.1:$3/bench/test/print" "${PIDS[-1]}" "$RUN_DIR/$2.err"
}
