// The engine benchmark: the same data and workloads on our engine and on its peers
// (SQLite, LMDB), each store on its own fresh files in one folder, in one run.
#pragma once

#include "bench/common.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One record of about 100 bytes: an int key, a string key and a date, which every
// store indexes (our engine: the record's oid, a hash index on `code`, a T-tree on
// `date`), and some payload.
struct Row {
    int32_t id = 0;
    char    code[12] = {};       // "K" and 8 hex digits, unique
    int32_t date = 0;            // seconds since 1970, spread over ten years
    double  amount = 0;
    double  balance = 0;
    int32_t branch = 0;
    char    memo[48] = {};       // 40 characters
};

constexpr int32_t firstDate = 1262304000;          // 2010-01-01
constexpr int32_t dateSpan = 10 * 365 * 86400;

// Row number i (0-based) of the data set; its id is i + 1.
void makeRow(uint64_t i, Row& row);

// What a lookup gives back, folded into a number so that every store can be checked
// against the others and no read can be optimised away.
inline uint64_t digest(int32_t id, const char* code, int32_t date, double amount, double balance,
                       int32_t branch, const char* memo) {
    uint64_t h = uint64_t(uint32_t(id)) * 1000003u + uint64_t(uint32_t(date)) * 31u + uint64_t(branch);
    h += uint64_t(int64_t(amount * 100)) + uint64_t(int64_t(balance * 100)) * 7u;
    for (const char* p = code; *p != '\0'; p++) h = h * 131 + uint8_t(*p);
    h += uint8_t(memo[0]) + uint8_t(memo[39]);
    return h;
}

// One thread's way into a store. Sessions are made on the thread that uses them.
class Session {
  public:
    virtual ~Session() = default;
    // Reads run in one read transaction per batch.
    virtual void beginRead() = 0;
    virtual void endRead() = 0;
    // The record of a handle that bulkLoad returned (our engine: its oid; the peers:
    // its key).
    virtual uint64_t lookupByHandle(uint32_t handle) = 0;
    virtual uint64_t lookupByCode(const char* code) = 0;
    // Every record with from <= date < to, in date order; adds their digests and
    // counts them.
    virtual uint64_t dateRange(int32_t from, int32_t to, size_t& count) = 0;
    // One transaction: read both records, move `amount` from a's balance to b's,
    // store both, insert `posting`, commit.
    virtual void post(uint32_t a, uint32_t b, double amount, const Row& posting) = 0;
};

class Store {
  public:
    virtual ~Store() = default;
    virtual std::string label() const = 0;       // column title
    virtual bool durable() const = 0;            // a commit survives a power loss
    virtual bool writesThroughMapping() const { return false; }
    // Fresh, empty files in `dir` with every index in place.
    virtual void create(const std::string& dir) = 0;
    // Inserts rows 0 .. n-1 in one transaction; the handles of the rows in order.
    virtual std::vector<uint32_t> bulkLoad(size_t n) = 0;
    virtual std::unique_ptr<Session> session() = 0;
    // Bytes of the store's files now.
    virtual uint64_t fileBytes() = 0;
    // Our engine counts what its commits write by what the pages hold: counting starts
    // anew with startPageCount, and pageBreakdown gives the pages per commit since.
    // The peers give nothing.
    virtual void startPageCount() {}
    virtual std::string pageBreakdown() { return {}; }
    virtual void close() = 0;
};

std::unique_ptr<Store> makeKestoStore();
std::unique_ptr<Store> makeSqliteStore(bool fullSync);
std::unique_ptr<Store> makeLmdbStore(bool noSync);

// Pages of 4 KiB this process has had written so far, by the kernel's counts
// (/proc/self/io): for a store that writes through a shared mapping, the pages it
// dirtied (a flush writes each back whole, as the page cache holds it: a larger
// folio counts all its pages); for one that writes with write or pwrite, the bytes
// it passed to those calls. The disk's own count would take in every other writer on
// a shared machine.
uint64_t pagesWritten(bool throughMapping);

// Sum of the sizes of the regular files in dir whose names start with prefix.
uint64_t filesBytes(const std::string& dir, const std::string& prefix);
