/*
 * Checks the login-session helpers against a fake server whose queued answers are used in turn:
 * the login request's bytes, how each login reply, lost reply or ended wait maps to a result and
 * whether the socket stays, fetching an employee and the branch list, the disk serial sent at
 * login, the checked lookup of a branch by combo index, and when the updater is started. Most
 * cases build their own server, connection and folder, so little passes between them; the global
 * branch oid list set in one test is the exception.
 */
#include "client/session/session.h"

#include "client/session/client_globals.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/fake_server.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ui/support/print.h"

using testing_desk::Answer;
using testing_desk::FakeServer;
using testing_desk::int32Bytes;

TEST(LoginSession, LoginRequestBytes) {
    Request request = loginRequest(-7, "ADMIN", "RUVAK");
    EXPECT_EQ(request.command(), cmdLogin);
    // The payload is int32 38, then the -7 exactly as passed, then each name with its terminating
    // NUL, so "ADMIN\0RUVAK\0" is 12 bytes.
    EXPECT_EQ(request.payload(), int32Bytes(38) + int32Bytes(-7) + std::string("ADMIN\0RUVAK\0", 12));
}

TEST(LoginSession, LoginReplies) {
    Employee e = testing_desk::employeeRecord("ADMIN", "Admin", allRights);
    // Each case pairs one server answer with the expected outcome, employee oid and company name.
    // Only accepted logins keep the socket; a refusal, a lost reply or a wait not seen to its end
    // leaves the connection without one.
    struct Case {
        const char* what;
        Answer answer;
        LoginResult::Outcome outcome;
        int4 oid;
        QString company;
        bool socketKept;
        // How a wait for the reply ends, when the login's reply is awaited through one.
        std::optional<ReplyWait::Outcome> waited = std::nullopt;
    } cases[] = {
        {"version mismatch", Answer::reply(int32Bytes(replyVersionMismatch)),
         LoginResult::versionMismatch, 0, "", false},
        {"refused", Answer::reply(int32Bytes(replyFailed)), LoginResult::refused, 0, "", false},
        {"lost reply", Answer::hangUp(), LoginResult::refused, 0, "", false},
        {"accepted with a company", Answer::reply(testing_desk::loginReply(41, e, "KESTO LTD")),
         LoginResult::accepted, 41, "KESTO LTD", true},
        {"accepted without a company", Answer::reply(testing_desk::loginReply(41, e)),
         LoginResult::accepted, 41, "", true},
        {"accepted after a wait", Answer::reply(testing_desk::loginReply(41, e)),
         LoginResult::accepted, 41, "", true, ReplyWait::Outcome::arrived},
        {"wait given up", Answer::silence(), LoginResult::gaveUp, 0, "", false,
         ReplyWait::Outcome::gaveUp},
        {"wait timed out", Answer::silence(), LoginResult::timedOut, 0, "", false,
         ReplyWait::Outcome::timedOut},
    };
    for (const Case& c : cases) {
        FakeServer server;
        // The login request carries no name before its payload, so its answer is queued under an
        // empty name.
        server.answer(cmdLogin, "", c.answer);
        ServerConnection connection;
        // A wait that ignores the deadline and at once reports the outcome the case asks for.
        struct Waited : ReplyWait {
            Outcome outcome = Outcome::arrived;
            Outcome waitForReply(int, std::chrono::steady_clock::time_point) override { return outcome; }
        } wait;
        if (c.waited) wait.outcome = *c.waited;
        // The wait is passed only when the case names an outcome; otherwise logIn gets nullptr and
        // has no wait to go through.
        LoginResult result = logIn(connection, server.address(), 99, "ADMIN", "PW",
                                   c.waited ? &wait : nullptr);
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(result.employeeOid, c.oid) << c.what;
        EXPECT_EQ(result.companyName, c.company) << c.what;
        EXPECT_EQ(connection.hasSocket(), c.socketKept) << c.what;
    }
    // A server created and destroyed at once leaves a port with nothing listening. The connect
    // fails there, and logIn reports connectFailed rather than refused.
    ServerConnection connection;
    connection.setConnectRetry(1, 0);
    int port;
    {
        FakeServer gone;
        port = gone.port();
    }
    EXPECT_EQ(logIn(connection, "127.0.0.1:" + std::to_string(port), 1, "A", "B").outcome,
              LoginResult::connectFailed);
}

TEST(LoginSession, EmployeeAndBranchList) {
    FakeServer server;
    Employee e = testing_desk::employeeRecord("T1", "Teller", 0x7, 12);
    server.answer(cmdGet, "Employee", Answer::reply(testing_desk::employeeReply(e)));
    // The second employee answer is a bare failure status, used by the fetch for oid 78.
    server.answer(cmdGet, "Employee", Answer::reply(int32Bytes(replyFailed)));
    // Three announced, two sent: the reading stops where the reply ends.
    std::string cut = testing_desk::branchListReply({{12, "01", "Central"}, {15, "02", "North"}});
    // The first four bytes hold the announced row count; writing 3 over it makes the reply promise
    // one row more than it carries.
    cut.replace(0, 4, int32Bytes(3));
    server.answer(cmdList, "Branch", Answer::reply(cut));
    // A hang-up on the second list yields an empty list rather than an error.
    server.answer(cmdList, "Branch", Answer::hangUp());
    ServerConnection connection;
    ASSERT_TRUE(connection.connect(server.address()));

    Owned<Employee> employee;
    ASSERT_TRUE(fetchEmployee(connection, 77, employee));
    EXPECT_EQ(employee->oid, 77);
    EXPECT_EQ(employee->branch.getOid(), 12u);
    EXPECT_STREQ(employee->name, "Teller");
    EXPECT_FALSE(fetchEmployee(connection, 78, employee));
    // A failed fetch leaves the previously fetched employee untouched.
    EXPECT_EQ(employee->oid, 77);

    std::vector<BranchRow> rows = fetchBranchList(connection);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].oid, 15);
    EXPECT_EQ(rows[1].name, "North");
    EXPECT_TRUE(fetchBranchList(connection).empty());

    auto requests = server.requests();
    // Two employee fetches and two list fetches make four requests; 0 and 2 are the first of each.
    // An employee payload is the name with its NUL, then the oid as int32.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].payload, std::string("Employee\0", 9) + int32Bytes(77));
    EXPECT_EQ(requests[2].payload, std::string("Branch\0", 7));
}

// An employee whose reply ends inside the record is not taken: the logged-in employee
// keeps what it was instead of half a record with its branch and rights read as 0.
TEST(LoginSession, AnEmployeeCutShortIsNotTaken) {
    FakeServer server;
    Employee e = testing_desk::employeeRecord("T1", "Teller", 0x7, 12);
    std::string whole = testing_desk::employeeReply(e);
    server.answer(cmdGet, "Employee", Answer::reply(whole));
    // The reply loses its last three bytes, so it ends inside the record.
    server.answer(cmdGet, "Employee", Answer::reply(whole.substr(0, whole.size() - 3)));
    // A status other than replyOk, here -7, is refused even though it is not replyFailed.
    server.answer(cmdGet, "Employee", Answer::reply(int32Bytes(-7)));
    ServerConnection connection;
    ASSERT_TRUE(connection.connect(server.address()));

    Owned<Employee> employee;
    ASSERT_TRUE(fetchEmployee(connection, 77, employee));
    EXPECT_FALSE(fetchEmployee(connection, 78, employee));
    EXPECT_FALSE(fetchEmployee(connection, 79, employee)) << "only replyOk carries a record";
    EXPECT_EQ(employee->oid, 77);
    EXPECT_EQ(employee->branch.getOid(), 12u);
}

TEST(LoginSession, DiskSerialIsSentAsItsAbsoluteValue) {
    const std::pair<int32_t, int4> cases[] = {
        {5, 5}, {-5, 5}, {0, 0}, {INT32_MAX, INT32_MAX}, {-INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (auto [serial, sent] : cases) EXPECT_EQ(loginDiskSerial(serial), sent) << serial;
}

TEST(LoginSession, BranchComboIndexesGoThroughOneCheck) {
    // branchOids is shared state; it is cleared at the end so that an empty list also throws for
    // index 0.
    branchOids = {12, 15};
    EXPECT_EQ(branchOidAt(0), 12);
    EXPECT_EQ(branchOidAt(1), 15);
    EXPECT_THROW(branchOidAt(-1), NoBranchSelected);
    EXPECT_THROW(branchOidAt(2), NoBranchSelected);
    branchOids.clear();
    EXPECT_THROW(branchOidAt(0), NoBranchSelected);
}

TEST(LoginSession, UpdaterStartsOnlyWhenItIsSafeToRun) {
    struct Case {
        const char* what;
        // Non-negative modes are applied with chmod to a small shell script written under the
        // updater's name.
        int mode;   // -1: no file; -2: a folder of that name
        bool starts;
        UpdaterStart result;
    } cases[] = {
        {"missing", -1, true, UpdaterStart::missing},
        {"owner's executable", 0755, true, UpdaterStart::started},
        {"writable by its group", 0775, true, UpdaterStart::refused},
        {"writable by anyone", 0757, true, UpdaterStart::refused},
        {"not executable", 0644, true, UpdaterStart::refused},
        {"a folder", -2, true, UpdaterStart::refused},
        {"does not start", 0755, false, UpdaterStart::refused},
    };
    for (const Case& c : cases) {
        testing_desk::ClientFolder folder;
        testing_desk::DeskPlatform platform;
        // programsStart sets whether the test platform reports a launch as started. Each attempted
        // launch is still recorded in platform.programs.
        platform.programsStart = c.starts;
        QString path = QDir(QDir::currentPath()).filePath(updaterFileName);
        if (c.mode == -2) {
            QDir().mkdir(updaterFileName);
        } else if (c.mode >= 0) {
            folder.write(updaterFileName, "#!/bin/sh\n");
            chmod(QFile::encodeName(path).constData(), (mode_t)c.mode);
        }
        EXPECT_EQ(startUpdater(QDir::currentPath()), c.result) << c.what;
        // In the "does not start" case the launch is attempted and its path recorded, yet the
        // result is refused. The other refused cases record no attempt.
        bool shouldHaveStarted = c.result == UpdaterStart::started || c.what == std::string("does not start");
        EXPECT_EQ(platform.programs, shouldHaveStarted ? QStringList{path} : QStringList{}) << c.what;
    }
}
