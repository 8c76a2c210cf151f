#!/usr/bin/env bash
# bench/connection_memory.sh: resident memory of the service under floods of
# connections from a few addresses, and whether others are served meanwhile:
#   fields: VORL_BENCH_CONNS (default 10,000) connections spread over ten
#     addresses, each sending a whole header of 3,000 small fields ("A:b")
#     with "Content-Length: 100" and never the body;
#   stalled: as many connections from ten addresses, each stalled inside its
#     header (a field line that never ends).
# The connections stay open for VORL_BENCH_HOLD seconds (default 10), then
# close. Prints per attack: the resident memory before, its peak during
# (VmHWM), its value 3 s after the attack's connections closed, how they
# ended, and what /healthz from 127.0.0.1 and a request from another
# address (127.0.0.99) got during the attack.
#
# Environment: VORL_BUILD_DIR (default build; another tree's build measures
# that tree), VORL_SKIP_BUILD=1, VORL_BENCH_CPUS (taskset list for the
# service, default unpinned), VORL_BENCH_ATTACKS (default "fields stalled":
# which attacks, in order, against one service). Everything it started is
# stopped at the end.
BENCH_NAME=connection_memory
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
CONNS=${VORL_BENCH_CONNS:-10000}
HOLD=${VORL_BENCH_HOLD:-10}
ATTACKS=${VORL_BENCH_ATTACKS:-fields stalled}

bench_build vorl vorl-configer vorl-e2e-seed
bench_service 4 100 "${VORL_BENCH_CPUS:-}"

# shellcheck disable=SC2086
VORL_BENCH_DIR=$(dirname "${BASH_SOURCE[0]}") python3 - "$VORL_PID" "$PORT" "$CONNS" "$HOLD" $ATTACKS <<'PY'
import os, resource, socket, sys, threading, time

pid, port, conns, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
attacks = sys.argv[5:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

sys.path.insert(0, os.environ["VORL_BENCH_DIR"])
import process_memory
from process_memory import status_of

def kib(key):
    return process_memory.kib(pid, key)

def reset_peak():
    process_memory.reset_peak(pid)

def ask(source, path):
    try:
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path)
        data = s.recv(4096)
        s.close()
        return status_of(data) if data else "closed"
    except OSError as e:
        return type(e).__name__

def attack(name, request):
    before = kib("VmRSS")
    reset_peak()
    socks, lock = [], threading.Lock()
    def some(indices):
        mine = []
        for i in indices:
            try:
                s = socket.socket()
                s.bind((f"127.0.0.{2 + i % 10}", 0))
                s.connect(("127.0.0.1", port))
                s.setblocking(False)
                try:
                    s.send(request)
                except OSError:
                    pass
                mine.append(s)
            except OSError:
                pass
        with lock:
            socks.extend(mine)
    threads = [threading.Thread(target=some, args=(range(k, conns, 16),)) for k in range(16)]
    began = time.time()
    for t in threads: t.start()
    for t in threads: t.join()
    time.sleep(1)
    health, other = ask("127.0.0.1", b"/healthz"), ask("127.0.0.99", b"/bench/test/print")
    time.sleep(max(0, hold - (time.time() - began)))
    peak = kib("VmHWM")
    answers = {}
    for s in socks:
        try:
            data = s.recv(4096)
            key = status_of(data) if data else "closed"
        except BlockingIOError:
            key = "held"
        except OSError:
            key = "reset"
        answers[key] = answers.get(key, 0) + 1
        s.close()
    time.sleep(3)
    after = kib("VmRSS")
    print(f"{name:<44} {before/1024:>7.1f} {peak/1024:>7.1f} {after/1024:>7.1f}   healthz {health}, other {other}; " +
          ", ".join(f"{k} {v}" for k, v in sorted(answers.items())))

print(f"{'attack':<44} {'before':>7} {'peak':>7} {'after':>7}   (MiB)")
fields = b"GET /bench/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n" + b"A:b\r\n" * 3000 + b"\r\n"
for name in attacks:
    if name == "fields":
        attack(f"{conns} x 3,000 small fields, ten addresses", fields)
    elif name == "stalled":
        attack(f"{conns} stalled in headers, ten addresses", b"GET /bench/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaa")
    else:
        sys.exit(f"unknown attack {name}")
PY
