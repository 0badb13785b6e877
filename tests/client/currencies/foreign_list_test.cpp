// The currency list and dialog, and the stock adjustment list and dialog, against the
// scripted fake server: the requests byte for byte, the blocks of a currency as the
// server holds them, the checks before anything is sent, and the rights.
#include "client/app/desk_windows.h"
#include "client/currencies/foreign_adj_form.h"
#include "client/currencies/foreign_adj_list.h"
#include "client/currencies/foreign_form.h"
#include "client/currencies/foreign_list.h"
#include "client/print/printpreview.h"
#include "client/session/client_globals.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/exchange_desk.h"
#include "support/fake_server.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/image.h"
#include "ui/support/modal.h"
#include "ui/support/print.h"

#include <QHeaderView>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

using namespace testing_desk;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

// This oid is put on the teller so that every record the windows send carries it as the employee,
// and the byte comparisons check it.
constexpr int4 tellerOid = 41;
constexpr int4 central = 11;   // "中環"
constexpr int4 mongKok = 12;   // "旺角"

// Gives a string as GBK bytes followed by a NUL, which is how each text field appears in the
// request bytes compared below.
std::string gbk(const char* utf8) { return toGbk(utf8) + std::string(1, '\0'); }

// Frames a request as the command, the payload length and then the payload. Every byte-for-byte
// expectation in the file is built this way.
std::string requestBytes(int4 command, const std::string& payload) {
    return int32Bytes(command) + int32Bytes((int4)payload.size()) + payload;
}

// Replaces the global current employee with a teller that has the given rights and home branch.
// Branch 0 means the teller has no branch.
void setTeller(int4 permission, oid_t branch) {
    Employee teller;
    teller.id = "TELLER";
    teller.name = "Teller";
    teller.permission = permission;
    teller.branch = dbReference<Branch>(branch);
    currentEmployee = Owned<Employee>(teller, std::make_shared<ReplyBytes>(nullptr, 0));
    // The oid is set on the teller so that sent records carry tellerOid.
    currentEmployee->oid = tellerOid;
    currentEmployeeName = "Teller";
}

// The fields are oid, number, name and the three rates, then the balance. They match the list's
// columns in the header row, so the second currency is shown as 7.75, 7.85, 7.8 and 5,000.0.
const std::vector<Currency> twoCurrencies = {
    {101, "1", "港幣 HKD", 1, 1, 1, 100000},
    {102, "2", "美元 USD", 7.75, 7.85, 7.8, 5000},
};

// Builds one branch's block of rates for a currency. The balance defaults to 0.
BranchExInfo rates(int4 branch, double buy, double sell, double sold, double balance = 0) {
    BranchExInfo r;
    r.branch = dbReference<Branch>((oid_t)branch);
    r.buy = buy;
    r.sell = sell;
    r.sold = sold;
    r.balance = balance;
    return r;
}

// Writes a currency and its blocks with the same writer the client uses, so an expected request
// can be compared with the sent one byte for byte.
std::string foreignBytes(const Foreign& currency, const std::vector<BranchExInfo>& blocks) {
    BufferWireWriter w;
    writeForeignWithRates(currency, blocks.data(), blocks.size(), w);
    return w.out;
}

// A currency list window on a fake server, as the main window opens it.
struct CurrencyDesk {
    // The branch names are given in combo order: 中環 at index 0 and 旺角 at index 1.
    CurrencyDesk() {
        EXPECT_TRUE(connection.connect(server.address()));
        form.connection = &connection;
        form.setMainBranches({"中環", "旺角"});
    }
    // The list answer must be queued before show, because showing the window sends the list
    // request.
    void open(const std::vector<Currency>& rows = twoCurrencies) {
        server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(rows)));
        form.show();
    }
    std::vector<RecordedRequest> requests() const { return server.requests(); }

    FakeServer server;
    ServerConnection connection;
    TForeignListForm form;
};

class CurrencyWindows : public ::testing::Test {
  protected:
    // These globals are shared by every window. Each test starts with all rights, no home branch
    // and both branches known.
    CurrencyWindows() {
        branchOids = {central, mongKok};
        setTeller(allRights, 0);
        companyName = "KESTO LTD";
    }
    // The globals are reset so that one test's teller, branches and company name do not carry over
    // into the next.
    ~CurrencyWindows() override {
        branchOids.clear();
        currentEmployee = Owned<Employee>();
        currentEmployeeName.clear();
        companyName.clear();
    }

    ClientFolder folder;
    DeskPlatform platform;
};

TForeignForm& currencyDialog(QWidget& dialog) {
    auto* form = qobject_cast<TForeignForm*>(&dialog);
    EXPECT_NE(form, nullptr);
    return *form;
}

}  // namespace

TEST_F(CurrencyWindows, ListsTheBranchsCurrenciesAndNeverShiftedRows) {
    // A teller at 旺角 (12): the first list is asked for that branch, and the combo opens on it at
    // index 1.
    setTeller(allRights, mongKok);
    CurrencyDesk desk;
    TForeignListForm& form = desk.form;
    desk.open();
    ASSERT_EQ(desk.requests().size(), 1u);
    EXPECT_EQ(desk.requests()[0].bytes, requestBytes(cmdList, gbk("Foreign") + int32Bytes(mongKok)));
    EXPECT_EQ(form.windowTitle(), "外幣列表");
    EXPECT_EQ(form.branch->currentText(), "旺角");
    EXPECT_EQ(form.ownBranchIndex, 1);
    EXPECT_EQ(form.grid->rowTexts(0), QStringList({"ID", "编号", "名称", "买入", "卖出", "行家", "结馀"}));
    // The balance is shown with a thousands separator and one decimal.
    EXPECT_EQ(form.grid->rowTexts(2), QStringList({"102", "2", "美元 USD", "7.75", "7.85", "7.8", "5,000.0"}));
    EXPECT_EQ(form.totalLabel->text(), "总数: 2");
    // Each column is widened or narrowed by dragging its border; the id column stays.
    QHeaderView* header = form.grid->horizontalHeader();
    // Column 0, the id, keeps its width. Every other column can be dragged.
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Fixed);
    for (int col = 1; col < form.grid->colCount(); col++) {
        EXPECT_EQ(header->sectionResizeMode(col), QHeaderView::Interactive) << col;
    }
    QStringList captions;
    for (ui::Action* action : form.actions()->actions()) captions << action->caption();
    EXPECT_EQ(captions, QStringList({"加入 F2", "更改 F3", "刪除 F4", "列印 F11", "關閉 Esc", "說明 F1"}));

    // A branch deleted since login: its currencies come with their number and name alone.
    std::string bare = gbk("101") + gbk("1") + gbk("港幣 HKD") + foreignListReply({twoCurrencies[1]});
    desk.server.answer(cmdList, "Foreign", Answer::reply(bare));
    form.searchButton->click();
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_EQ(form.totalLabel->text(), "总数: 0");
    EXPECT_EQ(platform.messages, QStringList{listMalformedText});

    // A lost reply is no list either.
    desk.server.answer(cmdList, "Foreign", Answer::hangUp());
    form.searchButton->click();
    EXPECT_EQ(form.grid->rowCount(), 1);
    EXPECT_EQ(platform.messages.last(), QString(listLostText));
}

// The server takes an adjustment only with the adjustment right, and from an employee of
// a branch only at that branch: the button is offered where it can succeed.
TEST_F(CurrencyWindows, TheAdjustButtonNeedsTheAdjustmentRightAndTheTellersOwnBranch) {
    struct Case {
        int4 permission;
        oid_t home;
        Qt::Key pick;   // the branch combo then moved by this key (Qt::Key_unknown: not moved)
        bool enabled;
    };
    // setup has login and currency setup without the adjustment right. both adds that right.
    const int4 setup = rightBits[rightLogin] | rightBits[rightForeignSetup];
    const int4 both = setup | rightBits[rightForeignAdj];
    // A teller with no branch may adjust at any branch. A teller with a home branch may adjust
    // only while the combo shows that branch. Moving to another branch turns the button off, for
    // example Up from 旺角 to 中環, or Down from 中環 to 旺角.
    const Case cases[] = {
        {setup, 0, Qt::Key_unknown, false},
        {both, 0, Qt::Key_unknown, true},
        {allRights, 0, Qt::Key_unknown, true},
        {both, 0, Qt::Key_Down, true},               // no branch: every branch
        {both, mongKok, Qt::Key_unknown, true},      // its own branch, shown first
        {both, mongKok, Qt::Key_Up, false},          // 中環: not its own
        {allRights, central, Qt::Key_Down, false},   // 旺角
        {setup, mongKok, Qt::Key_unknown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.permission) + " at " + std::to_string(c.home) + " key " +
                     std::to_string(c.pick));
        setTeller(c.permission, c.home);
        CurrencyDesk desk;
        desk.open();
        // Moving the combo lists the currencies of the other branch, so a second list answer is
        // needed.
        if (c.pick != Qt::Key_unknown) {
            desk.server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(twoCurrencies)));
            pressKeyOn(*desk.form.branch, c.pick);
            ASSERT_EQ(desk.requests().size(), 2u) << "the other branch is listed";
        }
        ASSERT_EQ(desk.form.adjustButton->isEnabled(), c.enabled);
        if (!c.enabled) {
            // Not even called directly: no dialog, nothing sent.
            const size_t sent = desk.requests().size();
            desk.form.grid->setRow(1);
            // Even when called directly, the disabled action sends nothing and shows no message.
            desk.form.adjustButtonClick();
            EXPECT_EQ(desk.requests().size(), sent);
            EXPECT_TRUE(platform.messages.isEmpty());
        }
    }
}

TEST_F(CurrencyWindows, InsertSendsOneBlockForEveryBranchTheServerHoldsNow) {
    CurrencyDesk desk;
    TForeignListForm& form = desk.form;
    desk.open();
    FakeServer& server = desk.server;
    // Another client added 新店 (13) since this one logged in.
    const std::string first = toGbk("中環"), added = toGbk("新店");
    // The insert asks for the server's current branches, so the dialog has a row for 13 (新店),
    // which the client did not know at login.
    server.answer(cmdList, "Branch",
                  Answer::reply(branchListReply({{central, "01", first.c_str()}, {13, "03", added.c_str()}})));
    // The first insert is refused and the second gets oid 103. The list is then reloaded.
    server.answer(cmdInsert, "Foreign", Answer::reply(int32Bytes(replyFailed)));
    server.answer(cmdInsert, "Foreign", Answer::reply(int32Bytes(103)));
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(twoCurrencies)));

    ModalScript script;
    script.then([&](QWidget& dialog) {
        TForeignForm& d = currencyDialog(dialog);
        EXPECT_EQ(d.windowTitle(), "外幣資料");
        EXPECT_EQ(d.editableRow, 0);
        // New rows start at 1 for each rate. The cells are addressed as (column, row): column 2 is
        // the buy rate, 3 the sell rate and 4 the third rate, and rows 1 and 2 are the two
        // branches.
        EXPECT_EQ(d.grid->rowTexts(1), QStringList({"11", "中環", "1", "1", "1"}));
        EXPECT_EQ(d.grid->rowTexts(2), QStringList({"13", "新店", "1", "1", "1"}));
        EXPECT_TRUE(d.isShow->isChecked());
        EXPECT_EQ(d.printDec->text(), "0");
        EXPECT_TRUE(d.saveButton->isVisible());
        // Lower-case input is saved in upper case, as "EUR" and "EURO" in the expected record.
        typeText(*d.id, "eur");
        typeText(*d.name, "euro");
        d.printDec->setText("2");
        d.grid->setCell(2, 1, "8.5");
        // A rate that cannot be read gives a general message and stops the save.
        d.grid->setCell(3, 1, "8.7.1");   // not a rate
        d.grid->setCell(4, 1, "8.6");
        pressKey(dialog, Qt::Key_F4);
        EXPECT_EQ(platform.messages, QStringList{"汇率设定错误."});
        d.grid->setCell(3, 1, "8.7");
        // A rate that the dialog rejects on a named branch's row gives a message that names that
        // branch.
        d.grid->setCell(4, 2, "0.00009");
        pressKey(dialog, Qt::Key_F4);
        EXPECT_EQ(platform.messages.last(), "新店汇率设定错误.");
        d.grid->setCell(4, 2, "1,000");
        // 300 is outside the -128 to 127 range that the message states, so the save stops before
        // anything is sent.
        d.printDec->setText("300");
        pressKey(dialog, Qt::Key_F4);
        EXPECT_EQ(platform.messages.last(), "匯率小數位列印: '300' 超出范围 (-128 至 127).");
        // Only the opening list and the branch list have been sent at this point. Every failed
        // check stopped locally.
        EXPECT_EQ(server.requests().size(), 2u);   // list, branch list: nothing sent yet
        d.printDec->setText("2");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        // Refused: the dialog comes back as it was left.
        EXPECT_EQ(platform.messages.last(), "名称已存在.");
        TForeignForm& d = currencyDialog(dialog);
        EXPECT_EQ(d.id->text(), "EUR");
        EXPECT_EQ(d.grid->cell(4, 2), "1,000");
        pressKey(dialog, Qt::Key_F4);
    });
    form.insertAction->execute();
    EXPECT_TRUE(script.finished());

    Foreign euro;
    euro.employee = dbReference<Employee>((oid_t)tellerOid);
    euro.id = "EUR";
    euro.name = "EURO";
    euro.isShow = true;
    euro.printDec = 2;
    // Central's block is 8.5, 8.7 and 8.6. Branch 13 keeps 1 and 1 and has 1,000 read as 1000. The
    // refused insert and the resent one must both match this.
    std::string expected = requestBytes(
        cmdInsert, gbk("Foreign") + foreignBytes(euro, {rates(central, 8.5, 8.7, 8.6), rates(13, 1, 1, 1000)}));
    auto requests = desk.requests();
    // The five requests are: the list, the branch list, the refused insert, the accepted insert
    // and the reload. The branch list is not asked for again on the second pass.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].bytes, requestBytes(cmdList, gbk("Branch")));
    EXPECT_EQ(requests[2].bytes, expected);
    EXPECT_EQ(requests[3].bytes, expected);
    EXPECT_EQ(requests[4].name(), "Foreign");

    // With no branch at all there is nothing to give rates for.
    form.branch->clear();
    form.insertAction->execute();
    EXPECT_EQ(platform.messages.last(), "请先设定分行.");
    EXPECT_EQ(desk.requests().size(), 5u);
}

TEST_F(CurrencyWindows, UpdateSendsBackExactlyTheBlocksItReadAndTheTellerChangesItsOwnRow) {
    setTeller(allRights, mongKok);
    CurrencyDesk desk;
    TForeignListForm& form = desk.form;
    desk.open();
    FakeServer& server = desk.server;

    // Three blocks while the client lists two branches: 13 came after its login.
    Foreign usd;
    usd.id = "2";
    usd.name = "USD";
    usd.version = 7;
    usd.isShow = true;
    usd.employee = dbReference<Employee>((oid_t)5);
    // Branch 13 is stored but not listed by this client, and 旺角 is third in the stored order.
    const std::vector<BranchExInfo> stored = {rates(central, 7.75, 7.85, 7.8, 5000), rates(13, 7.7, 7.9, 7.8),
                                              rates(mongKok, 7.72, 7.88, 7.8, 40)};
    server.answer(cmdGet, "Foreign", Answer::reply(int32Bytes(replyOk) + foreignBytes(usd, stored)));
    // The name of the last editor is read by its oid, 5, and shown as "Manager".
    server.answer(cmdGet, "Employee", Answer::reply(employeeReply(employeeRecord("MGR", "Manager", 1))));
    server.answer(cmdUpdate, "Foreign", Answer::reply(int32Bytes(replyOk)));
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(twoCurrencies)));
    // This is the value the platform types into the prompt opened by the header click below.
    platform.typed = {"7.71"};

    ModalScript script;
    script.then([&](QWidget& dialog) {
        TForeignForm& d = currencyDialog(dialog);
        EXPECT_EQ(d.grid->rowTexts(1), QStringList({"11", "中環", "7.75", "7.85", "7.8"}));
        // A branch the client does not know is shown with its oid in the name column.
        EXPECT_EQ(d.grid->rowTexts(2), QStringList({"13", "13", "7.7", "7.9", "7.8"}));
        EXPECT_EQ(d.grid->rowTexts(3), QStringList({"12", "旺角", "7.72", "7.88", "7.8"}));
        EXPECT_EQ(d.employee->text(), "Manager");
        // The teller of 旺角 selects and fills its own row only, whatever its place.
        EXPECT_EQ(d.editableRow, 3);
        EXPECT_FALSE(d.gridSelectCell(2, 1));
        EXPECT_TRUE(d.gridSelectCell(2, 3));
        EXPECT_FALSE(d.grid->model()->flags(d.grid->model()->index(0, 2)).testFlag(Qt::ItemIsEditable));
        EXPECT_TRUE(d.grid->model()->flags(d.grid->model()->index(2, 2)).testFlag(Qt::ItemIsEditable));
        // Clicking the buy column prompts for a value, starting from the first row's 7.75. The
        // typed 7.71 goes only into the teller's own row, and 中環 keeps 7.75.
        d.gridMouseDown(2);
        EXPECT_EQ(platform.prompts, QStringList{"请输入所有分行的买入:"});
        EXPECT_EQ(platform.inputStarts, QStringList{"7.75"});
        EXPECT_EQ(d.grid->cell(2, 1), "7.75");
        EXPECT_EQ(d.grid->cell(2, 3), "7.71");
        pressKey(dialog, Qt::Key_F4);
    });
    form.grid->setRow(2);
    form.updateAction->execute();
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();

    auto requests = desk.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].bytes, requestBytes(cmdGet, gbk("Foreign") + int32Bytes(102)));
    EXPECT_EQ(requests[2].bytes, requestBytes(cmdGet, gbk("Employee") + int32Bytes(5)));
    // The expected blocks are built without the balances that were read, 5000 and 40. Only 旺角's
    // buy rate changes, from 7.72 to 7.71. Branch 13's block goes back unchanged even though the
    // client does not list it.
    Foreign sent = usd;
    sent.employee = dbReference<Employee>((oid_t)tellerOid);
    EXPECT_EQ(requests[3].bytes,
              requestBytes(cmdUpdate, gbk("Foreign") + int32Bytes(102) +
                                          foreignBytes(sent, {rates(central, 7.75, 7.85, 7.8), rates(13, 7.7, 7.9, 7.8),
                                                              rates(mongKok, 7.71, 7.88, 7.8)})));

    // A stale version ends the update with its message.
    server.answer(cmdGet, "Foreign", Answer::reply(int32Bytes(replyOk) + foreignBytes(usd, stored)));
    server.answer(cmdGet, "Employee", Answer::reply(employeeReply(employeeRecord("MGR", "Manager", 1))));
    // A version mismatch ends the update with its message and no list reload. That makes the total
    // 8: the 5 earlier requests, then the get, the employee and the refused update.
    server.answer(cmdUpdate, "Foreign", Answer::reply(int32Bytes(replyVersionMismatch)));
    script.then([](QWidget& dialog) { pressKey(dialog, Qt::Key_F4); });
    form.updateAction->execute();
    EXPECT_EQ(platform.messages, QStringList{"版本错误, 这资料已被其他用户更改了."});
    EXPECT_EQ(desk.requests().size(), 8u);
}

TEST_F(CurrencyWindows, AFlagIsSentAsJpegAndComesBackAsAPicture) {
    CurrencyDesk desk;
    desk.open();
    QImage flag(40, 30, QImage::Format_RGB32);
    flag.fill(Qt::red);
    // The picture is saved as BMP on disk. The dialog must send it as JPEG.
    ASSERT_TRUE(flag.save(QString::fromStdString(folder.file("flag.bmp").string()), "BMP"));
    desk.server.answer(cmdList, "Branch", Answer::reply(branchListReply({{central, "01", "01"}})));
    desk.server.answer(cmdInsert, "Foreign", Answer::reply(int32Bytes(104)));
    desk.server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(twoCurrencies)));
    // The first file offered is a .txt, which the dialog ignores. The second click gets the .bmp.
    platform.files = {QString::fromStdString(folder.file("flag.txt").string()),
                      QString::fromStdString(folder.file("flag.bmp").string())};
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TForeignForm& d = currencyDialog(dialog);
        typeText(*d.name, "FLAG");
        d.imageButtonClick();   // another extension changes nothing
        EXPECT_TRUE(d.image->picture().isNull());
        d.imageButtonClick();
        EXPECT_EQ(d.image->picture().size(), QSize(40, 30));
        pressKey(dialog, Qt::Key_F4);
    });
    desk.form.insertAction->execute();
    ASSERT_TRUE(script.finished());
    auto requests = desk.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The name string at the start of the payload is skipped before the currency record is read.
    RecordedRequest::Reader in = requests[2].reader();
    in->str();
    Foreign sent;
    readForeign(sent, *in);
    ASSERT_GT(sent.image.size(), 2);
    QImage back;
    // If the image decodes as JPEG at the same size, the BMP was converted before it was sent.
    EXPECT_TRUE(ui::decodeJpeg(QByteArray(reinterpret_cast<const char*>(sent.image.get()), sent.image.size()), back));
    EXPECT_EQ(back.size(), QSize(40, 30));

    // And shown again from the stored JPEG.
    TForeignForm shown;
    shown.setForeign(sent);
    EXPECT_EQ(shown.image->picture().size(), QSize(40, 30));
    // Removing the picture leaves an empty image in the record read from the dialog.
    shown.deleteImageButtonClick();
    Foreign none;
    shown.getForeign(none);
    EXPECT_EQ(none.image.size(), 0);
}

TEST_F(CurrencyWindows, TheMainWindowOpensTheRealWindows) {
    CurrencyDesk desk;
    ui::ComboBox branches;
    branches.addItems({"中環", "旺角"});
    branches.setItemIndex(1);
    desk.server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(twoCurrencies)));
    // An empty adjustment list is a count of 0 followed by the empty closing string that
    // adjListReply also writes.
    desk.server.answer(cmdList, "ForeignAdj", Answer::reply(int32Bytes(0) + gbk("")));
    QStringList seen;
    ModalScript script;
    script.then([&](QWidget& dialog) {
        seen << dialog.windowTitle();
        pressKey(dialog, Qt::Key_Escape);
    });
    script.then([&](QWidget& dialog) {
        seen << dialog.windowTitle();
        pressKey(dialog, Qt::Key_Escape);
    });
    // Each window opens modally, so each needs its own step in the script. Escape closes it, and
    // its title is recorded.
    deskWindows().foreignList(nullptr, &desk.connection, branches);
    deskWindows().foreignAdjList(nullptr, &desk.connection, branches);
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(seen, QStringList({"外幣列表", "外幣調整列表"}));
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
}

// ---- Stock adjustments --------------------------------------------------------------------

namespace {

// Each row holds the text columns as the server sends them. The oid goes out as text and the date
// is added by adjListReply.
struct AdjRow {
    int4 oid;
    const char* branch;
    const char* id;
    const char* name;
    const char* cancelled;
    const char* amount;
};

// Writes the count, then each row's oid as text, a fixed stamp for 1 March 2024 9:00 (shown as
// 01/03/2024), and the five text fields in GBK. It ends with an empty string.
std::string adjListReply(const std::vector<AdjRow>& rows) {
    BufferWireWriter w;
    w.int32((int4)rows.size());
    for (const AdjRow& r : rows) {
        w.str(std::to_string(r.oid).c_str());
        w.int32(dateTimeToStamp({2024, 3, 1, 9, 0, 0}));
        for (const char* t : {r.branch, r.id, r.name, r.cancelled, r.amount}) w.str(toGbk(t).c_str());
    }
    w.str("");
    return w.out;
}

const std::vector<AdjRow> twoAdjustments = {{501, "中環", "2", "美元 USD", "否", "1,000.00"},
                                            {502, "旺角", "1", "港幣 HKD", "否", "-500.00"}};

struct AdjustmentDesk {
    AdjustmentDesk() {
        EXPECT_TRUE(connection.connect(server.address()));
        form.connection = &connection;
        form.setMainBranches({"中環", "旺角"});
        // The list answer is queued before show, because opening the window lists the adjustments
        // at once.
        server.answer(cmdList, "ForeignAdj", Answer::reply(adjListReply(twoAdjustments)));
        form.show();
    }
    std::vector<RecordedRequest> requests() const { return server.requests(); }

    FakeServer server;
    ServerConnection connection;
    TForeignAdjListForm form;
};

// This is a list request with the from and to stamps the window sends, the condition text and a
// trailing 0. Only the condition changes from one expectation to the next.
std::string adjListRequest(const char* condition) {
    return requestBytes(cmdList, gbk("ForeignAdj") + int32Bytes(dateTimeToStamp({2023, 3, 5, 0, 0, 0})) +
                                     int32Bytes(dateTimeToStamp({2024, 3, 5, 23, 59, 59})) + gbk(condition) +
                                     int32Bytes(0));
}

TForeignAdjForm& adjustmentDialog(QWidget& dialog) {
    auto* form = qobject_cast<TForeignAdjForm*>(&dialog);
    EXPECT_NE(form, nullptr);
    return *form;
}

}  // namespace

TEST_F(CurrencyWindows, TheAdjustmentListFiltersCancelsInPlaceAndShowsOneReadOnly) {
    AdjustmentDesk desk;
    TForeignAdjListForm& form = desk.form;
    // The first list leaves out cancelled adjustments.
    EXPECT_EQ(desk.requests()[0].bytes, adjListRequest(" and cancel=false"));
    EXPECT_EQ(form.grid->rowTexts(2), QStringList({"502", "01/03/2024", "旺角", "1", "港幣 HKD", "否", "-500.00"}));
    EXPECT_EQ(form.selectedRow(), 0);
    EXPECT_EQ(form.totalRecord->text(), "总数: 2");

    // Nothing chosen: nothing to show or cancel.
    form.updateAction->execute();
    form.deleteButton->click();
    EXPECT_EQ(platform.messages, QStringList({"请先选择资料.", "请先选择资料."}));
    platform.messages.clear();

    desk.server.answer(cmdList, "ForeignAdj", Answer::reply(adjListReply(twoAdjustments)));
    // The id filter is put into the condition in upper case with its quote doubled, so o'1 becomes
    // '%O''1%'. The box is then cleared.
    typeText(*form.foreignId, "o'1");
    pressKeyOn(*form.foreignId, Qt::Key_Return);
    EXPECT_EQ(form.foreignId->text(), "");
    EXPECT_EQ(desk.requests().back().bytes, adjListRequest(" and foreign.id like '%O''1%' and cancel=false"));
    desk.server.answer(cmdList, "ForeignAdj", Answer::reply(adjListReply(twoAdjustments)));
    // Down moves the branch combo to 中環, whose oid 11 goes into the condition. The id filter
    // cleared above is left out.
    pressKeyOn(*form.branch, Qt::Key_Down);
    EXPECT_EQ(desk.requests().back().bytes, adjListRequest("and branch=11 and cancel=false"));

    // Cancel: asked, sent with the employee, marked in place; a second time nothing.
    form.grid->setRow(1);
    desk.server.answer(cmdDelete, "ForeignAdj", Answer::reply(int32Bytes(replyOk)));
    // The platform answers yes to the cancel question.
    platform.answers = {true};
    size_t before = desk.requests().size();
    form.deleteButton->click();
    EXPECT_EQ(platform.questions, QStringList{"注销 '美元 USD'?"});
    // The cancel sends the adjustment's oid, 501, and the teller's oid.
    EXPECT_EQ(desk.requests().back().bytes,
              requestBytes(cmdDelete, gbk("ForeignAdj") + int32Bytes(501) + int32Bytes(tellerOid)));
    // The row is marked as cancelled in place, with no reload. Only one request was added.
    EXPECT_EQ(form.grid->cell(adjustment_column::cancelled, 1), "是");
    EXPECT_EQ(desk.requests().size(), before + 1);
    // Clicking again on a row that is already cancelled asks nothing and sends nothing.
    form.deleteButton->click();
    EXPECT_EQ(platform.questions.size(), 1);
    EXPECT_EQ(desk.requests().size(), before + 1);
    // Refused: said so, row unchanged.
    form.grid->setRow(2);
    // When the server refuses, the message names the currency and the cancelled column keeps its
    // old value.
    desk.server.answer(cmdDelete, "ForeignAdj", Answer::reply(int32Bytes(replyFailed)));
    form.deleteButton->click();
    EXPECT_EQ(platform.messages, QStringList{"无法注销 '港幣 HKD'"});
    EXPECT_EQ(form.grid->cell(adjustment_column::cancelled, 2), "否");

    // View of an adjustment of a branch this client does not list: an empty combo.
    ForeignAdj stored;
    stored.transDate = dbDateTime(dateTimeToStamp({2024, 3, 1, 9, 0, 0}));
    stored.amount = 1234.5;
    // Branch 77 is not among the client's branches, so the view shows an empty combo with no item
    // chosen.
    stored.branch = dbReference<Branch>((oid_t)77);
    stored.foreign = dbReference<Foreign>((oid_t)101);
    desk.server.answer(cmdGet, "ForeignAdj", Answer::reply(recordReply(stored, writeForeignAdj)));
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TForeignAdjForm& d = adjustmentDialog(dialog);
        EXPECT_TRUE(d.isViewMode());
        EXPECT_FALSE(d.saveButton->isVisible());
        EXPECT_FALSE(d.selectButton->isVisible());
        EXPECT_EQ(d.amount->text(), "1,234.5");
        // The viewed amount is read only, not greyed; the fixed branch and date keep their ink.
        EXPECT_TRUE(d.amount->isEnabled());
        EXPECT_TRUE(d.amount->isReadOnly());
        // The branch and date are disabled, but their disabled text colour is the active one, so
        // the values read as plainly as the amount.
        for (QWidget* fixed : {static_cast<QWidget*>(d.branch), static_cast<QWidget*>(d.transDate)}) {
            EXPECT_EQ(fixed->palette().color(QPalette::Disabled, QPalette::Text),
                      fixed->palette().color(QPalette::Active, QPalette::Text));
        }
        EXPECT_EQ(d.foreignName->text(), "港幣 HKD");
        EXPECT_EQ(d.branch->count(), 0);
        EXPECT_EQ(d.branch->itemIndex(), -1);
        pressKey(dialog, Qt::Key_F4);   // nothing to save
        pressKey(dialog, Qt::Key_Escape);
    });
    form.updateAction->execute();
    EXPECT_TRUE(script.finished());
    // If the record cannot be read, the view does not open and this message is shown.
    desk.server.answer(cmdGet, "ForeignAdj", Answer::reply(int32Bytes(replyFailed)));
    form.updateAction->execute();
    EXPECT_EQ(platform.messages.last(), "无法更改.");
}

TEST_F(CurrencyWindows, AnAdjustmentIsCheckedBeforeItIsSent) {
    setTeller(allRights, mongKok);
    AdjustmentDesk desk;
    FakeServer& server = desk.server;
    // The currency comes from the currency list as a picker, at the teller's branch.
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(twoCurrencies)));
    server.answer(cmdInsert, "ForeignAdj", Answer::reply(int32Bytes(replyFailed)));
    server.answer(cmdInsert, "ForeignAdj", Answer::reply(int32Bytes(600)));
    server.answer(cmdList, "ForeignAdj", Answer::reply(adjListReply(twoAdjustments)));
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TForeignAdjForm& d = adjustmentDialog(dialog);
        EXPECT_EQ(d.windowTitle(), "外幣調整");
        EXPECT_EQ(d.branch->currentText(), "旺角");
        EXPECT_FALSE(d.branch->isEnabled());
        EXPECT_EQ(d.employee->text(), "Teller");
        // The balance stays hidden until a currency is chosen.
        EXPECT_TRUE(d.balance->isHidden());
        pressKey(dialog, Qt::Key_F4);
        // Saving with no currency chosen stops with a message.
        EXPECT_EQ(platform.messages.last(), "未选择货品.");
        // From the next pass of the event loop, where the script's next step finds it.
        QTimer::singleShot(0, &d, [&d] { d.selectButtonClick(); });
    });
    script.then([&](QWidget& picker) {
        auto* list = qobject_cast<TForeignListForm*>(&picker);
        ASSERT_NE(list, nullptr);
        // Opened as a picker, the list cannot manage currencies and cannot change branch.
        EXPECT_FALSE(list->managing());
        EXPECT_FALSE(list->branch->isEnabled());
        EXPECT_EQ(list->branch->currentText(), "旺角");
        // Row 2 is USD, oid 102. Choosing it fills the currency's number and its balance of
        // 5,000.0.
        list->grid->setRow(2);
        pressKeyOn(*list->grid, Qt::Key_Return);
    });
    script.then([&](QWidget& dialog) {
        TForeignAdjForm& d = adjustmentDialog(dialog);
        EXPECT_EQ(d.foreignOid, 102);
        EXPECT_EQ(d.foreignId->text(), "2");
        EXPECT_EQ(d.balance->text(), "5,000.0");
        EXPECT_FALSE(d.balance->isHidden());
        // Zero in either form, a blank and non-numeric text are all rejected before sending.
        for (const char* bad : {"0", "0.00", "", "abc"}) {
            d.amount->setText(bad);
            pressKey(dialog, Qt::Key_F4);
            EXPECT_EQ(platform.messages.last(), "金额错误.") << bad;
        }
        // A negative amount is valid and is sent as a decrease.
        d.amount->setText("-500");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        EXPECT_EQ(platform.messages.last(), "无法加入.");
        EXPECT_EQ(adjustmentDialog(dialog).amount->text(), "-500");
        pressKey(dialog, Qt::Key_F4);
    });
    desk.form.insertAction->execute();
    EXPECT_TRUE(script.finished());

    auto requests = desk.requests();
    // The five requests are: the opening list, the currency list, the refused insert, the accepted
    // insert and the reload.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].bytes, requestBytes(cmdList, gbk("Foreign") + int32Bytes(mongKok)));
    RecordedRequest::Reader in = requests[2].reader();
    in->str();
    ForeignAdj sent;
    readForeignAdj(sent, *in);
    EXPECT_EQ(sent.amount, -500);
    EXPECT_EQ(sent.foreign.getOid(), 102u);
    EXPECT_EQ(sent.branch.getOid(), (oid_t)mongKok);
    EXPECT_EQ(sent.employee.getOid(), (oid_t)tellerOid);
    EXPECT_FALSE(sent.cancel);
    // After the refusal the same record is sent again, unchanged.
    EXPECT_EQ(requests[3].bytes, requests[2].bytes);
    EXPECT_EQ(requests[4].name(), "ForeignAdj");
}

TEST_F(CurrencyWindows, PrintsTheListsAndTheDialogsWithoutTheirButtons) {
    auto pageTexts = [](desk::TPrintPreviewForm& preview) {
        QStringList printed;
        for (const ui::PrintOp& op : preview.GmPreview1->document().page(0).ops) {
            if (op.kind == ui::PrintOp::Kind::Text) printed << op.text;
        }
        return printed;
    };
    CurrencyDesk desk;
    desk.open();
    QStringList printed;
    // This starts outside any column index, so the check below fails if capture never ran.
    int leftAligned = -2;
    ModalScript script;
    auto capture = [&](QWidget& dialog) {
        auto* preview = qobject_cast<desk::TPrintPreviewForm*>(&dialog);
        ASSERT_NE(preview, nullptr);
        printed = pageTexts(*preview);
        leftAligned = preview->leftAlignedColumns;
        preview->Button1->click();
    };
    script.then(capture);
    // F11 on the grid prints the list into the preview that capture reads.
    pressKeyOn(*desk.form.grid, Qt::Key_F11);
    ASSERT_TRUE(script.finished());
    for (const char* text : {"KESTO LTD", "外幣列表", "总数: 2", "美元 USD", "5,000.0"}) {
        EXPECT_TRUE(printed.contains(QString::fromUtf8(text))) << text;
    }
    EXPECT_EQ(leftAligned, foreign_column::sell);

    // The dialog on paper: its values, not its buttons.
    TForeignAdjForm dialog;
    // The dialog is filled and printed directly, with no server behind it.
    dialog.setBranches({"中環"}, 0);
    dialog.setCurrency(102, "2", "美元 USD", "5,000.0");
    dialog.amount->setText("-500");
    script.then(capture);
    dialog.printActionExecute();
    ASSERT_TRUE(script.finished());
    for (const char* text : {"外幣調整表格", "美元 USD", "-500", "中環"}) {
        EXPECT_TRUE(printed.contains(QString::fromUtf8(text))) << text;
    }
    // The save button's caption does not appear on the page, and the action panel is visible again
    // after printing.
    EXPECT_FALSE(printed.contains("儲存 F4"));
    EXPECT_FALSE(dialog.actionPanel->isHidden());

    // An empty adjustment list has nothing to print.
    FakeServer server;
    ServerConnection connection;
    ASSERT_TRUE(connection.connect(server.address()));
    server.answer(cmdList, "ForeignAdj", Answer::reply(int32Bytes(0) + gbk("")));
    TForeignAdjListForm list;
    list.connection = &connection;
    list.show();
    // An empty list opens no preview, only the message.
    pressKeyOn(*list.grid, Qt::Key_F10);
    EXPECT_EQ(platform.messages, QStringList{"没有资料."});
}
