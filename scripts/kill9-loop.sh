#!/usr/bin/env bash
# Long crash loops of the storage engine: a writer killed with SIGKILL at random
# while committing, and simulated power losses over many seeds.
# Usage: scripts/kill9-loop.sh [rounds] [seeds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTO_BUILD_DIR:-$root/build}
KESTO_KILL9_ROUNDS=${1:-500} KESTO_POWER_LOSS_SEEDS=${2:-2000} \
  "$build/tests/engine_tests" --gtest_filter='CrashProcess.*'
