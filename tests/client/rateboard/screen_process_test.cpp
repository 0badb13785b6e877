// The rate board against the real KestoServer, driven by an employee who holds nothing but
// the login and works at one of two branches: the board cycles through the shown
// currencies with that branch's rates.
#include "client/rateboard/screen_form.h"

#include "client/currencies/foreign_rates.h"
#include "client/session/client_globals.h"
#include "client/session/local_database.h"
#include "client/session/session.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/real_server.h"
#include "ui/image.h"

#include <QLabel>

#include <gtest/gtest.h>

using testing_desk::ClientFolder;
using testing_desk::DeskPlatform;
using testing_desk::RealServer;

namespace {

int4 call(ServerConnection& connection, Request& request) {
    return statusOf(connection.call(request));
}

int4 addBranch(ServerConnection& admin, const char* name, const char* id) {
    const std::string text = toGbk(name);
    Branch branch;
    branch.name = text.c_str();
    branch.id = id;
    Request insert(cmdInsert, "Branch");
    writeBranch(branch, insert);
    return call(admin, insert);
}

// A currency with its rates at each branch: buy is `buy` plus the branch's place in the
// list, so that the board shows whose rates it took.
int4 addCurrency(ServerConnection& admin, const char* id, const char* name, bool shown,
                 bool divide, double buy, const std::vector<BranchRow>& branches) {
    const std::string text = toGbk(name);
    Foreign currency;
    currency.id = id;
    currency.name = text.c_str();
    currency.isShow = shown;
    currency.divide = divide;
    QImage flag(30, 20, QImage::Format_RGB32);
    flag.fill(Qt::red);
    QByteArray jpeg = ui::encodeJpeg(flag);
    currency.image.assign(reinterpret_cast<const int1*>(jpeg.constData()), (int)jpeg.size());
    Request insert(cmdInsert, "Foreign");
    writeForeign(currency, insert);
    for (size_t i = 0; i < branches.size(); i++) {
        BranchExInfo rates;
        rates.branch = dbReference<Branch>((oid_t)branches[i].oid);
        rates.buy = buy + (double)i;
        rates.sell = buy + (double)i + 0.5;
        rates.sold = buy;
        writeBranchExInfo(rates, insert);
    }
    return call(admin, insert);
}

}  // namespace

TEST(RateBoardProcess, AnEmployeeWithOnlyTheLoginSeesTheBranchsRatesCycle) {
    ClientFolder folder;
    DeskPlatform platform;
    RealServer server;
    ServerConnection admin;
    ASSERT_EQ(logIn(admin, server.address(), 0, RealServer::tellerId, RealServer::tellerPassword).outcome,
              LoginResult::accepted);
    ASSERT_GE(addBranch(admin, "旺角", "02"), replyOk);
    std::vector<BranchRow> branches = fetchBranchList(admin);
    ASSERT_EQ(branches.size(), 2u);
    ASSERT_GE(addCurrency(admin, "GBP", "英鎊", true, false, 7.8, branches), replyOk);
    ASSERT_GE(addCurrency(admin, "XXX", "不顯示", false, false, 1, branches), replyOk);
    ASSERT_GE(addCurrency(admin, "JPY", "日元", true, true, 0.0865, branches), replyOk);

    Employee board;
    board.id = "BOARD";
    board.name = "BOARD";
    board.password = "PW";
    board.permission = rightBits[rightLogin];
    board.branch = dbReference<Branch>((oid_t)branches[1].oid);
    Request insert(cmdInsert, "Employee");
    writeEmployee(board, insert);
    ASSERT_GE(call(admin, insert), replyOk);

    ServerConnection counter;
    LoginResult login = logIn(counter, server.address(), 0, "BOARD", "PW");
    ASSERT_EQ(login.outcome, LoginResult::accepted) << server.log();
    ASSERT_TRUE(fetchEmployee(counter, login.employeeOid, currentEmployee));
    LocalDatabase local;
    ASSERT_EQ(local.open(), LocalDatabase::OpenResult::opened);

    TScreenForm form(nullptr, local);
    form.enterDisplayMode(&counter);
    // The server's own currencies come first; four ticks reach the two added here.
    form.restartTicks(10000);
    for (int tick = 1; tick < boardRows; tick++) form.Timer1Timer();
    QStringList rows;
    for (int r = 0; r < boardRows; r++) {
        rows << form.name[r]->text() + " " + form.buy[r]->text() + " " + form.sell[r]->text();
        if (form.name[r]->text() == "英鎊") {
            EXPECT_FALSE(form.image[r]->picture().isNull());
        }
    }
    // 旺角's rates, the second block of each currency; the hidden currency never shows.
    EXPECT_TRUE(rows.contains("英鎊 8.8 9.3")) << rows.join(" / ").toStdString();
    EXPECT_TRUE(rows.contains("日元 10865 15865")) << rows.join(" / ").toStdString();
    EXPECT_FALSE(rows.join("").contains("不顯示"));
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join("/").toStdString();
    currentEmployee = Owned<Employee>();
}
