# The branch reports (F8): today's detail and summary of the branch, the detail sorted by
# its bought amounts, the summary's printout in the print preview and its export to a
# workbook. Then a second counter PC, where the manager of a branch listed after the
# others logs in: the window opens on that branch alone, and its exchanges of a million
# and more, three of them made in one second, are read on screen and on paper.
# Sourced by x11-smoke.sh at the main window after the day's exchanges.
# The buttons are reached with the mouse, at their places in the maximised window.

# Clicks at (x, y) inside the window that has the focus.
report_click() { xdotool getactivewindow mousemove --window %1 "$1" "$2" click 1; sleep 0.5; }
# The height of the active window's inside, for the buttons along its bottom edge.
report_height() { xdotool getactivewindow getwindowgeometry | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p'; }

keys F8
check "F8 opens the branch reports" wait_active "分店報表"
screenshot branch-report
check "the branch reports fit the screen" fits_screen

# "買賣詳表" is the second button of the top row, after the dates and the branch.
report_click 604 28
check "the detail comes up" wait_active "外币买卖详表"
screenshot branch-report-detail
# The header of column 6 ("由金额"), twice: the largest amount first.
report_click 513 63
report_click 513 63
screenshot branch-report-detail-sorted

report_click 508 28
check "the summary comes up" wait_active "外币买卖总表"
screenshot branch-report-summary

bottom=$(( $(report_height) - 28 ))
# "列印", the second of the three buttons at the bottom right.
report_click 872 "$bottom"
check "列印 shows the report's printout" wait_active "列印报表"
screenshot branch-report-print-preview
check "the preview fits the screen" fits_screen
keys Escape
check "Esc closes the preview" wait_active "外币买卖总表"

# "輸出": the file dialog takes a name without an ending (".xls" is added); the success
# question is answered No (F12), so that nothing is opened.
exported="$out/branch-report.xls"
rm -f "$exported"
report_click 776 "$bottom"
check "輸出 asks for a file name" wait_active "輸出"
screenshot branch-report-export-dialog
type_text "${exported%.xls}"
keys Return
check "the export says where it wrote" wait_active "信息"
screenshot branch-report-exported
keys F12
check "the summary is back" wait_active "外币买卖总表"
check "the export is a workbook" python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).getinfo('xl/worksheets/sheet1.xml')" "$exported"
keys Escape
check "Esc closes the branch reports" wait_main_window

# ---- The manager of one branch ---------------------------------------------------------
# A branch "旺角分店" after the others, stock for sales of a million and more, three
# exchanges posted at the start of one second, and its manager MANAGER (password MGR),
# who may log in and see the reports. Prints the exchange numbers in the order posted.
cat >"$work/report_seed.py" <<'PY'
import struct, sys, time
exec(open(sys.argv[3]).read().split("\nc = Client(")[0])
def f32(v): return struct.pack("<f", v)
c = Client(int(sys.argv[1]), sys.argv[2])
hkd, usd = int(sys.argv[4]), int(sys.argv[5])
branch = c.first(c.call(6, s("Branch") + s("") + s("旺角分店") + i32(0) + i32(120500001) +
                        i32(0) + i32(0) + i8(0) + i8(0)))
for currency, amount in ((hkd, 20000000), (usd, 2000000)):
    c.call(6, s("ForeignAdj") + i32(-1) + i32(c.me) + i32(branch) + i32(currency) + r8(amount) + i8(0))
time.sleep(1 - time.time() % 1 + 0.01)
numbers, stamps = [], []
for bought, sold, amount, paid in ((usd, hkd, 150000, 1162500), (hkd, usd, 1177500, 150000),
                                   (usd, hkd, 1000000, 7750000)):
    reply = c.call(6, s("Exchange") + i32(-1) + i32(c.me) + i32(0) + i32(branch) + i32(bought) +
                   i32(sold) + f32(amount) + f32(paid) + r8(0) + i8(0) + i32(0))
    number, stamp = struct.unpack("<ii", reply[4:12])
    numbers.append(str(number))
    stamps.append(time.strftime("%H:%M:%S", time.localtime(stamp)))
rights = (1 << 0) | (1 << 7)
c.call(6, s("Employee") + s("MANAGER") + s("Manager") + s("MGR") + s("") + s("") + s("") +
       i32(branch) + i32(rights) + i32(0) + i8(0))
c.call(11)
print(*numbers)
print(*stamps)
print(branch)
PY
python3 "$work/report_seed.py" 8001 "$password" "$work/wire.py" "$hkd" "$usd" >"$out/manager-exchanges.txt"
read -r -a numbers <"$out/manager-exchanges.txt"
manager_branch=$(sed -n 3p "$out/manager-exchanges.txt")
echo "        posted: $(tr '\n' ' ' <"$out/manager-exchanges.txt")"
check "three exchanges of a million and more are posted" test "${#numbers[@]}" -eq 3

# The manager's own counter PC: a client of its own folder, logged in as MANAGER.
mkdir -p "$work/manager"
cp "$work/client/clientLogin.cfg" "$work/manager/"
(cd "$work/manager" && SANE_CONFIG_DIR=$work/sane exec "$build/client/app/KestoClient") \
  >"$work/manager-client.log" 2>&1 &
manager_pid=$!
pids+=($manager_pid)
check "the manager's login dialog comes up" wait_active "$main_title"
for _ in $(seq 50); do [[ $(active_width) == 440 ]] && break; sleep 0.1; done
type_text manager
keys Tab
type_text mgr
keys Return
sleep 1.5
check "the manager reaches the main window" wait_main_window
# Its rate board comes up with the first poll, as on the first PC; Esc puts it away.
if wait_rate_board; then
  xdotool windowactivate --sync "$(rate_board)" || true
  keys Escape
fi
check "the manager's main window is in front" wait_main_window

keys F8
check "F8 opens the manager's branch reports" wait_active "分店報表"
screenshot manager-report
report_click 604 28
check "the manager's detail comes up" wait_active "外币买卖详表"
sleep 0.5
screenshot manager-report-detail
bottom=$(( $(report_height) - 28 ))
before=$(pdf_count)
report_click 872 "$bottom"
check "列印 shows the detail's printout" wait_active "列印报表"
screenshot manager-report-print-preview
keys ctrl+p
check "Ctrl+P prints the detail" wait_pdfs $((before + 1))
# The printout's page is left as a picture in the output folder (the PDF printer keeps
# no text to read back).
keys Escape
check "the manager's detail is back" wait_active "外币买卖详表"
keys Escape
check "Esc closes the manager's branch reports" wait_main_window
keys alt+F4
for _ in $(seq 50); do kill -0 "$manager_pid" 2>/dev/null || break; sleep 0.1; done
check "the manager's client closes" bash -c "! kill -0 $manager_pid 2>/dev/null"
kill "$manager_pid" 2>/dev/null || true
first_main=$(xdotool search --pid "$client_pid" --onlyvisible --name '^Tivra'  2>/dev/null | head -1)
if [[ -n $first_main ]]; then xdotool windowactivate --sync "$first_main" 2>/dev/null || true; fi
check "the first PC's main window is back" wait_main_window

# The server's detail of the branch, as the manager's window read it: the numbers of one
# second in their order.
cat >"$work/report_numbers.py" <<'PY'
import sys
exec(open(sys.argv[3]).read().split("\nc = Client(")[0])
c = Client(int(sys.argv[1]), sys.argv[2])
reply = c.call(10, s("B_BUY_SELL") + i32(int(sys.argv[4])) + i32(0) + i32(2**31 - 1))
c.call(11)
texts = reply.split(b"\0")
print(*[t.decode() for t in texts[2:texts.index(b"")][::9]])
PY
check "the server lists the second's exchanges by number" test \
  "$(python3 "$work/report_numbers.py" 8001 "$password" "$work/wire.py" "$manager_branch")" == "${numbers[*]}"
