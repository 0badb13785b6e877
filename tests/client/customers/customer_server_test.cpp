// The customer windows against a real KestoServer, driven by an employee who holds no right
// but the login, and the exchange desk's customer through the real customer windows.
#include "client/customers/customer_list.h"

#include "client/app/desk_windows.h"
#include "client/customers/customer_category_list.h"
#include "client/customers/customer_form.h"
#include "client/desk/exchange_requests.h"
#include "client/session/client_globals.h"
#include "client/session/session.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/byte_relay.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/exchange_desk.h"
#include "support/real_server.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

using namespace testing_desk;
using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {
// Runs `action` from the event loop once the running dialog step has returned: a step that
// opened a modal window itself would hold up the script's next steps.
void later(std::function<void()> action) { QTimer::singleShot(0, std::move(action)); }
}  // namespace
using testing_ui::pressKeyOn;

namespace {

// How many "Customer" list requests a client sent.
int customerListsIn(const std::string& sent) {
    // The name is searched for with its terminating zero byte, so longer table names such as
    // "CustomerCategory" or "CustomerFile" do not match. The search restarts one byte after each
    // hit.
    const std::string name("Customer\0", 9);
    int found = 0;
    for (size_t at = sent.find(name); at != std::string::npos; at = sent.find(name, at + 1)) {
        int4 code;
        // A hit counts only when the four bytes eight bytes before the name equal cmdList. Hits in
        // the first eight bytes leave no room for that code and are skipped.
        if (at >= 8) {
            std::memcpy(&code, sent.data() + at - 8, 4);
            if (code == cmdList) found++;
        }
    }
    return found;
}

// Adds a customer through the list's insert and its dialog.
void addThroughDialog(TCustomerListForm& list, const QString& number, const QString& name) {
    // The script's single step runs when insertActionExecute opens the customer dialog: it picks
    // the first category, fills number and name, and stores with F4. Afterwards newCustomerOid
    // holds the stored customer's oid.
    ModalScript script;
    script.then([&](QWidget& dialog) {
        auto& form = *qobject_cast<TCustomerForm*>(&dialog);
        // Index 0 is the first category the dialog lists; the search below expects O'Neil to show
        // VIP.
        form.category->setItemIndex(0);
        form.id->setText(number);
        form.name->setText(name);
        pressKey(dialog, Qt::Key_F4);
    });
    list.insertActionExecute();
    EXPECT_TRUE(script.finished());
    EXPECT_GT(list.newCustomerOid, 0);
}

}  // namespace

// The clerk's only right is logging in, yet each step below must still succeed against the real
// server. An exchange posted over the teller's separate connection then makes one of the three
// customers undeletable.
TEST(CustomerListProcess, ALoginOnlyClerkKeepsCategoriesAndCustomersAndAnExchangeKeepsItsCustomer) {
    RealServer server;
    ClientFolder folder;
    DeskPlatform platform;

    // The administrator makes a clerk of the branch who may log in and nothing else.
    ServerConnection admin;
    LoginResult adminLogin = logIn(admin, server.address(), 0, "ADMIN", defaultAdminPassword);
    ASSERT_EQ(adminLogin.outcome, LoginResult::accepted) << server.log();
    std::vector<BranchRow> branches = fetchBranchList(admin);
    ASSERT_EQ(branches.size(), 1u);
    // The record carries only the login right bit and the server's single branch, so no later
    // success can come from another right.
    Employee clerk = employeeRecord("CLERK", "Clerk", rightBits[rightLogin], (oid_t)branches[0].oid);
    clerk.password = "PW";
    Request addClerk(cmdInsert, "Employee");
    writeEmployee(clerk, addClerk);
    // A status at or above replyOk counts as accepted.
    ASSERT_GE(statusOf(admin.call(addClerk)), replyOk);
    // The server serves a few connections at a time; this one is done.
    admin.send(logoutRequest());
    admin.drop();

    // The clerk's connection runs through ByteRelay so that the bytes the client sent can be
    // counted later with customerListsIn.
    ByteRelay relay(server.port());
    ServerConnection connection;
    LoginResult login = logIn(connection, "127.0.0.1:" + std::to_string(relay.port()), 0, "CLERK", "PW");
    ASSERT_EQ(login.outcome, LoginResult::accepted) << server.log();
    // fetchEmployee fills the global currentEmployee. The edit dialog below expects its name,
    // "Clerk", and the global is reset at the end of the test.
    ASSERT_TRUE(fetchEmployee(connection, login.employeeOid, currentEmployee));

    TCustomerListForm list;
    list.connection = &connection;
    list.show();
    // Before any category exists the category box already holds one entry. Showing the list raises
    // no message despite the clerk's bare rights.
    EXPECT_EQ(list.category->count(), 1);
    EXPECT_TRUE(platform.messages.isEmpty());

    // A category, through the category list.
    ModalScript categories;
    // This step runs inside the category list's modal loop. Clicking insert from here would open
    // the category dialog within the step itself, so the click is deferred with later().
    categories.then([](QWidget& dialog) {
        auto* form = qobject_cast<TListForm*>(&dialog);
        later([form] { form->insertButton->click(); });
    });
    // The second window is the new category's dialog, named VIP and stored with F4.
    categories.then([](QWidget& dialog) {
        qobject_cast<TCustomerCategoryForm*>(&dialog)->name->setText("VIP");
        pressKey(dialog, Qt::Key_F4);
    });
    // Back in the category list, row 1 is the new category, with its code column filled by the
    // server. Escape closes the list.
    categories.then([](QWidget& dialog) {
        auto* form = qobject_cast<TListForm*>(&dialog);
        ASSERT_EQ(form->grid->rowCount(), 2);
        EXPECT_FALSE(form->grid->cell(1, 1).isEmpty());   // the server's code
        pressKey(dialog, Qt::Key_Escape);
    });
    list.catButton->click();
    EXPECT_TRUE(categories.finished());
    // After the category list closes, the list's category box holds the new category as well.
    ASSERT_EQ(list.category->count(), 2);

    // An empty number leaves numbering to the server; the search below expects "1001" in the
    // number column.
    addThroughDialog(list, "", "O'Neil");
    const int4 oneil = list.newCustomerOid;
    // These names, like the quote in O'Neil, must come back intact from the server.
    addThroughDialog(list, "A2", "陳大文");
    const int4 chan = list.newCustomerOid;
    addThroughDialog(list, "A3", "李小龍");
    // Row 0 plus the three customers.
    ASSERT_EQ(list.grid->rowCount(), 4);

    // The quote is searched for, not spliced into the query.
    list.name->setText("O'Neil");
    // Exactly O'Neil comes back. Row 1 holds its oid, with category VIP in column 1 and the
    // server's number in column 2.
    list.searchButton->click();
    ASSERT_EQ(list.grid->rowCount(), 2);
    EXPECT_EQ(list.rowOid(1), oneil);
    EXPECT_EQ(list.grid->cell(1, 1), "VIP");
    EXPECT_EQ(list.grid->cell(2, 1), "1001");   // numbered by the server

    // Edited: the row shows the change.
    ModalScript edit;
    // The edit dialog opens on the searched row with the clerk's name and the VIP category. Only
    // the mobile number is changed.
    edit.then([](QWidget& dialog) {
        auto& form = *qobject_cast<TCustomerForm*>(&dialog);
        EXPECT_EQ(form.employee->text(), "Clerk");
        EXPECT_EQ(form.category->currentText(), "VIP");
        form.mobile->setText("61234567");
        pressKey(dialog, Qt::Key_F4);
    });
    list.updateButton->click();
    EXPECT_TRUE(edit.finished());
    // Column 5 of row 1 shows the new mobile, so the row was refreshed after storing.
    EXPECT_EQ(list.grid->cell(5, 1), "61234567");

    // The teller's exchange names 陳大文.
    ServerConnection teller;
    // The teller connects directly to the server, not through the relay, so its requests do not
    // enter the clerk's count.
    LoginResult tellerLogin = logIn(teller, server.address(), 0, RealServer::tellerId, RealServer::tellerPassword);
    ASSERT_EQ(tellerLogin.outcome, LoginResult::accepted);
    int4 usd = 0, hkd = 0;
    // Currency oids come back as text and are found by their display names. If either is not
    // listed, its oid stays 0.
    for (const ForeignListRow& row : listForeign(teller, branches[0].oid)) {
        if (row.name == "美元 USD") usd = parseInteger(row.oid.toStdString());
        if (row.name == "港幣 HKD") hkd = parseInteger(row.oid.toStdString());
    }
    Exchange e;
    e.from = dbReference<Foreign>((oid_t)usd);
    e.to = dbReference<Foreign>((oid_t)hkd);
    e.fromAmount = 100;
    e.toAmount = 775;
    e.employee = dbReference<Employee>((oid_t)tellerLogin.employeeOid);
    e.branch = dbReference<Branch>((oid_t)branches[0].oid);
    // The exchange names 陳大文 by the oid kept from its dialog; once posted, the server holds that
    // customer referenced.
    e.customer = dbReference<Customer>((oid_t)chan);
    ASSERT_EQ(postExchange(teller, exchangeInsert(e)).outcome, PostedExchange::posted) << server.log();
    teller.send(logoutRequest());
    teller.drop();

    // All three deleted at once: two go, the one the exchange names stays, said once; the
    // page is read again once.
    list.name->clear();
    list.searchButton->click();
    ASSERT_EQ(list.grid->rowCount(), 4);
    // Rows 1 to 3 are the three customers. The count of list requests is taken just before the
    // delete, so only the delete's reload is counted.
    list.grid->selectRows(1, 3);
    const int listsBefore = customerListsIn(relay.sent(1));
    // The one queued answer says yes to the single confirmation question.
    platform.answers = {true};
    list.deleteButton->click();
    EXPECT_EQ(platform.questions, QStringList{"删除 3 个客户吗?"});
    // Only the customer the exchange names is reported, once, although three were asked to go.
    EXPECT_EQ(platform.messages, QStringList{"无法删除 '陳大文"});
    // Exactly one more "Customer" list request is sent: the grid is reloaded once after all
    // deletions, not once per customer.
    EXPECT_EQ(customerListsIn(relay.sent(1)), listsBefore + 1);
    ASSERT_EQ(list.grid->rowCount(), 2);
    EXPECT_EQ(list.rowOid(1), chan);
    // Clears the global employee so that later tests in the same process do not run as the clerk.
    currentEmployee = Owned<Employee>();
}

namespace {

// Members are built before the constructor body runs, so windows already exists when its address
// is stored in deskCustomers. The desk under test then reaches its customer windows through this
// object.
class DeskCustomer : public ExchangeDeskTest {
  protected:
    DeskCustomer() { deskCustomers = &windows; }
    DeskWindows windows;
};

// Builds a Customer list reply: a row count, then six strings per row, then an empty string. Each
// row holds its oid, "VIP", its number and three fixed strings. For {{"300","A1"}} this gives 1,
// then "300","VIP","A1","NAME","P1","M1", then "".
std::string customerRows(std::initializer_list<std::pair<const char*, const char*>> rows) {
    BufferWireWriter w;
    w.int32((int4)rows.size());
    for (auto [oid, id] : rows) {
        for (const char* text : {oid, "VIP", id, "NAME", "P1", "M1"}) w.str(text);
    }
    w.str("");
    return w.out;
}

// A one-category list reply. Its oid 71 is the category every customerNamed record refers to, so
// customer dialogs show VIP.
std::string oneCategory() {
    BufferWireWriter w;
    w.int32(1);
    w.int32(71);
    w.str("1");
    w.str("VIP");
    w.str("");
    return w.out;
}

// A get reply for one customer in category 71; the mobile defaults to empty.
std::string customerNamed(const char* id, const char* name, const char* mobile = "") {
    Customer c;
    c.id = id;
    c.name = name;
    c.mobile = mobile;
    c.category = dbReference<CustomerCategory>((oid_t)71);
    return recordReply(c, writeCustomer);
}

}  // namespace

TEST_F(DeskCustomer, FindsAddsAndShowsCustomersThroughTheCustomerWindows) {
    auto form = openDesk();
    // opened marks the requests already sent, so requestsFrom(opened) holds only those of the
    // current step.
    size_t opened = server.requests().size();

    // One customer matches: taken without a window.
    server.answer(cmdList, "Customer", Answer::reply(customerRows({{"300", "A1"}})));
    server.answer(cmdGet, "Customer", Answer::reply(customerNamed("A1", "CHAN")));
    {
        // While a modal dialog runs its own loop, this 20 ms timer fires, fails the test and
        // closes the dialog, so the step cannot hang. Leaving the block stops the timer.
        QTimer noWindow;
        QObject::connect(&noWindow, &QTimer::timeout, [] {
            if (auto* shown = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                ADD_FAILURE() << "a window was shown";
                shown->done(0);
            }
        });
        noWindow.start(20);
        form->customerId->setText("A1");
        pressKeyOn(*form->customerId, Qt::Key_Return);
    }
    EXPECT_EQ(requestLog(requestsFrom(opened)), (std::vector<std::string>{"list Customer", "get Customer 300"}));
    EXPECT_EQ(form->state.customerOid, 300);
    EXPECT_EQ(form->name->text(), "CHAN");

    // Several: the picker, whose double click takes the customer.
    opened = server.requests().size();
    // Answers are queued in the order the requests arrive. The desk's search finds two customers,
    // the picker loads categories and searches again with the same text, and the double click
    // fetches the chosen customer.
    server.answer(cmdList, "Customer", Answer::reply(customerRows({{"301", "B1"}, {"302", "B2"}})));
    server.answer(cmdList, "CustomerCategory", Answer::reply(oneCategory()));
    server.answer(cmdList, "Customer", Answer::reply(customerRows({{"301", "B1"}, {"302", "B2"}})));
    server.answer(cmdGet, "Customer", Answer::reply(customerNamed("B2", "LEE")));
    ModalScript picker;
    picker.then([](QWidget& dialog) {
        auto* list = qobject_cast<TCustomerListForm*>(&dialog);
        ASSERT_NE(list, nullptr);
        EXPECT_FALSE(list->managing());
        // The picker opens in choosing mode, not managing, with the typed text in its number
        // filter.
        EXPECT_EQ(list->id->text(), "B");
        ASSERT_EQ(list->grid->rowCount(), 3);
        // Row 2 is B2, oid 302, after row 0 and B1.
        list->grid->setRow(2);
        list->grid->onDblClick();
    });
    form->customerId->setText("B");
    pressKeyOn(*form->customerId, Qt::Key_Return);
    EXPECT_TRUE(picker.finished());
    EXPECT_EQ(requestLog(requestsFrom(opened)),
              (std::vector<std::string>{"list Customer", "list CustomerCategory", "list Customer",
                                        "get Customer 302"}));
    EXPECT_EQ(form->state.customerOid, 302);
    EXPECT_EQ(form->name->text(), "LEE");

    // "新增": the dialog, then the desk shows what was stored.
    opened = server.requests().size();
    server.answer(cmdList, "CustomerCategory", Answer::reply(oneCategory()));
    // The insert reply carries the new oid 400, which the following get fetches. The number 1001
    // shown afterwards comes from that get reply.
    server.answer(cmdInsert, "Customer", Answer::reply(int32Bytes(400)));
    server.answer(cmdGet, "Customer", Answer::reply(customerNamed("1001", "WONG")));
    ModalScript adding;
    adding.then([](QWidget& dialog) {
        auto& customer = *qobject_cast<TCustomerForm*>(&dialog);
        // Only category and name are filled; the number is left for the server.
        customer.category->setItemIndex(0);
        customer.name->setText("WONG");
        pressKey(dialog, Qt::Key_F4);
    });
    form->insertButton->click();
    EXPECT_TRUE(adding.finished());
    EXPECT_EQ(requestLog(requestsFrom(opened)),
              (std::vector<std::string>{"list CustomerCategory", "insert Customer", "get Customer 400"}));
    EXPECT_EQ(form->state.customerOid, 400);
    EXPECT_EQ(form->customerId->text(), "1001");

    // "查看": the chosen customer's dialog, then the desk shows the change.
    opened = server.requests().size();
    server.answer(cmdList, "CustomerCategory", Answer::reply(oneCategory()));
    server.answer(cmdGet, "Customer", Answer::reply(customerNamed("1001", "WONG")));
    // The customer's file list is answered with a single zero byte.
    server.answer(cmdList, "CustomerFile", Answer::reply(std::string(1, '\0')));
    server.answer(cmdUpdate, "Customer", Answer::reply(int32Bytes(replyOk)));
    server.answer(cmdGet, "Customer", Answer::reply(customerNamed("1001", "WONG", "98765432")));
    ModalScript showing;
    showing.then([](QWidget& dialog) {
        auto& customer = *qobject_cast<TCustomerForm*>(&dialog);
        // The dialog opens on the customer the desk holds, 400. Its category 71 shows as VIP
        // because of the category reply.
        EXPECT_EQ(customer.customerOid, 400);
        EXPECT_EQ(customer.category->currentText(), "VIP");
        customer.mobile->setText("98765432");
        pressKey(dialog, Qt::Key_F4);
    });
    form->showButton->click();
    EXPECT_TRUE(showing.finished());
    // After F4 the desk fetches customer 400 again, which is how the new mobile reaches the desk's
    // own field.
    EXPECT_EQ(requestLog(requestsFrom(opened)),
              (std::vector<std::string>{"list CustomerCategory", "get Customer 400", "list CustomerFile",
                                        "update Customer", "get Customer 400"}));
    EXPECT_EQ(form->mobile->text(), "98765432");
}
