// LMDB with its default durable commit, or with MDB_NOSYNC (no flush at commit: a
// power loss may undo the last commits). Three databases in one environment: the
// records by id, code -> id, and date -> ids (sorted duplicates).
#include "bench/harness.h"

#include <lmdb.h>

#include <cstring>
#include <unistd.h>

namespace {

// Any LMDB error ends the benchmark with LMDB's own message.
void check(int rc, const char* what) {
    if (rc != MDB_SUCCESS) fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

// The stored record: fixed fields, then the two texts with their NULs.
struct Packed {
    int32_t id;
    int32_t date;
    double  amount;
    double  balance;
    int32_t branch;
    uint8_t codeLength;     // with the NUL
    uint8_t memoLength;
    // Room for both texts at their largest: 12 + 48 bytes.
    char    text[sizeof(Row::code) + sizeof(Row::memo)];
};
// The bytes before the texts. A stored value holds only this header plus the texts' actual
// lengths, so it is shorter than sizeof(Packed).
constexpr size_t packedHeader = offsetof(Packed, text);

size_t pack(const Row& r, Packed& p) {
    p.id = r.id;
    p.date = r.date;
    p.amount = r.amount;
    p.balance = r.balance;
    p.branch = r.branch;
    // Both lengths include the NUL. A nine-character code gives 10 and a 40-character memo gives
    // 41, so a record takes packedHeader + 51 bytes.
    size_t code = std::strlen(r.code) + 1, memo = std::strlen(r.memo) + 1;
    p.codeLength = uint8_t(code);
    p.memoLength = uint8_t(memo);
    std::memcpy(p.text, r.code, code);
    std::memcpy(p.text + code, r.memo, memo);
    return packedHeader + code + memo;
}

uint64_t valueDigest(const MDB_val& v) {
    Packed p;
    // Only the header is copied, since the value is shorter than Packed. The texts are read in
    // place, and the memo starts codeLength bytes after the code.
    std::memcpy(&p, v.mv_data, packedHeader);
    const char* text = static_cast<const char*>(v.mv_data) + packedHeader;
    return digest(p.id, text, p.date, p.amount, p.balance, p.branch, text + p.codeLength);
}

// const_cast only because MDB_val's pointer is not const.
MDB_val value(const void* data, size_t size) { return MDB_val{size, const_cast<void*>(data)}; }

struct Env {
    MDB_env* env = nullptr;
    // The handles of the three databases, opened once in create and shared by every session.
    MDB_dbi records = 0, codes = 0, dates = 0;
};

class LmdbSession : public Session {
  public:
    explicit LmdbSession(Env& e) : e(e) {}
    ~LmdbSession() override {
        if (txn != nullptr) mdb_txn_abort(txn);
    }

    // One read-only transaction per batch; endRead ends it with an abort, since nothing was
    // written.
    void beginRead() override { check(mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn), "begin read"); }
    void endRead() override {
        mdb_txn_abort(txn);
        txn = nullptr;
    }
    uint64_t lookupByHandle(uint32_t handle) override {
        MDB_val k = value(&handle, sizeof handle), v;
        // A missing key gives a digest of 0.
        if (mdb_get(txn, e.records, &k, &v) != MDB_SUCCESS) return 0;
        return valueDigest(v);
    }
    uint64_t lookupByCode(const char* code) override {
        // Code keys are stored without their NUL, matching the strlen that put uses.
        MDB_val k = value(code, std::strlen(code)), v;
        if (mdb_get(txn, e.codes, &k, &v) != MDB_SUCCESS) return 0;
        MDB_val r;
        // The codes database maps a code to the 4-byte id, which is used directly as the key into
        // records.
        if (mdb_get(txn, e.records, &v, &r) != MDB_SUCCESS) return 0;
        return valueDigest(r);
    }
    uint64_t dateRange(int32_t from, int32_t to, size_t& count) override {
        // Dates are non-negative, so their big-endian bytes sort as the numbers do.
        MDB_cursor* c;
        check(mdb_cursor_open(txn, e.dates, &c), "cursor");
        // Dates are stored byte-swapped to big-endian. MDB_SET_RANGE positions on the first key >=
        // from.
        uint32_t key = __builtin_bswap32(uint32_t(from));
        MDB_val k = value(&key, sizeof key), v;
        uint64_t d = 0;
        for (int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE); rc == MDB_SUCCESS;
             rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            uint32_t date;
            std::memcpy(&date, k.mv_data, sizeof date);
            // Stops at the first date >= to, so the range is half-open. Ids under one date come in
            // sorted order.
            if (int32_t(__builtin_bswap32(date)) >= to) break;
            MDB_val r;
            check(mdb_get(txn, e.records, &v, &r), "range record");
            d += valueDigest(r);
            count++;
        }
        mdb_cursor_close(c);
        return d;
    }
    void post(uint32_t a, uint32_t b, double amount, const Row& posting) override {
        MDB_txn* w;
        // The whole posting is one write transaction, and LMDB admits one writer at a time.
        check(mdb_txn_begin(e.env, nullptr, 0, &w), "begin write");
        move(w, a, -amount);
        move(w, b, amount);
        put(w, e, posting);
        check(mdb_txn_commit(w), "commit");
    }

    // Writes the record under its id, then the code and date index entries. Bulk load passes
    // MDB_APPEND for the record.
    static void put(MDB_txn* w, Env& e, const Row& r, unsigned recordFlags = 0) {
        Packed p;
        size_t n = pack(r, p);
        uint32_t id = uint32_t(r.id);
        MDB_val k = value(&id, sizeof id), v = value(&p, n);
        check(mdb_put(w, e.records, &k, &v, recordFlags), "put record");
        MDB_val ck = value(r.code, std::strlen(r.code));
        // With MDB_NOOVERWRITE, a code already present fails the benchmark instead of replacing
        // its id.
        check(mdb_put(w, e.codes, &ck, &k, MDB_NOOVERWRITE), "put code");
        uint32_t date = __builtin_bswap32(uint32_t(r.date));
        MDB_val dk = value(&date, sizeof date);
        // The dates database allows many 4-byte ids under one date.
        check(mdb_put(w, e.dates, &dk, &k, 0), "put date");
    }

  private:
    void move(MDB_txn* w, uint32_t id, double amount) {
        MDB_val k = value(&id, sizeof id), v;
        check(mdb_get(w, e.records, &k, &v), "get for update");
        Packed p;
        // A value returned by mdb_get must not be written to, so the balance is changed on a copy
        // of the same size and put back.
        std::memcpy(&p, v.mv_data, v.mv_size);
        p.balance += amount;
        MDB_val nv = value(&p, v.mv_size);
        check(mdb_put(w, e.records, &k, &nv, 0), "update");
    }

    Env& e;
    MDB_txn* txn = nullptr;
};

class LmdbStore : public Store {
  public:
    explicit LmdbStore(bool noSync) : noSync(noSync) {}
    std::string label() const override { return noSync ? "LMDB NOSYNC" : "LMDB"; }
    bool durable() const override { return !noSync; }

    void create(const std::string& d) override {
        dir = d;
        path = dir + "/" + prefix();
        unlink(path.c_str());
        unlink((path + "-lock").c_str());
        check(mdb_env_create(&e.env), "env");
        // An 8 GiB map: the ceiling on the environment's size.
        check(mdb_env_set_mapsize(e.env, size_t(8) << 30), "mapsize");
        check(mdb_env_set_maxdbs(e.env, 4), "maxdbs");
        check(mdb_env_set_maxreaders(e.env, 64), "maxreaders");
        // With MDB_NOSUBDIR, path is the data file itself and the lock file is path plus "-lock";
        // hence the two unlinks above.
        check(mdb_env_open(e.env, path.c_str(), MDB_NOSUBDIR | (noSync ? MDB_NOSYNC : 0u), 0600), "open");
        MDB_txn* w;
        check(mdb_txn_begin(e.env, nullptr, 0, &w), "begin");
        check(mdb_dbi_open(w, "records", MDB_CREATE | MDB_INTEGERKEY, &e.records), "records");
        check(mdb_dbi_open(w, "codes", MDB_CREATE, &e.codes), "codes");
        // MDB_INTEGERDUP compares the ids as native unsigned integers; MDB_DUPFIXED fits because
        // every id is 4 bytes.
        check(mdb_dbi_open(w, "dates", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP, &e.dates), "dates");
        check(mdb_txn_commit(w), "commit");
    }
    std::vector<uint32_t> bulkLoad(size_t n) override {
        std::vector<uint32_t> handles(n);
        MDB_txn* w;
        check(mdb_txn_begin(e.env, nullptr, 0, &w), "begin");
        Row r;
        for (size_t i = 0; i < n; i++) {
            makeRow(i, r);
            // MDB_APPEND requires each key to sort after the last, and ids run 1..n.
            LmdbSession::put(w, e, r, MDB_APPEND);     // ids come in ascending order
            handles[i] = uint32_t(r.id);
        }
        check(mdb_txn_commit(w), "commit");
        return handles;
    }
    std::unique_ptr<Session> session() override { return std::make_unique<LmdbSession>(e); }
    uint64_t fileBytes() override { return filesBytes(dir, prefix()); }
    void close() override {
        if (e.env != nullptr) {
            mdb_env_close(e.env);
            e.env = nullptr;
        }
        unlink(path.c_str());
        unlink((path + "-lock").c_str());
    }

  private:
    // Distinct file names, so the synced and NOSYNC stores can share one folder.
    std::string prefix() const { return noSync ? "lmdb-nosync" : "lmdb"; }
    bool noSync;
    std::string dir, path;
    Env e;
};

} // namespace

std::unique_ptr<Store> makeLmdbStore(bool noSync) { return std::make_unique<LmdbStore>(noSync); }
