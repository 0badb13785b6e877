/*
 * Builds the branch report window and runs its two reports: a button picks the mode, and runReport
 * asks the server through the opener's connection, fills the grid below its header row and shows
 * the totals line. The design, request, reply reading and totals come from branch_report_requests.
 * BranchReportSort hangs on the grid's header clicks, and fitColumns widens the rewritten columns
 * after each sort. Print and export read the grid as it stands, so they follow the last sort and
 * the dragged widths, while reportMode and leftColumns, set by runReport, steer the print title
 * and the cell alignment.
 */
#include "client/reports/branch_report_form.h"

#include "client/print/printpreview.h"
#include "client/reports/branch_report_requests.h"
#include "client/session/client_globals.h"
#include "client/sheet/tivexcel.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/guard.h"
#include "ui/platform.h"
#include "ui/print.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

const QString helpPage = QStringLiteral("\\client_help\\report.htm");
const QString exportFilter = QStringLiteral("Excel File (*.xls)");
constexpr int gridLeft = 50;
constexpr int gridTop = 150;
// Room beside a cell's text: the screen draws it 1 pixel in from its edge, the printout 2
// units in from each edge; the rest keeps figures of neighbouring columns apart.
constexpr int textRoom = 8;

// The width that the widest text of `col` needs on screen and on paper. The printout uses
// the grid's widths with the paper form of its font, and narrows both alike for a grid
// wider than the paper, so a text that fits here fits there.
int widestTextWidth(const ui::StringGrid& grid, int col) {
    // Both measures cover every row, the header row included, so a header wider than its figures
    // also widens the column.
    const QFontMetricsF screen(grid.font(), &grid);
    const QFontMetricsF paper(ui::paperFont(grid.font()));
    double widest = 0;
    for (int row = 0; row < grid.rowCount(); row++) {
        const QString text = grid.cell(col, row);
        widest = std::max({widest, screen.horizontalAdvance(text), paper.horizontalAdvance(text)});
    }
    // Example: a widest advance of 73.2 rounds up to 74, and textRoom brings it to 82.
    return static_cast<int>(std::ceil(widest)) + textRoom;
}

}  // namespace

TBranchReportForm::TBranchReportForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("BranchReportForm");
    setWindowTitle(QStringLiteral("分店報表"));
    // The actions must exist first, because buildControls hands them to the bottom buttons through
    // setAction.
    buildActions();
    buildControls();
    setWindowState(Qt::WindowMaximized);
}

void TBranchReportForm::buildActions() {
    // Export and print get no key of their own; Escape closes the window and F1 opens help.
    exportAction = actions()->addNamed("exportAction", QStringLiteral("輸出"), Qt::Key_unknown,
                                       [this] { exportActionExecute(); });
    printAction = actions()->addNamed("printAction", QStringLiteral("列印"), Qt::Key_unknown,
                                      [this] { printActionExecute(); });
    closeAction = actions()->addNamed("closeAction", QStringLiteral("離開 Esc"), Qt::Key_Escape,
                                      [this] { closeActionExecute(); });
    helpAction = actions()->addNamed("helpAction", QStringLiteral("說明 F1"), Qt::Key_F1,
                                     [this] { helpActionExecute(); });
}

void TBranchReportForm::buildControls() {
    auto* layout = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    auto label = [&](const QString& text) { filters->addWidget(new QLabel(text, this)); };
    auto button = [&](const QString& caption, const char* name) {
        auto* b = new ui::Button(caption, this);
        b->setObjectName(name);
        b->setMinimumSize(90, 34);
        return b;
    };

    // Both pickers open on today, the first at its first second and the second at its last, so the
    // default period covers the whole day.
    const QDate today = ui::platform().now().date();
    label(QStringLiteral("日期由:"));
    fromDate = new ui::DatePicker(this);
    fromDate->setObjectName("fromDate");
    fromDate->setDateTime(QDateTime(today, QTime(0, 0, 0)));
    filters->addWidget(fromDate);
    label(QStringLiteral("至"));
    toDate = new ui::DatePicker(this);
    toDate->setObjectName("toDate");
    toDate->setDateTime(QDateTime(today, QTime(23, 59, 59)));
    filters->addWidget(toDate);
    label(QStringLiteral("分店:"));
    branch = new ui::ComboBox(this);
    branch->setObjectName("branch");
    branch->setMinimumWidth(140);
    filters->addWidget(branch);
    fBuySellButton = button(QStringLiteral("買賣總表"), "fBuySellButton");
    fBuySellButton->onClick = [this] { fBuySellButtonClick(); };
    filters->addWidget(fBuySellButton);
    profitReport = button(QStringLiteral("買賣詳表"), "profitReport");
    profitReport->onClick = [this] { profitReportClick(); };
    filters->addWidget(profitReport);
    filters->addStretch();
    layout->addLayout(filters);

    grid = new ui::StringGrid(this);
    grid->setObjectName("grid");
    // There are no columns until a report runs and showColumns sets them.
    grid->setColCount(0);
    grid->setColSizing(true);
    grid->onDrawCell = [this](QPainter& painter, const QRect& rect, int col, int row,
                              ui::CellState state) {
        return gridDrawCell(painter, rect, col, row, state);
    };
    // attach must come before the next statement: it sets onClickSort, which the wrapper captures
    // as `sorted`. In the other order the wrapper would capture an empty hook and attach would
    // then overwrite the wrapper.
    sort.attach(*grid);
    // Sorting rewrites the amounts of the sorted column; they keep room whatever they read.
    grid->onClickSort = [this, sorted = grid->onClickSort](int col, bool ascending) {
        sorted(col, ascending);
        fitColumns();
    };
    layout->addWidget(grid, 1);

    auto* bottom = new QHBoxLayout;
    hint = new QLabel(this);
    hint->setObjectName("hint");
    hint->hide();
    bottom->addWidget(hint, 1);
    exportButton = button(QString(), "exportButton");
    exportButton->setAction(exportAction);
    exportButton->setToolTip(QStringLiteral("輸出資料"));
    printButton = button(QString(), "printButton");
    printButton->setAction(printAction);
    printButton->setToolTip(QStringLiteral("列印輸出"));
    closeButton = button(QString(), "closeButton");
    closeButton->setAction(closeAction);
    for (QWidget* w : {static_cast<QWidget*>(exportButton), static_cast<QWidget*>(printButton),
                       static_cast<QWidget*>(closeButton)}) {
        bottom->addWidget(w);
    }
    layout->addLayout(bottom);
}

void TBranchReportForm::setMainBranches(const QStringList& names) {
    // offeredBranches maps each combo item to an index into names and branchOids. Because count is
    // taken from names, names[main] stays in range.
    offeredBranches = branchReportChoices(static_cast<int>(names.size()),
                                          static_cast<int4>(currentEmployee->branch.getOid()));
    branch->clear();
    for (int main : offeredBranches) branch->addItem(names[main]);
    // With no offered branch the combo has no selection, and runReport turns that into chosen -1.
    branch->setItemIndex(offeredBranches.empty() ? -1 : 0);
}

// ---- Reports --------------------------------------------------------------------------------

void TBranchReportForm::runReport(int mode) {
    // Built whole first: a combo without a branch stops here, before anything changes.
    const int item = branch->itemIndex();
    // An index outside offeredBranches, such as -1 from an empty combo, becomes -1, which
    // branchOidAt refuses inside branchReportRequest.
    const int chosen = item >= 0 && item < static_cast<int>(offeredBranches.size())
                           ? offeredBranches[static_cast<size_t>(item)]
                           : -1;
    Request request = branchReportRequest(mode, chosen, fromDate->stamp(), toDate->stamp());
    const BranchReportDesign& design = branchReportDesign(mode);
    // The mode, alignment, sort mode and title change only after the request exists, and
    // showColumns then drops the previous report's rows.
    reportMode = mode;
    leftColumns = design.leftColumns;
    sort.setReportMode(mode);
    setWindowTitle(QString::fromUtf8(design.caption));
    showColumns(mode);
    hint->hide();

    // Without a connection the reply is a send failure, so a missing connection takes the same
    // path as a failed call.
    Reply reply = connection != nullptr ? connection->call(request) : Reply::failed(Reply::Outcome::sendFailed);
    ListRows rows = readBranchReport(mode, reply);
    // On a lost or malformed reply the grid keeps only its header row and the totals line stays
    // hidden. No rows that were read get shown.
    if (!rows.complete()) {
        ui::messageBox(rows.outcome == ListRows::Outcome::lost ? listLostText : listMalformedText, this);
        return;
    }
    for (const QStringList& row : rows.rows) grid->addRow(row);
    fitColumns();
    // The totals come from the rows as received, not from the grid.
    hint->setText(branchReportHint(branchReportTotals(mode, rows.rows)));
    hint->show();
    // This selects the first data row when there is one, since row 0 is the header.
    if (grid->rowCount() > 1) grid->setRow(1);
}

void TBranchReportForm::showColumns(int mode) {
    const std::vector<BranchReportColumn>& columns = branchReportDesign(mode).columns;
    // Cutting the grid to one row empties the previous report before the new column count and
    // headers go in.
    grid->setRowCount(1);
    grid->setColCount(static_cast<int>(columns.size()));
    for (size_t c = 0; c < columns.size(); c++) {
        const int col = static_cast<int>(c);
        grid->setColWidth(col, columns[c].width);
        grid->setCell(col, 0, QString::fromUtf8(columns[c].header));
    }
}

// Widens each column that is narrower than its widest text; the oid column stays shut.
void TBranchReportForm::fitColumns() {
    for (int col = 0; col < grid->colCount(); col++) {
        // The oid column has width 1 in both designs, so this test keeps it shut.
        if (grid->colWidth(col) <= 1) continue;
        grid->setColWidth(col, std::max(grid->colWidth(col), widestTextWidth(*grid, col)));
    }
}

bool TBranchReportForm::gridDrawCell(QPainter& painter, const QRect& rect, int col, int row,
                                     ui::CellState state) {
    if (row == 0) {
        painter.fillRect(rect, grid->fixedColour());
    } else if (state.selected) {
        painter.fillRect(rect, grid->palette().color(QPalette::Highlight).lighter(170));
    } else {
        painter.fillRect(rect, grid->palette().color(QPalette::Base));
    }
    painter.setPen(Qt::black);
    QRect box = rect;
    Qt::Alignment alignment = Qt::AlignVCenter;
    // Example: the detail's leftColumns is 4, so columns 1 to 4 (date, number and both currency
    // names) sit left, and the rate, amounts and profit from column 5 on sit right. The summary's
    // 1 puts only the currency name left.
    if (col > leftColumns) {
        // This 1-pixel inset on the aligned side is part of what textRoom allows for.
        box.setRight(rect.right() - 1);
        alignment |= Qt::AlignRight;
    } else {
        box.setLeft(rect.left() + 1);
        alignment |= Qt::AlignLeft;
    }
    painter.drawText(box, static_cast<int>(alignment), grid->cell(col, row));
    return true;
}

// ---- Print and export -----------------------------------------------------------------------

void TBranchReportForm::printActionExecute() {
    desk::TPrintPreviewForm preview(this);
    // reportPrinterIndex is the printer chosen in the server settings dialog.
    preview.printer->setItemIndex(reportPrinterIndex);
    preview.setLandscape(desk::landscapeForGrid(*grid));
    // Before any report the printout has no title lines. After one it has the company, the window
    // title (the report's caption set by runReport) and the period.
    if (reportMode != noBranchReport) {
        preview.printTitle(companyName, windowTitle(),
                           branchReportPeriod(reportMode, fromDate->dateTime().date(),
                                              toDate->dateTime().date()));
    }
    // leftColumns goes to the printout so that its alignment matches the screen's.
    preview.printGrid(gridLeft, gridTop, *grid, leftColumns);
    preview.showModal();
}

void TBranchReportForm::exportActionExecute() {
    // A grid holding only its header row has nothing to export.
    if (grid->rowCount() <= 1) return ui::messageBox(QStringLiteral("没有资料."), this);
    const QString fileName = exportFileName();
    if (fileName.isEmpty()) return;
    // The old file stays until the new workbook has been written whole in its place.
    if (QFileInfo::exists(fileName) &&
        !ui::yesNoBox(QStringLiteral("档案存在, 取代它吗?"), this)) {
        return;
    }
    if (!writeWorkbook(fileName)) return;
    // The count leaves out the header row.
    const QString done = QString::number(grid->rowCount() - 1) + QStringLiteral("资料已成功输出到") +
                         fileName + QStringLiteral(", 开启吗?");
    if (ui::yesNoBox(done, this)) ui::platform().openDocument(fileName);
}

QString TBranchReportForm::exportFileName() {
    QString file = ui::platform().saveFileName(this, QStringLiteral("輸出"), QString(), exportFilter,
                                                ui::Platform::Overwrite::windowAsks);
    // A name with no suffix gets .xls: "report" becomes "report.xls", while "report.txt" stays as
    // typed.
    if (!file.isEmpty() && QFileInfo(file).suffix().isEmpty()) file += QStringLiteral(".xls");
    return file;
}

bool TBranchReportForm::writeWorkbook(const QString& fileName) {
    QString failure;
    {
        // The wait cursor and the workbook live only in this block, so both are gone before any
        // message box appears.
        ui::WaitCursor wait;
        // A new workbook, not the old file opened: the old file's cells must not outlive it.
        desk::TTivExcel excel{QString()};
        excel.setVisible(false);
        for (int row = 0; row < grid->rowCount() && failure.isEmpty(); row++) {
            // Column 0, the oid, is left out. Grid row r goes to sheet row r + 1, so the header
            // row is written first.
            for (int col = 1; col < grid->colCount(); col++) {
                if (!excel.setCell(col, row + 1, grid->cell(col, row))) {
                    // The first cell that fails stops both loops, because the outer condition
                    // checks failure.
                    failure = excel.lastError();
                    break;
                }
            }
        }
        // The save runs only when every cell went in, so a failed fill writes nothing under the
        // name.
        if (failure.isEmpty() && !excel.save(fileName)) failure = excel.lastError();
        // quit runs after success and failure alike.
        excel.quit();
    }
    if (failure.isEmpty()) return true;
    ui::messageBox(QStringLiteral("输出失败: ") + failure, this);
    return false;
}

// ---- Close and help -------------------------------------------------------------------------

void TBranchReportForm::closeActionExecute() { setModalResult(ui::mrCancel); }

void TBranchReportForm::helpActionExecute() {
    // The help page is found under the program's start directory.
    ui::openHelpPage(ui::pathUnder(startDirectory(), helpPage));
}

void openBranchReport(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches) {
    // The form lives only for the modal run. Its connection is set before it shows because
    // runReport reads it, and the combo's texts are copied in combo order, which is branchOids
    // order.
    TBranchReportForm form(owner);
    form.connection = connection;
    QStringList names;
    for (int i = 0; i < branches.count(); i++) names << branches.itemText(i);
    form.setMainBranches(names);
    form.showModal();
}
