# The customer's document pictures: the first customer's dialog from "客戶管理", "加入"
# opens the picture dialog, "掃描文件" scans from SANE's test backend (chosen once in the
# scanner list), "儲存 F4" stores it, a click on the preview renames it, a second
# document (scanned as the dialog opens) whose picture the server then loses shows none,
# and "刪除" removes both, with the server asked what it keeps after each step. Then three
# more counter PCs, each a client of its own that ends when done: one whose remembered
# scanner SANE does not list (it is told and offered the list), one without any scanner
# (it is told so), and one whose slow scans are cancelled.
# Sourced by x11-smoke.sh after 42-customers.sh (a customer exists); starts and ends at
# the main window.

# Whether the documents of any customer hold NAME (exit 0), or none does (with "none").
cat >"$work/documents_query.py" <<'PY'
import re, sys
exec(open(sys.argv[3]).read().split("\nc = Client(")[0])
c = Client(int(sys.argv[1]), sys.argv[2])
customers = c.call(9, s("Customer") + s("") + i32(0))[4:].split(b"\0")
names = []
for item in customers:
    if re.fullmatch(rb"[0-9]+", item):
        names += c.call(9, s("CustomerFile") + i32(int(item))).split(b"\0")[2::3]
c.call(11)
wanted = sys.argv[4]
found = any(n for n in names) if wanted == "none" else wanted.encode("gbk") in names
sys.exit(1 if found == (wanted == "none") else 0)
PY
documents_hold() { python3 "$work/documents_query.py" 8001 "$password" "$work/wire.py" "$1"; }

main_button 4 1
check "客戶管理 opens the customer list" wait_active "客戶列表"
keys F3
check "F3 opens the first customer" wait_active "客戶表格"
screenshot documents-customer

# "加入" under the preview, in the document area at (410, 40) of the dialog.
click_in 455 529
check "加入 opens the picture dialog" wait_active "圖案文件資料"
check "the picture dialog fits the screen" fits_screen
screenshot documents-picture-dialog
# "掃描文件", the fourth button of the bottom row: no scanner is chosen yet, so the
# scanner list comes first; its first device is taken with Enter.
picture_button() {   # picture_button N: the Nth button of the picture dialog's bottom row
  local geometry h
  geometry=$(xwininfo -id "$(xdotool getactivewindow)")
  h=$(sed -n 's/.*Height: *\([0-9]*\).*/\1/p' <<<"$geometry")
  click_in $((8 + 40 + ($1 - 1) * 86)) $((h - 24))
}
picture_button 4
check "掃描文件 first asks for the scanner" wait_active "選擇掃瞄機"
screenshot documents-scanner-list
# The second device, test:1, which the next counter PC's SANE will not list.
keys Down Return
check "the scan comes back to the picture dialog" wait_active "圖案文件資料"
sleep 1
screenshot documents-scanned
type_text "ID card"
keys F4
check "儲存 F4 returns to the customer dialog" wait_active "客戶表格"
check "the server holds the document" documents_hold "ID card"
screenshot documents-stored

# A click on the preview opens the picture again; its name is changed.
click_in 560 402
check "a click on the preview opens the picture dialog" wait_active "圖案文件資料"
screenshot documents-picture-again
keys End
type_text " 2"
keys F4
check "the customer dialog is back after the change" wait_active "客戶表格"
check "the server holds the new name" documents_hold "ID card 2"
screenshot documents-renamed

# The strongest colour in the customer dialog's preview (300 by 200 at 411, 303 of the
# dialog's inside, its edges left out), as a saturation of 0 to 100: the empty panel and
# its grey caption have none, the test backend's pattern is pure red, green and blue.
preview_saturation() {
  local geometry x y
  geometry=$(xwininfo -id "$(xdotool getactivewindow)")
  x=$(sed -n 's/.*Absolute upper-left X: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  y=$(sed -n 's/.*Absolute upper-left Y: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  import -window root "$work/preview.png"
  convert "$work/preview.png" -crop "290x190+$((x + 416))+$((y + 308))" +repage \
    -colorspace HSL -channel G -separate +channel -format '%[fx:int(100*maxima)]' info:
}
preview_shows_picture() { [[ $(preview_saturation) -gt 50 ]]; }
preview_shows_none() { [[ $(preview_saturation) -lt 10 ]]; }

# A second document: the scanner is remembered now, so the dialog scans as it opens.
click_in 455 529
check "加入 opens the picture dialog again" wait_active "圖案文件資料"
sleep 2
screenshot documents-scanned-at-once
type_text "passport"
keys F4
check "the second document is stored" wait_active "客戶表格"
check "the server holds the second document" documents_hold "passport"
# The server loses the second document's picture (the newest file of its photo folder).
rm -f -- "$(ls -t "$work/server/photo/"*.jpg | head -1)"
# The first row (24 pixels under the grid's header), then the second.
click_in 460 77
check "the first document shows its picture" preview_shows_picture
click_in 460 101
check "a document whose picture the server lost shows none" preview_shows_none
screenshot documents-without-picture
# Its picture dialog starts empty, so it scans at once from the remembered scanner;
# Esc leaves the document as it was.
click_in 560 402
check "a click on the empty preview opens the picture dialog" wait_active "圖案文件資料"
sleep 2
screenshot documents-without-picture-dialog
keys Escape
check "Esc returns to the customer dialog" wait_active "客戶表格"

# "刪除" beside "加入", and its question answered with 是 F10: the second document, then
# the first.
for document in second first; do
  click_in 555 529
  check "刪除 asks first ($document document)" wait_active "信息"
  keys F10
  check "the customer dialog is back after the removal" wait_active "客戶表格"
done
check "the server holds no document" documents_hold none
screenshot documents-removed
keys Escape
check "Esc returns to the customer list" wait_active "客戶列表"
keys Escape
check "Esc returns to the main window" wait_main_window

# ---- Other counter PCs: a remembered scanner that is not there, and no scanner -------
# Each is a client of its own in a folder of its own, with a copy of this client's local
# database (test:1 remembered) and a SANE of its own; it logs in, opens the picture
# dialog of the first customer, and ends through "離開 F12". Only one runs at a time: the
# server serves two connections at once, and this walk's client holds one.
other_client() {   # other_client NAME DLL.CONF TEST.CONF: starts it, logged in at its main window
  local folder=$work/$1
  mkdir -p "$folder/client" "$folder/sane"
  cp "$work/client/clientLogin.cfg" "$work/client/TivPropertyClient"* "$folder/client/"
  printf '%b' "$2" >"$folder/sane/dll.conf"
  printf '%b' "$3" >"$folder/sane/test.conf"
  (cd "$folder/client" && SANE_CONFIG_DIR=$folder/sane exec "$build/client/app/KestoClient") \
    >"$work/$1.log" 2>&1 &
  other_pid=$!
  pids+=($other_pid)
  check "$1: the login dialog comes up" wait_active "$main_title"
  for _ in $(seq 50); do [[ $(active_width) == 440 ]] && break; sleep 0.1; done
  type_text admin
  keys Tab
  type_text "${password,,}"
  keys Return
  sleep 1.5
  check "$1: the login leads to the main window" wait_main_window
  check "$1: the first poll opens its rate board" wait_rate_board
  board=$(rate_board)
  if [[ -n $board ]]; then xdotool windowactivate --sync "$board" || true; fi
  keys Escape
  check "$1: its main window is back in front" wait_main_window
  main_button 4 1
  check "$1: 客戶管理 opens the customer list" wait_active "客戶列表"
  keys F3
  check "$1: F3 opens the first customer" wait_active "客戶表格"
}
end_other_client() {   # end_other_client NAME: back to its main window and 離開 F12
  local status=0
  keys Escape
  check "$1: Esc returns to the customer list" wait_active "客戶列表"
  keys Escape
  check "$1: Esc returns to the main window" wait_main_window
  main_button 4 2   # "離開 F12" (the key F12 itself does nothing)
  for _ in $(seq 100); do kill -0 "$other_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$other_pid" || status=$?
  check "$1: the client ends cleanly after its scans (status $status)" test "$status" -eq 0
}
sane_test_conf='mode Color\nresolution 100\nresolution_min 100.0\nresolution_max 100.0\ntest-picture "Color pattern"\n'

# SANE lists test:0 alone: the remembered test:1 is told as the dialog opens its scan,
# and the list offered; test:0 taken there is scanned from.
other_client missing-scanner 'test\n' "number_of_devices 1\n$sane_test_conf"
click_in 455 529
check "missing-scanner: the remembered scanner that is not listed is told" wait_active "信息"
screenshot documents-scanner-missing
keys Return
check "missing-scanner: the scanner list is offered" wait_active "選擇掃瞄機"
screenshot documents-scanner-missing-list
keys Return
check "missing-scanner: the scan comes back to the picture dialog" wait_active "圖案文件資料"
sleep 1
screenshot documents-scanner-missing-scanned
keys Escape
check "missing-scanner: Esc returns to the customer dialog" wait_active "客戶表格"
end_other_client missing-scanner

# No SANE backend at all: the scan as the dialog opens, "掃描文件" and "選擇掃瞄機" each
# say that no scanner was found.
other_client no-scanner '' ''
click_in 455 529
check "no-scanner: the scan as the dialog opens says no scanner was found" wait_active "信息"
screenshot documents-no-scanner
keys Return
check "no-scanner: the picture dialog is back" wait_active "圖案文件資料"
picture_button 4
check "no-scanner: 掃描文件 says no scanner was found" wait_active "信息"
keys Return
picture_button 6
check "no-scanner: 選擇掃瞄機 says no scanner was found" wait_active "信息"
keys Return
check "no-scanner: the picture dialog is back again" wait_active "圖案文件資料"
keys Escape
check "no-scanner: Esc returns to the customer dialog" wait_active "客戶表格"
end_other_client no-scanner

# A slow scanner (each block of the picture a second late, a minute in all): the scan as
# the dialog opens and five more from "掃描文件" are each stopped with Esc in the progress
# window, which stays until the scanner has stopped; the picture dialog then goes on
# without a picture, and the client, SANE's reader threads behind it, ends cleanly.
other_client slow-scanner 'test\n' \
  "number_of_devices 2\nread-delay true\nread-delay-duration 1000000\n$sane_test_conf"
click_in 455 529
check "slow-scanner: the scan as the dialog opens shows its progress" wait_active "掃描文件"
screenshot documents-scan-progress
for scan in 1 2 3 4 5 6; do
  if [[ $scan -gt 1 ]]; then
    picture_button 4
    check "slow-scanner: 掃描文件 shows its progress (scan $scan)" wait_active "掃描文件"
  fi
  sleep 1.5
  keys Escape
  [[ $scan == 1 ]] && screenshot documents-scan-cancelling
  check "slow-scanner: Esc stops the scan (scan $scan)" wait_active "圖案文件資料"
done
screenshot documents-scan-cancelled
keys Escape
check "slow-scanner: Esc returns to the customer dialog" wait_active "客戶表格"
end_other_client slow-scanner
