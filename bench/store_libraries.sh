#!/usr/bin/env bash
# bench/store_libraries.sh: many libraries on the stack as scripts/run starts
# it (scripts/stack's FerretDB on SQLite, with the descriptor limit and the
# journal scripts/run gives it). Runs scripts/run, seeds
# VORL_BENCH_LIBRARIES (default 10000) libraries of one definition each in
# its store, publishes one "asset.added" event per library, and waits until
# each is stored or dropped, or nothing moved for 60 s.
#
# Prints FerretDB's descriptor limit and journal, the seeding's time and
# descriptors, then how many events were stored and dropped (by reason),
# FerretDB's descriptors afterwards, their number per library, and the
# seconds taken.
#
# Environment: VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_FERRETDB_JOURNAL (passed on to scripts/run). Everything it started is
# stopped at the end.
BENCH_NAME=store_libraries
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${VORL_BENCH_LIBRARIES:-10000}

bench_build vorl vorl-configer vorl-demo bench_store_libraries
PORT=$(free_port)
RUN=$RUN_DIR/run
RUN_PID=""
stop_run() {
  if [[ -n $RUN_PID ]] && kill -0 "$RUN_PID" 2>/dev/null; then
    kill -TERM "$RUN_PID"
    wait "$RUN_PID" 2>/dev/null || true
  fi
  bench_cleanup
}
trap stop_run EXIT
(VORL_RUN_DIR=$RUN VORL_PORT=$PORT VORL_SKIP_DEPS=1 VORL_SKIP_BUILD=1 VORL_DB_NAME=bench_central \
  exec "$ROOT/scripts/run" </dev/null >"$RUN_DIR/run.out" 2>"$RUN_DIR/run.err") &
RUN_PID=$!
for ((i = 0; i < 600; i++)); do
  curl -fs -o /dev/null "http://127.0.0.1:$PORT/vorl/test/print" && break
  kill -0 "$RUN_PID" 2>/dev/null || { cat "$RUN_DIR/run.err" >&2; die "scripts/run exited"; }
  sleep 0.1
done
grep '^run: FerretDB' "$RUN_DIR/run.err" >&2 || true
eval "$(grep '^export ' "$RUN/env")"
FERRET_PID=$(cut -d' ' -f1 "$RUN/mongo.pid")
say "FerretDB (pid $FERRET_PID): $(grep 'Max open files' "/proc/$FERRET_PID/limits" | tr -s ' '), $(tr '\0' ' ' <"/proc/$FERRET_PID/cmdline" | grep -o 'sqlite-url=[^ ]*')"
fds() { find "/proc/$FERRET_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

began=$(date +%s.%N)
"$BUILD/bench/bench_store_libraries" seed "$VORL_MONGO_URI" bench_central lib_ "$N" >"$RUN_DIR/ids" ||
  say "seeding stopped after $(wc -l <"$RUN_DIR/ids") libraries"
say "seeded $(wc -l <"$RUN_DIR/ids") libraries in $(python3 -c "import time; print(round(time.time() - $began, 1))") s; FerretDB holds $(fds) descriptors"

python3 - "$VORL_NATS_PORT" "http://127.0.0.1:$PORT/metrics" "$RUN_DIR/ids" "$FERRET_PID" <<'PY'
import os, socket, sys, time, urllib.request

nats_port, metrics_url, ids_file, ferret = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ids = open(ids_file).read().split()

def metrics():
    text = urllib.request.urlopen(metrics_url, timeout=10).read().decode()
    stored, dropped = 0, {}
    for line in text.splitlines():
        if line.startswith("vorl_asset_events_stored_total"):
            stored += float(line.rsplit(" ", 1)[1])
        elif line.startswith("vorl_asset_events_dropped_total"):
            reason = line.split('reason="', 1)[1].split('"', 1)[0]
            dropped[reason] = dropped.get(reason, 0) + float(line.rsplit(" ", 1)[1])
    return int(stored), {k: int(v) for k, v in dropped.items() if v}

s = socket.create_connection(("127.0.0.1", nats_port))
s.recv(4096)
s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nPING\r\n')
began = time.time()
for dbid in ids:
    payload = ('{"DefId":"d","DbId":"%s","Api":"upload"}' % dbid).encode()
    s.sendall(b"PUB asset.added %d\r\n%s\r\n" % (len(payload), payload))
s.sendall(b"PING\r\n")
last, moved = -1, time.time()
while True:
    stored, dropped = metrics()
    done = stored + sum(dropped.values())
    if done != last:
        last, moved = done, time.time()
    if done >= len(ids) or time.time() - moved > 60:
        break
    time.sleep(0.5)
seconds = moved - began
fds = len(os.listdir(f"/proc/{ferret}/fd"))
print(f"events {len(ids)}: stored {stored}, dropped {dropped or 0}, in {seconds:.1f} s")
print(f"FerretDB descriptors {fds}: {fds / max(1, len(ids)):.2f} a library")
s.close()
PY
