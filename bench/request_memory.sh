#!/usr/bin/env bash
# bench/request_memory.sh: resident memory of the service under requests
# that hold buffers: a chunked request whose chunk extension (then: whose
# trailer) never ends, sent as fast as the service takes it on one
# connection; and VORL_BENCH_STALLED (default 1000) connections from one
# address (then spread over ten addresses) whose bodies of 1,000,000 bytes
# stall one byte short of their length for VORL_BENCH_HOLD seconds (default 10).
#
# Prints per attack: the service's resident memory before and its peak
# during (VmHWM, reset before), and how the connections ended (answered
# with which status, or still held).
#
# Environment: VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_BENCH_CPUS (taskset list for the service, default unpinned),
# VORL_BENCH_YAML (lines added to the service's configuration, e.g. an
# "Http:" section). Everything it started is stopped at the end.
BENCH_NAME=request_memory
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
STALLED=${VORL_BENCH_STALLED:-1000}
HOLD=${VORL_BENCH_HOLD:-10}

bench_build vorl vorl-configer vorl-e2e-seed
bench_service 4 100 "${VORL_BENCH_CPUS:-}"
if [[ -n ${VORL_BENCH_YAML:-} ]]; then
  stop_pid "$VORL_PID"
  printf '%s\n' "$VORL_BENCH_YAML" >>"$RUN_DIR/vorl.yaml"
  (cd "$RUN_DIR" && pinned "${VORL_BENCH_CPUS:-}" env -u NATS -u MONGO -u REDIS "$BUILD/vorl" -conf vorl.yaml \
    </dev/null >"$RUN_DIR/vorl.out" 2>"$RUN_DIR/vorl.err") &
  PIDS+=($!)
  VORL_PID=${PIDS[-1]}
  wait_up "$BASE/test/print" "$VORL_PID" "$RUN_DIR/vorl.err"
fi

VORL_BENCH_DIR=$(dirname "${BASH_SOURCE[0]}") python3 - "$VORL_PID" "$PORT" "$STALLED" "$HOLD" <<'PY'
import os, resource, select, socket, sys, threading, time

pid, port, stalled, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

sys.path.insert(0, os.environ["VORL_BENCH_DIR"])
import process_memory
from process_memory import status_of

def kib(key):
    return process_memory.kib(pid, key)

def reset_peak():
    process_memory.reset_peak(pid)

def endless(name, head, filler):
    before = kib("VmRSS")
    reset_peak()
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    pending, sent, got, began = head, 0, b"", time.time()
    chunk = filler * (65536 // len(filler))
    while time.time() - began < 10:
        r, w, _ = select.select([s], [s], [], 0.1)
        if r:
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            got += data
        if w and time.time() - began < 10:
            try:
                n = s.send(pending or chunk)
                sent += n
                pending = pending[n:]
            except (BrokenPipeError, ConnectionResetError):
                break
    took = time.time() - began
    s.close()
    print(f"{name:<34} {before/1024:>9.1f} {kib('VmHWM')/1024:>9.1f}   sent {sent/1048576:.1f} MiB, "
          f"answer {status_of(got)}, closed after {took:.2f} s")

def stalled_bodies(name, sources):
    before = kib("VmRSS")
    reset_peak()
    body_len = 1000000
    socks, lock = [], threading.Lock()
    def one(src):
        try:
            s = socket.socket()
            s.bind((src, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /bench/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % body_len)
            s.settimeout(5)
            s.sendall(b"x" * (body_len - 1))
        except OSError:
            pass
        with lock:
            socks.append(s)
    threads = [threading.Thread(target=one, args=(sources[i % len(sources)],)) for i in range(stalled)]
    for t in threads: t.start()
    for t in threads: t.join()
    time.sleep(hold)
    peak = kib("VmHWM")
    answers = {}
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(4096)
            key = status_of(data) if data else "closed"
        except BlockingIOError:
            key = "held"
        except OSError:
            key = "reset"
        answers[key] = answers.get(key, 0) + 1
        s.close()
    time.sleep(1)
    print(f"{name:<34} {before/1024:>9.1f} {peak/1024:>9.1f}   after {hold:.0f} s: " +
          ", ".join(f"{k} {v}" for k, v in sorted(answers.items())))

print(f"{'attack':<34} {'before_MiB':>9} {'peak_MiB':>9}")
head = b"GET /bench/asset/info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
endless("chunk extension never ends", head + b"1;x=", b"a")
endless("trailer never ends", head + b"2\r\n{}\r\n0\r\nX-Trailer: ", b"a")
stalled_bodies(f"{stalled} stalled bodies, one address", ["127.0.0.1"])
stalled_bodies(f"{stalled} stalled bodies, ten addresses", [f"127.0.0.{i}" for i in range(1, 11)])
PY
