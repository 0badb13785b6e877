/*
 * Exercises ui::StringGrid the way a list window uses it: row 0 holds the column headings, data
 * rows start at 1, and cells are addressed as (col, row). The ListGrid fixture builds three
 * columns of widths 1, 100 and 120. fill() adds three rows whose codes B, A, C and amounts
 * 1,000.50, 20, 300 are out of order, so any sort visibly moves them. The tests cover cell access
 * and widths, row insertion and removal, the three selection modes, header-click sorting and its
 * hooks, owner drawing, per-cell editing, and header drags driven by synthesized mouse events.
 */
#include "ui/grid.h"

#include "support/modal.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPainter>

#include "support/print.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using testing_ui::pressKeyOn;

namespace {

// A list window's grid: hidden oid column of width 1, a code column, an amount column.
struct ListGrid : ::testing::Test {
    void SetUp() override {
        grid.setColCount(3);
        grid.setCell(0, 0, "ID");
        grid.setCell(1, 0, "编号");
        grid.setCell(2, 0, "金额");
        grid.setColWidth(0, 1);
        grid.setColWidth(1, 100);
        // Setting 0 and then 120 checks that a column set to width 0 takes a real width again.
        grid.setColWidth(2, 0);
        grid.setColWidth(2, 120);
        grid.resize(400, 300);
    }
    void fill() {
        grid.addRow({"17", "B", "1,000.50"});
        grid.addRow({"9", "A", "20"});
        grid.addRow({"30", "C", "300"});
    }
    ui::StringGrid grid;
};

}  // namespace

TEST_F(ListGrid, HeaderRowCellsAndWidths) {
    // With only the header row, rowCount is 1, row() is 0 and the selection starts at row 0.
    EXPECT_EQ(grid.rowCount(), 1);
    EXPECT_EQ(grid.row(), 0) << "no data row, nothing selected";
    EXPECT_EQ(grid.selection().top, 0);
    // The header row's texts double as the model's horizontal header data, which the QHeaderView
    // shows.
    EXPECT_EQ(grid.model()->headerData(1, Qt::Horizontal).toString(), "编号");

    fill();
    EXPECT_EQ(grid.rowCount(), 4);
    EXPECT_EQ(grid.cell(1, 2), "A");
    EXPECT_EQ(grid.rowTexts(3), (QStringList{"30", "C", "300"}));
    EXPECT_EQ(grid.row(), 1) << "a grid with data rows has row 1 chosen";
    // Out-of-range cells, column 5 or row 9, read as empty strings rather than failing.
    EXPECT_EQ(grid.cell(5, 1), "");
    EXPECT_EQ(grid.cell(0, 9), "");

    EXPECT_EQ(grid.colWidth(0), 1);
    EXPECT_EQ(grid.horizontalHeader()->sectionSize(0), 1);
    grid.setColWidth(0, 0);
    EXPECT_EQ(grid.colWidth(0), 0);
    EXPECT_EQ(grid.horizontalHeader()->sectionSize(0), 0);
    // totalWidth sums the column widths: 0 + 100 + 120 = 220 once the id column is set to 0.
    EXPECT_EQ(grid.totalWidth(), 220);

    grid.setRowCount(1);
    EXPECT_EQ(grid.rowCount(), 1);
    EXPECT_EQ(grid.cell(1, 0), "编号") << "clearing the rows keeps the header";
    EXPECT_EQ(grid.row(), 0);
}

TEST_F(ListGrid, InsertAndRemoveRows) {
    fill();
    // insertRow(2) adds an empty row and pushes "A" from row 2 to row 3; removeRow(1) drops B's
    // row, bringing A back to row 2, while row 0 and row 9 are left alone and the count stays 4.
    grid.insertRow(2);
    EXPECT_EQ(grid.rowCount(), 5);
    EXPECT_EQ(grid.rowTexts(2), (QStringList{"", "", ""}));
    EXPECT_EQ(grid.cell(1, 3), "A");
    grid.removeRow(1);
    EXPECT_EQ(grid.cell(1, 2), "A");
    grid.removeRow(0);   // the header cannot go
    grid.removeRow(9);
    EXPECT_EQ(grid.rowCount(), 4);
    EXPECT_EQ(grid.cell(0, 0), "ID");
}

TEST_F(ListGrid, RowMultiRowAndCellSelection) {
    fill();
    std::vector<std::pair<int, int>> selected;
    // onSelectCell receives (col, row) whenever the current cell changes, here through setRow and
    // the Up key.
    grid.onSelectCell = [&](int col, int row) { selected.push_back({col, row}); };

    grid.setRow(3);
    EXPECT_EQ(grid.row(), 3);
    EXPECT_EQ(grid.selectedRows(), std::vector<int>{3});
    EXPECT_EQ(grid.selection().top, 3);
    ASSERT_FALSE(selected.empty());
    EXPECT_EQ(selected.back().second, 3);
    pressKeyOn(grid, Qt::Key_Up);
    EXPECT_EQ(grid.row(), 2);
    EXPECT_EQ(grid.selectedRows(), std::vector<int>{2});

    grid.setSelectMode(ui::StringGrid::SelectMode::MultiRow);
    grid.setRow(1);
    // In MultiRow mode selectRows adds row 3 to the chosen row 1; selection() reports the bounding
    // rows, top 1 to bottom 3, even though row 2 is not selected.
    grid.selectRows(3, 3);
    EXPECT_EQ(grid.selectedRows(), (std::vector<int>{1, 3}));
    ui::GridRect box = grid.selection();
    EXPECT_EQ(box.top, 1);
    EXPECT_EQ(box.bottom, 3);

    grid.setSelectMode(ui::StringGrid::SelectMode::Cell);
    // setCurrentCell takes (col, row), so this selects the single cell at column 2, row 2, and
    // col() follows it.
    grid.setCurrentCell(2, 2);
    box = grid.selection();
    EXPECT_EQ(box.left, 2);
    EXPECT_EQ(box.right, 2);
    EXPECT_EQ(box.top, 2);
    EXPECT_EQ(grid.col(), 2);
}

TEST_F(ListGrid, HeaderClicksSortDataRows) {
    fill();
    std::vector<int> clicked;
    grid.onHeaderClick = [&](int col) { clicked.push_back(col); };
    // With sorting on, each header click calls onHeaderClick and also sorts rows 1 onward.
    grid.setSortOnHeaderClick(true);

    Q_EMIT grid.horizontalHeader()->sectionClicked(2);
    EXPECT_EQ(clicked, std::vector<int>{2});
    // Amounts compare as numbers: 20 < 300 < 1000.5 puts "20" at row 1 and "1,000.50" at row 3,
    // where text order would put "1,000.50" first; the header row stays put.
    EXPECT_EQ(grid.cell(2, 1), "20") << "amounts sort by value, commas and all";
    EXPECT_EQ(grid.cell(2, 3), "1,000.50");
    EXPECT_EQ(grid.cell(1, 0), "编号");

    Q_EMIT grid.horizontalHeader()->sectionClicked(2);
    EXPECT_EQ(grid.cell(2, 1), "1,000.50") << "a second click sorts the other way";

    // sortRows with a descending comparison of codes puts C at row 1.
    grid.sortRows(1, true, [](const QString& a, const QString& b) { return a > b; });
    EXPECT_EQ(grid.cell(1, 1), "C");
}

TEST_F(ListGrid, OwnerDrawingSeesHeaderAndDataCells) {
    fill();
    grid.setRow(2);
    std::set<std::pair<int, int>> drawn;
    bool headerFixed = false;
    bool selectedSeen = false;
    // The handler is called for header and data cells with each cell's state; state.fixed marks
    // the header and state.selected marks row 2, chosen by setRow(2). grab() paints the grid, so
    // the handler has run before the checks.
    grid.onDrawCell = [&](QPainter& painter, const QRect& rect, int col, int row,
                          ui::CellState state) {
        drawn.insert({col, row});
        if (row == 0) headerFixed = state.fixed;
        if (row == 2 && state.selected) selectedSeen = true;
        painter.fillRect(rect, row == 0 ? grid.fixedColour() : Qt::white);
        return true;
    };
    grid.show();
    QImage picture = grid.grab().toImage();
    EXPECT_TRUE(drawn.count({1, 0}));
    EXPECT_TRUE(drawn.count({2, 3}));
    EXPECT_TRUE(headerFixed);
    EXPECT_TRUE(selectedSeen);
    EXPECT_FALSE(picture.isNull());
}

TEST_F(ListGrid, OnlyTheCellsAllowedAreSelectedAndTypedInto) {
    fill();
    grid.setSelectMode(ui::StringGrid::SelectMode::Cell);
    // Only row 2 may be selected and only column 2 may be edited; the flags below show that a cell
    // is editable only where both hold.
    grid.canSelectCell = [](int, int row) { return row == 2; };
    grid.setCellEditing([](int col, int) { return col == 2; });
    grid.show();
    QAbstractItemModel* model = grid.model();
    // Model row r is grid row r + 1, because row 0 lives in the header data: model (0,2) is grid
    // row 1, which may not be selected, so it gets neither flag; (1,1) is row 2, column 1, and
    // (1,2) is row 2, column 2, the only editable cell.
    EXPECT_FALSE(model->flags(model->index(0, 2)).testFlag(Qt::ItemIsSelectable));
    EXPECT_FALSE(model->flags(model->index(0, 2)).testFlag(Qt::ItemIsEditable));
    EXPECT_FALSE(model->flags(model->index(1, 1)).testFlag(Qt::ItemIsEditable));
    EXPECT_TRUE(model->flags(model->index(1, 2)).testFlag(Qt::ItemIsEditable));

    // Typed into the current cell, and in the cell once committed.
    grid.setCurrentCell(2, 2);
    grid.setFocus();
    // F2 opens a QLineEdit on the viewport; its text reaches the cell only at commitEdit, hence
    // "20" before it and "7.75" after.
    pressKeyOn(grid, Qt::Key_F2);
    QLineEdit* editor = grid.viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText("7.75");
    EXPECT_EQ(grid.cell(2, 2), "20");
    grid.commitEdit();
    EXPECT_EQ(grid.cell(2, 2), "7.75");
    // A cell that may not be selected is not edited.
    grid.setCurrentCell(2, 1);
    // Row 1 may not be selected, so F2 opens no editor and commitEdit leaves "1,000.50" as it was.
    pressKeyOn(grid, Qt::Key_F2);
    grid.commitEdit();
    EXPECT_EQ(grid.cell(2, 1), "1,000.50");
}

TEST_F(ListGrid, SortHooksDecideCompareAndFollowTheSort) {
    fill();
    grid.setSortOnHeaderClick(true);
    bool allow = false;
    std::vector<std::pair<int, bool>> asked;
    std::vector<std::pair<int, bool>> sorted;
    // The hook gets the column, the direction and a comparison it may replace; returning false
    // refuses the sort, and onClickSort hears only the sorts that ran.
    grid.onCanSort = [&](int col, bool ascending, ui::StringGrid::CellLess& less) {
        asked.push_back({col, ascending});
        // Codes in reverse alphabetical order, to tell the hook's comparison from the default.
        if (col == 1) less = [](const QString& a, const QString& b) { return a > b; };
        return allow;
    };
    grid.onClickSort = [&](int col, bool ascending) { sorted.push_back({col, ascending}); };

    Q_EMIT grid.horizontalHeader()->sectionClicked(2);
    // The refused click leaves the rows in fill order and records nothing, and the next allowed
    // click on column 2 is still ascending.
    EXPECT_EQ(grid.cell(2, 1), "1,000.50") << "a refused sort leaves the rows";
    EXPECT_TRUE(sorted.empty());

    allow = true;
    Q_EMIT grid.horizontalHeader()->sectionClicked(2);
    EXPECT_EQ(grid.cell(2, 1), "20");
    Q_EMIT grid.horizontalHeader()->sectionClicked(1);
    // The hook's reversed comparison makes ascending come out C, B, A; the second click asks
    // descending and the same comparison is swapped, putting A first.
    EXPECT_EQ(grid.cell(1, 1), "C") << "the hook's comparison is used";
    Q_EMIT grid.horizontalHeader()->sectionClicked(1);
    EXPECT_EQ(grid.cell(1, 1), "A") << "and swapped for the second click";
    EXPECT_EQ(asked, (std::vector<std::pair<int, bool>>{{2, true}, {2, true}, {1, true}, {1, false}}))
        << "a refused sort does not count as the first click";
    EXPECT_EQ(sorted, (std::vector<std::pair<int, bool>>{{2, true}, {1, true}, {1, false}}));

    // A comparison that throws leaves the rows as they were.
    EXPECT_THROW(grid.sortRows(2, true, [](const QString&, const QString&) -> bool {
        throw std::runtime_error("bad");
    }),
                 std::runtime_error);
    // After the throw the rows keep the order of the last sort, with A's row at row 1.
    EXPECT_EQ(grid.rowTexts(1), (QStringList{"9", "A", "20"}));
    EXPECT_EQ(grid.rowCount(), 4);

    // New rows in place of rows sorted ascending: the next click on that column sorts
    // ascending again, not the other way round.
    Q_EMIT grid.horizontalHeader()->sectionClicked(1);
    ASSERT_EQ(sorted.back(), std::make_pair(1, true));
    // setRowCount(1) and fill() replace the rows after an ascending sort on column 1, and the next
    // click on that column is still (1, true), with the hook's comparison putting C first.
    grid.setRowCount(1);
    fill();
    Q_EMIT grid.horizontalHeader()->sectionClicked(1);
    EXPECT_EQ(sorted.back(), std::make_pair(1, true));
    EXPECT_EQ(grid.cell(1, 1), "C");
}

namespace {

// A drag on the header with the left button, from x to x + dx.
void dragHeader(ui::StringGrid& grid, int x, int dx) {
    // The events go to the header's viewport, where QHeaderView reads mouse input, so x is in
    // viewport coordinates.
    QWidget* port = grid.horizontalHeader()->viewport();
    QPoint from(x, port->height() / 2);
    QPoint to(x + dx, from.y());
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // The event's button is always Left; the buttons held are Left during the press and the
        // moves, and none at release, as Qt reports a button that was just released.
        QMouseEvent event(type, QPointF(at), QPointF(port->mapToGlobal(at)), Qt::LeftButton,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(port, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    // A half-way move is sent before the move to the end point.
    send(QEvent::MouseMove, from + QPoint(dx / 2, 0), Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// The x of the border after column `col`, just inside it.
int borderAfter(ui::StringGrid& grid, int col) {
    QHeaderView* header = grid.horizontalHeader();
    // The column's last pixel; for example, column 1 placed at 1 with width 100 gives 1 + 100 - 1
    // = 100 when the grid is not scrolled.
    return header->sectionViewportPosition(col) + header->sectionSize(col) - 1;
}

}  // namespace

TEST_F(ListGrid, DraggedWidthsAreTheGridsWidths) {
    fill();
    grid.show();
    // With sizing off the drag changes nothing; after setColSizing(true) the same 40-pixel drag
    // gives 100 + 40 = 140 in both colWidth and the header section.
    dragHeader(grid, borderAfter(grid, 1), 40);
    EXPECT_EQ(grid.colWidth(1), 100) << "columns are fixed unless sizing is on";

    grid.setColSizing(true);
    dragHeader(grid, borderAfter(grid, 1), 40);
    EXPECT_EQ(grid.colWidth(1), 140);
    EXPECT_EQ(grid.horizontalHeader()->sectionSize(1), 140);
    EXPECT_EQ(grid.totalWidth(), 1 + 140 + 120) << "the width that print reads";

    // Dragging column 2's border 200 pixels left would take it below zero; it stops at
    // minDraggedWidth instead.
    dragHeader(grid, borderAfter(grid, 2), -200);
    EXPECT_EQ(grid.colWidth(2), ui::StringGrid::minDraggedWidth) << "a drag cannot hide a column";

    // The id column (width 1) lies under the left edge of column 1.
    dragHeader(grid, 1, 60);
    EXPECT_EQ(grid.colWidth(0), 1);
    EXPECT_EQ(grid.horizontalHeader()->sectionSize(0), 1);

    // A hidden column of width 0 between two others: its border is column 3's left edge.
    grid.setColCount(4);
    grid.setColWidth(2, 0);
    grid.setColWidth(3, 80);
    int edge = grid.horizontalHeader()->sectionViewportPosition(3);
    // Drags at the edge and one pixel inside it neither reveal column 2 nor change column 1's 140.
    dragHeader(grid, edge, 60);
    dragHeader(grid, edge + 1, 60);
    EXPECT_EQ(grid.colWidth(2), 0) << "a drag never reveals a hidden column";
    EXPECT_EQ(grid.horizontalHeader()->sectionSize(2), 0);
    EXPECT_EQ(grid.colWidth(1), 140);

    grid.setColWidth(2, 50);
    // After setColWidth(2, 50) the column takes drags again: 50 + 10 = 60.
    dragHeader(grid, borderAfter(grid, 2), 10);
    EXPECT_EQ(grid.colWidth(2), 60) << "a column given a real width can be sized again";
}
