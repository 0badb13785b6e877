// The exchange desk against the fake server: what it asks for and in which order, what it
// shows, and the keys a teller drives it with.
#include "client/desk/exchange_form.h"

#include "client/session/client_globals.h"
#include "records/gbk.h"
#include "records/wire.h"
#include "support/desk_fixture.h"
#include "support/exchange_desk.h"
#include "ui/guard.h"
#include "ui/support/modal.h"
#include "ui/support/print.h"

#include <QApplication>
#include <QKeyEvent>
#include <QGroupBox>
#include <QLabel>

using namespace testing_desk;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;
using Log = std::vector<std::string>;

namespace {

// sendEvent delivers synchronously, so the widget's handlers have run before this returns. The
// event stays owned by this stack frame.
void sendKey(QWidget& target, QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent event(type, key, modifiers);
    QApplication::sendEvent(&target, &event);
}

// Ctrl pressed, the keys pressed with it, Ctrl released.
void quickKeys(QWidget& grid, std::initializer_list<std::pair<Qt::Key, bool>> keys) {
    // Ctrl is pressed first and released last because the desk starts a new quick number on the
    // Ctrl press.
    sendKey(grid, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
    for (auto [key, keypad] : keys) {
        Qt::KeyboardModifiers mods = Qt::ControlModifier;
        // Keypad digits carry KeypadModifier; the quick-pick test shows they count the same as
        // main-row digits.
        if (keypad) mods |= Qt::KeypadModifier;
        sendKey(grid, QEvent::KeyPress, key, mods);
        sendKey(grid, QEvent::KeyRelease, key, mods);
    }
    sendKey(grid, QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
}

// The opening test shows printAmount becoming state.threshold, declen becoming state.decimals, and
// the layout oid being the one fetched in the FPosSetup request.
Branch branchRecord(int4 printAmount, int1 declen, oid_t layout) {
    Branch b;
    b.name = "\xd6\xd0\xad\x68";
    b.id = "01";
    b.printAmount = printAmount;
    b.declen = declen;
    b.fPosSetup = dbReference<FPosSetup>(layout);
    return b;
}

}  // namespace

// A subclass only so that the tests here carry the ExchangeDesk name.
class ExchangeDesk : public ExchangeDeskTest {};

// The layout fetch is answered with a failure, yet the desk still opens and builds a receipt form.
TEST_F(ExchangeDesk, OpeningAsksForBranchLayoutCurrenciesAndTheTwoRates) {
    ui::ComboBox branches;
    branches.addItem(QStringLiteral("中環"));
    branches.addItem(QStringLiteral("旺角"));
    branches.setItemIndex(0);
    server.answer(cmdGet, "Branch", Answer::reply(recordReply(branchRecord(20000, 2, 77), writeBranch)));
    server.answer(cmdGet, "FPosSetup", Answer::reply(int32Bytes(replyFailed)));
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(currencies)));
    // The log below shows that the desk fetches the bought currency's rates (102) before the sold
    // currency's (101).
    serveRates(currencies[1]);
    serveRates(currencies[0]);

    // openExchangeDesk blocks while the dialog is modal, so the checks run inside the script, and
    // Escape ends the modal loop.
    testing_ui::ModalScript script;
    script.then([&](QWidget& dialog) {
        auto& form = dynamic_cast<TExchangeForm&>(dialog);
        EXPECT_EQ(requestLog(server.requests()),
                  (Log{"get Branch 11", "get FPosSetup 77", "list Foreign", "get BranchExInfo 102 11",
                       "get BranchExInfo 101 11"}));
        // The currency list is asked for with the branch oid 11.
        EXPECT_EQ(server.requests()[2].payload, payloadOf("Foreign", {11}));
        EXPECT_EQ(form.windowTitle(), "外幣找換");
        EXPECT_EQ(form.state.threshold, 20000);
        EXPECT_EQ(form.state.decimals, 2);
        EXPECT_NE(form.receiptForm, nullptr);
        EXPECT_EQ(form.fromGrid->row(), 2);
        EXPECT_EQ(form.toGrid->row(), 1);
        EXPECT_EQ(form.fromGrid->rowTexts(3), (QStringList{"103", "12", "日圓 JPY", "200,000.00"}));
        EXPECT_EQ(form.toGrid->rowTexts(3), QStringList{"日圓 JPY"});
        EXPECT_EQ(form.buyIn->text(), "美元 USD");
        EXPECT_EQ(form.sellOut->text(), "港幣 HKD");
        EXPECT_EQ(form.buy->text(), "7.75");
        EXPECT_EQ(form.soldPrice->text(), "7.8");
        EXPECT_EQ(form.sell->text(), "1");
        EXPECT_EQ(form.sellCost->text(), "1");
        // Neither side divides, so the proposed rate is buy over sell, 7.75 / 1, and the inverse
        // is 1 / 7.75 = 0.1290.
        EXPECT_EQ(form.rate->text(), "7.75");
        EXPECT_EQ(form.rate2->text(), "0.1290");
        EXPECT_EQ(form.fromBalance->text(), "1,000.00");
        EXPECT_EQ(form.toBalance->text(), "50,000.00");
        EXPECT_EQ(form.fromAmount->text(), "0");
        EXPECT_EQ(form.state.fromSell, 7.85);
        EXPECT_EQ(form.state.toBuy, 1);
        EXPECT_EQ(form.employee->text(), "Teller");
        EXPECT_EQ(form.state.employeeOid, tellerOid);
        EXPECT_FALSE(form.branch->isEnabled());
        EXPECT_EQ(form.branch->currentText(), "中環");
        EXPECT_EQ(form.focusWidget(), form.fromGrid);
        EXPECT_TRUE(form.profit->isVisible());
        EXPECT_TRUE(form.saveButton->isVisible());
        EXPECT_FALSE(form.printButton->isVisible());
        EXPECT_FALSE(form.GroupBox2->isVisible());
        pressKey(dialog, Qt::Key_Escape);
    });
    openExchangeDesk(nullptr, &connection, branches, customers);
    EXPECT_TRUE(script.finished());
    // Cancelling sends nothing beyond the five opening requests.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_TRUE(platform.messages.isEmpty());
}

TEST_F(ExchangeDesk, OpeningIsRefusedWithoutTwoCurrenciesOrABranch) {
    ui::ComboBox branches;
    branches.addItem(QStringLiteral("中環"));
    branches.setItemIndex(0);
    testing_ui::ModalScript neverShown(500);

    // The branch is refused: silently, nothing further.
    server.answer(cmdGet, "Branch", Answer::reply(int32Bytes(replyFailed)));
    // A refused branch fetch stops the opening after one request and shows nothing.
    openExchangeDesk(nullptr, &connection, branches, customers);
    EXPECT_EQ(requestLog(server.requests()), Log{"get Branch 11"});
    EXPECT_TRUE(platform.messages.isEmpty());

    // One currency only.
    server.answer(cmdGet, "Branch", Answer::reply(recordReply(branchRecord(0, 0, 0), writeBranch)));
    server.answer(cmdGet, "FPosSetup", Answer::reply(int32Bytes(replyFailed)));
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply({currencies[0]})));
    openExchangeDesk(nullptr, &connection, branches, customers);
    // requestsFrom(1) skips the single request of the first attempt.
    EXPECT_EQ(requestLog(requestsFrom(1)), (Log{"get Branch 11", "get FPosSetup 0", "list Foreign"}));
    EXPECT_EQ(platform.messages, QStringList{"必须到[外币设定]输入外币."});

    // A combo that shows no branch never sends -1.
    branches.setItemIndex(-1);
    ui::guarded(nullptr, [&] { openExchangeDesk(nullptr, &connection, branches, customers); });
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(platform.messages.last(), "没有选择分行.");
}

// Each pick fetches that currency's rates once. A pick that clashes with the other side moves that
// side too, and both are fetched.
TEST_F(ExchangeDesk, PickingOnEachSideFetchesThatSideOnce) {
    auto form = openDesk();
    size_t opened = server.requests().size();

    // The bought side: JPY, which divides.
    serveRates(currencies[2]);
    form->fromGrid->setFocus();
    pressKey(*form, Qt::Key_Down);
    EXPECT_EQ(requestLog(requestsFrom(opened)), Log{"get BranchExInfo 103 11"});
    EXPECT_EQ(form->fromGrid->row(), 3);
    EXPECT_EQ(form->buyIn->text(), "日圓 JPY");
    EXPECT_TRUE(form->state.fromDivide);
    EXPECT_EQ(form->state.fromPrintDec, 2);
    EXPECT_EQ(form->state.fromSell, 15.5);
    EXPECT_EQ(form->soldPrice->text(), "16");
    // JPY divides, so the rate is its buy times the sold side's sell, 16.5 × 1.
    EXPECT_EQ(form->rate->text(), "16.5");   // one side divides: buy times sell

    // The sold side picks the currency bought: the bought side moves to the first row.
    serveRates(currencies[2]);
    serveRates(currencies[0]);
    // setCurrentCell takes the column first, as row() afterwards shows 3.
    form->toGrid->setCurrentCell(0, 3);
    EXPECT_EQ(requestLog(requestsFrom(opened + 1)),
              (Log{"get BranchExInfo 103 11", "get BranchExInfo 101 11"}));
    EXPECT_EQ(form->toGrid->row(), 3);
    EXPECT_EQ(form->fromGrid->row(), 1);
    EXPECT_EQ(form->sellOut->text(), "日圓 JPY");
    EXPECT_EQ(form->buyIn->text(), "港幣 HKD");
    EXPECT_TRUE(form->state.toDivide);
    EXPECT_FALSE(form->state.fromDivide);
    EXPECT_EQ(form->state.toBuy, 16.5);
    EXPECT_EQ(form->rate->text(), "15.5");   // one side divides: buy times sell

    // The bought side picks the currency sold: the sold side moves to the first row.
    serveRates(currencies[2]);
    serveRates(currencies[0]);
    form->fromGrid->setCurrentCell(1, 3);
    EXPECT_EQ(requestLog(requestsFrom(opened + 3)),
              (Log{"get BranchExInfo 103 11", "get BranchExInfo 101 11"}));
    EXPECT_EQ(form->toGrid->row(), 1);

    // Another cell of the row already chosen chooses nothing new.
    form->fromGrid->setCurrentCell(2, 3);
    form->toGrid->setCurrentCell(0, 1);
    EXPECT_EQ(server.requests().size(), opened + 5);
}

TEST_F(ExchangeDesk, KeysMoveThroughTheFieldsAndF8NeverTogglesTheChangeBox) {
    auto form = openDesk();
    size_t opened = server.requests().size();
    EXPECT_EQ(form->focusWidget(), form->fromGrid);

    // F6 focuses the bought amount with its text selected, so typing replaces it rather than
    // appending.
    pressKey(*form, Qt::Key_F6);
    EXPECT_EQ(form->focusWidget(), form->fromAmount);
    EXPECT_EQ(form->fromAmount->selectedText(), "0");
    typeText(*form->fromAmount, "100");
    // Return recalculates (100 × 7.75 = 775, 1,000 + 100 = 1,100, 50,000 − 775 = 49,225, profit 5)
    // and moves the focus on to the rate.
    pressKey(*form, Qt::Key_Return);
    EXPECT_EQ(form->toAmount->text(), "775");
    EXPECT_EQ(form->fromEndBalance->text(), "1,100");
    EXPECT_EQ(form->toEndBalance->text(), "49,225");
    EXPECT_EQ(form->profit->text(), "5");
    EXPECT_EQ(form->focusWidget(), form->rate);
    EXPECT_EQ(form->rate->selectedText(), "7.75");

    typeText(*form->rate, "7.8");
    pressKey(*form, Qt::Key_Enter);
    EXPECT_EQ(form->toAmount->text(), "780");
    EXPECT_EQ(form->rate2->text(), "0.1282");
    EXPECT_EQ(form->focusWidget(), form->toAmount);

    // Without the change box the bought amount follows: 790 / 7.8 = 101.28, shown at 0 decimals as
    // 101, and the focus goes to save.
    typeText(*form->toAmount, "790");
    pressKey(*form, Qt::Key_Return);
    EXPECT_EQ(form->fromAmount->text(), "101");   // 790 / 7.8
    EXPECT_EQ(form->focusWidget(), form->saveButton);

    // Return and Enter on a currency grid both move on to the bought amount.
    const std::pair<Qt::Key, QWidget*> jumps[] = {
        {Qt::Key_F5, form->rate},       {Qt::Key_F7, form->toAmount},
        {Qt::Key_F2, form->fromGrid},   {Qt::Key_Return, form->fromAmount},
        {Qt::Key_F3, form->toGrid},     {Qt::Key_Enter, form->fromAmount},
    };
    for (auto [key, focused] : jumps) {
        pressKey(*form, key);
        EXPECT_EQ(form->focusWidget(), focused) << key;
    }
    pressKey(*form, Qt::Key_F5);
    EXPECT_EQ(form->rate->selectedText(), "7.8");

    // Return in the inverse rate sets the rate to 1 / 0.125 = 8 and the sold amount to 101 × 8 =
    // 808, then selects the sold amount.
    form->rate2->setFocus();
    form->rate2->setText("0.125");
    pressKey(*form, Qt::Key_Return);
    EXPECT_EQ(form->rate->text(), "8");
    EXPECT_EQ(form->rate2->text(), "0.125");
    EXPECT_EQ(form->toAmount->text(), "808");
    EXPECT_EQ(form->focusWidget(), form->toAmount);
    EXPECT_EQ(form->toAmount->selectedText(), "808");

    // F8 runs the hidden save button's action, which does nothing; F11 does nothing.
    pressKey(*form, Qt::Key_F8);
    pressKey(*form, Qt::Key_F11);
    EXPECT_FALSE(form->change->isChecked());
    form->fromGrid->setFocus();
    // Ticking the change box moves the focus to the sold amount, where the typed figure then
    // drives the rate.
    form->change->click();
    EXPECT_TRUE(form->change->isChecked());
    EXPECT_EQ(form->focusWidget(), form->toAmount);

    // A rate with a comma is no number: told, and nothing is sent.
    form->rate->setText("7,8");
    form->rate->setFocus();
    pressKey(*form, Qt::Key_Return);
    EXPECT_EQ(platform.messages, QStringList{"對換率: '7,8' 不是有效的数字."});
    EXPECT_EQ(server.requests().size(), opened);

    pressKey(*form, Qt::Key_Escape);
    EXPECT_EQ(form->result(), ui::mrCancel);
    EXPECT_FALSE(form->isVisible());
}

// The quick number matches a currency's second column, so "12" picks row 3, where that column
// reads 12.
TEST_F(ExchangeDesk, CtrlAndTheCurrencyNumberPickTheBoughtCurrency) {
    auto form = openDesk();
    size_t opened = server.requests().size();

    serveRates(currencies[2]);
    quickKeys(*form->fromGrid, {{Qt::Key_1, false}, {Qt::Key_2, true}});
    EXPECT_EQ(form->state.quickCode, "12");
    EXPECT_EQ(requestLog(requestsFrom(opened)), Log{"get BranchExInfo 103 11"});
    EXPECT_EQ(form->fromGrid->row(), 3);
    EXPECT_EQ(form->buyIn->text(), "日圓 JPY");

    // The sold side has no such pick.
    quickKeys(*form->toGrid, {{Qt::Key_2, false}});
    EXPECT_EQ(server.requests().size(), opened + 1);
    EXPECT_EQ(form->toGrid->row(), 1);

    // Pressing Ctrl starts a new number.
    serveRates(currencies[1]);
    // A new Ctrl press starts the number over, so 2 alone picks row 2.
    quickKeys(*form->fromGrid, {{Qt::Key_2, false}});
    EXPECT_EQ(form->fromGrid->row(), 2);
    EXPECT_EQ(requestLog(requestsFrom(opened + 1)), Log{"get BranchExInfo 102 11"});
    // A number no currency has picks nothing.
    quickKeys(*form->fromGrid, {{Qt::Key_9, true}});
    EXPECT_EQ(server.requests().size(), opened + 2);
}

TEST_F(ExchangeDesk, ViewModeShowsAStoredExchangeReadOnly) {
    for (bool showProfit : {true, false}) {
        SCOPED_TRACE(showProfit);
        // Clearing the show-profit right should hide the profit and its label; everything else
        // must stay the same.
        currentEmployee->permission = showProfit ? allRights : allRights & ~rightBits[rightShowProfit];
        size_t before = server.requests().size();
        server.answer(cmdGet, "Employee",
                      Answer::reply(employeeReply(employeeRecord("MARY", "Mary", 0, 12))));
        Customer customer;
        customer.id = "C7";
        std::string name = toGbk("陳大文");
        // customer.name points into name's buffer, which stays alive until the reply has been
        // built.
        customer.name = name.c_str();
        customer.person = "P123";
        customer.mobile = "9123";
        customer.address1 = "Flat 1, ";
        customer.address3 = "Kowloon";
        server.answer(cmdGet, "Customer", Answer::reply(recordReply(customer, writeCustomer)));
        Exchange e;
        e.transDate = dbDateTime(1700000000);
        e.from = dbReference<Foreign>(103);
        e.to = dbReference<Foreign>(101);
        e.fromAmount = 10000;
        e.toAmount = 606.06f;
        e.employee = dbReference<Employee>(55);
        e.branch = dbReference<Branch>(12);
        e.id = 7;
        e.profit = 18.94;
        e.customer = dbReference<Customer>(300);
        auto view = openView(900, e, "16.5", "10,000.00", "606.06");
        TExchangeForm& form = *view;

        // The rates are fetched for the stored exchange's branch, 12, not the form's branch.
        EXPECT_EQ(requestLog(requestsFrom(before)),
                  (Log{"get Employee 55", "get Customer 300", "list Foreign", "get BranchExInfo 103 12",
                       "get BranchExInfo 101 12"}));
        EXPECT_EQ(form.transDate->stamp(), 1700000000);
        EXPECT_EQ(form.id->text(), "7");
        EXPECT_EQ(form.employee->text(), "Mary");
        // The stored profit 18.94 is shown as 19.
        EXPECT_EQ(form.profit->text(), "19");
        EXPECT_EQ(form.rate->text(), "16.5");
        EXPECT_EQ(form.fromAmount->text(), "10,000.00");
        EXPECT_EQ(form.state.customerOid, 300);
        EXPECT_EQ(form.customerId->text(), "C7");
        EXPECT_EQ(form.name->text(), "陳大文");
        // The address lines are joined, and the empty second line adds nothing.
        EXPECT_EQ(form.address->text(), "Flat 1, Kowloon");
        EXPECT_EQ(form.fromGrid->row(), 3);
        EXPECT_EQ(form.toGrid->row(), 1);
        EXPECT_EQ(form.buyIn->text(), "日圓 JPY");
        EXPECT_EQ(form.sellOut->text(), "港幣 HKD");
        EXPECT_EQ(form.soldPrice->text(), "16");
        EXPECT_TRUE(form.state.fromDivide);
        EXPECT_EQ(form.state.fromPrintDec, 2);
        EXPECT_FALSE(form.state.toDivide);
        EXPECT_FALSE(form.fromGrid->isEnabled());
        EXPECT_FALSE(form.toGrid->isEnabled());
        // The viewed figures are read only, in the desk's colours with black text.
        const std::pair<ui::Edit*, QColor> figures[] = {{form.fromAmount, QColor(0x80, 0xFF, 0x80)},
                                                        {form.toAmount, QColor(0xED, 0xF0, 0x7D)},
                                                        {form.rate, QColor()}};
        for (auto [edit, colour] : figures) {
            EXPECT_TRUE(edit->isEnabled());
            EXPECT_TRUE(edit->isReadOnly());
            if (colour.isValid()) {
                EXPECT_EQ(edit->palette().color(QPalette::Base), colour);
            }
            EXPECT_EQ(edit->palette().color(QPalette::Text), QColor(Qt::black));
        }
        // The grids are disabled but keep their active text colour, so they stay as readable as
        // the edits.
        for (ui::StringGrid* grid : {form.fromGrid, form.toGrid}) {
            EXPECT_EQ(grid->palette().color(QPalette::Disabled, QPalette::Text),
                      grid->palette().color(QPalette::Active, QPalette::Text));
        }
        EXPECT_FALSE(form.hint->text().contains("儲存"));
        EXPECT_TRUE(form.rate2->isEnabled());
        EXPECT_FALSE(form.inBox->isVisible());
        EXPECT_FALSE(form.outBox->isVisible());
        EXPECT_FALSE(form.saveButton->isVisible());
        EXPECT_FALSE(form.saveNoPrintButton->isVisible());
        EXPECT_TRUE(form.printButton->isVisible());
        EXPECT_TRUE(form.customerButton->isVisible());
        EXPECT_EQ(form.profit->isVisible(), showProfit);
        EXPECT_EQ(form.Label28->isVisible(), showProfit);
        EXPECT_EQ(form.focusWidget(), form.cancelButton);

        // Nothing in view mode sends anything: not F4, not Enter in the inverse rate; Enter in
        // a viewed figure changes no figure.
        pressKey(form, Qt::Key_F4);
        for (ui::Edit* edit : {form.fromAmount, form.rate, form.toAmount}) {
            edit->setFocus();
            pressKey(form, Qt::Key_Return);
        }
        EXPECT_EQ(form.rate->text(), "16.5");
        EXPECT_EQ(form.fromAmount->text(), "10,000.00");
        EXPECT_EQ(form.toAmount->text(), "606.06");
        form.rate2->setFocus();
        pressKey(form, Qt::Key_Return);
        // Only the five requests of opening the view were ever sent.
        EXPECT_EQ(server.requests().size(), before + 5);
        EXPECT_TRUE(platform.messages.isEmpty());
    }
}

TEST_F(ExchangeDesk, ACustomerIsFoundByTheNumberTyped) {
    auto form = openDesk();
    size_t opened = server.requests().size();
    // Builds a list reply with the total, six strings per row, and an empty string that ends the
    // rows.
    auto customerRows = [](int4 total, std::initializer_list<std::pair<const char*, const char*>> rows) {
        BufferWireWriter w;
        w.int32(total);
        for (auto [oid, id] : rows) {
            for (const char* text : {oid, "VIP", id, "NAME", "P1", "M1"}) w.str(text);
        }
        w.str("");
        return w.out;
    };
    Customer found;
    found.id = "A1'";
    found.name = "NAME";
    found.person = "P1";
    found.mobile = "M1";
    found.address2 = "Central";

    // Several customers match: the one numbered exactly so is taken; the quote is doubled.
    server.answer(cmdList, "Customer", Answer::reply(customerRows(2, {{"301", "A1'0"}, {"300", "A1'"}})));
    server.answer(cmdGet, "Customer", Answer::reply(recordReply(found, writeCustomer)));
    form->customerId->setFocus();
    typeText(*form->customerId, "a1'");
    pressKey(*form, Qt::Key_Return);
    std::vector<RecordedRequest> sent = requestsFrom(opened);
    ASSERT_EQ(requestLog(sent), (Log{"list Customer", "get Customer 300"}));
    // The 26 bytes are "Customer", a NUL, the 16-character filter with the quote doubled, and a
    // NUL, followed by a 0 int32.
    EXPECT_EQ(sent[0].payload, std::string("Customer\0id like '%A1''%'\0", 26) + int32Bytes(0));
    EXPECT_EQ(form->state.customerOid, 300);
    EXPECT_EQ(form->customerId->text(), "A1'");
    EXPECT_EQ(form->person->text(), "P1");
    EXPECT_EQ(form->mobile->text(), "M1");
    EXPECT_EQ(form->address->text(), "Central");

    // No customer found: the customer is emptied.
    server.answer(cmdList, "Customer", Answer::reply(customerRows(0, {})));
    form->customerId->setText("ZZ");
    pressKey(*form, Qt::Key_Return);
    EXPECT_EQ(server.requests().size(), opened + 3);
    EXPECT_EQ(form->state.customerOid, 0);
    EXPECT_EQ(form->customerId->text(), "");
    EXPECT_EQ(form->name->text(), "");
}

TEST_F(ExchangeDesk, TheRecordTakesTheAmountsInSinglePrecisionAndTheDeskKeepsWhatWasTyped) {
    auto form = openDesk(2);
    // Grouping commas in the texts must be parsed, not kept.
    form->fromAmount->setText("200,000.01");
    form->toAmount->setText("1,550,000.08");
    form->state.customerOid = 300;
    Exchange e;
    form->getExchange(e);
    // Above 131,072 single precision cannot hold cents: this is what is stored.
    EXPECT_EQ(e.fromAmount, 200000.015625f);
    // At 1,550,000 the float spacing is 0.125, so .08 is stored as .125; at 200,000 it is 1/64,
    // giving .015625.
    EXPECT_EQ(e.toAmount, 1550000.125f);
    EXPECT_EQ(form->fromAmount->text(), "200,000.01");
    // The currencies are those of the opening rows, 102 bought and 101 sold.
    EXPECT_EQ(e.from.getOid(), 102u);
    EXPECT_EQ(e.to.getOid(), 101u);
    EXPECT_EQ(e.branch.getOid(), (oid_t)branchOid);
    EXPECT_EQ(e.employee.getOid(), (oid_t)tellerOid);
    EXPECT_EQ(e.customer.getOid(), 300u);
    EXPECT_EQ(e.transDate.stamp, form->transDate->stamp());
    // getExchange fills neither profit nor id, so a new record carries 0 for both.
    EXPECT_EQ(e.profit, 0);
    EXPECT_EQ(e.id, 0);
    EXPECT_FALSE(e.cancel);
}
