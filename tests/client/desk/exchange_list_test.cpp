// The exchange list window against the scripted fake server, and against the real
// KestoServer: listing and its filters, view, cancel, print, the joint receipt and the
// export into the shipped spreadsheet form.
#include "client/desk/exchange_list.h"

#include "client/session/client_globals.h"
#include "client/desk/exchange_form.h"
#include "client/desk/exchange_list_rows.h"
#include "client/desk/exchange_requests.h"
#include "client/print/printpreview.h"
#include "client/session/session.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/exchange_desk.h"
#include "support/fake_server.h"
#include "support/real_server.h"
#include "support/xlsxread.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"
#include "ui/support/print.h"

#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

using namespace testing_desk;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

namespace col = exchange_column;

// The current employee's oid. A cancel request carries it right after the exchange oid.
constexpr int4 tellerOid = 41;
// The FPosSetup oid that the branch record points to, which is why the joint receipt fetches
// "FPosSetup 5".
constexpr int4 layoutOid = 5;

// Request strings are GBK bytes followed by their terminating NUL, so an expected request needs
// the same bytes to compare equal.
std::string gbk(const char* utf8) { return toGbk(utf8) + std::string(1, '\0'); }

// A request is framed as command, payload length, payload. For example, a 10-byte payload gives 4
// + 4 + 10 = 18 bytes.
std::string requestBytes(int4 command, const std::string& payload) {
    return int32Bytes(command) + int32Bytes((int4)payload.size()) + payload;
}

// A stamp on 5 March 2024. The window's default range is that whole day, from 00:00:00 to
// 23:59:59, as the opening test asserts.
int32_t stampOf(int hour, int minute, int second) {
    return dateTimeToStamp({2024, 3, 5, hour, minute, second});
}

// One exchange as the list request answers it.
struct Listed {
    // Sent as text ahead of the stamp, this becomes the hidden ID column. The cancel request
    // carries it as int32 700.
    int4 oid = 700;
    const char* number = "110500001";
    const char* from = "美元 USD";
    const char* to = "港币 HKD";
    const char* cancelled = "否";
    const char* customer = "A1 陈大文";
    const char* rate = "7.75";
    const char* fromAmount = "1,000";
    const char* toAmount = "7,750";
    // A value that no computation yields, so the printed list can be searched for it to tell
    // whether the profit column was printed.
    const char* profit = "4,321";
    // An empty printed rate leaves the PD cell blank. The second of threeRows sets "16.50" here.
    const char* printed = "";
    const char* branch = "中環";
};

// The total comes first and defaults to the number of rows. A larger total, such as 60 for 25
// rows, lets the window page on. Each row is its oid as text, the fixed stamp 10:20:30, then
// eleven GBK texts in grid column order from branch to printed.
std::string listReply(const std::vector<Listed>& rows, int4 total = -1) {
    BufferWireWriter w;
    w.int32(total < 0 ? (int4)rows.size() : total);
    for (const Listed& r : rows) {
        w.str(std::to_string(r.oid).c_str());
        w.int32(stampOf(10, 20, 30));
        for (const char* t : {r.branch, r.number, r.from, r.to, r.cancelled, r.customer, r.rate,
                              r.fromAmount, r.toAmount, r.profit, r.printed}) {
            w.str(toGbk(t).c_str());
        }
    }
    // An empty string follows the last row, so the reply ends the same way as every list reply
    // built in these tests.
    w.str("");
    return w.out;
}

// The list request as it must arrive.
std::string listRequest(const char* condition, int4 firstRecord) {
    // The payload is the class name, the day's two stamps, the condition, then the index of the
    // first record wanted: 0 for the first page, 25 for the second when pages hold 25 rows.
    return requestBytes(cmdList, gbk("Exchange") + int32Bytes(stampOf(0, 0, 0)) +
                                     int32Bytes(stampOf(23, 59, 59)) + gbk(condition) +
                                     int32Bytes(firstRecord));
}

// Three exchanges of customer A1, all paid out in Hong Kong dollars except the third.
std::vector<Listed> threeRows() {
    // The second row is yen sold for Hong Kong dollars at the other branch, with a printed rate.
    // The third sells Hong Kong dollars for US dollars, so selecting rows 2 to 3 mixes sold
    // currencies.
    Listed second;
    second.oid = 701;
    second.number = "110500002";
    second.from = "日圆 JPY";
    second.rate = "0.0606";
    second.fromAmount = "10,000";
    second.toAmount = "606";
    second.printed = "16.50";
    second.branch = "旺角";
    Listed third;
    third.oid = 702;
    third.number = "110500003";
    third.from = "港币 HKD";
    third.to = "美元 USD";
    third.rate = "0.129";
    third.fromAmount = "7,750";
    third.toAmount = "1,000";
    return {Listed{}, second, third};
}

// Installs a global current employee at branch oid 11 with the given permission bits. Because the
// teller sits at oid 11, the window opens on branch index 1. The oid is set after the record is
// wrapped, so it must not be moved before the assignment.
void setTeller(int4 permission) {
    Employee teller;
    teller.id = "TELLER";
    teller.name = "Teller";
    teller.permission = permission;
    teller.branch = dbReference<Branch>((oid_t)11);
    currentEmployee = Owned<Employee>(teller, std::make_shared<ReplyBytes>(nullptr, 0));
    currentEmployee->oid = tellerOid;
}

// A counter PC with the exchange list open on a fake server.
struct Counter {
    // The connection is made and one list answer queued before show(), because showing the window
    // sends the first list request. Every test therefore sees exactly one request before acting
    // and skips it when checking the log.
    explicit Counter(const std::vector<Listed>& rows = threeRows(), int4 total = -1) {
        EXPECT_TRUE(connection.connect(server.address()));
        form.connection = &connection;
        form.setMainBranches({"中環", "旺角"}, 0);
        server.answer(cmdList, "Exchange", Answer::reply(listReply(rows, total)));
        form.show();
    }
    std::vector<RecordedRequest> requests() const { return server.requests(); }
    size_t sent() const { return server.requests().size(); }
    // Selects the data rows first..last.
    void select(int first, int last) {
        form.grid->clearSelection();
        form.grid->setRow(first);
        form.grid->selectRows(first, last);
    }

    // Members are built in declaration order and destroyed in reverse. The server, connection and
    // customer windows therefore exist before the form that uses them and outlive it.
    FakeServer server;
    ServerConnection connection;
    CountingCustomers customers;
    TExchangeListForm form{customers};
};

// Gives every window test the two branch oids, a teller with all rights and a company name. That
// name appears at the top of the printed list. It also sets the receipt and report printer
// indexes; the destructor resets all of these globals.
class ExchangeListWindow : public ::testing::Test {
  protected:
    ExchangeListWindow() {
        branchOids = {11, 12};
        setTeller(allRights);
        companyName = "KESTO LTD";
        receiptPrinterIndex = 0;
        reportPrinterIndex = 1;
    }
    ~ExchangeListWindow() override { resetClientGlobals(); }

    ClientFolder folder;
    DeskPlatform platform;
};

}  // namespace

// The desk's customer buttons, and those of the desk a listed exchange opens, always have
// customer windows to open: neither the desk nor the list can be built without them.
TEST(ExchangeWindows, NeitherTheDeskNorTheListIsBuiltWithoutCustomerWindows) {
    // These are compile-time checks that both windows can only be constructed with a
    // CustomerWindows reference. There is no default construction or construction from a parent
    // alone.
    EXPECT_FALSE((std::is_constructible_v<TExchangeForm>));
    EXPECT_FALSE((std::is_constructible_v<TExchangeForm, QWidget*>));
    EXPECT_FALSE((std::is_constructible_v<TExchangeForm, std::nullptr_t>));
    EXPECT_TRUE((std::is_constructible_v<TExchangeForm, CustomerWindows&, QWidget*>));
    EXPECT_FALSE((std::is_constructible_v<TExchangeListForm>));
    EXPECT_FALSE((std::is_constructible_v<TExchangeListForm, QWidget*>));
    EXPECT_FALSE((std::is_constructible_v<TExchangeListForm, std::nullptr_t>));
    EXPECT_TRUE((std::is_constructible_v<TExchangeListForm, CustomerWindows&, QWidget*>));
}

TEST_F(ExchangeListWindow, OpensOnTodaysValidExchangesOfTheTellersBranch) {
    Counter counter;
    TExchangeListForm& form = counter.form;
    ASSERT_EQ(counter.sent(), 1u);
    // Only today's valid exchanges of the teller's own branch are asked for, starting from record
    // 0.
    EXPECT_EQ(counter.requests()[0].bytes, listRequest(" and branch=11 and cancel=false", 0));
    EXPECT_TRUE(platform.messages.isEmpty());

    EXPECT_EQ(form.windowTitle(), "外幣找換列表");
    EXPECT_EQ(form.grid->rowTexts(0),
              QStringList({"ID", "日期", "分店", "编号", "由外币", "对换外币", "注销", "客户", "对换率",
                           "由金额", "对换外币", "毛利", "PD"}));
    // The ID column is 1 pixel wide and PD 0, so both are kept in the row data but hardly or not
    // at all visible. With the profit right, the profit column is 100.
    const int widths[] = {1, 130, 100, 80, 100, 100, 40, 150, 80, 100, 100, 100, 0};
    for (int c = 0; c < col::count; c++) EXPECT_EQ(form.grid->colWidth(c), widths[c]) << c;
    EXPECT_EQ(form.grid->rowTexts(2),
              QStringList({"701", "05/03/2024 10:20", "旺角", "110500002", "日圆 JPY", "港币 HKD", "否",
                           "A1 陈大文", "0.0606", "10,000", "606", "4,321", "16.50"}));
    // After loading, the first data row is selected.
    EXPECT_EQ(form.selectedRow(), 1);
    // "总数" comes from the reply's total and "显示" from the rows shown. With all three rows on one
    // page, neither page button is enabled.
    EXPECT_EQ(form.totalRecord->text(), "总数: 3");
    EXPECT_EQ(form.displayRecord->text(), "显示: 1-3");
    EXPECT_FALSE(form.previousButton->isEnabled());
    EXPECT_FALSE(form.nextButton->isEnabled());

    QStringList items;
    for (int i = 0; i < form.branch->count(); i++) items << form.branch->itemText(i);
    // The first item stands for every branch and is followed by the names given to
    // setMainBranches. Index 1 is therefore the teller's branch.
    EXPECT_EQ(items, QStringList({"所有", "中環", "旺角"}));
    EXPECT_EQ(form.branch->itemIndex(), 1);
    EXPECT_TRUE(form.cancel->isChecked());
    EXPECT_EQ(form.fromDate->dateTime(), QDateTime(QDate(2024, 3, 5), QTime(0, 0, 0)));
    EXPECT_EQ(form.toDate->dateTime(), QDateTime(QDate(2024, 3, 5), QTime(23, 59, 59)));

    QStringList captions;
    for (ui::Action* action : form.actions()->actions()) captions << action->caption();
    EXPECT_EQ(captions, QStringList({"加入 F2", "檢視 F3", "注消 F4", "列印 F10", "關閉 Esc", "說明 F1"}));
    // The F2 action exists but its button is hidden. The joint print and Excel buttons have no
    // action of their own, so the button row and the action captions differ.
    EXPECT_TRUE(form.insertButton->isHidden());
    QStringList buttons;
    QHBoxLayout* row = qobject_cast<QHBoxLayout*>(form.actionPanel->layout());
    ASSERT_NE(row, nullptr);
    for (int i = 0; i < row->count(); i++) {
        auto* button = qobject_cast<ui::Button*>(row->itemAt(i)->widget());
        if (button != nullptr && !button->isHidden()) buttons << button->text();
    }
    EXPECT_EQ(buttons, QStringList({"檢視 F3", "注消 F4", "列印 F10", "合併列印", "Excel列印", "說明 F1",
                                    "關閉 Esc"}));
}

// 25 rows out of 60 means three pages, so the next button is enabled and asks for record 25.
TEST_F(ExchangeListWindow, FiltersPagesAndTheirConditions) {
    const std::vector<Listed> page(25);
    Counter counter(page, 60);
    TExchangeListForm& form = counter.form;
    // loads is how many list requests the act must send. An answer is queued for each before
    // acting, so the fake server always has a reply ready.
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* condition;
        int4 firstRecord;
        int loads = 1;
    };
    const std::vector<Step> steps = {
        {"next page", [&] { form.nextButton->click(); }, " and branch=11 and cancel=false", 25},
        {"Enter in the number keeps the page",
         [&] {
             // Enter in the number field reloads the current page with the id piece added and then
             // clears the field. The condition is built from the filters in force at that moment.
             typeText(*form.id, "110500001");
             pressKeyOn(*form.id, Qt::Key_Return);
             EXPECT_EQ(form.id->text(), "");
         },
         " and branch=11 and id=110500001 and cancel=false", 25},
        {"Enter in the customer, typed in capitals",
         [&] {
             // The customer field shows capitals, so "a'1" is sent as A'1 with its quote doubled
             // inside the literal.
             typeText(*form.customerId, "a'1");
             pressKeyOn(*form.customerId, Qt::Key_Return);
             EXPECT_EQ(form.customerId->text(), "");
         },
         " and branch=11 and customer!=null and customer.id like '%A''1%' and cancel=false", 25},
        {"unticked: only the cancelled", [&] { form.cancel->click(); }, " and branch=11 and cancel=true", 0},
        {"another branch", [&] { pressKeyOn(*form.branch, Qt::Key_Down); }, " and branch=12 and cancel=true", 0},
        {"every branch",
         [&] {
             // Home moves the branch box to "所有", which drops the branch piece entirely.
             pressKeyOn(*form.branch, Qt::Key_Home);
             EXPECT_EQ(form.branch->itemIndex(), 0);
         },
         " and cancel=true", 0},
        {"the search button starts again",
         [&] {
             // Moving to the next page and then searching sends two requests. The last one starts
             // again at record 0.
             form.nextButton->click();
             form.searchButton->click();
         },
         " and cancel=true", 0, 2},
    };
    // Each step is checked by the count of requests it added and the exact bytes of the last one.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        size_t before = counter.sent();
        for (int i = 0; i < s.loads; i++) {
            counter.server.answer(cmdList, "Exchange", Answer::reply(listReply(page, 60)));
        }
        s.act();
        EXPECT_EQ(counter.sent(), before + s.loads);
        EXPECT_EQ(counter.requests().back().bytes, listRequest(s.condition, s.firstRecord));
    }
    EXPECT_TRUE(platform.messages.isEmpty());

    // A number that is not digits alone stops the search before anything is sent.
    size_t sent = counter.sent();
    // The typed text is shown in capitals. The refusal names it, the field keeps it for
    // correction, nothing is sent, and the 25 loaded rows plus the header stay.
    typeText(*form.id, "1 or 1=1");
    pressKeyOn(*form.id, Qt::Key_Return);
    EXPECT_EQ(platform.messages, QStringList{"找換編號: '1 OR 1=1' 不是有效的整数."});
    EXPECT_EQ(form.id->text(), "1 OR 1=1");
    EXPECT_EQ(counter.sent(), sent);
    EXPECT_EQ(form.grid->rowCount(), 26);

    // A reply that never came is no list: an empty grid.
    form.id->clear();
    // The server drops the connection instead of answering. The grid is cut back to its header
    // row, and the lost-list message is shown last.
    counter.server.answer(cmdList, "Exchange", Answer::hangUp());
    form.searchButton->click();
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_EQ(platform.messages.last(), QString(listLostText));
}

// Opening a listed exchange fetches the stored record and then builds the desk in view mode from
// it. The queued answers are consumed in order, per class, in the order the log below expects.
TEST_F(ExchangeListWindow, ViewShowsTheStoredExchangeInTheDesksViewMode) {
    Counter counter;
    CountingCustomers& customers = counter.customers;
    FakeServer& server = counter.server;
    Exchange stored;
    stored.transDate = dbDateTime(stampOf(10, 20, 30));
    stored.from = dbReference<Foreign>((oid_t)103);
    stored.to = dbReference<Foreign>((oid_t)101);
    stored.fromAmount = 9999;   // the list's texts are shown instead
    stored.toAmount = 606;
    stored.branch = dbReference<Branch>((oid_t)12);
    stored.id = 110500002;
    stored.customer = dbReference<Customer>((oid_t)300);
    Customer customer;
    customer.id = "C7";
    const std::vector<Currency> currencies = {
        {101, "1", "港币 HKD", 1, 1, 1, 50000},
        {102, "2", "美元 USD", 7.75, 7.85, 7.8, 1000},
        {103, "12", "日圆 JPY", 16.5, 15.5, 16, 200000, true, 2},
    };
    // The two Customer answers are needed because customer 300 is fetched twice, once before and
    // once after the currency and rate requests.
    server.answer(cmdGet, "Exchange", Answer::reply(recordReply(stored, writeExchange)));
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(currencies)));
    server.answer(cmdGet, "BranchExInfo", Answer::reply(ratesReply(currencies[2], 12)));
    server.answer(cmdGet, "BranchExInfo", Answer::reply(ratesReply(currencies[0], 12)));
    server.answer(cmdGet, "Customer", Answer::reply(recordReply(customer, writeCustomer)));
    server.answer(cmdGet, "Customer", Answer::reply(recordReply(customer, writeCustomer)));
    // The script runs on the next modal dialog. Pressing Escape at its end closes the dialog, so
    // the F3 press returns and finished() can be checked.
    ModalScript script;
    script.then([&customers](QWidget& dialog) {
        auto* view = qobject_cast<TExchangeForm*>(&dialog);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->isViewMode());
        EXPECT_TRUE(view->customerButton->isVisible());
        EXPECT_FALSE(view->saveNoPrintButton->isVisible());
        // The view is tied to the oid of grid row 2, not to the stored record's number.
        EXPECT_EQ(view->state.viewedOid, 701);
        EXPECT_EQ(view->branch->count(), 2);
        EXPECT_EQ(view->branch->currentText(), "旺角");
        EXPECT_FALSE(view->branch->isEnabled());
        EXPECT_EQ(view->id->text(), "110500002");
        EXPECT_EQ(view->rate->text(), "0.0606");
        EXPECT_EQ(view->fromAmount->text(), "10,000");
        EXPECT_EQ(view->toAmount->text(), "606");
        EXPECT_EQ(view->buyIn->text(), "日圆 JPY");
        EXPECT_EQ(view->sellOut->text(), "港币 HKD");
        // The viewed exchange's customer opens in the customer windows the list was given.
        EXPECT_EQ(view->customerId->text(), "C7");
        // The customer button goes through the CustomerWindows given to the list, which records
        // the customer oid it was asked to show.
        view->showButton->click();
        EXPECT_EQ(customers.shown, std::vector<int32_t>{300});
        pressKey(dialog, Qt::Key_Escape);
    });
    counter.form.grid->setRow(2);
    pressKeyOn(*counter.form.grid, Qt::Key_F3);
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    auto requests = counter.requests();
    // The opening list request is skipped. What remains is everything the view needed, in order.
    EXPECT_EQ(requestLog({requests.begin() + 1, requests.end()}),
              (std::vector<std::string>{"get Exchange 701", "get Customer 300", "list Foreign",
                                        "get BranchExInfo 103 12", "get BranchExInfo 101 12",
                                        "get Customer 300"}));
}

// Each case gets a fresh window. Without a selection, the refusal comes before any request. A
// failed get, a truncated record, a branch oid outside branchOids and a lost connection all end in
// the same message.
TEST_F(ExchangeListWindow, ViewRefusals) {
    struct Case {
        const char* what;
        std::string reply;   // "" for no request
        bool selected;
        QString message;
        bool lost;   // the connection breaks instead of the reply
    };
    Exchange elsewhere;
    elsewhere.branch = dbReference<Branch>((oid_t)99);   // a branch this client does not list
    const Case cases[] = {
        {"nothing selected", "", false, "请先选择资料.", false},
        {"get refused", int32Bytes(replyFailed), true, "无法更改.", false},
        {"record cut short", int32Bytes(replyOk) + "\x01", true, "无法更改.", false},
        {"branch not listed", recordReply(elsewhere, writeExchange), true, "无法更改.", false},
        {"connection lost", recordReply(elsewhere, writeExchange), true, "无法更改.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform.messages.clear();
        Counter counter;
        if (!c.selected) {
            counter.form.grid->clearSelection();
            counter.form.grid->selectionModel()->clearCurrentIndex();
        }
        if (!c.reply.empty()) {
            counter.server.answer(cmdGet, "Exchange", c.lost ? Answer::hangUp() : Answer::reply(c.reply));
        }
        // A dialog opened by mistake is closed by the script's time-out, failing the test.
        ModalScript noDialog(1000);
        counter.form.updateButton->click();
        EXPECT_EQ(platform.messages, QStringList{c.message});
        // With no selection, only the opening request is sent; otherwise exactly one get follows
        // it.
        EXPECT_EQ(counter.sent(), c.reply.empty() ? 1u : 2u);
    }
}

// An already cancelled row is refused without a question. A declined question sends nothing. An
// accepted one sends a delete with the exchange oid 700 and the teller oid, and only a replyOk
// flips the cell to "是".
TEST_F(ExchangeListWindow, CancelMarksTheRowWithoutLoadingAgain) {
    struct Case {
        const char* what;
        const char* cancelled;
        std::vector<bool> answers;
        std::string reply;   // "" for no request
        QStringList messages;
        const char* after;
        bool lost;   // the connection breaks instead of the reply
    };
    const Case cases[] = {
        {"already cancelled", "是", {}, "", {}, "是", false},
        {"not confirmed", "否", {false}, "", {}, "否", false},
        {"cancelled", "否", {true}, int32Bytes(replyOk), {}, "是", false},
        {"refused", "否", {true}, int32Bytes(replyFailed), {"无法注销 '110500001'"}, "否", false},
        {"connection lost", "否", {true}, int32Bytes(replyOk), {"无法注销 '110500001'"}, "否", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform.messages.clear();
        platform.questions.clear();
        // Answers for the confirmation questions are taken from this queue in order.
        platform.answers = {c.answers.begin(), c.answers.end()};
        Listed row;
        row.cancelled = c.cancelled;
        Counter counter({row});
        if (!c.reply.empty()) {
            counter.server.answer(cmdDelete, "Exchange", c.lost ? Answer::hangUp() : Answer::reply(c.reply));
        }
        counter.form.deleteButton->click();
        EXPECT_EQ(platform.questions,
                  c.answers.empty() ? QStringList() : QStringList{"注销 '110500001'?"});
        EXPECT_EQ(platform.messages, c.messages);
        auto requests = counter.requests();
        // Exactly two requests after a delete prove that the list is not loaded again after
        // cancelling.
        ASSERT_EQ(requests.size(), c.reply.empty() ? 1u : 2u);
        if (!c.reply.empty()) {
            EXPECT_EQ(requests[1].bytes, requestBytes(cmdDelete, gbk("Exchange") + int32Bytes(700) +
                                                                      int32Bytes(tellerOid)));
        }
        EXPECT_EQ(counter.form.grid->cell(col::cancelled, 1), c.after);
        // The header and the one row remain; the row is changed in place.
        EXPECT_EQ(counter.form.grid->rowCount(), 2);
    }
}

// Clearing only the profit bit hides the profit column, with width 0, and keeps it off the printed
// list, both its header and its values. The column next to it keeps its width.
TEST_F(ExchangeListWindow, TheProfitShowsAndPrintsOnlyWithTheProfitRight) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        setTeller(right ? allRights : allRights & ~(1 << rightShowProfit));
        Counter counter;
        TExchangeListForm& form = counter.form;
        EXPECT_EQ(form.grid->colWidth(col::profit), right ? 100 : 0);
        EXPECT_EQ(form.grid->colWidth(col::toAmount), 100);
        QStringList printed;
        ModalScript script;
        script.then([&](QWidget& dialog) {
            auto* preview = qobject_cast<desk::TPrintPreviewForm*>(&dialog);
            ASSERT_NE(preview, nullptr);
            // Compares the preview's leftAlignedColumns value with the customer column index.
            EXPECT_EQ(preview->leftAlignedColumns, col::customer);
            for (const ui::PrintOp& op : preview->GmPreview1->document().page(0).ops) {
                if (op.kind == ui::PrintOp::Kind::Text) printed << op.text;
            }
            preview->Button1->click();
        });
        pressKeyOn(*form.grid, Qt::Key_F10);
        EXPECT_TRUE(script.finished());
        EXPECT_TRUE(printed.contains("KESTO LTD"));
        EXPECT_TRUE(printed.contains("外幣找換列表"));
        EXPECT_TRUE(printed.contains("7,750"));
        EXPECT_EQ(printed.contains("4,321"), right);
        EXPECT_EQ(printed.contains("毛利"), right);
    }
}

// The branch record points at layout oid 5, whose contents are built from the default receipt
// layout. The fetched branch is the one chosen in the branch box, not the teller's: index 2 asks
// for oid 12.
TEST_F(ExchangeListWindow, JointReceiptOfTheSelectedRows) {
    Branch branch;
    branch.fPosSetup = dbReference<FPosSetup>((oid_t)layoutOid);
    tivraBuffer texts;
    FPosSetup layout;
    toFPosSetup(defaultReceiptLayout(), layout, texts);
    struct Case {
        const char* what;
        int branchIndex;
        int first, last;
        std::vector<std::string> replies;   // Branch, then FPosSetup
        QStringList messages;
        std::vector<std::string> requests;
        size_t printed;
    };
    const std::vector<Case> cases = {
        {"every branch", 0, 1, 2, {}, {"必须选择分店."}, {}, 0},
        {"one row", 1, 2, 2, {}, {"必须选择多过1个交易才能使用合并列印."}, {}, 0},
        {"two sold currencies", 1, 2, 3, {}, {"所有交易对换外币必须是港币 HKD"}, {}, 0},
        {"branch not fetched", 1, 1, 2, {int32Bytes(replyFailed)}, {}, {"get Branch 11"}, 0},
        {"layout not fetched", 2, 1, 2,
         {recordReply(branch, writeBranch), int32Bytes(replyFailed)}, {},
         {"get Branch 12", "get FPosSetup 5"}, 0},
        {"printed", 1, 1, 2, {recordReply(branch, writeBranch), recordReply(layout, writeFPosSetup)},
         {}, {"get Branch 11", "get FPosSetup 5"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform.messages.clear();
        size_t documents = platform.documents().size();
        Counter counter;
        TExchangeListForm& form = counter.form;
        form.branch->setItemIndex(c.branchIndex);
        counter.select(c.first, c.last);
        ASSERT_EQ(form.selectedRows().size(), size_t(c.last - c.first + 1));
        // Answers are queued Branch first, then FPosSetup, so the first reply always answers the
        // branch fetch.
        const char* names[] = {"Branch", "FPosSetup"};
        for (size_t i = 0; i < c.replies.size(); i++) {
            counter.server.answer(cmdGet, names[i], Answer::reply(c.replies[i]));
        }
        form.joinPrintButton->click();
        EXPECT_EQ(platform.messages, c.messages);
        auto requests = counter.requests();
        // When a fetch fails, no message is expected and the requests stop at that fetch, so
        // nothing is printed.
        EXPECT_EQ(requestLog({requests.begin() + 1, requests.end()}), c.requests);
        // The platform is shared by all cases, so printed documents are counted from the number
        // before this case.
        ASSERT_EQ(platform.documents().size(), documents + c.printed);
        if (c.printed != 0) {
            EXPECT_EQ(platform.documents().back().printer, "收據");
        }
    }
}

// The script on PATH copies its fourth argument to printed.xlsx beside itself. This lets the test
// compare what the window asked to print with the file it saved.
TEST_F(ExchangeListWindow, ExportFillsACopyOfTheShippedForm) {
    // A stand-in for the office suite that keeps the workbook it was asked to print.
    QDir(QString::fromStdString(folder.path().string())).mkdir("bin");
    folder.write("bin/soffice", "#!/bin/sh\ncp \"$4\" \"$(dirname \"$0\")/printed.xlsx\"\n");
    const QString bin = QString::fromStdString(folder.file("bin").string());
    QFile::setPermissions(bin + "/soffice", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // The bin folder is put first on PATH so the script is found ahead of any installed soffice.
    // PATH is restored after the cases.
    qputenv("PATH", bin.toLocal8Bit() + ":" + path);
    // combine.xls in the client folder is where the window looks for the form, as the "no form"
    // message shows. combine_filled.xlsx is the copy it writes.
    const QString form = QString::fromStdString(folder.file("combine.xls").string());
    const QString filled = QString::fromStdString(folder.file("combine_filled.xlsx").string());

    Customer customer;
    const std::string name = toGbk("陈大文");
    customer.id = "A1";
    customer.name = name.c_str();
    customer.address1 = "FLAT A";
    customer.mobile = "91234567";
    // A customer list reply with one row of six texts: oid "37", then the number "A1" and the
    // name.
    BufferWireWriter found;
    found.int32(1);
    for (const char* t : {"37", "", "A1", "陈大文", "", ""}) found.str(toGbk(t).c_str());
    found.str("");
    BufferWireWriter none;
    none.int32(0);
    none.str("");
    // "A1" also finds "A10": the one numbered exactly so is the row's customer.
    BufferWireWriter several;
    several.int32(2);
    for (const char* t : {"37", "", "A1", "陈大文", "", "", "38", "", "A10", "李", "", ""}) {
        several.str(toGbk(t).c_str());
    }
    several.str("");

    struct Case {
        const char* what;
        bool shipped;
        int first, last;
        std::vector<Listed> rows;
        std::string customers;   // the list "Customer"; "" for no request
        QStringList messages;
        bool written;
    };
    // In the first variant, row 2 has another customer. In the second, row 2 becomes yen for US
    // dollars, a pair with no Hong Kong dollars on either side.
    std::vector<Listed> otherCustomer = threeRows();
    otherCustomer[1].customer = "B2 李";
    std::vector<Listed> noHkd = threeRows();
    noHkd[1].to = "美元 USD";
    // The cases run in this order: the form is copied in only from the second case on, and the
    // file written by an earlier case stays. What is checked after the loop is therefore the
    // workbook from the last case, rows 2 and 3.
    const std::vector<Case> cases = {
        {"no form", false, 1, 2, threeRows(), "", {"找不到档案: " + form}, false},
        {"one row", true, 1, 1, threeRows(), "", {"必须选择多过1个交易才能使用合并列印."}, false},
        {"eleven rows", true, 1, 11, std::vector<Listed>(11), "", {"只能列印10个资料."}, false},
        {"no customer", true, 1, 2, std::vector<Listed>(2, Listed{.customer = ""}), "",
         {"所有交易必须选择客户."}, false},
        {"no Hong Kong dollars", true, 1, 2, noHkd, "", {"所有交易对换必须有港币 HKD"}, false},
        {"another customer", true, 1, 3, otherCustomer, "", {"所有交易对换客户必须是: A1 陈大文"}, false},
        {"customer not found", true, 1, 2, threeRows(), none.out, {}, false},
        {"customer among several", true, 1, 2, threeRows(), several.out, {}, true},
        {"filled", true, 2, 3, threeRows(), found.out, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform.messages.clear();
        if (c.shipped && !QFile::exists(form)) {
            // The shipped form is copied only when it is missing, so it is copied once and then
            // reused.
            ASSERT_TRUE(QFile::copy(QString(KESTO_BINARY_DIR) + "/client/app/combine.xls", form));
        }
        Counter counter(c.rows);
        counter.select(c.first, c.last);
        if (!c.customers.empty()) {
            counter.server.answer(cmdList, "Customer", Answer::reply(c.customers));
            counter.server.answer(cmdGet, "Customer", Answer::reply(recordReply(customer, writeCustomer)));
        }
        counter.form.excelButton->click();
        EXPECT_EQ(platform.messages, c.messages);
        EXPECT_EQ(QFile::exists(filled), c.written);
        auto requests = counter.requests();
        // Every refusal happens before the customer lookup, so only the opening list request was
        // sent.
        if (c.customers.empty()) {
            EXPECT_EQ(requests.size(), 1u);
            continue;
        }
        // The customer number is the first word of the row's customer text, "A1 陈大文". It is looked
        // up with a like condition from record 0.
        EXPECT_EQ(requests[1].bytes,
                  requestBytes(cmdList, gbk("Customer") + gbk("id like '%A1%'") + int32Bytes(0)));
        // A written file takes three requests: the opening list, the customer list and the get of
        // the matched customer. When no row matches, the get is not sent.
        EXPECT_EQ(requests.size(), c.written ? 3u : 2u);
    }
    qputenv("PATH", path);

    // The source form must be byte for byte as shipped, and the printed workbook must be byte for
    // byte the saved one.
    const QByteArray shipped = fileBytes(QString(KESTO_BINARY_DIR) + "/client/app/combine.xls");
    const QByteArray out = fileBytes(filled);
    EXPECT_EQ(fileBytes(form), shipped) << "the form itself is never written";
    EXPECT_EQ(fileBytes(bin + "/printed.xlsx"), out) << "what was printed is what was saved";
    auto before = sheetCells(shipped);
    auto after = sheetCells(out);
    struct Want {
        const char* cell;
        const char* type;
        const char* value;
    };
    // The column letters match the numbered columns of combineCells, with 7 as G and 9 as I. The
    // apostrophe that marks text is gone, leaving inline strings. Amounts and rates become plain
    // numbers without separators, such as "10,000" to 10000, and the mobile number is numeric too.
    const Want wants[] = {
        {"G2", "inlineStr", "陈大文"},  {"G3", "inlineStr", "FLAT A"},
        {"G6", "", "91234567"},         {"D9", "inlineStr", "05/03/2024 10:20"},
        {"H9", "inlineStr", "110500002"},
        // The customer sells yen for Hong Kong dollars.
        {"B17", "inlineStr", "01"},     {"C17", "inlineStr", "日圆 JPY"},
        {"E17", "inlineStr", "Sell"},   {"G17", "", "10000"},
        {"I17", "", "0.0606"},          {"K17", "", "606"},
        // The customer buys US dollars: Hong Kong dollars paid are negative.
        {"B18", "inlineStr", "02"},     {"C18", "inlineStr", "美元 USD"},
        {"E18", "inlineStr", "Buy"},    {"G18", "", "1000"},
        {"I18", "", "7.75"},   {"K18", "", "-7750"},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.cell);
        EXPECT_EQ(after[w.cell].type, w.type);
        EXPECT_EQ(after[w.cell].value, w.value);
    }
    // The lines after the last are empty; every cell keeps the form's style, and the
    // styles themselves are untouched.
    for (int row = 19; row <= 26; row++) {
        for (const char* column : {"B", "C", "E", "G", "I", "K"}) {
            QString cell = column + QString::number(row);
            EXPECT_EQ(after[cell].value, "") << cell.toStdString();
        }
    }
    for (const auto& [cell, was] : before) {
        EXPECT_EQ(after[cell].style, was.style) << cell.toStdString();
        if (!cell.contains(QRegularExpression("^([BCEGIK](1[7-9]|2[0-6])|[GI][2-6]|[DH]9|C13)$"))) {
            EXPECT_EQ(after[cell].value, was.value) << cell.toStdString();
        }
    }
    // The same styles part and the same number of cells show that the export only changed values.
    EXPECT_EQ(archiveMember(out, "xl/styles.xml"), archiveMember(shipped, "xl/styles.xml"));
    EXPECT_EQ(after.size(), before.size());
}

// Against the real KestoServer: three exchanges of US dollars bought for Hong Kong dollars,
// the third cancelled, then listed, viewed and one more cancelled from the list.
TEST(ExchangeListProcess, ListsViewsAndCancelsWhatTheServerHolds) {
    // This runs without the window fixture, so it logs in, fetches the employee and fills
    // branchOids itself. It resets the globals at the end.
    RealServer server;
    DeskPlatform platform;
    ServerConnection connection;
    LoginResult login =
        logIn(connection, server.address(), 0, RealServer::tellerId, RealServer::tellerPassword);
    ASSERT_EQ(login.outcome, LoginResult::accepted) << server.log();
    ASSERT_TRUE(fetchEmployee(connection, login.employeeOid, currentEmployee));
    QStringList branchNames;
    for (const BranchRow& row : fetchBranchList(connection)) {
        branchOids.push_back(row.oid);
        branchNames << row.name;
    }
    ASSERT_EQ(branchOids.size(), 1u);
    const int4 branch = branchOids[0];
    int4 usd = 0, hkd = 0;
    for (const ForeignListRow& row : listForeign(connection, branch)) {
        // The real server's Hong Kong dollar is named with 幣, unlike the 币 used in the fake
        // replies.
        if (row.name == "美元 USD") usd = parseInteger(row.oid.toStdString());
        if (row.name == "港幣 HKD") hkd = parseInteger(row.oid.toStdString());
    }
    ASSERT_TRUE(usd != 0 && hkd != 0);
    // Returns the stock balance of each currency at the branch, or -1 when its rates cannot be
    // fetched.
    auto stocks = [&] {
        std::optional<CurrencyRates> u = fetchCurrencyRates(connection, usd, branch);
        std::optional<CurrencyRates> h = fetchCurrencyRates(connection, hkd, branch);
        return std::make_pair(u ? u->rates.balance : -1, h ? h->rates.balance : -1);
    };
    std::vector<PostedExchange> posted;
    // Three US dollar purchases are paid in Hong Kong dollars at 7.75, each posted with the
    // logged-in teller and the only branch.
    for (auto [bought, paid] : {std::pair{1000, 7750}, {100, 775}, {200, 1550}}) {
        Exchange e;
        e.from = dbReference<Foreign>((oid_t)usd);
        e.to = dbReference<Foreign>((oid_t)hkd);
        e.fromAmount = (real4)bought;
        e.toAmount = (real4)paid;
        e.employee = dbReference<Employee>((oid_t)login.employeeOid);
        e.branch = dbReference<Branch>((oid_t)branch);
        posted.push_back(postExchange(connection, exchangeInsert(e)));
        ASSERT_EQ(posted.back().outcome, PostedExchange::posted) << server.log();
    }
    ASSERT_EQ(cancelExchange(connection, posted[2].oid, login.employeeOid), replyOk);
    EXPECT_EQ(stocks(), std::make_pair(6100.0, 91475.0));

    CountingCustomers customers;
    TExchangeListForm form(customers);
    form.connection = &connection;
    form.setMainBranches(branchNames, 0);
    form.show();
    // Today's exchanges on the server's clock; the range is widened so that a midnight
    // between posting and listing changes nothing.
    QDateTime now = QDateTime::currentDateTime();
    form.fromDate->setDateTime(now.addDays(-1));
    form.toDate->setDateTime(now.addDays(1));
    form.searchButton->click();
    auto rowOf = [&](int4 number) {
        for (int r = 1; r < form.grid->rowCount(); r++) {
            if (form.grid->cell(col::number, r) == QString::number(number)) return r;
        }
        return 0;
    };
    // The header plus the two valid exchanges; the cancelled third one is not shown while the box
    // is ticked.
    ASSERT_EQ(form.grid->rowCount(), 3);
    const int first = rowOf(posted[0].number);
    const int second = rowOf(posted[1].number);
    ASSERT_TRUE(first != 0 && second != 0);
    // Columns from branch to the sold amount. The customer is empty because none was set, and the
    // amounts come back with two decimals.
    EXPECT_EQ(form.grid->rowTexts(first).mid(2, 9),
              QStringList({"中環", QString::number(posted[0].number), "美元 USD", "港幣 HKD", "否", "",
                           "7.75", "1,000.00", "7,750.00"}));
    EXPECT_EQ(form.grid->cell(col::date, first), exchangeDateText(posted[0].stamp));
    EXPECT_EQ(form.grid->cell(col::profit, first), "50.00");

    // Unticked: only the cancelled one.
    form.cancel->click();
    ASSERT_EQ(form.grid->rowCount(), 2);
    EXPECT_EQ(form.grid->cell(col::number, 1), QString::number(posted[2].number));
    EXPECT_EQ(form.grid->cell(col::cancelled, 1), "是");
    form.cancel->click();
    ASSERT_EQ(form.grid->rowCount(), 3);

    // The real server gets 20 seconds before the script times out.
    ModalScript script(20000);
    script.then([&](QWidget& dialog) {
        auto* view = qobject_cast<TExchangeForm*>(&dialog);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->isViewMode());
        EXPECT_EQ(view->id->text(), QString::number(posted[0].number));
        EXPECT_EQ(view->branch->currentText(), "中環");
        EXPECT_EQ(view->buyIn->text(), "美元 USD");
        EXPECT_EQ(view->sellOut->text(), "港幣 HKD");
        EXPECT_EQ(view->fromAmount->text(), "1,000.00");
        EXPECT_EQ(view->toAmount->text(), "7,750.00");
        EXPECT_EQ(view->employee->text(), "Teller");
        pressKey(dialog, Qt::Key_Escape);
    });
    form.grid->setRow(first);
    form.updateButton->click();
    EXPECT_TRUE(script.finished());

    // The row is marked in place: a list loaded again would no longer hold it.
    platform.answers = {true};
    form.grid->setRow(second);
    form.deleteButton->click();
    EXPECT_EQ(platform.questions, QStringList{"注销 '" + QString::number(posted[1].number) + "'?"});
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    // The grid keeps three rows, and only the cancelled cell changes. The stock shows the cancel
    // being undone: USD drops from 6100 to 6000, the 100 bought, and HKD rises from 91475 to
    // 92250, the 775 paid.
    EXPECT_EQ(form.grid->rowCount(), 3);
    EXPECT_EQ(form.grid->cell(col::cancelled, second), "是");
    EXPECT_EQ(stocks(), std::make_pair(6000.0, 92250.0));
    // Cancelling it again is refused by the list itself.
    form.deleteButton->click();
    // The row now reads "是", so the list refuses before asking: no second question appears.
    EXPECT_EQ(platform.questions.size(), 1);

    form.hide();
    // The session is logged out before the client globals are reset.
    connection.send(logoutRequest());
    resetClientGlobals();
}
