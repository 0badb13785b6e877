#!/usr/bin/env bash
# Random query conditions under AddressSanitizer and UndefinedBehaviorSanitizer: every
# condition compiles or is refused, and evaluates or throws, without a crash.
# Usage: scripts/query-fuzz.sh [iterations] [seed]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTO_BUILD_DIR:-$root/build-sanitize}
KESTO_BUILD_DIR=$build "$root/scripts/build.sh" -DKESTO_SANITIZE=address,undefined -DKESTO_BUILD_GUI=OFF
KESTO_FUZZ_ITERATIONS=${1:-200000} KESTO_FUZZ_SEED=${2:-$RANDOM} \
  "$build/tests/engine_tests" --gtest_filter='Evaluation.*:StoredEvaluation.*:QueryCompiler.*:QueryObjects.*:Class*'
