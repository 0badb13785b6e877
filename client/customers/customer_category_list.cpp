/*
 * Edits the customer categories: a list of code and name, and a dialog that reads one category
 * from the reply, shows its code and name and writes them back with its oid and version. A new
 * category's code edit is disabled, since the server gives the code.
 */
#include "client/customers/customer_category_list.h"

#include "records/tables.h"
#include "ui/controls.h"
#include "ui/grid.h"

#include <QLabel>

namespace {

const QString helpPage = QStringLiteral("\\help\\setting.htm");

enum CategoryColumn { codeColumn = 1, nameColumn = 2 };

}  // namespace

TCustomerCategoryForm::TCustomerCategoryForm(QWidget* owner)
    : TEditForm(QStringLiteral("客戶類別資料"), helpPage, owner) {
    setObjectName("CustomerCategoryForm");
    resize(573, 200);
    // The label sits 3 pixels below its edit's top so the texts line up; each call returns the
    // edit it placed.
    auto field = [this](const QString& caption, const char* objectName, int top) {
        auto* label = new QLabel(caption, this);
        label->setGeometry(24, top + 3, 120, 22);
        auto* edit = new ui::Edit(this);
        edit->setObjectName(objectName);
        edit->setGeometry(150, top, 390, 28);
        return edit;
    };
    // The name is made before the code, so it comes first in the dialog's focus order.
    name = field(QStringLiteral("客戶類別名稱:"), "name", 24);
    id = field(QStringLiteral("客戶類別編號:"), "id", 64);
    id->setUpperCase(true);
    // The dialog refuses to save while the name is blank.
    requireText(name, QStringLiteral("请输入名称"));
    saveButton->setObjectName("uSave");
    placeButtons(310, 140);
}

void TCustomerCategoryForm::getCategory(CustomerCategory& record) {
    // Texts kept from the previous call are dropped before these two are kept.
    resetTexts();
    record.id = keepText(QStringLiteral("客戶類別編號"), id->text(), maxShortText);
    record.name = keepText(QStringLiteral("客戶類別名稱"), name->text(), maxShortText);
    // The version read in setCategory goes back unchanged with the record.
    record.version = version;
}

void TCustomerCategoryForm::setCategory(const CustomerCategory& record) {
    id->setText(windowText(record.id));
    name->setText(windowText(record.name));
    version = record.version;
}

void TCustomerCategoryForm::writeRecord(Request& request) {
    CustomerCategory record;
    // The oid is set here because getCategory fills only code, name and version.
    record.oid = categoryOid;
    getCategory(record);
    writeCategory(record, request);
}

void TCustomerCategoryForm::readRecord(Reply& reply) {
    Owned<CustomerCategory> record = reply.record(readCategory);
    // The oid is kept so that writeRecord sends the same category back.
    categoryOid = record->oid;
    setCategory(*record);
}

ListDesign TCustomerCategoryListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("客戶類別列表");
    s.table = "CustomerCategory";
    s.columns = {{QStringLiteral("编号"), 100}, {QStringLiteral("名称"), 300}};
    s.helpPage = helpPage;
    return s;
}

// Only the edits' texts are copied into the grid after an update; the list is not read again.
TCustomerCategoryListForm::TCustomerCategoryListForm(QWidget* owner) : TListForm(listDesign(), owner) {
    setObjectName("CustomerCategoryListForm");
    grid->setDefaultRowHeight(20);
    // Update is reached by F3 and the double click; help by F1.
    updateButton->hide();
    helpButton->hide();
}

std::unique_ptr<TEditForm> TCustomerCategoryListForm::createEditForm(int4 oid) {
    auto dialog = std::make_unique<TCustomerCategoryForm>(this);
    // The server gives a new category its code.
    if (oid == 0) dialog->id->setEnabled(false);
    return dialog;
}

void TCustomerCategoryListForm::updated(TEditForm& dialog, int row) {
    auto& category = static_cast<TCustomerCategoryForm&>(dialog);
    // The grid takes the code as typed, already uppercased by the edit.
    grid->setCell(codeColumn, row, category.id->text());
    grid->setCell(nameColumn, row, category.name->text());
}

QString TCustomerCategoryListForm::deleteQuestion(int row) const {
    return QStringLiteral("删除资料 '") + grid->cell(nameColumn, row) + "' 吗?";
}

QString TCustomerCategoryListForm::deleteRefusal(int row) const {
    return QStringLiteral("无法删除 '") + grid->cell(codeColumn, row);
}

void TCustomerCategoryForm::formShow() { name->setFocus(); }
