/*
 * Runs the real server process for end-to-end tests. prepare forks a child that builds the server
 * database with the seeded records and the server defaults, then exits. start launches the binary
 * in the same folder, then polls its error log for the port it listens on until a probe login
 * there succeeds. close and stop end the process, and sanitizer logs are checked once it has
 * ended. The killed flag and listenPort are shared by start, close and address; killed makes a
 * second close return -1 without checking anything.
 */
#include "real_server.h"

#include "client/session/server_connection.h"
#include "client/session/session.h"
#include "desk_fixture.h"
#include "engine/cursor.h"
#include "engine/socket.h"
#include "records/appdb.h"
#include "records/gbk.h"
#include "records/receipt_layout.h"
#include "records/registration.h"
#include "records/server_tables.h"
#include "server/startup.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_desk {

namespace {

// The rates record is inserted first, so the currency's branchExInfos can hold one reference to
// it. The currency itself is stored with its own oid.
dbReference<Foreign> addCurrency(dbReference<Branch> branch, const char* id, const char* name, double buy,
                 double sell, double sold, double balance, int1 printDec) {
    BranchExInfo rates;
    rates.branch = branch;
    rates.buy = buy;
    rates.sell = sell;
    rates.sold = sold;
    rates.balance = balance;
    dbReference<BranchExInfo> ratesRef = appDatabase.insert(rates);
    Foreign currency;
    currency.id = id;
    currency.name = name;
    currency.isShow = true;
    currency.printDec = printDec;
    currency.branchExInfos.assign(&ratesRef, 1);
    return storedWithOid(currency);
}

// Records are inserted in the order of their references: the receipt layout before the branch that
// points to it, and the branch before the teller and the currencies.
SeededRecords seed() {
    tivraBuffer texts;
    ReceiptLayout receipt = defaultReceiptLayout();
    receipt.printCount = RealServer::receiptCopies;
    FPosSetup layout;
    toFPosSetup(receipt, layout, texts);
    layout.name = "A";
    dbReference<FPosSetup> layoutRef = storedWithOid(layout);

    // The converted name is kept in a local, so the pointer taken by branch.name stays valid until
    // the branch has been stored.
    std::string branchName = toGbk("中環");
    Branch branch;
    branch.name = branchName.c_str();
    branch.id = "01";
    branch.exId = 110500001;
    branch.fPosSetup = layoutRef;
    branch.declen = 0;
    dbReference<Branch> branchRef = storedWithOid(branch);

    Employee teller;
    teller.id = RealServer::tellerId;
    teller.name = "Teller";
    teller.password = RealServer::tellerPassword;
    teller.permission = allRights;
    teller.branch = branchRef;
    SeededRecords records;
    records.branch = branchRef;
    records.teller = storedWithOid(teller);

    std::string hkd = toGbk("港幣 HKD");
    std::string usd = toGbk("美元 USD");
    // HKD is at rate 1 with a stock of 100000 and no printed decimals. USD buys at 7.75 and sells
    // at 7.85, with a stock of 5000 and 2 printed decimals.
    records.hkd = addCurrency(branchRef, "1", hkd.c_str(), 1, 1, 1, 100000, 0);
    records.usd = addCurrency(branchRef, "2", usd.c_str(), 7.75, 7.85, 7.8, 5000, 2);
    return records;
}

}  // namespace

namespace {

// Any sanitizer report of a program that a desk test started fails that test.
[[maybe_unused]] const bool sanitizerReportsFail = [] {
    // Runs during static initialization, so the sink is in place before any test starts a server.
    server_test::setSanitizerReportSink([](const std::string& reports) {
        ADD_FAILURE() << "a started program failed:\n" << reports;
    });
    return true;
}();

}  // namespace

// The server asks the system for a free port (its ServerSetup says 0) and names it on its
// error stream, so that no other test can take the port between a probe and the bind.
RealServer::RealServer(std::function<void(const SeededRecords&)> more, int clients) {
    // prepare must succeed before start. If either fails, the exception carries whatever the
    // server wrote to its log.
    if (!prepare(more, clients) || !start()) throw std::runtime_error("KestoServer did not start: " + log());
}

RealServer::~RealServer() { close(); }

int RealServer::close() {
    if (killed) return -1;
    int status = -1;
    // Waits up to 120 s after terminate. A crash counts as status 128, and a wait that times out
    // leaves the status at -1.
    if (server.state() != QProcess::NotRunning) server.terminate();
    if (server.state() == QProcess::NotRunning || server.waitForFinished(120000)) {
        // A server that ended before its close, on its own, is looked at too.
        status = server.exitStatus() == QProcess::NormalExit ? server.exitCode() : 128;
    }
    // stop kills and reaps the process even when the wait timed out. It also sets killed, so the
    // destructor's later close returns -1.
    stop();
    sanitizerLogs.checkEnd("KestoServer", status, "its error stream:\n" + log());
    return status;
}

void RealServer::stop() {
    server.kill();
    server.waitForFinished();
    killed = true;
}

void RealServer::restart() {
    if (!start()) throw std::runtime_error("KestoServer did not start again: " + log());
}

bool RealServer::prepare(const std::function<void(const SeededRecords&)>& more, int clients) {
    std::string dir = folder.path().toStdString();
    // Flushes stdio buffers before the fork, so the child does not inherit unwritten parent
    // output.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        releaseClientTablesInChild();
        auto tables = registerTables(KestoProgram::server);
        appDatabase.setStartDirectory(dir);
        std::string file = dir + "/KestoNet.tiv";
        // Exit code 2 makes the parent's status check fail, so prepare returns false.
        if (!appDatabase.open(serverDatabaseName, file.c_str())) _exit(2);
        appDatabase.lock();
        SeededRecords records = seed();
        if (more) more(records);
        ServerSettings settings;
        settings.port = 0;
        settings.maxCount = 25;
        settings.maxClient = clients;
        createServerDefaults(settings);
        appDatabase.commit();
        appDatabase.close();
        // _exit ends the child without running the test program's atexit handlers or static
        // destructors, which the child copied from the parent.
        _exit(0);
    }
    int status = 0;
    // True only when the child was forked and reaped, and it exited normally with code 0.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool RealServer::start() {
    killed = false;
    listenPort = 0;
    // The log file is appended to across restarts. Only the text written after this offset is
    // searched, so a port from an earlier run is never found.
    size_t logStart = log().size();
    QProcessEnvironment environment;
    // Each entry has the form NAME=value and is split at its first '='.
    for (const std::string& entry : sanitizerLogs.environment()) {
        size_t equals = entry.find('=');
        environment.insert(QString::fromStdString(entry.substr(0, equals)),
                           QString::fromStdString(entry.substr(equals + 1)));
    }
    server.setProcessEnvironment(environment);
    server.setWorkingDirectory(folder.path());
    server.setStandardErrorFile(folder.filePath("server.log"), QIODevice::Append);
    server.start(QString(KESTO_BINARY_DIR) + "/server/KestoServer", {});
    if (!server.waitForStarted()) return false;
    // Until it names its port and answers a login there (or ends).
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (server.state() == QProcess::NotRunning) return false;
        listenPort = server_test::listenedPortInLog(log().substr(logStart));
        if (listenPort != 0) {
            ServerConnection probe;
            probe.setConnectRetry(1, socket_timeout(0));
            LoginResult login = logIn(probe, address(), 0, tellerId, tellerPassword);
            if (login.outcome == LoginResult::accepted) {
                // Logs the probe out, so its session does not stay open on the server.
                probe.send(logoutRequest());
                return true;
            }
        }
        QThread::msleep(20);
    }
    // On timeout the process is killed and reaped, so no process is left running when start
    // returns false.
    server.kill();
    server.waitForFinished();
    return false;
}

std::string RealServer::address() const { return "127.0.0.1:" + std::to_string(listenPort); }

std::string RealServer::log() const {
    QFile file(folder.filePath("server.log"));
    // When there is no log file yet, the result is an empty string.
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    return file.readAll().toStdString();
}

}  // namespace testing_desk
