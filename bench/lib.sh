# bench/lib.sh: sourced by the benchmark scripts. Sets ROOT, BUILD, RUN_DIR
# (a fresh folder, with static/ for the service) and PIDS; everything started
# through it is stopped on exit, RUN_DIR removed.
#   BENCH_NAME   the prefix of the script's messages (set before sourcing)
#   BENCH_DIE    die's exit status (default 1)
#   bench_build TARGET...          builds the targets unless VORL_SKIP_BUILD=1
#   bench_stack [CORES]            a private stack in RUN_DIR/stack
#   bench_configer CENTRAL [CORES] the configuration responder, the tree in database CENTRAL
#   bench_vorl BINARY NAME PORT [CORES]  the service on a port, once it answers under /bench
#                  (BENCH_VORL_YAML: more lines for its configuration file)
#   bench_service DEFS SNAPSHOTS [CORES [STACK_CORES]]  all of it, on a seeded library
#   need TOOL..., free_port, wait_up URL PID LOG, pinned CORES COMMAND..., say, die
# An empty CORES leaves a process where the script runs.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(realpath -m -- "${VORL_BUILD_DIR:-$ROOT/build}")
PIDS=()

say() { printf '%s: %s\n' "$BENCH_NAME" "$*" >&2; }
die() { say "$*"; exit "${BENCH_DIE:-1}"; }

need() { # TOOL...
  local tool
  for tool; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
}
need curl python3

stop_pid() { # PID: TERM, then KILL after 5 s; only a child of this shell
  local pid=$1 i
  (($(ps -o ppid= -p "$pid" || echo 0) == $$)) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
  local rc=$? i
  trap - EXIT INT TERM
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
  "$ROOT/scripts/stack" stop "$RUN_DIR/stack" >/dev/null 2>&1 || true
  rm -rf -- "$RUN_DIR"
  exit "$rc"
}
RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vorl-$BENCH_NAME.XXXXXX")
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$RUN_DIR/static"

# Below the ephemeral range when there is room: a machine busy with other
# loopback load keeps most ephemeral ports in use (TIME-WAIT), and the
# service listens on every address of its port.
free_port() {
  python3 - <<'EOF'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randint(10000, low - 1) if low > 11000 else 0
    s = socket.socket(socket.AF_INET6)
    try:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", port))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
EOF
}

pinned() { # CORES COMMAND...: replaces the shell (a subshell) by COMMAND
  local cores=$1
  shift
  [[ -z $cores ]] || exec taskset -c "$cores" "$@"
  exec "$@"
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

bench_stack() { # [CORES]
  say "starting the stack in $RUN_DIR/stack${1:+ (cores $1)}"
  eval "$(pinned "${1:-}" "$ROOT/scripts/stack" start "$RUN_DIR/stack")"
}

bench_configer() { # CENTRAL [CORES]
  local bin=$BUILD/tools/configer/vorl-configer i
  [[ -x $bin ]] || die "$bin is not built"
  cat >"$RUN_DIR/configer.yaml" <<YAML
tree-mongo: "${VORL_MONGO_URI%/}/$1?connectTimeoutMS=3000"
redis: "${VORL_REDIS_ADDR}#0"
YAML
  (pinned "${2:-}" "$bin" "$VORL_NATS_URL" "$RUN_DIR/configer.yaml" </dev/null >"$RUN_DIR/configer.log" 2>&1) &
  PIDS+=($!)
  for ((i = 0; i < 100; i++)); do
    grep -qs 'nats bus Connected' "$RUN_DIR/configer.log" && break
    kill -0 "${PIDS[-1]}" 2>/dev/null || { cat "$RUN_DIR/configer.log" >&2; die "the configuration responder exited"; }
    sleep 0.1
  done
  sleep 0.5  # it subscribes
}

bench_vorl() { # BINARY NAME PORT [CORES]: configured as RUN_DIR/NAME.yaml, logs RUN_DIR/NAME.*
  [[ -x $1 ]] || die "$1 is not built"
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
  MaxReconnect: -1
  ReconnDelaySecond: 1
${BENCH_VORL_YAML:-}
YAML
  (cd "$RUN_DIR" && pinned "${4:-}" env -u NATS -u MONGO -u REDIS "$1" -conf "$2.yaml" \
    </dev/null >"$RUN_DIR/$2.out" 2>"$RUN_DIR/$2.err") &
  PIDS+=($!)
  wait_up "http://127.0.0.1:$3/bench/test/print" "${PIDS[-1]}" "$RUN_DIR/$2.err"
}

bench_service() { # DEFS SNAPSHOTS [CORES [STACK_CORES]]: sets DBID, PORT, BASE, VORL_PID
  local seed=$BUILD/tests/e2e/api/vorl-e2e-seed
  [[ -x $seed ]] || die "$seed is not built"
  bench_stack "${4:-}"
  bench_configer bench_central "${4:-}"
  DBID=$("$seed" "$VORL_MONGO_URI" bench_central bench_lib "$1" "$2")
  say "seeded library $DBID: $1 definitions, $2 snapshots"
  PORT=$(free_port)
  bench_vorl "$BUILD/vorl" vorl "$PORT" "${3:-}"
  VORL_PID=${PIDS[-1]}
  BASE=http://127.0.0.1:$PORT/bench
}
