#!/usr/bin/env bash
# Walks a teller's road through KestoClient on a real X11 display, as a person would:
# the login dialog typed into, the exchange desk opened with F2, currencies picked with
# the keys, amounts typed with Enter moving through the fields, exchanges saved and their
# receipts and identity sheet printed on a CUPS printer that writes PDF files, the stock
# checked on a real KestoServer, the disconnect message of the poll over the open desk,
# the reconnect, and the receipt layout window. Screenshots of every step and the printed
# PDFs are left in the output folder to be looked at.
#
#   scripts/x11-smoke.sh [OUTPUT-FOLDER]      (default: a new folder under /tmp)
#
# Not part of the test suite (its walks take a quarter of an hour on a busy machine,
# several minutes on a quiet one). Runs as root: it starts cupsd when none runs and adds the printer
# "KestoSmokePDF" (removed again at the end), and it runs in a network namespace of its
# own, so that the server's port 8001 is free whatever else runs on this machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "x11-smoke: run as root (it starts cupsd and a network namespace)" >&2
  exit 2
fi
if [[ -z ${KESTO_SMOKE_NETNS:-} ]]; then
  "$root/scripts/install-deps.sh" xvfb xdotool openbox x11-utils imagemagick python3 \
    cups cups-client printer-driver-cups-pdf
  build=${KESTO_BUILD_DIR:-$root/build}
  if [[ ! -x $build/client/app/KestoClient || ! -x $build/server/KestoServer ]]; then
    "$root/scripts/build.sh"
  fi
  exec env KESTO_SMOKE_NETNS=1 unshare --net -- "$0" "$@"
fi
ip link set lo up

build=${KESTO_BUILD_DIR:-$root/build}
out=${1:-$(mktemp -d /tmp/kesto-x11.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d /tmp/kesto-x11-work.XXXXXX)
password=${KESTO_DEFAULT_ADMIN_PASSWORD:-RUVAK}
printer=KestoSmokePDF
pdf_out=$HOME/PDF
passed=0
failed=0
pids=()
started_cupsd=

check() {   # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok      $what"
  else
    failed=$((failed + 1))
    echo "FAILED  $what"
  fi
}

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  lpadmin -x "$printer" 2>/dev/null || true
  if [[ -n $started_cupsd ]]; then kill "$started_cupsd" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- The display, the window manager and the printer ---------------------------------
display=
for n in $(seq 70 99); do
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=:$n; break; fi
done
[[ -n $display ]] || { echo "x11-smoke: no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

# lpstat -r exits 0 either way: its words tell.
cups_running() { lpstat -r 2>/dev/null | grep -q "is running"; }
if ! cups_running; then
  cupsd -f >"$work/cupsd.log" 2>&1 &
  started_cupsd=$!
  for _ in $(seq 50); do cups_running && break; sleep 0.1; done
fi
if ! lpadmin -p "$printer" -v cups-pdf:/ -E -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd \
     2>"$work/lpadmin.log"; then
  cat "$work/lpadmin.log" >&2
  exit 1
fi
mkdir -p "$pdf_out"
# The client's printer lines are indexes into the system's printer list, which is sorted.
printer_index=$(lpstat -e | sort | grep -nx "$printer" | cut -d: -f1)
printer_index=$((printer_index - 1))

pdf_count() { find "$pdf_out" -maxdepth 1 -name '*.pdf' -newer "$work/start" | wc -l; }
wait_pdfs() {   # wait_pdfs COUNT: true once that many PDFs were printed since the start
  for _ in $(seq 100); do [[ $(pdf_count) -ge $1 ]] && return 0; sleep 0.2; done
  return 1
}
touch "$work/start"

# ---- The server and its data, through the protocol a client speaks ---------------------
cat >"$work/wire.py" <<'PY'
import socket, struct, sys
def s(text): return text.encode("gbk") + b"\0"
def i32(v): return struct.pack("<i", v)
def i8(v): return struct.pack("<b", v)
def r8(v): return struct.pack("<d", v)
class Client:
    def __init__(self, port, password):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.me = self.first(self.call(1, i32(38) + i32(0) + s("ADMIN") + s(password)))
        if self.me in (-2, -3): raise SystemExit("login refused")
    def call(self, code, payload=b""):
        self.s.sendall(i32(code) + (i32(len(payload)) + payload if payload else b""))
        if code == 11: return b""
        n = struct.unpack("<i", self.exact(4))[0]
        return self.exact(n)
    def exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk: raise EOFError("server closed the connection")
            out += chunk
        return out
    @staticmethod
    def first(reply): return struct.unpack("<i", reply[:4])[0]
def seed(c):
    branch = c.first(c.call(6, s("Branch") + s("") + s("中環分店") + i32(0) + i32(110500001) +
                            i32(20000) + i32(0) + i8(0) + i8(0)))
    oids = []
    for ident, name, buy, sell, sold, stock, dec in (("1", "HKD 港元", 1, 1, 1, 100000, 0),
                                                     ("2", "USD 美元", 7.75, 7.85, 7.8, 5000, 2),
                                                     ("3", "CNY 人民幣", 1.08, 1.12, 1.1, 50000, 3)):
        rates = i32(branch) + r8(buy) + r8(sell) + r8(0) + r8(0) + r8(sold)
        oid = c.first(c.call(6, s("Foreign") + i32(c.me) + s(ident) + s(name) + i32(0) + i8(0) +
                             i8(0) + i8(1) + i8(dec) + i32(0) + rates))
        c.call(6, s("ForeignAdj") + i32(-1) + i32(c.me) + i32(branch) + i32(oid) + r8(stock) + i8(0))
        oids.append(oid)
    print(branch, *oids)
def stock(c, currency, branch):
    reply = c.call(5, s("BranchExInfo") + i32(currency) + i32(branch))
    print("%g" % struct.unpack("<d", reply[24:32])[0] if c.first(reply) == -1 else "none")
c = Client(int(sys.argv[2]), sys.argv[3])
seed(c) if sys.argv[1] == "seed" else stock(c, int(sys.argv[4]), int(sys.argv[5]))
c.call(11)
PY
wire() { python3 "$work/wire.py" "$1" 8001 "$password" "${@:2}"; }

# The shop's name heads every printout and shows in the main window.
company="金山找換店"
start_server() {
  (cd "$work/server" && QT_QPA_PLATFORM=offscreen exec "$build/server/KestoServer" --company "$company") \
    >>"$work/server.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  for _ in $(seq 100); do
    python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8001), 1)' 2>/dev/null && return 0
    sleep 0.1
  done
  echo "x11-smoke: the server did not start; its log: $work/server.log" >&2
  exit 1
}
mkdir -p "$work/server" "$work/client"
start_server
read -r branch hkd usd cny < <(wire seed)

# ---- The drive -----------------------------------------------------------------------
shot=0
screenshot() {   # screenshot NAME
  shot=$((shot + 1))
  import -window root "$out/$(printf %02d "$shot")-$1.png"
}
active() { xdotool getactivewindow getwindowname 2>/dev/null || true; }
wait_active() {   # wait_active TITLE [SECONDS]: true once the window of that title has the focus
  local tries=$(( ${2:-10} * 10 ))
  for _ in $(seq "$tries"); do [[ $(active) == "$1" ]] && return 0; sleep 0.1; done
  return 1
}
active_width() { xdotool getactivewindow getwindowgeometry 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'; }
# The login dialog and the main window carry one caption; the dialog is the narrow one.
wait_main_window() {
  for _ in $(seq 100); do
    [[ $(active) == "$main_title" && $(active_width) -gt 440 ]] && return 0
    sleep 0.1
  done
  return 1
}
stock_is() { [[ $(wire stock "$1" "$branch") == "$2" ]]; }
keys() { xdotool key --delay 80 "$@"; sleep 0.3; }
type_text() { xdotool type --delay 60 "$1"; }
# Every window the walk opens fits the counter PC's screen, title bar and all.
fits_screen() {   # fits_screen: true when the active window, title bar and all, lies within 1024 by 768
  local geometry x y w h title
  geometry=$(xwininfo -id "$(xdotool getactivewindow)" 2>/dev/null) || return 1
  field() { sed -n "s/.*$1: *\(-\?[0-9]*\).*/\1/p" <<<"$geometry"; }
  x=$(field "Absolute upper-left X")
  y=$(field "Absolute upper-left Y")
  title=$(field "Relative upper-left Y")
  w=$(field "Width")
  h=$(field "Height")
  echo "        $(active): ${w}x${h} at $x,$y under a title bar of $title"
  [[ $x -ge 0 && $((y - title)) -ge 0 && $((x + w)) -le 1024 && $((y + h)) -le 768 ]]
}

# Whether the focus is drawn inside a box of the active window (X Y W H from the window's
# inside): the style draws it as a blue outline (a button's, an edit's frame), of which an
# unfocused control holds none.
focus_drawn() {   # focus_drawn X Y W H
  local geometry x y
  geometry=$(xwininfo -id "$(xdotool getactivewindow)" 2>/dev/null) || return 1
  x=$(sed -n 's/.*Absolute upper-left X: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  y=$(sed -n 's/.*Absolute upper-left Y: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  import -window root -crop "${3}x${4}+$((x + $1))+$((y + $2))" +repage -depth 8 txt:- 2>/dev/null |
    python3 -c '
import re, sys
blue = 0
for line in sys.stdin:
    m = re.search(r"#([0-9A-Fa-f]{6})", line)
    if m:
        r, g, b = (int(m.group(1)[i:i + 2], 16) for i in (0, 2, 4))
        blue += b > 150 and b > r + 60
print("        %d pixels of the focus outline" % blue)
sys.exit(0 if blue >= 20 else 1)'
}
no_focus_drawn() { ! focus_drawn "$@"; }

main_title="Tivra連鎖外幣找換系統 (客戶端 2012.38)"
printf '127.0.0.1\n\n8001\n%s\n%s\n\n' "$printer_index" "$printer_index" >"$work/client/clientLogin.cfg"
# The client's document scanner: SANE's test backend alone, a colour page at 100 dpi.
mkdir -p "$work/sane"
echo test >"$work/sane/dll.conf"
printf 'mode Color\nresolution 100\nresolution_min 100.0\nresolution_max 100.0\ntest-picture "Color pattern"\n' \
  >"$work/sane/test.conf"
(cd "$work/client" && SANE_CONFIG_DIR=$work/sane exec "$build/client/app/KestoClient") >"$work/client.log" 2>&1 &
client_pid=$!
pids+=($client_pid)

check "the login dialog comes up with the focus" wait_active "$main_title"
for _ in $(seq 50); do [[ $(active_width) == 440 ]] && break; sleep 0.1; done
# The server settings, from the login dialog's third control (no settings password is set).
keys Tab Tab space
check "the server settings come up from the login dialog" wait_active "伺服器設定"
screenshot server-settings
check "the server settings fit the screen" fits_screen
keys Escape
check "Esc goes back to the login dialog" wait_active "$main_title"
keys shift+Tab shift+Tab
type_text admin
keys Tab
type_text "${password,,}"
screenshot login
check "the login dialog fits the screen" fits_screen
keys Return
sleep 1.5
check "the login leads to the main window" wait_main_window
# A new client's rate board (1024 by 768 at 0,0, a currency every 10 s) comes up with the
# first poll, a second after the login, over the whole of this one screen, without taking
# the keys; on the counter PC it stands on the second screen. Activated, Esc puts it away
# until its settings are stored again (scripts/x11-smoke.d/45-rate-board.sh).
rate_board() { xdotool search --onlyvisible --name '^Rate Board$' 2>/dev/null | head -1; }
wait_rate_board() { for _ in $(seq 50); do [[ -n $(rate_board) ]] && return 0; sleep 0.1; done; return 1; }
check "the first poll opens the rate board" wait_rate_board
check "the main window keeps the keys" wait_main_window
sleep 0.5
screenshot rate-board-first
board=$(rate_board)
if [[ -n $board ]]; then xdotool windowactivate --sync "$board" || true; fi
keys Escape
check "Esc puts the rate board away" test -z "$(rate_board)"
check "the main window is back in front" wait_main_window
screenshot main-window
check "the main window fits the screen" fits_screen

keys F2
check "F2 opens the exchange desk" wait_active "外幣找換"
screenshot desk
check "the exchange desk fits the screen" fits_screen
# The desk opens buying USD (row 2) for HKD (row 1); type the amount and walk on with Enter:
# to the rate, to the sold amount, to the save button, and Enter there saves and prints.
keys F6
type_text 1000
keys Return Return Return
screenshot amounts
keys Return
check "Enter on the save button prints the receipt" wait_pdfs 1
screenshot saved
check "the server's USD stock rose by 1000" stock_is "$usd" 6000
check "the server's HKD stock fell by 7750" stock_is "$hkd" 92250

# A large exchange (23,250 HKD at or above the branch's 20,000) needs the identity sheet.
keys F6
type_text 3000
keys Return Return Return F4
check "a large exchange shows the identity sheet" wait_active "交易表格"
type_text "chan tai man"
keys Tab
type_text hkid
keys Tab
type_text a1234567
screenshot identity-sheet
check "the identity sheet fits the screen" fits_screen
keys F4
check "the receipt and the sheet are printed" wait_pdfs 3
check "the desk has the focus again" wait_active "外幣找換"
check "the server's USD stock rose by 3000 more" stock_is "$usd" 9000

# Ctrl+3 picks CNY as the bought currency, F3 and the arrow key USD as the sold one.
keys F2
xdotool keydown ctrl key 3 keyup ctrl
sleep 0.5
keys F3 Down
screenshot quick-pick
keys F6
type_text 100
keys Return Return Return Return
check "an exchange of CNY for USD is posted" wait_pdfs 4
# Enter in the sold amount (14 USD) works the bought amount out again: 14 / 0.1375 = 102.
check "the server's CNY stock rose by 102" stock_is "$cny" 50102

# The poll finds the server gone while the desk is open: its message comes up over the
# desk, and the desk stays above the main window.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
check "the poll tells of the lost connection" wait_active "信息" 45
screenshot disconnected-over-desk
keys Return
check "the desk keeps the focus after the message" wait_active "外幣找換"
keys Escape
check "Esc closes the desk" wait_main_window
start_server
# 重新連線: row 4, column 1 of the buttons, centred on the maximised main window under
# openbox's title bar on the counter PC's 1024 by 768 screen.
xdotool mousemove 277 498 click 1
check "the reconnect says so" wait_active "信息"
screenshot reconnected
keys Return

keys F4
check "F4 opens the receipt layout window" wait_active "外幣找換單據設定"
screenshot receipt-layout
check "the receipt layout window fits the screen" fits_screen
keys Escape
check "the main window has the focus again" wait_main_window

# Each further window walks its own road from the main window and comes back to it: one
# file of its own under scripts/x11-smoke.d, run in name order with the functions above.
for walk in "$root"/scripts/x11-smoke.d/*.sh; do
  [[ -e $walk ]] || continue
  # shellcheck source=/dev/null
  source "$walk"
done

find "$pdf_out" -maxdepth 1 -name '*.pdf' -newer "$work/start" -exec cp {} "$out/" \;
for f in "$out"/*.pdf; do [[ -e $f ]] && pdftoppm -r 100 -png "$f" "${f%.pdf}" 2>/dev/null || true; done
echo "screenshots and printouts: $out"
echo "x11 smoke: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
