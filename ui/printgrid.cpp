#include "ui/printgrid.h"

#include "ui/grid.h"

namespace ui {

GridPrinter::GridPrinter(PrintDocument& document) : document(document) {}

double GridPrinter::print(const StringGrid& grid, double x, double y) {
    widths.assign(static_cast<size_t>(grid.colCount()), 0);
    for (int c = 0; c < grid.colCount(); c++) widths[c] = grid.colWidth(c);
    if (onStart) onStart(*this);
    fitToPage(x);

    const double height = grid.defaultRowHeight();
    double top = y;
    // A row that does not fit starts a page and is drawn there whether it fits or not, so a
    // row taller than a page costs one page and cannot start pages for ever.
    for (int row = 0; row < grid.rowCount(); row++) {
        double limit = document.pageSize().height() - mmToUnits(document.margins().bottom()) -
                       cutOff;
        if (top + height > limit) {
            document.newPage();
            if (onNewPage) onNewPage(document.drawingPage());
            top = mmToUnits(document.margins().top());
            if (fixedRowPerPage && row > 0) {
                drawRow(grid, 0, x, top, height);
                top += height;
            }
        }
        drawRow(grid, row, x, top, height);
        top += height;
    }
    return top;
}

void GridPrinter::fitToPage(double x) {
    double total = 0;
    for (int width : widths) total += qMax(width, 0);
    const double room = document.pageSize().width() - mmToUnits(document.margins().right()) - x;
    if (total <= room || room <= 0) return;
    // Narrower columns with their texts made smaller alike: a figure that the screen shows
    // whole prints whole, never cut at the column's edge or at the paper's.
    const double scale = room / total;
    for (int& width : widths) {
        if (width > 0) width = qMax(1, static_cast<int>(width * scale));
    }
    for (QFont* font : {&cellFont, &fixedFont}) {
        QFont paper = paperFont(*font);
        paper.setPixelSize(qMax(1, static_cast<int>(paper.pixelSize() * scale)));
        *font = paper;
    }
}

void GridPrinter::drawRow(const StringGrid& grid, int row, double x, double top, double height) {
    QFont saved = document.font;
    document.font = row == 0 ? fixedFont : cellFont;
    double left = x;
    for (int col = 0; col < static_cast<int>(widths.size()); col++) {
        int width = widths[col];
        if (width <= 0) continue;
        QRectF box(left, top, width, height);
        left += width;
        if (onDrawCell) {
            onDrawCell(document, box, col, row);
        } else {
            document.drawText(box, grid.cell(col, row), Qt::AlignLeft | Qt::AlignTop, true);
        }
    }
    document.font = saved;
}

}  // namespace ui
