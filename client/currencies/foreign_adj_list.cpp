/*
 * Lists foreign-currency stock adjustments for a date range, narrowed by branch, currency number
 * and cancellation, and lets the user add, view, cancel and print them. formShow rebuilds the
 * branch filter from the names the opener passed to setMainBranches, then loads the list. Each
 * load sends the arguments from listArguments and turns reply rows into cells with readCells.
 * createEditForm and updateActionExecute open TForeignAdjForm for a new or a stored adjustment,
 * matching branch names to oids by their shared position in mainBranches and branchOids.
 * openForeignAdjList wires the connection and branches before showing the window modally.
 */
#include "client/currencies/foreign_adj_list.h"

#include "client/currencies/foreign_adj_form.h"
#include "client/currencies/foreign_list.h"
#include "client/lists/list_condition.h"
#include "client/print/printpreview.h"
#include "client/session/client_globals.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/platform.h"
#include "ui/text.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>

#include <optional>

namespace col = adjustment_column;

namespace {

// The columns up to the currency name print left-aligned.
constexpr int printedLeftAligned = col::foreignName;

}  // namespace

QString foreignAdjCondition(const ForeignAdjFilter& filter) {
    QString condition;
    // Index 0 is the "all" entry and adds no branch clause; index 2 uses branchOidAt(1), the
    // second listed branch.
    if (filter.branchIndex > 0) {
        condition += "and branch=" + QString::number(branchOidAt(filter.branchIndex - 1));
    }
    QString number = searchText(QStringLiteral("外幣編號"), filter.foreignId);
    // The number matches as a substring on both sides, so typing "US" keeps every id that contains
    // it.
    if (!number.isEmpty()) condition += " and foreign.id like '%" + number + "%'";
    // One of the two cancel clauses is always appended, so a page shows either valid or cancelled
    // adjustments, never both.
    condition += filter.valid ? " and cancel=false" : " and cancel=true";
    return condition;
}

DateRange lastYearUpTo(const QDate& today) {
    int day = today.day();
    // A February 29 becomes the 28th, because that day does not exist in a non-leap previous year
    // and QDate would be invalid.
    if (today.month() == 2 && day > 28) day = 28;
    QDate yearBefore(today.year() - 1, today.month(), day);
    // The range covers whole days, from midnight a year back to the last second of today.
    return {QDateTime(yearBefore, QTime(0, 0, 0)), QDateTime(today, QTime(23, 59, 59))};
}

ListDesign TForeignAdjListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("外幣調整列表");
    s.table = "ForeignAdj";
    s.shape = ListShape::paged;
    s.columns = {{"日期", 80}, {"分店", 100}, {"外币编号", 80}, {"外币名称", 300}, {"注销", 50}, {"金额", 90}};
    s.helpPage = QStringLiteral("\\client_help\\foreignAdj.htm");
    s.updateCaption = QStringLiteral("檢視 F3");
    s.deleteCaption = QStringLiteral("注消 F4");
    s.printKey = Qt::Key_F10;
    s.leftAligned = col::cancelled;
    s.drawCells = true;
    s.selectFirstRow = false;
    s.noSelectionText = QStringLiteral("请先选择资料.");
    s.insertRefusedText = QStringLiteral("无法加入.");
    return s;
}

TForeignAdjListForm::TForeignAdjListForm(QWidget* owner)
    : TCancellingListForm(listDesign(), owner, col::foreignName, col::cancelled) {
    setObjectName("ForeignAdjListForm");
    buildFilters();
    setWindowState(Qt::WindowMaximized);
}

void TForeignAdjListForm::buildFilters() {
    QHBoxLayout* row = filterLayout();
    auto label = [&](const QString& text) { row->addWidget(new QLabel(text, filterPanel)); };
    DateRange range = lastYearUpTo(ui::platform().now().date());
    addDateRange(fromDate, toDate);
    fromDate->setDateTime(range.from);
    toDate->setDateTime(range.to);

    label(QStringLiteral("分店:"));
    branch = new ui::ComboBox(filterPanel);
    branch->setObjectName("branch");
    branch->setMinimumWidth(140);
    // A branch change, the checkbox and the search button each reload at once; the number field
    // reloads only on Enter.
    branch->onChange = [this] { searchButtonClick(); };
    row->addWidget(branch);

    label(QStringLiteral("外幣編號"));
    foreignId = new ui::Edit(filterPanel);
    foreignId->setObjectName("foreignId");
    foreignId->setUpperCase(true);
    foreignId->onKeyDown = [this](QKeyEvent& event) { return foreignIdKeyPress(event); };
    row->addWidget(foreignId);

    cancel = new ui::CheckBox(QStringLiteral("未注銷"), filterPanel);
    cancel->setObjectName("cancel");
    cancel->setChecked(true);
    cancel->onClick = [this] { searchButtonClick(); };
    row->addWidget(cancel);
    searchButton = new ui::Button(QStringLiteral("尋找"), filterPanel);
    searchButton->setObjectName("searchButton");
    searchButton->onClick = [this] { searchButtonClick(); };
    row->addWidget(searchButton);
    row->addStretch();
}

void TForeignAdjListForm::setMainBranches(const QStringList& names) { mainBranches = names; }

void TForeignAdjListForm::formShow() {
    branch->clear();
    // The combo is rebuilt on every show with "all" at index 0, so entry i from 1 stands for
    // mainBranches[i - 1] and branchOids[i - 1], which foreignAdjCondition and createEditForm rely
    // on.
    branch->addItem(QStringLiteral("所有"));
    branch->addItems(mainBranches);
    branch->setItemIndex(0);
    loadList();
}

void TForeignAdjListForm::listArguments(Request& request) {
    QString condition = foreignAdjCondition({branch->itemIndex(), foreignId->text(), cancel->isChecked()});
    // The arguments go out in this order: start stamp, end stamp, then the condition.
    request.int32(fromDate->stamp());
    request.int32(toDate->stamp());
    request.text(condition);
}

void TForeignAdjListForm::readCells(Reply& reply, QStringList& cells) {
    cells << ui::dateTextOf(reply.int32());
    // After the date, col::amount - col::date = 5 strings follow: branch, currency number,
    // currency name, cancelled and amount.
    readStrings(reply, col::amount - col::date, cells);
}

bool TForeignAdjListForm::foreignIdKeyPress(QKeyEvent& event) {
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    // The list reloads while the typed number is still in the field, so the search uses it; the
    // field is cleared only afterwards. Returning true consumes the key.
    loadList();
    foreignId->clear();
    return true;
}

std::unique_ptr<TEditForm> TForeignAdjListForm::createEditForm(int4) {
    auto dialog = std::make_unique<TForeignAdjForm>(this);
    dialog->employee->setText(currentEmployeeName);
    dialog->connection = connection;
    const int4 home = (int4)currentEmployee->branch.getOid();
    int selected = -1;
    // Finds the position of the employee's home branch among the branches this window lists; a
    // home of 0 never matches.
    for (size_t i = 0; i < branchOids.size() && (int)i < mainBranches.size(); i++) {
        if (home != 0 && branchOids[i] == home) selected = (int)i;
    }
    // An employee of no branch adjusts the branch the list shows, or the first one.
    if (selected < 0) selected = branch->itemIndex() > 0 ? branch->itemIndex() - 1 : 0;
    dialog->setBranches(mainBranches, selected);
    return dialog;
}

void TForeignAdjListForm::updateActionExecute() {
    // Returns at once unless managing() holds and a data row is chosen, since row 0 is the header.
    if (!managing()) return;
    int row = chosenRow();
    if (row == 0) return;
    TForeignAdjForm dialog(this);
    dialog.enterViewMode();
    dialog.connection = connection;
    // Without a connection the fetch is skipped and handled like a failed read.
    std::optional<Owned<ForeignAdj>> adjustment =
        connection == nullptr ? std::nullopt
                              : fetchRecord(*connection, "ForeignAdj", rowOid(row), readForeignAdj);
    if (!adjustment) return ui::messageBox(QStringLiteral("无法更改."), this);
    dialog.setForeignAdj(**adjustment);
    // The record holds the currency only as a reference, so its number and name are copied from
    // the list row.
    dialog.foreignId->setText(grid->cell(col::foreignId, row));
    dialog.foreignName->setText(grid->cell(col::foreignName, row));
    // Its own branch alone; a branch this client does not list leaves the combo empty.
    QStringList own;
    for (size_t i = 0; i < branchOids.size() && (int)i < mainBranches.size(); i++) {
        if (branchOids[i] == (int4)(*adjustment)->branch.getOid()) own << mainBranches[(qsizetype)i];
    }
    // Index -1 leaves the combo with no selection when the branch is not among those listed.
    dialog.setBranches(own, own.isEmpty() ? -1 : 0);
    dialog.showModal();
}

void TForeignAdjListForm::printActionExecute() {
    // A grid holding only its header row (rowCount 1) has nothing to print.
    if (grid->rowCount() <= 1) return ui::messageBox(QStringLiteral("没有资料."), this);
    desk::printGridReport(this, {companyName, reportPrinterIndex}, *grid, printedLeftAligned);
}

void openForeignAdjList(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches) {
    TForeignAdjListForm form(owner);
    form.connection = connection;
    // The main window's combo items become mainBranches, and they must be in branchOids order for
    // the oid lookups by position.
    form.setMainBranches(comboItems(branches));
    form.showModal();
}
