# The rate board's settings (牌價顯示設定) and design window (顯示設定): the design window at
# the board's default 1024 by 768 within the screen, frame and all; Reset answered "是 F10"
# again and again, each time leaving the keys with the settings dialog; then the board made
# smaller and moved, the first currency name label dragged and given a larger font, a rate
# label hidden, picked where it stood and shown again with Ins, hidden again, the layout
# saved, the settings stored, and the live board showing the server's currencies in that
# look at that place; Esc puts it away again.
# Sourced by x11-smoke.sh after 40-employees-branches-messages.sh (its main_button), at the
# main window; rate_board comes from x11-smoke.sh.

# Clicks at (x, y) inside the window that has the focus.
click_at() { xdotool getactivewindow mousemove --window %1 "$1" "$2" click 1; sleep 0.3; }
# Replaces the text of the edit at (x, y) of the active window.
retype_at() { click_at "$1" "$2"; keys ctrl+a; type_text "$3"; }
board_geometry() { xdotool getwindowgeometry "$(rate_board)" 2>/dev/null | tr -s ' \n' ' '; }
# The number of red pixels (the board's sample texts are red) in the rectangle X Y W H of
# the active window, as the screen shows it.
red_pixels() {
  local geometry x y
  geometry=$(xwininfo -id "$(xdotool getactivewindow)" 2>/dev/null) || { echo 0; return; }
  x=$(sed -n 's/.*Absolute upper-left X: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  y=$(sed -n 's/.*Absolute upper-left Y: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  import -window root -crop "${3}x${4}+$((x + $1))+$((y + $2))" +repage "$work/red.png"
  convert "$work/red.png" -fuzz 20% -fill black +opaque red -fill white -opaque red \
    -format '%[fx:round(mean*w*h)]' info:
}
open_settings() { main_button 3 2; wait_active "Screen Setting"; }
open_design() { click_at 280 425; wait_active "Rate Board"; }
# Reset in the "&Form" menu (its fourth item), asked with "信息".
form_reset() { keys alt+f; keys Down Down Down Return; wait_active "信息"; }

# 牌價顯示設定: row 3, column 2 of the main window's buttons.
main_button 3 2
check "牌價顯示設定 opens the settings" wait_active "Screen Setting"
check "the settings fit the screen" fits_screen

# 顯示設定 with the settings as a new client has them: the board's 1024 by 768 is as large
# as the screen, and the design window keeps its frame within it.
check "顯示設定 at 1024 by 768 opens the design window" open_design
sleep 0.5
screenshot rate-board-design-default
check "the design window of a 1024 by 768 board fits the screen" fits_screen
# Reset, answered "是 F10": the design window closes and the settings dialog takes the keys
# at once. Esc drops the reset; the last time F4 stores it (nothing was stored yet), which
# starts the live board.
for try in 1 2 3 4 5 6 7 8 9; do
  if (( try > 1 )); then
    check "牌價顯示設定 opens the settings again ($try)" open_settings
    check "顯示設定 opens the design window again ($try)" open_design
  fi
  check "Reset asks ($try)" form_reset
  (( try == 1 )) && screenshot rate-board-reset-question
  keys F10
  check "after Reset and 是 F10 the settings dialog has the focus ($try)" \
    wait_active "Screen Setting" 3
  # Where it has not, the click a user would need, so that the next try starts alike.
  if [[ $(active) != "Screen Setting" ]]; then
    xdotool search --onlyvisible --name '^Screen Setting$' windowactivate --sync 2>/dev/null || true
    wait_active "Screen Setting" 3 || true
  fi
  (( try == 1 )) && screenshot rate-board-after-reset
  if (( try < 9 )); then
    keys Escape
    check "Esc then closes the settings ($try)" wait_main_window
  else
    keys F4
    check "F4 then stores the settings ($try)" wait_main_window
    check "the board is shown" wait_rate_board
    xdotool windowactivate --sync "$(rate_board)" || true
    keys Escape
    check "Esc puts the live board away" test -z "$(rate_board)"
    check "the main window has the focus again" wait_main_window
  fi
done

check "牌價顯示設定 opens the settings once more" open_settings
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
check "Ctrl+F opens the font dialog, titled in Chinese by Qt" wait_active "选择字体"
screenshot rate-board-font
keys alt+s
keys ctrl+a
type_text 28
keys Return
check "the font dialog closes back to the design" wait_active "Rate Board"
# c2b (490,230 240 by 60) picked and hidden with Del: its sample text goes, an outline
# stays where it stood. Picked there again, Ins shows it; Del hides it for the live board.
click_at 600 $((260 + menu))
check "c2b shows its red sample text" test "$(red_pixels 490 $((220 + menu)) 240 100)" -gt 100
keys Delete
check "Del hides c2b" test "$(red_pixels 490 $((220 + menu)) 240 100)" -eq 0
screenshot rate-board-hidden
click_at 600 $((260 + menu))
keys Insert
check "the hidden c2b is picked and shown again with Ins" \
  test "$(red_pixels 490 $((220 + menu)) 240 100)" -gt 100
screenshot rate-board-shown-again
keys Delete
check "Del hides c2b again" test "$(red_pixels 490 $((220 + menu)) 240 100)" -eq 0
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
