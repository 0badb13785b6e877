/*
 * Implements the branch list and its edit dialog on the generic list and edit forms. The list
 * supplies its columns, a dialog factory that passes on its connection, and the texts for delete
 * questions and refused updates and deletes. The dialog moves a Branch record to and from its
 * controls, and on each showing refills its receipt layout combo from the server through
 * LayoutChoice, whose layouts stay index-parallel to the combo items.
 */
#include "client/branches/branch_forms.h"

#include "client/lists/field_rows.h"
#include "client/receipt/fpossetup_requests.h"
#include "client/session/field_values.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/grid.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>

// A layout that is not found falls back to item 0 rather than -1: with oids 3 and 7 listed, 7
// gives item 1 and 4 gives item 0.
int LayoutChoice::itemOf(int4 oid) const {
    if (layouts.empty()) return -1;
    for (size_t i = 0; i < layouts.size(); i++) {
        if (layouts[i].oid == oid) return static_cast<int>(i);
    }
    return 0;
}

int4 LayoutChoice::oidAt(int item) const {
    // Item -1 (nothing selected) and any item past the end give 0, which getBranch stores as no
    // layout.
    if (item < 0 || item >= static_cast<int>(layouts.size())) return 0;
    return layouts[static_cast<size_t>(item)].oid;
}

TBranchForm::TBranchForm(QWidget* owner)
    : TEditForm(QStringLiteral("分行資料"), QStringLiteral("\\client_help\\branch.htm"), owner) {
    setObjectName("BranchForm");
    buildControls();
    requireText(name, QStringLiteral("请输入名称"));
}

void TBranchForm::buildControls() {
    FieldRows rows(this);
    name = rows.edit("name", QStringLiteral("分行名稱:"));
    name->onKeyDown = [this](QKeyEvent& event) { return nameKeyPress(event); };
    id = rows.edit("id", QStringLiteral("分行編號:"));
    id->setUpperCase(true);
    exId = rows.edit("exId", QStringLiteral("找換編號:"));
    // The starting number of a new branch; setBranch overwrites it when a record is read.
    exId->setText("110500001");
    fPosSetup = new ui::ComboBox(this);
    fPosSetup->setObjectName("fPosSetup");
    rows.add(QStringLiteral("找換格式:"), fPosSetup);
    printAmount = rows.edit("printAmount", QStringLiteral("列印金額:"));
    printAmount->setText("0");
    rows.note(QStringLiteral("(0代表不適用, 如果大過0, 找換大過此金額, 需要記錄和列印)"));
    declen = new ui::ComboBox(this);
    declen->setObjectName("declen");
    declen->addItems({"0", "1", "2"});
    declen->setItemIndex(0);
    rows.add(QStringLiteral("小數位:"), declen);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(saveButton);
    buttons->addWidget(cancelButton);
    // The empty stretching row pushes the buttons to the bottom of the dialog.
    rows.layout->setRowStretch(rows.row++, 1);
    rows.layout->addLayout(buttons, rows.row, 0, 1, 2);
    rows.layout->setColumnStretch(1, 1);
    // The fields first, in the order shown, then the buttons.
    setTabOrder(declen, saveButton);
    setTabOrder(saveButton, cancelButton);
    resize(480, 320);
}

// Returning true consumes Enter in the name field and moves the focus to exId; other keys return
// false and are handled as usual.
bool TBranchForm::nameKeyPress(QKeyEvent& event) {
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    exId->setFocus();
    return true;
}

void TBranchForm::formShow() {
    // Shown again after a refused save, the dialog keeps the layout the user chose.
    int4 wanted = shownBefore ? fPosSetupOids.oidAt(fPosSetup->itemIndex()) : fPosSetupOid;
    if (!shownBefore) name->setFocus();
    shownBefore = true;
    // The combo is cleared only after its current choice was read into wanted.
    fPosSetup->clear();
    fPosSetupOids.layouts.clear();
    // Without a connection the combo stays empty, and getBranch then stores layout 0.
    if (connection == nullptr) return;
    for (const FPosSetupRequests::Entry& entry : FPosSetupRequests(*connection).list()) {
        fPosSetupOids.layouts.push_back({entry.oid, QString::fromStdString(entry.name)});
        fPosSetup->addItem(QString::fromStdString(entry.name));
    }
    fPosSetup->setItemIndex(fPosSetupOids.itemOf(wanted));
}

void TBranchForm::getBranch(Branch& record) {
    resetTexts();
    record.id = keepText(QStringLiteral("分行編號"), id->text(), maxShortText);
    record.name = keepText(QStringLiteral("分行名稱"), name->text(), maxShortText);
    record.exId = integerField(QStringLiteral("找換編號"), exId->text());
    record.printAmount = integerField(QStringLiteral("列印金額"), printAmount->text());
    record.version = version;
    // The items are "0", "1" and "2", so the index is the decimal count; an unselected combo
    // counts as 0.
    record.declen = static_cast<int1>(declen->itemIndex() < 0 ? 0 : declen->itemIndex());
    // With no layout listed the branch names none, and the desk prints its default receipt.
    record.fPosSetup =
        dbReference<FPosSetup>(static_cast<oid_t>(fPosSetupOids.oidAt(fPosSetup->itemIndex())));
}

void TBranchForm::setBranch(const Branch& record) {
    id->setText(windowText(record.id));
    name->setText(windowText(record.name));
    exId->setText(QString::number(record.exId));
    // Set only when a record is read; updateRefusal compares the sent number with it to tell
    // whether the number was changed.
    exIdRead = record.exId;
    printAmount->setText(QString::number(record.printAmount));
    version = record.version;
    fPosSetupOid = static_cast<int4>(record.fPosSetup.getOid());
    // A stored decimal count outside 0 to 2 is shown as 0.
    declen->setItemIndex(record.declen >= 0 && record.declen <= 2 ? record.declen : 0);
}

void TBranchForm::writeRecord(Request& request) {
    Branch record;
    getBranch(record);
    writeBranch(record, request);
}

void TBranchForm::readRecord(Reply& reply) { setBranch(*reply.record(readBranch)); }

ListDesign TBranchListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("分店列表");
    s.table = "Branch";
    s.columns = {{QStringLiteral("编号"), 100}, {QStringLiteral("名称"), 300}};
    s.helpPage = QStringLiteral("\\client_help\\branch.htm");
    s.printKey = Qt::Key_F10;
    s.leftAligned = 2;
    s.drawCells = true;
    return s;
}

TBranchListForm::TBranchListForm(QWidget* owner) : TListForm(listDesign(), owner) {
    setObjectName("BranchListForm");
    grid->setDefaultRowHeight(20);
    filterPanel->hide();
    setWindowState(Qt::WindowMaximized);
}

// The oid is not used; the dialog gets the list's connection so its formShow can list the layouts.
std::unique_ptr<TEditForm> TBranchListForm::createEditForm(int4) {
    auto dialog = std::make_unique<TBranchForm>(this);
    dialog->connection = connection;
    return dialog;
}

QString TBranchListForm::deleteQuestion(int row) const {
    // Column 2 holds the branch name, which updateRefusal also compares against.
    return QStringLiteral("删除资料 '") + grid->cell(2, row) + QStringLiteral("' 吗?");
}

// The server refuses a name that another branch holds and a next exchange number that an
// exchange of the branch already holds (or one above it does): a receipt number is never
// issued twice. Which one it was is told from what the list shows and what was changed.
QString TBranchListForm::updateRefusal(TEditForm& edited, int row) const {
    auto& dialog = static_cast<TBranchForm&>(edited);
    const QString refused = design().updateRefusedText;
    const QString name = dialog.name->text();
    // The edited row is skipped, so a branch keeping its own name does not count as taken.
    for (int other = 1; other < grid->rowCount(); other++) {
        if (other != row && grid->cell(2, other) == name) {
            return refused + QStringLiteral("\n分行名稱 '") + name + QStringLiteral("' 已有其他分行使用.");
        }
    }
    // The number was sent, so it reads as one.
    const int4 number = integerField(QStringLiteral("找換編號"), dialog.exId->text());
    // A new dialog has no exIdRead, and an unchanged number is not blamed either; both end with
    // the plain refusal.
    if (dialog.exIdRead && number != *dialog.exIdRead) {
        return refused + QStringLiteral("\n找換編號 ") + QString::number(number) +
               QStringLiteral(" 不能用: 这分行已有找换用了这号码或更大的号码, 找换编号不能重复. "
                              "请输入大过这分行最后找换编号的号码.");
    }
    return refused;
}

// Without a closing quote, as the message has always read.
QString TBranchListForm::deleteRefusal(int row) const {
    return QStringLiteral("无法删除 '") + grid->cell(2, row);
}

void openBranchList(QWidget* owner, ServerConnection* connection) {
    TBranchListForm form(owner);
    form.connection = connection;
    // showModal returns only when the list closes, so a caller can reload its branches afterwards.
    form.showModal();
}
