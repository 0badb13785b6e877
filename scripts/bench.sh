#!/usr/bin/env bash
# Builds and runs the engine benchmark: our engine, SQLite (WAL, synchronous FULL and
# NORMAL) and LMDB (default and MDB_NOSYNC) on the same disk in one run, with the
# instruction counts of a small fixed job under callgrind. Prints the table; the ratios
# also go to build-bench/bench-table.md for the README.
# Usage: scripts/bench.sh [bench/engine options, e.g. --rows 200000 --stores kesto,lmdb]
# The data lives in build-bench/data (or $KESTO_BENCH_DIR): put it on the disk to measure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# LMDB is needed by the benchmark only (SQLite by the tests too); valgrind for the
# instruction counts.
"$root/scripts/install-deps.sh" liblmdb-dev libsqlite3-dev valgrind
build=${KESTO_BENCH_BUILD_DIR:-$root/build-bench}
KESTO_BUILD_DIR="$build" "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_BUILD_BENCH=ON -DKESTO_BUILD_TESTS=OFF -DKESTO_BUILD_GUI=OFF
data=${KESTO_BENCH_DIR:-$build/data}
mkdir -p "$data"
"$build/bench/engine" --dir "$data" --callgrind --markdown "$build/bench-table.md" "$@"
echo
echo "Ratios for the README: $build/bench-table.md"
