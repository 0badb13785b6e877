// bench/engine: our engine against SQLite and LMDB on the same disk in one run.
//   engine [--dir DIR] [--rows N] [--seconds S] [--stores a,b,...] [--callgrind]
//          [--markdown FILE] [--figures FILE]
//   engine --small-job STORE --dir DIR      (the fixed job that callgrind counts)
// Stores: kesto sqlite-full sqlite-normal lmdb lmdb-nosync (default: all).
#include "bench/run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Prints the accepted forms and exits with status 2. It is called for unknown options,
// out-of-range values and unknown store names, and it is also handed to CommandLine.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: engine [--dir DIR] [--rows N] [--seconds S] [--stores kesto,sqlite-full,...]\n"
                 "              [--callgrind] [--markdown FILE] [--figures FILE]\n"
                 "       engine --small-job STORE --dir DIR\n");
    std::exit(2);
}

// Resolves the running executable through the /proc/self/exe link, which is Linux-specific.
// readlink does not add a terminator, so one byte of the buffer is kept back for the '\0' written
// after it.
std::string selfPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) fail("cannot find this program's path");
    buf[n] = '\0';
    return buf;
}

} // namespace

// Either runs the fixed small job for one store, or runs every selected store in turn. In the
// second case it collects one Column per store, prints the table to stdout and optionally writes
// the markdown and figures files.
int main(int argc, char** argv) {
    std::string dir = "bench-data";
    size_t rows = 1000000;
    double seconds = 2;
    std::vector<std::string> stores(std::begin(storeNames), std::end(storeNames));
    bool callgrind = false;
    std::string markdown, figures, smallJob;
    for (CommandLine options(argc, argv, usage); options.next();) {
        // strtoul and strtod are not error-checked. A non-number such as "--rows abc" becomes 0,
        // which the range check below rejects through usage.
        if (options.is("--dir")) dir = options.value();
        else if (options.is("--rows")) rows = std::strtoul(options.value().c_str(), nullptr, 10);
        else if (options.is("--seconds")) seconds = std::strtod(options.value().c_str(), nullptr);
        else if (options.is("--stores")) stores = splitList(options.value());
        else if (options.is("--callgrind")) callgrind = true;
        else if (options.is("--markdown")) markdown = options.value();
        else if (options.is("--figures")) figures = options.value();
        else if (options.is("--small-job")) smallJob = options.value();
        else usage();
    }
    // Rows must be at least 1000 and seconds must be positive, so "--rows 500" or "--seconds 0"
    // exits with status 2.
    if (rows < 1000 || seconds <= 0) usage();
    // An existing DIR is accepted, so repeated runs reuse the same directory.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + dir);

    // Small-job mode ignores --stores, --rows and --seconds. It runs smallJobSizes with marks set,
    // so each phase is bracketed by callgrind markers and dumped separately; the filled Column is
    // thrown away.
    if (!smallJob.empty()) {
        std::unique_ptr<Store> store = makeStore(smallJob);
        if (store == nullptr) usage();
        Column column;
        runWorkloads(*store, dir, smallJobSizes(), column, true);
        return 0;
    }

    std::vector<Column> columns;
    for (const std::string& name : stores) {
        std::unique_ptr<Store> store = makeStore(name);
        if (store == nullptr) {
            std::fprintf(stderr, "bench: unknown store %s\n", name.c_str());
            usage();
        }
        std::fprintf(stderr, "bench: %s ...\n", store->label().c_str());
        Column column;
        runWorkloads(*store, dir, fullSizes(rows, seconds), column);
        // Only durable stores are counted. This program's own path is passed along with the store
        // name and directory, matching the --small-job form above.
        if (callgrind && store->durable()) {
            std::fprintf(stderr, "bench: %s under callgrind ...\n", store->label().c_str());
            countInstructions(selfPath(), name, dir, column);
        }
        columns.push_back(column);
    }

    // One machine description is computed after all stores have run and is shared by the table and
    // the markdown.
    std::string machine = machineText(dir);
    printTable(columns, machine, stdout);
    if (!markdown.empty()) {
        FILE* f = std::fopen(markdown.c_str(), "w");
        if (f == nullptr) fail("cannot write " + markdown);
        writeMarkdown(columns, machine, rows, f);
        // ferror catches buffered writes that already failed, and fclose can still fail while
        // flushing. Either failure ends the run through fail.
        if (std::ferror(f) != 0 || std::fclose(f) != 0) fail("cannot write " + markdown);
    }
    if (!figures.empty()) {
        FILE* f = std::fopen(figures.c_str(), "w");
        if (f == nullptr) fail("cannot write " + figures);
        writeFigures(columns, f);
        if (std::ferror(f) != 0 || std::fclose(f) != 0) fail("cannot write " + figures);
    }
    return 0;
}
