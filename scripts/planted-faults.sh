#!/usr/bin/env bash
# Plants each fault of tests/sanitizer/planted_faults.cmake in turn into KestoServer and
# KestoClient (KESTO_PLANTED_FAULT), runs the tests that start them, and checks that the
# run fails and says the fault's report; each sanitizer build is configured without a
# planted fault again at the end. The races need the ThreadSanitizer build ($KESTO_TSAN_BUILD_DIR,
# build-tsan/ by default), the others the AddressSanitizer and UndefinedBehaviorSanitizer one
# ($KESTO_ASAN_BUILD_DIR, build-asan/); both are configured here when missing.
# Usage: scripts/planted-faults.sh [fault ...] [-- ctest arguments]
#   (every fault by default; the tests labelled "process", or those of the poll and the scan
#   for poll-scan-race, unless ctest arguments are given). $KESTO_JOBS: parallel jobs (4).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${KESTO_JOBS:-4}
faults=()
selection=()
while [[ $# -gt 0 ]]; do
  if [[ $1 == -- ]]; then
    shift
    selection=("$@")
    break
  fi
  faults+=("$1")
  shift
done
[[ ${#faults[@]} -gt 0 ]] || faults=(leak late-use-after-free signed-overflow qstring-race poll-scan-race)

# fault -> the sanitizer build, and what its report says (two texts, both required).
declare -A sanitizer=([leak]=address [late-use-after-free]=address [signed-overflow]=address
                      [qstring-race]=thread [poll-scan-race]=thread)
declare -A said=([leak]="LeakSanitizer: detected memory leaks|plantedLeak"
                 [late-use-after-free]="AddressSanitizer: heap-use-after-free|plantedLateRead"
                 [signed-overflow]="runtime error: signed integer overflow|planted_faults.cpp"
                 [qstring-race]="ThreadSanitizer: data race|plantedAppendFirst"
                 [poll-scan-race]="ThreadSanitizer: data race|plantedWriteFromTheScan")
for fault in "${faults[@]}"; do
  [[ -n ${sanitizer[$fault]:-} ]] || { echo "no planted fault '$fault'" >&2; exit 2; }
done

builds=()
buildOf() {
  if [[ $1 == thread ]]; then echo "${KESTO_TSAN_BUILD_DIR:-$root/build-tsan}"; else echo "${KESTO_ASAN_BUILD_DIR:-$root/build-asan}"; fi
}
configure() {   # build folder, sanitizer, planted fault
  local flags=-DKESTO_SANITIZE=thread
  [[ $2 == thread ]] || flags=-DKESTO_SANITIZE=address,undefined
  cmake -S "$root" -B "$1" -G Ninja "$flags" "-DKESTO_PLANTED_FAULT=$3" >/dev/null
  cmake --build "$1" -j "$jobs" >/dev/null
}
unplant() {
  for build in "${builds[@]}"; do
    if [[ $build == "$(buildOf thread)" ]]; then configure "$build" thread ""; else configure "$build" address ""; fi
  done
}
trap unplant EXIT

export QT_QPA_PLATFORM=offscreen
source "$root/scripts/tsan-options.sh"
unnoticed=0
for fault in "${faults[@]}"; do
  build=$(buildOf "${sanitizer[$fault]}")
  [[ " ${builds[*]} " == *" $build "* ]] || builds+=("$build")
  echo "== $fault: building into $build"
  configure "$build" "${sanitizer[$fault]}" "$fault"
  tests=("${selection[@]}")
  if [[ ${#tests[@]} -eq 0 ]]; then
    if [[ $fault == poll-scan-race ]]; then tests=(-R MainWindowProcess); else tests=(-L process); fi
  fi
  output="$build/planted-$fault.log"
  if ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "${tests[@]}" >"$output" 2>&1; then
    failed=none
  else
    failed=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$output" || echo "some")
  fi
  IFS='|' read -r first second <<<"${said[$fault]}"
  if [[ $failed != none ]] && grep -qF "$first" "$output" && grep -qF "$second" "$output"; then
    echo "   seen: $failed, with its report ($output)"
  else
    echo "   NOT SEEN: failed: $failed; report: $(grep -cF "$first" "$output") lines ($output)"
    unnoticed=$((unnoticed + 1))
  fi
done
exit $((unnoticed > 0))
