#!/usr/bin/env bash
# bench/load_check.sh: a fixed-rate load check of the service (not part of
# the test command). Starts a private stack (scripts/stack), the
# configuration responder and the service with a seeded library, then for
# VORL_LOAD_SECONDS drives both statistics endpoints at a paced rate with
# wrk while a publisher sends asset events at a steady rate. Reports the
# answers that were not a success (must be none), the latency percentiles,
# and the service's RSS sampled every second from /proc/<pid>/status (first,
# peak, final). Stops everything it started; exits 1 when any answer failed.
#
# Environment:
#   VORL_NATS_URL, VORL_MONGO_URI, VORL_REDIS_ADDR   use these running servers
#         (all three) instead of a private stack; VORL_MONGO_URI is a base URI
#         ending in "/", without credentials
#   VORL_BUILD_DIR      where vorl and vorl-configer are built (default build)
#   VORL_LOAD_SECONDS   length of the load (default 60)
#   VORL_TYPES_RATE     requests a second on the per-definition counts
#                       endpoint (default 100)
#   VORL_INFO_RATE      requests a second on the count history endpoint
#                       (default 20; each answer reads every snapshot of the
#                       window, which grows with the events)
#   VORL_LOAD_CONNS     connections on each endpoint (default 8)
#   VORL_EVENT_RATE     asset events a second (default 50)
#   VORL_PORT           HTTP port of the service (default: a free one)
BENCH_NAME=load
BENCH_DIE=2
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SECS=${VORL_LOAD_SECONDS:-60}
TYPES_RATE=${VORL_TYPES_RATE:-100}
INFO_RATE=${VORL_INFO_RATE:-20}
CONNS=${VORL_LOAD_CONNS:-8}
EVENT_RATE=${VORL_EVENT_RATE:-50}
[[ -d /usr/local/go/bin ]] && PATH="/usr/local/go/bin:$PATH"

need wrk

# --- servers -------------------------------------------------------------------
if [[ -n ${VORL_NATS_URL:-} && -n ${VORL_MONGO_URI:-} && -n ${VORL_REDIS_ADDR:-} ]]; then
  say "using the running servers of VORL_NATS_URL, VORL_MONGO_URI and VORL_REDIS_ADDR"
else
  bench_stack
fi
MONGO_BASE=${VORL_MONGO_URI%/}/
MONGO_HOSTPORT=${MONGO_BASE#mongodb://}
MONGO_HOSTPORT=${MONGO_HOSTPORT%%/*}
NATS_HOSTPORT=${VORL_NATS_URL#nats://}
NATS_HOSTPORT=${NATS_HOSTPORT%%,*}

SUFFIX="$$_$RANDOM"
DEFAULT_DB="load_$SUFFIX"
LIB_DB="load_lib_$SUFFIX"

# --- the library -----------------------------------------------------------------
# Four definitions (one per type) with 50 assets each, and an hour of
# snapshots (600), written with plain OP_MSG commands.
LIB_ID=$(python3 - "$MONGO_HOSTPORT" "$DEFAULT_DB" "$LIB_DB" <<'EOF'
import datetime, os, socket, struct, sys, time

def cstr(s): return s.encode() + b"\0"

def enc(doc):
    out = b""
    for k, v in doc.items():
        if isinstance(v, bool):
            out += b"\x08" + cstr(k) + (b"\x01" if v else b"\x00")
        elif isinstance(v, int):
            out += b"\x12" + cstr(k) + struct.pack("<q", v)
        elif isinstance(v, str):
            b = v.encode()
            out += b"\x02" + cstr(k) + struct.pack("<i", len(b) + 1) + b + b"\0"
        elif isinstance(v, bytes) and len(v) == 12:
            out += b"\x07" + cstr(k) + v
        elif isinstance(v, datetime.datetime):
            out += b"\x09" + cstr(k) + struct.pack("<q", int(v.timestamp() * 1000))
        elif isinstance(v, list):
            out += b"\x04" + cstr(k) + enc({str(i): e for i, e in enumerate(v)})
        elif isinstance(v, dict):
            out += b"\x03" + cstr(k) + enc(v)
        else:
            raise TypeError(type(v))
    return struct.pack("<i", len(out) + 5) + out + b"\0"

host, port = sys.argv[1].rsplit(":", 1)
sock = socket.create_connection((host, int(port)), timeout=30)

def recvn(n):
    b = b""
    while len(b) < n:
        c = sock.recv(n - len(b))
        if not c: sys.exit("mongo closed the connection")
        b += c
    return b

request_id = 0
def command(db, cmd):
    global request_id
    request_id += 1
    cmd = dict(cmd); cmd["$db"] = db
    payload = struct.pack("<I", 0) + b"\0" + enc(cmd)
    sock.sendall(struct.pack("<iiii", 16 + len(payload), request_id, 0, 2013) + payload)
    length, _, _, _ = struct.unpack("<iiii", recvn(16))
    reply = recvn(length - 16)
    if b"\x01ok\x00" + struct.pack("<d", 1.0) not in reply and b"\x10ok\x00" + struct.pack("<i", 1) not in reply:
        sys.exit("command failed: %r" % reply[:300])

counter = [0]
def oid():
    counter[0] += 1
    return struct.pack(">I", int(time.time())) + os.urandom(5) + struct.pack(">I", counter[0])[1:]

default_db, lib_db = sys.argv[2], sys.argv[3]
lib_id = oid()
defs = [{"id": "def%d" % t, "label": "definition %d" % t, "type": t, "collection": "assets%d" % t}
        for t in (10, 20, 30, 40)]
command(default_db, {"insert": "database", "documents": [
    {"_id": lib_id, "name": lib_db, "label": "load library", "assets": defs}]})
for d in defs:
    command(lib_db, {"insert": d["collection"], "documents": [{"_id": oid(), "n": i} for i in range(50)]})
now = datetime.datetime.now(datetime.timezone.utc)
snaps = [{"_id": oid(), "defId": defs[i % 4]["id"], "count": 50,
          "createTime": now - datetime.timedelta(seconds=3600 - i * 6)} for i in range(600)]
for i in range(0, len(snaps), 300):
    command(lib_db, {"insert": "assetcount", "documents": snaps[i:i + 300]})
print(lib_id.hex())
EOF
)
say "library $LIB_ID (database $LIB_DB, central database $DEFAULT_DB)"

# --- configuration responder and service ----------------------------------------
bench_configer "$DEFAULT_DB"
PORT=${VORL_PORT:-$(free_port)}
bench_vorl "$BUILD/vorl" vorl "$PORT"
VORL_PID=${PIDS[-1]}
say "service pid $VORL_PID on port $PORT"

# --- RSS sampler and event publisher --------------------------------------------
(
  while kill -0 "$VORL_PID" 2>/dev/null; do
    awk '/^VmRSS:/ {print $2}' "/proc/$VORL_PID/status" 2>/dev/null || true
    sleep 1
  done
) >"$RUN_DIR/rss" &
PIDS+=($!)

python3 - "$NATS_HOSTPORT" "$LIB_ID" "$EVENT_RATE" "$SECS" >"$RUN_DIR/published" <<'EOF' &
import json, select, socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
lib_id, rate, secs = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
s = socket.create_connection((host, int(port)), timeout=10)
s.recv(4096)  # INFO
s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nPING\r\n')
start = time.monotonic()
sent = 0
while time.monotonic() - start < secs:
    r, _, _ = select.select([s], [], [], 0)
    if r and b"PING" in s.recv(65536):
        s.sendall(b"PONG\r\n")
    subject = "asset.added" if sent % 2 == 0 else "asset.removed"
    data = json.dumps({"DefId": "def%d" % (10 * (1 + sent % 4)), "DbId": lib_id, "Api": "load"}).encode()
    s.sendall(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(data), data))
    sent += 1
    time.sleep(max(0.0, start + sent / rate - time.monotonic()))
s.sendall(b"PING\r\n")
s.settimeout(10)
while b"PONG" not in s.recv(65536):
    pass
print(sent)
EOF
PUB_PID=$!
PIDS+=("$PUB_PID")

# --- load -------------------------------------------------------------------------
BASE="http://127.0.0.1:$PORT"
START=$(date -u -d '-2 hours' '+%F %T')
END=$(date -u -d "+$((SECS + 3600)) seconds" '+%F %T')
INFO_BODY="{\"dbId\":\"$LIB_ID\",\"step\":60,\"startTime\":\"$START\",\"endTime\":\"$END\"}"
run_wrk() { # NAME RATE PATH BODY
  LOAD_NAME=$1 LOAD_RATE=$2 LOAD_PATH=$3 LOAD_BODY=$4 LOAD_CONNS=$CONNS \
    wrk -t"$((CONNS < 2 ? CONNS : 2))" -c"$CONNS" -d"${SECS}s" --timeout 10s -s "$ROOT/bench/load_check.lua" "$BASE$3"
}
say "load: ${SECS}s at $TYPES_RATE + $INFO_RATE requests/s, $CONNS connections on each endpoint, $EVENT_RATE events/s"
run_wrk types "$TYPES_RATE" "/bench/asset/info/types/$LIB_ID" "" >"$RUN_DIR/wrk.types" 2>&1 &
WRK1=$!
run_wrk info "$INFO_RATE" "/bench/asset/info" "$INFO_BODY" >"$RUN_DIR/wrk.info" 2>&1 &
WRK2=$!
wrk_rc=0
wait "$WRK1" || wrk_rc=1
wait "$WRK2" || wrk_rc=1
wait "$PUB_PID" || say "the publisher failed"
sleep 2  # the last events are handled
FINAL_RSS=$(awk '/^VmRSS:/ {print $2}' "/proc/$VORL_PID/status")
kill -0 "$VORL_PID" 2>/dev/null || die "the service died during the load"

# --- report -----------------------------------------------------------------------
cat "$RUN_DIR/wrk.types" "$RUN_DIR/wrk.info" | grep -E '^(RESULT|LATENCY|FIRST_BAD)|Socket errors|Non-2xx' || true
published=$(cat "$RUN_DIR/published" 2>/dev/null || echo "?")
handled=$(grep -c '^action database data =>$' "$RUN_DIR/vorl.out" || true)
stored=$(grep -c '^action add data =>$' "$RUN_DIR/vorl.out" || true)
echo "EVENTS published=$published handled=$handled stored=$stored"
awk -v final="$FINAL_RSS" '
  { n++; v[n] = $1; if ($1 > peak) peak = $1 }
  END {
    if (n == 0) { print "RSS no samples"; exit }
    a = n > 10 ? 10 : n; m = int((n + a) / 2)
    printf "RSS samples=%d idle=%dKiB at10s=%dKiB mid=%dKiB peak=%dKiB final=%dKiB growth_after_10s=%dKiB\n",
      n, v[1], v[a], v[m], peak, final, final - v[a]
  }' "$RUN_DIR/rss"

fail=$wrk_rc
for f in "$RUN_DIR/wrk.types" "$RUN_DIR/wrk.info"; do
  line=$(grep '^RESULT' "$f" || true)
  [[ -n $line ]] || { say "no result from wrk in $f:"; cat "$f" >&2; fail=1; continue; }
  [[ $line == *" non2xx=0 socket_errors=0 envelope_errors=0" ]] || fail=1
done
if [[ -s $RUN_DIR/vorl.err ]]; then
  say "the service wrote on standard error:"
  head -n 20 "$RUN_DIR/vorl.err" >&2
  fail=1
fi
if ((fail)); then say "FAILED: some answers were not a success"; exit 1; fi
say "ok: no failed answer"
