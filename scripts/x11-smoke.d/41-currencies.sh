# The currency list (F5) and the stock adjustments (F6): a currency added and changed, a
# stock adjustment entered through the currency picker, shown and cancelled.
# Sourced by x11-smoke.sh at the main window, logged in as ADMIN (no home branch).

# Clicks at (x, y) inside the window that has the focus.
click_in_window() { xdotool getactivewindow mousemove --window %1 "$1" "$2" click 1; sleep 0.3; }

keys F5
check "F5 opens the currency list" wait_active "外幣列表"
screenshot currency-list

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
