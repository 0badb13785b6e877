// The customer list, its dialog and the category windows against the scripted fake server,
// and the search condition without a window.
#include "client/customers/customer_category_list.h"
#include "client/customers/customer_form.h"
#include "client/customers/customer_list.h"
#include "client/customers/customer_requests.h"

#include "client/print/printpreview.h"
#include "client/session/client_globals.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/fake_server.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"
#include "ui/text.h"
#include "support/exchange_desk.h"

#include <QCoreApplication>
#include <QLabel>
#include <QRegularExpression>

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

namespace {

// Converts UTF-8 text to GBK and appends the NUL that ends each string on the wire, as the
// "Customer\0" prefixes in the checked payloads show.
std::string gbk(const char* utf8) { return toGbk(utf8) + std::string(1, '\0'); }

// One row of a scripted category list reply: the oid, then the code and the name as the server
// sends them.
struct CategoryRow {
    int4 oid;
    const char* code;
    const char* name;
};

// Builds a category list reply: the row count, then for each row its oid and its NUL-ended GBK
// code and name, then a lone NUL after the last row. For twoCategories that is 2, then 71 "1"
// "VIP", then 72 "2" "普通", then the NUL.
std::string categoryListReply(const std::vector<CategoryRow>& rows) {
    std::string reply = int32Bytes((int4)rows.size());
    for (const CategoryRow& row : rows) reply += int32Bytes(row.oid) + gbk(row.code) + gbk(row.name);
    return reply + gbk("");
}

// Oids 71 and 72; the customer list's filter shows them after its own "所有" item, so its index 1 is
// VIP and index 2 is 普通.
const std::vector<CategoryRow> twoCategories = {{71, "1", "VIP"}, {72, "2", "普通"}};

// A page of the customer list: `count` rows from oid `first`, of `total`.
std::string customerPage(int4 total, int first, int count) {
    // Row i's six texts are, in grid column order, oid 500+i, category, number, name, person and
    // mobile. For example, customerPage(60, 25, 25) holds rows 25 to 49, oids 525 to 549, of a
    // total of 60.
    std::string reply = int32Bytes(total);
    for (int i = first; i < first + count; i++) {
        const std::string oid = std::to_string(500 + i), number = "C" + std::to_string(i);
        const std::string name = "客戶" + std::to_string(i);
        for (const std::string& text : {oid, std::string("VIP"), number, name, std::string("P"),
                                        std::string("6" + std::to_string(i))}) {
            reply += gbk(text.c_str());
        }
    }
    return reply + gbk("");
}

// The condition and offset of a recorded "Customer" list request.
std::pair<std::string, int4> listArgumentsOf(const RecordedRequest& request) {
    // A list request carries the table name, the condition and the offset, in that order; the name
    // is read and dropped.
    RecordedRequest::Reader in = request.reader();
    in->str();
    std::string condition = fromGbk(in->str());
    return {condition, in->int32()};
}

// The employee oid 41 matches the fixture's current employee. Sex 2 is shown as "小姐MS", version 5
// must come back unchanged in an update, and the remark's CR LF must survive the dialog.
Customer storedCustomer(int4 category) {
    Customer c;
    c.id = "1001";
    c.name = "CHAN";
    c.mobile = "61234567";
    c.remark = "line1\r\nline2";
    c.person = "A123";
    c.address1 = "Queen's Road";
    c.category = dbReference<CustomerCategory>((oid_t)category);
    c.employee = dbReference<Employee>((oid_t)41);
    c.lastUpdate = dbDateTime(1700000000);
    c.sex = 2;
    c.version = 5;
    return c;
}

// The status word replyOk followed by the record, the shape of a successful get of one customer.
std::string customerReply(const Customer& c) {
    BufferWireWriter w;
    w.int32(replyOk);
    writeCustomer(c, w);
    return w.out;
}

// A get reply for an employee with every right; the customer dialog shows this name as the last
// editor.
std::string employeeNamed(const char* name) {
    return employeeReply(employeeRecord("T1", name, allRights));
}

// Connects a customer list window to the fake server and makes an employee with oid 41 the current
// one, so every record the window writes names that employee.
class CustomerWindow : public ::testing::Test {
  protected:
    CustomerWindow() {
        EXPECT_TRUE(connection.connect(server.address()));
        list.connection = &connection;
        Employee me = employeeRecord("TELLER", "Teller", allRights);
        // The employee is owned together with a zero-length reply buffer; oid 41 is set on it
        // afterwards.
        currentEmployee = Owned<Employee>(me, std::make_shared<ReplyBytes>(nullptr, 0));
        currentEmployee->oid = 41;
    }
    // Clears the global current employee so that it does not outlive this test.
    ~CustomerWindow() override { currentEmployee = Owned<Employee>(); }

    // The answer is queued first because loadCategories sends its request and reads the reply
    // within the call.
    void loadCategories(const std::vector<CategoryRow>& rows = twoCategories) {
        server.answer(cmdList, "CustomerCategory", Answer::reply(categoryListReply(rows)));
        list.loadCategories();
    }
    // Returns the requests recorded from index `first` on; std::min makes a `first` past the end
    // give an empty list instead of an iterator beyond end().
    std::vector<RecordedRequest> requestsFrom(size_t first) const {
        std::vector<RecordedRequest> all = server.requests();
        return {all.begin() + (long)std::min(first, all.size()), all.end()};
    }

    // Members are built in declaration order, so the server exists before the constructor connects
    // to it, and they are destroyed in reverse, so list goes before the connection whose address
    // it holds.
    ClientFolder folder;
    DeskPlatform platform;
    FakeServer server;
    ServerConnection connection;
    TCustomerListForm list;
};

// Casts the dialog a ModalScript step receives to the customer form, recording a failure when
// another window is running.
TCustomerForm& customerDialog(QWidget& dialog) {
    auto* form = qobject_cast<TCustomerForm*>(&dialog);
    EXPECT_NE(form, nullptr);
    return *form;
}

}  // namespace

// The filter fields are, in order, category, id, name, mobile and telephone, as the cases pair
// them with column names. Each field is trimmed, and a blank one adds no piece. For example, {"",
// "  ", "   ", "", " 28 "} leaves only the telephone "28", which gives a single "telephone like"
// with no " and ".
TEST(CustomerCondition, IsBuiltFromTheFiltersThatHoldText) {
    struct Case {
        CustomerFilter filter;
        QString condition;
    };
    const Case cases[] = {
        {{}, ""},
        {{"VIP", "", "", "9123", ""}, "category.name='VIP' and mobile like '%9123%'"},
        // Blanks add nothing, and the first piece has no leading " and ".
        {{"", "  ", "   ", "", " 28 "}, "telephone like '%28%'"},
        {{"", "A1", "陳", "", ""}, "id like '%A1%' and name like '%陳%'"},
        // A quote stays inside its literal; wildcards typed stay wildcards.
        {{"", "", "O'Neil", "", ""}, "name like '%O''Neil%'"},
        {{"", "", "x' or '1'='1", "", ""}, "name like '%x'' or ''1''=''1%'"},
        {{"", "", "5_%", "", ""}, "name like '%5_%%'"},
        // A category's name is matched whole, its quotes doubled.
        {{"Mr' X ", "", "", "", ""}, "category.name='Mr'' X '"},
    };
    for (const Case& c : cases) {
        // The expected condition is streamed so that a failure names its case.
        EXPECT_EQ(customerListCondition(c.filter), c.condition) << c.condition.toStdString();
    }
}

// The limit is 65,535 GBK bytes. 32,768 two-byte characters make 65,536 and are too long, while
// 32,767 of them plus "a" make 65,535 and fit. 65,534 ASCII characters plus CR LF make 65,536
// again.
TEST(CustomerRemark, IsMeasuredInTheBytesItTravelsIn) {
    // 32,768 Chinese characters are 65,536 GBK bytes; line ends travel as CR LF.
    EXPECT_TRUE(remarkTooLong(QString(32768, QChar(0x9673))));
    EXPECT_FALSE(remarkTooLong(QString(32767, QChar(0x9673)) + "a"));
    EXPECT_FALSE(remarkTooLong(QString(65535, 'a')));
    EXPECT_TRUE(remarkTooLong(QString(65534, 'a') + "\r\n"));
    // A character GBK has no code for cannot be measured, so the conversion's GbkError reaches the
    // caller.
    EXPECT_THROW(remarkTooLong(QString::fromUtf8("😀")), GbkError);
}

// Both paging buttons start disabled before any search. A loaded filter holds 所有 and the two
// categories, while categoryOids keeps only the oids of the real categories.
TEST_F(CustomerWindow, PagesOfTheListAndTheirLabels) {
    EXPECT_EQ(list.previousButton->text(), "前頁");
    EXPECT_EQ(list.nextButton->text(), "後頁");
    EXPECT_FALSE(list.previousButton->isEnabled());
    EXPECT_FALSE(list.nextButton->isEnabled());
    loadCategories();
    ASSERT_EQ(list.category->count(), 3);
    EXPECT_EQ(list.category->itemText(0), "所有");
    EXPECT_EQ(list.categoryOids, (std::vector<int4>{71, 72}));

    struct Step {
        std::function<void()> press;
        int first, count;
        const char* display;
        bool previous, next;
    };
    // A page is 25 rows. With 60 records the offsets run 0, 25 and 50, and the last page holds
    // rows 51 to 60 with next disabled. Previous from offset 50 goes back to 25.
    const Step steps[] = {
        {[&] { list.searchButton->click(); }, 0, 25, "显示: 1-25", false, true},
        {[&] { list.nextButton->click(); }, 25, 25, "显示: 26-50", true, true},
        {[&] { list.nextButton->click(); }, 50, 10, "显示: 51-60", true, false},
        {[&] { list.previousButton->click(); }, 25, 25, "显示: 26-50", true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.display);
        // Each press must send exactly one list request, with the empty condition and the step's
        // offset.
        size_t before = server.requests().size();
        server.answer(cmdList, "Customer", Answer::reply(customerPage(60, step.first, step.count)));
        step.press();
        ASSERT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(listArgumentsOf(server.requests().back()), std::make_pair(std::string(""), step.first));
        EXPECT_EQ(list.totalRecord->text(), "总数: 60");
        EXPECT_EQ(list.displayRecord->text(), step.display);
        EXPECT_EQ(list.previousButton->isEnabled(), step.previous);
        EXPECT_EQ(list.nextButton->isEnabled(), step.next);
        // The grid has a header row above the records, and after each load the first record row,
        // row 1, is the one selected.
        ASSERT_EQ(list.grid->rowCount(), step.count + 1);
        EXPECT_EQ(list.grid->selectedRows(), std::vector<int>{1});
    }
    // Enter in a filter is a new search from the first record, with the category.
    list.category->setItemIndex(1);
    // The spaces are trimmed away, and category index 1 becomes category.name='VIP' in the
    // condition.
    list.mobile->setText(" 9123 ");
    server.answer(cmdList, "Customer", Answer::reply(customerPage(1, 0, 1)));
    list.mobile->setFocus();
    // Enter starts a new search at offset 0 even though the list was showing a later page.
    testing_ui::pressKeyOn(*list.mobile, Qt::Key_Return);
    EXPECT_EQ(listArgumentsOf(server.requests().back()),
              std::make_pair(std::string("category.name='VIP' and mobile like '%9123%'"), 0));
    EXPECT_EQ(list.displayRecord->text(), "显示: 1-1");
    EXPECT_FALSE(list.previousButton->isEnabled());
}

// The page is loaded once first, so that the lost reply must also clear rows that were shown.
TEST_F(CustomerWindow, AListThatIsNotReceivedLeavesAnEmptyGridAndSaysSo) {
    loadCategories();
    server.answer(cmdList, "Customer", Answer::reply(customerPage(3, 0, 3)));
    list.searchButton->click();
    ASSERT_EQ(list.grid->rowCount(), 4);
    server.answer(cmdList, "Customer", Answer::hangUp());
    list.searchButton->click();
    // Only the header row is left, and one message reports the lost list.
    EXPECT_EQ(list.grid->rowCount(), 1);
    EXPECT_EQ(platform.messages, QStringList{listLostText});
}

TEST_F(CustomerWindow, InsertSendsNothingWhenClosedAndOffersTheDialogAgainAfterARefusal) {
    // No categories (or none read): nothing to add to.
    loadCategories({});
    list.insertActionExecute();
    EXPECT_EQ(platform.messages,
              QStringList{"请先在主视窗按 [客户管理->客户类别设定] 钮设定客户类别."});
    platform.messages.clear();
    loadCategories();
    // Requests sent before this point are left out of the checks below.
    const size_t before = server.requests().size();

    // The close box and Esc end the dialog with Cancel: nothing is sent.
    ModalScript closing;
    // Each insertActionExecute runs one step. The dialog's category box holds only the two real
    // categories, and none is chosen while the list's filter is 所有.
    closing.then([](QWidget& dialog) {
        TCustomerForm& form = customerDialog(dialog);
        EXPECT_EQ(form.category->count(), 2);
        EXPECT_EQ(form.category->itemIndex(), -1);
        form.name->setText("CHAN");
        dialog.close();
    });
    closing.then([](QWidget& dialog) { pressKey(dialog, Qt::Key_Escape); });
    list.insertActionExecute();
    list.insertActionExecute();
    EXPECT_TRUE(closing.finished());
    EXPECT_EQ(server.requests().size(), before);
    // Stays 0 because neither cancelled dialog stored anything.
    EXPECT_EQ(list.newCustomerOid, 0);

    // Refused: the dialog again as typed; then stored on result 6, and the stored customer's
    // dialog opens.
    list.category->setItemIndex(2);
    // Answers are queued in the order the requests go out: a refused insert, an insert that
    // returns oid 321, then the stored customer, its editor and its document list.
    server.answer(cmdInsert, "Customer", Answer::reply(int32Bytes(replyFailed)));
    server.answer(cmdInsert, "Customer", Answer::reply(int32Bytes(321)));
    server.answer(cmdGet, "Customer", Answer::reply(customerReply(storedCustomer(72))));
    server.answer(cmdGet, "Employee", Answer::reply(employeeNamed("Teller")));
    server.answer(cmdList, "CustomerFile", Answer::reply(std::string(1, '\0')));
    ModalScript script;
    script.then([](QWidget& dialog) {
        TCustomerForm& form = customerDialog(dialog);
        EXPECT_EQ(form.category->currentText(), "普通");
        // A new customer's dialog has no oid and no connection.
        EXPECT_EQ(form.customerOid, 0);
        EXPECT_EQ(form.connection, nullptr);
        form.id->setText(" A7 ");
        form.name->setText("陳大文");
        form.remark->setText("a\nb");
        form.sex->setItemIndex(1);
        form.id->setFocus();
        // Enter in the number field copies the typed number, spaces included, into the mobile
        // field.
        pressKey(dialog, Qt::Key_Return);   // the number is also the mobile
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        TCustomerForm& form = customerDialog(dialog);
        // After the refusal the dialog reopens with the message and the values as typed, except
        // that the id is trimmed while the mobile keeps its spaces.
        EXPECT_EQ(platform.messages, QStringList{"无法加入."});
        EXPECT_EQ(form.id->text(), "A7");
        EXPECT_EQ(form.name->text(), "陳大文");
        EXPECT_EQ(form.mobile->text(), " A7 ");
        // mrYes saves this reopened dialog again, and the second insert is answered with oid 321.
        form.setModalResult(ui::mrYes);
    });
    // The third dialog shows the customer as read back from the server, not as typed, so its name
    // is CHAN and its sex 2 reads 小姐MS.
    script.then([&](QWidget& dialog) {
        TCustomerForm& form = customerDialog(dialog);
        EXPECT_EQ(form.customerOid, 321);
        EXPECT_EQ(form.name->text(), "CHAN");
        EXPECT_EQ(form.category->currentText(), "普通");
        EXPECT_EQ(form.sex->currentText(), "小姐MS");
        EXPECT_EQ(form.remark->text(), "line1\r\nline2");
        EXPECT_EQ(form.employee->text(), "Teller");
        EXPECT_EQ(form.lastUpdate->stamp(), 1700000000);
        pressKey(dialog, Qt::Key_Escape);
    });
    list.insertActionExecute();
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(list.newCustomerOid, 321);

    std::vector<RecordedRequest> sent = requestsFrom(before);
    // Two inserts, a get of customer 321, a get of its editor and a list of its documents.
    ASSERT_EQ(sent.size(), 5u);
    // The retry resends exactly the record that was refused.
    EXPECT_EQ(sent[0].payload, sent[1].payload);
    RecordedRequest::Reader in = sent[1].reader();
    EXPECT_STREQ(in->str(), "Customer");
    Customer c;
    readCustomer(c, *in);
    EXPECT_STREQ(c.id, "A7");
    EXPECT_EQ(fromGbk(c.name), "陳大文");
    EXPECT_STREQ(c.mobile, " A7 ");
    // The lone LF typed in the remark is sent as CR LF.
    EXPECT_STREQ(c.remark, "a\r\nb");
    EXPECT_EQ(c.category.getOid(), 72u);
    EXPECT_EQ(c.employee.getOid(), 41u);
    // A new record is stamped with the platform's clock, carries employee 41 and has version 0.
    EXPECT_EQ(c.lastUpdate.getStamp(), ui::toStamp(platform.clock));
    EXPECT_EQ(c.sex, 1);
    EXPECT_EQ(c.version, 0);
    // A get carries the table name, its NUL and then the oid.
    EXPECT_EQ(sent[2].payload, std::string("Customer\0", 9) + int32Bytes(321));
    EXPECT_EQ(sent[3].name(), "Employee");
    // The stored customer's documents, the last step of showing it.
    EXPECT_EQ(sent[4].payload, std::string("CustomerFile\0", 13) + int32Bytes(321));
}

TEST_F(CustomerWindow, AnEditIsShownOnceAndACustomerOfAnUnlistedCategoryMustBeGivenOne) {
    // Shown: the categories, then the page.
    server.answer(cmdList, "CustomerCategory", Answer::reply(categoryListReply(twoCategories)));
    server.answer(cmdList, "Customer", Answer::reply(customerPage(2, 0, 2)));
    // Showing the window sends the category list and then the first page, and the answers are
    // queued in that order.
    list.show();
    ASSERT_EQ(list.grid->rowCount(), 3);
    const size_t before = server.requests().size();

    // Category 99 is not listed: none is chosen, and save asks for one.
    server.answer(cmdGet, "Customer", Answer::reply(customerReply(storedCustomer(99))));
    server.answer(cmdGet, "Employee", Answer::reply(employeeNamed("Teller")));
    server.answer(cmdList, "CustomerFile", Answer::reply(std::string(1, '\0')));
    server.answer(cmdUpdate, "Customer", Answer::reply(int32Bytes(replyVersionMismatch)));
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TCustomerForm& form = customerDialog(dialog);
        EXPECT_EQ(form.category->itemIndex(), -1);
        // Saving without a category shows a message and leaves the dialog open. The second save,
        // after choosing VIP, reaches the server.
        pressKey(dialog, Qt::Key_F4);
        EXPECT_EQ(platform.messages, QStringList{"请选择类别."});
        EXPECT_TRUE(form.isVisible());
        form.category->setItemIndex(0);
        form.name->setText("CHAN TAI MAN");
        pressKey(dialog, Qt::Key_F4);
    });
    // Grid row 2 is the second record, i = 1, with oid 501.
    list.grid->setRow(2);
    list.updateButton->click();
    EXPECT_TRUE(script.finished());
    // A stale version: said once, the dialog not shown again, the row unchanged.
    EXPECT_EQ(platform.messages, (QStringList{"请选择类别.", "这记录已有其他使用者更改了, 不能更改."}));
    // The row still shows the name from the loaded page, not the name typed in the dialog.
    EXPECT_EQ(list.grid->cell(3, 2), "客戶1");
    std::vector<RecordedRequest> sent = requestsFrom(before);
    // A get of the customer, a get of its editor, a list of its documents and the update.
    ASSERT_EQ(sent.size(), 4u);
    RecordedRequest::Reader in = sent[3].reader();
    EXPECT_STREQ(in->str(), "Customer");
    // An update carries the oid after the table name and before the record.
    EXPECT_EQ(in->int32(), 501);
    Customer c;
    readCustomer(c, *in);
    EXPECT_EQ(c.category.getOid(), 71u);
    // The version read from the server (5) is sent back as it is, together with the chosen
    // category 71.
    EXPECT_EQ(c.version, 5);

    // Stored: the row shows the dialog's texts without a reload.
    server.answer(cmdGet, "Customer", Answer::reply(customerReply(storedCustomer(72))));
    server.answer(cmdGet, "Employee", Answer::reply(employeeNamed("Teller")));
    server.answer(cmdList, "CustomerFile", Answer::reply(std::string(1, '\0')));
    server.answer(cmdUpdate, "Customer", Answer::reply(int32Bytes(replyOk)));
    ModalScript again;
    again.then([](QWidget& dialog) {
        customerDialog(dialog).name->setText("NEW NAME");
        pressKey(dialog, Qt::Key_F4);
    });
    list.updateButton->click();
    EXPECT_TRUE(again.finished());
    // After a successful update the row takes the dialog's texts in grid column order: oid,
    // category, number, name, person and mobile.
    EXPECT_EQ(list.grid->rowTexts(2), QStringList({"501", "普通", "1001", "NEW NAME", "A123", "61234567"}));
    // Eight requests in all: four for each of the two edits, and no reload of the page.
    EXPECT_EQ(server.requests().size(), before + 8);
}

TEST_F(CustomerWindow, PrintsTheDialogAndRefusesARemarkTooLongOrTextGbkCannotHold) {
    loadCategories();
    TCustomerForm form;
    // Category names and oids are given as parallel lists.
    form.setCategories({"VIP"}, {71});
    form.category->setItemIndex(0);
    // 32,768 two-byte characters come to 65,536 GBK bytes, one over the limit.
    form.remark->setText(QString(32768, QChar(0x9673)));
    form.show();
    form.saveActionExecute();
    EXPECT_EQ(platform.messages, QStringList{"客户资料太长."});
    // A modal result of 0 means the dialog was not closed by the refused save.
    EXPECT_EQ(form.modalResult(), 0);
    // Text that GBK cannot hold is named in Chinese, with its field.
    const QString noGbk = QStringLiteral(": 不能储存字符 '😀' (U+1F600): 系统的字集 (GBK) 没有这个字.");
    form.remark->setText(QString::fromUtf8("😀"));
    form.saveActionExecute();
    EXPECT_EQ(platform.messages.last(), "備註" + noGbk);
    EXPECT_EQ(form.modalResult(), 0);
    form.remark->setText("ok");
    form.name->setText(QString::fromUtf8("😀"));
    Request request(cmdInsert, "Customer");
    try {
        // writeRecord itself refuses a name GBK cannot hold by throwing ConversionError.
        form.writeRecord(request);
        ADD_FAILURE() << "a name GBK cannot hold was written";
    } catch (const ConversionError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "姓名" + noGbk);
    }
    form.name->setText("CHAN");
    QStringList printed;
    ModalScript script;
    script.then([&](QWidget& dialog) {
        auto* preview = qobject_cast<desk::TPrintPreviewForm*>(&dialog);
        ASSERT_NE(preview, nullptr);
        for (const ui::PrintOp& op : preview->GmPreview1->document().page(0).ops) {
            if (op.kind == ui::PrintOp::Kind::Text) printed << op.text;
        }
        preview->Button1->click();
    });
    form.setFocus();
    // F10 opens the print preview. The step gathers the text of page 0 and clicks Button1 to leave
    // the preview.
    pressKey(form, Qt::Key_F10);
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(printed.contains("CHAN"));
    EXPECT_TRUE(printed.contains("姓名:"));
}

// A customer stored without the date of its last change (-1) shows no date, on screen
// or on paper, rather than the day before 1970; a stored date shows as it is.
TEST_F(CustomerWindow, ACustomerWithoutALastChangeDateShowsNone) {
    // -1 is a customer without a last change date; 1700000000 is an ordinary stored date.
    for (int32_t stamp : {-1, 1700000000}) {
        SCOPED_TRACE(stamp);
        Customer customer = storedCustomer(71);
        customer.lastUpdate = dbDateTime(stamp);
        TCustomerForm form;
        form.setCategories({"VIP"}, {71});
        form.setCustomer(customer);
        const QString shown = stamp < 0 ? QString() : ui::dateTextOf(stamp);
        EXPECT_EQ(form.lastUpdate->text().trimmed(), shown);
        // The stamp is kept even when no text is shown for it.
        EXPECT_EQ(form.lastUpdate->stamp(), stamp);
        form.show();
        QStringList dates;
        ModalScript script;
        script.then([&](QWidget& dialog) {
            auto* preview = qobject_cast<desk::TPrintPreviewForm*>(&dialog);
            ASSERT_NE(preview, nullptr);
            // Only texts that are exactly a dd/dd/yyyy date count as printed dates.
            const QRegularExpression date("^\\d\\d/\\d\\d/\\d{4}$");
            for (const ui::PrintOp& op : preview->GmPreview1->document().page(0).ops) {
                if (op.kind == ui::PrintOp::Kind::Text && date.match(op.text).hasMatch()) dates << op.text;
            }
            preview->Button1->click();
        });
        form.printActionExecute();
        EXPECT_TRUE(script.finished());
        EXPECT_EQ(dates, stamp < 0 ? QStringList() : QStringList{shown});
    }
}

TEST_F(CustomerWindow, CategoriesGoWithoutACodeAndTheirListReloadsTheCustomersFilter) {
    loadCategories();
    const size_t before = server.requests().size();
    // The category list loads before it shows; inserted, it loads again.
    server.answer(cmdList, "CustomerCategory", Answer::reply(categoryListReply(twoCategories)));
    server.answer(cmdInsert, "CustomerCategory", Answer::reply(int32Bytes(replyFailed)));
    server.answer(cmdInsert, "CustomerCategory", Answer::reply(int32Bytes(73)));
    server.answer(cmdList, "CustomerCategory",
                  Answer::reply(categoryListReply({{71, "1", "VIP"}, {72, "2", "普通"}, {73, "3", "新"}})));
    server.answer(cmdGet, "CustomerCategory", Answer::reply([] {
        BufferWireWriter w;
        w.int32(replyOk);
        CustomerCategory c;
        c.id = "1";
        c.name = "VIP";
        c.oid = 71;
        c.version = 3;
        writeCategory(c, w);
        return w.out;
    }()));
    server.answer(cmdUpdate, "CustomerCategory", Answer::reply(int32Bytes(replyOk)));
    server.answer(cmdDelete, "CustomerCategory", Answer::reply(int32Bytes(replyFailed)));
    // Closed: the customer list reads its categories and its page again.
    server.answer(cmdList, "CustomerCategory", Answer::reply(categoryListReply({{73, "3", "新"}})));
    server.answer(cmdList, "Customer", Answer::reply(customerPage(0, 0, 0)));

    ModalScript script(10000);
    script.then([&](QWidget& dialog) {
        auto* categories = qobject_cast<TCustomerCategoryListForm*>(&dialog);
        ASSERT_NE(categories, nullptr);
        EXPECT_EQ(categories->grid->rowCount(), 3);
        // The update button is hidden; editing is reached from the grid with F3.
        EXPECT_FALSE(categories->updateButton->isVisibleTo(categories));
        later([categories] { categories->insertButton->click(); });
    });
    script.then([&](QWidget& dialog) {
        auto* form = qobject_cast<TCustomerCategoryForm*>(&dialog);
        ASSERT_NE(form, nullptr);
        // On insert the code field is disabled and empty, and the record is sent without a code.
        EXPECT_FALSE(form->id->isEnabled());
        EXPECT_EQ(form->id->text(), "");
        pressKey(dialog, Qt::Key_F4);
        // Saving without a name shows a message and leaves the dialog open for another try.
        EXPECT_EQ(platform.messages, QStringList{"请输入名称"});
        form->name->setText("新");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        // Refused (for whatever reason): the code message, the dialog again.
        EXPECT_EQ(platform.messages.back(), "编号已存在.");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        auto* categories = qobject_cast<TCustomerCategoryListForm*>(&dialog);
        ASSERT_NE(categories, nullptr);
        ASSERT_EQ(categories->grid->rowCount(), 4);
        EXPECT_EQ(categories->grid->rowTexts(3), QStringList({"73", "3", "新"}));
        // Row 1 is category 71, so F3 on it sends a get for 71.
        categories->grid->setRow(1);
        later([categories] { testing_ui::pressKeyOn(*categories->grid, Qt::Key_F3); });
    });
    script.then([&](QWidget& dialog) {
        auto* form = qobject_cast<TCustomerCategoryForm*>(&dialog);
        ASSERT_NE(form, nullptr);
        // On edit the code can be changed.
        EXPECT_TRUE(form->id->isEnabled());
        form->id->setText("v1");
        form->name->setText("貴賓");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        auto* categories = qobject_cast<TCustomerCategoryListForm*>(&dialog);
        ASSERT_NE(categories, nullptr);
        // The code is stored in upper case: "v1" comes back as V1.
        EXPECT_EQ(categories->grid->rowTexts(1), QStringList({"71", "V1", "貴賓"}));
        // The queued true answers the delete confirmation with yes.
        platform.answers = {true};
        categories->deleteButton->click();
        EXPECT_EQ(platform.questions, QStringList{"删除资料 '貴賓' 吗?"});
        EXPECT_EQ(platform.messages.back(), "无法删除 'V1");
        // Escape closes the category list, which makes the customer list read its categories and
        // its page again.
        pressKey(dialog, Qt::Key_Escape);
    });
    list.catButton->click();
    EXPECT_TRUE(script.finished());

    std::vector<RecordedRequest> sent = requestsFrom(before);
    ASSERT_EQ(requestLog(sent), (std::vector<std::string>{
                                    "list CustomerCategory", "insert CustomerCategory",
                                    "insert CustomerCategory", "list CustomerCategory",
                                    "get CustomerCategory 71", "update CustomerCategory",
                                    "delete CustomerCategory 71", "list CustomerCategory",
                                    "list Customer"}));
    // Insert payload: the table name, an empty code, the name, a 0 and a final NUL.
    EXPECT_EQ(sent[1].payload, std::string("CustomerCategory\0\0", 18) + gbk("新") + int32Bytes(0) +
                                   std::string(1, '\0'));
    // The table name is skipped. Then come the oid and the record, which keeps oid 71 and version
    // 3 from the get.
    RecordedRequest::Reader in = sent[5].reader();
    in->str();
    EXPECT_EQ(in->int32(), 71);
    CustomerCategory changed;
    readCategory(changed, *in);
    EXPECT_STREQ(changed.id, "V1");
    EXPECT_EQ(changed.oid, 71);
    EXPECT_EQ(changed.version, 3);
    // The filter holds what the server holds now.
    ASSERT_EQ(list.category->count(), 2);
    EXPECT_EQ(list.category->itemText(1), "新");
    EXPECT_EQ(list.categoryOids, std::vector<int4>{73});
}

// Both dialogs open with the focus in their first field: a teller who presses F2 and types
// at once would otherwise type onto the save button and lose it.
TEST(CustomerDialogs, OpenWithTheFocusInTheirFirstField) {
    TCustomerCategoryForm categoryForm;
    categoryForm.show();
    QCoreApplication::processEvents();
    // A new category dialog opens with the focus in the name field, while a customer dialog opens
    // with it in the category box.
    EXPECT_EQ(categoryForm.focusWidget(), categoryForm.name);
    categoryForm.close();

    TCustomerForm customerForm;
    customerForm.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(customerForm.focusWidget(), customerForm.category);
    // The last change's date and editor are fixed but read: they keep their ink.
    for (QWidget* fixed : {static_cast<QWidget*>(customerForm.lastUpdate),
                           static_cast<QWidget*>(customerForm.employee)}) {
        // The disabled text colour equals the active one, so the fixed fields stay as readable as
        // the others.
        EXPECT_EQ(fixed->palette().color(QPalette::Disabled, QPalette::Text),
                  fixed->palette().color(QPalette::Active, QPalette::Text));
    }
    customerForm.close();
}
