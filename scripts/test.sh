#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Fails on any failure.
# Usage: scripts/test.sh [ctest arguments, e.g. -L unit or -R Framing]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTO_BUILD_DIR:-$root/build}
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@"
