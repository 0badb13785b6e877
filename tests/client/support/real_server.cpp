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

#include <QDir>
#include <QFile>
#include <QThread>

#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_desk {

namespace {

// A record stored with its own oid in its oid field, as the server keeps them.
template <class T>
dbReference<T> stored(const T& record) {
    dbReference<T> ref = appDatabase.insert(record);
    dbCursor<T> cursor(dbCursorForUpdate);
    cursor.setCurrent(ref);
    cursor->oid = (int4)ref.getOid();
    cursor.update();
    return ref;
}

void addCurrency(dbReference<Branch> branch, const char* id, const char* name, double buy,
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
    stored(currency);
}

void seed() {
    tivraBuffer texts;
    ReceiptLayout receipt = defaultReceiptLayout();
    receipt.printCount = RealServer::receiptCopies;
    FPosSetup layout;
    toFPosSetup(receipt, layout, texts);
    layout.name = "A";
    dbReference<FPosSetup> layoutRef = stored(layout);

    std::string branchName = toGbk("中環");
    Branch branch;
    branch.name = branchName.c_str();
    branch.id = "01";
    branch.exId = 110500001;
    branch.fPosSetup = layoutRef;
    branch.declen = 0;
    dbReference<Branch> branchRef = stored(branch);

    Employee teller;
    teller.id = RealServer::tellerId;
    teller.name = "Teller";
    teller.password = RealServer::tellerPassword;
    teller.permission = allRights;
    teller.branch = branchRef;
    stored(teller);

    std::string hkd = toGbk("港幣 HKD");
    std::string usd = toGbk("美元 USD");
    addCurrency(branchRef, "1", hkd.c_str(), 1, 1, 1, 100000, 0);
    addCurrency(branchRef, "2", usd.c_str(), 7.75, 7.85, 7.8, 5000, 2);
}

}  // namespace

// A port that was free a moment ago may be taken before the server binds it: a few
// tries.
bool RealServer::startOnAFreePort() {
    for (int attempt = 0; attempt < 5; attempt++) {
        posix_socket probe("localhost:0");
        int free = probe.listen(1) ? probe.localPort() : 0;
        probe.close();
        if (free != 0 && prepare(free) && startOn(free)) return true;
    }
    return false;
}

RealServer::RealServer() {
    if (!startOnAFreePort()) throw std::runtime_error("KestoServer did not start: " + log());
}

RealServer::~RealServer() { stop(); }

void RealServer::stop() {
    server.kill();
    server.waitForFinished();
}

void RealServer::restart() {
    // Another process may have taken the port while the server was down: a free one then.
    if (startOn(listenPort) || startOnAFreePort()) return;
    throw std::runtime_error("KestoServer did not start again: " + log());
}

bool RealServer::prepare(int port) {
    std::string dir = folder.path().toStdString();
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        releaseClientTablesInChild();
        auto tables = registerTables(KestoProgram::server);
        appDatabase.setStartDirectory(dir);
        std::string file = dir + "/KestoNet.tiv";
        if (!appDatabase.open(serverDatabaseName, file.c_str())) _exit(2);
        appDatabase.lock();
        dbCursor<ServerSetup> setup(dbCursorForUpdate);
        if (setup.select() > 0) {
            setup->port = port;
            setup.update();
        } else {
            seed();
            ServerSettings settings;
            settings.port = port;
            settings.maxCount = 25;
            settings.maxClient = 2;
            createServerDefaults(settings);
        }
        appDatabase.commit();
        appDatabase.close();
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool RealServer::startOn(int port) {
    listenPort = port;
    server.setWorkingDirectory(folder.path());
    server.setStandardErrorFile(folder.filePath("server.log"), QIODevice::Append);
    server.start(QString(KESTO_BINARY_DIR) + "/server/KestoServer", {});
    if (!server.waitForStarted()) return false;
    // Until it answers a login (or ends: the port was taken meanwhile).
    for (int i = 0; i < 500; i++) {
        if (server.state() == QProcess::NotRunning) return false;
        ServerConnection probe;
        probe.setConnectRetry(1, socket_timeout(0));
        LoginResult login = logIn(probe, address(), 0, tellerId, tellerPassword);
        if (login.outcome == LoginResult::accepted) {
            probe.send(logoutRequest());
            return true;
        }
        QThread::msleep(20);
    }
    server.kill();
    server.waitForFinished();
    return false;
}

std::string RealServer::address() const { return "127.0.0.1:" + std::to_string(listenPort); }

std::string RealServer::log() const {
    QFile file(folder.filePath("server.log"));
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    return file.readAll().toStdString();
}

}  // namespace testing_desk
