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
echo "  libraries: the database engine, sockets and connection framing (engine/)"
[[ -x "$build/tools/tivdb" ]] && echo "  tools/tivdb: the database inspector (tivdb --help)"
echo "KestoServer and KestoClient are not part of this build yet, so nothing was started."
