# The exchange list (main window F3): the day's exchanges, one of them viewed read only in
# the desk, and the list's printout in the print preview, printed with Ctrl+P.
keys F3
check "F3 opens the exchange list" wait_active "外幣找換列表"
screenshot exchange-list
check "the exchange list fits the screen" fits_screen
keys F3
check "F3 in the list views the exchange in the desk" wait_active "外幣找換"
screenshot exchange-view
check "the viewed exchange fits the screen" fits_screen
keys Escape
check "Esc goes back to the list" wait_active "外幣找換列表"
keys F10
check "F10 shows the list's printout" wait_active "列印报表"
screenshot print-preview
check "the print preview fits the screen" fits_screen
keys ctrl+p
check "Ctrl+P in the preview prints the list" wait_pdfs 5
keys Escape
check "Esc closes the preview" wait_active "外幣找換列表"
keys Escape
check "Esc closes the list" wait_main_window

# Where Enter goes is drawn: on "儲存列印 F4" once the third Enter has walked the desk to
# it (bought amount, rate, sold amount), and on the receipt layout's address box.
keys F2
check "F2 opens the desk again" wait_active "外幣找換"
keys F6
type_text 10
keys Return Return Return
screenshot desk-save-focused
check "the focus is drawn on 儲存列印 F4" focus_drawn 566 702 140 34
check "the cancel button shows no focus" no_focus_drawn 862 702 150 34
keys Escape
check "Esc closes the desk unsaved" wait_main_window
keys F4
check "F4 opens the receipt layout window again" wait_active "外幣找換單據設定"
# From the Chinese company name, past the English one, into the address.
keys Tab Tab
screenshot receipt-layout-address-focused
check "the focus is drawn on the address box" focus_drawn 95 110 260 51
keys Escape
check "Esc returns to the main window" wait_main_window
