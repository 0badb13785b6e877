/*
 * A grid list window shaped by a ListDesign: columns, paged or unpaged shape, captions and
 * messages. loadList sends a list request (table, subclass arguments and, for paged lists, the
 * first record) and shows the rows read through readCells. Insert, update and delete go through
 * dialogs from createEditForm and requests on the connection; the virtual hooks let each table add
 * arguments, extra reading and its own follow-up. Column 0 holds each row's oid. While the action
 * panel is shown the window manages records; otherwise a double-click or Enter closes it with OK
 * as a picker. TCancellingListForm turns delete into marking a row cancelled.
 */
#include "client/lists/list_form.h"

#include "client/session/client_globals.h"
#include "client/print/printpreview.h"
#include "records/format.h"
#include "records/gbk.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/platform.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>

namespace {

constexpr const char* noRowsText = "没有资料.";

// The caption names the design's print key in portable text after "列印 ".
QString printCaption(QKeyCombination key) {
    return QStringLiteral("列印 ") + QKeySequence(key).toString(QKeySequence::PortableText);
}

}  // namespace

TListForm::TListForm(ListDesign design, QWidget* owner)
    : ui::Form(owner), listDesign(std::move(design)) {
    setWindowTitle(listDesign.caption);
    resize(800, 600);
    buildGrid();
    buildActions();
    buildPanels();
}

TListForm::~TListForm() = default;

void TListForm::buildGrid() {
    grid = new ui::StringGrid(this);
    grid->setObjectName("grid");
    grid->setSelectMode(listDesign.multiSelect ? ui::StringGrid::SelectMode::MultiRow
                                             : ui::StringGrid::SelectMode::Row);
    // One column more than the design: column 0 holds the oid that rowOid reads.
    grid->setColCount(static_cast<int>(listDesign.columns.size()) + 1);
    grid->setRowCount(1);
    grid->setCell(0, 0, "ID");
    // A width of 1 keeps the oid column practically out of sight.
    grid->setColWidth(0, 1);
    for (size_t i = 0; i < listDesign.columns.size(); i++) {
        int col = static_cast<int>(i) + 1;
        grid->setCell(col, 0, listDesign.columns[i].header);
        grid->setColWidth(col, listDesign.columns[i].width);
    }
    grid->onDblClick = [this] { gridDblClick(); };
    grid->onKeyDown = [this](QKeyEvent& event) { return gridKeyDown(event); };
    // Custom drawing only when the design asks for it; otherwise the grid draws its cells itself.
    if (listDesign.drawCells) {
        grid->onDrawCell = [this](QPainter& painter, const QRect& rect, int col, int row,
                                  ui::CellState state) {
            return drawCell(painter, rect, col, row, state.selected);
        };
    }
}

void TListForm::buildActions() {
    // In this order: the delete action carries F2 after the insert action, so F2 inserts
    // and delete is reached by its button only.
    insertAction = actions()->addNamed("insertAction", "加入 F2", Qt::Key_F2,
                                       [this] { insertActionExecute(); });
    updateAction = actions()->addNamed("updateAction", listDesign.updateCaption, Qt::Key_F3,
                                       [this] { updateActionExecute(); });
    deleteAction = actions()->addNamed("deleteAction", listDesign.deleteCaption, Qt::Key_F2,
                                       [this] { deleteActionExecute(); });
    printAction = nullptr;
    // Without a print key there is no print action, and buildPanels then creates no print button.
    if (listDesign.printKey.key() != Qt::Key_unknown) {
        printAction = actions()->addNamed("printAction", printCaption(listDesign.printKey),
                                          listDesign.printKey,
                                          [this] { printActionExecute(); });
    }
    closeAction = actions()->addNamed("closeAction", "關閉 Esc", Qt::Key_Escape,
                                      [this] { closeActionExecute(); });
    helpAction = actions()->addNamed("helpAction", "說明 F1", Qt::Key_F1, [this] { helpActionExecute(); });
}

void TListForm::buildPanels() {
    auto* layout = new QVBoxLayout(this);

    actionPanel = new ui::Panel(this);
    actionPanel->setObjectName("actionPanel");
    actionRow = new QHBoxLayout(actionPanel);
    auto addButton = [this](ui::Action* action, const char* name) {
        auto* button = new ui::Button(action, actionPanel);
        button->setObjectName(name);
        button->setMinimumSize(100, 34);
        actionRow->addWidget(button);
        return button;
    };
    insertButton = addButton(insertAction, "insertButton");
    // Hidden for view-only lists; insertActionExecute also refuses them, since F2 still reaches
    // the action.
    insertButton->setVisible(!listDesign.viewOnly);
    updateButton = addButton(updateAction, "updateButton");
    deleteButton = addButton(deleteAction, "deleteButton");
    printButton = printAction != nullptr ? addButton(printAction, "printButton") : nullptr;
    helpButton = addButton(helpAction, "helpButton");
    closeButton = addButton(closeAction, "closeButton");
    actionRow->addStretch();
    layout->addWidget(actionPanel);

    filterPanel = new QWidget(this);
    filterPanel->setObjectName("filterPanel");
    filterRow = new QHBoxLayout(filterPanel);
    filterRow->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(filterPanel);

    pagerPanel = new QWidget(this);
    pagerPanel->setObjectName("pagerPanel");
    auto* pagerRow = new QHBoxLayout(pagerPanel);
    pagerRow->setContentsMargins(0, 0, 0, 0);
    previousButton = new ui::Button("上頁", pagerPanel);
    previousButton->setObjectName("previousButton");
    previousButton->onClick = [this] { previousButtonClick(); };
    nextButton = new ui::Button("下頁", pagerPanel);
    nextButton->setObjectName("nextButton");
    nextButton->onClick = [this] { nextButtonClick(); };
    totalRecord = new QLabel(pagerPanel);
    totalRecord->setObjectName("totalRecord");
    displayRecord = new QLabel(pagerPanel);
    displayRecord->setObjectName("displayRecord");
    for (QWidget* control : {static_cast<QWidget*>(previousButton),
                             static_cast<QWidget*>(nextButton), static_cast<QWidget*>(totalRecord),
                             static_cast<QWidget*>(displayRecord)}) {
        pagerRow->addWidget(control);
    }
    pagerRow->addStretch();
    // Until a load says otherwise.
    previousButton->setEnabled(false);
    nextButton->setEnabled(false);
    // Only paged lists show the pager.
    pagerPanel->setVisible(listDesign.shape == ListShape::paged);
    layout->addWidget(pagerPanel);

    // Stretch 1 gives the grid all spare height below the panels.
    layout->addWidget(grid, 1);
}

// True while the action panel has not been hidden; hiding it makes the window a picker.
bool TListForm::managing() const { return !actionPanel->isHidden(); }

void TListForm::formShow() { loadList(); }

Reply TListForm::call(const Request& request) {
    // Without a connection nothing is sent, and the reply reads as a failed send.
    if (connection == nullptr) return Reply::failed(Reply::Outcome::sendFailed);
    return connection->call(request);
}

void TListForm::listArguments(Request&) {}

void TListForm::readCells(Reply& reply, QStringList& cells) {
    // Reads one string per design column, that is colCount less the oid column.
    readStrings(reply, grid->colCount() - 1, cells);
}

void TListForm::readAfterRows(Reply&) {}

bool TListForm::loadList() {
    Request request(cmdList, listDesign.table.c_str());
    listArguments(request);
    // The first record goes after the subclass arguments.
    if (listDesign.shape == ListShape::paged) request.int32(pager.firstRecord);
    Reply reply = call(request);
    ListRows list = readListReply(listDesign.shape, reply,
                                  [this](Reply& in, QStringList& cells) { readCells(in, cells); });
    // Extra data is read only after a complete list, never from a reply cut short.
    if (list.complete()) readAfterRows(reply);
    // Whatever rows were read are shown even when the reply was incomplete; the message follows.
    showRows(list);
    if (list.complete()) return true;
    ui::messageBox(list.outcome == ListRows::Outcome::lost ? listLostText : listMalformedText, this);
    return false;
}

void TListForm::showRows(const ListRows& list) {
    grid->clearSelection();
    grid->setRowCount(1);
    grid->setRowCount(static_cast<int>(list.rows.size()) + 1);
    for (size_t i = 0; i < list.rows.size(); i++) {
        grid->setRowTexts(static_cast<int>(i) + 1, list.rows[i]);
    }
    if (listDesign.shape == ListShape::paged) {
        pager.loaded(static_cast<int>(list.rows.size()), list.total);
        showPager();
    }
    // The first row is selected only if the design asks and there is one; otherwise no current
    // cell remains from an earlier load.
    if (listDesign.selectFirstRow && !list.rows.empty()) {
        grid->setRow(1);
    } else {
        grid->selectionModel()->clearCurrentIndex();
        grid->clearSelection();
    }
}

void TListForm::showPager() {
    totalRecord->setText(pager.totalText());
    displayRecord->setText(pager.displayText());
    nextButton->setEnabled(pager.nextEnabled());
    previousButton->setEnabled(pager.previousEnabled());
}

void TListForm::searchButtonClick() {
    // A new search starts the pager from its first page.
    pager.restart();
    loadList();
}

void TListForm::previousButtonClick() {
    pager.previous();
    loadList();
}

void TListForm::nextButtonClick() {
    pager.next();
    loadList();
}

// With only the header row this returns 0, which callers take as no selection.
int TListForm::selectedRow() const { return grid->rowCount() > 1 ? grid->selection().top : 0; }

int4 TListForm::rowOid(int row) const { return parseInteger(grid->cell(0, row).toStdString()); }

// The base gives no dialog, so insert and update do nothing unless a subclass supplies one.
std::unique_ptr<TEditForm> TListForm::createEditForm(int4) { return nullptr; }

void TListForm::inserted(TEditForm&, int4) { loadList(); }

void TListForm::updated(TEditForm&, int) { loadList(); }

QString TListForm::updateRefusal(TEditForm&, int) const { return listDesign.updateRefusedText; }

bool TListForm::mayDelete(int) const { return true; }

void TListForm::deleteArguments(Request&, int) {}

void TListForm::deleted(int) { loadList(); }

// Conversion and GBK errors are shown over the dialog; false makes the callers show the dialog
// again as it was, with nothing sent.
bool TListForm::writeDialog(TEditForm& dialog, Request& request) {
    try {
        dialog.writeRecord(request);
        return true;
    } catch (const ConversionError& e) {
        ui::messageBox(QString::fromUtf8(e.what()), &dialog);
    } catch (const GbkError& e) {
        ui::messageBox(QString::fromUtf8(e.what()), &dialog);
    }
    return false;
}

void TListForm::insertActionExecute() {
    // The F2 key reaches this action even when the buttons are hidden or the list is view-only.
    if (!managing() || listDesign.viewOnly) return;
    std::unique_ptr<TEditForm> dialog = createEditForm(0);
    if (dialog == nullptr) return;
    int4 oid = insertLoop(*dialog, listDesign.table, listDesign.insertRefusedText);
    if (oid >= replyOk) inserted(*dialog, oid);
}

int4 TListForm::insertLoop(TEditForm& dialog, const std::string& table,
                           const QString& refusedText) {
    // Each pass shows the dialog again: a write error or a refusal loops, Cancel returns
    // replyFailed, and a status at or above replyOk is returned as the new oid.
    while (dialog.showModal() != ui::mrCancel) {
        Request request(cmdInsert, table.c_str());
        if (!writeDialog(dialog, request)) continue;
        int4 status = statusOf(call(request));
        if (status >= replyOk) return status;
        ui::messageBox(refusedText, this);
    }
    return replyFailed;
}

int TListForm::chosenRow() {
    int row = selectedRow();
    if (row == 0) ui::messageBox(listDesign.noSelectionText, this);
    return row;
}

void TListForm::updateActionExecute() {
    if (!managing()) return;
    // View-only lists open the row through viewRecord, and only while the update action is
    // enabled.
    if (listDesign.viewOnly) {
        if (!updateAction->isEnabled()) return;
        if (int row = chosenRow()) viewRecord(row);
        return;
    }
    if (int row = chosenRow()) editRecord(rowOid(row), row);
}

void TListForm::viewRecord(int) {}

void TListForm::editRecord(int4 oid, int row) {
    std::unique_ptr<TEditForm> dialog = createEditForm(oid);
    if (dialog == nullptr) return;
    Request get(cmdGet, listDesign.table.c_str());
    get.int32(oid);
    Reply reply = call(get);
    // The dialog is shown only when the get succeeded and its record was read without overrun;
    // otherwise the refusal text ends the edit.
    bool read = statusOf(reply) == replyOk;
    if (read) {
        dialog->readRecord(reply);
        read = !reply.reader().overrun();
    }
    if (!read) {
        ui::messageBox(listDesign.updateRefusedText, this);
        return;
    }
    while (dialog->showModal() != ui::mrCancel) {
        Request update(cmdUpdate, listDesign.table.c_str());
        update.int32(oid);
        if (!writeDialog(*dialog, update)) continue;
        int4 status = statusOf(call(update));
        // A version mismatch ends the edit with versionText, and the dialog's changes are not
        // retried.
        if (status == replyVersionMismatch) {
            ui::messageBox(listDesign.versionText, this);
            return;
        }
        if (status == replyOk) {
            updated(*dialog, row);
            return;
        }
        ui::messageBox(updateRefusal(*dialog, row), this);
        // After any other refusal, the dialog is shown again only when the design allows it.
        if (!listDesign.updateAgainAfterRefusal) return;
    }
}

void TListForm::deleteActionExecute() {
    if (!managing()) return;
    int row = chosenRow();
    if (row == 0) return;
    int4 oid = rowOid(row);
    // mayDelete is asked before the yes/no question, so a row it refuses gets no question.
    if (!mayDelete(row) || !ui::yesNoBox(deleteQuestion(row), this)) return;
    Request request(cmdDelete, listDesign.table.c_str());
    request.int32(oid);
    // Subclass arguments follow the oid in the request.
    deleteArguments(request, row);
    if (statusOf(call(request)) == replyOk) {
        deleted(row);
    } else {
        ui::messageBox(deleteRefusal(row), this);
    }
}

void TListForm::printActionExecute() {
    // Only the header row means there is nothing to print.
    if (grid->rowCount() <= 1) {
        ui::messageBox(noRowsText, this);
        return;
    }
    printList();
}

void TListForm::printList(const QString& line3) {
    desk::printGridReport(this, {companyName, reportPrinterIndex}, *grid, listDesign.leftAligned,
                          line3);
}

void TListForm::closeActionExecute() { setModalResult(ui::mrCancel); }

void TListForm::helpActionExecute() {
    ui::openHelpPage(ui::pathUnder(startDirectory(), listDesign.helpPage));
}

// When managing, this runs update (edit or view); as a picker it closes with OK only when a row is
// selected.
void TListForm::gridDblClick() {
    if (managing()) {
        updateAction->execute();
    } else if (selectedRow() > 0) {
        setModalResult(ui::mrOk);
    }
}

bool TListForm::gridKeyDown(QKeyEvent& event) {
    // Return and Enter act like a double-click; any other key returns false and is left to the
    // grid.
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    gridDblClick();
    return true;
}

bool TListForm::drawCell(QPainter& painter, const QRect& rect, int col, int row, bool selected) {
    QColor text = Qt::black;
    if (row == 0) {
        painter.fillRect(rect, grid->fixedColour());
    } else if (selected) {
        painter.fillRect(rect, grid->palette().color(QPalette::Highlight));
        text = Qt::white;
    } else {
        painter.fillRect(rect, grid->palette().color(QPalette::Base));
    }
    painter.setPen(text);
    QRect box = rect;
    Qt::Alignment alignment = Qt::AlignVCenter;
    // A negative leftAligned puts every column on the left. Otherwise columns up to leftAligned go
    // left and the rest right with a 5-pixel margin: with 2, columns 0 to 2 are left-aligned and 3
    // onward right-aligned.
    if (listDesign.leftAligned < 0 || col <= listDesign.leftAligned) {
        box.setLeft(rect.left() + 1);
        alignment |= Qt::AlignLeft;
    } else {
        box.setRight(rect.right() - 5);
        alignment |= Qt::AlignRight;
    }
    painter.drawText(box, static_cast<int>(alignment), grid->cell(col, row));
    return true;
}

// Adds "日期由", the from picker, "至" and the to picker to the filter row in that order, handing both
// pickers back through the references.
void TListForm::addDateRange(ui::DatePicker*& from, ui::DatePicker*& to) {
    filterRow->addWidget(new QLabel(QStringLiteral("日期由"), filterPanel));
    from = new ui::DatePicker(filterPanel);
    from->setObjectName("fromDate");
    filterRow->addWidget(from);
    filterRow->addWidget(new QLabel(QStringLiteral("至"), filterPanel));
    to = new ui::DatePicker(filterPanel);
    to->setObjectName("toDate");
    filterRow->addWidget(to);
}

// ---- Lists whose delete cancels ----------------------------------------------------------------

namespace {
// The text in the cancelled column that marks a row as already cancelled.
const QString cancelledMark = QStringLiteral("是");
}

TCancellingListForm::TCancellingListForm(ListDesign design, QWidget* owner, int nameColumn, int cancelledColumn)
    : TListForm(std::move(design), owner), nameColumn(nameColumn), cancelledColumn(cancelledColumn) {}

QString TCancellingListForm::deleteQuestion(int row) const {
    return QStringLiteral("注销 '") + grid->cell(nameColumn, row) + "'?";
}

QString TCancellingListForm::deleteRefusal(int row) const {
    return QStringLiteral("无法注销 '") + grid->cell(nameColumn, row) + "'";
}

// A row already marked cancelled cannot be cancelled again.
bool TCancellingListForm::mayDelete(int row) const { return grid->cell(cancelledColumn, row) != cancelledMark; }

// The current employee's oid goes after the row's oid.
void TCancellingListForm::deleteArguments(Request& request, int) { request.int32(currentEmployee->oid); }

// Instead of reloading, the row is marked cancelled in place.
void TCancellingListForm::deleted(int row) { grid->setCell(cancelledColumn, row, cancelledMark); }
