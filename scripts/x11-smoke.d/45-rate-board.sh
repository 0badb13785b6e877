# The rate board's settings (牌價顯示設定) and design window (顯示設定): the board made
# smaller and moved, the first currency name label dragged and given a larger font, a
# rate label hidden, the layout saved, the settings stored, and the live board showing the
# server's currencies in that look at that place; Esc puts it away again.
# Sourced by x11-smoke.sh after 40-employees-branches-messages.sh (its main_button), at the
# main window; rate_board comes from x11-smoke.sh.

# Clicks at (x, y) inside the window that has the focus.
click_at() { xdotool getactivewindow mousemove --window %1 "$1" "$2" click 1; sleep 0.3; }
# Replaces the text of the edit at (x, y) of the active window.
retype_at() { click_at "$1" "$2"; keys ctrl+a; type_text "$3"; }
board_geometry() { xdotool getwindowgeometry "$(rate_board)" 2>/dev/null | tr -s ' \n' ' '; }

# 牌價顯示設定: row 3, column 2 of the main window's buttons.
main_button 3 2
check "牌價顯示設定 opens the settings" wait_active "Screen Setting"
check "the settings fit the screen" fits_screen
# The edits (left 200, 120 wide, 26 high) every 45 pixels from 90: width, height, time,
# top, left.
retype_at 260 103 800
retype_at 260 148 560
retype_at 260 193 3
retype_at 260 238 100
retype_at 260 283 120
screenshot rate-board-settings

# 顯示設定: the board in design mode at the size typed, its designer on.
click_at 280 425
check "顯示設定 opens the board in design mode" wait_active "Rate Board"
sleep 0.5
screenshot rate-board-design
# c1 (160,60 300 by 60 in the board, below the menu bar) dragged by (+43, +37): it lands
# on the grid at (200, 100).
menu=$(( $(xdotool getactivewindow getwindowgeometry | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p') - 560 ))
(( menu >= 0 && menu < 60 )) || menu=25
xdotool getactivewindow mousemove --window %1 300 $((90 + menu)) mousedown 1
sleep 0.2
xdotool getactivewindow mousemove --window %1 320 $((110 + menu))
sleep 0.2
xdotool getactivewindow mousemove --window %1 343 $((127 + menu)) mouseup 1
sleep 0.3
# Ctrl+F: the font dialog, its size typed.
keys ctrl+f
check "Ctrl+F opens the font dialog" wait_active "Select Font"
screenshot rate-board-font
keys alt+s
keys ctrl+a
type_text 28
keys Return
check "the font dialog closes back to the design" wait_active "Rate Board"
# c2b (490,230 240 by 60) picked and hidden with Del.
click_at 600 $((260 + menu))
keys Delete
screenshot rate-board-designed
keys F4
check "F4 saves the layout and goes back to the settings" wait_active "Screen Setting"
keys F4
check "F4 stores the settings" wait_main_window
check "the board is shown again" wait_rate_board
sleep 7
screenshot rate-board-live
echo "        board: $(board_geometry)"
check "the board stands at 120,100, 800 by 560" \
  bash -c "xdotool getwindowgeometry $(rate_board) | grep -q 'Position: 120,100' &&
           xdotool getwindowgeometry $(rate_board) | grep -q 'Geometry: 800x560'"
xdotool windowactivate --sync "$(rate_board)" || true
keys Escape
check "Esc puts the live board away" test -z "$(rate_board)"
check "the main window has the focus again" wait_main_window
