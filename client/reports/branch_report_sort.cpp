/*
 * Decides for each column how the report grid compares and rewrites cells. columnOf sorts columns
 * into text, rate or amount by the mode that runReport set, and lessFor builds the comparison from
 * valueOf. attach wires gridCanSort and gridClickSort to the grid as its may-sort and after-sort
 * steps.
 */
#include "client/reports/branch_report_sort.h"

#include "records/format.h"

#include <cmath>

BranchReportSort::Column BranchReportSort::columnOf(int col) const {
    // Summary example: columns 2 to 7, the counts included, are amounts, while columns 0 and 1 are
    // text.
    if (mode == buySellSummary && col >= 2) return Column::amount;
    if (mode == buySellDetail && col == 5) return Column::rate;
    if (mode == buySellDetail && col > 5) return Column::amount;
    return Column::text;
}

std::optional<double> BranchReportSort::valueOf(const std::string& cell) {
    // parseAmount reads the empty text as 0; an empty cell is no figure.
    if (cell.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    try {
        double x = parseAmount(cell);
        // Infinity or NaN reads as no number.
        if (std::isfinite(x)) return x;
    } catch (const ConversionError&) {
    }
    return std::nullopt;
}

std::string BranchReportSort::sortedText(const std::string& cell) {
    std::optional<double> x = valueOf(cell);
    return x ? formatAmount(*x, 1, -1) : cell;
}

ui::StringGrid::CellLess BranchReportSort::lessFor(int col, bool ascending) const {
    // Text columns get an empty comparison.
    if (columnOf(col) == Column::text) return {};
    // Descending order asks less(b, a): a non-number must then be "less" than a number to
    // stay after it.
    return [ascending](const QString& a, const QString& b) {
        std::optional<double> x = valueOf(a.toStdString());
        std::optional<double> y = valueOf(b.toStdString());
        if (x && y) return *x < *y;
        if (x || y) return ascending ? x.has_value() : y.has_value();
        // Two non-numbers fall back to text order.
        return a < b;
    };
}

bool BranchReportSort::gridCanSort(const ui::StringGrid& grid, int col, bool ascending,
                                   ui::StringGrid::CellLess& less) const {
    // With fewer than two data rows the sort is refused.
    if (!canSort(grid.rowCount())) return false;
    less = lessFor(col, ascending);
    return true;
}

void BranchReportSort::gridClickSort(ui::StringGrid& grid, int col) const {
    if (columnOf(col) != Column::amount) return;
    // Row 0, the header, keeps its text, and rate columns never reach this loop.
    for (int row = 1; row < grid.rowCount(); row++) {
        std::string text = grid.cell(col, row).toStdString();
        grid.setCell(col, row, QString::fromStdString(sortedText(text)));
    }
}

void BranchReportSort::attach(ui::StringGrid& grid) {
    grid.setSortOnHeaderClick(true);
    grid.onCanSort = [this, &grid](int col, bool ascending, ui::StringGrid::CellLess& less) {
        return gridCanSort(grid, col, ascending, less);
    };
    grid.onClickSort = [this, &grid](int col, bool) { gridClickSort(grid, col); };
}
