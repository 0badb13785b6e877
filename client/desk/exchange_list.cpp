/*
 * Shows the stored exchanges in a paged, view-only list window, narrowed by date range, branch,
 * exchange number, customer number and cancellation state. listDesign gives the columns and
 * captions to the TCancellingListForm base. The constructor builds the filter row and two extra
 * action buttons, and formShow fills the branch combo from the names the opener passed through
 * setMainBranches before the first load. Every load takes two date stamps and a condition from
 * listArguments, and readCells turns each reply row into grid texts. Viewing opens one exchange in
 * the desk form, while the joint-receipt and Excel buttons act on the contiguous block of selected
 * rows.
 */
#include "client/desk/exchange_list.h"

#include "client/session/client_globals.h"
#include "client/desk/exchange_form.h"
#include "client/desk/exchange_list_rows.h"
#include "client/desk/exchange_requests.h"
#include "client/receipt/fpossetup_form.h"
#include "client/sheet/tivexcel.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/platform.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>

#include <algorithm>
#include <optional>

namespace col = exchange_column;

namespace {

// Shown both when the record cannot be fetched and when its branch is not among the combo's
// branches.
const QString viewRefusedText = QStringLiteral("无法更改.");

}  // namespace

ListDesign TExchangeListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("外幣找換列表");
    s.table = "Exchange";
    s.shape = ListShape::paged;
    // Twelve headings, one for each grid column from date to printedRate; the last has width 0, so
    // the printed rate travels with the row but is not shown.
    s.columns = {{"日期", 130},   {"分店", 100},   {"编号", 80},    {"由外币", 100},
                 {"对换外币", 100}, {"注销", 40},    {"客户", 150},   {"对换率", 80},
                 {"由金额", 100},  {"对换外币", 100}, {"毛利", 100},  {"PD", 0}};
    s.helpPage = QStringLiteral("\\client_help\\exchange.htm");
    s.updateCaption = QStringLiteral("檢視 F3");
    s.deleteCaption = QStringLiteral("注消 F4");
    s.printKey = Qt::Key_F10;
    s.leftAligned = col::customer;
    s.drawCells = true;
    s.multiSelect = true;
    s.noSelectionText = QStringLiteral("请先选择资料.");
    // Exchanges are made at the desk: the list shows them and cancels them.
    s.viewOnly = true;
    return s;
}

TExchangeListForm::TExchangeListForm(CustomerWindows& customers, QWidget* owner)
    : TCancellingListForm(listDesign(), owner, col::number, col::cancelled), customers(customers) {
    setObjectName("ExchangeListForm");
    // The joint receipt and the form take one block of rows.
    grid->setSelectionMode(QAbstractItemView::ContiguousSelection);
    buildFilters();
    buildButtons();
    setWindowState(Qt::WindowMaximized);
}

void TExchangeListForm::buildFilters() {
    QHBoxLayout* row = filterLayout();
    auto label = [&](const QString& text) { row->addWidget(new QLabel(text, filterPanel)); };
    // The range starts as the whole of today, 00:00:00 to 23:59:59, so the first load shows
    // today's exchanges.
    const QDate today = ui::platform().now().date();
    addDateRange(fromDate, toDate);
    fromDate->setDateTime(QDateTime(today, QTime(0, 0, 0)));
    toDate->setDateTime(QDateTime(today, QTime(23, 59, 59)));

    label(QStringLiteral("分店:"));
    branch = new ui::ComboBox(filterPanel);
    branch->setObjectName("branch");
    branch->setMinimumWidth(140);
    // Choosing another branch reloads at once, through the same path as the search button.
    branch->onChange = [this] { searchButtonClick(); };
    row->addWidget(branch);

    auto filterEdit = [&](const QString& caption, const char* name) {
        label(caption);
        auto* edit = new ui::Edit(filterPanel);
        edit->setObjectName(name);
        edit->setUpperCase(true);
        // Enter is handled by idKeyPress; any other key returns false and is left to the edit.
        edit->onKeyDown = [this, edit](QKeyEvent& event) { return idKeyPress(*edit, event); };
        row->addWidget(edit);
        return edit;
    };
    id = filterEdit(QStringLiteral("找換編號"), "id");
    customerId = filterEdit(QStringLiteral("客戶編號"), "customerId");

    cancel = new ui::CheckBox(QStringLiteral("未注銷"), filterPanel);
    cancel->setObjectName("cancel");
    // Ticked by default, so the list opens on valid exchanges only; toggling it reloads.
    cancel->setChecked(true);
    cancel->onClick = [this] { searchButtonClick(); };
    row->addWidget(cancel);
    searchButton = new ui::Button(QStringLiteral("尋找"), filterPanel);
    searchButton->setObjectName("searchButton");
    searchButton->onClick = [this] { searchButtonClick(); };
    row->addWidget(searchButton);
    row->addStretch();
}

void TExchangeListForm::buildButtons() {
    QHBoxLayout* row = actionLayout();
    auto add = [&](const QString& caption, const char* name) {
        auto* button = new ui::Button(caption, actionPanel);
        button->setObjectName(name);
        button->setMinimumSize(100, 34);
        // Each new button goes in just before the help button, so help stays last in the row.
        row->insertWidget(row->indexOf(helpButton), button);
        return button;
    };
    joinPrintButton = add(QStringLiteral("合併列印"), "joinPrintButton");
    joinPrintButton->onClick = [this] { joinPrintButtonClick(); };
    excelButton = add(QStringLiteral("Excel列印"), "excelButton");
    excelButton->onClick = [this] { excelButtonClick(); };
}

void TExchangeListForm::setMainBranches(const QStringList& names, int selected) {
    mainBranches = names;
    mainBranch = selected;
}

void TExchangeListForm::formShow() {
    branch->clear();
    branch->addItem(QStringLiteral("所有"));
    branch->addItems(mainBranches);
    // mainBranch is an index into the main window's combo, and item 0 here is "all", hence the +1.
    // For example, main index 2 gives item 3, and the default -1 gives 0 (every branch). An index
    // past the end also falls back to 0.
    int item = mainBranch + 1;
    branch->setItemIndex(item > 0 && item < branch->count() ? item : 0);
    loadList();
    // A width of 0 keeps the profit out of print and export too; the grid's columns cannot
    // be widened by the user.
    if (!hasRight(currentEmployee->permission, rightShowProfit)) grid->setColWidth(col::profit, 0);
}

void TExchangeListForm::listArguments(Request& request) {
    // exchangeListCondition can throw on a non-digit number or an unknown branch index; it runs
    // before anything is written to the request.
    QString condition = exchangeListCondition(
        {branch->itemIndex(), id->text(), customerId->text(), cancel->isChecked()});
    // The server reads the two stamps first and then the condition, so this order must hold.
    request.int32(fromDate->stamp());
    request.int32(toDate->stamp());
    request.text(condition);
}

void TExchangeListForm::readCells(Reply& reply, QStringList& cells) { readExchangeCells(reply, cells); }

bool TExchangeListForm::idKeyPress(ui::Edit& field, QKeyEvent& event) {
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    loadList();
    // The field is emptied only after loadList has read it, so the typed number narrows this load
    // alone.
    field.clear();
    return true;
}

ExchangeRows TExchangeListForm::selectedRows() const {
    ExchangeRows rows;
    // Row 0 is never taken: a grid with no data rows yields nothing.
    if (grid->rowCount() <= 1) return rows;
    ui::GridRect chosen = grid->selection();
    // A selection that starts at row 0 is clipped to 1; for example, rows 0 to 3 give rows 1, 2
    // and 3.
    for (int r = std::max(chosen.top, 1); r <= chosen.bottom; r++) rows.push_back(grid->rowTexts(r));
    return rows;
}

// ---- View and cancel ------------------------------------------------------------------------

void TExchangeListForm::viewRecord(int row) {
    int4 oid = rowOid(row);
    TExchangeForm form(customers, this);
    form.connection = connection;
    std::optional<Owned<Exchange>> fetched =
        connection == nullptr ? std::nullopt : fetchRecord(*connection, "Exchange", oid, readExchange);
    if (!fetched) return ui::messageBox(viewRefusedText, this);
    Owned<Exchange>& exchange = *fetched;

    // The desk's branch combo gets this window's branches up to the exchange's own, which
    // it then shows; an exchange of a branch this client does not list cannot be shown.
    int item = 0;
    // Combo item i from 1 stands for branchOids[i - 1], and the loop stops at whichever list is
    // shorter. For example, if the exchange's branch is branchOids[1], item becomes 2.
    for (int i = 1; i < branch->count() && i - 1 < (int)branchOids.size(); i++) {
        if (branchOids[(size_t)i - 1] == (int4)exchange->branch.getOid()) {
            item = i;
            break;
        }
    }
    if (item == 0) return ui::messageBox(viewRefusedText, this);

    // Rate and amounts are the list's own texts for the row, not values taken from the fetched
    // record.
    TExchangeForm::ListedExchange listed{oid, {}, grid->cell(col::rate, row),
                                         grid->cell(col::fromAmount, row), grid->cell(col::toAmount, row)};
    // Items 1 to item are copied, so the exchange's own branch is always the last name; with item
    // 2, two names are passed.
    for (int i = 1; i <= item; i++) listed.branches << branch->itemText(i);
    form.viewExchange(*exchange, listed);
    form.showModal();
}

// ---- Joint receipt and form -----------------------------------------------------------------

void TExchangeListForm::joinPrintButtonClick() {
    // Index 0 ("all") is refused, because the receipt layout comes from one branch's record.
    if (branch->itemIndex() <= 0) return ui::messageBox(QStringLiteral("必须选择分店."), this);
    ExchangeRows rows = selectedRows();
    // An empty refusal text means the selected rows may share one receipt.
    QString refusal = jointReceiptRefusal(rows);
    if (!refusal.isEmpty()) return ui::messageBox(refusal, this);
    if (connection == nullptr) return;

    // Combo index minus one addresses branchOids, as in viewRecord.
    int4 branchOid = branchOidAt(branch->itemIndex() - 1);
    std::optional<Owned<Branch>> shop = fetchRecord(*connection, "Branch", branchOid, readBranch);
    if (!shop) return;
    TFPosSetupForm printer(FPosSetupContext{nullptr, receiptPrinterIndex, startDirectory()});
    // The layout is the record that the branch's fPosSetup points to; if the branch or the layout
    // cannot be fetched, nothing is printed and no message is shown.
    std::optional<Owned<FPosSetup>> layout =
        fetchRecord(*connection, "FPosSetup", (int4)(*shop)->fPosSetup.getOid(), readFPosSetup);
    if (!layout) return;
    printer.setFPosSetup(**layout);
    printJointReceipt(printer, rows);
}

void TExchangeListForm::excelButtonClick() {
    // The template is checked before the rows are, so a missing file is reported first.
    const QString form = ui::pathUnder(startDirectory(), combineTemplatePath);
    if (!QFileInfo::exists(form)) return ui::messageBox(QStringLiteral("找不到档案: ") + form, this);
    ExchangeRows rows = selectedRows();
    QString refusal = combineRefusal(rows);
    if (!refusal.isEmpty()) return ui::messageBox(refusal, this);
    if (connection == nullptr) return;

    // The customer comes from the first selected row; 0 (none found, or several without an exact
    // match) ends the export without a message.
    int4 customerOid = findCustomerByNumber(*connection, customerNumberOf(rows.front()));
    if (customerOid == 0) return;
    std::optional<Owned<Customer>> customer =
        fetchRecord(*connection, "Customer", customerOid, readCustomer);
    if (!customer) return;
    std::vector<CombineCell> cells = combineCells(rows, **customer);

    // The file is opened as a template, not as a workbook to edit.
    desk::TTivExcel excel(form, desk::TTivExcel::Use::Template);
    // A file that is no workbook we can fill is not replaced by an empty one.
    if (excel.fileName().isEmpty()) return ui::messageBox(excel.openError(), this);
    excel.messageOwner = this;
    // The hidden workbook is filled cell by cell, printed, and then saved under a separate path,
    // so the template file keeps its contents.
    excel.setVisible(false);
    for (const CombineCell& cell : cells) excel.setCell(cell.column, cell.row, cell.value);
    excel.printOut();
    // A failed save is reported, but quit still runs afterwards.
    if (!excel.save(ui::pathUnder(startDirectory(), combineFilledPath))) {
        ui::messageBox(excel.lastError(), this);
    }
    excel.quit();
}

void openExchangeList(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches,
                      CustomerWindows& customers) {
    // The opener passes every item of the main combo and its current index; formShow adds "all" in
    // front of them.
    TExchangeListForm form(customers, owner);
    form.connection = connection;
    QStringList names;
    for (int i = 0; i < branches.count(); i++) names << branches.itemText(i);
    form.setMainBranches(names, branches.itemIndex());
    form.showModal();
}
