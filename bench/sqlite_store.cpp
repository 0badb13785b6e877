// SQLite in WAL mode, with synchronous FULL (durable) or NORMAL (a power loss may undo
// the last commits). The page cache is large and reads go through mmap, so that
// SQLite reads from memory as our engine and LMDB do.
#include "bench/harness.h"

#include <sqlite3.h>

#include <cstring>
#include <unistd.h>

namespace {

// Owns one prepared statement, and every SQLite error ends the benchmark through fail. Copying is
// deleted, because the destructor finalizes the handle.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            fail(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // The raw handle, for the sqlite3_bind and sqlite3_column calls.
    sqlite3_stmt* operator*() { return stmt; }
    // Steps once; true when a row is there.
    bool step() {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        // Any code other than ROW or DONE ends the run, including a BUSY code after the busy
        // timeout has run out.
        if (rc != SQLITE_DONE) fail(std::string("sqlite step: ") + sqlite3_errmsg(db));
        return false;
    }
    // Resetting keeps the bound values; each caller binds again before stepping.
    void reset() { sqlite3_reset(stmt); }

  private:
    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
};

// The error text is copied before sqlite3_free, and "?" stands in when SQLite gives none.
void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error != nullptr ? error : "?";
        sqlite3_free(error);
        fail(std::string("sqlite: ") + sql + ": " + text);
    }
}

sqlite3* openConnection(const std::string& path, bool fullSync) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        fail("sqlite open " + path);
    }
    // 600000 ms is ten minutes, so contended writers wait for the lock rather than failing.
    sqlite3_busy_timeout(db, 600000);
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    exec(db, "PRAGMA cache_size=-262144");          // 256 MiB
    // 4294967296 bytes is 4 GiB of mapping.
    exec(db, "PRAGMA mmap_size=4294967296");
    return db;
}

// Column indexes follow the order of columns, the list every SELECT here uses.
uint64_t rowDigest(sqlite3_stmt* s) {
    return digest(sqlite3_column_int(s, 0), (const char*)sqlite3_column_text(s, 1), sqlite3_column_int(s, 2),
                  sqlite3_column_double(s, 3), sqlite3_column_double(s, 4), sqlite3_column_int(s, 5),
                  (const char*)sqlite3_column_text(s, 6));
}

// SQLITE_STATIC makes SQLite use the text in place, so code and memo must stay alive until the
// step. Parameters 1 to 7 follow the order of insertSql.
void bindRow(sqlite3_stmt* s, const Row& r) {
    sqlite3_bind_int(s, 1, r.id);
    sqlite3_bind_text(s, 2, r.code, -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 3, r.date);
    sqlite3_bind_double(s, 4, r.amount);
    sqlite3_bind_double(s, 5, r.balance);
    sqlite3_bind_int(s, 6, r.branch);
    sqlite3_bind_text(s, 7, r.memo, -1, SQLITE_STATIC);
}

const char* const columns = "id, code, date, amount, balance, branch, memo";
const char* const insertSql = "INSERT INTO rec(id, code, date, amount, balance, branch, memo) VALUES (?,?,?,?,?,?,?)";

// Each session opens its own connection and prepares its statements once, reusing them for every
// call.
class SqliteSession : public Session {
  public:
    SqliteSession(const std::string& path, bool fullSync)
        : db(openConnection(path, fullSync)),
          byId(db, (std::string("SELECT ") + columns + " FROM rec WHERE id=?").c_str()),
          byCode(db, (std::string("SELECT ") + columns + " FROM rec WHERE code=?").c_str()),
          byDate(db, (std::string("SELECT ") + columns + " FROM rec WHERE date>=? AND date<? ORDER BY date").c_str()),
          setBalance(db, "UPDATE rec SET balance=? WHERE id=?"),
          insert(db, insertSql),
          begin(db, "BEGIN"),
          beginWrite(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT") {}

    // A plain BEGIN reads from one snapshot until endRead commits.
    void beginRead() override { run(begin); }
    void endRead() override { run(commit); }

    uint64_t lookupByHandle(uint32_t handle) override {
        sqlite3_bind_int(*byId, 1, int(handle));
        // 0 stands for a missing row.
        uint64_t d = byId.step() ? rowDigest(*byId) : 0;
        byId.reset();
        return d;
    }
    uint64_t lookupByCode(const char* code) override {
        sqlite3_bind_text(*byCode, 1, code, -1, SQLITE_STATIC);
        uint64_t d = byCode.step() ? rowDigest(*byCode) : 0;
        byCode.reset();
        return d;
    }
    // Adds to the caller's count without resetting it. The digests are summed, so the row order
    // does not change the result.
    uint64_t dateRange(int32_t from, int32_t to, size_t& count) override {
        sqlite3_bind_int(*byDate, 1, from);
        sqlite3_bind_int(*byDate, 2, to);
        uint64_t d = 0;
        while (byDate.step()) {
            d += rowDigest(*byDate);
            count++;
        }
        byDate.reset();
        return d;
    }
    void post(uint32_t a, uint32_t b, double amount, const Row& posting) override {
        // BEGIN IMMEDIATE takes the write lock before the balances are read. Two posts therefore
        // never both read balances and then have to upgrade, and the busy timeout lets the second
        // one wait.
        run(beginWrite);
        double balanceA = balance(a), balanceB = balance(b);
        store(a, balanceA - amount);
        store(b, balanceB + amount);
        bindRow(*insert, posting);
        insert.step();
        insert.reset();
        run(commit);
    }

  private:
    // Members are destroyed in reverse order, so the statements are finalized before
    // sqlite3_close, which refuses a connection that still has statements.
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close(db); }
    };
    void run(Statement& s) {
        s.step();
        s.reset();
    }
    double balance(uint32_t id) {
        sqlite3_bind_int(*byId, 1, int(id));
        if (!byId.step()) fail("sqlite: posting to a missing record");
        // Column 4 is balance in byId's column list.
        double v = sqlite3_column_double(*byId, 4);
        byId.reset();
        return v;
    }
    void store(uint32_t id, double value) {
        sqlite3_bind_double(*setBalance, 1, value);
        sqlite3_bind_int(*setBalance, 2, int(id));
        setBalance.step();
        setBalance.reset();
    }

    sqlite3* db;
    Closer closer{db};     // declared before the statements: destroyed after them
    Statement byId, byCode, byDate, setBalance, insert, begin, beginWrite, commit;
};

class SqliteStore : public Store {
  public:
    explicit SqliteStore(bool fullSync) : fullSync(fullSync) {}
    std::string label() const override { return fullSync ? "SQLite FULL" : "SQLite NORMAL"; }
    bool durable() const override { return fullSync; }

    // Removes the database and its -wal and -shm files first, so every run starts empty.
    void create(const std::string& d) override {
        dir = d;
        path = dir + "/" + prefix() + ".db";
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
        db = openConnection(path, fullSync);
        exec(db, "CREATE TABLE rec(id INTEGER PRIMARY KEY, code TEXT NOT NULL, date INTEGER NOT NULL, "
                 "amount REAL, balance REAL, branch INTEGER, memo TEXT)");
        exec(db, "CREATE UNIQUE INDEX rec_code ON rec(code)");
        exec(db, "CREATE INDEX rec_date ON rec(date)");
    }
    // Loads every row in one transaction. The handles are the row ids, which lookupByHandle binds.
    std::vector<uint32_t> bulkLoad(size_t n) override {
        std::vector<uint32_t> handles(n);
        exec(db, "BEGIN");
        {
            Statement insert(db, insertSql);
            Row r;
            for (size_t i = 0; i < n; i++) {
                makeRow(i, r);
                bindRow(*insert, r);
                insert.step();
                insert.reset();
                handles[i] = uint32_t(r.id);
            }
        }
        exec(db, "COMMIT");
        return handles;
    }
    std::unique_ptr<Session> session() override { return std::make_unique<SqliteSession>(path, fullSync); }
    uint64_t fileBytes() override {
        // The write-ahead log keeps its length after a checkpoint; count what the
        // data needs, not the log's high-water mark.
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        return filesBytes(dir, prefix() + ".db");
    }
    void close() override {
        if (db != nullptr) {
            sqlite3_close(db);
            db = nullptr;
        }
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    }

  private:
    // The mode names the files, so the two modes can share one folder.
    std::string prefix() const { return fullSync ? "sqlite-full" : "sqlite-normal"; }
    bool fullSync;
    std::string dir, path;
    sqlite3* db = nullptr;
};

} // namespace

std::unique_ptr<Store> makeSqliteStore(bool fullSync) { return std::make_unique<SqliteStore>(fullSync); }
