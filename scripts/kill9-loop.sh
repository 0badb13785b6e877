#!/usr/bin/env bash
# Long crash loops of the storage engine: writers killed with SIGKILL at random while
# committing (a survivor process reading and writing through their deaths), deaths at
# every crash point of commit and file growth, simulated power losses at any flush of
# a run over many seeds, and a reader among two writer processes that commit back to
# back. The test suite runs short versions of the same tests.
# Usage: scripts/kill9-loop.sh [rounds] [seeds] [tries]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-500}
seeds=${2:-2000}
tries=${3:-2000}
if [[ ! $rounds =~ ^[1-9][0-9]*$ || ! $seeds =~ ^[1-9][0-9]*$ || ! $tries =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/kill9-loop.sh [rounds] [seeds] [tries] (whole numbers; got '$rounds' '$seeds' '$tries')" >&2
  exit 2
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTO_BUILD_DIR:-$root/build}
KESTO_CHECK_PUBLISH=1 KESTO_KILL9_ROUNDS=$rounds KESTO_POWER_LOSS_SEEDS=$seeds KESTO_FAIRNESS_TRIES=$tries \
  "$build/tests/engine_tests" \
  --gtest_filter='CrashProcess.*:LockProcess.AReaderIsNotStarvedByWritersCommittingBackToBack'
