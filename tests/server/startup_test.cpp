#include "support/posting_support.h"
#include "support/server_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace server_test;

TEST(StartUp, ANewDatabaseGetsTheAdministratorAndTheDefaultSettings) {
    TestDatabase db(false);
    LogCapture log;
    StartUpSettings startUp = startUpSettings();
    EXPECT_TRUE(startUp.startServing);
    EXPECT_EQ(startUp.settings.port, 8001);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"最多支援 2 个客户端同一时间连线.",
                                                     "你可以按 [伺服器设定] 钮设定伺服器."}));
    db.transaction([] {
        std::optional<ServerSettings> stored = readServerSettings();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->port, 8001);
        EXPECT_TRUE(stored->autoStart);
        EXPECT_EQ(stored->maxCount, 25);
        EXPECT_EQ(stored->maxClient, 2);
        dbCursor<Employee> employees;
        ASSERT_EQ(employees.select(), 1u);
        EXPECT_STREQ(employees->id, "ADMIN");
        EXPECT_STREQ(employees->name, "Adminstrator");
        EXPECT_STREQ(employees->password, defaultAdminPassword);
        EXPECT_EQ(employees->permission, 0x1FFFF);
        EXPECT_EQ(employees->hdsn, 0);
        EXPECT_EQ(employees->oid, (int4)employees.currentOid().getOid());
        EXPECT_EQ(employees->branch.getOid(), 0u);
        EXPECT_EQ(employees->messageDate.stamp, -1);
    });
}

TEST(StartUp, AnExistingAdministratorIsKept) {
    TestDatabase db(false);
    db.transaction([] { addEmployee({.id = "ADMIN", .password = "CHANGED", .permission = 3}); });
    startUpSettings();
    db.transaction([] {
        dbCursor<Employee> employees;
        ASSERT_EQ(employees.select(), 1u);
        EXPECT_STREQ(employees->password, "CHANGED");
        EXPECT_EQ(countRecords<ServerSetup>(), 1u);
    });
}

TEST(StartUp, StoredSettingsAreUsedAndMaySayNotToServe) {
    TestDatabase db(false);
    db.transaction([] { createServerDefaults({.port = 9100, .autoStart = false, .maxCount = 10, .maxClient = 4}); });
    LogCapture log;
    StartUpSettings startUp = startUpSettings();
    EXPECT_FALSE(startUp.startServing);
    EXPECT_EQ(startUp.settings.port, 9100);
    EXPECT_EQ(listMaxCount.load(), 10);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"最多支援 4 个客户端同一时间连线.",
                                                     "你现在可以按 [伺服器设定] 钮设定和开始伺服器."}));
    listMaxCount = defaultListMaxCount;
}

// In a network namespace of its own a machine has only its loopback interface: the
// address line lists 127.0.0.1, which is all a client can reach it at, rather than
// nothing. Looked at in a forked child; skipped where the system refuses a namespace.
TEST(StartUp, AMachineWithOnlyALoopbackAddressListsIt) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(2);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request = {};
        std::strcpy(request.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &request) != 0) _exit(3);
        request.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &request) != 0) _exit(3);
        std::string addresses = hostAddressList();
        _exit(write(pipeEnds[1], addresses.data(), addresses.size()) == ssize_t(addresses.size()) ? 0 : 4);
    }
    close(pipeEnds[1]);
    std::string addresses;
    char buffer[256];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) addresses.append(buffer, size_t(n));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace of its own here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(addresses, "127.0.0.1");
}

TEST(KestoServerProcess, AFreshFolderServesTheAdministrator) {
    ServerProcess server;
    TestClient client(server.port());
    EXPECT_GT(client.login(), 0);
    EXPECT_NE(server.log().find("最多支援 2 个客户端同一时间连线."), std::string::npos);
}

// The server's own dialogs (the backup's file choosers) speak Chinese: the program holds
// Qt's translation from its start, whatever the machine's locale.
TEST(KestoServerProcess, HoldsQtsChineseTranslation) {
    ServerProcess server;
    EXPECT_TRUE(mapsFile(server.pid(), "qtbase_zh_CN.qm"));
}

// The real program, one request of every kind on one connection, each reply compared
// byte for byte with its layout (not through the record writers the server uses).
TEST(KestoServerProcess, EveryRequestKindAnswersInItsExactLayout) {
    ServerProcess server;
    TestClient client(server.port());
    EXPECT_EQ(hex(client.request(cmdLogin, loginPayload(adminId, defaultAdminPassword, 0, 37)).bytes),
              "FDFFFFFF");
    int4 admin = client.login(adminId, defaultAdminPassword, 4711);
    ASSERT_GT(admin, 0);

    // A branch with 0 decimals; the server gives it the id "101".
    Payload branch;
    ints(strs(branch, {"Branch", "", "Main"}), {0, 110500001, 0, 0});   // fPosSetup, exId, printAmount, oid
    branch.int8(0);                                                     // declen
    branch.int8(0);                                                     // version
    int4 main = statusOf(client.request(cmdInsert, branch.out));
    ASSERT_GT(main, 0);
    // A currency (employee, id, name, oid, version, divide, isShow, printDec, no image)
    // and its one rate block (branch, buy, sell, balance, cost, sold).
    auto currency = [&](const std::string& id, const std::string& name, int1 printDec, double buy,
                        double sell, double sold) {
        Payload p;
        strs(ints(strs(p, {"Foreign"}), {0}), {id, name}).int32(0);
        for (int1 item : {0, 0, 1, (int)printDec}) {
            p.int8(item);
        }
        reals(ints(p, {0, main}), {buy, sell, 0, 0, sold});
        return statusOf(client.request(cmdInsert, p.out));
    };
    int4 hkd = currency("0", "HKD", 2, 1, 1, 1);
    int4 usd = currency("", "USD", 4, 7.75, 7.85, 7.8);   // the server gives it the id "1"
    ASSERT_GT(hkd, 0);
    ASSERT_GT(usd, 0);
    Payload adjustment;
    reals(ints(strs(adjustment, {"ForeignAdj"}), {-1, admin, main, hkd}), {1000}).int8(0);
    ASSERT_GT(statusOf(client.request(cmdInsert, adjustment.out)), 0);
    // The branch buys 100 USD and pays out 780 HKD; the profit sent is the server's to set.
    Payload exchange;
    ints(strs(exchange, {"Exchange"}), {-1, admin, 0, main, usd, hkd});
    exchange.real4(100);
    exchange.real4(780);
    reals(exchange, {12345}).int8(0);
    exchange.int32(0);
    Reply posted = client.request(cmdInsert, exchange.out);
    ASSERT_EQ(posted.bytes.size(), 16u);
    WireReader reply = posted.reader();
    int4 oid = reply.int32();
    EXPECT_EQ(reply.int32(), 110500001);
    int4 stamp = reply.int32();
    EXPECT_EQ(reply.int32(), oid);

    Payload get, branchRecord;
    ints(strs(get, {"Branch"}), {main});
    ints(strs(ints(branchRecord, {-1}), {"101", "Main"}), {0, 110500002, 0, main}).int8(0);
    branchRecord.int8(0);
    EXPECT_EQ(hex(client.request(cmdGet, get.out).bytes), hex(branchRecord.out));

    Payload rates, block;
    ints(strs(rates, {"BranchExInfo"}), {usd, main});
    reals(ints(block, {-1, main}), {7.75, 7.85, 100, 0, 7.8}).int8(0);   // divide
    block.int8(4);                                                       // printDec
    EXPECT_EQ(hex(client.request(cmdGet, rates.out).bytes), hex(block.out));

    Payload list, exchangeRows;
    ints(strs(ints(strs(list, {"Exchange"}), {0, INT32_MAX}), {""}), {0});
    ints(strs(ints(exchangeRows, {1}), {std::to_string(oid)}), {stamp});
    strs(exchangeRows, {"Main", "110500001", "USD", "HKD", "\xB7\xF1", "", "7.8", "100.00", "780.00", "0",
                        "7.8", ""});
    EXPECT_EQ(hex(client.request(cmdList, list.out).bytes), hex(exchangeRows.out));

    Payload currencies, currencyRows;
    ints(strs(currencies, {"Foreign"}), {main});
    strs(currencyRows, {std::to_string(hkd), "0", "HKD", "1", "1", "1", "220.00",
                        std::to_string(usd), "1", "USD", "7.75", "7.85", "7.8", "100.00", ""});
    EXPECT_EQ(hex(client.request(cmdList, currencies.out).bytes), hex(currencyRows.out));

    Payload report, totals;
    ints(strs(report, {"B_BUY_SELL_SUM"}), {main, 0, INT32_MAX});
    strs(totals, {std::to_string(hkd), "HKD", "0", "0", "780.00", "1", "0", "0",
                  std::to_string(usd), "USD", "100.00", "1", "0", "0", "0", "0", ""});
    EXPECT_EQ(hex(client.request(cmdReport, report.out).bytes), hex(totals.out));

    EXPECT_EQ(hex(client.request(cmdList, std::string("Nope", 5)).bytes), "00");
    // A get of a name not served is not answered: the next reply is the next request's.
    Payload missing;
    ints(strs(missing, {"Branch"}), {main + 1000});
    ASSERT_TRUE(client.send(cmdGet, std::string("Nope\0\1\0\0\0", 9)));
    EXPECT_EQ(hex(client.request(cmdGet, missing.out).bytes), "FEFFFFFF");
    ASSERT_TRUE(client.send(cmdLogout));
    EXPECT_TRUE(client.closedByServer());
}

TEST(KestoServerProcess, ASecondCopyOnTheSameFolderEnds) {
    ServerProcess server;
    EXPECT_EQ(runServerToEnd(server.folder()), 1);
    EXPECT_NE(server.log().find("资料库不能同时开启."), std::string::npos);
    TestClient client(server.port());
    EXPECT_GT(client.login(), 0);
}

}  // namespace
