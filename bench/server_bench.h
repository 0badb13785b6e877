// The server benchmark: the real KestoServer on a fresh database in a temporary folder
// on a free port, driven by clients that speak the protocol over loopback.
#pragma once

#include "tests/server/support/posting_support.h"

#include <string>
#include <vector>

// One branch with a teller and three currencies whose stocks no benchmark can use up.
struct BenchWorld {
    oid_t branch = 0;
    oid_t teller = 0;
    oid_t hkd = 0;
    oid_t usd = 0;
    oid_t rmb = 0;
    server_test::StockBalances opening;
};
// Stores the world in the new database (the fill of a ServerProcess).
void fillWorld(BenchWorld& world);
// Stores n exchanges of the world's branch, numbered on from the branch's next number,
// stamped evenly over [first, first + span), straight through the engine in
// transactions of many records. They move no stock.
void addExchanges(const BenchWorld& world, size_t n, int4 first, int4 span);

// The month that the stored exchanges fall in.
constexpr int4 benchMonthStart = 1704067200;   // 2024-01-01 00:00 UTC
constexpr int4 benchMonthSpan = 31 * 86400;

struct Percentiles {
    double p50 = 0;
    double p95 = 0;
    double p99 = 0;
};
// Of latencies in any order.
Percentiles percentilesOf(std::vector<double> values);

struct PostingFigures {
    int connections = 0;
    size_t posted = 0;
    double rate = 0;          // exchanges a second
    Percentiles microseconds;
    std::string problem;      // empty when the stock invariant and the count held
};
// Exchanges posted for `seconds` over `connections` connections (maxClient the same).
PostingFigures runPosting(int connections, double seconds);

struct PageFigures {
    const char* position = "";   // "first", "middle", "last"
    Percentiles afterCommit;     // ms; a commit came between this page and the last
    Percentiles cached;          // ms; the same list again, nothing committed between
};
struct ReportFigures {
    const char* name = "";
    bool served = false;
    size_t rows = 0;
    Percentiles milliseconds;
};
struct BackupFigures {
    double megabytes = 0;           // the database file archived
    double archiveRate = 0;         // MB/s of the file, TBackupFile
    double archivePercent = 0;      // archive size / file size
    double gzipFastRate = 0;        // gzip -1
    double gzipFastPercent = 0;
    double gzipDefaultRate = 0;     // gzip -6
    double gzipDefaultPercent = 0;
};
struct StoredFigures {
    size_t stored = 0;
    double buildSeconds = 0;     // to write the exchanges through the engine
    std::vector<PageFigures> pages;
    std::vector<ReportFigures> reports;   // measured when asked for
    bool hasLargePosting = false;
    PostingFigures largePosting;   // over one connection, with the exchanges stored
    bool hasBackup = false;
    BackupFigures backup;
    std::string problem;
};
// A server over `stored` exchanges of one month: exchange list pages (25 rows) and,
// when asked, both branch reports over that month, and posting over one connection for
// `seconds` (on a file about the size of the engine benchmark's) followed by the backup
// of the file.
StoredFigures runStored(size_t stored, int repeats, bool reports, bool largest, double seconds);
