// The currency and stock adjustment windows against the real KestoServer: a currency with
// its flag and the rates of two branches, its stock adjusted and an adjustment cancelled;
// rates kept right after another client added a branch; and every request of the windows
// served to an employee holding only the right that opens them.
#include "client/currencies/foreign_adj_form.h"
#include "client/currencies/foreign_adj_list.h"
#include "client/currencies/foreign_form.h"
#include "client/currencies/foreign_list.h"
#include "client/currencies/foreign_rates.h"
#include "client/session/client_globals.h"
#include "client/session/session.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/real_server.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/image.h"
#include "ui/support/modal.h"
#include "ui/support/print.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using namespace testing_desk;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

namespace col = foreign_column;

// Passed to every ModalScript that the tests build, so all scripted dialogs share one value.
constexpr int scriptMs = 20000;

// A connection of another PC, for what a test prepares or checks behind the windows.
struct Backstage {
    // Logs in as ADMIN on a connection apart from the counter's. What it inserts or reads
    // therefore goes around the windows under test, and never through their state.
    explicit Backstage(const RealServer& server) {
        LoginResult login = logIn(connection, server.address(), 0, "ADMIN", defaultAdminPassword);
        EXPECT_EQ(login.outcome, LoginResult::accepted);
    }

    // Sends one insert of `table` with the fields that `record` writes. The status is returned as
    // it stands: callers treat a value at or above replyOk as success and use it as the new
    // record's oid, which later compares equal to stored branch oids.
    int4 insert(const char* table, const std::function<void(Request&)>& record) {
        Request request(cmdInsert, table);
        record(request);
        return statusOf(connection.call(request));
    }
    int4 addBranch(const char* name, const char* id) {
        // The GBK text is held in a local because branch.name keeps only its c_str pointer. That
        // pointer must stay valid until insert has written the record.
        const std::string text = toGbk(name);
        Branch branch;
        branch.name = text.c_str();
        branch.id = id;
        return insert("Branch", [&](Request& r) { writeBranch(branch, r); });
    }
    int4 addEmployee(const char* id, int4 permission, int4 branch) {
        Employee employee;
        employee.id = id;
        // The name repeats the id, and every employee gets the password "PW", which the Counter
        // logins in the tests type back.
        employee.name = id;
        employee.password = "PW";
        employee.permission = permission;
        employee.branch = dbReference<Branch>((oid_t)branch);
        return insert("Employee", [&](Request& r) { writeEmployee(employee, r); });
    }
    // The currency and its rate blocks as stored.
    struct Stored {
        Owned<Foreign> currency;
        std::vector<BranchExInfo> blocks;
    };
    // Asks for one currency by oid. The reply carries the currency record first and then its rate
    // blocks, so they are read in that order.
    Stored currency(int4 oid) {
        Request request(cmdGet, "Foreign");
        request.int32(oid);
        Reply reply = connection.call(request);
        EXPECT_EQ(statusOf(reply), replyOk);
        Stored stored{reply.record(readForeign), {}};
        stored.blocks = readRateBlocks(reply);
        return stored;
    }
    // The oid of the currency whose `column` (number or name) reads `text`.
    int4 currencyOid(int4 branch, int column, const char* text) {
        Request request(cmdList, "Foreign");
        request.int32(branch);
        Reply reply = connection.call(request);
        ListRows rows = readListReply(ListShape::untilEmpty, reply, readForeignCells);
        for (const QStringList& row : rows.rows) {
            if (row[column] == text) return row[col::oid].toInt();
        }
        return 0;
    }

    ServerConnection connection;
};

// The counter PC: logged in as `id`, with the globals of its login and its branch combo.
struct Counter {
    // Sets the process-wide globals the windows read: currentEmployee, currentEmployeeName and
    // branchOids. branchOids is filled in the server's branch order, in step with the combo's
    // items. The combo is left on its first item.
    Counter(const RealServer& server, const char* id, const char* password) {
        LoginResult login = logIn(connection, server.address(), 0, id, password);
        EXPECT_EQ(login.outcome, LoginResult::accepted) << server.log();
        EXPECT_TRUE(fetchEmployee(connection, login.employeeOid, currentEmployee));
        currentEmployeeName = windowText(currentEmployee->name);
        branchOids.clear();
        for (const BranchRow& row : fetchBranchList(connection)) {
            branchOids.push_back(row.oid);
            branches.addItem(row.name);
        }
        branches.setItemIndex(0);
    }
    // Clears the globals again, so a later Counter in the same test, such as the second login of
    // the rights test, starts from none of this one's state.
    ~Counter() {
        branchOids.clear();
        currentEmployee = Owned<Employee>();
        currentEmployeeName.clear();
    }
    QStringList names() const { return comboItems(branches); }

    ServerConnection connection;
    ui::ComboBox branches;
};

// Row 0 of the grids is skipped as the header, so 0 serves as "not found" and callers assert a row
// above 0.
int rowOf(const ui::StringGrid& grid, int column, const QString& text) {
    for (int row = 1; row < grid.rowCount(); row++) {
        if (grid.cell(column, row) == text) return row;
    }
    return 0;
}

template <class T>
T& dialogAs(QWidget& dialog) {
    auto* form = qobject_cast<T*>(&dialog);
    EXPECT_NE(form, nullptr) << dialog.metaObject()->className();
    return *form;
}

// In a dialog of an adjustment: the currency `id` through the picker, then `amount`.
void chooseAndType(ModalScript& script, const char* id, const char* amount) {
    // From the next pass of the event loop, where the script's next step finds the picker.
    script.then([](QWidget& dialog) {
        auto& d = dialogAs<TForeignAdjForm>(dialog);
        QTimer::singleShot(0, &d, [&d] { d.selectButtonClick(); });
    });
    // The picker lists the currencies. The row whose id column reads `id` is picked by
    // double-click, which closes the picker and returns to the adjustment dialog.
    script.then([id](QWidget& picker) {
        auto& list = dialogAs<TForeignListForm>(picker);
        int row = rowOf(*list.grid, col::id, id);
        ASSERT_GT(row, 0);
        list.grid->setRow(row);
        list.gridDblClick();
    });
    // Third step, back in the adjustment dialog: the amount is typed and F4 submits it.
    script.then([amount](QWidget& dialog) {
        dialogAs<TForeignAdjForm>(dialog).amount->setText(amount);
        pressKey(dialog, Qt::Key_F4);
    });
}

// Each test starts its own RealServer; the fixture gives it a client folder and the faked platform
// that records messages, questions and file choices.
class ForeignProcess : public ::testing::Test {
  protected:
    // The server stamps adjustments with its own clock, which the list's dates must take in.
    ForeignProcess() { platform.clock = QDateTime::currentDateTime(); }

    ClientFolder folder;
    DeskPlatform platform;
};

}  // namespace

// Flow: a second branch is added behind the windows; EUR is created with two rate rows and a flag;
// its stock goes +1000, then -500, with -501 refused; the -500 is cancelled once and the second
// cancel does nothing.
TEST_F(ForeignProcess, ACurrencyWithAFlagAndTwoBranchesIsAdjustedAndAnAdjustmentCancelled) {
    RealServer server;
    Backstage backstage(server);
    const int4 mongKok = backstage.addBranch("旺角", "02");
    ASSERT_GE(mongKok, replyOk);
    Counter counter(server, "ADMIN", defaultAdminPassword);
    // The second branch was added before this login, so the counter sees both branches in the
    // order they were stored.
    ASSERT_EQ(counter.names(), QStringList({"中環", "旺角"}));
    // branchOids was filled by the Counter in the same order as names(), so index 0 is 中環.
    const int4 central = branchOids[0];

    QImage flag(60, 40, QImage::Format_RGB32);
    flag.fill(Qt::blue);
    const QString flagFile = QString::fromStdString(folder.file("EUR.BMP").string());
    ASSERT_TRUE(flag.save(flagFile, "BMP"));
    // The flag button takes its file from platform.files, so the dialog receives this 60×40 BMP.
    platform.files = {flagFile};

    TForeignListForm list;
    list.connection = &counter.connection;
    list.setMainBranches(counter.names());
    list.show();
    ModalScript script(scriptMs);
    script.then([](QWidget& dialog) {
        auto& d = dialogAs<TForeignForm>(dialog);
        typeText(*d.id, "EUR");
        typeText(*d.name, "EURO");
        d.imageButtonClick();
        // Column 0 of each rate row is written back unchanged. Only the branch name and the three
        // rates are replaced.
        d.grid->setRowTexts(1, {d.grid->cell(0, 1), "中環", "8.5", "8.7", "8.6"});
        d.grid->setRowTexts(2, {d.grid->cell(0, 2), "旺角", "8.4", "8.8", "8.6"});
        pressKey(dialog, Qt::Key_F4);
    });
    list.insertAction->execute();
    ASSERT_TRUE(script.finished());
    ASSERT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    int row = rowOf(*list.grid, col::id, "EUR");
    ASSERT_GT(row, 0);
    // From the name on, the list shows the first branch's three rates and a balance of 0. Those
    // are 中環's values, not 旺角's.
    EXPECT_EQ(list.grid->rowTexts(row).mid(2), QStringList({"EURO", "8.5", "8.7", "8.6", "0"}));

    const int4 euro = list.rowOid(row);
    Backstage::Stored stored = backstage.currency(euro);
    // One rate block per branch, stored in branch order, each with a balance of 0 until the first
    // adjustment.
    ASSERT_EQ(stored.blocks.size(), 2u);
    EXPECT_EQ((int4)stored.blocks[0].branch.getOid(), central);
    EXPECT_EQ((int4)stored.blocks[1].branch.getOid(), mongKok);
    EXPECT_EQ(stored.blocks[1].buy, 8.4);
    EXPECT_EQ(stored.blocks[0].balance, 0);
    EXPECT_EQ(stored.blocks[1].balance, 0);
    const dbByteArray& image = stored.currency->image;
    // The stored flag is checked by its first two bytes and not by the BMP's size. This shows the
    // saved image is not the file's bytes as they were picked.
    ASSERT_GT(image.size(), 2);
    EXPECT_EQ((unsigned char)image[0], 0xFF);
    EXPECT_EQ((unsigned char)image[1], 0xD8);

    // Shown again on update with its flag and both branches' rates.
    list.grid->setRow(row);
    script.then([](QWidget& dialog) {
        auto& d = dialogAs<TForeignForm>(dialog);
        EXPECT_EQ(d.image->picture().size(), QSize(60, 40));
        EXPECT_EQ(d.grid->rowTexts(2).mid(1), QStringList({"旺角", "8.4", "8.8", "8.6"}));
        // The employee field shows currentEmployeeName, which the Counter set at login.
        EXPECT_EQ(d.employee->text(), currentEmployeeName);
        pressKey(dialog, Qt::Key_Escape);
    });
    list.updateAction->execute();
    ASSERT_TRUE(script.finished());

    // +1000 at 中環 from the currency list.
    list.grid->setRow(row);
    script.then([](QWidget& dialog) {
        auto& d = dialogAs<TForeignAdjForm>(dialog);
        // Opened from the currency list, the adjustment dialog comes preset with the list's
        // branch, the selected currency and its current balance.
        EXPECT_EQ(d.branch->currentText(), "中環");
        EXPECT_EQ(d.foreignId->text(), "EUR");
        EXPECT_EQ(d.balance->text(), "0");
        d.amount->setText("1000");
        pressKey(dialog, Qt::Key_F4);
    });
    list.adjustButton->click();
    ASSERT_TRUE(script.finished());
    // The list re-reads the row after the adjustment; the balance shows with a thousands separator
    // and two decimals.
    EXPECT_EQ(list.grid->cell(col::balance, rowOf(*list.grid, col::id, "EUR")), "1,000.00");

    // -500, then more than the stock, from the adjustment list.
    TForeignAdjListForm adjustments;
    adjustments.connection = &counter.connection;
    adjustments.setMainBranches(counter.names());
    adjustments.show();
    chooseAndType(script, "EUR", "-500");
    adjustments.insertAction->execute();
    ASSERT_TRUE(script.finished());
    // 1000 - 500 leaves 500 at 中環, read straight from the server.
    EXPECT_EQ(backstage.currency(euro).blocks[0].balance, 500);
    // -501 is one more than the 500 in stock. The server refuses it, the message is shown, and the
    // dialog stays open with the amount still typed, so the next step closes it.
    chooseAndType(script, "EUR", "-501");
    script.then([&](QWidget& dialog) {
        EXPECT_EQ(platform.messages, QStringList{"无法加入."});
        EXPECT_EQ(dialogAs<TForeignAdjForm>(dialog).amount->text(), "-501");
        pressKey(dialog, Qt::Key_Escape);
    });
    adjustments.insertAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(backstage.currency(euro).blocks[0].balance, 500);
    // Header plus the two adjustments that were accepted, +1000 and -500. The refused -501 left no
    // row.
    ASSERT_EQ(adjustments.grid->rowCount(), 3);
    const int minus = rowOf(*adjustments.grid, adjustment_column::amount, "-500.00");
    ASSERT_GT(minus, 0);

    // Cancelling the -500 gives the stock back; a second cancel asks and sends nothing.
    platform.messages.clear();
    adjustments.grid->setRow(minus);
    adjustments.deleteButton->click();
    EXPECT_EQ(platform.questions, QStringList{"注销 'EURO'?"});
    EXPECT_EQ(adjustments.grid->cell(adjustment_column::cancelled, minus), "是");
    // Cancelling the -500 returns it to stock: 500 + 500 = 1000.
    EXPECT_EQ(backstage.currency(euro).blocks[0].balance, 1000);
    adjustments.deleteButton->click();
    // Still one question: a row already marked cancelled is neither asked about again nor sent.
    EXPECT_EQ(platform.questions.size(), 1);
    EXPECT_EQ(backstage.currency(euro).blocks[0].balance, 1000);
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();

    // The list's branch filter and the cancelled ones.
    adjustments.branch->setItemIndex(2);
    adjustments.searchButton->click();
    // Branch item 2 has no adjustments, so only the header row is left.
    EXPECT_EQ(adjustments.grid->rowCount(), 1);
    adjustments.branch->setItemIndex(1);
    adjustments.cancel->setChecked(false);
    adjustments.searchButton->click();
    // With branch item 1 and the cancel box unchecked, the list keeps only one row, the cancelled
    // -500.
    ASSERT_EQ(adjustments.grid->rowCount(), 2);
    EXPECT_EQ(adjustments.grid->cell(adjustment_column::amount, 1), "-500.00");
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
}

// The counter logs in knowing two branches, and a third is added afterwards. Editing USD must
// still keep every branch's rate block right, and a new currency must still get a block for all
// three.
TEST_F(ForeignProcess, AfterAnotherClientAddedABranchEveryRateStaysRight) {
    RealServer server;
    Backstage backstage(server);
    const int4 mongKok = backstage.addBranch("旺角", "02");
    ASSERT_GE(mongKok, replyOk);
    // The teller of 中環 logs in while there are two branches; then a third comes.
    Counter counter(server, RealServer::tellerId, RealServer::tellerPassword);
    const int4 central = branchOids[0];
    const int4 newBranch = backstage.addBranch("新店", "03");
    ASSERT_GE(newBranch, replyOk);
    // USD is found by id "2" in 中環's list; its block in every branch reads 7.75 / 7.85 / 7.8, with
    // a balance of 5000 at 中環.
    const int4 usd = backstage.currencyOid(central, col::id, "2");

    TForeignListForm list;
    list.connection = &counter.connection;
    list.setMainBranches(counter.names());
    list.show();
    // The rate typed in after the grid is clicked is taken from platform.typed.
    platform.typed = {"7.7"};
    ModalScript script(scriptMs);
    script.then([&](QWidget& dialog) {
        auto& d = dialogAs<TForeignForm>(dialog);
        // Header plus three branches. The third is unknown to this client's combo, so its row
        // shows the branch's oid instead of a name.
        ASSERT_EQ(d.grid->rowCount(), 4);
        EXPECT_EQ(d.grid->cell(1, 1), "中環");
        EXPECT_EQ(d.grid->cell(1, 2), "旺角");
        EXPECT_EQ(d.grid->cell(1, 3), QString::number(newBranch));
        // A teller may edit only the row of their own branch, which is 中環 in row 1.
        EXPECT_EQ(d.editableRow, 1);
        // Clicking column 2 asks for the buy rate of the editable row and gets 7.7; the other
        // branches keep 7.75.
        d.gridMouseDown(2);
        EXPECT_EQ(d.grid->cell(2, 1), "7.7");
        EXPECT_EQ(d.grid->cell(2, 2), "7.75");
        EXPECT_EQ(d.grid->cell(2, 3), "7.75");
        pressKey(dialog, Qt::Key_F4);
    });
    list.grid->setRow(rowOf(*list.grid, col::id, "2"));
    list.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();

    Backstage::Stored stored = backstage.currency(usd);
    ASSERT_EQ(stored.blocks.size(), 3u);
    struct Expected {
        int4 branch;
        double buy;
        double balance;
    };
    // Only 中環's buy rate and balance differ; sell and sold stay the same in all three blocks, as
    // checked below.
    const Expected expected[] = {{central, 7.7, 5000}, {mongKok, 7.75, 0}, {newBranch, 7.75, 0}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ((int4)stored.blocks[i].branch.getOid(), expected[i].branch);
        EXPECT_EQ(stored.blocks[i].buy, expected[i].buy);
        EXPECT_EQ(stored.blocks[i].sell, 7.85);
        EXPECT_EQ(stored.blocks[i].sold, 7.8);
        EXPECT_EQ(stored.blocks[i].balance, expected[i].balance);
    }

    // A new currency of the stale client gets rates for all three branches.
    script.then([](QWidget& dialog) {
        auto& d = dialogAs<TForeignForm>(dialog);
        EXPECT_EQ(d.grid->rowCount(), 4);
        // By this second dialog, the third branch's row shows its name instead of its oid.
        EXPECT_EQ(d.grid->cell(1, 3), "新店");
        typeText(*d.name, "JPY");
        pressKey(dialog, Qt::Key_F4);
    });
    list.insertAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    int4 yen = backstage.currencyOid(central, col::name, "JPY");
    ASSERT_NE(yen, 0);
    EXPECT_EQ(backstage.currency(yen).blocks.size(), 3u);
}

TEST_F(ForeignProcess, EachWindowIsServedWithTheRightThatOpensItAlone) {
    RealServer server;
    Backstage backstage(server);
    // The server starts with a single branch, 中環, taken from the first row of its list.
    const int4 central = fetchBranchList(backstage.connection).at(0).oid;
    const int4 login = rightBits[rightLogin];
    // Each employee holds the login right plus exactly one currency right: SETUP gets the setup
    // right and ADJUST gets the adjustment right.
    ASSERT_GE(backstage.addEmployee("SETUP", login | rightBits[rightForeignSetup], central), replyOk);
    ASSERT_GE(backstage.addEmployee("ADJUST", login | rightBits[rightForeignAdj], central), replyOk);
    ModalScript script(scriptMs);
    {
        Counter counter(server, "SETUP", "PW");
        TForeignListForm list;
        list.connection = &counter.connection;
        list.setMainBranches(counter.names());
        list.show();
        // Header plus the two currencies the server starts with. The adjustment button is disabled
        // because SETUP lacks the adjustment right.
        EXPECT_EQ(list.grid->rowCount(), 3);
        EXPECT_FALSE(list.adjustButton->isEnabled());
        script.then([](QWidget& dialog) {
            typeText(*dialogAs<TForeignForm>(dialog).name, "CHF");
            pressKey(dialog, Qt::Key_F4);
        });
        list.insertAction->execute();
        ASSERT_TRUE(script.finished());
        int row = rowOf(*list.grid, col::name, "CHF");
        ASSERT_GT(row, 0);
        list.grid->setRow(row);
        script.then([](QWidget& dialog) {
            auto& d = dialogAs<TForeignForm>(dialog);
            EXPECT_EQ(d.employee->text(), "SETUP");
            // Column 2 of row 1 holds the buy rate of the first branch, the value the list then
            // shows in col::buy.
            d.grid->setCell(2, 1, "0.5");
            pressKey(dialog, Qt::Key_F4);
        });
        list.updateAction->execute();
        ASSERT_TRUE(script.finished());
        EXPECT_EQ(list.grid->cell(col::buy, rowOf(*list.grid, col::name, "CHF")), "0.5");
        list.grid->setRow(rowOf(*list.grid, col::name, "CHF"));
        list.deleteButton->click();
        // The delete sends the removal without a question to answer here, and the list is back to
        // its header and two currencies.
        EXPECT_EQ(list.grid->rowCount(), 3);
        EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    }
    {
        Counter counter(server, "ADJUST", "PW");
        TForeignAdjListForm list;
        list.connection = &counter.connection;
        list.setMainBranches(counter.names());
        list.show();
        // Adjusts currency id "1" by 250 through the picker; the dialog was opened from the
        // adjustment list, which needs only the adjustment right.
        chooseAndType(script, "1", "250");
        list.insertAction->execute();
        ASSERT_TRUE(script.finished());
        ASSERT_EQ(list.grid->rowCount(), 2);
        list.grid->setRow(1);
        script.then([](QWidget& dialog) {
            auto& d = dialogAs<TForeignAdjForm>(dialog);
            // Read back from the server, the amount shows one decimal place, and the employee and
            // branch are those of the ADJUST login.
            EXPECT_EQ(d.amount->text(), "250.0");
            EXPECT_EQ(d.employee->text(), "ADJUST");
            EXPECT_EQ(d.branch->currentText(), "中環");
            pressKey(dialog, Qt::Key_Escape);
        });
        list.updateAction->execute();
        ASSERT_TRUE(script.finished());
        list.deleteButton->click();
        // The cancel marks the row as cancelled without an error message.
        EXPECT_EQ(list.grid->cell(adjustment_column::cancelled, 1), "是");
        EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    }
}

// A teller of 旺角 who may set currencies and adjust stock: the server takes adjustments
// of 旺角 only, so the currency list offers one there and nowhere else; and a name longer
// than the server stores is named before anything is sent, instead of "名称已存在.".
TEST_F(ForeignProcess, ATellerOfOneBranchAdjustsThereOnlyAndATooLongNameIsNamed) {
    // The branch 旺角 is added before MK is created, so its oid can be given as the employee's
    // branch.
    RealServer server;
    Backstage backstage(server);
    const int4 mongKok = backstage.addBranch("旺角", "02");
    ASSERT_GE(mongKok, replyOk);
    const int4 rights = rightBits[rightLogin] | rightBits[rightForeignSetup] | rightBits[rightForeignAdj];
    ASSERT_GE(backstage.addEmployee("MK", rights, mongKok), replyOk);
    Counter counter(server, "MK", "PW");
    TForeignListForm list;
    list.connection = &counter.connection;
    list.setMainBranches(counter.names());
    list.show();
    // The currency list opens on the teller's own branch, 旺角, and adjustments are offered there.
    ASSERT_EQ(list.branch->currentText(), "旺角");
    const int hkd = rowOf(*list.grid, col::id, "1");
    ASSERT_GT(hkd, 0);
    EXPECT_TRUE(list.adjustButton->isEnabled());
    ModalScript script(scriptMs);
    list.grid->setRow(hkd);
    script.then([](QWidget& dialog) {
        auto& d = dialogAs<TForeignAdjForm>(dialog);
        EXPECT_EQ(d.branch->currentText(), "旺角");
        d.amount->setText("300");
        pressKey(dialog, Qt::Key_F4);
    });
    list.adjustButton->click();
    ASSERT_TRUE(script.finished());
    // The +300 was taken at 旺角, so the list shows a balance of 300.00 for HKD there.
    EXPECT_EQ(list.grid->cell(col::balance, rowOf(*list.grid, col::id, "1")), "300.00");

    // 中環, picked in the list: no adjustment is offered there.
    pressKeyOn(*list.branch, Qt::Key_Up);
    ASSERT_EQ(list.branch->currentText(), "中環");
    // (Offered, the dialog would come back after every refusal, and the test never end.)
    ASSERT_FALSE(list.adjustButton->isEnabled());
    list.grid->setRow(rowOf(*list.grid, col::id, "1"));
    // With the button disabled, the click opens no dialog and adds no message.
    list.adjustButton->click();
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    pressKeyOn(*list.branch, Qt::Key_Down);
    EXPECT_TRUE(list.adjustButton->isEnabled());

    // 1025 bytes of name: named, the dialog stays with it; 1024 are stored.
    const QString tooLong(513, QChar(0x5E63));   // 幣: two bytes in GBK
    // All three steps run in one dialog, which stays open after each refused name. 1024 'A' plus
    // "C" is 1025 bytes, which is refused first.
    script.then([&](QWidget& dialog) {
        auto& d = dialogAs<TForeignForm>(dialog);
        d.name->setText(QString(1024, 'A') + "C");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        auto& d = dialogAs<TForeignForm>(dialog);
        d.name->setText(tooLong);
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        auto& d = dialogAs<TForeignForm>(dialog);
        EXPECT_EQ(d.name->text(), tooLong);
        // 512 two-byte characters make exactly 1024 bytes, the most the server keeps, and this
        // name is accepted.
        d.name->setText(tooLong.left(512));
        pressKey(dialog, Qt::Key_F4);
    });
    list.insertAction->execute();
    ASSERT_TRUE(script.finished());
    const QString tooLongText =
        QStringLiteral("外幣名稱: 太长, 最多可以储存 1024 字节 (一个中文字占 2 字节), 现在有 %1 字节.");
    // One message per refusal, naming the byte count of the name each time it was tried: 1025,
    // then 1026.
    EXPECT_EQ(platform.messages, QStringList({tooLongText.arg(1025), tooLongText.arg(1026)}));
    EXPECT_GT(rowOf(*list.grid, col::name, tooLong.left(512)), 0);
}
