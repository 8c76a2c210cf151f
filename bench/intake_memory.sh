#!/usr/bin/env bash
# bench/intake_memory.sh: resident memory of the service while its store is
# paused (FerretDB stopped with SIGSTOP) and "asset.added" events pile up.
#   1. VORL_BENCH_BIG (default 1000) events whose DefId is 900 KB long;
#   2. VORL_BENCH_SMALL (default 200000) events whose DefId is 1,000 bytes,
#      within the id bound, so that the lanes' byte bound holds them.
# Then FerretDB goes on, and once the intake has caught up (or after 30 s)
# memory is read again.
#
# Prints per attack: RSS before, the peak during (VmHWM, reset before), RSS
# once the store is back and caught up, and the drop counters of the events.
#
# Environment: VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_BENCH_CPUS (taskset list for the service). Everything it started is
# stopped at the end.
BENCH_NAME=intake_memory
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BIG=${VORL_BENCH_BIG:-1000}
SMALL=${VORL_BENCH_SMALL:-200000}

bench_build vorl vorl-configer vorl-e2e-seed
bench_service 2 0 "${VORL_BENCH_CPUS:-}"
FERRET_PID=$(cut -d' ' -f1 "$RUN_DIR/stack/mongo.pid")
resume() { kill -CONT "$FERRET_PID" 2>/dev/null || true; }
trap 'resume; bench_cleanup' EXIT

python3 - "$VORL_PID" "$FERRET_PID" "$VORL_NATS_PORT" "$BASE" "$DBID" "$BIG" "$SMALL" <<'PY'
import os, signal, socket, sys, time, urllib.request

pid, ferret, nats_port, base, dbid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
big, small = int(sys.argv[6]), int(sys.argv[7])

def kib(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

def metrics():
    text = urllib.request.urlopen(base.rsplit("/", 1)[0] + "/metrics", timeout=10).read().decode()
    out = {}
    for line in text.splitlines():
        if line.startswith(("vorl_asset_events_dropped_total", "vorl_asset_events_stored_total",
                            "vorl_asset_events_received_total",
                            "vorl_asset_intake_lag_seconds")):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out

def publish(n, defid_bytes):
    s = socket.create_connection(("127.0.0.1", nats_port))
    s.recv(4096)  # INFO
    s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')
    payload = ('{"DefId":"%s","DbId":"%s","Api":"upload"}' % ("d" * defid_bytes, dbid)).encode()
    head = b"PUB asset.added %d\r\n" % len(payload)
    # A round trip to the server every 64 MiB, so that the server does not
    # drop the service as a slow consumer before it got them.
    every = max(1, (64 << 20) // len(payload))
    for i in range(n):
        s.sendall(head + payload + b"\r\n")
        if (i + 1) % every == 0 or i + 1 == n:
            s.sendall(b"PING\r\n")
            got = b""
            while b"PONG" not in got:
                got += s.recv(4096)
    s.close()

def attack(name, n, defid_bytes):
    before = kib("VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    os.kill(ferret, signal.SIGSTOP)
    began = time.time()
    publish(n, defid_bytes)
    time.sleep(3)  # the service takes what it will
    peak = kib("VmHWM")
    os.kill(ferret, signal.SIGCONT)
    for _ in range(300):
        m = metrics()
        if m.get("vorl_asset_intake_lag_seconds", 0) == 0:
            break
        time.sleep(0.1)
    time.sleep(1)
    after = kib("VmRSS")
    drops = {k.split("reason=\"")[1].split("\"")[0]: int(v) for k, v in metrics().items()
             if k.startswith("vorl_asset_events_dropped_total") and v}
    m = metrics()
    stored = int(sum(v for k, v in m.items() if k.startswith("vorl_asset_events_stored_total")))
    received = int(sum(v for k, v in m.items() if k.startswith("vorl_asset_events_received_total")))
    print(f"{name:<30} {before/1024:>10.1f} {peak/1024:>9.1f} {after/1024:>10.1f}   "
          f"published in {time.time() - began:.1f} s; so far received {received}, stored {stored}, dropped {drops}", flush=True)

print(f"{'attack (store paused)':<30} {'before_MiB':>10} {'peak_MiB':>9} {'after_MiB':>10}")
attack(f"{big} events, DefId 900 KB", big, 900 * 1024)
attack(f"{small} events, DefId 1000 B", small, 1000)
PY
