# The customer windows: "客戶管理" from the main window, a customer category added through
# "客戶類別設定", a customer added, changed and searched for, and at the exchange desk the
# customer number typed and taken with Enter, with the server asked what it stored.
# Sourced by x11-smoke.sh after 40-employees-branches-messages.sh (its main_button);
# starts and ends at the main window.

# Whether the server's list of TABLE holds TEXT (the paged customer list from its first
# record under an empty condition, the counted category list whole).
cat >"$work/customer_query.py" <<'PY'
import sys
exec(open(sys.argv[4]).read().split("\nc = Client(")[0])
c = Client(int(sys.argv[2]), sys.argv[3])
table = sys.argv[1]
reply = c.call(9, s(table) + (s("") + i32(0) if table == "Customer" else b""))
c.call(11)
sys.exit(0 if sys.argv[5].encode("gbk") in reply else 1)
PY
customer_stored() { python3 "$work/customer_query.py" "$1" 8001 "$password" "$work/wire.py" "$2"; }

# A click at X, Y of the active window's inside (under its title bar).
click_in() {   # click_in X Y
  local geometry x y
  geometry=$(xwininfo -id "$(xdotool getactivewindow)")
  x=$(sed -n 's/.*Absolute upper-left X: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  y=$(sed -n 's/.*Absolute upper-left Y: *\(-\?[0-9]*\).*/\1/p' <<<"$geometry")
  xdotool mousemove $((x + $1)) $((y + $2)) click 1
  sleep 0.5
}

# "客戶管理": row 4, column 1 of the main window's buttons.
main_button 4 1
check "客戶管理 opens the customer list" wait_active "客戶列表"
screenshot customer-list
check "the customer list fits the screen" fits_screen

# "客戶類別設定" has no key: the fourth button of the list's top row (help is hidden).
click_in 390 30
check "客戶類別設定 opens the category list" wait_active "客戶類別列表"
screenshot customer-category-list
check "the category list fits the screen" fits_screen
keys F2
check "F2 opens a new category" wait_active "客戶類別資料"
click_in 250 38
type_text "VIP"
screenshot customer-category-new
check "the category dialog fits the screen" fits_screen
keys F4
check "the category list has the focus again" wait_active "客戶類別列表"
check "the server holds the category VIP" customer_stored CustomerCategory VIP
screenshot customer-category-list-after
keys Escape
check "Esc returns to the customer list" wait_active "客戶列表"

# A new customer: the category chosen in its combo (just above the number), the number
# and the name typed.
keys F2
check "F2 opens a new customer" wait_active "客戶表格"
check "the customer dialog fits the screen" fits_screen
click_in 250 55
keys shift+Tab Home Tab
type_text C42001
keys Tab
type_text "Chan Siu Ming"
screenshot customer-new
keys F4
check "the customer list has the focus again" wait_active "客戶列表"
check "the server holds the customer" customer_stored Customer "Chan Siu Ming"
screenshot customer-list-after-insert

# The customer changed: F3 on the first row (selected after each load), the name extended.
keys F3
check "F3 opens the customer" wait_active "客戶表格"
click_in 250 85
keys End
type_text " Jr"
screenshot customer-edit
keys F4
check "the customer list is back after the change" wait_active "客戶列表"
check "the server holds the changed name" customer_stored Customer "Chan Siu Ming Jr"

# Searched for by number: typed into the filter's 客戶編號 and Enter.
click_in 260 75
type_text C42001
keys Return
sleep 0.5
screenshot customer-search
check "the list is still there after the search" wait_active "客戶列表"
keys Escape
check "Esc returns to the main window" wait_main_window

# At the desk: the number typed into 客戶編號 (bottom right) and Enter takes the one
# customer it finds at once, without the picker coming up.
keys F2
check "F2 opens the exchange desk for the customer" wait_active "外幣找換"
click_in 700 580
type_text C42001
keys Return
sleep 1
check "the customer number is taken without the picker" wait_active "外幣找換"
screenshot desk-customer
keys Escape
check "Esc closes the desk" wait_main_window
