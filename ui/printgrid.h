// Lays a string grid out over as many pages of a print document as it needs. It prints the
// grid's data (every row, at the grid's column widths and row height), not what its view
// happens to show: rows scrolled out of sight print, and so do grids never shown.
#pragma once

#include "ui/print.h"

#include <functional>
#include <vector>

namespace ui {

class StringGrid;

class GridPrinter {
  public:
    explicit GridPrinter(PrintDocument& document);

    // Column widths in paper units; set from the grid's own when print() starts, so a
    // caller changes them through onStart. Columns of width 0 do not print.
    std::vector<int> widths;
    QFont cellFont;
    QFont fixedFont;
    // The header row (row 0) printed again at the top of every later page.
    bool fixedRowPerPage = true;
    // Space kept free above the bottom margin: a row that would reach into it starts a page.
    double cutOff = mmToUnits(5);

    // Runs when print() has taken the grid's widths, before anything is laid out.
    std::function<void(GridPrinter&)> onStart;
    // Draws one cell into `box`; without it the text is drawn left-aligned at the top.
    std::function<void(PrintDocument& document, const QRectF& box, int col, int row)> onDrawCell;
    // A new page has been started (0-based); the grid continues at the document's top margin
    // as it stands after this returns.
    std::function<void(int page)> onNewPage;

    // Lays `grid` out from (x, y) on the document's drawing page. Returns the bottom of the
    // last row, on the page where the grid ends. A grid wider than the page's printable width
    // right of x prints narrower, its fonts scaled with its columns.
    double print(const StringGrid& grid, double x, double y);

  private:
    void fitToPage(double x);
    void drawRow(const StringGrid& grid, int row, double x, double top, double height);

    PrintDocument& document;
};

}  // namespace ui
