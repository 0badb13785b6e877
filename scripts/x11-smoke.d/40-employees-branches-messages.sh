# The administrator's windows: branches (F7), employees, messages and the password change,
# each opened, added to, edited and closed, with the server asked what it stored.
# Sourced by x11-smoke.sh; starts and ends at the main window.

# The names the server holds, asked through wire.py's client (its definitions only).
cat >"$work/admin_query.py" <<'PY'
import struct, sys
exec(open(sys.argv[4]).read().split("\nc = Client(")[0])
# Prints the names of the counted list (branches: code, name; employees: id, branch, name).
c = Client(int(sys.argv[2]), sys.argv[3])
table, condition = sys.argv[1], (s("") if sys.argv[1] == "Employee" else b"")
reply = c.call(9, s(table) + condition)
n, at, rows = struct.unpack("<i", reply[:4])[0], 4, []
for _ in range(n):
    at += 4
    fields = []
    for _ in range(2 if table == "Branch" else 3):
        end = reply.index(b"\0", at)
        fields.append(reply[at:end].decode("gbk"))
        at = end + 1
    rows.append(fields[-1] if table == "Branch" else fields[0] + "/" + fields[2])
print("|".join(rows))
c.call(11)
PY
stored() { python3 "$work/admin_query.py" "$1" 8001 "$password" "$work/wire.py"; }

# Clicks at (x, y) inside the window that has the focus.
click_in_window() { xdotool getactivewindow mousemove --window %1 "$1" "$2" click 1; sleep 0.3; }
stored_has() { [[ "|$(stored "$1")|" == *"|$2|"* ]]; }

# The main window's buttons without a key, clicked at their centre: Panel2 (737 by 465)
# is centred under the 64-pixel company name, its buttons 200 by 80 every 234 by 90.
main_button() {   # main_button ROW COLUMN (from 0)
  local geometry x y w h
  geometry=$(xdotool getactivewindow getwindowgeometry)
  x=$(sed -n 's/.*Position: \([0-9]*\),.*/\1/p' <<<"$geometry")
  y=$(sed -n 's/.*Position: [0-9]*,\([0-9]*\).*/\1/p' <<<"$geometry")
  w=$(sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p' <<<"$geometry")
  h=$(sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p' <<<"$geometry")
  xdotool mousemove $((x + (w - 737) / 2 + 134 + $2 * 234)) \
    $((y + (h - 577) / 2 + 64 + 51 + $1 * 90)) click 1
  sleep 0.5
}

# Branches: F7, a new branch, its name changed, back to the main window.
keys F7
check "F7 opens the branch list" wait_active "分店列表"
screenshot branch-list
keys F2
check "F2 opens a new branch" wait_active "分行資料"
type_text "Wanchai"
keys Tab Tab BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
# A letter O for a zero: the message names the field ("找換編號: ... 不是有效的整数.").
type_text 22O500001
keys F4
check "a number with a letter in it is refused" wait_active "信息"
screenshot branch-number-not-a-number
keys Return
check "the branch dialog is back as it was left" wait_active "分行資料"
keys ctrl+a
type_text 220500001
screenshot branch-new
keys F4
check "the branch list has the focus again" wait_active "分店列表"
check "the server holds the new branch" stored_has Branch Wanchai
keys Down F3
check "F3 opens the branch" wait_active "分行資料"
keys End
type_text " East"
screenshot branch-edit
keys F4
check "the branch list is back after the change" wait_active "分店列表"
check "the server holds the changed name" stored_has Branch "Wanchai East"
screenshot branch-list-after
keys Escape
check "Esc returns to the main window" wait_main_window
screenshot main-after-branches

# Employees: "員工管理" (row 2, column 1).
main_button 2 1
check "員工管理 opens the employee list" wait_active "員工資料列表"
screenshot employee-list
keys F2
check "F2 opens a new employee" wait_active "員工資料"
type_text teller2
keys Tab
type_text pw2
keys Tab
type_text "Teller Two"
screenshot employee-new
keys F4
check "the employee list has the focus again" wait_active "員工資料列表"
check "the server holds TELLER2" stored_has Employee "TELLER2/Teller Two"
keys Down F3
check "F3 opens the employee" wait_active "員工資料"
keys Tab Tab End
type_text " B"
screenshot employee-edit
keys F4
check "the employee list is back after the change" wait_active "員工資料列表"
check "the server holds the changed name" stored_has Employee "TELLER2/Teller Two B"
screenshot employee-list-after
# ADMIN (the first row) is the one asking, and records name it: the refusal says why and
# how an account is closed instead. The delete button is the panel's third.
keys Up
click_in_window 281 36
check "deleting asks first" wait_active "信息"
keys F10
sleep 0.5
check "the refusal comes up" wait_active "信息"
screenshot employee-delete-refused
keys Return
check "the employee list is back" wait_active "員工資料列表"
check "the server still holds ADMIN" stored_has Employee "ADMIN/Adminstrator"
keys Escape
check "Esc returns to the main window" wait_main_window

# Messages: "員工信息" (row 2, column 2).
main_button 2 2
check "員工信息 opens the message list" wait_active "信息列表"
screenshot message-list
keys F2
check "F2 opens a new message" wait_active "員工信息"
type_text "Hello everyone"
screenshot message-new
keys F4
check "the message list has the focus again" wait_active "信息列表"
keys F3
check "F3 opens one's own message" wait_active "員工信息"
keys ctrl+End
type_text " again"
screenshot message-edit
keys F4
check "the message list is back after the change" wait_active "信息列表"
screenshot message-list-after
# Printed under the company's name and "員工信息".
keys F3
check "F3 opens the message again" wait_active "員工信息"
keys F10
check "F10 shows the message's printout" wait_active "列印报表"
sleep 0.5
screenshot message-printout
keys Escape
check "Esc closes the printout" wait_active "員工信息"
keys Escape
check "the message list is back" wait_active "信息列表"
keys Escape
check "Esc returns to the main window" wait_main_window

# The password: changed, the reconnect logs in with the new one, then changed back.
change_password() {   # change_password OLD NEW STEP
  main_button 3 1
  check "更改密碼 opens the password dialog" wait_active "更改密码"
  type_text "$1"
  keys Return
  type_text "$2"
  keys Return
  type_text "$2"
  screenshot "password-$3"
  keys Return
  check "the password is changed" wait_active "信息"
  screenshot "password-changed-$3"
  keys Return
  check "the main window has the focus again" wait_main_window
}
change_password "${password,,}" newpw first
main_button 3 0
check "the reconnect logs in with the new password" wait_active "信息"
screenshot password-reconnected
keys Return
check "the main window has the focus again" wait_main_window
change_password newpw "${password,,}" back
