// Workloads, results and the report of the engine benchmark.
#pragma once

#include "bench/harness.h"
#include "bench/common.h"

#include <cstdio>
#include <string>
#include <vector>

enum MetricId {
    PostRate, PostP50, PostP99, PostPages,
    LoadRate, LoadPages, FileSize,
    HandleLookups, CodeLookups, Ranges,
    ContendedRate, ContendedP50, ContendedP99, ContendedPages,
    InstrLoad, InstrReads, InstrPost,
    MetricCount
};

struct MetricInfo {
    const char* name;
    const char* unit;
    bool higherIsBetter;
    bool writesDurably;     // compared only between stores whose commits are durable
};
extern const MetricInfo metrics[MetricCount];

struct Sizes {
    size_t rows;
    size_t lookups;
    size_t codeLookups;
    size_t ranges;
    double postSeconds;         // 0: exactly postCount transactions
    size_t postCount;
    int    threads;             // 0: no contended run
};
Sizes fullSizes(size_t rows, double postSeconds);
Sizes smallJobSizes();

// One store's figures.
struct Column {
    std::string label;
    bool durable = false;
    double value[MetricCount] = {};
    bool has[MetricCount] = {};
    // Digests of what the read workloads returned; equal in every store.
    uint64_t readDigest[3] = {};
    // Our engine's pages per durable posting by what they hold (empty for the peers).
    std::string pageBreakdown;

    void set(MetricId m, double v) {
        value[m] = v;
        has[m] = true;
    }
};

// Names on the command line: kesto sqlite-full sqlite-normal lmdb lmdb-nosync.
std::unique_ptr<Store> makeStore(const std::string& name);
extern const char* const storeNames[5];

// Runs every workload on a fresh store in dir. With `marks` each phase is wrapped in
// callgrind's collection toggles (the small job under valgrind).
void runWorkloads(Store& store, const std::string& dir, const Sizes& sizes, Column& column,
                  bool marks = false);

// Runs the small job of one store under callgrind and fills the instruction counts.
bool countInstructions(const std::string& self, const std::string& store, const std::string& dir,
                       Column& column);

void printTable(const std::vector<Column>& columns, const std::string& machine, FILE* out);
void writeMarkdown(const std::vector<Column>& columns, const std::string& machine, size_t rows, FILE* out);
// Kesto's absolute figures, one "name (unit)<TAB>value" line each, for the benchmarks
// that compare with the engine (bench/server).
void writeFigures(const std::vector<Column>& columns, FILE* out);
