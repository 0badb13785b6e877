/*
 * Edits one customer: its category, number, name, title, identity and contact fields, addresses,
 * remark and a read-only stamp of the last change and its employee, and prints the form. The
 * opener gives the category names and oids through setCategories; readRecord fills the fields,
 * looks up the last editor's name, loads the documents and selects the stored category.
 * checkCustomer must pass before getCustomer, which throws ConversionError when no category is
 * chosen; writeRecord then stamps the change time.
 */
#include "client/customers/customer_form.h"

#include "client/customers/customer_requests.h"
#include "client/print/printpreview.h"
#include "client/session/client_globals.h"
#include "records/field_error.h"
#include "records/tables.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/platform.h"

#include <QKeyEvent>
#include <QLabel>

namespace {

constexpr int labelLeft = 16;
constexpr int fieldLeft = 120;
constexpr int fieldWidth = 270;
constexpr int rowTop = 12;
// Each detail row lies 30 pixels below the previous one, starting 12 pixels from the top.
constexpr int rowStep = 30;

bool isEnter(const QKeyEvent& event) {
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

}  // namespace

TCustomerForm::TCustomerForm(QWidget* owner)
    : TEditForm(QStringLiteral("客戶表格"), QStringLiteral("\\client_help\\customer.htm"), owner) {
    setObjectName("CustomerForm");
    resize(800, 600);
    buildDetails();
    buildDocumentArea();
    printAction = actions()->addNamed("printAction", QStringLiteral("列印 F10"), Qt::Key_F10,
                                      [this] { printActionExecute(); });
    printButton = new ui::Button(printAction, this);
    printButton->setObjectName("printButton");
    placeButtons(labelLeft, 550);
    printButton->setGeometry(labelLeft + 240, 550, 110, 34);
}

void TCustomerForm::buildDetails() {
    int row = 0;
    auto place = [&](const QString& caption, QWidget* control, const char* objectName) {
        // The top follows the number of rows placed so far: the fourth row (row 3) sits at 12 + 3
        // × 30 = 102.
        const int top = rowTop + row * rowStep;
        // The address lines after the first pass no caption, so they stand without a label under
        // "地址:".
        if (!caption.isEmpty()) {
            (new QLabel(caption, this))->setGeometry(labelLeft, top + 2, fieldLeft - labelLeft - 4, 22);
        }
        control->setObjectName(objectName);
        control->setGeometry(fieldLeft, top, fieldWidth, 26);
        row++;
    };
    auto edit = [&](const QString& caption, const char* objectName) {
        auto* control = new ui::Edit(this);
        place(caption, control, objectName);
        return control;
    };
    // In the combos Enter moves to the next field instead of being handled by the combo.
    auto nextOnEnter = [this](QKeyEvent& event) {
        if (!isEnter(event)) return false;
        focusNextChild();
        return true;
    };

    category = new ui::ComboBox(this);
    category->onKeyDown = nextOnEnter;
    place(QStringLiteral("客戶類別:"), category, "category");
    id = edit(QStringLiteral("客戶編號:"), "id");
    id->setUpperCase(true);
    id->onKeyDown = [this](QKeyEvent& event) { return idKeyPress(event); };
    name = edit(QStringLiteral("姓名:"), "name");
    sex = new ui::ComboBox(this);
    // The item's index is what getCustomer stores as the customer's sex.
    sex->addItems({QStringLiteral("先生MR"), QStringLiteral("女土MRS"), QStringLiteral("小姐MS")});
    sex->setItemIndex(0);
    sex->onKeyDown = nextOnEnter;
    place(QStringLiteral("性別:"), sex, "sex");
    person = edit(QStringLiteral("証件號碼:"), "person");
    telephone = edit(QStringLiteral("聯絡電話:"), "telephone");
    mobile = edit(QStringLiteral("手提電話:"), "mobile");
    fax = edit(QStringLiteral("傳真:"), "fax");
    address1 = edit(QStringLiteral("地址:"), "address1");
    address2 = edit(QString(), "address2");
    address3 = edit(QString(), "address3");
    address4 = edit(QString(), "address4");

    // After the twelve detail rows the remark starts at 12 + 12 × 30 = 372, and the change stamp
    // below it at 474.
    const int remarkTop = rowTop + row * rowStep;
    (new QLabel(QStringLiteral("備註:"), this))->setGeometry(labelLeft, remarkTop + 2, 100, 22);
    remark = new ui::Memo(this);
    remark->setObjectName("remark");
    remark->setGeometry(fieldLeft, remarkTop, fieldWidth, 94);

    const int updateTop = remarkTop + 102;
    (new QLabel(QStringLiteral("最近更改日期:"), this))->setGeometry(labelLeft, updateTop + 2, 100, 22);
    lastUpdate = new ui::DatePicker(this);
    lastUpdate->setObjectName("lastUpdate");
    lastUpdate->setGeometry(fieldLeft, updateTop, 150, 26);
    // The stamp shows now until setCustomer shows the stored one; it cannot be edited.
    lastUpdate->setDateTime(ui::platform().now());
    lastUpdate->setEnabled(false);
    ui::keepInkWhenDisabled(lastUpdate);
    (new QLabel(QStringLiteral("最近更改員工:"), this))->setGeometry(labelLeft, updateTop + 32, 100, 22);
    employee = new ui::Edit(this);
    employee->setObjectName("employee");
    employee->setGeometry(fieldLeft, updateTop + 30, fieldWidth, 26);
    employee->setEnabled(false);
    ui::keepInkWhenDisabled(employee);
}

void TCustomerForm::setCategories(const QStringList& names, const std::vector<int4>& oids) {
    category->clear();
    category->addItems(names);
    // Nothing is chosen until the opener or the user chooses.
    category->setItemIndex(-1);
    categoryOids = oids;
}

void TCustomerForm::selectCategory(int4 oid) {
    int item = -1;
    // The first category with the oid is chosen; an oid not listed leaves nothing chosen, so
    // checkCustomer asks for a category.
    for (size_t i = 0; i < categoryOids.size(); i++) {
        if (categoryOids[i] == oid) {
            item = static_cast<int>(i);
            break;
        }
    }
    category->setItemIndex(item);
}

bool TCustomerForm::checkCustomer() {
    bool tooLong = false;
    try {
        // A remark the field reader refuses is shown as the error's own text, and focus goes back
        // to the remark.
        tooLong = readField("備註", [this] { return remarkTooLong(remark->text()); });
    } catch (const FieldError& e) {
        ui::messageBox(QString::fromUtf8(e.what()), this);
        remark->setFocus();
        return false;
    }
    if (tooLong) {
        ui::messageBox(QStringLiteral("客户资料太长."), this);
        remark->setFocus();
        return false;
    }
    // A combo left empty by a category list that could not be read chooses nothing either.
    const int item = category->itemIndex();
    if (item < 0 || item >= static_cast<int>(categoryOids.size())) {
        ui::messageBox(QStringLiteral("请选择类别."), this);
        category->setFocus();
        return false;
    }
    // The number and name are trimmed only once every check has passed.
    id->setText(ui::trimBlanks(id->text()));
    name->setText(ui::trimBlanks(name->text()));
    return true;
}

void TCustomerForm::getCustomer(Customer& record) {
    // Texts kept from the previous call are dropped before the new ones are kept.
    resetTexts();
    const QString addressField = QStringLiteral("地址");
    record.id = keepText(QStringLiteral("客戶編號"), id->text(), maxShortText);
    record.name = keepText(QStringLiteral("姓名"), name->text(), maxShortText);
    record.mobile = keepText(QStringLiteral("手提電話"), mobile->text(), maxShortText);
    record.remark = keepText(QStringLiteral("備註"), remark->text(), maxLongText);
    record.telephone = keepText(QStringLiteral("聯絡電話"), telephone->text(), maxShortText);
    record.fax = keepText(QStringLiteral("傳真"), fax->text(), maxShortText);
    record.address1 = keepText(addressField, address1->text(), maxLongText);
    record.address2 = keepText(addressField, address2->text(), maxLongText);
    record.address3 = keepText(addressField, address3->text(), maxLongText);
    record.address4 = keepText(addressField, address4->text(), maxLongText);
    record.person = keepText(QStringLiteral("証件號碼"), person->text(), maxShortText);
    const int item = category->itemIndex();
    if (item < 0 || item >= static_cast<int>(categoryOids.size())) {
        throw ConversionError("请选择类别.");
    }
    record.category = dbReference<CustomerCategory>(static_cast<oid_t>(categoryOids[(size_t)item]));
    record.lastUpdate = dbDateTime(lastUpdate->stamp());
    // The employee stored is always the one logged in, not the one shown in the dialog.
    record.employee = dbReference<Employee>(static_cast<oid_t>(currentEmployee->oid));
    record.version = version;
    record.sex = static_cast<int1>(sex->itemIndex());
}

void TCustomerForm::setCustomer(const Customer& record) {
    id->setText(windowText(record.id));
    name->setText(windowText(record.name));
    mobile->setText(windowText(record.mobile));
    remark->setText(windowText(record.remark));
    telephone->setText(windowText(record.telephone));
    fax->setText(windowText(record.fax));
    address1->setText(windowText(record.address1));
    address2->setText(windowText(record.address2));
    address3->setText(windowText(record.address3));
    address4->setText(windowText(record.address4));
    person->setText(windowText(record.person));
    lastUpdate->setStamp(record.lastUpdate.getStamp());
    version = record.version;
    // A stored sex outside the combo's items shows the first one.
    sex->setItemIndex(record.sex >= 0 && record.sex < sex->count() ? record.sex : 0);
    // With no connection or no stored editor the employee field keeps its text.
    showEmployee(static_cast<int4>(record.employee.getOid()));
    loadDocuments();
}

void TCustomerForm::showEmployee(int4 employeeOid) {
    if (connection == nullptr || employeeOid == 0) return;
    std::optional<Owned<Employee>> editor = fetchRecord(*connection, "Employee", employeeOid, readEmployee);
    if (editor) employee->setText(windowText((*editor)->name));
}

void TCustomerForm::writeRecord(Request& request) {
    Customer record;
    getCustomer(record);
    // What the server stores is when and by whom it was changed.
    record.lastUpdate = dbDateTime(ui::toStamp(ui::platform().now()));
    writeCustomer(record, request);
}

void TCustomerForm::readRecord(Reply& reply) {
    // The record keeps the reply's texts alive while setCustomer sends its own requests.
    Owned<Customer> record = reply.record(readCustomer);
    setCustomer(*record);
    // The category is chosen after setCustomer, whose own requests would otherwise run with the
    // old choice shown.
    selectCategory(static_cast<int4>(record->category.getOid()));
}

bool TCustomerForm::idKeyPress(QKeyEvent& event) {
    if (!isEnter(event)) return false;
    // Enter in the number copies it into an empty mobile field before moving on.
    if (mobile->text().isEmpty()) mobile->setText(id->text());
    focusNextChild();
    return true;
}

void TCustomerForm::printActionExecute() {
    // The form's own controls are printed as the report, under the company name and on the report
    // printer.
    desk::printControlsReport(this, {companyName, reportPrinterIndex}, this, 50, 50, true);
}

// Typing starts in the category, the first field.
void TCustomerForm::formShow() { category->setFocus(); }
