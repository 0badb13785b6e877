/*
 * Shows a table of strings whose cells, header row included, are kept in GridModel: grid row 0 is
 * drawn by the horizontal header, and grid row r > 0 is the model's row r - 1. GridDelegate paints
 * data cells and GridHeader paints header cells, and both first offer the cell to
 * StringGrid::drawCell, which falls back to the default painting. Column widths live in `widths`
 * and are pushed to the header with `sizing` set, so that sectionDragged can tell the user's drags
 * from the grid's own resizes. Changes to the rows run with `quiet` set, so onSelectCell is not
 * called while rows shift, and keepCurrentRow then makes row 1 current if no cell is current. A
 * header click runs onCanSort, sortRows, onClickSort and then onHeaderClick.
 */
#include "ui/grid.h"

#include "records/format.h"
#include "ui/guard.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cstdio>
#include <map>

#include <set>

namespace ui {

// The cells, row 0 included: row 0 is shown by the horizontal header, grid row r > 0 is the
// model's row r - 1.
class GridModel : public QAbstractTableModel {
  public:
    // The header row always exists, so `cells` never drops below one line and the model's row
    // count is never negative.
    explicit GridModel(StringGrid* grid) : QAbstractTableModel(grid), grid(grid) { cells.resize(1); }

    int rowCount(const QModelIndex& parent = {}) const override {
        // The header line is not a model row: 4 lines in `cells` give 3 model rows.
        return parent.isValid() ? 0 : static_cast<int>(cells.size()) - 1;
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : cols;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        if (role == Qt::DisplayRole || role == Qt::EditRole) return text(index.column(), index.row() + 1);
        if (role == Qt::TextAlignmentRole) {
            auto it = alignments.find(index.column());
            // Only horizontal bits are stored (see setColAlignment), so vertical centring is added
            // here; columns never set are left-aligned.
            Qt::Alignment horizontal = it != alignments.end() ? it->second : Qt::AlignLeft;
            return QVariant::fromValue(horizontal | Qt::AlignVCenter);
        }
        return {};
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return text(section, 0);
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        const int col = index.column();
        const int row = index.row() + 1;
        Qt::ItemFlags flags = Qt::ItemIsEnabled;
        // A cell that may not be selected gets only the enabled flag, so it is never editable
        // either, whatever canEditCell says.
        if (grid->canSelectCell && !grid->canSelectCell(col, row)) return flags;
        flags |= Qt::ItemIsSelectable;
        if (grid->canEditCell && grid->canEditCell(col, row)) flags |= Qt::ItemIsEditable;
        return flags;
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (!index.isValid() || role != Qt::EditRole) return false;
        setText(index.column(), index.row() + 1, value.toString());
        return true;
    }


    QString text(int col, int row) const {
        // Out-of-range cells read as empty. Lines may also be shorter than `cols`, since setText
        // only pads them when a cell is written.
        if (row < 0 || row >= static_cast<int>(cells.size()) || col < 0 || col >= cols) return {};
        const QStringList& line = cells[row];
        return col < line.size() ? line[col] : QString();
    }

    void setText(int col, int row, const QString& value) {
        if (row < 0 || row >= static_cast<int>(cells.size()) || col < 0 || col >= cols) return;
        QStringList& line = cells[row];
        while (line.size() <= col) line.append(QString());
        line[col] = value;
        // Row 0 lives in the header, which has its own change signal.
        if (row == 0) {
            Q_EMIT headerDataChanged(Qt::Horizontal, col, col);
        } else {
            QModelIndex at = index(row - 1, col);
            Q_EMIT dataChanged(at, at);
        }
    }

    void setRows(int rows) {
        int now = static_cast<int>(cells.size());
        if (rows > now) {
            // Grid rows now..rows-1 are model rows now-1..rows-2. For example, growing from 1 line
            // (header only) to 4 inserts model rows 0..2. Callers keep `rows` at least 1.
            beginInsertRows({}, now - 1, rows - 2);
            cells.resize(rows);
            endInsertRows();
        } else if (rows < now) {
            // Shrinking from 5 lines to 2 removes model rows 1..3.
            beginRemoveRows({}, rows - 1, now - 2);
            cells.resize(rows);
            endRemoveRows();
        }
    }

    void setCols(int count) {
        if (count > cols) {
            beginInsertColumns({}, cols, count - 1);
            cols = count;
            endInsertColumns();
        } else if (count < cols) {
            // Lines are cut to the new width so that text in dropped columns does not reappear if
            // the columns are added back.
            beginRemoveColumns({}, count, cols - 1);
            cols = count;
            for (QStringList& line : cells) {
                if (line.size() > cols) line.resize(cols);
            }
            endRemoveColumns();
        }
    }

    void insertAt(int row) {
        // `row` is a grid row of at least 1, so the new line goes in at `cells[row]`, which is
        // model row row - 1.
        beginInsertRows({}, row - 1, row - 1);
        cells.insert(cells.begin() + row, QStringList());
        endInsertRows();
    }

    void removeAt(int row) {
        beginRemoveRows({}, row - 1, row - 1);
        cells.erase(cells.begin() + row);
        endRemoveRows();
    }

    // A cell missing from a short line compares as empty. Descending order swaps the arguments
    // rather than negating the result, so ties keep their order.
    void sortData(int col, bool ascending, const StringGrid::CellLess& less) {
        auto compare = [&](const QStringList& a, const QStringList& b) {
            QString x = col < a.size() ? a[col] : QString();
            QString y = col < b.size() ? b[col] : QString();
            return ascending ? less(x, y) : less(y, x);
        };
        // Sorted aside: a comparison that throws leaves the rows as they were.
        std::vector<QStringList> sorted(cells);
        // The sort starts after the first line, so the header row stays in place.
        std::stable_sort(sorted.begin() + 1, sorted.end(), compare);
        // Any row may have moved, so the model is reset; this clears the current index, which
        // sortRows restores through keepCurrentRow.
        beginResetModel();
        cells.swap(sorted);
        endResetModel();
    }

    std::vector<QStringList> cells;
    int cols = 0;
    std::map<int, Qt::Alignment> alignments;

  private:
    StringGrid* grid;
};

class GridDelegate : public QStyledItemDelegate {
  public:
    GridDelegate(StringGrid* grid) : QStyledItemDelegate(grid), grid(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        CellState state;
        state.selected = option.state.testFlag(QStyle::State_Selected);
        state.focused = option.state.testFlag(QStyle::State_HasFocus);
        // The model row is shifted by one to give the grid row the handler sees. A false result
        // falls back to the style's painting.
        if (grid->drawCell(*painter, option.rect, index.column(), index.row() + 1, state)) return;
        QStyledItemDelegate::paint(painter, option, index);
    }

  private:
    StringGrid* grid;
};

class GridHeader : public QHeaderView {
  public:
    GridHeader(StringGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid(grid) {}

  protected:
    void paintSection(QPainter* painter, const QRect& rect, int logical) const override {
        CellState state;
        state.fixed = true;
        // Header sections are grid row 0 and are marked fixed so the handler can draw them apart.
        if (grid->drawCell(*painter, rect, logical, 0, state)) return;
        QHeaderView::paintSection(painter, rect, logical);
    }

  private:
    StringGrid* grid;
};

namespace {

// Cells that read as numbers (amounts with commas included) sort by value, others as text.
bool naturalLess(const QString& a, const QString& b) {
    // Two cells compare as numbers only if both parse and neither is blank. For example, "900"
    // sorts before "1,200" by value, although it would follow it as text.
    double x = 0;
    double y = 0;
    bool numbers = true;
    try {
        x = parseAmount(a.trimmed().toStdString());
        y = parseAmount(b.trimmed().toStdString());
    } catch (const ConversionError&) {
        numbers = false;
    }
    // A blank cell never compares as a number, whatever parseAmount makes of it, so it falls back
    // to locale-aware text order.
    if (numbers && !a.trimmed().isEmpty() && !b.trimmed().isEmpty()) return x < y;
    return QString::localeAwareCompare(a, b) < 0;
}

}  // namespace

StringGrid::StringGrid(QWidget* parent) : QTableView(parent), cells(new GridModel(this)) {
    // The header is installed before the model, so it takes its section count and texts from
    // GridModel.
    setHorizontalHeader(new GridHeader(this));
    setModel(cells);
    setItemDelegate(new GridDelegate(this));
    fixedColor = palette().color(QPalette::Button);

    // Rows have a fixed height of rowHeight, and the header row is pinned to that same height.
    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(rowHeight);
    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(0);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setSectionsClickable(true);
    header->setFixedHeight(rowHeight);
    // No cell is editable until setCellEditing supplies a rule.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setSelectMode(SelectMode::Row);

    connect(header, &QHeaderView::sectionClicked, this, &StringGrid::headerClicked);
    // Every section resize arrives here, including the grid's own; sectionDragged sorts them out.
    connect(header, &QHeaderView::sectionResized, this,
            [this](int col, int, int newSize) { sectionDragged(col, newSize); });
    connect(this, &QTableView::doubleClicked, this, [this] { runHandler(onDblClick, window()); });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Calls from changes made with `quiet` set are dropped. The model row is shifted
                // by one to give the grid row.
                if (quiet || !current.isValid()) return;
                runHandler(onSelectCell, window(), current.column(), current.row() + 1);
            });
}

StringGrid::~StringGrid() = default;

int StringGrid::rowCount() const { return static_cast<int>(cells->cells.size()); }

void StringGrid::setRowCount(int rows) {
    // The header row can never be removed, so the count is clamped to at least 1.
    if (rows < 1) rows = 1;
    // Data cleared away for new rows: their first header click sorts ascending again.
    if (rows == 1) sortedCol = -1;
    quiet = true;
    cells->setRows(rows);
    // The widths are pushed to the header again after the model change, so the header keeps the
    // grid's widths.
    applyWidths();
    keepCurrentRow();
    quiet = false;
}

int StringGrid::colCount() const { return cells->cols; }

void StringGrid::setColCount(int cols) {
    if (cols < 0) cols = 0;
    quiet = true;
    cells->setCols(cols);
    // New columns start 64 wide, and dropped columns lose their widths. Growing from 1 column to 3
    // gives {w0, 64, 64}.
    widths.resize(cols, 64);
    applyWidths();
    // Each column's drag mode depends on its width, so it is set again for every column.
    for (int c = 0; c < cols; c++) applySizing(c);
    quiet = false;
}

QString StringGrid::cell(int col, int row) const { return cells->text(col, row); }

void StringGrid::setCell(int col, int row, const QString& text) { cells->setText(col, row, text); }

QStringList StringGrid::rowTexts(int row) const {
    QStringList texts;
    for (int c = 0; c < colCount(); c++) texts.append(cell(c, row));
    return texts;
}

void StringGrid::setRowTexts(int row, const QStringList& texts) {
    // Texts beyond colCount are ignored, and columns without a text keep their contents.
    for (int c = 0; c < colCount() && c < texts.size(); c++) setCell(c, row, texts[c]);
}

int StringGrid::addRow(const QStringList& texts) {
    // The current row count is the number the new row will get: a grid with only the header row
    // gets row 1.
    int row = rowCount();
    setRowCount(row + 1);
    setRowTexts(row, texts);
    return row;
}

void StringGrid::insertRow(int row) {
    // `row` may equal rowCount(), which appends an empty row at the end.
    if (row < 1 || row > rowCount()) return;
    quiet = true;
    cells->insertAt(row);
    keepCurrentRow();
    quiet = false;
}

void StringGrid::removeRow(int row) {
    // Row 0, the header, cannot be removed.
    if (row < 1 || row >= rowCount()) return;
    quiet = true;
    cells->removeAt(row);
    keepCurrentRow();
    quiet = false;
}

int StringGrid::colWidth(int col) const {
    return col >= 0 && col < static_cast<int>(widths.size()) ? widths[col] : 0;
}

void StringGrid::setColWidth(int col, int width) {
    if (col < 0 || col >= colCount()) return;
    widths[col] = width < 0 ? 0 : width;
    // `sizing` marks this as the grid's own resize, so sectionDragged leaves it alone.
    sizing = true;
    horizontalHeader()->resizeSection(col, widths[col]);
    sizing = false;
    // A new width can cross the 0/1 limit, so the column's drag mode is decided again: going from
    // 1 to 80 makes it draggable.
    applySizing(col);
}

void StringGrid::setColSizing(bool on) {
    userSizing = on;
    for (int c = 0; c < colCount(); c++) applySizing(c);
}

void StringGrid::applySizing(int col) {
    bool draggable = userSizing && colWidth(col) > 1;
    horizontalHeader()->setSectionResizeMode(
        col, draggable ? QHeaderView::Interactive : QHeaderView::Fixed);
}

// Only a drag reaches here with `sizing` off; the header's own bookkeeping (columns added or
// removed) and a width-0/1 column are put back to the width the grid holds.
void StringGrid::sectionDragged(int col, int newSize) {
    // The grid's own resizes and columns outside `widths` are ignored.
    if (sizing || col < 0 || col >= static_cast<int>(widths.size())) return;
    if (newSize == widths[col]) return;
    // An accepted drag is stored, but never narrower than minDraggedWidth. Dragging to 3 stores 8,
    // and the section is then put back to 8 below.
    if (userSizing && widths[col] > 1) {
        widths[col] = std::max(newSize, minDraggedWidth);
        if (widths[col] == newSize) return;
    }
    // Drags that are refused or clamped put the header section back to the stored width.
    sizing = true;
    horizontalHeader()->resizeSection(col, widths[col]);
    sizing = false;
}

int StringGrid::totalWidth() const {
    int sum = 0;
    for (int w : widths) sum += w;
    return sum;
}

void StringGrid::setDefaultRowHeight(int height) {
    rowHeight = height < 0 ? 0 : height;
    verticalHeader()->setDefaultSectionSize(rowHeight);
    horizontalHeader()->setFixedHeight(rowHeight);
}

void StringGrid::setColAlignment(int col, Qt::Alignment alignment) {
    // Only horizontal bits are kept; data() adds vertical centring.
    cells->alignments[col] = alignment & Qt::AlignHorizontal_Mask;
    viewport()->update();
}

void StringGrid::setCellEditing(std::function<bool(int col, int row)> editable) {
    canEditCell = std::move(editable);
    // Passing an empty function turns all editing off again.
    setEditTriggers(canEditCell ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                      QAbstractItemView::AnyKeyPressed
                                : QAbstractItemView::NoEditTriggers);
}

void StringGrid::commitEdit() {
    if (state() != QAbstractItemView::EditingState) return;
    const QList<QLineEdit*> editors = viewport()->findChildren<QLineEdit*>();
    for (QLineEdit* editor : editors) {
        // commitData writes the editor's text into the model through setData before the editor is
        // closed.
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

void StringGrid::setFixedColour(const QColor& colour) {
    fixedColor = colour;
    horizontalHeader()->viewport()->update();
}

void StringGrid::setSelectMode(SelectMode selectMode) {
    mode = selectMode;
    switch (mode) {
    case SelectMode::Row:
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setSelectionMode(QAbstractItemView::SingleSelection);
        break;
    case SelectMode::MultiRow:
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setSelectionMode(QAbstractItemView::ExtendedSelection);
        break;
    case SelectMode::Cell:
        setSelectionBehavior(QAbstractItemView::SelectItems);
        setSelectionMode(QAbstractItemView::SingleSelection);
        break;
    }
}

int StringGrid::row() const {
    QModelIndex current = currentIndex();
    return current.isValid() ? current.row() + 1 : 0;
}

int StringGrid::col() const {
    QModelIndex current = currentIndex();
    return current.isValid() ? current.column() : 0;
}

void StringGrid::setRow(int row) { setCurrentCell(col(), row); }

void StringGrid::setCurrentCell(int col, int row) {
    if (row < 1 || row >= rowCount() || col < 0 || col >= colCount()) return;
    QModelIndex at = cells->index(row - 1, col);
    QItemSelectionModel::SelectionFlags command = QItemSelectionModel::ClearAndSelect;
    // In row and multi-row modes the whole row of the current cell is selected.
    if (mode != SelectMode::Cell) command |= QItemSelectionModel::Rows;
    selectionModel()->setCurrentIndex(at, command);
    scrollTo(at);
}

GridRect StringGrid::selection() const {
    const QModelIndexList chosen = selectionModel()->selectedIndexes();
    if (chosen.isEmpty()) {
        int r = row();
        if (r == 0) return {};
        return {col(), r, col(), r};
    }
    // The box starts inverted (left at colCount, right at -1), so the first index sets every edge.
    GridRect box{colCount(), rowCount(), -1, -1};
    for (const QModelIndex& at : chosen) {
        box.left = std::min(box.left, at.column());
        box.right = std::max(box.right, at.column());
        box.top = std::min(box.top, at.row() + 1);
        box.bottom = std::max(box.bottom, at.row() + 1);
    }
    return box;
}

std::vector<int> StringGrid::selectedRows() const {
    std::set<int> rows;
    const QModelIndexList chosen = selectionModel()->selectedIndexes();
    // Each selected cell of a row is listed, so the set removes repeats and returns the rows in
    // ascending order.
    for (const QModelIndex& at : chosen) rows.insert(at.row() + 1);
    return {rows.begin(), rows.end()};
}

void StringGrid::selectRows(int first, int last) {
    // The bounds are clamped to data rows: selectRows(0, 99) on a 5-row grid selects rows 1..4.
    first = std::max(first, 1);
    last = std::min(last, rowCount() - 1);
    if (first > last || colCount() == 0) return;
    QItemSelection block(cells->index(first - 1, 0), cells->index(last - 1, colCount() - 1));
    auto command = mode == SelectMode::MultiRow ? QItemSelectionModel::Select
                                                : QItemSelectionModel::ClearAndSelect;
    selectionModel()->select(block, command | QItemSelectionModel::Rows);
}

void StringGrid::sortRows(int col, bool ascending, const CellLess& less) {
    if (col < 0 || col >= colCount()) return;
    quiet = true;
    // If the comparison throws, `quiet` is cleared before the error is rethrown; the rows stay as
    // they were, since the model sorts a copy.
    try {
        cells->sortData(col, ascending, less ? less : naturalLess);
    } catch (...) {
        quiet = false;
        throw;
    }
    applyWidths();
    keepCurrentRow();
    quiet = false;
}

bool StringGrid::drawCell(QPainter& painter, const QRect& rect, int col, int row,
                          CellState state) const {
    if (!onDrawCell) return false;
    // Painting may not open a dialog: a failing draw handler falls back to the default.
    try {
        // save and restore keep any pen, brush or clip the handler sets from reaching the next
        // cell.
        painter.save();
        bool drawn = onDrawCell(painter, rect, col, row, state);
        painter.restore();
        return drawn;
    } catch (const std::exception& e) {
        painter.restore();
        // Painting may not open a dialog, so the failure is written to stderr instead.
        std::fprintf(stderr, "kesto: grid drawing failed: %s\n", e.what());
    } catch (...) {
        painter.restore();
    }
    return false;
}

void StringGrid::applyWidths() {
    QHeaderView* header = horizontalHeader();
    sizing = true;
    // `widths` always has colCount entries, because setColCount resizes both together.
    for (int c = 0; c < colCount(); c++) header->resizeSection(c, widths[c]);
    sizing = false;
}

// A grid with data rows always has a current data row, as the windows expect row 1 to be
// chosen after a load.
void StringGrid::keepCurrentRow() {
    if (rowCount() > 1 && colCount() > 0 && !currentIndex().isValid()) {
        setCurrentCell(0, 1);
    }
}

void StringGrid::headerClicked(int col) {
    if (sortOnClick) {
        // The first click on a column sorts ascending, and each further click on the same column
        // reverses the order.
        bool ascending = col == sortedCol ? !sortedAscending : true;
        CellLess less;
        bool sort = true;
        if (onCanSort) {
            // A copy, so the call still runs on its own function even if the handler replaces
            // onCanSort.
            auto canSort = onCanSort;
            // If the handler throws, `sort` stays false and the rows are left unsorted.
            sort = false;
            guarded(window(), [&] { sort = canSort(col, ascending, less); });
        }
        // The sorted column and direction are recorded only when the sort ran without error.
        if (sort && guarded(window(), [&] { sortRows(col, ascending, less); })) {
            sortedAscending = ascending;
            sortedCol = col;
            runHandler(onClickSort, window(), col, ascending);
        }
    }
    // Runs after every header click, whether or not it sorted.
    runHandler(onHeaderClick, window(), col);
}

void StringGrid::keyPressEvent(QKeyEvent* event) {
    // The table's own key handling (arrows, edit keys) runs only when onKeyDown does not take the
    // key.
    if (!takeKey(onKeyDown, window(), event)) QTableView::keyPressEvent(event);
}

}  // namespace ui
