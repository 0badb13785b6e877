// Saving, printing and cancelling at the exchange desk against the fake server: the checks
// that stop a save before anything is sent, the insert and its reply, the receipts, the
// identity sheet of a large exchange, and the cancel by number.
#include "client/desk/exchange_form.h"

#include "client/session/client_globals.h"
#include "client/desk/exchange_requests.h"
#include "client/desk/exinfo_form.h"
#include "client/session/session.h"
#include "records/format.h"
#include "records/gbk.h"
#include "records/wire.h"
#include "support/desk_fixture.h"
#include "support/exchange_desk.h"
#include "support/real_server.h"
#include "ui/support/modal.h"
#include "ui/support/pdftext.h"
#include "ui/text.h"
#include "ui/support/print.h"

#include <QLabel>

#include <functional>

using namespace testing_desk;
using testing_ui::pressKey;
using Log = std::vector<std::string>;

namespace {

constexpr int4 newOid = 5000;
constexpr int4 newNumber = 110500001;
constexpr int4 postedAt = 1700000000;

// Builds the insert reply as four 32-bit fields: oid, number, stamp, then the oid again. The
// second save in the no-print test passes 5001 and newNumber + 1, so the desk then shows
// 110500002.
std::string postedReply(int4 oid = newOid, int4 number = newNumber, int4 stamp = postedAt) {
    return int32Bytes(oid) + int32Bytes(number) + int32Bytes(stamp) + int32Bytes(oid);
}

// Looks only at the requests it is given; the refusal test passes those made after its snapshot,
// so requests from opening the desk never count.
bool anyInsert(const std::vector<RecordedRequest>& requests) {
    for (const RecordedRequest& r : requests) {
        if (r.command == cmdInsert) return true;
    }
    return false;
}

// Keeps the text operations of a receipt page in page order and drops the rest, so a test can look
// for whole printed lines.
QStringList receiptTexts(const ReceiptPage& page) {
    QStringList texts;
    for (const ReceiptOp& op : page.ops()) {
        if (op.kind == ReceiptOp::Text) texts << op.text;
    }
    return texts;
}

// Writes the class name and then the record, the shape an insert payload is expected to have, so a
// whole payload can be compared byte for byte.
std::string exchangeBytes(const Exchange& e) {
    BufferWireWriter w;
    w.str("Exchange");
    writeExchange(e, w);
    return w.out;
}

}  // namespace

class ExchangeSave : public ExchangeDeskTest {
  protected:
    // A desk with 100 USD typed in and 775 HKD computed.
    std::unique_ptr<TExchangeForm> deskWithAmounts(int threshold = 0) {
        // The threshold goes to openDesk as its second argument; the identity sheet tests pass
        // 500, which the 775 here reaches.
        auto form = openDesk(0, threshold);
        form->fromAmount->setText("100");
        // Setting the text does not fill the sold side by itself; recalculate derives 775 from 100
        // at 7.75.
        form->recalculate();
        return form;
    }
    void chooseCustomer(TExchangeForm& form) {
        // The oid is set directly with no lookup, so 300 is what the insert carries and what save
        // and print clears back to 0.
        form.state.customerOid = 300;
        form.customerId->setText("C7");
        form.name->setText("陳大文");
        form.mobile->setText("91234567");
        form.address->setText("FLAT A");
    }
    // The rates fetched again after a save, with the stock the server then holds.
    void serveRefetch(double balance) {
        // Copies the fixture's second currency and changes only its balance, which the desk then
        // shows as the bought side's stock, e.g. 201,000.01 after the large save.
        Currency usd = currencies[1];
        usd.balance = balance;
        serveRates(usd);
    }
};

TEST_F(ExchangeSave, EveryCheckStopsTheSaveBeforeAnythingIsSent) {
    // Each case names itself for SCOPED_TRACE, changes a fresh desk, and gives the one message
    // expected and the widget focus must land on, or nullptr where focus is not checked.
    struct Refusal {
        const char* name;
        std::function<void(ExchangeSave&, TExchangeForm&)> setUp;
        const char* message;
        std::function<QWidget*(TExchangeForm&)> focus;
    };
    // The branch combo is disabled at the desk and takes no focus.
    auto branchFocus = [](TExchangeForm& f) -> QWidget* { return f.fromGrid; };
    auto fromFocus = [](TExchangeForm& f) -> QWidget* { return f.fromAmount; };
    auto toFocus = [](TExchangeForm& f) -> QWidget* { return f.toAmount; };
    // Overwrites both amount texts without recalculating, so the checks see exactly the texts
    // given.
    auto amounts = [](const char* from, const char* to) {
        return [=](ExchangeSave&, TExchangeForm& f) {
            f.fromAmount->setText(from);
            f.toAmount->setText(to);
        };
    };
    // Sides with divide flags and the two limit rates, the amounts just past the limit.
    auto limit = [](bool fromDivide, bool toDivide, double fromSell, double toBuy, const char* from,
                    const char* to) {
        // Worked limits: with neither side dividing the limit is 7.85 × 1 and 78502 / 10000 =
        // 7.8502 is refused; with the bought side dividing the limit is 16 × 7.75 = 124 and
        // 123999.8 / 1000 = 123.9998 is refused though below it. toEndBalance 0 is not below 0, so
        // the stock check passes.
        return [=](ExchangeSave&, TExchangeForm& f) {
            f.state.fromDivide = fromDivide;
            f.state.toDivide = toDivide;
            f.state.fromSell = fromSell;
            f.state.toBuy = toBuy;
            f.fromAmount->setText(from);
            f.toAmount->setText(to);
            f.toEndBalance->setText("0");
        };
    };
    // 1OO is spelled with the letter O; 1e999 overflows a double and then focus goes to the bought
    // amount, not the sold one; 1e39 is above the largest single-precision value, about 3.4e38.
    const Refusal refusals[] = {
        {"the same currency on both sides",
         [this](ExchangeSave&, TExchangeForm& f) {
             // The fetch for the newly picked currency is answered as failed, so the data of the
             // side already chosen stays while both sides name one currency.
             server.answer(cmdGet, "BranchExInfo", Answer::reply(int32Bytes(replyFailed)));
             f.toGrid->setCurrentCell(0, 2);   // not fetched: the bought side stays
         },
         "賣出和賣入不能一樣貨幣.", branchFocus},
        {"no branch", [](ExchangeSave&, TExchangeForm& f) { f.branch->setItemIndex(-1); },
         "未选择分行.", branchFocus},
        {"a bought amount of 0", amounts("0", "775"), "金额错误.", fromFocus},
        {"a sold amount of 0", amounts("100", "0"), "金额错误.", toFocus},
        {"a bought amount that is no number", amounts("1OO", "775"), "金额错误.", fromFocus},
        {"a sold amount that is no number", amounts("100", "1e999"), "金额错误.", fromFocus},
        {"a bought amount beyond single precision", amounts("1e39", "775"), "金额错误.", fromFocus},
        {"neither divides, 0.0002 above the limit", limit(false, false, 7.85, 1, "10000", "78502"),
         "对换率太高.", nullptr},
        {"bought divides, 0.0002 below the limit", limit(true, false, 16, 7.75, "123999.8", "1000"),
         "对换率太高.", nullptr},
        {"sold divides, 0.00005 above the product", limit(false, true, 7.85, 16, "1000", "125600.05"),
         "对换率太高.", nullptr},
        {"the sold stock would go below 0",
         [](ExchangeSave&, TExchangeForm& f) { f.toEndBalance->setText("-0.01"); },
         "卖出外币金额不足.", nullptr},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Messages accumulate across cases, so they are cleared before each one.
        platform.messages.clear();
        auto form = deskWithAmounts();
        // Only requests made after this count are searched for an insert.
        size_t before = server.requests().size();
        r.setUp(*this, *form);
        // Focus starts on the bought grid, so a check that moves focus is seen to move it.
        form->fromGrid->setFocus();
        pressKey(*form, Qt::Key_F4);
        EXPECT_EQ(platform.messages, QStringList{r.message});
        EXPECT_FALSE(anyInsert(requestsFrom(before)));
        if (r.focus) {
            EXPECT_EQ(form->focusWidget(), r.focus(*form));
        }
        // An empty id shows no exchange was posted.
        EXPECT_EQ(form->id->text(), "");
    }
}

TEST_F(ExchangeSave, AtTheLimitTheInsertGoesOutAndARefusalChangesNothing) {
    // The same rate fields as the limit setUp above, here at values the check lets through.
    struct Edge {
        bool fromDivide, toDivide;
        double fromSell, toBuy;
        const char* from;
        const char* to;
    };
    // 78500 / 10000 = 7.85 exactly; 785005 / 100000 = 7.85005, 0.00005 above and still accepted,
    // while 7.8502 was refused; 124000 / 1000 = 124 = 16 × 7.75; 125600 / 1000 = 125.6 = 7.85 ×
    // 16.
    const Edge edges[] = {
        {false, false, 7.85, 1, "10000", "78500"},
        {false, false, 7.85, 1, "100000", "785005"},
        {true, false, 16, 7.75, "124000", "1000"},
        {false, true, 7.85, 16, "1000", "125600"},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.to);
        platform.messages.clear();
        auto form = openDesk();
        form->state.fromDivide = e.fromDivide;
        form->state.toDivide = e.toDivide;
        form->state.fromSell = e.fromSell;
        form->state.toBuy = e.toBuy;
        form->fromAmount->setText(e.from);
        form->toAmount->setText(e.to);
        form->toEndBalance->setText("0");
        size_t before = server.requests().size();
        // The insert is answered as failed, so each case proves the checks let exactly one insert
        // out and shows what a server refusal leaves behind.
        server.answer(cmdInsert, "Exchange", Answer::reply(int32Bytes(replyFailed)));
        form->saveNoPrintButton->click();
        EXPECT_EQ(requestLog(requestsFrom(before)), Log{"insert Exchange"});
        EXPECT_EQ(platform.messages, QStringList{"无法加入."});
        EXPECT_EQ(form->fromAmount->text(), e.from);
        EXPECT_EQ(form->id->text(), "");
        // Only the row the list opened with; a posted exchange adds a second, as the no-print test
        // shows.
        EXPECT_EQ(form->grid->rowCount(), 1);
    }
}

TEST_F(ExchangeSave, SaveAndPrintPostsTheExchangePrintsItsReceiptsAndClearsForTheNext) {
    // The sold side starts at 5,000,000, so 1,550,000.08 sold leaves 3,449,999.92.
    currencies[0].balance = 5000000;
    auto form = openDesk(2);
    // Two copies, matching the two documents checked below.
    receipt->printCount->setText("2");
    chooseCustomer(*form);
    // Single precision cannot hold these cents: the record carries what it can, the desk
    // and the receipts what was typed.
    form->fromAmount->setText("200,000.01");
    form->recalculate();
    // 200,000.01 × 7.75 = 1,550,000.0775, shown rounded to two places.
    ASSERT_EQ(form->toAmount->text(), "1,550,000.08");
    Exchange expected;
    expected.transDate = dbDateTime(form->transDate->stamp());
    expected.from = dbReference<Foreign>(102);
    expected.to = dbReference<Foreign>(101);
    // Between 2^17 and 2^18 floats step by 1/64, so 200,000.01 becomes .015625; near 1.5 million
    // the step is 1/8, so 1,550,000.0775 becomes .125.
    expected.fromAmount = 200000.015625f;
    expected.toAmount = 1550000.125f;
    expected.employee = dbReference<Employee>(tellerOid);
    expected.customer = dbReference<Customer>(300);
    expected.branch = dbReference<Branch>(branchOid);
    size_t before = server.requests().size();
    // The refetch reply is queued with the insert reply; the log shows it going out second, after
    // the insert.
    server.answer(cmdInsert, "Exchange", Answer::reply(postedReply()));
    serveRefetch(201000.01);

    pressKey(*form, Qt::Key_F4);

    std::vector<RecordedRequest> sent = requestsFrom(before);
    ASSERT_EQ(requestLog(sent), (Log{"insert Exchange", "get BranchExInfo 102 11"}));
    // The insert payload must match the expected record byte for byte.
    EXPECT_EQ(sent[0].payload, exchangeBytes(expected));
    EXPECT_TRUE(platform.messages.isEmpty());
    EXPECT_EQ(form->id->text(), "110500001");
    // The desk's date now holds the server's stamp from the reply, not the time it sent.
    EXPECT_EQ(form->transDate->stamp(), postedAt);
    EXPECT_EQ(form->hint->text(), "找换编号: 110500001 已在 " +
                                      ui::toQDateTime(postedAt).toString("HH:mm:ss") + " 建立.");
    ASSERT_EQ(platform.documents().size(), 2u);
    // Both copies go to the receipt printer.
    for (const auto& d : platform.documents()) EXPECT_EQ(d.printer, "收據");
    // The lines come from the preview page; amounts appear as typed, not as the single-precision
    // values sent.
    QStringList printed = receiptTexts(receipt->previewPage());
    for (const QString& line :
         {"日期: " + ui::toQDateTime(postedAt).toString("dd/MM/yyyy HH:mm:ss"),
          QString("编号: 110500001"), QString("客户: C7 陳大文"), QString("Rate 对换率: 7.75"),
          QString("美元 USD"), QString("200,000.01"), QString("港幣 HKD"), QString("1,550,000.08")}) {
        EXPECT_TRUE(printed.contains(line)) << line.toStdString();
    }
    // The inverse rate is left out: the sold currency prints no decimals of it.
    for (const QString& line : printed) EXPECT_FALSE(line.contains("0.1290"));

    // Ready for the next customer with the same pair of currencies.
    EXPECT_EQ(form->state.customerOid, 0);
    EXPECT_EQ(form->customerId->text(), "");
    EXPECT_EQ(form->fromAmount->text(), "0");
    EXPECT_EQ(form->toAmount->text(), "0");
    // The bought stock is the refetched 201,000.01; the sold one is the desk's own sum, 5,000,000
    // − 1,550,000.08 = 3,449,999.92.
    EXPECT_EQ(form->fromBalance->text(), "201,000.01");
    EXPECT_EQ(form->toBalance->text(), "3,449,999.92");
    // Column 3 of row 1 (the sold currency) and row 2 (the bought one) carry the same stocks, and
    // both grids keep their rows for the next customer.
    EXPECT_EQ(form->fromGrid->cell(3, 1), "3,449,999.92");
    EXPECT_EQ(form->fromGrid->cell(3, 2), "201,000.01");
    EXPECT_EQ(form->fromGrid->row(), 2);
    EXPECT_EQ(form->toGrid->row(), 1);
    EXPECT_EQ(form->focusWidget(), form->fromGrid);
}

TEST_F(ExchangeSave, EnterAfterTheLastFieldSavesAndPrints) {
    auto form = openDesk();
    receipt->printCount->setText("1");
    pressKey(*form, Qt::Key_F6);
    form->fromAmount->setText("100");
    pressKey(*form, Qt::Key_Return);   // to the rate
    pressKey(*form, Qt::Key_Return);   // to the sold amount
    pressKey(*form, Qt::Key_Return);   // to the save button
    // Three Returns walk from the bought amount through the rate and the sold amount to the save
    // button; the assert guards the walk before the save is tried.
    ASSERT_EQ(form->focusWidget(), form->saveButton);
    size_t before = server.requests().size();
    server.answer(cmdInsert, "Exchange", Answer::reply(postedReply()));
    serveRefetch(1100);
    // Return on the focused save button takes the F4 path: insert, refetch, one receipt.
    pressKey(*form, Qt::Key_Return);
    EXPECT_EQ(requestLog(requestsFrom(before)), (Log{"insert Exchange", "get BranchExInfo 102 11"}));
    EXPECT_EQ(platform.documents().size(), 1u) << "the save prints as F4 does";
    EXPECT_EQ(form->id->text(), "110500001");
    EXPECT_EQ(form->focusWidget(), form->fromGrid);
}

TEST_F(ExchangeSave, SaveWithoutPrintingKeepsTheCustomerAndListsTheExchange) {
    auto form = deskWithAmounts();
    receipt->printCount->setText("3");
    chooseCustomer(*form);
    // Checked here so the save can be seen to uncheck it.
    form->change->setChecked(true);
    server.answer(cmdInsert, "Exchange", Answer::reply(postedReply()));
    serveRefetch(1100);
    form->saveNoPrintButton->click();
    EXPECT_TRUE(platform.documents().empty());
    EXPECT_EQ(form->state.customerOid, 300);
    EXPECT_EQ(form->customerId->text(), "C7");
    ASSERT_EQ(form->grid->rowCount(), 2);
    // The new row lists the oid 5000, the number 110500001 and the sold amount 775.
    EXPECT_EQ(form->grid->rowTexts(1), (QStringList{"5000", "110500001", "775"}));
    EXPECT_FALSE(form->change->isChecked());

    // Save and print after it: the customer and the list are emptied even when the layout
    // prints no receipt at all.
    receipt->printCount->setText("0");
    form->fromAmount->setText("10");
    form->recalculate();
    // A distinct oid and number, so the id shown can only come from this save.
    server.answer(cmdInsert, "Exchange", Answer::reply(postedReply(5001, newNumber + 1)));
    serveRefetch(1110);
    form->saveButton->click();
    EXPECT_TRUE(platform.documents().empty());
    EXPECT_EQ(form->state.customerOid, 0);
    // Back to one row: the exchange listed by the earlier save is gone.
    EXPECT_EQ(form->grid->rowCount(), 1);
    EXPECT_EQ(form->id->text(), "110500002");
}

TEST_F(ExchangeSave, ALostReplyIsToldApartFromARefusal) {
    auto form = deskWithAmounts();
    // hangUp closes the connection instead of replying, unlike the failed reply the limit test
    // uses.
    server.answer(cmdInsert, "Exchange", Answer::hangUp());
    pressKey(*form, Qt::Key_F4);
    ASSERT_EQ(platform.messages.size(), 1);
    // The message differs from the refusal's 无法加入. and carries [找換記錄].
    EXPECT_TRUE(platform.messages[0].startsWith("连线中断"));
    EXPECT_TRUE(platform.messages[0].contains("[找換記錄]"));
    EXPECT_EQ(form->fromAmount->text(), "100");
    EXPECT_EQ(form->toAmount->text(), "775");
    EXPECT_EQ(form->id->text(), "");
    EXPECT_TRUE(platform.documents().empty());
}

TEST_F(ExchangeSave, ALargeExchangeNeedsTheSheetWhichFollowsTheExchange) {
    auto form = deskWithAmounts(500);   // 775 HKD at a sell rate of 1
    receipt->printCount->setText("1");
    chooseCustomer(*form);
    size_t before = server.requests().size();

    // Esc on the sheet: nothing is sent, the desk keeps its amounts.
    {
        testing_ui::ModalScript script;
        script.then([&](QWidget& dialog) {
            auto& sheet = dynamic_cast<TExInfoForm&>(dialog);
            // The threshold line shows the 500 passed to openDesk.
            EXPECT_EQ(sheet.Label4->text(), "任何金额等於或超过澳门币/港币贰万圆（MOP　HKD$500.00）报告");
            EXPECT_EQ(sheet.Label1->text(), "KESTO LTD");
            EXPECT_EQ(sheet.name->text(), "陳大文");
            EXPECT_EQ(sheet.id->text(), "C7");
            EXPECT_EQ(sheet.tel->text(), "91234567");
            EXPECT_EQ(sheet.address->text(), "FLAT A");
            EXPECT_EQ(sheet.buyIn->text(), "美元 USD");
            EXPECT_EQ(sheet.sellOut->text(), "港幣 HKD");
            EXPECT_EQ(sheet.fromAmount->text(), "775");   // the sold amount
            EXPECT_EQ(sheet.rate->text(), "7.75");
            pressKey(dialog, Qt::Key_Escape);
        });
        pressKey(*form, Qt::Key_F4);
        EXPECT_TRUE(script.finished());
    }
    // Escape on the sheet stops the whole save: no request, no message, amounts kept.
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(platform.messages.isEmpty());
    EXPECT_EQ(form->fromAmount->text(), "100");

    // F4 on the sheet: the exchange, then the sheet with the exchange's oid; the receipt on
    // the receipt printer and the sheet on the report printer.
    for (bool printSheet : {true, false}) {
        SCOPED_TRACE(printSheet);
        platform.messages.clear();
        // Save and print cleared the amounts on the previous pass, so they are typed again each
        // time.
        form->fromAmount->setText("100");
        form->recalculate();
        size_t start = server.requests().size();
        size_t documents = platform.documents().size();
        server.answer(cmdInsert, "Exchange", Answer::reply(postedReply()));
        // The sheet insert is answered ok; the log shows it between the exchange insert and the
        // refetch.
        server.answer(cmdInsert, "ExInfo", Answer::reply(int32Bytes(replyOk)));
        serveRefetch(1100);
        testing_ui::ModalScript script;
        script.then([&](QWidget& dialog) {
            auto& sheet = dynamic_cast<TExInfoForm&>(dialog);
            sheet.name->setText("陳大文");
            sheet.idType->setText("HKID");
            sheet.id->setText("A1234567");
            // F4 saves and prints the sheet; F5 saves it and prints nothing, leaving only the
            // receipt.
            pressKey(dialog, printSheet ? Qt::Key_F4 : Qt::Key_F5);
        });
        form->saveButton->click();
        EXPECT_TRUE(script.finished());
        std::vector<RecordedRequest> sent = requestsFrom(start);
        ASSERT_EQ(requestLog(sent), (Log{"insert Exchange", "insert ExInfo", "get BranchExInfo 102 11"}));
        // The class name with its terminator, the oid 5000 from the insert reply, the GBK name,
        // then id type, id, tel and address, each ended by a zero. The lengths 7 and 31 count
        // those embedded zeros, where a plain C string would stop.
        std::string sheetBytes = std::string("ExInfo\0", 7) + int32Bytes(newOid) + toGbk("陳大文") +
                                 std::string("\0HKID\0A1234567\0" "91234567\0FLAT A\0", 31);
        EXPECT_EQ(sent[1].payload, sheetBytes);
        // Only documents printed in this pass, counted from the snapshot taken before the save.
        std::vector<ui::PdfCapture::Document> printed(platform.documents().begin() + (long)documents,
                                                      platform.documents().end());
        ASSERT_EQ(printed.size(), printSheet ? 2u : 1u);
        EXPECT_EQ(printed[0].printer, "收據");
        if (printSheet) {
            EXPECT_EQ(printed[1].printer, "報表");
        }
        EXPECT_TRUE(platform.messages.isEmpty());
        // Save and print cleared the customer, so it is chosen again for the next pass.
        chooseCustomer(*form);
    }
}

TEST_F(ExchangeSave, ASheetTheServerDidNotTakeIsKeptForPrinting) {
    auto form = deskWithAmounts(500);
    // No receipts are printed, so the one document at the end can only be the sheet.
    receipt->printCount->setText("0");
    chooseCustomer(*form);
    server.answer(cmdInsert, "Exchange", Answer::reply(postedReply()));
    // The exchange goes in but the sheet insert is refused.
    server.answer(cmdInsert, "ExInfo", Answer::reply(int32Bytes(replyFailed)));
    serveRefetch(1100);
    testing_ui::ModalScript script;
    // First showing: the teller types an id and saves with F5.
    script.then([](QWidget& dialog) {
              auto& sheet = dynamic_cast<TExInfoForm&>(dialog);
              sheet.id->setText("A1234567");
              pressKey(dialog, Qt::Key_F5);
          })
        .then([&](QWidget& dialog) {
            auto& sheet = dynamic_cast<TExInfoForm&>(dialog);
            EXPECT_EQ(platform.messages,
                      QStringList{"找换编号 110500001 的交易表格无法储存. 请列印这表格并保留, 然后通知管理员."});
            EXPECT_EQ(sheet.exId->text(), "110500001");
            EXPECT_FALSE(sheet.saveButton->isVisible());
            EXPECT_TRUE(sheet.printButton->isVisible());
            pressKey(dialog, Qt::Key_F4);   // no second save
            // F4 has no effect now; the sheet stays open.
            EXPECT_TRUE(sheet.isVisible());
            sheet.printButton->click();
            pressKey(dialog, Qt::Key_Escape);
        });
    form->saveButton->click();
    EXPECT_TRUE(script.finished());
    ASSERT_EQ(platform.documents().size(), 1u);
    EXPECT_EQ(platform.documents()[0].printer, "報表");
    // The exchange itself stays saved and the desk moves on.
    EXPECT_EQ(form->id->text(), "110500001");
    EXPECT_EQ(form->fromAmount->text(), "0");
}

namespace {

// One row of a fake list reply: its oid, the branch name shown, and whether it is already
// cancelled.
struct ListedExchange {
    int4 oid;
    const char* branch;
    bool cancelled = false;
};

constexpr int4 listedAt = 1690000000;

// The total row count first, then for each row the oid as text, the listed time and eleven text
// fields, then an empty string. The paging case overwrites the leading count to claim more rows
// than the page holds.
std::string exchangeListReply(const std::vector<ListedExchange>& rows) {
    BufferWireWriter w;
    w.int32((int4)rows.size());
    for (const ListedExchange& r : rows) {
        w.str(std::to_string(r.oid).c_str());
        w.int32(listedAt);
        for (std::string text : {toGbk(r.branch), std::string("12"), toGbk("美元 USD"), toGbk("港幣 HKD"),
                                 toGbk(r.cancelled ? "是" : "否"), toGbk("C7 陳大文"), std::string("7.7500"),
                                 std::string("100.00"), std::string("775.00"), std::string("5.00"),
                                 std::string("")}) {
            w.str(text.c_str());
        }
    }
    w.str("");
    return w.out;
}

}  // namespace

TEST_F(ExchangeSave, CancelByNumber) {
    struct Cancel {
        const char* name;
        const char* typed;
        std::vector<ListedExchange> rows;
        bool yes;
        int4 deleteReply;   // 0: no delete may be sent
        int4 deletedOid;
        QStringList messages;
        // Whether the confirm question is expected to be put to the teller.
        bool asked;
        // The request whose reply never comes: the connection breaks there.
        enum { none, lookup, cancel } lost;
    };
    // One message serves a refused, unfound, ambiguous or lost cancel alike.
    const QString refused = "无法注销找换编号 '12.";
    // With rows in several branches only the desk's own 中環 row is cancelled; a single row in
    // another branch gets its own message, but two such rows get the plain refusal.
    const Cancel cancels[] = {
        {"unique, cancelled", "12", {{700, "中環"}}, true, replyOk, 700, {"成功注销找换编号 '12."}, true,
         Cancel::none},
        {"unique, not confirmed", "12", {{700, "中環"}}, false, 0, 0, {}, true, Cancel::none},
        {"refused by the server", "12", {{700, "中環"}}, true, replyFailed, 700, {refused}, true,
         Cancel::none},
        {"another branch's", "12", {{700, "旺角"}}, true, 0, 0, {"无法注销分店 '旺角' 的记录."}, false,
         Cancel::none},
        {"already cancelled", "12", {{700, "中環", true}}, true, 0, 0, {"已注销."}, false, Cancel::none},
        {"repeated across branches: the desk's own", "12", {{701, "旺角"}, {700, "中環"}}, true, replyOk,
         700, {"成功注销找换编号 '12."}, true, Cancel::none},
        {"repeated in other branches only", "12", {{701, "旺角"}, {702, "尖沙咀"}}, true, 0, 0, {refused},
         false, Cancel::none},
        {"not found", "12", {}, true, 0, 0, {refused}, false, Cancel::none},
        {"connection lost at the lookup", "12", {}, true, 0, 0, {refused}, false, Cancel::lookup},
        {"connection lost at the cancel", "12", {{700, "中環"}}, true, replyFailed, 700, {refused}, true,
         Cancel::cancel},
    };
    // One desk serves every case; each case types its number afresh.
    auto form = openDesk();
    for (const Cancel& c : cancels) {
        SCOPED_TRACE(c.name);
        platform.messages.clear();
        platform.questions.clear();
        // The answer to the confirm question, used only where the desk asks.
        platform.answers = {c.yes};
        size_t before = server.requests().size();
        server.answer(cmdList, "Exchange",
                      c.lost == Cancel::lookup ? Answer::hangUp() : Answer::reply(exchangeListReply(c.rows)));
        // A delete reply is queued only where a delete is expected; the size check then proves no
        // other case sends one.
        if (c.deleteReply != 0) {
            server.answer(cmdDelete, "Exchange",
                          c.lost == Cancel::cancel ? Answer::hangUp() : Answer::reply(int32Bytes(c.deleteReply)));
        }
        form->cancelId->setText(c.typed);
        form->cancelId->setFocus();
        pressKey(*form, Qt::Key_Return);

        std::vector<RecordedRequest> sent = requestsFrom(before);
        ASSERT_EQ(sent.size(), c.deleteReply != 0 ? 2u : 1u);
        // The 27 is the length of what follows it: 9 for the class name and its zero, 4 + 4, 6 for
        // the filter and its zero, and the final 4.
        EXPECT_EQ(sent[0].bytes, int32Bytes(cmdList) + int32Bytes(27) + std::string("Exchange\0", 9) +
                                     int32Bytes(12) + int32Bytes(12) + std::string("id=12\0", 6) +
                                     int32Bytes(0));
        if (c.deleteReply != 0) {
            // The delete carries the chosen row's oid and the teller's oid.
            EXPECT_EQ(sent[1].payload, payloadOf("Exchange", {c.deletedOid, tellerOid}));
        }
        EXPECT_EQ(platform.messages, c.messages);
        if (c.asked) {
            EXPECT_EQ(platform.questions,
                      QStringList{"注销日期: " + ui::dateTextOf(listedAt) +
                                  " 分店: 中環 由: 美元 USD (C7 陳大文) 找换为: 港幣 HKD (7.7500)?"});
        } else {
            EXPECT_TRUE(platform.questions.isEmpty());
        }
        // The typed number is cleared only when the server confirms the cancel.
        EXPECT_EQ(form->cancelId->text(), c.deleteReply == replyOk ? "" : c.typed);
        if (c.lost != Cancel::none) {
            // A hang-up leaves no socket, so the connection is reopened for the cases after it.
            EXPECT_FALSE(connection.hasSocket());
            ASSERT_TRUE(connection.connect(server.address()));
        }
    }

    // Rows beyond the first page are asked for until the total has been read.
    platform.messages.clear();
    platform.answers = {true};
    size_t paged = server.requests().size();
    std::string firstPage = exchangeListReply({{701, "旺角"}});
    // The first four bytes are the total; they now say 2 while the page holds one row, so the desk
    // asks again.
    firstPage.replace(0, 4, int32Bytes(2));
    server.answer(cmdList, "Exchange", Answer::reply(firstPage));
    std::string secondPage = exchangeListReply({{700, "中環"}});
    secondPage.replace(0, 4, int32Bytes(2));
    server.answer(cmdList, "Exchange", Answer::reply(secondPage));
    server.answer(cmdDelete, "Exchange", Answer::reply(int32Bytes(replyOk)));
    form->cancelId->setText("12");
    pressKey(*form, Qt::Key_Return);
    std::vector<RecordedRequest> pages = requestsFrom(paged);
    ASSERT_EQ(requestLog(pages), (Log{"list Exchange", "list Exchange", "delete Exchange 700 41"}));
    // The second list request ends in 1 where the first ended in 0, the one row already read.
    EXPECT_EQ(pages[1].payload.substr(pages[1].payload.size() - 4), int32Bytes(1));
    EXPECT_EQ(platform.messages, QStringList{"成功注销找换编号 '12."});

    // A number that is no number is told, and nothing is sent.
    platform.messages.clear();
    size_t before = server.requests().size();
    form->cancelId->setText("12A");
    // 12A is refused before anything is sent.
    pressKey(*form, Qt::Key_Return);
    EXPECT_EQ(platform.messages, QStringList{"注銷編號: '12A' 不是有效的整数."});
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ExchangeSave, TheViewPrintsAReceiptAndReprintsTheSheet) {
    Exchange e;
    e.transDate = dbDateTime(postedAt);
    e.from = dbReference<Foreign>(103);
    e.to = dbReference<Foreign>(101);
    e.fromAmount = 10000;
    e.toAmount = 606.06f;
    e.branch = dbReference<Branch>(12);
    e.id = 7;
    // The view is opened with the oid 900 and the rate and amounts as text; 900 is the oid the
    // sheet is later fetched by.
    auto view = openView(900, e, "16.4987", "10,000.00", "606.06");
    size_t before = server.requests().size();

    // The receipt: the view fetches the branch's layout itself and prints one receipt.
    Branch branch;
    // This amount becomes the sheet's threshold line, HKD$20,000.00.
    branch.printAmount = 20000;
    branch.fPosSetup = dbReference<FPosSetup>(77);
    FPosSetup layout;
    tivraBuffer texts;
    // The layout starts from the default receipt layout.
    toFPosSetup(defaultReceiptLayout(), layout, texts);
    layout.chinese = "\xbe\xc5\xfd\x88";
    server.answer(cmdGet, "Branch", Answer::reply(recordReply(branch, writeBranch)));
    server.answer(cmdGet, "FPosSetup", Answer::reply(recordReply(layout, writeFPosSetup)));
    view->printButton->click();
    EXPECT_EQ(requestLog(requestsFrom(before)), (Log{"get Branch 12", "get FPosSetup 77"}));
    ASSERT_EQ(platform.documents().size(), 1u);
    EXPECT_EQ(platform.documents()[0].printer, "收據");
    // Page text is checked only where PDF text extraction is available.
    if (testing_ui::havePdfText()) {
        QString page = testing_ui::pdfPageTexts(platform.documents()[0].path).join("\n");
        // 16.4987 printed to two decimals is 16.50, so 16.5 is found and the four-decimal form is
        // not.
        EXPECT_TRUE(page.contains("16.5")) << page.toStdString();   // two printed decimals
        EXPECT_TRUE(page.contains("编号: 7")) << page.toStdString();
        EXPECT_FALSE(page.contains("16.4987"));
    }
    // A branch that cannot be read prints nothing and says nothing.
    server.answer(cmdGet, "Branch", Answer::reply(int32Bytes(replyFailed)));
    view->printButton->click();
    EXPECT_EQ(platform.documents().size(), 1u);
    EXPECT_TRUE(platform.messages.isEmpty());

    // The identity sheet: none stored, or the connection lost on the way.
    for (Answer none : {Answer::reply(int32Bytes(replyFailed)), Answer::hangUp()}) {
        platform.messages.clear();
        server.answer(cmdGet, "ExInfo", none);
        view->customerButton->click();
        EXPECT_EQ(platform.messages, QStringList{"找不到资料."});
    }
    // The hang-up dropped the connection, so it is reopened before the stored case.
    ASSERT_TRUE(connection.connect(server.address()));
    platform.messages.clear();

    // Stored: shown with the bought amount and the branch's shorter title, printed on the
    // report printer, nothing sent.
    ExInfo info;
    std::string name = toGbk("陳大文");
    // info.name points into name, which lives until the end of the test.
    info.name = name.c_str();
    info.idType = "HKID";
    info.id = "A1234567";
    info.tel = "91234567";
    info.address = "FLAT A";
    server.answer(cmdGet, "ExInfo", Answer::reply(recordReply(info, writeExInfo)));
    server.answer(cmdGet, "Branch", Answer::reply(recordReply(branch, writeBranch)));
    size_t reprint = server.requests().size();
    testing_ui::ModalScript script;
    script.then([&](QWidget& dialog) {
        auto& sheet = dynamic_cast<TExInfoForm&>(dialog);
        // Only the sheet and the branch are fetched before the sheet shows.
        EXPECT_EQ(requestLog(requestsFrom(reprint)), (Log{"get ExInfo 900", "get Branch 12"}));
        EXPECT_EQ(sheet.Label4->text(), "任何金额等於或超过港币（HKD$20,000.00）报告");
        EXPECT_EQ(sheet.fromAmount->text(), "10,000.00");
        EXPECT_EQ(sheet.rate->text(), "16.4987");
        EXPECT_EQ(sheet.buyIn->text(), "日圓 JPY");
        EXPECT_EQ(sheet.sellOut->text(), "港幣 HKD");
        EXPECT_EQ(sheet.exId->text(), "7");
        EXPECT_EQ(sheet.transDate->text(), ui::dateTextOf(postedAt));
        EXPECT_EQ(sheet.transTime->text(), ui::toQDateTime(postedAt).toString("HH:mm"));
        EXPECT_EQ(sheet.name->text(), "陳大文");
        EXPECT_EQ(sheet.address->text(), "FLAT A");
        EXPECT_TRUE(sheet.printButton->isVisible());
        EXPECT_FALSE(sheet.saveButton->isVisible());
        sheet.printButton->click();
        pressKey(dialog, Qt::Key_Escape);
    });
    view->customerButton->click();
    EXPECT_TRUE(script.finished());
    // Printing the sheet sent nothing more: still just the two gets.
    EXPECT_EQ(server.requests().size(), reprint + 2);
    ASSERT_EQ(platform.documents().size(), 2u);
    EXPECT_EQ(platform.documents()[1].printer, "報表");
}

// The whole road of one exchange against the real KestoServer: the desk as the main window
// opens it, 1000 USD bought for HKD, saved and printed.
TEST(ExchangeSaveProcess, AnExchangeOf1000PostsBothStocksAndPrintsItsReceipts) {
    RealServer server;
    DeskPlatform platform;
    ServerConnection connection;
    // Logs in to the real server as its teller; the server log is shown if the login fails.
    LoginResult login = logIn(connection, server.address(), 0, RealServer::tellerId, RealServer::tellerPassword);
    ASSERT_EQ(login.outcome, LoginResult::accepted) << server.log();
    ASSERT_TRUE(fetchEmployee(connection, login.employeeOid, currentEmployee));
    currentEmployeeName = windowText(currentEmployee->name);
    ui::ComboBox branches;
    // Fills the branch oids the desk reads and a combo of their names; the real server must hold
    // exactly one branch.
    for (const BranchRow& row : fetchBranchList(connection)) {
        branchOids.push_back(row.oid);
        branches.addItem(row.name);
    }
    ASSERT_EQ(branches.count(), 1);
    branches.setItemIndex(0);
    receiptPrinterIndex = 0;

    int4 usd = 0;
    int4 hkd = 0;
    QString number;
    int32_t madeAt = -1;
    testing_ui::ModalScript script(20000);
    script.then([&](QWidget& dialog) {
        auto& form = dynamic_cast<TExchangeForm&>(dialog);
        // The oids of the selected currencies, read from column 0 of the rows the two grids stand
        // on.
        usd = parseInteger(form.fromGrid->cell(0, form.fromGrid->row()).toStdString());
        hkd = parseInteger(form.fromGrid->cell(0, form.toGrid->row()).toStdString());
        EXPECT_EQ(form.buyIn->text(), "美元 USD");
        EXPECT_EQ(form.fromBalance->text(), "5,000");
        EXPECT_EQ(form.toBalance->text(), "100,000");
        pressKey(dialog, Qt::Key_F6);
        typeText(*form.fromAmount, "1000");
        pressKey(dialog, Qt::Key_Return);
        // 1000 × 7.75 = 7,750.
        EXPECT_EQ(form.toAmount->text(), "7,750");
        pressKey(dialog, Qt::Key_F4);
        EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join(" / ").toStdString();
        number = form.id->text();
        madeAt = form.transDate->stamp();
        // The bought currency's stock as the server now holds it, and the sold one's as
        // the desk worked it out.
        EXPECT_EQ(form.fromBalance->text(), "6,000");
        // 5,000 + 1,000 = 6,000 bought, and 100,000 − 7,750 = 92,250 sold.
        EXPECT_EQ(form.toBalance->text(), "92,250");
        EXPECT_EQ(form.fromAmount->text(), "0");
        pressKey(dialog, Qt::Key_Escape);
    });
    CountingCustomers customers;
    // The desk opens as the main window opens it; the script above does the work inside it.
    openExchangeDesk(nullptr, &connection, branches, customers);
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(number, "110500001");

    std::optional<CurrencyRates> usdRates = fetchCurrencyRates(connection, usd, branchOids[0]);
    std::optional<CurrencyRates> hkdRates = fetchCurrencyRates(connection, hkd, branchOids[0]);
    ASSERT_TRUE(usdRates && hkdRates);
    // The server's stocks agree with what the desk showed.
    EXPECT_EQ(usdRates->rates.balance, 6000);
    EXPECT_EQ(hkdRates->rates.balance, 92250);

    // The exchange is found by its number, then read back by the oid in the single row.
    ExchangeLookup found = lookUpExchangeNumber(connection, 110500001);
    ASSERT_EQ(found.rows.size(), 1u);
    std::optional<Owned<Exchange>> stored = fetchRecord(connection, "Exchange", found.rows[0].oid, readExchange);
    ASSERT_TRUE(stored);
    const Exchange& e = **stored;
    EXPECT_EQ((int4)e.from.getOid(), usd);
    EXPECT_EQ((int4)e.to.getOid(), hkd);
    EXPECT_EQ(e.fromAmount, 1000);
    EXPECT_EQ(e.toAmount, 7750);
    EXPECT_EQ((int4)e.employee.getOid(), login.employeeOid);
    EXPECT_EQ((int4)e.branch.getOid(), branchOids[0]);
    // No customer was chosen, so the reference is 0.
    EXPECT_EQ(e.customer.getOid(), 0u);
    EXPECT_EQ(e.id, 110500001);
    // The stored time equals the stamp the desk showed after the save.
    EXPECT_EQ(e.transDate.stamp, madeAt);
    EXPECT_DOUBLE_EQ(e.profit, 50);   // 1000 at the dealer rate 7.8, less 7750
    EXPECT_FALSE(e.cancel);

    ASSERT_EQ(platform.documents().size(), (size_t)RealServer::receiptCopies);
    for (const auto& d : platform.documents()) {
        EXPECT_EQ(d.printer, "收據");
        if (!testing_ui::havePdfText()) continue;
        QString page = testing_ui::pdfPageTexts(d.path).join("\n");
        EXPECT_TRUE(page.contains("110500001")) << page.toStdString();
        EXPECT_TRUE(page.contains("7.75")) << page.toStdString();
    }
    // Logs out, then resetClientGlobals runs after the globals set above have been used.
    connection.send(logoutRequest());
    resetClientGlobals();
}
