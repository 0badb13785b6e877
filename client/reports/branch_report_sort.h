// How the branch reports' grid sorts. The server sends every figure as text; a header click
// sorts the figure columns by value. The amount columns are shown afterwards as amounts (at
// most two decimals, thousands commas), so print and export carry that form too; the rate
// column keeps the server's texts, because a rate cut to two decimals is a different rate.
// A cell that does not read as a number (an empty one) keeps its text and goes after the
// numbers in either direction.
#pragma once

#include "ui/grid.h"

#include <optional>
#include <string>

// The report that the grid shows: 0 none yet, 1 the summary, 2 the detail.
enum BranchReportMode { noBranchReport = 0, buySellSummary = 1, buySellDetail = 2 };

class BranchReportSort {
  public:
    enum class Column { text, amount, rate };

    explicit BranchReportSort(int reportMode = noBranchReport) : mode(reportMode) {}
    void setReportMode(int reportMode) { mode = reportMode; }

    // Summary: the amounts, counts and profits from column 2 on. Detail: the rate in
    // column 5, the amounts and the profit after it.
    Column columnOf(int col) const;
    // A grid of `rows` rows (the header row included) sorts only with two data rows or more.
    static bool canSort(int rows) { return rows >= 3; }
    // The comparison sortRows gets for `col`; it swaps the cells itself for descending order,
    // so the comparison knows the direction to keep non-numbers last.
    ui::StringGrid::CellLess lessFor(int col, bool ascending) const;

    // The value of a figure cell; none for a cell that does not read as a number.
    static std::optional<double> valueOf(const std::string& cell);
    // An amount cell as it is shown after sorting; a non-number keeps its text.
    static std::string sortedText(const std::string& cell);

    // Hangs the sort on `grid`'s header clicks; the hooks refer to this object, which the
    // window keeps for as long as the grid.
    void attach(ui::StringGrid& grid);
    // The grid's may-sort and after-sort steps.
    bool gridCanSort(const ui::StringGrid& grid, int col, bool ascending,
                     ui::StringGrid::CellLess& less) const;
    void gridClickSort(ui::StringGrid& grid, int col) const;

  private:
    int mode;
};
