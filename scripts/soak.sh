#!/usr/bin/env bash
# The server soak: clients post exchanges, stock adjustments and cancels to the real
# KestoServer while it is killed with SIGKILL at random moments and started again; after
# every kill, every acknowledged posting must be there, the exchange numbers of each
# branch must run on without a gap or a repeat, every stock must be exactly what its
# postings add up to, and `tivdb check` must find the file clean, as the kill left it
# and again once reopened and closed. Then as many rounds of the soak on a failing disk:
# a write, a flush or a growth of the file fails in every round while clients post, and
# the power is cut at random moments (seven cuts a round), with the same checks on every
# cut. The test suite runs three rounds of each.
# Usage: scripts/soak.sh [rounds, default 200] [seed]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-200}
if [[ ! $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/soak.sh [rounds, a whole number] [seed] (got '$rounds')" >&2
  exit 2
fi
seed=${2:-}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTO_BUILD_DIR:-$root/build}
env KESTO_CHECK_PUBLISH=1 KESTO_SOAK_ROUNDS="$rounds" ${seed:+KESTO_SOAK_SEED="$seed"} \
  "$build/tests/server_tests" --gtest_filter='SoakProcess.*'
env KESTO_CHECK_PUBLISH=1 KESTO_DISK_SOAK_ROUNDS="$rounds" ${seed:+KESTO_SOAK_SEED="$seed"} \
  "$build/tests/server_tests" --gtest_filter='FailingDisk.FaultsAndPowerCutsLoseNoAcknowledgedPosting'
