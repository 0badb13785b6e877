/*
 * Runs the server benchmark's workloads against a real server process. Each run starts a
 * ServerProcess whose fill lambda stores the world, and for stored runs the bulk exchanges,
 * straight through the engine. TestClients then log in as the world's teller and send list, report
 * and posting requests over the protocol. After posting, the server is killed with SIGKILL and its
 * folder is reopened with TestDatabase, to check that the stored exchanges match the acknowledged
 * ones. Latencies are collected in vectors and reduced by percentilesOf. The largest stored run
 * also times archiving the database file against gzip.
 */
#include "bench/server_bench.h"

#include "bench/common.h"
#include "server/backup/backup_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

using namespace server_test;

namespace {

using Clock = std::chrono::steady_clock;

// The server's default page length, so the page offsets chosen in runStored are multiples of a
// page.
constexpr int4 pageRows = defaultListMaxCount;

// A successful login answers with the teller's oid. Any other answer, or a lost connection, ends
// the benchmark through fail.
void login(TestClient& client, const BenchWorld& world) {
    if (!client.connected() || client.login("TELLER", "PASS") != (int4)world.teller) {
        fail("the benchmark's teller cannot log in");
    }
}

// Whole amounts, so that the stock invariant can be checked exactly, and near what the
// amount taken in is worth at the branch's rates, as the server asks of a posting.
Exchange randomExchange(const BenchWorld& world, std::mt19937& random) {
    oid_t currencies[] = {world.hkd, world.usd, world.rmb};
    const double worth[] = {1, 7.8, 1.2};   // Hong Kong dollars a unit, roughly
    size_t from = random() % 3;
    // Adding 1 or 2 modulo 3 never gives back from. For example, from 1 gives to 2 or 0.
    size_t to = (from + 1 + random() % 2) % 3;
    double fromAmount = (double)(1 + random() % 20000);
    // Converts through the worth in HKD: 100 USD gives round(100 * 7.8 / 1) = 780 HKD. 5 HKD to
    // USD gives round(0.64) = 1, and max keeps every amount at least 1.
    double toAmount = std::max(1.0, std::round(fromAmount * worth[from] / worth[to]));
    return exchangeOf({.from = currencies[from], .to = currencies[to], .fromAmount = (float)fromAmount,
                       .toAmount = (float)toAmount, .employee = world.teller, .branch = world.branch});
}

// The exchange window's own request for the valid exchanges of every branch: the
// whole range, and the condition that the window always sends.
std::string listPayload(int4 offset) {
    // Fields in the order the list command reads them: the table, the range 0..INT32_MAX, the
    // condition text and the row offset.
    Payload p;
    p.str("Exchange");
    p.int32(0);
    p.int32(INT32_MAX);
    p.str(" and cancel=false");
    p.int32(offset);
    return p.out;
}

// One page of the whole list; its total of matching exchanges, and the time taken.
int4 listPage(TestClient& client, int4 offset, double& milliseconds) {
    Clock::time_point start = Clock::now();
    // The time covers the whole round trip, including the reply's transfer.
    Reply reply = client.request(cmdList, listPayload(offset), std::chrono::seconds(60));
    milliseconds = secondsSince(start) * 1e3;
    // The reply must hold at least the 4-byte total that is read next.
    if (!reply.received || reply.bytes.size() < 4) fail("a list page was not answered");
    return reply.reader().int32();
}

void post(TestClient& client, const BenchWorld& world, std::mt19937& random) {
    if (!postExchangeRequest(client, randomExchange(world, random)).accepted) fail("an exchange was refused");
}

// `bytes` over the time `run` takes, in MB/s; 0 when it fails.
template <class Run>
double megabytesPerSecond(double bytes, Run run) {
    // The clock starts before run, so the rate includes everything run does. A failed run gives 0
    // rather than a rate.
    Clock::time_point start = Clock::now();
    if (!run()) return 0;
    return bytes / 1e6 / secondsSince(start);
}

// Sizes the database file once and uses those bytes for all three rates. Each output is sized and
// then removed, so the folder holds only the database again afterwards.
BackupFigures measureBackup(const std::string& folder) {
    std::string file = folder + "/KestoNet.tiv";
    double bytes = (double)std::filesystem::file_size(file);
    BackupFigures figures;
    figures.megabytes = bytes / 1e6;
    std::string archive = folder + "/bench.tbf";
    TBackupFile backup;
    // The fastest level is the one compared with gzip -1 and gzip -6 in the report.
    backup.CompressionLevel = clFastest;
    figures.archiveRate = megabytesPerSecond(bytes, [&] {
        return backup.Backup(std::vector<TBackupSource>{{file, "KestoNet.tiv", std::nullopt}}, archive);
    });
    figures.archivePercent = 100.0 * (double)std::filesystem::file_size(archive) / bytes;
    std::filesystem::remove(archive);
    std::string gz = folder + "/bench.gz";
    auto gzip = [&](const char* level, double& rate, double& percent) {
        // Runs through the shell with the paths single-quoted. The output goes to a file, so its
        // size can be compared with the database's.
        std::string command = std::string("gzip ") + level + " -c '" + file + "' > '" + gz + "'";
        // A nonzero exit status from gzip gives a rate of 0.
        rate = megabytesPerSecond(bytes, [&] { return std::system(command.c_str()) == 0; });
        percent = 100.0 * (double)std::filesystem::file_size(gz) / bytes;
        std::filesystem::remove(gz);
    };
    gzip("-1", figures.gzipFastRate, figures.gzipFastPercent);
    gzip("-6", figures.gzipDefaultRate, figures.gzipDefaultPercent);
    return figures;
}

// Times the same report request repeats times. It counts the rows of the last reply and marks the
// report served only when every request was answered.
ReportFigures measureReport(TestClient& client, const BenchWorld& world, const char* name, int repeats) {
    ReportFigures figures;
    figures.name = name;
    Payload p;
    p.str(name);
    p.int32((int4)world.branch);
    p.int32(benchMonthStart);
    // The last second of the month is inclusive: start + 31 * 86400 - 1.
    p.int32(benchMonthStart + benchMonthSpan - 1);
    std::vector<double> times;
    for (int i = 0; i < repeats; i++) {
        Clock::time_point start = Clock::now();
        // A name the server does not serve gets no reply at all.
        Reply reply = client.request(cmdReport, p.out, std::chrono::seconds(i == 0 ? 10 : 120));
        times.push_back(secondsSince(start) * 1e3);
        // Leaves served false and the percentiles at zero, and drops the times gathered so far.
        if (!reply.received) return figures;
        WireReader in = reply.reader();
        size_t strings = 0;
        while (*in.str() != '\0' && !in.overrun()) strings++;
        // A row of the buy-sell sum takes 8 strings, and a row of any other report takes 9. For
        // example, 72 strings are 9 or 8 rows.
        figures.rows = strings / (std::string(name) == reportBuySellSum ? 8 : 9);
    }
    figures.served = true;
    figures.milliseconds = percentilesOf(times);
    return figures;
}

} // namespace

// Must run inside a ServerProcess fill, before the server serves. Stocks of 1e13 keep any
// benchmark from using them up. The opening balances are read inside the same transaction, before
// the commit.
void fillWorld(BenchWorld& world) {
    appDatabase.lock();
    world.branch = addBranch({.id = "101", .name = "Main", .exId = 110500001});
    world.teller = addEmployee({.id = "TELLER", .password = "PASS", .branch = world.branch});
    world.hkd = addCurrency({.id = "0", .name = "HKD", .balance = 1e13});
    world.usd = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.78, .balance = 1e13});
    world.rmb = addCurrency({.id = "01", .name = "RMB", .buy = 1.25, .sell = 1.15, .sold = 1.2, .balance = 1e13,
                             .divide = true});
    world.opening = stockBalances();
    appDatabase.commit();
}

// A fixed seed gives the same exchanges on every run. Commits are made every 50000 records, so no
// transaction holds all of them. Numbers start at the exId that fillWorld gave the branch.
// Afterwards the branch's exId is set just past the last number, so server postings continue the
// sequence.
void addExchanges(const BenchWorld& world, size_t n, int4 first, int4 span) {
    constexpr size_t batch = 50000;
    std::mt19937 random(2024);
    int4 number = 110500001;
    for (size_t done = 0; done < n;) {
        appDatabase.lock();
        // done advances here; the outer loop has no step of its own.
        for (size_t end = std::min(n, done + batch); done < end; done++) {
            Exchange e = randomExchange(world, random);
            // Spreads stamps evenly: with n = 1000 and span = 2678400, record 500 is stamped first
            // + 1339200.
            e.transDate = dbDateTime(first + (int4)((double)done * span / (double)n));
            e.id = number++;
            // Profit is a whole number from -50 to 149.
            e.profit = (double)(int)(random() % 200) - 50;
            addRecord(e);
        }
        appDatabase.commit();
    }
    appDatabase.lock();
    dbCursor<Branch> branch(dbCursorForUpdate);
    branch.setCurrent(dbReference<Branch>(world.branch));
    branch->exId = number;
    branch.update();
    appDatabase.commit();
}

// Takes values by copy, so sorting leaves the caller's vector untouched.
Percentiles percentilesOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {percentile(values, 0.50), percentile(values, 0.95), percentile(values, 0.99)};
}

// Exchanges posted over every client at once for `seconds`, a thread a client.
PostingFigures postFor(const std::vector<TestClient*>& clients, const BenchWorld& world, double seconds) {
    // Each thread appends only to its own vector, so no lock is needed. The vectors are merged
    // only after every thread has joined.
    std::vector<std::vector<double>> latencies(clients.size());
    std::atomic<bool> failed{false};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); i++) {
        threads.emplace_back([&, i] {
            // Seeds differ by thread, so the clients post different exchanges.
            std::mt19937 random((unsigned)i + 1);
            // The deadline is checked before each posting, so the last posting may end after
            // seconds. elapsed is taken after the joins and covers it.
            while (secondsSince(start) < seconds) {
                Clock::time_point t = Clock::now();
                if (!postExchangeRequest(*clients[i], randomExchange(world, random)).accepted) {
                    // A refusal stops only this thread; the others go on to the deadline.
                    failed = true;
                    return;
                }
                latencies[i].push_back(secondsSince(t) * 1e6);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    double elapsed = secondsSince(start);

    PostingFigures figures;
    figures.connections = (int)clients.size();
    std::vector<double> all;
    for (const auto& own : latencies) all.insert(all.end(), own.begin(), own.end());
    figures.posted = all.size();
    // Only accepted postings are counted: one latency is pushed per acceptance.
    figures.rate = (double)all.size() / elapsed;
    figures.microseconds = percentilesOf(all);
    if (failed) figures.problem = "an exchange was refused";
    return figures;
}

PostingFigures runPosting(int connections, double seconds) {
    BenchWorld world;
    // maxClient equals the connection count, so every client fits.
    ServerProcess server({.maxClient = connections, .fill = [&world] { fillWorld(world); }});
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<TestClient*> posting;
    for (int i = 0; i < connections; i++) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        login(*clients.back(), world);
        posting.push_back(clients.back().get());
    }
    PostingFigures figures = postFor(posting, world, seconds);
    clients.clear();
    // SIGKILL ends the server without any shutdown work. The reopened file must then hold exactly
    // what was acknowledged.
    server.kill(SIGKILL);

    TestDatabase stored(false, server.folder());
    stored.transaction([&] {
        std::vector<std::string> violations = stockInvariantViolations(world.opening, 0);
        if (!violations.empty()) figures.problem = "stock invariant broken: " + violations.front();
        // When both checks fail, this message replaces the invariant message.
        if (countRecords<Exchange>() != figures.posted) figures.problem = "the exchanges stored are not those acknowledged";
    });
    return figures;
}

StoredFigures runStored(size_t stored, int repeats, bool reports, bool largest, double seconds) {
    BenchWorld world;
    StoredFigures figures;
    figures.stored = stored;
    // buildSeconds times only addExchanges, inside fill, before the server serves.
    ServerProcess server({.maxClient = 2, .fill = [&] {
                              fillWorld(world);
                              Clock::time_point start = Clock::now();
                              addExchanges(world, stored, benchMonthStart, benchMonthSpan);
                              figures.buildSeconds = secondsSince(start);
                          }});
    // Two clients, matching maxClient = 2.
    TestClient reader(server.port()), poster(server.port());
    login(reader, world);
    login(poster, world);
    std::mt19937 random(7);
    double ms = 0;
    // The first page serves only to learn the total; its time is discarded.
    int4 total = listPage(reader, 0, ms);
    if ((size_t)total != stored) figures.problem = "the list's total is not the number stored";
    const std::pair<const char*, int4> positions[] = {
        {"first", 0}, {"middle", total / 2 / pageRows * pageRows}, {"last", (total - 1) / pageRows * pageRows}};
    for (const auto& [position, offset] : positions) {
        PageFigures page;
        page.position = position;
        std::vector<double> afterCommit, cached;
        for (int i = 0; i < repeats; i++) {
            // A posting commits, so the list is selected afresh; it lands on the first
            // page and moves the others by one row.
            post(poster, world, random);
            listPage(reader, offset, ms);
            afterCommit.push_back(ms);
        }
        for (int i = 0; i < repeats; i++) {
            listPage(reader, offset, ms);
            cached.push_back(ms);
        }
        page.afterCommit = percentilesOf(afterCommit);
        page.cached = percentilesOf(cached);
        figures.pages.push_back(page);
    }
    if (reports) {
        for (const char* name : {reportBuySellSum, reportBuySell}) {
            // A quarter of the page repeats, but at least 3: repeats 40 gives 10.
            figures.reports.push_back(measureReport(reader, world, name, std::max(repeats / 4, 3)));
        }
    }
    if (largest) {
        figures.largePosting = postFor({&poster}, world, seconds);
        figures.hasLargePosting = true;
        // Clients are closed before the kill, as in runPosting.
        reader.close();
        poster.close();
        server.kill(SIGKILL);
        // The stored exchanges moved no stock: only the count is checked.
        size_t posted = 3 * (size_t)repeats + figures.largePosting.posted;
        {
            // Checked before archiving, while the file is still as the server left it.
            TestDatabase file(false, server.folder());
            file.transaction([&] {
                if (countRecords<Exchange>() != stored + posted) figures.problem = "the exchanges stored are not those acknowledged";
            });
        }
        // Runs after the TestDatabase block has ended, on the folder the killed server used.
        figures.backup = measureBackup(server.folder());
        figures.hasBackup = true;
    }
    return figures;
}
