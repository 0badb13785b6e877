#include "support/server_support.h"

#include <gtest/gtest.h>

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

TEST(KestoServerProcess, AFreshFolderServesTheAdministrator) {
    ServerProcess server;
    TestClient client(server.port());
    EXPECT_GT(client.login(), 0);
    EXPECT_NE(server.log().find("最多支援 2 个客户端同一时间连线."), std::string::npos);
}

TEST(KestoServerProcess, ASecondCopyOnTheSameFolderEnds) {
    ServerProcess server;
    EXPECT_EQ(runServerToEnd(server.folder()), 1);
    EXPECT_NE(server.log().find("资料库不能同时开启."), std::string::npos);
    TestClient client(server.port());
    EXPECT_GT(client.login(), 0);
}

}  // namespace
