#include "client/session/local_database.h"

#include "engine/cursor.h"
#include "records/appdb.h"
#include "records/local_tables.h"

#include <unistd.h>

namespace {

// Ends the running transaction when the operation leaves early (an engine error), so
// that no lock outlives it.
class Transaction {
  public:
    ~Transaction() {
        if (!done && appDatabase.isOpen()) appDatabase.rollback();
    }
    void commit() {
        appDatabase.commit();
        done = true;
    }

  private:
    bool done = false;
};

}  // namespace

LocalDatabase::~LocalDatabase() { close(); }

LocalDatabase::OpenResult LocalDatabase::open() {
    close();
    switch (claimDatabaseFile(clientDatabaseName, claimFd)) {
    case DatabaseClaim::claimed:
        break;
    case DatabaseClaim::inUse:
        return OpenResult::inUse;
    case DatabaseClaim::failed:
        return OpenResult::failed;
    }
    if (!openProgramDatabase(appDatabase, clientDatabaseName)) {
        close();
        return OpenResult::failed;
    }
    return OpenResult::opened;
}

bool LocalDatabase::isOpen() const { return claimFd >= 0 && appDatabase.isOpen(); }

void LocalDatabase::close() {
    if (claimFd < 0) return;
    if (appDatabase.isOpen()) {
        appDatabase.commit();
        appDatabase.close();
    }
    ::close(claimFd);
    claimFd = -1;
}

void LocalDatabase::ensureScreenSetting() {
    Transaction transaction;
    dbCursor<ScreenSetting> cursor(dbCursorForUpdate);
    if (cursor.select() == 0) {
        ScreenValues defaults;
        ScreenSetting row;
        row.width = defaults.width;
        row.height = defaults.height;
        row.secondTime = defaults.secondTime;
        row.filename = "";
        row.top = defaults.top;
        row.left = defaults.left;
        appDatabase.insert(row);
    }
    transaction.commit();
}

std::optional<ScreenValues> LocalDatabase::screenSetting() {
    Transaction transaction;
    dbCursor<ScreenSetting> cursor;
    std::optional<ScreenValues> values;
    if (cursor.select() > 0) {
        ScreenSetting* row = cursor.get();
        values = ScreenValues{row->width, row->height, row->secondTime, row->top, row->left,
                              row->filename != nullptr ? row->filename : ""};
    }
    transaction.commit();
    return values;
}

bool LocalDatabase::updateScreenSetting(const ScreenValues& values) {
    Transaction transaction;
    dbCursor<ScreenSetting> cursor(dbCursorForUpdate);
    bool found = cursor.select() > 0;
    if (found) {
        cursor->width = values.width;
        cursor->height = values.height;
        cursor->secondTime = values.secondTime;
        cursor->left = values.left;
        cursor->top = values.top;
        cursor->filename = values.filename.c_str();
        cursor.update();
    }
    transaction.commit();
    return found;
}

std::optional<std::string> LocalDatabase::scannerSetup() {
    Transaction transaction;
    dbCursor<ScannerSetup> cursor;
    std::optional<std::string> name;
    if (cursor.select() > 0) name = cursor->scanner != nullptr ? cursor->scanner : "";
    transaction.commit();
    return name;
}

void LocalDatabase::storeScanner(const std::string& name) {
    Transaction transaction;
    dbCursor<ScannerSetup> cursor(dbCursorForUpdate);
    if (cursor.select() > 0) {
        cursor->scanner = name.c_str();
        cursor.update();
    } else {
        ScannerSetup row;
        row.scanner = name.c_str();
        row.used = true;
        appDatabase.insert(row);
    }
    transaction.commit();
}
