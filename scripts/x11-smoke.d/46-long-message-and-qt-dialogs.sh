# Texts a teller reads: a message with a word too long for a line (a disk serial of 300
# digits typed into the employee dialog) broken inside and shown whole on the screen, and
# Qt's own dialogs in Chinese, whatever the machine's locale: the picture dialog's "選擇"
# file chooser, the print preview's "输出" export, and the server's backup and restore
# choosers (a second server on this display, in a network of its own). The titles Qt gives
# its dialogs itself ("打开", and "选择字体" in 45-rate-board.sh) tell; the screenshots
# show the rest.
# Sourced by x11-smoke.sh after 43-documents.sh (its main_button, click_in and
# picture_button, and a customer); starts and ends at the main window.

holds_qt_chinese() { grep -q '/qtbase_zh_CN\.qm$' "/proc/$1/maps"; }
check "the client holds Qt's Chinese translation" holds_qt_chinese "$client_pid"
check "the server holds Qt's Chinese translation" holds_qt_chinese "$server_pid"

# The dark pixels (the ink of black text) in a box of the active window's inside: X Y W H.
ink_in() {
  local geometry x y
  geometry=$(xwininfo -id "$(xdotool getactivewindow)" 2>/dev/null) || return 1
  x=$(sed -n 's/.*Absolute upper-left X: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  y=$(sed -n 's/.*Absolute upper-left Y: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  import -window root -crop "${3}x${4}+$((x + $1))+$((y + $2))" +repage png:- |
    convert - -colorspace Gray -threshold 50% -negate -format '%[fx:int(mean*w*h+0.5)]' info:
}
active_height() { xdotool getactivewindow getwindowgeometry | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p'; }

# ---- A message with a word wider than its box ------------------------------------------
# "員工管理", a new employee, and 300 digits and an X for its disk serial ("硬碟編號", the
# seventh field: the memo before it passes Tab on).
main_button 2 1
check "員工管理 opens the employee list" wait_active "員工資料列表"
keys F2
check "F2 opens a new employee" wait_active "員工資料"
type_text teller3
keys Tab
type_text pw3
keys Tab
type_text "Teller Three"
keys Tab Tab Tab Tab ctrl+a
xdotool type --delay 5 "$(printf '1234567890%.0s' $(seq 30))X"
keys F4
check "a disk serial of 300 digits and an X is refused" wait_active "信息"
sleep 0.5
screenshot long-message
check "the long message fits the screen" fits_screen
# The label spans 16 to 504 of the box, from 16 down to 60 above its foot: a line too wide
# for it is cut at both of its edge columns, and a text of one line leaves it 162 tall.
height=$(active_height)
echo "        the message box is $height pixels tall, $(ink_in 16 16 489 $((height - 76))) pixels of text"
check "the long message's box grew for its seven lines" test "$height" -gt 220
check "no line runs past the box's left edge" test "$(ink_in 16 16 1 $((height - 76)))" -eq 0
check "no line runs past the box's right edge" test "$(ink_in 504 16 1 $((height - 76)))" -eq 0
keys Return
check "the employee dialog is back" wait_active "員工資料"
keys Escape
check "Esc leaves the employee unsaved" wait_active "員工資料列表"
keys Escape
check "Esc returns to the main window" wait_main_window

# ---- The picture dialog's file chooser ---------------------------------------------------
# The picture dialog scans as it opens (the scanner is remembered); "選擇", its second
# button, then takes a picture from a file, whose name is typed into the chooser.
convert -size 320x200 xc:red "$work/red.jpg"
main_button 4 1
check "客戶管理 opens the customer list" wait_active "客戶列表"
keys F3
check "F3 opens the first customer" wait_active "客戶表格"
click_in 455 529
check "加入 opens the picture dialog" wait_active "圖案文件資料"
sleep 2
check "the scan as the dialog opens is done" wait_active "圖案文件資料"
picture_button 2
check "選擇 opens the file chooser" wait_active "選擇"
sleep 0.5
screenshot file-chooser
check "the file chooser fits the screen" fits_screen
type_text "$work/red.jpg"
keys Return
check "the chosen file comes back to the picture dialog" wait_active "圖案文件資料"
sleep 0.5
screenshot file-chosen
keys Escape
check "Esc returns to the customer dialog" wait_active "客戶表格"
keys Escape
check "Esc returns to the customer list" wait_active "客戶列表"
keys Escape
check "Esc returns to the main window" wait_main_window

# ---- The print preview's export -----------------------------------------------------------
keys F3
check "F3 opens the exchange list" wait_active "外幣找換列表"
keys F10
check "F10 shows the list's printout" wait_active "列印报表"
# "输出", the second row's third button of the maximised preview.
click_in 562 43
check "输出 opens the save dialog" wait_active "输出"
sleep 0.5
screenshot print-preview-export
check "the save dialog fits the screen" fits_screen
keys Escape
check "Esc returns to the preview" wait_active "列印报表"
keys Escape
check "Esc closes the preview" wait_active "外幣找換列表"
keys Escape
check "Esc closes the list" wait_main_window

# ---- The server's backup dialog ---------------------------------------------------------
# A server of its own on this display, in a folder and a network of its own (its port is
# this one's), ended with the stop signal, which its window takes as its close.
mkdir -p "$work/server-shown"
(cd "$work/server-shown" && exec unshare --net -- "$build/server/KestoServer") >"$work/server-shown.log" 2>&1 &
shown_server=$!
pids+=($shown_server)
check "a server's window comes up on the display" wait_active "連鎖外幣找換系統 V.38" 30
check "that server holds Qt's Chinese translation" holds_qt_chinese "$shown_server"
screenshot server-window
keys F3
check "資料庫維護 F3 opens the backup dialog" wait_active "备份"
# "执行修复", the second button: Qt titles its chooser itself.
click_in 169 32
check "执行修复 opens the chooser Qt titles 打开" wait_active "打开"
sleep 0.5
screenshot server-restore-chooser
keys Escape
check "Esc returns to the backup dialog" wait_active "备份"
# "执行备份", the first button.
click_in 64 32
check "执行备份 opens the save dialog" wait_active "请输入备份档案"
sleep 0.5
screenshot server-backup-chooser
keys Escape
check "Esc returns to the backup dialog again" wait_active "备份"
keys Escape
check "Esc returns to the server window" wait_active "連鎖外幣找換系統 V.38"
kill -TERM "$shown_server"
status=0
wait "$shown_server" || status=$?
check "the server on the display ends cleanly (status $status)" test "$status" -eq 0
check "the main window has the focus again" wait_main_window
