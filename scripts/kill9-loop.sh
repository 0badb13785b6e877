#!/usr/bin/env bash
# Long crash loops of the storage engine: a writer killed with SIGKILL at random
# while committing, and simulated power losses over many seeds.
# Usage: scripts/kill9-loop.sh [rounds] [seeds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-500}
seeds=${2:-2000}
if [[ ! $rounds =~ ^[1-9][0-9]*$ || ! $seeds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/kill9-loop.sh [rounds] [seeds] (whole numbers; got '$rounds' '$seeds')" >&2
  exit 2
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTO_BUILD_DIR:-$root/build}
KESTO_KILL9_ROUNDS=$rounds KESTO_POWER_LOSS_SEEDS=$seeds \
  "$build/tests/engine_tests" --gtest_filter='CrashProcess.*'
