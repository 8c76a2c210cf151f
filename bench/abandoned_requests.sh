#!/usr/bin/env bash
# bench/abandoned_requests.sh: counts requests beside full-window history
# requests whose clients go away.
#
# Seeds one library with VORL_BENCH_SNAPSHOTS snapshots (default 300000, 8
# definitions), sends VORL_BENCH_ABANDONED (default 64) history requests over
# the whole window at once, each on its own connection closed after
# VORL_BENCH_LEAVE seconds (default 5) unanswered, and asks for the counts
# every 0.25 s on a fresh connection from the start until VORL_BENCH_SECONDS
# (default 30). Prints the counts latency (median, largest, unanswered)
# before the clients left, in the 2 s after and from then on, and the
# statuses the history requests were logged with.
#
# Environment: VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_BENCH_CPUS (taskset list for the service, default unpinned),
# VORL_BENCH_STACK_CPUS (for the stack, default unpinned).
BENCH_NAME=abandoned_requests
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SNAPSHOTS=${VORL_BENCH_SNAPSHOTS:-300000}
ABANDONED=${VORL_BENCH_ABANDONED:-64}
LEAVE=${VORL_BENCH_LEAVE:-5}
SECONDS_ALL=${VORL_BENCH_SECONDS:-30}

bench_build vorl vorl-configer vorl-e2e-seed
bench_service 8 "$SNAPSHOTS" "${VORL_BENCH_CPUS:-}" "${VORL_BENCH_STACK_CPUS:-}"

python3 - "$PORT" "$DBID" "$ABANDONED" "$LEAVE" "$SECONDS_ALL" "$RUN_DIR/vorl.out" <<'PY'
import json, re, socket, statistics, sys, threading, time

port, dbid, abandoned, leave, total, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
body = json.dumps({"dbId": dbid, "step": 60, "startTime": "2000-01-01 00:00:00", "endTime": "2100-01-01 00:00:00"}).encode()
history = (b"GET /bench/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
counts = b"GET /bench/asset/info/types/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % dbid.encode()

def leaving():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(history)
    time.sleep(leave)
    s.close()

began = time.time()
threads = [threading.Thread(target=leaving) for _ in range(abandoned)]
for t in threads: t.start()
samples = []  # (seconds since the clients left, latency or None)
left = began + leave
while time.time() - began < total:
    t0 = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(counts)
        got = b""
        while True:
            d = s.recv(65536)
            if not d: break
            got += d
        s.close()
        ok = b'"errorNo":200' in got
    except OSError:
        ok = False
    samples.append((t0 - left, time.time() - t0 if ok else None))
    time.sleep(max(0, 0.25 - (time.time() - t0)))
for t in threads: t.join()

lines = [l for l in open(out, errors="replace") if " | " in l and l.rstrip().endswith(" /bench/asset/info")]
statuses = {}
for l in lines:
    code = l.split(" | ")[1].strip()
    statuses[code] = statuses.get(code, 0) + 1
def show(part):
    ok = [x for _, x in part if x is not None]
    failed = len(part) - len(ok)
    if not ok: return f"{len(part)} requests, none answered"
    return f"{len(part)} requests, median {statistics.median(ok)*1000:.0f} ms, largest {max(ok)*1000:.0f} ms, unanswered {failed}"
print(f"{abandoned} abandoned history requests, clients gone after {leave:.0f} s; counts every 0.25 s for {total:.0f} s")
print("counts before the clients left: " + show([p for p in samples if p[0] < 0]))
print("counts in the 2 s after:        " + show([p for p in samples if 0 <= p[0] < 2]))
print("counts from 2 s after on:       " + show([p for p in samples if p[0] >= 2]))
print("history requests logged: " + ", ".join(f"{k} {v}" for k, v in sorted(statuses.items())) +
      f" (of {abandoned}; the log read {time.time() - left:.0f} s after the clients left)")
PY
