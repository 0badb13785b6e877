// Our engine, used as the programs use it: typed cursors, compiled queries with bound
// parameters, one exclusive transaction per posting, durable commits.
#include "bench/harness.h"

#include "engine/engine.h"
#include "records/appdb.h"    // the programs' construction parameters (constants only)

#include <cstdio>
#include <unistd.h>

namespace {

// In-memory shape that the engine's type descriptor maps. code and memo point into a Row's buffers
// (see fill), so that Row must outlive any insert made from the record.
struct BenchRecord {
    int4 id;
    const char* code;
    dbDateTime date;
    real8 amount;
    real8 balance;
    int4 branch;
    const char* memo;
    // The code field gets a hashed key and the date field an ordered index; the remaining fields
    // have no index.
    TYPE_DESCRIPTOR(BenchRecord, FIELD(id), KEY(code, HASHED), KEY(date, INDEXED), FIELD(amount),
                    FIELD(balance), FIELD(branch), FIELD(memo));
};

} // namespace

REGISTER(BenchRecord)

namespace {

void fill(BenchRecord& r, const Row& row) {
    r.id = row.id;
    r.code = row.code;
    // Queries compare on date.stamp, which holds the row's seconds.
    r.date = dbDateTime(row.date);
    r.amount = row.amount;
    r.balance = row.balance;
    r.branch = row.branch;
    r.memo = row.memo;
}

uint64_t recordDigest(const BenchRecord& r) {
    // getStamp turns the date back into seconds, so the digest matches the peers' digests for the
    // same row.
    return digest(r.id, r.code, r.date.getStamp(), r.amount, r.balance, r.branch, r.memo);
}

class KestoSession : public Session {
  public:
    // ownContext is decided before attach. The destructor detaches only when the thread had no
    // context of its own before this session.
    explicit KestoSession(dbDatabase& db) : db(db), ownContext(db.getThreadContext() == nullptr) {
        db.attach();
        // Both queries are built once, bound to the addresses of codeParameter, low and high. Each
        // lookup only assigns those members and runs the query again.
        byCode.appendText("code=").append(dbQueryElement::qVarStringPtr, &codeParameter);
        byDate.appendText("date.stamp between").appendInt(&low).appendText("and").appendInt(&high)
              .appendText("order by date.stamp");
    }
    ~KestoSession() override {
        if (ownContext) db.detach();
    }

    // A shared lock for each read batch; the commit in endRead releases it.
    void beginRead() override { db.startTransaction(dbDatabase::dbSharedLock); }
    void endRead() override { db.commit(); }

    uint64_t lookupByHandle(uint32_t handle) override {
        view.setCurrent(dbReference<BenchRecord>(handle));
        // Gives 0 when the cursor holds no record.
        return view.isEmpty() ? 0 : recordDigest(*view.get());
    }
    uint64_t lookupByCode(const char* code) override {
        codeParameter = code;
        // The first record selected is used; codes are unique.
        return view.select(byCode) > 0 ? recordDigest(*view.get()) : 0;
    }
    uint64_t dateRange(int32_t from, int32_t to, size_t& count) override {
        low = from;
        // between includes both ends, so to - 1 gives from <= date < to. For example, from = 100
        // and to = 200 selects 100..199.
        high = to - 1;
        uint64_t d = 0;
        if (view.select(byDate) > 0) {
            for (BenchRecord* r = view.get(); r != nullptr; r = view.fetchNext()) {
                d += recordDigest(*r);
                // count is added to and never reset, so the caller's total builds up over calls.
                count++;
            }
        }
        return d;
    }
    void post(uint32_t a, uint32_t b, double amount, const Row& posting) override {
        // The debit, the credit and the insert are all written by the one commit below.
        move(a, -amount);
        move(b, amount);
        BenchRecord r;
        fill(r, posting);
        db.insert(r);
        db.commit();
    }

  private:
    void move(uint32_t oid, double amount) {
        update.setCurrent(dbReference<BenchRecord>(oid));
        // Read-modify-write through the for-update cursor; update() stores the changed record.
        update->balance += amount;
        update.update();
    }

    dbDatabase& db;
    bool ownContext;
    dbCursor<BenchRecord> view;
    // A separate cursor for updates, so the read-only view is not used for writing.
    dbCursor<BenchRecord> update{dbCursorForUpdate};
    dbQuery byCode, byDate;
    const char* codeParameter = "";
    int4 low = 0, high = 0;
};

class KestoStore : public Store {
  public:
    std::string label() const override { return "Kesto"; }
    bool durable() const override { return true; }
    bool writesThroughMapping() const override { return true; }

    void create(const std::string& d) override {
        dir = d;
        path = dir + "/kesto.tiv";
        // Removes any file left by an earlier run, so the store starts empty.
        unlink(path.c_str());
        // Called before the database is opened, so the record's descriptor exists by then.
        BenchRecord::getTableDescriptor();
        // The programs' parameters: 1 MiB to start, growth by 4 MiB, 65536 oids.
        db = std::make_unique<dbDatabase>(dbDatabase::dbAllAccess, appDatabaseInitialSize,
                                          appDatabaseExtensionQuantum, appDatabaseInitialIndexSize,
                                          appDatabaseSearchThreads);
        if (!db->open("kesto-bench", path.c_str())) fail("cannot open " + path);
    }
    std::vector<uint32_t> bulkLoad(size_t n) override {
        std::vector<uint32_t> handles(n);
        Row row;
        BenchRecord r;
        for (size_t i = 0; i < n; i++) {
            makeRow(i, row);
            fill(r, row);
            // The handles are the oids in row order. The single commit after the loop makes the
            // whole load one transaction.
            handles[i] = db->insert(r).getOid();
        }
        db->commit();
        return handles;
    }
    std::unique_ptr<Session> session() override { return std::make_unique<KestoSession>(*db); }
    uint64_t fileBytes() override { return filesBytes(dir, "kesto.tiv"); }
    void startPageCount() override { db->setCommitPageCounting(true); }
    // Gives the average pages per commit for each kind that occurred, then the total. For example,
    // 500 pages over 100 commits gives "  5.00  in all". Counting is then switched off.
    std::string pageBreakdown() override {
        const dbDatabase::dbCommitPageCounts& counts = db->commitPageCounts();
        std::string text;
        // With no commits since startPageCount, returns empty text and leaves counting on.
        if (counts.commits == 0) return text;
        char line[160];
        auto add = [&](const char* what, nat8 pages) {
            std::snprintf(line, sizeof line, "  %6.2f  %s\n", double(pages) / double(counts.commits), what);
            text += line;
        };
        for (int k = 0; k < dbDatabase::dbCommitPageCounts::KindCount; k++) {
            if (counts.pages[k] != 0) add(dbDatabase::dbCommitPageCounts::kindName(k), counts.pages[k]);
        }
        add("in all", counts.total());
        db->setCommitPageCounting(false);
        return text;
    }
    void close() override {
        if (db != nullptr) {
            db->close();
            db.reset();
        }
        // The file is deleted even if create never opened a database.
        unlink(path.c_str());
    }

  private:
    std::string dir, path;
    std::unique_ptr<dbDatabase> db;
};

} // namespace

std::unique_ptr<Store> makeKestoStore() { return std::make_unique<KestoStore>(); }
