/*
 * Builds the employee dialog and the employee list window, along with the helpers that map branch
 * combo items to branch oids. Both combos put "所有" at item 0 and branch i at item i + 1, and each
 * window keeps the branch rows it listed, so branchOfItem and itemOfBranch can turn an item into
 * an oid and back. When shown, the list window fetches the branches, hands the same rows to every
 * edit dialog it creates, and sends the filter as a condition text. The dialog moves its controls
 * into an Employee and back, with writeRecord and readRecord adding the branch. openEmployeeList
 * and pickEmployee run the list modally, the picker with its actions hidden.
 */
#include "client/staff/employee_forms.h"

#include "client/lists/field_rows.h"
#include "client/session/field_values.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>

namespace {

const QString allText = QStringLiteral("所有");
// Item i of the permission list maps to rightBits[i] in getEmployee and setEmployee, so these
// names must stay in the same order as those bits.
const char* const rightNames[rightNamedCount] = {
    "登入系統", "外幣找換", "找換記錄", "收據設定", "外幣設定",
    "外幣調整", "分店管理", "分店報表", "員工管理", "顯示利潤"};

// Clears the combo first, so calling it again replaces the items rather than adding to them.
void fillBranchCombo(ui::ComboBox& combo, const std::vector<BranchRow>& branches) {
    combo.clear();
    combo.addItem(allText);
    for (const BranchRow& row : branches) combo.addItem(row.name);
}

}  // namespace

QString employeeCondition(int filterIndex, const std::vector<BranchRow>& branches) {
    // With branches whose oids are 5 and 9, filter item 2 gives branchOfItem 9 and so "branch=9",
    // while item 0 or -1 gives 0 and so no condition.
    int4 oid = branchOfItem(filterIndex, branches);
    return oid == 0 ? QString() : QStringLiteral("branch=") + QString::number(oid);
}

int4 branchOfItem(int item, const std::vector<BranchRow>& branches) {
    // Item -1 (a combo with nothing selected), item 0 ("所有") and any item past the last branch all
    // give 0.
    if (item <= 0 || item > static_cast<int>(branches.size())) return 0;
    return branches[static_cast<size_t>(item) - 1].oid;
}

int itemOfBranch(int4 branchOid, const std::vector<BranchRow>& branches) {
    // A branch oid that is not in the list also falls back to item 0, so such a record shows "所有"
    // and is written with branch 0 unless another branch is chosen.
    if (branchOid == 0) return 0;
    for (size_t i = 0; i < branches.size(); i++) {
        if (branches[i].oid == branchOid) return static_cast<int>(i) + 1;
    }
    return 0;
}

TEmployeeForm::TEmployeeForm(QWidget* owner)
    : TEditForm(QStringLiteral("員工資料"), QStringLiteral("\\client_help\\employee.htm"), owner) {
    setObjectName("EmployeeForm");
    buildControls();
    requireText(id, QStringLiteral("请输入编号"));
    requireText(name, QStringLiteral("请输入名称"));
}

void TEmployeeForm::buildControls() {
    FieldRows rows(this);
    id = rows.edit("id", QStringLiteral("登入編號:"));
    // The id, the password and hdsn are all kept in upper case.
    id->setUpperCase(true);
    password = rows.edit("password", QStringLiteral("登入密碼:"));
    password->setUpperCase(true);
    password->setPassword(true);
    name = rows.edit("name", QStringLiteral("員工名稱:"));
    telephone = rows.edit("telephone", QStringLiteral("聯絡電話:"));
    email = rows.edit("email", QStringLiteral("電郵:"));
    remark = new ui::Memo(this);
    remark->setObjectName("remark");
    remark->setFixedHeight(70);
    rows.add(QStringLiteral("備註:"), remark);
    hdsn = rows.edit("hdsn", QStringLiteral("硬碟編號:"));
    hdsn->setUpperCase(true);
    // The default "0" is the value that the note below explains as any computer.
    hdsn->setText("0");
    rows.note(QStringLiteral("註: 硬碟編號是員工可以登入的硬碟編號, 0 代表任何電腦可以登入."));
    branch = new ui::ComboBox(this);
    branch->setObjectName("branch");
    rows.add(QStringLiteral("分店:"), branch);

    // rows.row is the first row after the fields; the rights column sits beside them, with its
    // label at row 0, column 2 and its list at column 3, spanning the field rows plus the stretch
    // row.
    QGridLayout* layout = rows.layout;
    int row = rows.row;
    layout->addWidget(new QLabel(QStringLiteral("權限:"), this), 0, 2, Qt::AlignRight | Qt::AlignTop);
    auto* rights = new QWidget(this);
    auto* rightsColumn = new QVBoxLayout(rights);
    rightsColumn->setContentsMargins(0, 0, 0, 0);
    rightsColumn->addWidget(new QLabel(QStringLiteral("使用功能"), rights));
    permission = new QListWidget(rights);
    permission->setObjectName("permission");
    for (const char* right : rightNames) {
        auto* item = new QListWidgetItem(QString::fromUtf8(right), permission);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // A new employee starts with every named right; setEmployee overwrites these checks for an
        // existing one.
        item->setCheckState(Qt::Checked);
    }
    permission->setMinimumWidth(160);
    rightsColumn->addWidget(permission);
    layout->addWidget(rights, 0, 3, row + 1, 1);

    // The row below the fields takes the spare height, and the buttons then span all four columns
    // of the next row.
    layout->setRowStretch(row++, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(saveButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons, row, 0, 1, 4);
    layout->setColumnStretch(1, 1);
    // The fields first, in the order shown, then the buttons.
    setTabOrder(permission, saveButton);
    setTabOrder(saveButton, cancelButton);
    resize(640, 460);
}

void TEmployeeForm::formShow() { id->setFocus(); }

void TEmployeeForm::setBranches(const std::vector<BranchRow>& branches) {
    branchRows = branches;
    fillBranchCombo(*branch, branchRows);
    // Refilling clears the selection, so "所有" is selected again.
    branch->setItemIndex(0);
}

void TEmployeeForm::selectBranch(int4 branchOid) {
    branch->setItemIndex(itemOfBranch(branchOid, branchRows));
}

int4 TEmployeeForm::chosenBranch() const { return branchOfItem(branch->itemIndex(), branchRows); }

void TEmployeeForm::getEmployee(Employee& record) {
    resetTexts();
    record.id = keepText(QStringLiteral("登入編號"), id->text(), maxShortText);
    record.name = keepText(QStringLiteral("員工名稱"), name->text(), maxShortText);
    record.password = keepText(QStringLiteral("登入密碼"), password->text(), maxShortText);
    record.remark = keepText(QStringLiteral("備註"), remark->text(), maxLongText);
    record.email = keepText(QStringLiteral("電郵"), email->text(), maxShortText);
    record.telephone = keepText(QStringLiteral("聯絡電話"), telephone->text(), maxShortText);
    record.hdsn = integerField(QStringLiteral("硬碟編號"), hdsn->text());
    // The version that setEmployee read goes back with the record unchanged.
    record.version = version;
    // Only the named rights: bits the dialog does not show are dropped on save.
    record.permission = 0;
    for (int i = 0; i < rightNamedCount; i++) {
        if (permission->item(i)->checkState() == Qt::Checked) record.permission |= rightBits[i];
    }
}

void TEmployeeForm::setEmployee(const Employee& record) {
    id->setText(windowText(record.id));
    name->setText(windowText(record.name));
    remark->setText(windowText(record.remark));
    email->setText(windowText(record.email));
    telephone->setText(windowText(record.telephone));
    password->setText(windowText(record.password));
    hdsn->setText(QString::number(record.hdsn));
    version = record.version;
    for (int i = 0; i < rightNamedCount; i++) {
        bool held = (record.permission & rightBits[i]) != 0;
        permission->item(i)->setCheckState(held ? Qt::Checked : Qt::Unchecked);
    }
}

void TEmployeeForm::writeRecord(Request& request) {
    Employee record;
    getEmployee(record);
    // getEmployee leaves the branch to its caller; "所有" is written as oid 0.
    record.branch = dbReference<Branch>(static_cast<oid_t>(chosenBranch()));
    writeEmployee(record, request);
}

void TEmployeeForm::readRecord(Reply& reply) {
    Owned<Employee> record = reply.record(readEmployee);
    setEmployee(*record);
    // Needs setBranches to have been called first, as createEditForm does; with no rows every
    // branch shows as "所有".
    selectBranch(static_cast<int4>(record->branch.getOid()));
}

ListDesign TEmployeeListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("員工資料列表");
    s.table = "Employee";
    s.columns = {{QStringLiteral("编号"), 100}, {QStringLiteral("分店"), 100},
                 {QStringLiteral("名称"), 300}};
    s.helpPage = QStringLiteral("\\client_help\\employee.htm");
    return s;
}

TEmployeeListForm::TEmployeeListForm(QWidget* owner) : TListForm(listDesign(), owner) {
    setObjectName("EmployeeListForm");
    grid->setDefaultRowHeight(20);
    QHBoxLayout* row = filterLayout();
    row->addWidget(new QLabel(QStringLiteral("分店:"), filterPanel));
    branch = new ui::ComboBox(filterPanel);
    branch->setObjectName("branch");
    branch->setMinimumWidth(160);
    // Each change of the filter reloads the list with the new condition.
    branch->onChange = [this] { branchChange(); };
    row->addWidget(branch);
    row->addStretch();
    setWindowState(Qt::WindowMaximized);
}

void TEmployeeListForm::fillBranches() {
    // Without a connection there are no branches, and the filter holds "所有" alone.
    branchRows = connection != nullptr ? fetchBranchList(*connection) : std::vector<BranchRow>{};
    fillBranchCombo(*branch, branchRows);
    branch->setItemIndex(0);
}

void TEmployeeListForm::formShow() {
    // The branches are filled before loading, so the condition reads the filled combo.
    fillBranches();
    loadList();
}

void TEmployeeListForm::listArguments(Request& request) {
    // The opener may load before the filter is filled: no item reads as "所有".
    request.text(employeeCondition(branch->itemIndex(), branchRows));
}

std::unique_ptr<TEditForm> TEmployeeListForm::createEditForm(int4) {
    auto dialog = std::make_unique<TEmployeeForm>(this);
    dialog->connection = connection;
    // The dialog gets the same rows as the filter, so its items name the same branches.
    dialog->setBranches(branchRows);
    return dialog;
}

void TEmployeeListForm::updated(TEditForm& edited, int row) {
    auto& dialog = static_cast<TEmployeeForm&>(edited);
    // Column 2 copies the combo's text, so an employee with no branch shows "所有".
    grid->setCell(1, row, dialog.id->text());
    grid->setCell(2, row, dialog.branch->currentText());
    grid->setCell(3, row, dialog.name->text());
}

QString TEmployeeListForm::deleteQuestion(int row) const {
    return QStringLiteral("删除资料编号 '") + grid->cell(1, row) + QStringLiteral("' 吗?");
}

// The server keeps an employee that records still name (exchanges, adjustments,
// messages, customers, currencies), one logged in, the one asking, and the last who may
// manage employees; the answer does not say which. The first is what a shop meets once an
// employee has worked, and an account is closed by taking its login away instead.
QString TEmployeeListForm::deleteRefusal(int row) const {
    return QStringLiteral("无法删除编号 '") + grid->cell(1, row) + QStringLiteral("'\n") +
           QStringLiteral("找换, 外币调整, 信息, 客户或外币的记录仍记着这员工时, 员工不能删除; "
                          "正在登入的员工, 自己和最后一个有 \"員工管理\" 及 \"登入系統\" 权限的员工也不能删除.\n"
                          "要停止这员工登入, 请按 [更改 F3] 取消 \"登入系統\" 权限.");
}

void openEmployeeList(QWidget* owner, ServerConnection* connection) {
    TEmployeeListForm form(owner);
    form.connection = connection;
    // This first load runs before the window is shown, while the filter is still empty.
    form.loadEmployeeList();
    form.showModal();
}

bool pickEmployee(QWidget* owner, ServerConnection* connection, int4& oid, QString& name) {
    TEmployeeListForm form(owner);
    form.connection = connection;
    // A picker only chooses, so the actions on the list are hidden.
    form.actionPanel->hide();
    form.loadEmployeeList();
    if (form.showModal() != ui::mrOk) return false;
    int row = form.selectedRow();
    // Row 0 is treated as no selection.
    if (row == 0) return false;
    oid = form.rowOid(row);
    // The name comes from column 3 of the grid.
    name = form.grid->cell(3, row);
    return true;
}
