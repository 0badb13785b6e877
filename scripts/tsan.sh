#!/usr/bin/env bash
# Builds the whole suite with ThreadSanitizer into build-tsan/ (or $KESTO_TSAN_BUILD_DIR)
# and runs it; any report fails the test that made it, or the test that started the
# program that made it. Our code must report nothing.
# Qt's libraries are not built with the sanitizer, so the synchronisation inside them
# (its thread pool, for one) is invisible to it: every program of the build carries a
# filter that drops the reports whose racing accesses all lie inside Qt's libraries, and
# only those (tests/sanitizer/qt_race_filter.cpp); scripts/tsan.supp suppresses nothing.
# Usage: scripts/tsan.sh [ctest arguments, e.g. -L unit or -R Lock]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${KESTO_TSAN_BUILD_DIR:-$root/build-tsan}
KESTO_BUILD_DIR="$build" "$root/scripts/build.sh" -DKESTO_SANITIZE=thread
export QT_QPA_PLATFORM=offscreen
# Some tests start other programs (through QProcess, and the desk's test server prepares
# its database in a forked child): such a child only runs to its exec or exit, which the
# sanitizer cannot tell, so it is told not to end a child forked beside threads.
# A longer history keeps the stack of an earlier access that a busy program would
# otherwise lose: a report without it cannot be told to lie in Qt's own threads, and
# stays.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 die_after_fork=0 history_size=5 ${TSAN_OPTIONS:-}"
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@"
