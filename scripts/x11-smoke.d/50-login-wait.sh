# A counter that logs in while every place of the server is taken: the server serves two
# clients at once (as a new database does), this walk's first counter holds one place and
# a colleague's connection the other. A second KestoClient's login then waits: its window
# "等待登入" says why and counts the seconds, a click on its main window meanwhile (on
# 牌價顯示設定) is not carried out, then or afterwards, and Esc gives the wait up, closing
# its connection, back to the login dialog. Logging in again waits again, until the
# colleague leaves: then the login goes through, and still no settings dialog comes up.
# Sourced by x11-smoke.sh after 40-employees-branches-messages.sh (its main_button);
# starts and ends at the first counter's main window.

# The colleague: logged in as the administrator and polling every 20 s (the server ends a
# connection idle for a minute), until it is ended.
cat >"$work/colleague.py" <<'PY'
import sys, time
exec(open(sys.argv[3]).read().split("\nc = Client(")[0])
c = Client(int(sys.argv[1]), sys.argv[2])
print("held", flush=True)
while True:
    time.sleep(20)
    c.call(5, s("EmpMsgCheck") + i32(c.me))
PY
python3 -u "$work/colleague.py" 8001 "$password" "$work/wire.py" >"$work/colleague.log" 2>&1 &
colleague_pid=$!
pids+=($colleague_pid)
colleague_holds() { grep -q held "$work/colleague.log"; }
wait_for() { for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done; return 1; }
check "the colleague holds the server's second place" wait_for colleague_holds

# The waiting client's connections to the server that are open at its end.
waiting_connections() {
  ss -tnpH state established '( dport = :8001 )' 2>/dev/null | grep -c "pid=$waiting_pid," || true
}
no_waiting_connection() { [[ $(waiting_connections) -eq 0 ]]; }
# The window that has the focus, as a picture: two of them differ once its count moved on.
active_window_picture() { import -window "$(xdotool getactivewindow)" "$1"; }
count_moves_on() {
  local first=$work/wait-first.png
  active_window_picture "$first"
  for _ in $(seq 50); do
    sleep 0.2
    active_window_picture "$work/wait-now.png"
    [[ $(compare -metric AE "$first" "$work/wait-now.png" null: 2>&1 || true) != 0 ]] && return 0
  done
  return 1
}
# 牌價顯示設定 (row 3, column 2) of the waiting client's main window, which the wait covers
# only in part.
click_waiting_main_window() {
  local id window= geometry x y w h
  for id in $(xdotool search --pid "$waiting_pid" --onlyvisible --name "^${main_title}\$" 2>/dev/null); do
    if [[ $(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p') -gt 440 ]]; then
      window=$id
      break
    fi
  done
  [[ -n $window ]] || return 1
  geometry=$(xdotool getwindowgeometry "$window")
  x=$(sed -n 's/.*Position: \([0-9]*\),.*/\1/p' <<<"$geometry")
  y=$(sed -n 's/.*Position: [0-9]*,\([0-9]*\).*/\1/p' <<<"$geometry")
  w=$(sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p' <<<"$geometry")
  h=$(sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p' <<<"$geometry")
  xdotool mousemove $((x + (w - 737) / 2 + 134 + 2 * 234)) $((y + (h - 577) / 2 + 64 + 51 + 3 * 90)) \
    click 1
  sleep 0.5
}
settings_dialogs() { xdotool search --onlyvisible --name '^Screen Setting$' 2>/dev/null || true; }

mkdir -p "$work/waiting"
cp "$work/client/clientLogin.cfg" "$work/waiting/"
(cd "$work/waiting" && exec "$build/client/app/KestoClient") >"$work/waiting.log" 2>&1 &
waiting_pid=$!
pids+=($waiting_pid)
check "the second counter's login dialog comes up" wait_active "$main_title"
for _ in $(seq 50); do [[ $(active_width) == 440 ]] && break; sleep 0.1; done
type_text admin
keys Tab
type_text "${password,,}"
keys Return
check "the login waits for a place, and says so" wait_active "等待登入" 15
check "the waiting login's connection is open" test "$(waiting_connections)" -eq 1
check "the wait counts its seconds" count_moves_on
screenshot login-wait
check "the wait fits the screen" fits_screen
check "a click lands on the waiting counter's main window" click_waiting_main_window
check "a click on the main window leaves the wait in front" wait_active "等待登入"
screenshot login-wait-after-click
keys Escape
check "Esc gives the wait up, back to the login dialog" wait_active "$main_title"
check "the login dialog is the narrow one" test "$(active_width)" -eq 440
check "the given-up login's connection is closed" wait_for no_waiting_connection
check "the click of the wait opened nothing" test -z "$(settings_dialogs)"
screenshot login-wait-given-up

# Again, and this time the colleague leaves while the login waits.
keys Return
check "the second login waits too" wait_active "等待登入" 15
check "a click lands on the waiting counter's main window" click_waiting_main_window
kill "$colleague_pid"
wait "$colleague_pid" 2>/dev/null || true
check "the login goes through once the place is free" wait_main_window
screenshot login-wait-through
# The first poll brings the counter's rate board up, a second after the login: by then
# anything queued for the main window has long been carried out.
if wait_rate_board; then
  xdotool windowactivate --sync "$(rate_board)" || true
  keys Escape
fi
check "the clicks of the waits opened nothing" test -z "$(settings_dialogs)"
check "the second counter's main window has the keys" wait_main_window
main_button 4 2   # "離開 F12"
for _ in $(seq 100); do kill -0 "$waiting_pid" 2>/dev/null || break; sleep 0.1; done
waiting_status=0
wait "$waiting_pid" || waiting_status=$?
check "the second counter ends cleanly (status $waiting_status)" test "$waiting_status" -eq 0
for window in $(xdotool search --name "^${main_title}\$" 2>/dev/null); do
  xdotool windowactivate --sync "$window" 2>/dev/null || true
done
check "the first counter's main window is back" wait_main_window
