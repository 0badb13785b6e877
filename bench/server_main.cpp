// bench/server: the real KestoServer under load, next to the engine's own figures.
//   server [--dir DIR] [--seconds S] [--sizes N,N,...] [--repeats R]
//          [--engine-figures FILE] [--markdown FILE]
// DIR holds the servers' temporary folders (put it on the disk to measure); the engine
// figures are those that `engine --figures FILE` wrote in the same run.
#include "bench/server_bench.h"

#include "bench/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// A posting row meets its goal when its rate is at least 0.8 times the engine's. With an engine at
// 1000 tx/s, a row needs 800 tx/s. No verdict is given when the engine's rate is unknown (0).
constexpr double postingGoal = 0.8;     // of the engine's durable posting rate
// p95 of a page from 10^6 exchanges: after a commit, and with nothing committed since
// the last page.
constexpr double pageAfterCommitGoalMs = 10;
// tableOf gives both page goals only for runs of at least 1000000 stored exchanges, and judges
// them by p95. Smaller runs get an empty goal.
constexpr double pageCachedGoalMs = 2;

// Appended to a goal's text in the table's goal column.
std::string verdict(bool met) { return met ? " (met)" : " (missed)"; }

// Also handed to CommandLine, so an unknown option or a missing value ends here too, with status
// 2.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: server [--dir DIR] [--seconds S] [--sizes N,N,...] [--repeats R]\n"
                 "              [--engine-figures FILE] [--markdown FILE]\n");
    std::exit(2);
}

// The engine's durable posting rate from its figures file; 0 when it is not there.
double engineRate(const std::string& path) {
    // A missing file fails the first getline, so the rate is 0 and no goal verdicts are given.
    std::ifstream in(path);
    std::string line;
    const std::string key = "durable posting (tx/s)\t";
    while (std::getline(in, line)) {
        // The first line starting with the key wins. Text that does not parse as a number yields 0
        // from strtod.
        if (line.compare(0, key.size(), key) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
    }
    return 0;
}

// Writes exact powers of ten as 10^e, so 1000000 gives 10^6. 25000, or anything below 10, stays in
// plain digits.
std::string count(size_t n) {
    for (size_t p = 10, e = 1; p <= n; p *= 10, e++) {
        if (p == n) return "10^" + std::to_string(e);
    }
    return std::to_string(n);
}

// One line of the table. An empty goal prints no goal bracket and leaves an empty markdown cell.
struct Row {
    std::string workload;
    std::string figure;
    std::string goal;
};

// Rows come in a fixed order: the posting runs first, then for each stored size its large posting,
// two rows for each page position, the reports, the backup and any problem.
std::vector<Row> tableOf(const std::vector<PostingFigures>& postings, double engine,
                         const std::vector<StoredFigures>& stored) {
    std::vector<Row> rows;
    // Latencies are in microseconds, and dividing by 1e3 gives ms. A rate of 900 against an engine
    // at 1000 gives 0.9x, which meets the 0.8 goal.
    auto posting = [&](const PostingFigures& p, const std::string& what) {
        std::string figure = number(p.rate) + " tx/s, p50 " + number(p.microseconds.p50 / 1e3) + " ms, p99 " +
                             number(p.microseconds.p99 / 1e3) + " ms";
        if (engine > 0) figure += ", " + number(p.rate / engine) + "x the engine's " + number(engine) + " tx/s";
        if (!p.problem.empty()) figure += " (" + p.problem + ")";
        rows.push_back({"posting, " + std::to_string(p.connections) + " connection" + (p.connections > 1 ? "s" : "") +
                            what,
                        figure, "0.8x the engine" + (engine > 0 ? verdict(p.rate >= postingGoal * engine) : "")});
    };
    for (const PostingFigures& p : postings) posting(p, "");
    for (const StoredFigures& s : stored) {
        if (s.hasLargePosting) posting(s.largePosting, ", " + count(s.stored) + " stored");
        for (const PageFigures& page : s.pages) {
            // Returns an empty goal below 1000000 stored.
            auto goal = [&](const Percentiles& ms, double goalMs) {
                return s.stored >= 1000000 ? "p95 < " + number(goalMs) + " ms" + verdict(ms.p95 < goalMs)
                                           : std::string();
            };
            rows.push_back({"list page, " + count(s.stored) + " stored, " + page.position + ", after a commit",
                            "p50 " + number(page.afterCommit.p50) + " ms, p95 " + number(page.afterCommit.p95) + " ms",
                            goal(page.afterCommit, pageAfterCommitGoalMs)});
            rows.push_back({"list page, " + count(s.stored) + " stored, " + page.position + ", cached",
                            "p50 " + number(page.cached.p50) + " ms, p95 " + number(page.cached.p95) + " ms",
                            goal(page.cached, pageCachedGoalMs)});
        }
        for (const ReportFigures& r : s.reports) {
            // An unserved report keeps its row, with a note in place of figures.
            rows.push_back({std::string("report ") + r.name + ", a month of " + count(s.stored),
                            r.served ? std::to_string(r.rows) + " rows, p50 " + number(r.milliseconds.p50) +
                                           " ms, p95 " + number(r.milliseconds.p95) + " ms"
                                     : "not served by this server",
                            ""});
        }
        if (s.hasBackup) {
            const BackupFigures& b = s.backup;
            rows.push_back({"backup archive of " + number(b.megabytes) + " MB (" + count(s.stored) + " stored)",
                            number(b.archiveRate) + " MB/s (" + number(b.archivePercent) + "%); gzip -1 " +
                                number(b.gzipFastRate) + " MB/s (" + number(b.gzipFastPercent) + "%), gzip -6 " +
                                number(b.gzipDefaultRate) + " MB/s (" + number(b.gzipDefaultPercent) + "%)",
                            ""});
        }
        if (!s.problem.empty()) rows.push_back({"problem with " + count(s.stored) + " stored", s.problem, ""});
    }
    return rows;
}

// An item that is not a number parses as 0, and main then rejects it with the other sizes below
// 100.
std::vector<size_t> sizesOf(const std::string& text) {
    std::vector<size_t> sizes;
    for (const std::string& item : splitList(text)) sizes.push_back(std::strtoul(item.c_str(), nullptr, 10));
    return sizes;
}

} // namespace

// Posts over 1, 2 and 8 connections, then runs every stored size. It prints the table, optionally
// writes it as markdown, and exits with 1 when any run reported a problem.
int main(int argc, char** argv) {
    std::string dir = "bench-data", figuresFile, markdown;
    double seconds = 5;
    int repeats = 40;
    std::vector<size_t> sizes = {10000, 100000, 1000000};
    for (CommandLine options(argc, argv, usage); options.next();) {
        if (options.is("--dir")) dir = options.value();
        else if (options.is("--seconds")) seconds = std::strtod(options.value().c_str(), nullptr);
        else if (options.is("--sizes")) sizes = sizesOf(options.value());
        else if (options.is("--repeats")) repeats = std::atoi(options.value().c_str());
        else if (options.is("--engine-figures")) figuresFile = options.value();
        else if (options.is("--markdown")) markdown = options.value();
        else usage();
    }
    // Sizes below 100 are refused, as are non-numeric items, which parse as 0.
    if (seconds <= 0 || repeats < 1 || sizes.empty() ||
        std::any_of(sizes.begin(), sizes.end(), [](size_t n) { return n < 100; })) usage();
    // An existing folder is accepted; any other mkdir failure ends the run.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + dir);
    // The servers' folders are temporary folders: on the disk being measured.
    setenv("TMPDIR", dir.c_str(), 1);
    // Done once, before any ServerProcess or TestDatabase is made.
    server_test::registerServerTables();

    // Read before the runs load the machine, so it shows the load from elsewhere.
    const std::string loadAtStart = loadAverage();
    double engine = figuresFile.empty() ? 0 : engineRate(figuresFile);
    std::vector<PostingFigures> postings;
    for (int connections : {1, 2, 8}) {
        std::fprintf(stderr, "bench: posting over %d connection(s) ...\n", connections);
        postings.push_back(runPosting(connections, seconds));
    }
    std::vector<StoredFigures> stored;
    // sizes is not empty here, because the check above ensures it.
    size_t largest = *std::max_element(sizes.begin(), sizes.end());
    for (size_t n : sizes) {
        std::fprintf(stderr, "bench: %zu stored exchanges ...\n", n);
        // Reports are measured at 100000, or at the only size when just one is given. The largest
        // size also posts over one connection and archives its file. With the default sizes, that
        // is reports at 10^5 and the large posting at 10^6.
        stored.push_back(runStored(n, repeats, n == 100000 || (n == largest && sizes.size() == 1), n == largest, seconds));
        std::fprintf(stderr, "bench: %zu exchanges written in %.1f s\n", n, stored.back().buildSeconds);
    }

    std::string machine = machineText(dir) + " (at the start: " + loadAtStart + ")";
    std::vector<Row> rows = tableOf(postings, engine, stored);
    std::printf("\nServer benchmark: %s\n\n", machine.c_str());
    for (const Row& r : rows) std::printf("%-58s %s%s\n", r.workload.c_str(), r.figure.c_str(),
                                          r.goal.empty() ? "" : ("   [goal: " + r.goal + "]").c_str());
    if (!markdown.empty()) {
        FILE* f = std::fopen(markdown.c_str(), "w");
        if (f == nullptr) fail("cannot write " + markdown);
        // The markdown heading and the table header come before the rows.
        std::fprintf(f, "Machine: %s.\n\n| workload | figures | goal |\n|---|---|---|\n", machine.c_str());
        for (const Row& r : rows) std::fprintf(f, "| %s | %s | %s |\n", r.workload.c_str(), r.figure.c_str(), r.goal.c_str());
        // ferror catches a failed earlier write, and fclose catches a failed final flush.
        if (std::ferror(f) != 0 || std::fclose(f) != 0) fail("cannot write " + markdown);
    }
    // The exit status is 1 when any run recorded a problem, even though every figure was printed.
    bool problems = false;
    for (const PostingFigures& p : postings) problems = problems || !p.problem.empty();
    for (const StoredFigures& s : stored) problems = problems || !s.problem.empty();
    return problems ? 1 : 0;
}
