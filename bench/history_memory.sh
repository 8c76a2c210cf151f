#!/usr/bin/env bash
# bench/history_memory.sh: resident memory of the service around count
# history requests over large windows.
#
# Starts a private stack, the configuration responder and build/vorl, seeds
# one library with VORL_BENCH_SNAPSHOTS snapshots (default 1000000, 8
# definitions, 10 s apart up to now), then for each window size of
# VORL_BENCH_WINDOWS (default "100000 1000000": the newest that many
# snapshots) and each step of VORL_BENCH_STEPS (default "60 3600") sends
# VORL_BENCH_REPEAT (default 2) requests one after another and prints, per
# request: the answer's size, the service's resident memory before (VmRSS),
# its peak during (VmHWM, reset before the request), after (VmRSS 1 s
# later), and the peak's growth per snapshot of the window.
#
# With step 60 every snapshot is kept (8 definitions, one snapshot each 80 s
# per definition), so the answer itself is the largest part; with 3600 one
# point in 45 is kept.
#
# Environment: VORL_BUILD_DIR (default build), VORL_SKIP_BUILD=1,
# VORL_BENCH_CPUS (taskset list for the service, default 2-5),
# VORL_BENCH_STACK_CPUS (for the stack and the configuration responder,
# default unpinned). Everything it started is stopped at the end.
BENCH_NAME=bench
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SNAPSHOTS=${VORL_BENCH_SNAPSHOTS:-1000000}
WINDOWS=${VORL_BENCH_WINDOWS:-100000 1000000}
STEPS=${VORL_BENCH_STEPS:-60 3600}
REPEAT=${VORL_BENCH_REPEAT:-2}
CPUS=${VORL_BENCH_CPUS:-2-5}
STACK_CPUS=${VORL_BENCH_STACK_CPUS:-}

bench_build vorl vorl-configer vorl-e2e-seed
bench_service 8 "$SNAPSHOTS" "$CPUS" "$STACK_CPUS"

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

NOW=$(date -u +%s)
printf '%-8s %-5s %-12s %-10s %-10s %-10s %-14s %s\n' window step answer_B before_MiB peak_MiB after_MiB peak_B/snapshot after-before_MiB
for window in $WINDOWS; do
  START=$(date -u -d "@$((NOW - 10 * window + 5))" '+%Y-%m-%d %H:%M:%S')
  END=$(date -u -d "@$((NOW + 3600))" '+%Y-%m-%d %H:%M:%S')
  for step in $STEPS; do
    body="{\"dbId\":\"$DBID\",\"step\":$step,\"startTime\":\"$START\",\"endTime\":\"$END\"}"
    for ((r = 0; r < REPEAT; r++)); do
      before=$(kib "$VORL_PID" VmRSS)
      echo 5 >"/proc/$VORL_PID/clear_refs"
      size=$(curl -s -X GET -H 'Content-Type: application/json' --data-binary "$body" \
        -o "$RUN_DIR/answer.json" -w '%{size_download}' "$BASE/asset/info")
      peak=$(kib "$VORL_PID" VmHWM)
      sleep 1
      after=$(kib "$VORL_PID" VmRSS)
      grep -q '"errorNo":200' "$RUN_DIR/answer.json" || die "failed: $(head -c 300 "$RUN_DIR/answer.json")"
      printf '%-8s %-5s %-12s %-10s %-10s %-10s %-14s %s\n' "$window" "$step" "$size" "$(mib "$before")" \
        "$(mib "$peak")" "$(mib "$after")" "$(( (peak - before) * 1024 / window ))" "$(mib $((after - before)))"
    done
  done
done
