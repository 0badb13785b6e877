#!/usr/bin/env bash
# Builds the whole suite with ThreadSanitizer into build-tsan/ (or $KESTO_TSAN_BUILD_DIR)
# and runs it; any report fails the test that made it, or the test that started the
# program that made it. Our code must report nothing.
# Qt's libraries are not built with the sanitizer, so the synchronisation inside them
# (its thread pool, for one) is invisible to it: every program of the build carries a
# filter that drops the data races one of whose accesses comes from a thread that Qt's
# libraries started and that runs no code of ours, and only those
# (tests/sanitizer/qt_race_filter.cpp); scripts/tsan.supp suppresses nothing.
# Usage: scripts/tsan.sh [ctest arguments, e.g. -L unit or -R Lock]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${KESTO_TSAN_BUILD_DIR:-$root/build-tsan}
KESTO_BUILD_DIR="$build" "$root/scripts/build.sh" -DKESTO_SANITIZE=thread
export QT_QPA_PLATFORM=offscreen
source "$root/scripts/tsan-options.sh"
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@"
