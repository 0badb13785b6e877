#!/usr/bin/env bash
# Installs what is missing, builds, and starts the system on its defaults.
#   scripts/start.sh [FOLDER] [--clients N] [--company NAME]
#                              KestoServer, with its database in FOLDER (default: data/
#                              beside the build, or $KESTO_DATA_DIR), created if missing;
#                              without a display its window is drawn offscreen. The
#                              options go to KestoServer, which stores them: the clients
#                              served at the same time (the counters plus one) and the
#                              shop's name (see README, "A new shop's first day")
#   scripts/start.sh client    KestoClient, in $KESTO_CLIENT_DIR (default ~/kesto-client),
#                              which logs in to a server on this machine at port 8001;
#                              it needs a display (X11 or Wayland)
# Only the programs are built (and tivdb, the database inspector, and the spreadsheet
# form the client copies), not the tests: scripts/test.sh builds everything.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
has_display() { [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; }
# A client drawn offscreen would wait for a teller nobody can see: it is not started.
if [[ "${1:-}" == client ]] && ! has_display; then
  echo "KestoClient needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Start it from a terminal of the desktop session (or over ssh -X)." >&2
  exit 1
fi
"$root/scripts/install-deps.sh"
KESTO_BUILD_TARGETS="KestoServer KestoClient tivdb combine_template" "$root/scripts/build.sh"
build=${KESTO_BUILD_DIR:-$root/build}
if [[ "${1:-}" == client ]]; then
  # The client keeps clientLogin.cfg and its local database in its current directory.
  dir=${KESTO_CLIENT_DIR:-$HOME/kesto-client}
  mkdir -p "$dir"
  cd "$dir"
  # The exchange list's spreadsheet form; a form the business has changed is kept.
  [[ -e combine.xls ]] || cp "$build/client/app/combine.xls" .
  exec "$build/client/app/KestoClient"
fi

# The server also runs where there is no display, its window drawn nowhere.
has_display || export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
dir=${KESTO_DATA_DIR:-$root/data}
if [[ $# -gt 0 && $1 != --* ]]; then
  dir=$1
  shift
fi
server_options=("$@")
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
database=$dir/KestoNet.tiv
# A running server holds a lock on its database file (flock from util-linux sees it).
if [[ -e $database ]] && command -v flock >/dev/null && ! flock -n "$database" true; then
  echo "KestoServer is already running on $database: nothing was started." >&2
  echo "Stop that one first (Ctrl+C where it was started, or kill its process)." >&2
  exit 1
fi

# The port the process listens on, from its sockets in /proc; nothing while it has none.
listening_port() {
  local inodes hex
  inodes=" $(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | tr '\n' ' ') "
  hex=$(awk -v inodes="$inodes" 'FNR > 1 && $4 == "0A" && index(inodes, " " $10 " ") {
          split($2, local_address, ":"); print local_address[2]; exit }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [[ -n $hex ]] && echo $((16#$hex))
}

cd "$dir"
# The server's log lines go to this terminal and to server.log in the folder.
"$build/server/KestoServer" "${server_options[@]}" 2> >(tee -a "$dir/server.log" >&2) &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
port=
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || break
  port=$(listening_port "$server") && break
  sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null; then
  status=0
  wait "$server" || status=$?
  echo "KestoServer ended at once (exit status $status); its log is $dir/server.log." >&2
  exit "$status"
fi
echo
echo "KestoServer runs (process $server)."
echo "  database:  $database"
if [[ -n $port ]]; then
  echo "  port:      $port, on every address of this machine"
else
  echo "  port:      not serving yet (its settings start serving from the window: F2, then F5)"
fi
echo "  log in:    as ADMIN, with the password this build was given (KESTO_DEFAULT_ADMIN_PASSWORD,"
echo "             \"RUVAK\" unless set otherwise), e.g. with KestoClient, started from a"
echo "             second terminal while this one runs: scripts/start.sh client"
echo "  stop it:   Ctrl+C here, or kill $server (it closes as its window's close does)"
echo "  its log:   $dir/server.log"
while kill -0 "$server" 2>/dev/null; do
  status=0
  wait "$server" || status=$?
done
exit "$status"
