#!/usr/bin/env bash
# bench/failover_recovery.sh: the history index after a Redis Cluster master
# is killed with SIGKILL. For each build directory given (default: the
# build), a fresh private stack (its FerretDB as the record) and a fresh
# cluster of six redis-server nodes (scripts/stack start-redis-cluster),
# then that build's bench_backfill_many --failover=1 (bench/backfill_many.cpp
# says what it measures) with VORL_BENCH_ARGS (default: --libraries=100
# --snapshots=10000 --events=100 --hot=10). Its lines go to standard output,
# each run's headed by its build directory and commit.
#
#   bench/failover_recovery.sh [BUILD_DIR...]
#
# Environment: VORL_BENCH_CPUS (taskset list for everything it starts),
# VORL_SKIP_BUILD=1. Everything it started is stopped at the end.
BENCH_NAME=failover_recovery
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ARGS=${VORL_BENCH_ARGS:---libraries=100 --snapshots=10000 --events=100 --hot=10}
CPUS=${VORL_BENCH_CPUS:-}
CLUSTER=$RUN_DIR/cluster
stop_all() {
  "$ROOT/scripts/stack" stop "$CLUSTER" >/dev/null 2>&1 || true
  bench_cleanup
}
trap stop_all EXIT

builds=("$@")
((${#builds[@]})) || { bench_build bench_backfill_many; builds=("$BUILD"); }
for b in "${builds[@]}"; do
  bin=$b/bench/bench_backfill_many
  [[ -x $bin ]] || die "$bin is not built"
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$b/CMakeCache.txt")
  commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo "not a git tree: $src")
  echo "== $b ($commit), $(date -u '+%Y-%m-%d %H:%M UTC'), cores ${CPUS:-all}: bench_backfill_many --failover=1 $ARGS"
  bench_stack "$CPUS"
  eval "$(pinned "$CPUS" "$ROOT/scripts/stack" start-redis-cluster "$CLUSTER")"
  # shellcheck disable=SC2086
  (cd "$ROOT" && VORL_REDIS_CLUSTER_DIR=$CLUSTER pinned "$CPUS" "$bin" --failover=1 $ARGS) || say "the run failed (status $?)"
  "$ROOT/scripts/stack" stop "$CLUSTER" >/dev/null 2>&1 || true
  "$ROOT/scripts/stack" stop "$RUN_DIR/stack" >/dev/null 2>&1 || true
  rm -rf -- "$CLUSTER" "$RUN_DIR/stack"
done
