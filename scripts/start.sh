#!/usr/bin/env bash
# Installs what is missing, builds, and starts the system on its defaults.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTO_BUILD_DIR:-$root/build}
if [[ -x "$build/server/KestoServer" ]]; then
  exec "$build/server/KestoServer"
fi
echo "Built into $build:"
echo "  engine/   the embedded database engine, its POSIX layer, sockets and connection framing"
echo "  records/  the tables of both programs, record wire form, protocol codes, number and date text"
echo "  ui/       the desktop layer on Qt 6 Widgets and the message, question and input dialogs"
[[ -x "$build/tools/tivdb" ]] && echo "  tools/tivdb  the database inspector: $build/tools/tivdb --help"
echo "The programs KestoServer and KestoClient are not in this build, so nothing was started."
