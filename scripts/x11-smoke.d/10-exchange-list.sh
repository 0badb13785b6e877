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
