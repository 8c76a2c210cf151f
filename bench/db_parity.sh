#!/usr/bin/env bash
# bench/db_parity.sh: the service's counts and history endpoints against a
# raw libmongoc loop sending the same queries (bench_db_parity), at 1 and 64
# connections; prints requests per second of each and the service's time
# per request over the raw loop's (the goal is at most 1.05).
#
# Starts a private stack, the configuration responder and build/vorl,
# seeds one library (8 definitions of 100 documents, VORL_BENCH_SNAPSHOTS
# snapshots, default 4000), pins the service to VORL_BENCH_CPUS (default
# 0-3), FerretDB to VORL_BENCH_DB_CPUS (default 4-9) and the load to
# VORL_BENCH_LOAD_CPUS (default 10-13); history asks for the whole window
# with step VORL_BENCH_STEP (default 60). VORL_BENCH_SECONDS per run
# (default 5), VORL_BENCH_CONNECTIONS (default "1 64"). FerretDB's GOGC is
# scripts/stack's (VORL_FERRETDB_GOGC).
BENCH_NAME=bench
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SNAPSHOTS=${VORL_BENCH_SNAPSHOTS:-4000}

bench_build vorl vorl-configer vorl-e2e-seed bench_db_parity
bench_service 8 "$SNAPSHOTS" "${VORL_BENCH_CPUS:-0-3}"
read -r mongo_pid _ <"$RUN_DIR/stack/mongo.pid"
taskset -a -cp "${VORL_BENCH_DB_CPUS:-4-9}" "$mongo_pid" >/dev/null

NOW=$(date -u +%s)
START=$(date -u -d "@$((NOW - 10 * SNAPSHOTS - 60))" '+%Y-%m-%d %H:%M:%S')
END=$(date -u -d "@$((NOW + 3600))" '+%Y-%m-%d %H:%M:%S')
# shellcheck disable=SC2086
taskset -c "${VORL_BENCH_LOAD_CPUS:-10-13}" "$BUILD/bench/bench_db_parity" \
  "${VORL_MONGO_URI}bench_central" bench_central "$DBID" "$BASE" "$START" "$END" \
  "${VORL_BENCH_STEP:-60}" "${VORL_BENCH_SECONDS:-5}" ${VORL_BENCH_CONNECTIONS:-1 64}
