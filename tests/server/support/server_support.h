// Support of the server tests, for every handler's tests: a database in a temporary
// folder, the server serving it in-process on a free port, a client that speaks the
// protocol, a builder of fixture records, and the real KestoServer process.
//
// Everything here uses the program's one appDatabase and serverApi, so at most one
// TestDatabase (and so one TestServer, or one ServerProcess being prepared) exists at
// a time in a test program.
#pragma once

#include "engine/engine.h"
#include "engine/os.h"
#include "records/appdb.h"
#include "records/protocol.h"
#include "records/server_tables.h"
#include "records/tables.h"
#include "records/wire.h"
#include "server/backup/file_system.h"
#include "server/handlers/handlers.h"
#include "server/serving.h"
#include "server/startup.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

namespace server_test {

using namespace std::chrono_literals;

// A fresh folder, removed with everything in it at the end.
class TempFolder {
  public:
    TempFolder();
    // An existing folder, which is left in place.
    explicit TempFolder(std::string existing) : dir(std::move(existing)), owned(false) {}
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return dir; }

  private:
    std::string dir;
    bool owned = true;
};

// The sanitizer reports of the programs that a test starts. A started program writes them
// into a folder of their own (the sanitizers' log_path) instead of its error stream, which
// a test seldom reads. Once the program has ended the folder is read, and any report in it
// fails the running test; so does an end with another status than 0 of a program that the
// test ended the way its user does (LeakSanitizer's report and a fault in the program's
// last moments come only then: a program killed with SIGKILL never gets there).
class SanitizerLogs {
  public:
    SanitizerLogs() = default;
    // Hands what the folder still holds to the report sink.
    ~SanitizerLogs();
    SanitizerLogs(const SanitizerLogs&) = delete;
    SanitizerLogs& operator=(const SanitizerLogs&) = delete;

    // The environment of this process as NAME=VALUE entries, with every sanitizer's
    // options sending its reports into the folder.
    std::vector<std::string> environment() const;
    // The reports written so far, each file's text after a line with its name; "" when
    // there is none. They are taken out of the folder.
    std::string take();
    // Hands the reports written so far, if any, to the report sink.
    void check();
    // The program ended (the way its user ends it) with this status (128 + the signal
    // when a signal ended it, -1 when it did not end and was killed): any other status than
    // 0 goes to the report sink with the reports and the end of `said` (what the program
    // wrote, with a word of what it is), which are checked in any case.
    void checkEnd(const std::string& program, int status, const std::string& said = "");

  private:
    TempFolder folder;
};

// Where SanitizerLogs::check sends the reports it finds: the test programs fail the
// running test there. Without a sink they go to the error stream and the process aborts.
void setSanitizerReportSink(std::function<void(const std::string& reports)> sink);

// The entries as execve takes them; the pointers live as long as the entries.
std::vector<char*> environmentPointers(std::vector<std::string>& entries);

// Registers the server's 24 tables once for the whole test program.
void registerServerTables();

// appDatabase opened as "KestoNet" in a fresh folder (or the folder given, which it
// leaves in place), its start directory; empty or with the defaults of a new server
// database (ADMIN and ServerSetup). The test thread is attached.
class TestDatabase {
  public:
    explicit TestDatabase(bool withDefaults = true, const std::string& existingFolder = "");
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& folder() const { return temp.path(); }
    std::string file() const { return temp.path() + "/KestoNet.tiv"; }

    // Runs fn inside an exclusive transaction of the calling thread and commits.
    template <class F>
    auto transaction(F&& fn) {
        struct Scope {
            ~Scope() { if (!committed) appDatabase.rollback(); }
            bool committed = false;
        } scope;
        appDatabase.lock();
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            appDatabase.commit();
            scope.committed = true;
        } else {
            auto result = fn();
            appDatabase.commit();
            scope.committed = true;
            return result;
        }
    }

  private:
    TempFolder temp;
};

struct TestServerOptions {
    std::string folder{};   // empty: a fresh one
    int maxClient = 2;
    socket_timeout firstReadTimeout = TivraServerApi::firstCodeTimeout;
    socket_timeout readTimeout = TivraServerApi::codeTimeout;
    socket_timeout writeTimeout = TivraServerApi::sendTimeout;
    socket_timeout loginTimeout = TivraServerApi::loginTimeLimit;
    socket_timeout blockTimeout = TivraServerApi::requestTimeLimit;
    // serverCommandCount commands by code, for tests that need a handler of their own.
    const ServerCommand* handlers = serverCommands;
};

// The server serving a TestDatabase (with the defaults: ADMIN and ServerSetup) on a
// port the system picks, through the program's own listening thread, pool and loop.
class TestServer : public TestDatabase {
  public:
    explicit TestServer(const TestServerOptions& options = {});
    ~TestServer();

    int port() const { return listenPort; }
    // Halts serving and waits for every worker; the database stays open for checks.
    void stop();

  private:
    int listenPort = 0;
    dbThread listeningThread;
};

// A received reply block.
struct Reply {
    bool received = false;
    std::string bytes;
    // Reads the reply's items in order (records with the records/wire.h readers).
    WireReader reader() { return WireReader(bytes.data(), bytes.size()); }
};

// A payload built with the records/wire.h writers: payload.str("Employee"), ...
using Payload = BufferWireWriter;

// Items appended one by one, as a peer written from the byte layouts alone would.
inline Payload& ints(Payload& p, std::initializer_list<int4> items) {
    for (int4 item : items) p.int32(item);
    return p;
}
inline Payload& strs(Payload& p, std::initializer_list<std::string> items) {
    for (const std::string& item : items) p.str(item.c_str());
    return p;
}
inline Payload& reals(Payload& p, std::initializer_list<double> items) {
    for (double item : items) p.real8(item);
    return p;
}

// The login request's payload.
std::string loginPayload(const std::string& id, const std::string& password,
                         int4 diskSerial = 0, int4 version = clientVersion);

// A client connection to a server at 127.0.0.1.
class TestClient {
  public:
    explicit TestClient(int port);
    bool connected() const { return isConnected; }

    // Sends the command code and the payload (none when empty).
    bool send(int4 code, const std::string& payload = "");
    // Waits at most `wait` for one reply block.
    Reply receive(socket_timeout wait = 5s);
    Reply request(int4 code, const std::string& payload = "", socket_timeout wait = 5s) {
        return send(code, payload) ? receive(wait) : Reply{};
    }
    // Logs in with the real login request; the reply's status (the oid on success).
    int4 login(const std::string& id = adminId, const std::string& password = defaultAdminPassword,
               int4 diskSerial = 0);
    // Exactly n raw bytes (a reply read without the framing), or fewer on time-out.
    std::string readRaw(size_t n, socket_timeout wait = 5s);
    // True when the server closes the connection within `wait`, no byte arriving first.
    bool closedByServer(socket_timeout wait = 5s);
    // Closes the connection from this side.
    void close();

    WWWconnection& connection() { return conn; }

  private:
    std::unique_ptr<posix_socket> socket;
    WWWconnection conn;
    bool isConnected = false;
};

// Fails the database's next flush (the commit's), or its next write, once armed. Installed before the server
// starts and removed after it stopped, so that no worker ever meets a change of it.
class FailingCommit : public dbOsEnv {
  public:
    FailingCommit() { install(this); }
    ~FailingCommit() override { install(nullptr); }
    int flush(int fd, void* base, size_t from, size_t to) override {
        return failures.exchange(0) > 0 ? EIO : dbOsEnv::flush(fd, base, from, to);
    }
    int writeAt(int fd, const void* data, size_t size, nat8 offset) override {
        return writeFailures.exchange(0) > 0 ? ENOSPC : dbOsEnv::writeAt(fd, data, size, offset);
    }
    // The next flush fails: the database then stops taking changes.
    std::atomic<int> failures{0};
    // The next write of the file fails, as on a full disk: what it carried is refused.
    std::atomic<int> writeFailures{0};
};

// Records for the tests, stored in the caller's transaction; each returns its oid and
// sets the record's own oid field as the server does.

// Any record as given (tables without an oid field are stored as they are).
template <class T>
oid_t addRecord(const T& record) {
    dbReference<T> ref = appDatabase.insert(record);
    if constexpr (requires(T r) { r.oid = 0; }) {
        dbCursor<T> cursor(dbCursorForUpdate);
        cursor.setCurrent(ref);
        cursor->oid = (int4)ref.getOid();
        cursor.update();
    }
    return ref.getOid();
}

struct BranchFields {
    std::string id = "101";
    std::string name = "Branch";
    int1 declen = 2;
    int4 exId = 110500001;
    int4 printAmount = 0;
};
oid_t addBranch(const BranchFields& fields);

struct EmployeeFields {
    std::string id{};
    std::string password{};
    std::string name = "Employee";
    int4 permission = allRights;
    oid_t branch = 0;
    int4 hdsn = 0;
};
oid_t addEmployee(const EmployeeFields& fields);
// The administrator that a new server database gets ("ADMIN"); 0 when there is none.
oid_t adminOid();

// A currency with one BranchExInfo per stored Branch (in the table's order), each with
// the rates and stock given.
struct CurrencyFields {
    std::string id{};
    std::string name{};
    double buy = 1;
    double sell = 1;
    double sold = 1;
    double balance = 0;
    bool divide = false;
    bool isShow = true;
    int1 printDec = 2;
    oid_t employee = 0;
};
oid_t addCurrency(const CurrencyFields& fields);

// Trading records; stamps are transDate stamps, oids those of the records referred to.
struct ExchangeFields {
    int4 stamp = -1;
    oid_t from = 0;
    oid_t to = 0;
    float fromAmount = 0;
    float toAmount = 0;
    oid_t employee = 0;
    oid_t branch = 0;
    bool cancel = false;
    int4 id = 0;
    double profit = 0;
    oid_t customer = 0;
};
// The exchange these fields describe, not stored (to post it through a request).
Exchange exchangeOf(const ExchangeFields& fields);
oid_t addExchange(const ExchangeFields& fields);

struct AdjustmentFields {
    int4 stamp = -1;
    oid_t foreign = 0;
    double amount = 0;
    oid_t employee = 0;
    oid_t branch = 0;
    bool cancel = false;
};
// The adjustment these fields describe, not stored.
ForeignAdj adjustmentOf(const AdjustmentFields& fields);
oid_t addAdjustment(const AdjustmentFields& fields);

struct CustomerFields {
    std::string id{};
    std::string name{};
    std::string person{};
    std::string mobile{};
    oid_t category = 0;
};
oid_t addCustomer(const CustomerFields& fields);
oid_t addCategory(const std::string& id, const std::string& name);

// A message between employees; `to` 0 is to everyone.
struct MessageFields {
    int4 stamp = -1;
    oid_t from = 0;
    oid_t to = 0;
    std::string text{};
};
oid_t addMessage(const MessageFields& fields);

// The one AboutConfig record with the company name (GBK bytes).
oid_t addAboutConfig(const std::string& regName, int2 version = 0);

// Number of records of a table, in the caller's transaction.
template <class T>
nat4 countRecords() {
    dbCursor<T> cursor;
    return cursor.select();
}

// Every stored record of every table (its oid and its stored bytes), table by table,
// for "nothing changed" comparisons. In the caller's transaction.
std::string databaseState();

// The bytes as upper-case hexadecimal ("04000000FDFFFFFF"), for exact comparisons.
std::string hex(const std::string& bytes);

// Polls the condition every 5 ms for at most the time given; its last value.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds within = std::chrono::seconds(10));

// Collects the lines of the server's log while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;

  private:
    struct State;
    std::shared_ptr<State> state;
};

// A port that was free a moment ago.
int freePort();

// Whether the running process `pid` maps a file named `name` (a library, Qt's translation
// catalogue), as its /proc/PID/maps lists it.
bool mapsFile(pid_t pid, const std::string& name);

struct ServerProcessOptions {
    int4 maxClient = defaultMaxClient;
    // Runs once on the new database (with the defaults of a new server database, no
    // transaction open) before the first start; it commits what it stores. Large data
    // sets are written this way, straight through the engine.
    std::function<void()> fill{};
};

// The real KestoServer in a fresh folder, at a port that the system gives it (its
// ServerSetup says 0, and the port is read back from the line the program writes once it
// listens). Its error stream goes to server.log in the folder, its sanitizer reports to a
// folder of their own (SanitizerLogs), which fail the test once it ended. Closed at the
// end unless a test killed it.
class ServerProcess {
  public:
    explicit ServerProcess(const ServerProcessOptions& options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return listenPort; }
    pid_t pid() const { return child; }
    const std::string& folder() const { return temp.path(); }
    // Starts the program (again) on the same folder, at a new port (see port()); true
    // once it answers there.
    bool start();
    // Sends the signal and reaps the process; its status (128 + signal when killed).
    int kill(int signal = SIGKILL);
    // Ends the program as its window's close does (the stop signal, which the program
    // takes as the close: the backup on exit, serving stopped, the database closed) and
    // waits for it, at most `limit` (then it is killed). Any other status than 0 fails the
    // test, as its sanitizer reports do (SanitizerLogs::checkEnd). Its status, -1 when it
    // did not end; -1 also when it was not running.
    int close(std::chrono::seconds limit = 120s);
    // Waits at most `limit` for the program to end by itself (then it is killed). Its
    // sanitizer reports fail the test. Its status, -1 when it did not end; -1 also when it
    // was not running.
    int waitForEnd(std::chrono::seconds limit = 120s);
    // The error stream of the runs so far.
    std::string log() const;

  private:
    bool prepare();

    TempFolder temp;
    SanitizerLogs sanitizerLogs;
    ServerProcessOptions options;
    int listenPort = 0;
    pid_t child = -1;
};

// The port named by the last "KestoServer: listening at port N" line of a server's error
// stream; 0 when there is none.
int listenedPortInLog(const std::string& log);

// Runs KestoServer in the folder until it ends (at most `limit`, then it is killed);
// its exit status, or 128 + the signal.
int runServerToEnd(const std::string& folder, std::chrono::seconds limit = 20s);

// The path of the built KestoServer.
std::string serverProgram();

// A file system for the backups whose disk fills after a number of written bytes, whose
// renames fail, or that reports the free space given.
class FaultyFileSystem : public BackupFileSystem {
  public:
    int64_t spaceLeft = INT64_MAX;
    bool renameFails = false;
    int64_t freeBytes = -1;     // -1: the real free space
    int write(int fd, const void* data, size_t size) override {
        if (int64_t(size) > spaceLeft) return ENOSPC;
        spaceLeft -= int64_t(size);
        return BackupFileSystem::write(fd, data, size);
    }
    int rename(const std::string& from, const std::string& to) override {
        return renameFails ? EIO : BackupFileSystem::rename(from, to);
    }
    int freeSpace(const std::string& path, int64_t* bytes) override {
        if (freeBytes < 0) return BackupFileSystem::freeSpace(path, bytes);
        *bytes = freeBytes;
        return 0;
    }
};

// Puts a file system in force for its lifetime.
struct InstalledFileSystem {
    explicit InstalledFileSystem(BackupFileSystem* fs) { BackupFileSystem::install(fs); }
    ~InstalledFileSystem() { BackupFileSystem::install(nullptr); }
};

}  // namespace server_test
