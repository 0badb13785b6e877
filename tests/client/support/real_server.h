// The real KestoServer for the desk's end-to-end tests, in a temporary folder, at a port
// that the system gives it. At the end it is closed as its window's close does, and an
// exit with another status than 0 or any sanitizer report it wrote fails the test. This
// test program registers KestoClient's tables, so the server's database is
// prepared in a forked child that registers KestoServer's tables instead: the defaults of a
// new server database (ADMIN with the built-in password, ServerSetup with the port), one
// branch "中環" (no decimals, no identity sheet, a receipt layout "A" printing
// `receiptCopies` receipts), the teller TELLER / PW of that branch, and two currencies
// with their rates and stock at the branch:
//   HKD "1": buy, sell and dealer rate 1, stock 100,000;
//   USD "2": buy 7.75, sell 7.85, dealer rate 7.8, stock 5,000, printed rate 2 decimals.
#pragma once

#include "server/support/server_support.h"

#include "engine/cursor.h"
#include "records/appdb.h"
#include "records/tables.h"

#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <string>

namespace testing_desk {

// A record stored with its own oid in its oid field, as the server keeps them (in the
// forked child that prepares the database).
template <class T>
dbReference<T> storedWithOid(const T& record) {
    dbReference<T> ref = appDatabase.insert(record);
    dbCursor<T> cursor(dbCursorForUpdate);
    cursor.setCurrent(ref);
    cursor->oid = (int4)ref.getOid();
    cursor.update();
    return ref;
}

// The records every server starts with, for a test that stores more beside them.
struct SeededRecords {
    dbReference<Branch> branch;
    dbReference<Employee> teller;
    dbReference<Foreign> hkd;
    dbReference<Foreign> usd;
};

class RealServer {
  public:
    static constexpr int receiptCopies = 2;
    static constexpr const char* tellerId = "TELLER";
    static constexpr const char* tellerPassword = "PW";

    // Prepares the folder and starts the server; throws when it does not answer. `more`
    // stores further records in the new database (in the forked child, in its transaction);
    // `clients` is the number of clients it serves at once.
    explicit RealServer(std::function<void(const SeededRecords&)> more = {}, int clients = 2);
    ~RealServer();
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    std::string address() const;
    int port() const { return listenPort; }
    // Kills the server, a real process death, and reaps it; the folder stays.
    void stop();
    // Ends the server as its window's close does and checks how it ended (see
    // server_test::ServerProcess::close); its status, -1 when it did not end or was not
    // running.
    int close();
    // Starts it again on the same folder, at a new port (see port()); throws when it does
    // not answer.
    void restart();
    // What the server wrote on its error stream.
    std::string log() const;

  private:
    // In a forked child: the database with its records, its ServerSetup at port 0.
    bool prepare(const std::function<void(const SeededRecords&)>& more, int clients);
    bool start();

    QTemporaryDir folder;
    server_test::SanitizerLogs sanitizerLogs;
    QProcess server;
    int listenPort = 0;
    // Ended on purpose (stop), or already closed: nothing to look at.
    bool killed = false;
};

}  // namespace testing_desk
