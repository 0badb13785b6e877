# The currency list (F5) and the stock adjustments (F6): a column widened by its border, a
# currency added and changed, a stock adjustment entered through the currency picker,
# shown and cancelled; then, at a counter of its own, a teller of one branch who may set
# currencies and adjust stock, offered the adjustment at that branch only.
# Sourced by x11-smoke.sh at the main window, logged in as ADMIN (no home branch).

# click_in_window: scripts/x11-smoke.d/40-employees-branches-messages.sh.

# The currency grid's header, as far as its columns reach.
currency_header() { import -window root -crop 700x22+12+119 +repage "$1"; }
differs() { compare -metric AE "$1" "$2" null: 2>/dev/null; [[ $? -eq 1 ]]; }

keys F5
check "F5 opens the currency list" wait_active "外幣列表"
screenshot currency-list
# The border between 名称 and 买入 dragged 100 pixels to the right.
currency_header "$work/currency-header-before.png"
xdotool getactivewindow mousemove --window %1 312 111
sleep 0.2
xdotool mousedown 1
sleep 0.2
xdotool getactivewindow mousemove --window %1 362 111
sleep 0.2
xdotool getactivewindow mousemove --window %1 412 111
sleep 0.2
xdotool mouseup 1
sleep 0.3
currency_header "$work/currency-header-after.png"
screenshot currency-list-column-widened
check "a column border of the currency list can be dragged" \
  differs "$work/currency-header-before.png" "$work/currency-header-after.png"

keys F2
check "F2 opens a new currency" wait_active "外幣資料"
# The number stays empty (the server gives the next one); the name is typed.
keys Tab
type_text euro
screenshot currency-new
keys F4
check "the new currency is stored and the list is back" wait_active "外幣列表"
screenshot currency-list-with-euro

# The new currency is the last row (the list is ordered by number).
click_in_window 300 160
keys ctrl+End
keys F3
check "F3 opens the currency for a change" wait_active "外幣資料"
keys Tab
type_text euro2
screenshot currency-change
keys F4
check "the change is stored and the list is back" wait_active "外幣列表"
screenshot currency-list-changed
keys Escape
check "Esc closes the currency list" wait_main_window

usd_before=$(wire stock "$usd" "$branch")
keys F6
check "F6 opens the adjustment list" wait_active "外幣調整列表"
screenshot adjustment-list
keys F2
check "F2 opens a new adjustment" wait_active "外幣調整"
screenshot adjustment-new
check "the focus is drawn on 選擇外幣" focus_drawn 216 127 90 28
# The currency button has the focus: the picker lists the branch's currencies.
keys space
check "the currency picker comes up" wait_active "外幣列表"
keys Down
screenshot adjustment-picker
keys Return
check "the picked currency is back in the adjustment" wait_active "外幣調整"
type_text 500
screenshot adjustment-amount
keys F4
check "the adjustment is stored and the list is back" wait_active "外幣調整列表"
usd_after=$(wire stock "$usd" "$branch")
check "the USD stock rose by 500" test "$(python3 -c "print('%g' % ($usd_before + 500))")" == "$usd_after"
screenshot adjustment-list-with-one

click_in_window 300 175
keys F3
check "F3 shows the adjustment" wait_active "外幣調整"
screenshot adjustment-view
keys Escape
check "the adjustment list is back" wait_active "外幣調整列表"
# The cancel button ("注消 F4"; the key F2 belongs to the insert), third in the panel.
click_in_window 281 36
check "cancelling asks first" wait_active "信息"
screenshot adjustment-cancel-question
keys F10
check "the adjustment list is back after the cancel" wait_active "外幣調整列表"
check "the cancel took the 500 back" test "$(wire stock "$usd" "$branch")" == "$usd_before"
screenshot adjustment-cancelled
keys Escape
check "Esc closes the adjustment list" wait_main_window

# A teller of 中環分店 who may set currencies and adjust stock, at a counter of its own: the
# server takes its adjustments of 中環分店 only, so the currency list offers "外幣調整" there
# and not at Wanchai East (added by scripts/x11-smoke.d/40-employees-branches-messages.sh).
cat >"$work/teller.py" <<'PY'
import sys
exec(open(sys.argv[3]).read().split("\nc = Client(")[0])
c = Client(int(sys.argv[1]), sys.argv[2])
rights = 1 | 16 | 32   # login, currency setting, stock adjustment
oid = c.first(c.call(6, s("Employee") + s("CURRENCY1") + s("Currency Teller") + s("PW1") + s("") +
                      s("") + s("") + i32(int(sys.argv[4])) + i32(rights) + i32(0) + i8(0)))
c.call(11)
sys.exit(0 if oid >= 0 else 1)
PY
check "the server stores the teller of 中環分店" \
  python3 "$work/teller.py" 8001 "$password" "$work/wire.py" "$branch"
mkdir -p "$work/client2"
printf '127.0.0.1\n\n8001\n%s\n%s\n\n' "$printer_index" "$printer_index" >"$work/client2/clientLogin.cfg"
(cd "$work/client2" && exec "$build/client/app/KestoClient") >"$work/client2.log" 2>&1 &
teller_pid=$!
pids+=($teller_pid)
check "the teller's login dialog comes up" wait_active "$main_title"
for _ in $(seq 50); do [[ $(active_width) == 440 ]] && break; sleep 0.1; done
type_text currency1
keys Tab
type_text pw1
keys Return
sleep 1.5
check "the teller's main window comes up" wait_main_window
# Its first poll brings its own rate board up, put away as the first counter's was.
if wait_rate_board; then
  xdotool windowactivate --sync "$(rate_board)" || true
  keys Escape
fi
check "the teller's main window has the keys" wait_main_window
keys F5
check "F5 opens the teller's currency list" wait_active "外幣列表"
screenshot teller-currency-list
click_in_window 300 160
# "外幣調整", the fourth button of the panel.
click_in_window 387 37
check "外幣調整 is offered at the teller's own branch" wait_active "外幣調整"
screenshot teller-adjustment-own-branch
keys Escape
check "the currency list is back" wait_active "外幣列表"
# The other branch, picked in the combo above the list.
click_in_window 125 80
keys Down Return
sleep 0.5
click_in_window 300 160
screenshot teller-currency-list-other-branch
click_in_window 387 37
sleep 1
check "外幣調整 is not offered at another branch" test "$(active)" == "外幣列表"
keys Escape
check "the teller's currency list closes" wait_main_window
kill "$teller_pid"
wait "$teller_pid" 2>/dev/null || true
for window in $(xdotool search --name "^${main_title}\$" 2>/dev/null); do
  xdotool windowactivate --sync "$window" 2>/dev/null || true
done
check "the first counter's main window is back" wait_main_window
