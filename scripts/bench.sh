#!/usr/bin/env bash
# Builds and runs the benchmarks. First the engine's: our engine, SQLite (WAL,
# synchronous FULL and NORMAL) and LMDB (default and MDB_NOSYNC) on the same disk in one
# run, with the instruction counts of a small fixed job under callgrind. Then the
# server's: the real KestoServer posting over 1, 2 and 8 connections (beside the
# engine's durable posting rate of the same run), exchange list pages over 10^4 to 10^6
# stored exchanges, both branch reports over a month of 10^5, and the backup archive
# beside gzip. Then the lock's: how long a bystander waits while a teller lists 10^5
# customers (and 10^3 of 64 KiB remarks) with the costliest conditions, and while one
# teller lists on 1, 2, 4 and 7 connections at once; and how long ADMIN's login takes
# while strangers read the client program slowly. Prints the tables; the README's go to
# build-bench/bench-table.md, build-bench/server-table.md and build-bench/lock-table.md.
# Usage: scripts/bench.sh [bench/engine options, e.g. --rows 200000] [-- bench/server options,
#        e.g. --sizes 10000,100000 --seconds 2]
# The data lives in build-bench/data (or $KESTO_BENCH_DIR): put it on the disk to measure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
engine_args=()
server_args=()
while [[ $# -gt 0 ]]; do
  if [[ $1 == -- ]]; then
    shift
    server_args=("$@")
    break
  fi
  engine_args+=("$1")
  shift
done
# LMDB is needed by the benchmark only (SQLite by the tests too); valgrind for the
# instruction counts; gzip for the backup's peer.
"$root/scripts/install-deps.sh" liblmdb-dev libsqlite3-dev valgrind gzip
build=${KESTO_BENCH_BUILD_DIR:-$root/build-bench}
# The server benchmark starts the real KestoServer, which has its window (drawn nowhere
# without a display): the desktop layer is built too.
KESTO_BUILD_DIR="$build" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_BUILD_BENCH=ON -DKESTO_BUILD_TESTS=OFF -DKESTO_BUILD_GUI=ON
data=${KESTO_BENCH_DIR:-$build/data}
mkdir -p "$data"
"$build/bench/engine" --dir "$data" --callgrind --markdown "$build/bench-table.md" \
  --figures "$build/engine-figures.txt" ${engine_args[@]+"${engine_args[@]}"}
"$build/bench/server" --dir "$data" --engine-figures "$build/engine-figures.txt" \
  --markdown "$build/server-table.md" ${server_args[@]+"${server_args[@]}"}
# The lock's goal is not met when a bystander waited longer: that is a finding, not a
# failure of the run.
"$build/bench/lock" --dir "$data" --markdown "$build/lock-table.md" || true
echo
echo "Tables for the README: $build/bench-table.md, $build/server-table.md and $build/lock-table.md"
