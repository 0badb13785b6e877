/*
 * Tests that BranchReportSort, once attached to a string grid, reorders the data rows under the
 * header row when a header section is clicked, according to the report mode it was given. A table
 * of cases builds a grid, sends clicks and compares one column's texts, and also checks that row 0
 * never moves. Amount columns sort by value and are rewritten with comma grouping, rounded to two
 * decimals; rate and text columns keep their texts. Empty or non-numeric cells go last whichever
 * way the sort runs. Further tests cover the column kinds, the parsing of cell values, and a mode
 * switch after a sort.
 */
#include "client/reports/branch_report_sort.h"

#include <QHeaderView>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A grid of the detail or the summary, filled with the given rows (all columns), sorted by
// header clicks as the window's grid is.
struct ReportGrid {
    // Row 0 gets the texts h0, h1, … so the check in the case loop can prove the header row was
    // not sorted with the data.
    ReportGrid(int mode, const std::vector<QStringList>& rows) : sort(mode) {
        // Nine columns match the texts built by detail(), and eight match those built by
        // summary().
        int cols = mode == buySellDetail ? 9 : 8;
        grid.setColCount(cols);
        for (int c = 0; c < cols; c++) grid.setCell(c, 0, QString("h%1").arg(c));
        for (const QStringList& row : rows) grid.addRow(row);
        sort.attach(grid);
    }
    // Emits the signal that a header click sends, so no mouse event is needed.
    void click(int col) { Q_EMIT grid.horizontalHeader()->sectionClicked(col); }
    QStringList column(int col) const {
        QStringList texts;
        // Starts at row 1 so that only data rows are compared.
        for (int r = 1; r < grid.rowCount(); r++) texts.append(grid.cell(col, r));
        return texts;
    }
    ui::StringGrid grid;
    BranchReportSort sort;
};

// A detail row whose rate, from amount and number differ.
QStringList detail(const QString& number, const QString& rate, const QString& amount) {
    // Only the number (column 2), rate (column 5) and amount (column 6) vary between rows, and the
    // cases click or read exactly those columns.
    return {"1", "2026-12-13", number, "USD", "HKD", rate, amount, "100", "1.5"};
}

QStringList summary(const QString& name, const QString& bought, const QString& count) {
    // The name is in column 1, the bought amount in column 2 and the count in column 3; every
    // later column is 0.
    return {"1", name, bought, count, "0", "0", "0", "0"};
}

// A case clicks col a given number of times, then reads shownCol. When the two differ, the case
// shows that whole rows moved together with the sorted cell.
struct SortCase {
    const char* what;
    int mode;
    std::vector<QStringList> rows;
    int col;
    int clicks;
    int shownCol;           // the column whose texts are checked
    QStringList expected;   // its texts after the clicks
};

}  // namespace

TEST(BranchReportSort, HeaderClicksSortTheReportColumns) {
    // One click sorts in ascending order and a second reverses it. For example, amounts "abc",
    // "1,5,0" and "2" become 2, 150 and no value, since commas are dropped. The result is
    // therefore "2", "150", "abc".
    const std::vector<SortCase> cases = {
        {"one data row does not sort, nor is it rewritten", buySellDetail,
         {detail("A", "7.8", "1234.567")}, 6, 1, 6, {"1234.567"}},
        {"amounts sort by value and show two decimals with commas", buySellDetail,
         {detail("A", "7.8", "1234.567"), detail("B", "7.8", "99.5"),
          detail("C", "7.8", "100000")},
         6, 1, 6, {"99.50", "1,234.57", "100,000"}},
        {"the rows move with their amounts", buySellDetail,
         {detail("A", "7.8", "1234.567"), detail("B", "7.8", "99.5"),
          detail("C", "7.8", "100000")},
         6, 1, 2, {"B", "A", "C"}},
        {"a second click reverses", buySellDetail,
         {detail("A", "7.8", "1234.567"), detail("B", "7.8", "99.5"),
          detail("C", "7.8", "100000")},
         6, 2, 2, {"C", "A", "B"}},
        {"rates sort by value and keep their texts", buySellDetail,
         {detail("A", "7.8", "1"), detail("B", "0.091234", "2"), detail("C", "12.5", "3")},
         5, 1, 5, {"0.091234", "7.8", "12.5"}},
        {"rates sorted twice are still the server's texts", buySellDetail,
         {detail("A", "7.8", "1"), detail("B", "0.091234", "2"), detail("C", "12.5", "3")},
         5, 2, 5, {"12.5", "7.8", "0.091234"}},
        {"an empty amount keeps its text and goes last", buySellDetail,
         {detail("A", "7.8", ""), detail("B", "7.8", "5"), detail("C", "7.8", "-3")},
         6, 1, 6, {"-3", "5", ""}},
        {"last in descending order too", buySellDetail,
         {detail("A", "7.8", ""), detail("B", "7.8", "5"), detail("C", "7.8", "-3")},
         6, 2, 6, {"5", "-3", ""}},
        {"a text that is no number never throws", buySellDetail,
         {detail("A", "x", "abc"), detail("B", "7.8", "1,5,0"), detail("C", "7.8", "2")},
         6, 1, 6, {"2", "150", "abc"}},
        {"a rate that is no number goes after the rates", buySellDetail,
         {detail("A", "x", "1"), detail("B", "7.8", "2"), detail("C", "0.5", "3")},
         5, 1, 5, {"0.5", "7.8", "x"}},
        {"text columns sort as text and stay as they are", buySellDetail,
         {detail("B", "7.8", "1.001"), detail("A", "7.8", "2")}, 2, 1, 6, {"2", "1.001"}},
        {"summary: the counts sort as numbers", buySellSummary,
         {summary("USD", "10", "9"), summary("HKD", "20", "10"), summary("EUR", "30", "100")},
         3, 1, 1, {"USD", "HKD", "EUR"}},
        {"summary: the amounts from column 2 on are rewritten", buySellSummary,
         {summary("USD", "5000.125", "9"), summary("HKD", "20", "10")}, 2, 1, 2,
         {"20", "5,000.13"}},
    };
    for (const SortCase& c : cases) {
        SCOPED_TRACE(c.what);
        ReportGrid report(c.mode, c.rows);
        // Repeated clicks on the same column alternate the direction, so clicks == 2 gives
        // descending order.
        for (int i = 0; i < c.clicks; i++) report.click(c.col);
        EXPECT_EQ(report.column(c.shownCol), c.expected);
        EXPECT_EQ(report.grid.cell(c.shownCol, 0), QString("h%1").arg(c.shownCol))
            << "the header row stays on top";
    }
}

TEST(BranchReportSort, ColumnsAndCellValues) {
    // Before any report is chosen, every column counts as text.
    BranchReportSort sort(noBranchReport);
    EXPECT_EQ(sort.columnOf(6), BranchReportSort::Column::text) << "no report yet";
    sort.setReportMode(buySellDetail);
    EXPECT_EQ(sort.columnOf(4), BranchReportSort::Column::text);
    EXPECT_EQ(sort.columnOf(5), BranchReportSort::Column::rate);
    EXPECT_EQ(sort.columnOf(8), BranchReportSort::Column::amount);
    sort.setReportMode(buySellSummary);
    EXPECT_EQ(sort.columnOf(1), BranchReportSort::Column::text);
    EXPECT_EQ(sort.columnOf(2), BranchReportSort::Column::amount);
    EXPECT_EQ(sort.columnOf(7), BranchReportSort::Column::amount);

    // valueOf returns no value for empty or blank text and for a figure beyond double range, such
    // as 1e999. Commas are ignored, so "1,234.5" gives 1234.5.
    EXPECT_FALSE(BranchReportSort::valueOf("").has_value()) << "an empty cell is no 0";
    EXPECT_FALSE(BranchReportSort::valueOf("  ").has_value());
    EXPECT_FALSE(BranchReportSort::valueOf("1e999").has_value());
    EXPECT_EQ(BranchReportSort::valueOf("1,234.5"), 1234.5);
    EXPECT_EQ(BranchReportSort::sortedText(""), "");
    EXPECT_EQ(BranchReportSort::sortedText("n/a"), "n/a");
    // -1234.005 is rounded to two places and grouped, giving -1,234.01. Text that is not a number
    // is returned unchanged.
    EXPECT_EQ(BranchReportSort::sortedText("-1234.005"), "-1,234.01");
}

TEST(BranchReportSort, AReportReplacedAfterSortingSortsAfresh) {
    ReportGrid report(buySellDetail,
                      {detail("A", "7.8", "3"), detail("B", "7.8", "1"), detail("C", "7.8", "2")});
    // The amounts 3, 1 and 2 sort to 1, 2, 3, so the numbers read B, C, A.
    report.click(6);
    EXPECT_EQ(report.column(2), (QStringList{"B", "C", "A"}));
    // The window switches to the summary: its column 5 is an amount, not a rate.
    report.sort.setReportMode(buySellSummary);
    // A row count of 1 keeps the header row and drops every data row.
    report.grid.setRowCount(1);
    report.grid.addRow(summary("USD", "1", "2.5"));
    report.grid.addRow(summary("HKD", "2", "1.25"));
    // The USD row's column 5 becomes "1234.5" while HKD's stays "0". The sort then reads the
    // column as a summary amount, giving "0" and "1,234.50".
    report.grid.setCell(5, 1, "1234.5");
    report.click(5);
    EXPECT_EQ(report.column(5), (QStringList{"0", "1,234.50"}));
}
