// A grid of strings in the system's way: row 0 is the header row, cells are addressed column
// first (cell(col, row)), and column widths are data that the windows read back (for the
// printed width of a list) - a width of 0 or 1 is a real width, used for hidden and id columns.
// When the user may size columns, a dragged width is that same data, so print and export
// follow what the user sees.
#pragma once

#include "ui/controls.h"

#include <QColor>
#include <QStringList>
#include <QTableView>

#include <functional>
#include <vector>

namespace ui {

class GridModel;

// A block of cells, in grid rows (row 0 is the header).
struct GridRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct CellState {
    bool selected = false;
    bool focused = false;
    bool fixed = false;   // the header row
};

class StringGrid : public QTableView {
    Q_OBJECT
  public:
    enum class SelectMode { Row, MultiRow, Cell };

    explicit StringGrid(QWidget* parent = nullptr);
    ~StringGrid() override;

    // Rows including the header row (at least 1), and columns.
    int rowCount() const;
    void setRowCount(int rows);
    int colCount() const;
    void setColCount(int cols);

    QString cell(int col, int row) const;
    void setCell(int col, int row, const QString& text);
    QStringList rowTexts(int row) const;
    void setRowTexts(int row, const QStringList& texts);
    // Appends a data row and returns its number.
    int addRow(const QStringList& texts = {});
    // A new empty row before `row` (1..rowCount()); later rows move down.
    void insertRow(int row);
    void removeRow(int row);

    int colWidth(int col) const;
    void setColWidth(int col, int width);
    // The sum of all column widths.
    int totalWidth() const;
    int defaultRowHeight() const { return rowHeight; }
    void setDefaultRowHeight(int height);
    // Alignment of a column's data cells (left unless set).
    void setColAlignment(int col, Qt::Alignment alignment);
    QColor fixedColour() const { return fixedColor; }
    void setFixedColour(const QColor& colour);

    void setSelectMode(SelectMode mode);
    SelectMode selectMode() const { return mode; }
    // The current cell; row 0 when there is no data row.
    int row() const;
    int col() const;
    // Makes `row` current and selects it (the only selected row in row mode).
    void setRow(int row);
    void setCurrentCell(int col, int row);
    // The selected block (rows and columns spanned by the selection); the current cell when
    // nothing is selected; all zero when the grid has no data row.
    GridRect selection() const;
    std::vector<int> selectedRows() const;
    // Adds rows first..last to the selection (multi-row mode), or selects them.
    void selectRows(int first, int last);

    using CellLess = std::function<bool(const QString&, const QString&)>;
    // Sorts the data rows by a column, stably; `less` compares two cells (by default as
    // numbers when both read as numbers, commas allowed, otherwise as text). Descending
    // order calls `less` with the cells swapped.
    void sortRows(int col, bool ascending, const CellLess& less = {});
    // Whether a click on a header cell sorts by its column (again: the other way round).
    void setSortOnHeaderClick(bool on) { sortOnClick = on; }
    // Cells the user types into (double click, F2 or typing on the current cell); none
    // unless set. A cell that may not be selected is never edited.
    void setCellEditing(std::function<bool(int col, int row)> editable);
    // Puts what is being typed into a cell into the cell, as leaving the cell would.
    void commitEdit();
    // Whether the user may drag column borders. Columns of width 0 or 1 (hidden and id
    // columns) never follow a drag, so a drag cannot reveal them; a dragged column keeps
    // at least minDraggedWidth, so a drag cannot hide one either.
    void setColSizing(bool on);
    bool colSizing() const { return userSizing; }
    static constexpr int minDraggedWidth = 8;

    // Owner drawing: return true when the cell has been drawn, false for the default drawing.
    // Called for the header cells (row 0, fixed) as well. Must not show dialogs.
    std::function<bool(QPainter& painter, const QRect& rect, int col, int row, CellState state)>
        onDrawCell;
    // Which data cells the user may select (null: every one); read whenever the view asks.
    std::function<bool(int col, int row)> canSelectCell;
    // Which of them the user may type into; set through setCellEditing.
    std::function<bool(int col, int row)> canEditCell;
    // Before a header click sorts: false leaves the rows as they are. May set `less` to the
    // column's own comparison (called as sortRows calls it).
    std::function<bool(int col, bool ascending, CellLess& less)> onCanSort;
    // After a header click has sorted the rows by `col`.
    std::function<void(int col, bool ascending)> onClickSort;
    // A click on a header cell (after the sort, when sorting on clicks).
    std::function<void(int col)> onHeaderClick;
    // The current cell moved (by the user or by setRow / setCurrentCell).
    std::function<void(int col, int row)> onSelectCell;
    // A double click on a data cell.
    std::function<void()> onDblClick;
    KeyHandler onKeyDown;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    friend class GridDelegate;
    friend class GridHeader;
    bool drawCell(QPainter& painter, const QRect& rect, int col, int row, CellState state) const;
    void applyWidths();
    void keepCurrentRow();
    void headerClicked(int col);
    void sectionDragged(int col, int newSize);
    void applySizing(int col);

    GridModel* cells;
    std::vector<int> widths;
    int rowHeight = 24;
    QColor fixedColor;
    SelectMode mode = SelectMode::Row;
    bool sortOnClick = false;
    bool userSizing = false;
    bool sizing = false;   // our own resizeSection calls, not the user's drags
    int sortedCol = -1;
    bool sortedAscending = true;
    bool quiet = false;
};

}  // namespace ui
