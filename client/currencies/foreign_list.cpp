/*
 * Shows every currency with its buy, sell and dealer rates and stock at the branch chosen in the
 * filter row, loading the list again whenever the branch changes, a search is asked for or an
 * insert, update, delete or adjustment succeeds. The opener sets the connection and the main
 * window's branch names before the form is shown; formShow then fills the branch combo, picks the
 * employee's own branch and loads. Only in management mode do insert, print and the adjustment
 * button act, and that button is enabled only with the adjustment right at the employee's own
 * branch, or at any branch for an employee who has none.
 */
#include "client/currencies/foreign_list.h"

#include "client/currencies/foreign_adj_form.h"
#include "client/currencies/foreign_form.h"
#include "client/currencies/foreign_rates.h"
#include "client/session/client_globals.h"
#include "client/session/session.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"

#include <QBoxLayout>
#include <QLabel>

namespace col = foreign_column;

namespace {

constexpr const char* noBranchText = "请先设定分行.";

}  // namespace

ListDesign TForeignListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("外幣列表");
    s.table = "Foreign";
    s.shape = ListShape::untilEmpty;
    s.columns = {{"编号", 100}, {"名称", 200}, {"买入", 100}, {"卖出", 100}, {"行家", 100}, {"结馀", 100}};
    s.helpPage = QStringLiteral("\\client_help\\foreign.htm");
    s.printKey = Qt::Key_F11;
    s.leftAligned = col::sell;
    s.drawCells = true;
    s.insertRefusedText = QStringLiteral("名称已存在.");
    return s;
}

// The list's columns, table and texts all come from the static listDesign, so the base form is
// built before any member here is touched.
TForeignListForm::TForeignListForm(QWidget* owner) : TListForm(listDesign(), owner) {
    setObjectName("ForeignListForm");
    // A long currency name or a large stock is read whole by widening its column; the
    // printout follows the widths the user left.
    grid->setColSizing(true);
    // The filters must exist before offerAdjustment, which reads the branch combo's index.
    buildFilters();
    adjustButton = new ui::Button(QStringLiteral("外幣調整"), actionPanel);
    adjustButton->setObjectName("adjustButton");
    adjustButton->setMinimumSize(100, 34);
    adjustButton->onClick = [this] { adjustButtonClick(); };
    // Placing the button right after the delete button keeps it beside the list's other actions.
    actionLayout()->insertWidget(actionLayout()->indexOf(deleteButton) + 1, adjustButton);
    // At this point the combo is still empty, so the button starts enabled only for an employee
    // without a branch.
    offerAdjustment();
    setWindowState(Qt::WindowMaximized);
}

void TForeignListForm::buildFilters() {
    QHBoxLayout* row = filterLayout();
    row->addWidget(new QLabel(QStringLiteral("分店:"), filterPanel));
    branch = new ui::ComboBox(filterPanel);
    branch->setObjectName("branch");
    branch->setMinimumWidth(160);
    // The button follows the branch first, so it is already right when the new list arrives.
    branch->onChange = [this] {
        offerAdjustment();
        loadForeignList();
    };
    row->addWidget(branch);
    searchButton = new ui::Button(QStringLiteral("尋找"), filterPanel);
    searchButton->setObjectName("searchButton");
    searchButton->onClick = [this] { loadForeignList(); };
    row->addWidget(searchButton);
    totalLabel = new QLabel(QStringLiteral("總數: 0"), filterPanel);
    totalLabel->setObjectName("totalLabel");
    row->addWidget(totalLabel);
    row->addStretch();
}

void TForeignListForm::setMainBranches(const QStringList& names) { mainBranches = names; }

void TForeignListForm::formShow() {
    branch->clear();
    branch->addItems(mainBranches);
    // An oid of 0 means the employee has no branch; then the loop matches nothing and a picker's
    // preset ownBranchIndex stands.
    const int4 home = (int4)currentEmployee->branch.getOid();
    // The loop stops at the shorter of branchOids and the combo, so an index past the listed names
    // is never chosen; for example branchOids {7, 9, 12} and a home of 9 set ownBranchIndex to 1.
    for (size_t i = 0; i < branchOids.size() && (int)i < branch->count(); i++) {
        if (home != 0 && branchOids[i] == home) ownBranchIndex = (int)i;
    }
    // A preset index past the combo's items falls back to the first branch.
    branch->setItemIndex(ownBranchIndex < branch->count() ? ownBranchIndex : 0);
    offerAdjustment();
    loadForeignList();
}

// Adjusting the stock is the adjustments' right, not the currencies'; and an employee of
// one branch adjusts that branch's stock only (the server refuses any other), so the
// button is there for the branch shown only when it is the employee's own.
void TForeignListForm::offerAdjustment() {
    const int4 home = (int4)currentEmployee->branch.getOid();
    const int shown = branch->itemIndex();
    // With nothing chosen (index -1) or an index past branchOids, the shown branch is not the
    // employee's own.
    const bool atHome =
        home == 0 || (shown >= 0 && (size_t)shown < branchOids.size() && branchOids[(size_t)shown] == home);
    adjustButton->setEnabled(hasRight(currentEmployee->permission, rightForeignAdj) && atHome);
}

void TForeignListForm::loadForeignList() {
    loadList();
    // The grid's first row holds no currency, so it is left out of the count: four grid rows show
    // 总数: 3.
    totalLabel->setText(QStringLiteral("总数: ") + QString::number(grid->rowCount() - 1));
}

// The request carries the oid of the branch shown, so the server returns that branch's rates and
// stock.
void TForeignListForm::listArguments(Request& request) { request.int32(branchOidAt(branch->itemIndex())); }

void TForeignListForm::readCells(Reply& reply, QStringList& cells) { readForeignCells(reply, cells); }

void TForeignListForm::insertActionExecute() {
    // As a picker the form inserts nothing.
    if (!managing()) return;
    // With no branch listed there is nothing to give a new currency rates for, so the user is told
    // to set a branch first.
    if (branch->count() == 0) return ui::messageBox(noBranchText, this);
    TListForm::insertActionExecute();
}

std::unique_ptr<TEditForm> TForeignListForm::createEditForm(int4 oid) {
    auto dialog = std::make_unique<TForeignForm>(this);
    dialog->branchNames = mainBranches;
    // A stored currency reads its own rate blocks through the connection, one per branch the
    // server keeps for it.
    if (oid != 0) {
        dialog->connection = connection;
        return dialog;
    }
    // A new currency needs rates for every branch the server holds now, which another
    // client may have added since this one logged in.
    if (connection == nullptr) return nullptr;
    std::vector<BranchRow> branches = fetchBranchList(*connection);
    if (branches.empty()) {
        // An empty branch list on a live socket means the server holds no branch; with the socket
        // gone the list was lost instead.
        ui::messageBox(connection->hasSocket() ? noBranchText : listLostText, this);
        return nullptr;
    }
    std::vector<RateRow> rows;
    // Every branch starts with a rate of 1 for buy, sell and dealer, which passes rateCheck and
    // can be changed in the dialog.
    for (const BranchRow& b : branches) rows.push_back({b.oid, b.name, "1", "1", "1"});
    dialog->setRateRows(rows);
    return dialog;
}

void TForeignListForm::inserted(TEditForm&, int4) { loadForeignList(); }

void TForeignListForm::updated(TEditForm&, int) { loadForeignList(); }

void TForeignListForm::deleted(int) { loadForeignList(); }

QString TForeignListForm::deleteQuestion(int row) const {
    return QStringLiteral("删除外币 '") + grid->cell(col::name, row) + "' 吗?";
}

QString TForeignListForm::deleteRefusal(int row) const {
    return QStringLiteral("无法删除 '") + grid->cell(col::name, row);
}

void TForeignListForm::printActionExecute() {
    if (!managing()) return;
    printList(totalLabel->text());
}

void TForeignListForm::adjustButtonClick() {
    if (!managing() || !adjustButton->isEnabled()) return;
    int row = chosenRow();
    // Row 0 means no currency is chosen.
    if (row == 0) return;
    TForeignAdjForm dialog(this);
    dialog.employee->setText(currentEmployeeName);
    dialog.connection = connection;
    // The dialog starts at the branch shown in this list, picked from the same names.
    dialog.setBranches(comboItems(*branch), branch->itemIndex());
    dialog.setCurrency(rowOid(row), grid->cell(col::id, row), grid->cell(col::name, row),
                       grid->cell(col::balance, row));
    // Only a reply of at least replyOk reloads, so the new stock appears in the list.
    if (insertLoop(dialog, "ForeignAdj", QStringLiteral("无法加入.")) >= replyOk) loadForeignList();
}

QStringList comboItems(const ui::ComboBox& combo) {
    QStringList names;
    for (int i = 0; i < combo.count(); i++) names << combo.itemText(i);
    return names;
}

// The form is modal, so it lives on this stack frame until the user closes it.
void openForeignList(QWidget* owner, ServerConnection* connection, const ui::ComboBox& branches) {
    TForeignListForm form(owner);
    form.connection = connection;
    form.setMainBranches(comboItems(branches));
    form.showModal();
}
