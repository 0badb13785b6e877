#include "support/server_support.h"

#include "server/handlers/handlers.h"
#include "server/login_guard.h"
#include "server/logins.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace server_test;

// The raw bytes of the login reply, length included.
std::string rawLogin(TestClient& client, const std::string& payload, size_t replyLength) {
    EXPECT_TRUE(client.send(cmdLogin, payload));
    return client.readRaw(4 + replyLength);
}

// A connection to the server made from another loopback address of this machine; its
// descriptor, or -1.
int connectFrom(const std::string& source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Login, AnotherProtocolVersionGetsExactlyMinusThreeAndNothingElse) {
    TestServer server;
    LogCapture log;
    TestClient client(server.port());
    for (int4 version : {37, 39}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(hex(rawLogin(client, loginPayload("ADMIN", defaultAdminPassword, 0, version), 4)),
                  "04000000FDFFFFFF");
    }
    // Nothing is looked up: it is answered while another holds the database lock.
    appDatabase.lock();
    EXPECT_EQ(hex(rawLogin(client, loginPayload("", "", 0, 0), 4)), "04000000FDFFFFFF");
    appDatabase.commit();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(loginRegistry.count(), 0u);
    EXPECT_GT(client.login(), 0);   // the connection stayed open
}

TEST(Login, AdminOfANewDatabaseLogsInFromAnyDisk) {
    TestServer server;
    oid_t admin = server.transaction([] {
        dbCursor<Employee> employees;
        EXPECT_EQ(employees.select("id='ADMIN'"), 1u);
        return employees.currentOid().getOid();
    });
    Employee expected;
    expected.id = "ADMIN";
    expected.name = "Adminstrator";
    expected.password = defaultAdminPassword;
    expected.permission = allRights;
    Payload reply;
    reply.int32((int4)admin);
    writeEmployee(expected, reply);
    ASSERT_EQ(reply.out.size(), 40 + std::strlen(defaultAdminPassword));   // 45 with "RUVAK"

    TestClient client(server.port());
    Reply got = client.request(cmdLogin, loginPayload("ADMIN", defaultAdminPassword, 987654321));
    ASSERT_TRUE(got.received);
    EXPECT_EQ(hex(got.bytes), hex(reply.out));
    ASSERT_EQ(loginRegistry.count(), 1u);
    LoginRow row = loginRegistry.rows()[0];
    EXPECT_EQ(row.employee, (int4)admin);
    EXPECT_EQ(row.id, "ADMIN");
    EXPECT_EQ(row.name, "Adminstrator");
    EXPECT_EQ(row.address, "127.0.0.1");

    // With an AboutConfig record the company name follows.
    server.transaction([] { addAboutConfig("\xB9\xAB\xCB\xBE"); });
    TestClient second(server.port());
    got = second.request(cmdLogin, loginPayload("ADMIN", defaultAdminPassword));
    EXPECT_EQ(hex(got.bytes), hex(reply.out + std::string("\xB9\xAB\xCB\xBE", 5)));
}

TEST(Login, RefusalsAnswerMinusTwoAndLogOnlyKnownIds) {
    TestServer server;
    server.transaction([] {
        addEmployee({.id = "TELLER", .password = "PASS"});
        addEmployee({.id = "NOLOGIN", .password = "PASS", .permission = allRights & ~rightBits[rightLogin]});
        addEmployee({.id = "BOUND", .password = "PASS", .hdsn = 12345});
        addEmployee({.id = "EVIL\r\nFAKE", .password = "PASS"});
    });
    struct Case {
        const char* what;
        std::string id;
        std::string password;
        int4 disk;
        const char* logged;   // the id as the log line shows it, or null for no line
    } cases[] = {
        {"unknown id", "NOBODY", "PASS", 0, nullptr},
        {"id that is query text", "X' or id<>'", "PASS", 0, nullptr},
        {"wrong password", "TELLER", "pass", 0, "TELLER"},
        {"empty password", "TELLER", "", 0, "TELLER"},
        {"no login right", "NOLOGIN", "PASS", 0, "NOLOGIN"},
        {"other disk", "BOUND", "PASS", 54321, "BOUND"},
        {"control characters", "EVIL\r\nFAKE", "WRONG", 0, "EVILFAKE"},
    };
    TestClient client(server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refusal on its own: the lock against guessing has tests of its own.
        loginGuard.clear();
        LogCapture log;
        EXPECT_EQ(hex(rawLogin(client, loginPayload(c.id, c.password, c.disk), 4)), "04000000FEFFFFFF");
        std::vector<std::string> lines = log.lines();
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        std::string tail = std::string(" 登入失败: ") + c.logged + " IP: 127.0.0.1";
        ASSERT_GE(lines[0].size(), tail.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
        EXPECT_EQ(lines[0].size(), 19 + tail.size());   // "dd/MM/yyyy HH:mm:ss" first
        EXPECT_EQ(lines[0].find("PASS"), std::string::npos);
        EXPECT_EQ(lines[0].find("WRONG"), std::string::npos);
    }
    EXPECT_EQ(loginRegistry.count(), 0u);
    // The right disk, and the connection still serves.
    EXPECT_GT(client.login("BOUND", "PASS", 12345), 0);
}

// Guessing over the wire: five wrong passwords lock the id, the right one is refused
// while the lock lasts, one log line tells of it, and the lock passes.
TEST(Login, GuessingLocksTheIdForAWhile) {
    TestServer server;
    LogCapture log;
    TestClient client(server.port());
    for (int i = 0; i < loginFailuresBeforeLock; i++) {
        EXPECT_EQ(hex(rawLogin(client, loginPayload("ADMIN", "GUESS" + std::to_string(i)), 4)), "04000000FEFFFFFF");
    }
    EXPECT_EQ(hex(rawLogin(client, loginPayload("ADMIN", defaultAdminPassword), 4)), "04000000FEFFFFFF");
    std::vector<std::string> locks;
    for (const std::string& line : log.lines()) {
        if (line.find("登入锁定") != std::string::npos) locks.push_back(line);
    }
    ASSERT_EQ(locks.size(), 1u);
    std::string tail = " 登入锁定: ADMIN IP: 127.0.0.1";
    EXPECT_EQ(locks[0].substr(locks[0].size() - tail.size()), tail);
    EXPECT_EQ(loginRegistry.count(), 0u);
    // Attempts while locked do not count: once the while has passed, the right
    // password is accepted.
    EXPECT_TRUE(waitFor([&] { return client.login() > 0; }));
}

// Typing mistakes with several ids on one connection lock nobody out: the right
// password of another employee is accepted on that very connection.
TEST(Login, FiveRefusedIdsOnAConnectionLeaveItOpenForTheRightPassword) {
    TestServer server;
    server.transaction([] {
        for (const char* id : {"T1", "T2", "T3"}) addEmployee({.id = id, .password = "PASS"});
    });
    TestClient client(server.port());
    for (const char* id : {"T1", "T2", "T3", "NOBODY", "T1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(hex(rawLogin(client, loginPayload(id, "WRONG"), 4)), "04000000FEFFFFFF");
    }
    EXPECT_GT(client.login(adminId, defaultAdminPassword), 0);
}

// Failures elsewhere never lock an employee out of the counter it logged in from: a
// stranger's wrong passwords for ADMIN (from another address of this machine) lock only
// the stranger, and ADMIN logs in again at once.
TEST(Login, AStrangersGuessesDoNotLockTheCounterThatLoggedIn) {
    TestServer server;
    TestClient counter(server.port());
    ASSERT_GT(counter.login(), 0);
    for (int stranger = 0; stranger < idAddressesBeforeLock + 2; stranger++) {
        SCOPED_TRACE(stranger);
        int fd = connectFrom("127.0.0." + std::to_string(2 + stranger), server.port());
        ASSERT_GE(fd, 0);
        posix_socket socket(fd);
        WWWconnection guesser;
        guesser.setSocket(&socket);
        for (int guess = 0; guess < loginFailuresBeforeLock + 1; guess++) {
            guesser.reset();
            std::string payload = loginPayload(adminId, "GUESS" + std::to_string(guess));
            guesser.appendBytes(payload.data(), (int4)payload.size());
            ASSERT_TRUE(guesser.sendRequest(cmdLogin));
            ASSERT_TRUE(guesser.receiveReply());
            int4 status = 0;
            guesser.readBytes(&status, 4);
            EXPECT_EQ(status, replyFailed);
        }
        guesser.setSocket(nullptr);
    }
    EXPECT_GT(counter.login(), 0);
    TestClient another(server.port());
    EXPECT_GT(another.login(), 0);
}

// On the error stream each line of a refused login and of a lock carries its date and
// time once, as the window's log shows it.
TEST(Login, RefusalAndLockLinesCarryTheirDateOnceOnTheErrorStream) {
    TestServer server;
    TestClient client(server.port());
    testing::internal::CaptureStderr();
    for (int i = 0; i < loginFailuresBeforeLock; i++) {
        rawLogin(client, loginPayload("ADMIN", "GUESS"), 4);
    }
    std::string written = testing::internal::GetCapturedStderr();
    std::string date = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)";
    std::regex failure("^" + date + " 登入失败: ADMIN IP: 127\\.0\\.0\\.1$");
    std::regex lock("^" + date + " 登入锁定: ADMIN IP: 127\\.0\\.0\\.1$");
    int failures = 0, locks = 0;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("登入") == std::string::npos) continue;
        failures += std::regex_match(line, failure) ? 1 : 0;
        locks += std::regex_match(line, lock) ? 1 : 0;
        EXPECT_TRUE(std::regex_match(line, failure) || std::regex_match(line, lock)) << line;
    }
    EXPECT_EQ(failures, loginFailuresBeforeLock);
    EXPECT_EQ(locks, 1);
}

TEST(Login, ARequestCutShortIsRefused) {
    TestServer server;
    Payload versionOnly;
    versionOnly.int32(clientVersion);
    std::string noPassword = loginPayload("ADMIN", defaultAdminPassword);
    noPassword.pop_back();   // the password's NUL
    TestClient client(server.port());
    for (const std::string& payload : {versionOnly.out, noPassword}) {
        Reply reply = client.request(cmdLogin, payload);
        EXPECT_EQ(hex(reply.bytes), "FEFFFFFF");
    }
    EXPECT_EQ(loginRegistry.count(), 0u);
}

TEST(Login, EachConnectionHasOneRowUntilItEnds) {
    TestServer server;
    TestClient first(server.port()), second(server.port());
    ASSERT_GT(first.login(), 0);
    ASSERT_GT(second.login(), 0);
    ASSERT_EQ(loginRegistry.count(), 2u);

    // A second login on a connection replaces that connection's row.
    ASSERT_GT(first.login(), 0);
    ASSERT_EQ(loginRegistry.count(), 2u);

    // A logout removes the row of its own connection.
    std::vector<LoginRow> rows = loginRegistry.rows();
    ASSERT_TRUE(second.send(cmdLogout));
    EXPECT_TRUE(second.closedByServer());
    ASSERT_TRUE(waitFor([] { return loginRegistry.count() == 1; }));
    EXPECT_EQ(loginRegistry.rows()[0].serial, rows[1].serial);

    // A client that drops without a logout loses its row too.
    first.close();
    EXPECT_TRUE(waitFor([] { return loginRegistry.count() == 0; }));
}

}  // namespace
