// The exchange desk's currencies, figures, customer and view of a stored exchange, and the
// main window's opening of the desk.
#include "client/desk/exchange_form.h"

#include "client/session/client_globals.h"
#include "client/desk/customer_windows.h"
#include "client/desk/exchange_requests.h"
#include "client/receipt/fpossetup_form.h"
#include "client/session/session.h"
#include "records/format.h"
#include "ui/dialogs.h"
#include "ui/text.h"

#include <cmath>

namespace {

// An amount text of the desk; a value that is not a finite number shows as 0.
QString amountShown(double x, int decimals) {
    // ui::amountText is only reached with a finite value, so an infinity or NaN never gets
    // formatted.
    return std::isfinite(x) ? ui::amountText(x, decimals) : QStringLiteral("0");
}

// The currency grid keeps each currency's oid as text in column 0; this turns that text back into
// the integer key.
int4 oidText(const QString& text) { return parseInteger(text.toStdString()); }

}  // namespace

// Each text of the figures with the edit that shows it.
std::vector<std::pair<std::string ExchangeTexts::*, ui::Edit*>> figureEdits(const TExchangeForm& f) {
    // shownTexts and showTexts both walk this one table, so a figure added to ExchangeTexts
    // reaches the screen only once its pair is added here.
    return {{&ExchangeTexts::fromAmount, f.fromAmount},   {&ExchangeTexts::toAmount, f.toAmount},
            {&ExchangeTexts::rate, f.rate},               {&ExchangeTexts::rate2, f.rate2},
            {&ExchangeTexts::buy, f.buy},                 {&ExchangeTexts::soldPrice, f.soldPrice},
            {&ExchangeTexts::sell, f.sell},               {&ExchangeTexts::sellCost, f.sellCost},
            {&ExchangeTexts::fromBalance, f.fromBalance}, {&ExchangeTexts::fromEndBalance, f.fromEndBalance},
            {&ExchangeTexts::toBalance, f.toBalance},     {&ExchangeTexts::toEndBalance, f.toEndBalance},
            {&ExchangeTexts::profit, f.profit}};
}

// Each member is reached through its pointer-to-member and filled from its edit's current text.
ExchangeTexts TExchangeForm::shownTexts() const {
    ExchangeTexts t;
    for (auto [text, edit] : figureEdits(*this)) t.*text = edit->text().toStdString();
    return t;
}

void TExchangeForm::showTexts(const ExchangeTexts& t) {
    for (auto [text, edit] : figureEdits(*this)) {
        QString shown = QString::fromStdString(t.*text);
        // Only an edit whose text differs is set, so an edit that already shows the right figure
        // is left untouched.
        if (edit->text() != shown) edit->setText(shown);
    }
}

// Builds a fresh ExchangeFigures from what the edits show and the fetched divide flags and
// decimals, runs `step` on it, and writes every text back.
void TExchangeForm::figures(const std::function<void(ExchangeFigures&)>& step) {
    ExchangeFigures f;
    f.texts = shownTexts();
    f.fromDivide = state.fromDivide;
    f.toDivide = state.toDivide;
    f.decimals = state.decimals;
    try {
        step(f);
    } catch (...) {
        showTexts(f.texts);
        throw;
    }
    showTexts(f.texts);
}

void TExchangeForm::selectRow(ui::StringGrid* which, int row) {
    // settingRows makes fromGridSelectCell and toGridSelectCell return at once, so moving a row
    // from code fetches no rates.
    settingRows = true;
    which->setRow(row);
    settingRows = false;
    // The handlers compare with these, so the row chosen here is not fetched again.
    if (which == fromGrid) shownFromRow = which->row();
    if (which == toGrid) shownToRow = which->row();
}

// toGrid gets one row for each row of fromGrid in the same order, so a row index of either grid
// finds its oid here. getExchange relies on this for the sold currency.
int4 TExchangeForm::currencyOidAt(int row) const { return oidText(fromGrid->cell(0, row)); }

int4 TExchangeForm::branchOid() const { return branchOidAt(branch->itemIndex()); }

// Refills both grids from the branch's currency list. In view mode it also picks the stored
// exchange's two rows and fetches their divide flags and print decimals.
void TExchangeForm::loadCurrencies() {
    std::vector<ForeignListRow> rows = listForeign(*connection, branchOid());
    // Row 0 is the header, so a count of 1 empties both grids of currencies.
    fromGrid->setRowCount(1);
    toGrid->setRowCount(1);
    int viewFromRow = 0;
    int viewToRow = 0;
    for (const ForeignListRow& r : rows) {
        QString stock = amountShown(ui::amountOf(r.balance), state.decimals);
        int row = fromGrid->addRow({r.oid, r.id, r.name, stock});
        toGrid->addRow({r.name});
        int4 oid = oidText(r.oid);
        // Only rows whose oid matches the exchange being viewed are marked here. viewToOid starts
        // at -1, so until setExchange sets it no sold row matches.
        if (oid == state.viewFromOid) {
            soldPrice->setText(r.dealer);
            viewFromRow = row;
            buyIn->setText(r.name);
        }
        if (oid == state.viewToOid) {
            viewToRow = row;
            sellOut->setText(r.name);
        }
    }
    // The rows the grids hold now are recorded, so the first select event for those rows fetches
    // nothing.
    shownFromRow = fromGrid->row();
    shownToRow = toGrid->row();
    // A count below 2 means the branch has no currencies: only the header row is left.
    if (fromGrid->rowCount() < 2) return;
    if (!isViewMode()) {
        // Outside view mode the first currency is only selected, with no fetch. startExchange does
        // the fetching.
        selectRow(fromGrid, 1);
        return;
    }
    if (viewFromRow > 0) selectRow(fromGrid, viewFromRow);
    if (viewToRow > 0) selectRow(toGrid, viewToRow);
    // When no rates come back, the divide flag and print decimals keep their earlier values.
    if (auto rates = fetchCurrencyRates(*connection, state.viewFromOid, branchOid())) {
        state.fromDivide = rates->divide;
        state.fromPrintDec = rates->printDec;
    }
    if (auto rates = fetchCurrencyRates(*connection, state.viewToOid, branchOid())) {
        state.toDivide = rates->divide;
        state.toPrintDec = rates->printDec;
    }
}

// Both amounts are set to "0" before any rates arrive, so the recalculation that selectCurrency
// runs starts from zero. Row 2 becomes the bought currency and row 1 the sold one, which is why
// openExchangeDesk requires at least three rows.
void TExchangeForm::startExchange() {
    fromAmount->setText("0");
    toAmount->setText("0");
    selectCurrency(2, true);
    selectRow(fromGrid, 2);
    selectRow(toGrid, 1);
    selectCurrency(1, false);
}

// Rows outside 1..rowCount-1, including the header row, are ignored. After the fetch, if the other
// grid holds the same row, that grid moves to row 2 (when row is 1) or to row 1, and the currency
// there is selected in turn. The recursion stops once the two grids hold different rows. The rate
// proposal and recalculation run even when the fetch returned nothing, using whatever the edits
// show.
void TExchangeForm::selectCurrency(int row, bool isFrom) {
    if (row < 1 || row >= fromGrid->rowCount()) return;
    std::optional<CurrencyRates> fetched = fetchCurrencyRates(*connection, currencyOidAt(row), branchOid());
    if (fetched) {
        const BranchExInfo& r = fetched->rates;
        int other = row == 1 ? 2 : 1;
        if (isFrom) {
            state.fromDivide = fetched->divide;
            state.fromPrintDec = fetched->printDec;
            // Column 2 of fromGrid holds the name, while toGrid keeps only the name, in column 0.
            buyIn->setText(fromGrid->cell(2, row));
            buy->setText(ui::numberText(r.buy));
            state.fromSell = r.sell;
            soldPrice->setText(ui::rateText(r.sold));
            QString stock = amountShown(r.balance, state.decimals);
            fromBalance->setText(stock);
            // The freshly fetched stock also replaces the stock shown in the grid row.
            fromGrid->setCell(3, row, stock);
            if (toGrid->row() == row) {
                selectRow(toGrid, other);
                selectCurrency(other, false);
            }
        } else {
            state.toDivide = fetched->divide;
            state.toPrintDec = fetched->printDec;
            sellOut->setText(toGrid->cell(0, row));
            sell->setText(ui::numberText(r.sell));
            sellCost->setText(ui::numberText(r.sold));
            state.toBuy = r.buy;
            toBalance->setText(amountShown(r.balance, state.decimals));
            if (fromGrid->row() == row) {
                selectRow(fromGrid, other);
                selectCurrency(other, true);
            }
        }
    }
    // If the buy or sell text is not a number, ConversionError leaves this method here and the
    // recalculation below does not run.
    figures([](ExchangeFigures& f) { f.proposeRate(); });
    recalculate();
}

void TExchangeForm::recalculate() {
    figures([](ExchangeFigures& f) { f.recalculate(); });
}

// Without these checks, each arrow or click inside the current row would fetch the rates again.
void TExchangeForm::fromGridSelectCell(int row) {
    // A move within the chosen row (another column) chooses nothing new.
    if (settingRows || row == shownFromRow) return;
    shownFromRow = row;
    selectCurrency(row, true);
}

void TExchangeForm::toGridSelectCell(int row) {
    if (settingRows || row == shownToRow) return;
    shownToRow = row;
    selectCurrency(row, false);
}

// Unlike a row change, a double click fetches the current row's rates even when the row has not
// changed.
void TExchangeForm::fromGridDblClick() {
    selectCurrency(fromGrid->row(), true);
    if (isVisible()) fromAmount->setFocus();
}

void TExchangeForm::toGridDblClick() {
    selectCurrency(toGrid->row(), false);
    if (isVisible()) fromAmount->setFocus();
}

// The order matters. setExchange records the viewed currency oids that loadCurrencies then looks
// for. The listed texts then overwrite the rate and amounts that setExchange worked out, and the
// grids are filled last.
void TExchangeForm::viewExchange(const Exchange& exchange, const ListedExchange& listed) {
    enterViewMode();
    state.viewedOid = listed.oid;
    setExchange(exchange);
    branch->addItems(listed.branches);
    // The last listed branch is the one selected. An empty list gives index -1.
    branch->setItemIndex(static_cast<int>(listed.branches.size()) - 1);
    branch->setEnabled(false);
    rate->setText(listed.rate);
    fromAmount->setText(listed.fromAmount);
    toAmount->setText(listed.toAmount);
    loadCurrencies();
}

void TExchangeForm::setExchange(const Exchange& e) {
    transDate->setStamp(e.transDate.stamp);
    fromAmount->setText(amountShown(e.fromAmount, state.decimals));
    toAmount->setText(amountShown(e.toAmount, state.decimals));
    profit->setText(amountShown(e.profit, state.decimals));
    // The rate is toAmount ÷ fromAmount: 7800 paid out for 1000 taken in shows 7.8. With a zero
    // bought amount the rate text stays as it was.
    if (e.fromAmount != 0) rate->setText(ui::rateText((double)e.toAmount / e.fromAmount));
    double shown = ui::numberOf(rate->text());
    // The inverse is taken from the rate text as shown, not from the unrounded quotient.
    if (shown > 0) rate2->setText(ui::rateText(1 / shown));
    state.viewFromOid = (int4)e.from.getOid();
    state.viewToOid = (int4)e.to.getOid();
    id->setText(QString::number(e.id));
    // An employee oid of 0 means no teller. The name is shown only when the fetch succeeds.
    if (e.employee.getOid() != 0) {
        Owned<Employee> teller;
        if (fetchEmployee(*connection, (int4)e.employee.getOid(), teller)) {
            employee->setText(windowText(teller->name));
        }
    }
    setCustomer((int4)e.customer.getOid());
    // In view mode the print button is the way to reprint the receipt.
    printButton->show();
}

void TExchangeForm::setCustomer(int4 oid) {
    // An oid of 0 clears the customer fields, the chosen oid and the transaction grid back to its
    // header row.
    if (oid == 0) {
        state.customerOid = 0;
        for (ui::Edit* e : {customerId, name, person, mobile, address}) e->clear();
        grid->setRowCount(1);
        return;
    }
    std::optional<Owned<Customer>> customer = fetchRecord(*connection, "Customer", oid, readCustomer);
    // When the fetch fails, the customer shown before and state.customerOid stay as they were.
    if (!customer) return;
    const Customer& c = **customer;
    state.customerOid = oid;
    customerId->setText(windowText(c.id));
    name->setText(windowText(c.name));
    person->setText(windowText(c.person));
    mobile->setText(windowText(c.mobile));
    // The four address lines are joined with no separator.
    address->setText(windowText(c.address1) + windowText(c.address2) + windowText(c.address3) +
                     windowText(c.address4));
}

void TExchangeForm::findCustomer(const QString& text) {
    // A result of 0 (no customer found) clears the customer shown.
    setCustomer(customers.findCustomer(this, connection, text));
}

void TExchangeForm::insertButtonClick() {
    // insertCustomer returning 0 clears any customer that was shown.
    setCustomer(customers.insertCustomer(this, connection));
}

void TExchangeForm::showButtonClick() {
    if (state.customerOid == 0) return;
    customers.showCustomer(this, connection, state.customerOid);
    // Fetched again after the dialog, so the edits show any change made there.
    setCustomer(state.customerOid);
}

void TExchangeForm::getExchange(Exchange& e) {
    // The exchange starts from its defaults, so any field not set below keeps its default value.
    e = Exchange();
    e.transDate = dbDateTime(transDate->stamp());
    e.from = dbReference<Foreign>((oid_t)currencyOidAt(fromGrid->row()));
    e.to = dbReference<Foreign>((oid_t)currencyOidAt(toGrid->row()));
    // The shown amount texts are parsed and narrowed to real4.
    e.fromAmount = (real4)ui::amountOf(fromAmount->text());
    e.toAmount = (real4)ui::amountOf(toAmount->text());
    e.customer = dbReference<Customer>((oid_t)state.customerOid);
    e.employee = dbReference<Employee>((oid_t)state.employeeOid);
    e.branch = dbReference<Branch>((oid_t)branchOid());
}

// Nothing is shown when the selected branch cannot be fetched. The branch's printAmount and declen
// become the desk's threshold and decimals.
void openExchangeDesk(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches,
                      CustomerWindows& customers) {
    std::optional<Owned<Branch>> branch =
        fetchRecord(*connection, "Branch", branchOidAt(branches.itemIndex()), readBranch);
    if (!branch) return;
    // The receipt form lives on this stack frame and is declared before the desk, so it outlives
    // the desk's whole modal run. form.receiptForm points to it only during this call.
    TFPosSetupForm receipt(FPosSetupContext{nullptr, receiptPrinterIndex, startDirectory()});
    TExchangeForm form(customers, owner);
    form.state.threshold = (*branch)->printAmount;
    form.state.decimals = (*branch)->declen;
    form.connection = connection;
    std::optional<Owned<FPosSetup>> layout =
        fetchRecord(*connection, "FPosSetup", (int4)(*branch)->fPosSetup.getOid(), readFPosSetup);
    // Without a stored receipt layout, the receipt form keeps the setup it was built with.
    if (layout) receipt.setFPosSetup(**layout);
    form.receiptForm = &receipt;
    for (int i = 0; i < branches.count(); i++) form.branch->addItem(branches.itemText(i));
    form.branch->setItemIndex(branches.itemIndex());
    form.loadCurrencies();
    // Three rows are the header plus the two currencies that startExchange selects.
    if (form.fromGrid->rowCount() < 3) {
        ui::messageBox(QStringLiteral("必须到[外币设定]输入外币."), owner);
        return;
    }
    form.startExchange();
    form.employee->setText(currentEmployeeName);
    form.branch->setEnabled(false);
    form.showModal();
}
