#!/usr/bin/env bash
# bench/demo_start.sh: how long a new user waits, from a fresh clone of this
# repository (its HEAD, packages already installed) to a dashboard that
# answers: `scripts/run --demo` on CORES cores (taskset), timed until the
# dashboard URL it prints answers 200 with the demo library's counts served
# by the API too. Prints the build's own figure and the total, then stops the
# run with Ctrl-C's signal and removes the clone.
#
#   bench/demo_start.sh [CORES]     CORES: a taskset list (default 0-3)
set -euo pipefail

CORES=${1:-0-3}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { printf 'demo_start: %s\n' "$*" >&2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorl-demo-start.XXXXXX")
RUN_PID=""
cleanup() {
  if [[ -n $RUN_PID ]] && kill -0 "$RUN_PID" 2>/dev/null; then
    kill -INT "$RUN_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$RUN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$RUN_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
git clone -q "$ROOT" "$WORK/clone"
say "fresh clone of $(git -C "$ROOT" rev-parse --short HEAD) in $WORK/clone; scripts/run --demo on cores $CORES, port $PORT"

start=$(date +%s.%N)
(cd "$WORK/clone" && CCACHE_DISABLE=1 VORL_PORT=$PORT VORL_DEMO_SECONDS=2 exec taskset -c "$CORES" scripts/run --demo) \
  >"$WORK/run.out" 2>"$WORK/run.err" &
RUN_PID=$!

url="" answered=""
while kill -0 "$RUN_PID" 2>/dev/null; do
  url=$(sed -n 's/^run: OPEN *//p' "$WORK/run.err" | tail -n1)
  if [[ -n $url ]]; then
    id=$(sed -n 's/.*dbId=\([0-9a-f]\{24\}\).*/\1/p' <<<"$url")
    page=$(curl -s -o /dev/null -w '%{http_code}' "$url" || true)
    api=$(curl -s "http://127.0.0.1:$PORT/vorl/asset/info/types/$id" || true)
    if [[ $page == 200 && $api == *'"errorNo":200'* ]]; then
      answered=$(date +%s.%N)
      break
    fi
  fi
  sleep 0.2
done
if [[ -z $answered ]]; then
  say "the run ended before the dashboard answered:"
  tail -n 30 "$WORK/run.err" >&2
  exit 1
fi
grep -E '^run: (first build|built)' "$WORK/run.err" >&2 || true
say "$(taskset -c "$CORES" nproc) cores for the run; dashboard $url"
printf 'demo_start: answered after %.1f s on cores %s\n' "$(echo "$answered - $start" | bc)" "$CORES"
