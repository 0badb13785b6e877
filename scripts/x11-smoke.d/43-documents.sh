# The customer's document pictures: the first customer's dialog from "客戶管理", "加入"
# opens the picture dialog, "掃描文件" scans from SANE's test backend (chosen once in the
# scanner list), "儲存 F4" stores it, a click on the preview renames it, and "刪除"
# removes it, with the server asked what it keeps after each step.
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
keys Return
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

# "刪除" beside "加入", and its question answered with 是 F10.
click_in 555 529
check "刪除 asks first" wait_active "信息"
keys F10
check "the customer dialog is back after the removal" wait_active "客戶表格"
check "the server holds no document" documents_hold none
screenshot documents-removed
keys Escape
check "Esc returns to the customer list" wait_active "客戶列表"
keys Escape
check "Esc returns to the main window" wait_main_window
