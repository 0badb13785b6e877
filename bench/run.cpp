/*
 * Defines the metric table, the store names and factory, the two size presets, and runWorkloads.
 * runWorkloads drives one store through a fixed order: create, bulk load, file size, reads in one
 * session, postings in that session, optional concurrent postings, then close. Lookup keys, ranges
 * and postings come from fixed-seed splitmix64 generators, so stores given the same sizes see the
 * same requests. Each stage sits inside a Phase, which brackets callgrind collection when marks is
 * set and otherwise does nothing. Results go into the caller's Column.
 */
#include "bench/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

// The third flag is true for rates, where larger is better, and the fourth marks figures that come
// from durable writes. ratio in the report reads both flags.
const MetricInfo metrics[MetricCount] = {
    {"durable posting", "tx/s", true, true},
    {"durable posting, p50 latency", "us", false, true},
    {"durable posting, p99 latency", "us", false, true},
    {"durable posting, pages written per commit", "pages", false, true},
    {"bulk load, one transaction", "rows/s", true, true},
    {"bulk load, pages written by its commit", "pages", false, true},
    {"file size after bulk load", "MiB", false, false},
    {"point lookup (oid / key)", "ops/s", true, false},
    {"string key lookup (query / prepared)", "ops/s", true, false},
    {"date range of 1%, ordered", "ranges/s", true, false},
    {"posting, 4 threads", "tx/s", true, true},
    {"posting, 4 threads, p50 latency", "us", false, true},
    {"posting, 4 threads, p99 latency", "us", false, true},
    {"posting, 4 threads, pages written per commit", "pages", false, true},
    {"callgrind small job: bulk load", "Minstr", false, true},
    {"callgrind small job: lookups, ranges", "Minstr", false, false},
    {"callgrind small job: postings", "Minstr", false, true},
};

// These are exactly the names makeStore accepts, and they form the default --stores list.
const char* const storeNames[5] = {"kesto", "sqlite-full", "sqlite-normal", "lmdb", "lmdb-nosync"};

std::unique_ptr<Store> makeStore(const std::string& name) {
    if (name == "kesto") return makeKestoStore();
    if (name == "sqlite-full") return makeSqliteStore(true);
    if (name == "sqlite-normal") return makeSqliteStore(false);
    if (name == "lmdb") return makeLmdbStore(false);
    if (name == "lmdb-nosync") return makeLmdbStore(true);
    // Callers treat null as an unknown name and end with usage.
    return nullptr;
}

// A full run posts for postSeconds, with a zero post count, and then uses four concurrent posting
// threads.
Sizes fullSizes(size_t rows, double postSeconds) {
    return {rows, 500000, 200000, 50, postSeconds, 0, 4};
}

// The small job posts a fixed number of times and runs no threads, so it does the same work on
// every run.
Sizes smallJobSizes() { return {20000, 20000, 5000, 10, 0, 200, 0}; }

namespace {

using Clock = std::chrono::steady_clock;

// splitmix64: the same sequence for every store.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    // Each call advances state by a fixed odd constant and mixes the result, so a given seed
    // always yields the same sequence.
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uses a plain modulo, so n must not be zero.
    size_t below(size_t n) { return size_t(next() % n); }
};

struct Phase {
    bool marks;
    const char* name;
    // Zeroes the callgrind counters and switches collection on for the lifetime of this object.
    // The destructor switches collection off and dumps the counts under the phase name, so only
    // code inside the scope is counted.
    Phase(bool marks, const char* name) : marks(marks), name(name) {
        if (marks) {
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
        }
    }
    ~Phase() {
        if (marks) {
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(name);
        }
    }
};

// Postings from one session until the time is up (or exactly `count` of them).
void postLoop(Session& s, const std::vector<uint32_t>& handles, const Sizes& sizes, uint64_t seed,
              std::atomic<uint64_t>& nextRow, std::vector<double>& latencies) {
    Random rnd(seed);
    Row posting;
    Clock::time_point start = Clock::now();
    for (size_t k = 0;; k++) {
        // In timed mode the clock is checked before every posting. In count mode, where
        // postSeconds is 0, exactly postCount postings are made.
        if (sizes.postSeconds > 0 ? secondsSince(start) >= sizes.postSeconds : k >= sizes.postCount) break;
        size_t ia = rnd.below(handles.size());
        // Adds an offset from 1 to n-1 and wraps, so b always differs from a. For example, with
        // n=5 and ia=4, offsets 1 to 4 give 0 to 3. This needs at least two handles.
        size_t ib = (ia + 1 + rnd.below(handles.size() - 1)) % handles.size();   // never ia
        uint32_t a = handles[ia], b = handles[ib];
        double amount = double(rnd.below(100000)) / 100.0;
        // fetch_add gives every posting a distinct row number, even when several threads share
        // nextRow.
        makeRow(nextRow.fetch_add(1), posting);
        Clock::time_point t = Clock::now();
        s.post(a, b, amount, posting);
        // Only the post call is timed; picking accounts and building the row are excluded.
        latencies.push_back(secondsSince(t) * 1e6);
    }
}

} // namespace

void runWorkloads(Store& store, const std::string& dir, const Sizes& sizes, Column& col, bool marks) {
    col.label = store.label();
    col.durable = store.durable();
    store.create(dir);

    std::vector<uint32_t> handles;
    {
        uint64_t written = pagesWritten(store.writesThroughMapping());
        Clock::time_point t = Clock::now();
        Phase phase(marks, "load");
        handles = store.bulkLoad(sizes.rows);
        // Timings and page counts are recorded only outside callgrind, where the clock reflects
        // normal speed.
        if (!marks) {
            col.set(LoadRate, double(sizes.rows) / secondsSince(t));
            col.set(LoadPages, double(pagesWritten(store.writesThroughMapping()) - written));
        }
    }
    col.set(FileSize, double(store.fileBytes()) / (1024.0 * 1024.0));

    std::unique_ptr<Session> s = store.session();
    // A fixed seed makes the picks, keys and range starts identical for every store given the same
    // row count.
    Random rnd(12345);
    std::vector<uint32_t> picks(sizes.lookups);
    for (uint32_t& p : picks) p = uint32_t(rnd.below(sizes.rows));
    std::vector<Row> codeRows(sizes.codeLookups);
    for (Row& r : codeRows) makeRow(rnd.below(sizes.rows), r);
    std::vector<int32_t> rangeStarts(sizes.ranges);
    const int32_t width = dateSpan / 100;
    // Each range spans 1% of dateSpan, and starts are drawn so that from plus width stays inside
    // the span.
    for (int32_t& d : rangeStarts) d = firstDate + int32_t(rnd.below(size_t(dateSpan - width)));

    {
        Phase phase(marks, "reads");
        s->beginRead();
        Clock::time_point t = Clock::now();
        uint64_t d = 0;
        // Each digest sums what the store returned; printTable compares these sums across stores.
        for (uint32_t p : picks) d += s->lookupByHandle(handles[p]);
        col.set(HandleLookups, double(picks.size()) / secondsSince(t));
        col.readDigest[0] = d;

        t = Clock::now();
        d = 0;
        for (const Row& r : codeRows) d += s->lookupByCode(r.code);
        col.set(CodeLookups, double(codeRows.size()) / secondsSince(t));
        col.readDigest[1] = d;

        t = Clock::now();
        d = 0;
        size_t count = 0;
        for (int32_t from : rangeStarts) d += s->dateRange(from, from + width, count);
        col.set(Ranges, double(rangeStarts.size()) / secondsSince(t));
        // The range digest also adds count, which accumulates over all ranges.
        col.readDigest[2] = d + count;
        s->endRead();
    }

    // Posted rows are numbered after the loaded rows. The threaded phase keeps counting from where
    // the single session stopped.
    std::atomic<uint64_t> nextRow{sizes.rows};
    {
        Phase phase(marks, "post");
        std::vector<double> latencies;
        // The page breakdown covers only the single-session postings, from startPageCount to
        // pageBreakdown.
        store.startPageCount();
        uint64_t written = pagesWritten(store.writesThroughMapping());
        Clock::time_point t = Clock::now();
        postLoop(*s, handles, sizes, 777, nextRow, latencies);
        double elapsed = secondsSince(t);
        written = pagesWritten(store.writesThroughMapping()) - written;
        col.pageBreakdown = store.pageBreakdown();
        // Latencies are sorted before percentiles are taken.
        std::sort(latencies.begin(), latencies.end());
        col.set(PostRate, double(latencies.size()) / elapsed);
        col.set(PostP50, percentile(latencies, 0.50));
        col.set(PostP99, percentile(latencies, 0.99));
        // Pages per commit are skipped when no posting ran, which avoids dividing by zero.
        if (!latencies.empty()) col.set(PostPages, double(written) / double(latencies.size()));
    }
    // The single session is released before the threads open their own.
    s.reset();

    if (sizes.threads > 0) {
        std::vector<std::vector<double>> perThread(size_t(sizes.threads));
        std::vector<std::thread> threads;
        // The ready latch makes sure every thread has opened its session before the baseline page
        // count and start time are taken. The go latch then releases all threads at once, so
        // session setup is not timed.
        std::latch ready(sizes.threads);
        std::latch go(1);
        for (int i = 0; i < sizes.threads; i++) {
            threads.emplace_back([&, i] {
                std::unique_ptr<Session> own = store.session();
                ready.count_down();
                go.wait();
                // Seeds 1000 + i give each thread its own sequence of accounts and amounts.
                postLoop(*own, handles, sizes, 1000 + uint64_t(i), nextRow, perThread[size_t(i)]);
            });
        }
        ready.wait();
        uint64_t written = pagesWritten(store.writesThroughMapping());
        Clock::time_point t = Clock::now();
        go.count_down();
        for (std::thread& th : threads) th.join();
        double elapsed = secondsSince(t);
        written = pagesWritten(store.writesThroughMapping()) - written;
        std::vector<double> all;
        // Percentiles are taken over all threads' latencies merged together.
        for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        col.set(ContendedRate, double(all.size()) / elapsed);
        col.set(ContendedP50, percentile(all, 0.50));
        col.set(ContendedP99, percentile(all, 0.99));
        if (!all.empty()) col.set(ContendedPages, double(written) / double(all.size()));
    }
    store.close();
}
