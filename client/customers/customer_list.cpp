/*
 * The customer list window builds its filter row and category combo, turns the filters into the
 * list request's condition, and opens TCustomerForm to add and edit customers. loadCategories
 * fills the combo and categoryOids side by side behind a leading "所有", so combo entry i + 1 pairs
 * with categoryOids[i]. createEditForm gives the dialog the same names without "所有". An insert
 * stores the record through insertLoop and, when the dialog ended with mrYes, reopens the stored
 * customer. The free functions at the end build a list on the stack for the desk, which uses it
 * shown, hidden, or only for its dialogs.
 */
#include "client/customers/customer_list.h"

#include "client/customers/customer_category_list.h"
#include "client/customers/customer_form.h"
#include "client/customers/customer_requests.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/grid.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>

namespace {

// Grid column numbers start at 1 and follow the order of listDesign's columns.
enum CustomerColumn { categoryColumn = 1, numberColumn, nameColumn, personColumn, mobileColumn };

const QString noCategoryText =
    QStringLiteral("请先在主视窗按 [客户管理->客户类别设定] 钮设定客户类别.");

QString deleteQuestionFor(const QString& customerName) {
    return QStringLiteral("删除客户 '") + customerName + "' 吗?";
}

QString deleteRefusalFor(const QString& customerName) {
    return QStringLiteral("无法删除 '") + customerName;
}

}  // namespace

// The paged shape and multiSelect are what let deleteActionExecute take several selected rows at
// once.
ListDesign TCustomerListForm::listDesign() {
    ListDesign s;
    s.caption = QStringLiteral("客戶列表");
    s.table = "Customer";
    s.shape = ListShape::paged;
    s.columns = {{QStringLiteral("类别"), 100}, {QStringLiteral("编号"), 100},
                 {QStringLiteral("名称"), 400}, {QStringLiteral("证件号码"), 100},
                 {QStringLiteral("手提"), 200}};
    s.helpPage = QStringLiteral("\\client_help\\customer.htm");
    s.multiSelect = true;
    s.insertRefusedText = QStringLiteral("无法加入.");
    s.versionText = QStringLiteral("这记录已有其他使用者更改了, 不能更改.");
    // The dialog is shown once: a refused change is not offered again.
    s.updateAgainAfterRefusal = false;
    return s;
}

// listDesign is static, so it can be built for the base constructor before this object exists.
TCustomerListForm::TCustomerListForm(QWidget* owner) : TListForm(listDesign(), owner) {
    setObjectName("CustomerListForm");
    helpButton->hide();
    buildFilters();
    previousButton->setText(QStringLiteral("前頁"));
    previousButton->setToolTip(QStringLiteral("前一頁"));
    nextButton->setText(QStringLiteral("後頁"));
    nextButton->setToolTip(QStringLiteral("後一頁"));
    setWindowState(Qt::WindowMaximized);
}

// Return or Enter in any filter edit runs a search, and so does changing the category. The
// category-settings button is inserted just before the close button.
void TCustomerListForm::buildFilters() {
    QHBoxLayout* row = filterLayout();
    auto label = [&](const QString& text) { row->addWidget(new QLabel(text, filterPanel)); };
    label(QStringLiteral("類別:"));
    category = new ui::ComboBox(filterPanel);
    category->setObjectName("category");
    category->setMinimumWidth(120);
    category->onChange = [this] { searchButtonClick(); };
    row->addWidget(category);
    auto filterEdit = [&](const QString& caption, const char* objectName) {
        label(caption);
        auto* edit = new ui::Edit(filterPanel);
        edit->setObjectName(objectName);
        edit->onKeyDown = [this](QKeyEvent& event) { return filterKeyPress(event); };
        row->addWidget(edit);
        return edit;
    };
    id = filterEdit(QStringLiteral("客戶編號:"), "id");
    id->setUpperCase(true);
    name = filterEdit(QStringLiteral("姓名:"), "name");
    mobile = filterEdit(QStringLiteral("手提電話:"), "mobile");
    telephone = filterEdit(QStringLiteral("聯絡電話:"), "telephone");
    searchButton = new ui::Button(QStringLiteral("尋找"), filterPanel);
    searchButton->setObjectName("searchButton");
    searchButton->onClick = [this] { searchButtonClick(); };
    row->addWidget(searchButton);
    row->addStretch();

    QHBoxLayout* actionRow = actionLayout();
    catButton = new ui::Button(QStringLiteral("客戶類別設定"), actionPanel);
    catButton->setObjectName("catButton");
    catButton->setMinimumSize(120, 34);
    catButton->onClick = [this] { catButtonClick(); };
    actionRow->insertWidget(actionRow->indexOf(closeButton), catButton);
}

void TCustomerListForm::formShow() {
    loadCategories();
    loadList();
}

// Both are cleared first so the combo and categoryOids stay aligned after a reload. On a lost or
// malformed reply, the categories read so far are kept and the combo still starts on "所有".
void TCustomerListForm::loadCategories() {
    categoryOids.clear();
    category->clear();
    category->addItem(QStringLiteral("所有"));
    Reply reply = call(Request(cmdList, "CustomerCategory"));
    // Each row: the oid, then the code (not shown) and the name.
    ListRows list = readListReply(ListShape::counted, reply, stringCells(2));
    for (const QStringList& row : list.rows) {
        // Column 0 is the oid, parsed from its text. Column 2 is the name the combo shows.
        categoryOids.push_back(parseInteger(row[0].toStdString()));
        category->addItem(row[2]);
    }
    category->setItemIndex(0);
    if (!list.complete()) {
        ui::messageBox(list.outcome == ListRows::Outcome::lost ? listLostText : listMalformedText, this);
    }
}

void TCustomerListForm::listArguments(Request& request) {
    CustomerFilter filter;
    // Index 0 is "所有", which sends no category. A chosen category goes into the condition by its
    // name, not its oid.
    if (category->itemIndex() > 0) filter.category = category->currentText();
    filter.id = id->text();
    filter.name = name->text();
    filter.mobile = mobile->text();
    filter.telephone = telephone->text();
    request.text(customerListCondition(filter));
}

bool TCustomerListForm::filterKeyPress(QKeyEvent& event) {
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
    searchButtonClick();
    return true;
}

// The names skip the combo's "所有", so the dialog's entry i pairs with categoryOids[i], the same
// vector it is given.
std::unique_ptr<TEditForm> TCustomerListForm::createEditForm(int4 oid) {
    auto dialog = std::make_unique<TCustomerForm>(this);
    dialog->customerOid = oid;
    // A customer not stored yet has nothing on the server to fetch.
    if (oid != 0) dialog->connection = connection;
    QStringList names;
    for (int i = 1; i < category->count(); i++) names << category->itemText(i);
    dialog->setCategories(names, categoryOids);
    return dialog;
}

void TCustomerListForm::insertActionExecute() {
    if (!managing()) return;
    // Only "所有", or nothing at all when the categories could not be read.
    if (category->count() <= 1 || categoryOids.empty()) return ui::messageBox(noCategoryText, this);
    std::unique_ptr<TEditForm> dialog = createEditForm(0);
    auto& customer = static_cast<TCustomerForm&>(*dialog);
    // Preselects the filter's category in the dialog. Filter index 3 becomes dialog index 2,
    // because the dialog has no "所有".
    if (category->itemIndex() > 0) customer.category->setItemIndex(category->itemIndex() - 1);
    // Reset first, so a cancelled or refused insert leaves 0 for addCustomer.
    newCustomerOid = 0;
    const int4 oid = insertLoop(customer, "Customer", design().insertRefusedText);
    // Below replyOk, nothing was stored: the dialog was cancelled or every attempt was refused.
    if (oid < replyOk) return;
    // Asked to store first so that documents can be added: the dialog again, for the
    // stored customer.
    if (customer.modalResult() == ui::mrYes) editCustomer(oid, 0);
    // The list is reloaded only when showing; addCustomer drives an unshown list.
    if (isVisible()) loadList();
    newCustomerOid = oid;
}

void TCustomerListForm::editCustomer(int4 oid, int row) { editRecord(oid, row); }

// Rewrites the edited row from the dialog's controls instead of reloading the page. It is skipped
// when the list is hidden or there is no row; the desk's editCustomer passes 0.
void TCustomerListForm::updated(TEditForm& dialog, int row) {
    if (!isVisible() || row <= 0) return;
    auto& customer = static_cast<TCustomerForm&>(dialog);
    grid->setCell(categoryColumn, row, customer.category->currentText());
    grid->setCell(numberColumn, row, customer.id->text());
    grid->setCell(nameColumn, row, customer.name->text());
    grid->setCell(personColumn, row, customer.person->text());
    grid->setCell(mobileColumn, row, customer.mobile->text());
}

// The base's single delete is not used (deleteActionExecute handles one row and several
// alike); these say what it would.
QString TCustomerListForm::deleteQuestion(int row) const {
    return deleteQuestionFor(grid->cell(nameColumn, row));
}

QString TCustomerListForm::deleteRefusal(int row) const {
    return deleteRefusalFor(grid->cell(nameColumn, row));
}

void TCustomerListForm::deleteActionExecute() {
    if (!managing()) return;
    struct Chosen {
        int4 oid;
        QString name;
    };
    // Taken before the question, so that each refusal names its own row whatever runs
    // while the question is up.
    std::vector<Chosen> chosen;
    // The caption row 0 is dropped, and a grid holding only captions gives nothing to delete.
    if (grid->rowCount() > 1) {
        for (int row : grid->selectedRows()) {
            if (row > 0) chosen.push_back({rowOid(row), grid->cell(nameColumn, row)});
        }
    }
    if (chosen.empty()) return ui::messageBox(design().noSelectionText, this);
    const QString question =
        chosen.size() == 1
            ? deleteQuestionFor(chosen[0].name)
            : QStringLiteral("删除 ") + QString::number(chosen.size()) + QStringLiteral(" 个客户吗?");
    if (!ui::yesNoBox(question, this)) return;
    bool anyDeleted = false;
    // `|=` is not short-circuit, so every chosen customer is tried even after an earlier refusal,
    // and each refusal is shown under its own name.
    for (const Chosen& customer : chosen) anyDeleted |= deleteCustomer(customer.oid, customer.name);
    // One customer refused leaves the page as it was; several are reloaded once.
    if (anyDeleted || chosen.size() > 1) loadList();
}

bool TCustomerListForm::deleteCustomer(int4 oid, const QString& customerName) {
    Request request(cmdDelete, "Customer");
    request.int32(oid);
    if (statusOf(call(request)) == replyOk) return true;
    ui::messageBox(deleteRefusalFor(customerName), this);
    return false;
}

// The combo and the page are both reloaded after the categories dialog closes, so they show
// whatever that dialog left on the server.
void TCustomerListForm::catButtonClick() {
    TCustomerCategoryListForm categories(this);
    categories.connection = connection;
    categories.loadCategoryList();
    categories.showModal();
    loadCategories();
    loadList();
}

void openCustomerList(QWidget* owner, ServerConnection* connection) {
    TCustomerListForm list(owner);
    list.connection = connection;
    list.showModal();
}

// Exactly one match means rowCount 2 (captions plus one row), and that row is returned without
// showing the list. Two matches give rowCount 3, so the list is shown with its action panel
// hidden. A cancelled or empty pick gives 0.
int4 pickCustomer(QWidget* owner, ServerConnection* connection, const QString& number) {
    TCustomerListForm list(owner);
    list.connection = connection;
    list.actionPanel->hide();
    list.id->setText(number);
    list.loadCustomerList();
    if (list.grid->rowCount() == 2) return list.rowOid(1);
    if (list.showModal() != ui::mrOk) return 0;
    const int row = list.selectedRow();
    return row > 0 ? list.rowOid(row) : 0;
}

// The list is never shown, so formShow does not load the categories. They are loaded here; without
// them insertActionExecute refuses with noCategoryText.
int4 addCustomer(QWidget* owner, ServerConnection* connection) {
    TCustomerListForm list(owner);
    list.connection = connection;
    list.loadCategories();
    list.insertActionExecute();
    return list.newCustomerOid;
}

// Categories are loaded so the dialog's combo can hold the customer's category. Row 0 means no
// grid row is rewritten afterwards.
void editCustomer(QWidget* owner, ServerConnection* connection, int4 customerOid) {
    TCustomerListForm list(owner);
    list.connection = connection;
    list.loadCategories();
    list.editCustomer(customerOid, 0);
}
