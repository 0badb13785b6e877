/*
 * Builds the employee message windows and runs their requests against the server. The list form
 * asks for a page of messages through listArguments and turns each reply row into cells in
 * readCells. It then refills the online grid from what follows the rows, in readAfterRows. Insert,
 * a double click on an online employee, and view each create a TEmpMsgForm. A new message or a
 * reply goes through sendNew's insert loop and is placed on top of the grid by inserted, while the
 * sender's own message goes through editOwn's update loop. The dialog's recipient carries the
 * addressee oid through these steps, 0 meaning every employee.
 */
#include "client/staff/empmsg_forms.h"

#include "client/print/printpreview.h"
#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "client/staff/employee_forms.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/platform.h"
#include "ui/text.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTextCursor>

namespace {

const QString allText = QStringLiteral("所有");
const QString messageHelpPage = QStringLiteral("\\client_help\\message.htm");
const QString addRefusedText = QStringLiteral("无法加入.");
const QString viewRefusedText = QStringLiteral("无法更改.");
const QString changedText = QStringLiteral("这记录已有其他使用者更改了, 不能更改.");
const QString refusedText = QStringLiteral("不能更改.");

// The columns of the message grid.
enum { colOid = 0, colDate = 1, colFrom = 2, colTo = 3, colMessage = 4 };

}  // namespace

// The title and help page go to TEditForm; the print action is registered before buildControls
// because the print button is built from it.
TEmpMsgForm::TEmpMsgForm(QWidget* owner) : TEditForm(QStringLiteral("員工信息"), messageHelpPage, owner) {
    setObjectName("EmpMsgForm");
    printAction = actions()->addNamed("printAction", QStringLiteral("列印 F10"), Qt::Key_F10,
                                      [this] { printActionExecute(); });
    buildControls();
    // A fresh message is dated when the dialog is made, and transTime shows the hour and minute of
    // that same stamp; setEmpMsg and startReply overwrite both.
    QDateTime now = ui::platform().now();
    transDate->setDateTime(now);
    transTime->setText(timeText(transDate->stamp()));
    setPosition(Position::ScreenCenter);
    // buildControls sizes the dialog to 800 by 600, so on a screen of exactly that size the window
    // is maximized instead.
    if (ui::platform().screenSize() == QSize(800, 600)) setWindowState(Qt::WindowMaximized);
}

void TEmpMsgForm::buildControls() {
    auto* layout = new QGridLayout(this);
    // Helper for the display-only edits: from, to and transTime are filled by code (the employee
    // names and the stamp's time), never typed.
    auto readOnly = [this](const char* objectName) {
        auto* edit = new ui::Edit(this);
        edit->setObjectName(objectName);
        edit->setReadOnly(true);
        return edit;
    };
    from = readOnly("from");
    to = readOnly("to");
    // The addressee text starts as "all", matching recipient 0 until an employee is picked.
    to->setText(allText);
    searchButton = new ui::Button(QStringLiteral("選擇員工"), this);
    searchButton->setObjectName("searchButton");
    searchButton->onClick = [this] { searchButtonClick(); };
    transDate = new ui::DatePicker(this);
    transDate->setObjectName("transDate");
    // The date comes from the clock or the record, so the picker is disabled.
    transDate->setEnabled(false);
    ui::keepInkWhenDisabled(transDate);
    transTime = readOnly("transTime");
    transTime->setText("00:00");
    message = new ui::Memo(this);
    message->setObjectName("message");

    layout->addWidget(new QLabel(QStringLiteral("由員工:"), this), 0, 0, Qt::AlignRight);
    layout->addWidget(from, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("至員工:"), this), 1, 0, Qt::AlignRight);
    layout->addWidget(to, 1, 1);
    layout->addWidget(searchButton, 1, 2);
    layout->addWidget(new QLabel(QStringLiteral("日期:"), this), 2, 0, Qt::AlignRight);
    layout->addWidget(transDate, 2, 1);
    layout->addWidget(new QLabel(QStringLiteral("時間:"), this), 3, 0, Qt::AlignRight);
    layout->addWidget(transTime, 3, 1);
    layout->addWidget(new QLabel(QStringLiteral("信息:"), this), 4, 0, Qt::AlignRight | Qt::AlignTop);
    // The memo spans columns 1 and 2, and row 4 stretches, so the message text takes any extra
    // height when the window grows.
    layout->addWidget(message, 4, 1, 1, 2);
    layout->setRowStretch(4, 1);
    layout->setColumnStretch(1, 1);

    printButton = new ui::Button(printAction, this);
    printButton->setObjectName("printButton");
    replyButton = new ui::Button(QStringLiteral("回覆"), this);
    replyButton->setObjectName("replyButton");
    replyButton->onClick = [this] { replyButtonClick(); };
    // Hidden until updateActionExecute shows another employee's message; startReply hides it
    // again.
    replyButton->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // cancelButton and saveButton come from TEditForm; all four buttons get the same minimum size.
    for (ui::Button* button : {cancelButton, printButton, replyButton, saveButton}) {
        button->setMinimumSize(100, 34);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons, 5, 0, 1, 3);
    // The fields first, then the buttons in the order shown.
    QWidget* previous = message;
    // The casts give the initializer list one element type, so Tab goes from the memo through the
    // buttons in their left-to-right order.
    for (QWidget* next : {static_cast<QWidget*>(cancelButton), static_cast<QWidget*>(printButton),
                          static_cast<QWidget*>(replyButton), static_cast<QWidget*>(saveButton)}) {
        setTabOrder(previous, next);
        previous = next;
    }
    resize(800, 600);
}

void TEmpMsgForm::formShow() {
    // The addressee can only be picked while saving is possible; viewing another's message hides
    // saveAction, and with it the search button.
    searchButton->setVisible(saveAction->isVisible());
    if (saveAction->isVisible()) message->setFocus();
    // The print button is always there, and the dialog is then left, not cancelled.
    cancelAction->setCaption(QStringLiteral("退出"));
}

bool TEmpMsgForm::checkSave() {
    // A viewed message of another employee is answered, not saved.
    if (!saveAction->isVisible()) return false;
    // Blank-only text such as "   " trims to empty and is refused, with the focus put back in the
    // memo.
    if (!ui::trimBlanks(message->text()).isEmpty()) return true;
    ui::messageBox(QStringLiteral("请输入信息."), this);
    message->setFocus();
    return false;
}

// Closing with mrOk is how updateActionExecute learns that the viewed message is to be answered.
void TEmpMsgForm::replyButtonClick() { setModalResult(ui::mrOk); }

void TEmpMsgForm::searchButtonClick() {
    int4 oid = 0;
    QString name;
    // On a cancelled pick, both recipient and the addressee text keep their previous values.
    if (!pickEmployee(this, connection, oid, name)) return;
    recipient = oid;
    to->setText(name);
}

void TEmpMsgForm::printActionExecute() {
    desk::printTitledControlsReport(this, {companyName, reportPrinterIndex}, this, 30, 120);
}

void TEmpMsgForm::getEmpMsg(EmpMsg& record) {
    // The kept-text buffer is reset before keepText, which limits the message to maxLongText and,
    // per the header, throws GbkError for text GBK cannot hold.
    resetTexts();
    record.message = keepText(QStringLiteral("信息"), message->text(), maxLongText);
    record.transDate = dbDateTime(transDate->stamp());
    // Recipient 0 becomes a reference to oid 0, the every-employee addressee.
    record.to = dbReference<Employee>(static_cast<oid_t>(recipient));
    // The version read by setEmpMsg goes back with the record, which lets the update answer
    // replyVersionMismatch in editOwn.
    record.version = version;
}

void TEmpMsgForm::setEmpMsg(const EmpMsg& record) {
    int4 stamp = record.transDate.getStamp();
    transDate->setStamp(stamp);
    transTime->setText(timeText(stamp));
    message->setText(windowText(record.message));
    // Keeping the recipient means that saving an edited own message keeps its addressee unless
    // another is picked.
    recipient = static_cast<int4>(record.to.getOid());
    version = record.version;
}

void TEmpMsgForm::writeRecord(Request& request) {
    EmpMsg record;
    getEmpMsg(record);
    // The sender is always the logged-in employee, whatever the from field shows.
    record.from = dbReference<Employee>(static_cast<oid_t>(currentEmployee->oid));
    writeEmpMsg(record, request);
}

void TEmpMsgForm::readRecord(Reply& reply) { setEmpMsg(*reply.record(readEmpMsg)); }

void TEmpMsgForm::startReply(int4 sender, const QString& senderName) {
    transDate->setDateTime(ui::platform().now());
    from->setText(currentEmployeeName);
    to->setText(senderName);
    recipient = sender;
    // With sender "A", the memo becomes a blank line, a dashed line and the line "回覆 A 以下的信息:",
    // followed by the viewed text; the cursor goes to the start so that typing lands above the
    // quote.
    message->setText(QStringLiteral("\r\n------------------------------\r\n回覆 ") + senderName +
                     QStringLiteral(" 以下的信息:\r\n") + message->text());
    message->moveCursor(QTextCursor::Start);
    // Saving is shown again because sendNew reshows this same dialog in its insert loop.
    saveAction->setVisible(true);
    replyButton->hide();
}

// This is static because its result is passed to TListForm's constructor before the members exist.
ListDesign TEmpMsgListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("信息列表");
    s.table = "EmpMsg";
    s.shape = ListShape::paged;
    s.columns = {{QStringLiteral("日期"), 80}, {QStringLiteral("由员工"), 80},
                 {QStringLiteral("至员工"), 80}, {QStringLiteral("信息"), 460}};
    s.helpPage = messageHelpPage;
    s.updateCaption = QStringLiteral("檢視 F3");
    s.printKey = Qt::Key_F10;
    s.leftAligned = -1;
    s.drawCells = true;
    // Nothing is chosen until the user picks a row; view and delete then show noSelectionText.
    s.selectFirstRow = false;
    s.noSelectionText = QStringLiteral("请先选择资料.");
    s.insertRefusedText = addRefusedText;
    return s;
}

TEmpMsgListForm::TEmpMsgListForm(QWidget* owner) : TListForm(listDesign(), owner) {
    setObjectName("EmpMsgListForm");
    // Viewing is reached by F3 and the double click.
    updateButton->hide();
    buildFilters();
    buildOnline();
    setWindowState(Qt::WindowMaximized);
}

void TEmpMsgListForm::buildFilters() {
    QHBoxLayout* row = filterLayout();
    auto label = [&](const QString& text) { row->addWidget(new QLabel(text, filterPanel)); };
    const QDate today = ui::platform().now().date();
    addDateRange(fromDate, toDate);
    // From the start of the from date to the end of the to date, whatever dates are picked.
    fromDate->setDateTime(QDateTime(today.addDays(-3), QTime(0, 0, 0)));
    int32_t end = static_cast<int32_t>(QDateTime(today, QTime(0, 0)).toSecsSinceEpoch());
    parseTimeOfDay(end, QStringLiteral("23:59"));
    toDate->setStamp(end);
    label(QStringLiteral("信息:"));
    message = new ui::Edit(filterPanel);
    message->setObjectName("message");
    // Returning true from idKeyPress consumes Enter; other keys go on to the edit.
    message->onKeyDown = [this](QKeyEvent& event) { return idKeyPress(event); };
    row->addWidget(message);
    ownMsg = new ui::CheckBox(QStringLiteral("只列出自己有關的信息"), filterPanel);
    ownMsg->setObjectName("ownMsg");
    // Ticking or clearing the box searches at once with the new setting.
    ownMsg->onClick = [this] { searchButtonClick(); };
    row->addWidget(ownMsg);
    searchButton = new ui::Button(QStringLiteral("尋找"), filterPanel);
    searchButton->setObjectName("searchButton");
    searchButton->onClick = [this] { searchButtonClick(); };
    row->addWidget(searchButton);
    row->addStretch();
}

void TEmpMsgListForm::buildOnline() {
    online = new ui::StringGrid(this);
    online->setObjectName("online");
    online->setSelectMode(ui::StringGrid::SelectMode::Row);
    // Column 0 holds the oid as text for onlineDblClick and is 1 pixel wide; row 0 is the header,
    // so employees start at row 1.
    online->setColCount(2);
    online->setRowCount(1);
    online->setCell(0, 0, "ID");
    online->setColWidth(0, 1);
    online->setCell(1, 0, QStringLiteral("在线员工"));
    online->setColWidth(1, 100);
    online->setFixedWidth(128);
    online->onDblClick = [this] { onlineDblClick(); };
    // The message grid and the online grid side by side.
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->removeWidget(grid);
    auto* row = new QHBoxLayout;
    row->addWidget(grid, 1);
    row->addWidget(online);
    column->addLayout(row, 1);
}

void TEmpMsgListForm::listArguments(Request& request) {
    // The own-messages box travels as a flag; appendEmpMsgListArguments folds it into the sign of
    // the employee oid.
    appendEmpMsgListArguments(request, {currentEmployee->oid, ownMsg->isChecked(), fromDate->stamp(),
                                        toDate->stamp(), message->text()});
}

void TEmpMsgListForm::readCells(Reply& reply, QStringList& cells) {
    // The stamp is shown as a date, and three strings follow it.
    int4 stamp = reply.int32();
    cells << ui::dateTextOf(stamp);
    readStrings(reply, 3, cells);
    // Cells follow the grid's columns, so index colMessage is the message text, cut to its first
    // line; the size check covers a row that came back short.
    if (cells.size() > colMessage) cells[colMessage] = firstLine(cells[colMessage]);
}

void TEmpMsgListForm::readAfterRows(Reply& reply) {
    online->clearSelection();
    // Only the header row stays; the employees are rebuilt on every load, and the first one is
    // selected when there is any.
    online->setRowCount(1);
    for (const OnlineEmployee& employee : readOnlineEmployees(reply, currentEmployee->oid)) {
        online->addRow({QString::number(employee.oid), employee.name});
    }
    if (online->rowCount() > 1) online->setRow(1);
}

bool TEmpMsgListForm::idKeyPress(QKeyEvent& event) {
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    loadList();
    // The typed filter applies to this load only.
    message->clear();
    return true;
}

int TEmpMsgListForm::rowOfMessage(int4 oid) const {
    const QString text = QString::number(oid);
    // Row 0 is the header; oids are compared as the text the grid holds, and 0 means the row is
    // gone, for example after a reload by the poll.
    for (int row = 1; row < grid->rowCount(); row++) {
        if (grid->cell(colOid, row) == text) return row;
    }
    return 0;
}

std::unique_ptr<TEmpMsgForm> TEmpMsgListForm::newMessage() {
    // The caller owns the dialog; the recipient stays 0 (every employee) unless the caller sets
    // it.
    auto dialog = std::make_unique<TEmpMsgForm>(this);
    dialog->connection = connection;
    dialog->from->setText(currentEmployeeName);
    return dialog;
}

void TEmpMsgListForm::sendNew(TEmpMsgForm& dialog) {
    int4 oid = insertLoop(dialog, "EmpMsg", addRefusedText);
    // Only a result at or above replyOk is a new oid that belongs in the grid; anything lower
    // leaves the grid alone.
    if (oid >= replyOk) inserted(dialog, oid);
}

void TEmpMsgListForm::insertActionExecute() {
    if (!managing()) return;
    std::unique_ptr<TEmpMsgForm> dialog = newMessage();
    sendNew(*dialog);
}

// Shown at once on top, without a reload: the total and the page labels wait for the
// next load.
void TEmpMsgListForm::inserted(TEditForm& edited, int4 oid) {
    auto& dialog = static_cast<TEmpMsgForm&>(edited);
    grid->clearSelection();
    grid->insertRow(1);
    // The row is built from the dialog's own fields rather than reloaded; the oid text goes in
    // colOid so rowOid and rowOfMessage find it.
    grid->setRowTexts(1, {QString::number(oid), ui::dateTextOf(dialog.transDate->stamp()),
                          dialog.from->text(), dialog.to->text(), firstLine(dialog.message->text())});
    // The message just written is the one to view or change next.
    grid->setRow(1);
}

void TEmpMsgListForm::onlineDblClick() {
    if (!managing()) return;
    // With only the header row, any selection is ignored; row 0 means no employee was chosen.
    int row = online->rowCount() > 1 ? online->selection().top : 0;
    if (row <= 0) return;
    // The cell holds text made by QString::number in readAfterRows, so it parses back to the same
    // oid.
    int4 oid = parseInteger(online->cell(0, row).toStdString());
    std::unique_ptr<TEmpMsgForm> dialog = newMessage();
    dialog->recipient = oid;
    dialog->to->setText(online->cell(1, row));
    sendNew(*dialog);
}

void TEmpMsgListForm::updateActionExecute() {
    if (!managing() || !updateAction->isEnabled()) return;
    int row = chosenRow();
    if (row == 0) return;
    // The oid and sender name are read from the grid before any call or dialog, since the poll may
    // reload the grid meanwhile.
    const int4 oid = rowOid(row);
    const QString senderName = grid->cell(colFrom, row);
    auto dialog = std::make_unique<TEmpMsgForm>(this);
    dialog->connection = connection;
    dialog->from->setText(senderName);
    dialog->to->setText(grid->cell(colTo, row));
    Request get(cmdGet, "EmpMsg");
    get.int32(oid);
    Reply reply = call(get);
    Owned<EmpMsg> viewed;
    // The record counts as read only when the status is replyOk and the reader did not overrun;
    // otherwise viewRefusedText is shown and no dialog opens.
    bool read = statusOf(reply) == replyOk;
    if (read) {
        viewed = reply.record(readEmpMsg);
        read = !reply.reader().overrun();
    }
    if (!read) {
        ui::messageBox(viewRefusedText, this);
        return;
    }
    dialog->setEmpMsg(*viewed);
    // The message's sender decides the path: the logged-in employee's own message can be edited,
    // while anyone else's is read-only with a reply.
    if (static_cast<int4>(viewed->from.getOid()) == currentEmployee->oid) {
        editOwn(*dialog, oid);
        return;
    }
    // With save hidden, checkSave refuses and formShow hides the search button; only the reply
    // button closes with mrOk.
    dialog->saveAction->setVisible(false);
    dialog->replyButton->show();
    if (dialog->showModal() != ui::mrOk) return;
    // The reply is addressed to the original sender's oid and goes through the same insert loop as
    // a new message.
    dialog->startReply(static_cast<int4>(viewed->from.getOid()), senderName);
    sendNew(*dialog);
}

void TEmpMsgListForm::editOwn(TEmpMsgForm& dialog, int4 oid) {
    // The dialog reshows until it is cancelled. A failing writeDialog returns straight to it, and
    // a version mismatch ends with changedText. Any other status but replyOk shows refusedText and
    // reshows the dialog.
    while (dialog.showModal() != ui::mrCancel) {
        Request update(cmdUpdate, "EmpMsg");
        update.int32(oid);
        if (!writeDialog(dialog, update)) continue;
        int4 status = statusOf(call(update));
        if (status == replyVersionMismatch) {
            ui::messageBox(changedText, this);
            return;
        }
        if (status == replyOk) {
            // The poll may have reloaded the grid while the dialog was up.
            if (int row = rowOfMessage(oid)) {
                grid->setCell(colTo, row, dialog.to->text());
                grid->setCell(colMessage, row, firstLine(dialog.message->text()));
            }
            return;
        }
        ui::messageBox(refusedText, this);
    }
}

QString TEmpMsgListForm::deleteQuestion(int row) const {
    return QStringLiteral("删除给予 '") + grid->cell(colTo, row) + QStringLiteral("' 的信息吗?");
}

QString TEmpMsgListForm::deleteRefusal(int row) const {
    return QStringLiteral("无法删除给予 '") + grid->cell(colTo, row) + QStringLiteral("' 的信息");
}

void TEmpMsgListForm::deleteActionExecute() {
    if (!managing()) return;
    int row = chosenRow();
    if (row == 0) return;
    // Taken before the question, under which the poll may reload the grid.
    const int4 oid = rowOid(row);
    const QString refusal = deleteRefusal(row);
    if (!ui::yesNoBox(deleteQuestion(row), this)) return;
    Request request(cmdDelete, "EmpMsg");
    request.int32(oid);
    // The request carries the logged-in employee's oid along with the message oid.
    request.int32(currentEmployee->oid);
    if (statusOf(call(request)) == replyOk) {
        // The list restarts at its first page after a delete.
        pager.restart();
        loadList();
    } else {
        ui::messageBox(refusal, this);
    }
}

void openMessageList(QWidget* owner, ServerConnection* connection,
                     const std::function<void(MessageList*)>& opened) {
    // The form lives on the stack, so the pointer handed to opened is valid only until showModal
    // returns.
    TEmpMsgListForm form(owner);
    form.connection = connection;
    // The connection is set first, so the callback receives a list that can already load.
    if (opened) opened(&form);
    form.showModal();
}
