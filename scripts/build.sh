#!/usr/bin/env bash
# Configures and builds Kesto into build/ (or $KESTO_BUILD_DIR). Extra arguments go to cmake.
# $KESTO_BUILD_TARGETS, when set, names the targets to build (space-separated); everything
# is built otherwise.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
targets=()
if [[ -n ${KESTO_BUILD_TARGETS:-} ]]; then
  read -r -a names <<<"$KESTO_BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build" -j "$jobs" "${targets[@]}"
