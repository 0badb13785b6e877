# The branch reports (F8): today's detail and summary of the branch, the detail sorted by
# its bought amounts, the summary's printout in the print preview and its export to a
# workbook. Sourced by x11-smoke.sh at the main window after the day's exchanges.
# The buttons are reached with the mouse, at their places in the maximised window.

# Clicks at (x, y) inside the window that has the focus.
report_click() { xdotool getactivewindow mousemove --window %1 "$1" "$2" click 1; sleep 0.5; }
# The height of the active window's inside, for the buttons along its bottom edge.
report_height() { xdotool getactivewindow getwindowgeometry | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p'; }

keys F8
check "F8 opens the branch reports" wait_active "分店報表"
screenshot branch-report
check "the branch reports fit the screen" fits_screen

# "買賣詳表" is the second button of the top row, after the dates and the branch.
report_click 604 28
check "the detail comes up" wait_active "外币买卖详表"
screenshot branch-report-detail
# The header of column 6 ("由金额"), twice: the largest amount first.
report_click 513 63
report_click 513 63
screenshot branch-report-detail-sorted

report_click 508 28
check "the summary comes up" wait_active "外币买卖总表"
screenshot branch-report-summary

bottom=$(( $(report_height) - 28 ))
# "列印", the second of the three buttons at the bottom right.
report_click 872 "$bottom"
check "列印 shows the report's printout" wait_active "列印报表"
screenshot branch-report-print-preview
check "the preview fits the screen" fits_screen
keys Escape
check "Esc closes the preview" wait_active "外币买卖总表"

# "輸出": the file dialog takes a name without an ending (".xls" is added); the success
# question is answered No (F12), so that nothing is opened.
exported="$out/branch-report.xls"
rm -f "$exported"
report_click 776 "$bottom"
check "輸出 asks for a file name" wait_active "輸出"
screenshot branch-report-export-dialog
type_text "${exported%.xls}"
keys Return
check "the export says where it wrote" wait_active "信息"
screenshot branch-report-exported
keys F12
check "the summary is back" wait_active "外币买卖总表"
check "the export is a workbook" python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).getinfo('xl/worksheets/sheet1.xml')" "$exported"
keys Escape
check "Esc closes the branch reports" wait_main_window
