#!/usr/bin/env bash
# Random query conditions under AddressSanitizer and UndefinedBehaviorSanitizer: every
# condition compiles or is refused, and evaluates or throws, without a crash.
# Usage: scripts/query-fuzz.sh [iterations] [seed]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
iterations=${1:-200000}
seed=${2:-$RANDOM}
if [[ ! $iterations =~ ^[1-9][0-9]*$ || ! $seed =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/query-fuzz.sh [iterations] [seed] (whole numbers; got '$iterations' '$seed')" >&2
  exit 2
fi
"$root/scripts/install-deps.sh"
build=${KESTO_BUILD_DIR:-$root/build-sanitize}
KESTO_BUILD_DIR=$build "$root/scripts/build.sh" -DKESTO_SANITIZE=address,undefined -DKESTO_BUILD_GUI=OFF
echo "query fuzz: $iterations iterations, seed $seed"
KESTO_FUZZ_ITERATIONS=$iterations KESTO_FUZZ_SEED=$seed \
  "$build/tests/engine_tests" --gtest_filter='Evaluation.*:StoredEvaluation.*:QueryCompiler.*:QueryObjects.*:Class*'
