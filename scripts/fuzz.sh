#!/usr/bin/env bash
# Runs the fuzz targets under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
#   targets: framing wire query open check backup request (default: all)
# Builds with clang into build-fuzz/ (or $KESTO_FUZZ_BUILD_DIR). Each target starts from
# its seed corpus in fuzz/corpus/<target> and keeps what it learns in
# build-fuzz/corpus/<target>; an input that crashes or trips a sanitizer is written to
# build-fuzz/findings/<target>/ and makes the script fail. Once fixed, copy the input
# into fuzz/corpus/<target>/ so that the test suite replays it from then on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target, a whole number] [target ...] (got '$seconds')" >&2
  exit 2
fi
shift || true
all_targets=(framing wire query open check backup request)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [[ " ${all_targets[*]} " != *" $t "* ]]; then
    echo "fuzz: no target '$t' (targets: ${all_targets[*]})" >&2
    exit 2
  fi
done

"$root/scripts/install-deps.sh" clang libclang-rt-dev
build=${KESTO_FUZZ_BUILD_DIR:-$root/build-fuzz}
CC=clang CXX=clang++ KESTO_BUILD_DIR="$build" "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_BUILD_FUZZ=ON -DKESTO_SANITIZE=address,undefined \
  -DKESTO_BUILD_GUI=OFF -DKESTO_BUILD_TESTS=OFF

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$t"
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  extra=()
  case "$t" in
    framing) extra+=(-max_len=140000) ;;   # room for blocks that travel in pieces
    *)       extra+=(-max_len=8192) ;;
  esac
  echo "== $t: $seconds s"
  if ! "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
         -artifact_prefix="$findings/" "${extra[@]}" "$work" "$root/fuzz/corpus/$t"; then
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings or failures in: ${failed[*]} (inputs under $build/findings/)" >&2
  exit 1
fi
echo "fuzz: no findings in ${targets[*]}"
