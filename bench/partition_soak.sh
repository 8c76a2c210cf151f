#!/usr/bin/env bash
# bench/partition_soak.sh: the partition run again and again with random
# seeds for a while, then the totals: runs, faults applied, events published,
# acknowledged and reflected, redeliveries, lost acknowledged events, and
# the seeds of the runs that failed (each replays with VORL_PARTITION_SEED).
#
# Environment: VORL_SOAK_MINUTES (default 20; a run that has started is
# finished), VORL_PARTITION_FAULTS (faults per run, default 16),
# VORL_BUILD_DIR (default build), VORL_SOAK_DIR (where each run's output is
# kept, with the logs of the servers and instances of failed runs; default a
# new directory under /tmp), VORL_SKIP_BUILD=1.
# Needs root (network namespaces), like the test.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${VORL_BUILD_DIR:-$ROOT/build}
MINUTES=${VORL_SOAK_MINUTES:-20}
export VORL_PARTITION_FAULTS=${VORL_PARTITION_FAULTS:-16}
OUT=${VORL_SOAK_DIR:-$(mktemp -d /tmp/vorl-partition-soak.XXXXXX)}
mkdir -p "$OUT"

[[ -d /usr/local/go/bin ]] && PATH="/usr/local/go/bin:$PATH"
if [[ ${VORL_SKIP_BUILD:-} != 1 ]]; then
  cmake --build "$BUILD" --target partition_test vorl vorl-configer >&2
fi
# The servers that scripts/deps built (as scripts/stack picks them).
gobin=$(go env GOBIN 2>/dev/null || true)
[[ -n $gobin ]] || gobin="$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin"
export VORL_NATS_SERVER=${VORL_NATS_SERVER:-$gobin/nats-server} VORL_FERRETDB=${VORL_FERRETDB:-$gobin/ferretdb}
echo "soak: $MINUTES min, $VORL_PARTITION_FAULTS faults a run, $("$VORL_NATS_SERVER" --version), output in $OUT" >&2

end=$((SECONDS + MINUTES * 60))
runs=0 failed=() duplicates=0 faults=0 published=0 acked=0 reflected=0 redeliveries=0 lost=0 unacked=0
while ((SECONDS < end)); do
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  log="$OUT/run-$seed.log"
  runs=$((runs + 1))
  rc=0
  VORL_PARTITION_SEED=$seed VORL_PARTITION_LOGS="$OUT/logs-$seed" "$BUILD/tests/e2e/partition/partition_test" \
    >"$log" 2>&1 || rc=$?
  line=$(grep -m1 '^partition result:' "$log" || true)
  echo "soak: run $runs seed $seed rc $rc ${line#partition result: }" >&2
  if [[ $line =~ faults\ ([0-9]+),\ published\ ([0-9]+),\ acknowledged\ ([0-9]+),\ reflected\ ([0-9]+)\ \(([0-9]+)\ of\ the\ ([0-9]+)\ unacknowledged\),\ lost\ acknowledged\ ([0-9]+),\ redeliveries\ (-?[0-9]+),\ stream\ duplicates\ ([0-9]+) ]]; then
    faults=$((faults + BASH_REMATCH[1]))
    published=$((published + BASH_REMATCH[2]))
    acked=$((acked + BASH_REMATCH[3]))
    reflected=$((reflected + BASH_REMATCH[4]))
    unacked=$((unacked + BASH_REMATCH[6]))
    lost=$((lost + BASH_REMATCH[7]))
    redeliveries=$((redeliveries + BASH_REMATCH[8]))
    duplicates=$((duplicates + BASH_REMATCH[9]))
  fi
  if ((rc != 0)); then failed+=("$seed"); else rm -f "$log"; fi
done
echo "soak: runs $runs, failed ${#failed[@]}${failed[*]:+ (seeds ${failed[*]})}, faults $faults," \
  "published $published, acknowledged $acked, unacknowledged $unacked, reflected $reflected," \
  "redeliveries $redeliveries, stream duplicates $duplicates, lost acknowledged $lost"
((${#failed[@]} == 0))
