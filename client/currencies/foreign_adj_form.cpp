/*
 * Builds and runs the dialog for one foreign-currency stock adjustment: a branch combo and a date
 * that the opener fixes, a currency chosen through a TForeignListForm picker, a signed amount and
 * the responsible employee. The opener calls setBranches before showing it, and for a stored
 * record also enterViewMode and setForeignAdj. formShow then places focus depending on whether a
 * currency is already set. On save the base form calls checkSave, then writeRecord, which gathers
 * the fields through getForeignAdj. foreignOid is the state that the picker, the checks and the
 * record all share: zero means no currency yet.
 */
#include "client/currencies/foreign_adj_form.h"

#include "client/currencies/foreign_list.h"
#include "client/lists/dialog_layout.h"
#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"
#include "ui/platform.h"
#include "ui/text.h"

#include <QLabel>

#include <optional>

namespace {

// Shared by both amount failures in checkSave: text that does not parse, and an amount of zero.
const QString amountErrorText = QStringLiteral("金额错误.");

}  // namespace

TForeignAdjForm::TForeignAdjForm(QWidget* owner)
    : TEditForm(QStringLiteral("外幣調整"), QStringLiteral("\\client_help\\foreignAdj.htm"), owner) {
    setObjectName("ForeignAdjForm");
    // The width matches the 642 passed to buttonPanel below, so the action panel spans the whole
    // dialog.
    resize(642, 327);
    printAction = actions()->addNamed("printAction", QStringLiteral("列印 F11"), Qt::Key_F11,
                                      [this] { printActionExecute(); });
    printButton = new ui::Button(printAction, this);
    printButton->setObjectName("printButton");
    auto* helpButton = new ui::Button(helpAction, this);
    helpButton->setObjectName("helpButton");
    actionPanel = buttonPanel(this, 642, {saveButton, cancelButton, printButton, helpButton});
    buildControls();
}

void TForeignAdjForm::buildControls() {
    QLabel* heading = placeLabel(this, QStringLiteral("外幣調整表格"), 20, 52, 300);
    QFont big = heading->font();
    big.setPointSize(big.pointSize() + 4);
    big.setBold(true);
    heading->setFont(big);

    placeLabel(this, QStringLiteral("分店:"), 20, 92, 90);
    branch = new ui::ComboBox(this);
    branch->setObjectName("branch");
    branch->setGeometry(110, 92, 180, dialogFieldHeight);
    placeLabel(this, QStringLiteral("日期:"), 340, 92, 60);
    transDate = new ui::DatePicker(this);
    transDate->setObjectName("transDate");
    transDate->setGeometry(400, 92, 140, dialogFieldHeight);
    // The date starts at the current time and is locked, and keepInkWhenDisabled keeps it readable
    // while disabled; setForeignAdj replaces it with the stored stamp.
    transDate->setDateTime(ui::platform().now());
    transDate->setEnabled(false);
    ui::keepInkWhenDisabled(transDate);

    placeLabel(this, QStringLiteral("外幣編號:"), 20, 128, 90);
    foreignId = placeEdit(this, "foreignId", 110, 128, 100, true);
    selectButton = new ui::Button(QStringLiteral("選擇外幣"), this);
    selectButton->setObjectName("selectButton");
    selectButton->setGeometry(216, 127, 90, 28);
    selectButton->onClick = [this] { selectButtonClick(); };
    placeLabel(this, QStringLiteral("外幣名稱:"), 340, 128, 90);
    foreignName = placeEdit(this, "foreignName", 430, 128, 190, true);

    placeLabel(this, QStringLiteral("調整金額:"), 20, 164, 90);
    amount = placeEdit(this, "amount", 110, 164, 150, false);
    amount->setRightAligned(true);
    // Starts at 0, which checkSave refuses, so an untouched amount cannot be saved.
    amount->setText(QStringLiteral("0"));
    placeLabel(this, QStringLiteral("(正數增加, 負數減少)"), 270, 164, 200);

    placeLabel(this, QStringLiteral("負責員工:"), 20, 200, 90);
    employee = placeEdit(this, "employee", 110, 200, 150, true);
    balanceLabel = placeLabel(this, QStringLiteral("外幣結餘:"), 340, 200, 90);
    balance = placeEdit(this, "balance", 430, 200, 190, true);
    // The stock line stays hidden until setCurrency gives it a value, so a dialog without a
    // currency shows no balance.
    balanceLabel->hide();
    balance->hide();
}

void TForeignAdjForm::enterViewMode() {
    viewing = true;
    saveButton->hide();
    saveAction->setEnabled(false);
    // Only the save path and the amount are locked here; formShow also hides the select button
    // while viewing.
    amount->setReadOnly(true);
}

void TForeignAdjForm::setBranches(const QStringList& names, int selected) {
    branch->clear();
    branch->addItems(names);
    branch->setItemIndex(selected);
    // The opener decides the branch, and the user cannot change it.
    branch->setEnabled(false);
    ui::keepInkWhenDisabled(branch);
}

void TForeignAdjForm::setCurrency(int4 oid, const QString& id, const QString& name,
                                  const QString& stock) {
    foreignOid = oid;
    foreignId->setText(id);
    foreignName->setText(name);
    balance->setText(stock);
    balance->show();
    balanceLabel->show();
}

void TForeignAdjForm::formShow() {
    // With a currency already set, the amount gets focus with its text selected, so typing
    // replaces the 0; otherwise the picker button gets focus. In view mode no control is focused.
    selectButton->setVisible(!viewing);
    // Viewed, the amount is read only (enterViewMode): the teller still reads it in black.
    if (foreignOid != 0 && !viewing) {
        amount->setFocus();
        amount->selectAll();
    } else if (!viewing) {
        selectButton->setFocus();
    }
}

bool TForeignAdjForm::checkSave() {
    // The checks run in order: view mode, currency, branch, amount. The first failure focuses its
    // control and stops.
    if (viewing) return false;
    if (foreignOid == 0) {
        ui::messageBox(QStringLiteral("未选择货品."), this);
        selectButton->setFocus();
        return false;
    }
    if (branch->itemIndex() < 0) {
        ui::messageBox(QStringLiteral("未选择分行."), this);
        branch->setFocus();
        return false;
    }
    bool readable = true;
    double value = 0;
    // Text such as "abc" throws ConversionError, while "0" parses to 0 and fails the value == 0
    // test, so both end in the same message.
    try {
        value = parseAmount(amount->text().toStdString());
    } catch (const ConversionError&) {
        readable = false;
    }
    if (!readable || value == 0) {
        ui::messageBox(amountErrorText, this);
        amount->setFocus();
        amount->selectAll();
        return false;
    }
    return true;
}

void TForeignAdjForm::getForeignAdj(ForeignAdj& adjustment) {
    resetTexts();
    adjustment.transDate = dbDateTime(transDate->stamp());
    adjustment.foreign = dbReference<Foreign>((oid_t)foreignOid);
    adjustment.amount = amountField(QStringLiteral("調整金額"), amount->text());
    // The employee stored is always the logged-in one, not the name shown in the employee field,
    // which setForeignAdj fills from a stored record.
    adjustment.employee = dbReference<Employee>((oid_t)currentEmployee->oid);
    // The combo index goes straight to branchOidAt because setBranches receives the names in
    // branchOids order, with no "all" entry in front.
    adjustment.branch = dbReference<Branch>((oid_t)branchOidAt(branch->itemIndex()));
    // A new adjustment is always stored as not cancelled.
    adjustment.cancel = false;
}

void TForeignAdjForm::setForeignAdj(const ForeignAdj& adjustment) {
    transDate->setStamp(adjustment.transDate.getStamp());
    amount->setText(ui::amountText(adjustment.amount, 1));
    // Only the currency oid is restored here; the caller fills foreignId and foreignName itself,
    // from its own list row.
    foreignOid = (int4)adjustment.foreign.getOid();
    // Cleared first, so a null reference, a missing connection or a failed fetch leaves the field
    // empty rather than showing an earlier name.
    employee->clear();
    if (!adjustment.employee.isNull() && connection != nullptr) {
        std::optional<Owned<Employee>> who =
            fetchRecord(*connection, "Employee", (int4)adjustment.employee.getOid(), readEmployee);
        if (who) employee->setText(windowText((*who)->name));
    }
}

void TForeignAdjForm::writeRecord(Request& request) {
    ForeignAdj adjustment;
    // The whole dialog is collected into one ForeignAdj, which writeForeignAdj then puts into the
    // request.
    getForeignAdj(adjustment);
    writeForeignAdj(adjustment, request);
}

void TForeignAdjForm::readRecord(Reply& reply) { setForeignAdj(*reply.record(readForeignAdj)); }

void TForeignAdjForm::selectButtonClick() {
    // The picker shares this dialog's connection and branch list. It is locked to the adjustment's
    // branch and its own action panel is hidden, so it acts only as a chooser.
    TForeignListForm picker(this);
    picker.connection = connection;
    picker.setMainBranches(comboItems(*branch));
    picker.ownBranchIndex = branch->itemIndex();
    picker.branch->setEnabled(false);
    picker.actionPanel->hide();
    if (picker.showModal() != ui::mrOk) return;
    int row = picker.selectedRow();
    // Row 0 is the grid's header, so 0 means nothing was picked.
    if (row == 0) return;
    const ui::StringGrid& rows = *picker.grid;
    // The text in the balance column becomes the stock shown next to the chosen currency.
    setCurrency(picker.rowOid(row), rows.cell(foreign_column::id, row),
                rows.cell(foreign_column::name, row), rows.cell(foreign_column::balance, row));
    amount->setFocus();
    amount->selectAll();
}

void TForeignAdjForm::printActionExecute() { printDialog(this, actionPanel); }
