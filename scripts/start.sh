#!/usr/bin/env bash
# Installs what is missing, builds, and starts the system on its defaults.
#   scripts/start.sh          the server
#   scripts/start.sh client   KestoClient, in $KESTO_CLIENT_DIR (default ~/kesto-client),
#                             which logs in to a server on this machine at port 8001
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${KESTO_BUILD_DIR:-$root/build}
if [[ "${1:-}" == client ]]; then
  # The client keeps clientLogin.cfg and its local database in its current directory.
  dir=${KESTO_CLIENT_DIR:-$HOME/kesto-client}
  mkdir -p "$dir"
  cd "$dir"
  # The exchange list's spreadsheet form; a form the business has changed is kept.
  [[ -e combine.xls ]] || cp "$build/client/desk/combine.xls" .
  exec "$build/client/desk/KestoClient"
fi
if [[ -x "$build/server/KestoServer" ]]; then
  exec "$build/server/KestoServer"
fi
echo "Built into $build:"
echo "  engine/   the embedded database engine, its POSIX layer, sockets and connection framing"
echo "  records/  the tables of both programs, record wire form, protocol codes, number and date text"
echo "  ui/       the desktop layer on Qt 6 Widgets and the message, question and input dialogs"
echo "  client/desk/KestoClient  the counter program: scripts/start.sh client"
[[ -x "$build/tools/tivdb" ]] && echo "  tools/tivdb  the database inspector: $build/tools/tivdb --help"
echo "The program KestoServer is not in this build, so nothing was started."
