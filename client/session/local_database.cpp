/*
 * Keeps the client's local settings in the program-wide appDatabase. open claims the database file
 * with a lock before opening it and records itself as the current instance; close commits, closes
 * and releases both. Each public operation first creates a Transaction guard and commits it at its
 * end, so an engine exception leaves the guard to roll back. The screen setting and the scanner
 * setup are single-row tables read or changed through a cursor, and a layout is the set of
 * FieldRecord rows selected by window name.
 */
#include "client/session/local_database.h"

#include "engine/cursor.h"
#include "engine/query.h"
#include "records/appdb.h"
#include "records/local_tables.h"

#include <unistd.h>

namespace {

// The instance whose open() last succeeded; current() returns it, and close() clears it only when
// it is this one, so closing another instance leaves it set.
LocalDatabase* openOne = nullptr;

// Ends the running transaction when the operation leaves early (an engine error), so
// that no lock outlives it.
class Transaction {
  public:
    // Runs on every exit from a method, and done is set only by commit(), so an exception or an
    // early return rolls back; the isOpen check skips a database already closed.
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

// Selects the rows of one laid-out window; the name goes in as a parameter, never as
// query text.
nat4 selectLayout(dbCursor<FieldRecord>& cursor, const std::string& formName) {
    dbQuery query;
    query.appendText("formName=").appendStringParameter(formName.c_str());
    return cursor.select(query);
}

std::string bytesOf(const dbByteArray& bytes) {
    // An empty or null array yields an empty string, so a row without a font or picture reads as
    // "".
    if (bytes.size() <= 0 || bytes.get() == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes.get()),
                       static_cast<size_t>(bytes.size()));
}

void removeLayout(const std::string& formName) {
    // The caller's Transaction covers this delete, so replaceLayout and the resetting update roll
    // it back together with their other changes.
    dbCursor<FieldRecord> cursor(dbCursorForUpdate);
    if (selectLayout(cursor, formName) > 0) cursor.deleteSelected();
}

bool storeScreenSetting(const ScreenValues& values) {
    dbCursor<ScreenSetting> cursor(dbCursorForUpdate);
    // With no row nothing is written and false is returned; the caller decides whether to roll
    // back.
    if (cursor.select() == 0) return false;
    cursor->width = values.width;
    cursor->height = values.height;
    cursor->secondTime = values.secondTime;
    cursor->left = values.left;
    cursor->top = values.top;
    cursor->filename = values.filename.c_str();
    cursor.update();
    return true;
}

}  // namespace

LocalDatabase::~LocalDatabase() { close(); }

LocalDatabase::OpenResult LocalDatabase::open() {
    // Closing first drops any claim and database this instance already held, so calling open twice
    // leaves one claim.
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
        // Closing here gives up the claim just taken, so a failed open does not keep the folder
        // locked against a second client.
        close();
        return OpenResult::failed;
    }
    openOne = this;
    return OpenResult::opened;
}

LocalDatabase* LocalDatabase::current() { return openOne; }

bool LocalDatabase::isOpen() const { return claimFd >= 0 && appDatabase.isOpen(); }

void LocalDatabase::close() {
    if (openOne == this) openOne = nullptr;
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
    // Only an empty table gets a row, so repeated calls never add a second one.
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
        // A null filename reads as "" so callers never see a null text.
        values = ScreenValues{row->width, row->height, row->secondTime, row->top, row->left,
                              row->filename != nullptr ? row->filename : ""};
    }
    transaction.commit();
    return values;
}

bool LocalDatabase::updateScreenSetting(const ScreenValues& values) {
    Transaction transaction;
    bool found = storeScreenSetting(values);
    transaction.commit();
    return found;
}

std::vector<LayoutRow> LocalDatabase::layoutRows(const std::string& formName) {
    Transaction transaction;
    std::vector<LayoutRow> rows;
    dbCursor<FieldRecord> cursor;
    if (selectLayout(cursor, formName) > 0) {
        // A successful select leaves the cursor on the first row, so the body runs before
        // fetchNext, which returns null after the last row.
        do {
            const FieldRecord& row = *cursor.get();
            rows.push_back({row.fieldName != nullptr ? row.fieldName : "", row.Top, row.Left,
                            row.Width, row.Height, bytesOf(row.Font), row.FontColor, row.Color,
                            row.value != nullptr ? row.value : "", row.Visible});
        } while (cursor.fetchNext() != nullptr);
    }
    transaction.commit();
    return rows;
}

void LocalDatabase::replaceLayout(const std::string& formName,
                                  const std::vector<LayoutRow>& rows) {
    Transaction transaction;
    removeLayout(formName);
    for (const LayoutRow& stored : rows) {
        // The text fields point into formName and stored, both alive throughout the insert call.
        FieldRecord row;
        row.formName = formName.c_str();
        row.fieldName = stored.fieldName.c_str();
        row.Top = stored.top;
        row.Left = stored.left;
        row.Width = stored.width;
        row.Height = stored.height;
        row.Font.assign(reinterpret_cast<const int1*>(stored.font.data()),
                        static_cast<int>(stored.font.size()));
        row.FontColor = stored.fontColor;
        row.Color = stored.color;
        row.value = stored.value.c_str();
        row.Visible = stored.visible;
        appDatabase.insert(row);
    }
    transaction.commit();
}

bool LocalDatabase::updateScreenSettingResettingLayout(const ScreenValues& values,
                                                       const std::string& formName) {
    Transaction transaction;
    if (!storeScreenSetting(values)) return false;   // rolled back: the layout stays
    removeLayout(formName);
    transaction.commit();
    return true;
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
        // A new row is inserted with used set; an existing row keeps its used value and only the
        // name changes.
        row.used = true;
        appDatabase.insert(row);
    }
    transaction.commit();
}
