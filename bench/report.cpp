/*
 * Turns the per-store Columns into three outputs: a console table of raw figures, a markdown table
 * of ratios only, and a tab-separated list of Kesto's own figures. Each output finds the column
 * labelled "Kesto" and compares peers through ratio, which orients every comparison so that a
 * value above 1 favours Kesto. A metric flagged as a durable write is never compared against a
 * non-durable peer. printTable also checks each column's read digests against the first column to
 * reveal stores that returned different records.
 */
#include "bench/run.h"

#include <cmath>
#include <string>

namespace {

// Kesto's advantage over a peer: above 1 means Kesto is better (faster, or smaller,
// or fewer instructions).
bool ratio(const Column& kesto, const Column& peer, int m, double& r) {
    // A missing or non-positive value on either side gives no ratio, which also avoids dividing by
    // zero.
    if (!kesto.has[m] || !peer.has[m] || kesto.value[m] <= 0 || peer.value[m] <= 0) return false;
    if (metrics[m].writesDurably && !peer.durable) return false;
    // For a rate the ratio is Kesto over the peer: 2000 tx/s against 500 gives 4. For latency,
    // pages or size it is the peer over Kesto: 200 us against 50 us also gives 4.
    r = metrics[m].higherIsBetter ? kesto.value[m] / peer.value[m] : peer.value[m] / kesto.value[m];
    return true;
}

// Returns the first column labelled exactly "Kesto", or null. Without it printTable prints bare
// figures and the other two writers produce nothing.
const Column* kestoColumn(const std::vector<Column>& columns) {
    for (const Column& c : columns) {
        if (c.label == "Kesto") return &c;
    }
    return nullptr;
}

} // namespace

void printTable(const std::vector<Column>& columns, const std::string& machine, FILE* out) {
    const Column* kesto = kestoColumn(columns);
    std::fprintf(out, "\nEngine benchmark: %s\n", machine.c_str());
    std::fprintf(out, "(xN after a peer's figure: Kesto's advantage, above 1 = Kesto better; "
                      "'nd' = not durable, not compared on writes)\n\n");
    std::fprintf(out, "%-38s %-7s", "workload", "unit");
    for (const Column& c : columns) std::fprintf(out, " %22s", c.label.c_str());
    std::fprintf(out, "\n");
    // A metric that no column measured is skipped, for example the callgrind rows when --callgrind
    // was not given.
    for (int m = 0; m < MetricCount; m++) {
        bool any = false;
        for (const Column& c : columns) any = any || c.has[m];
        if (!any) continue;
        std::fprintf(out, "%-38s %-7s", metrics[m].name, metrics[m].unit);
        for (const Column& c : columns) {
            std::string cell = "-";
            if (c.has[m]) {
                cell = number(c.value[m]);
                double r;
                // Kesto's own cell stays a bare number. A peer's cell gets "(xN)", or "(nd)" when
                // only durability blocked the ratio; any other refusal leaves the bare number.
                if (kesto != nullptr && &c != kesto) {
                    if (ratio(*kesto, c, m, r)) cell += " (x" + number(r) + ")";
                    else if (metrics[m].writesDurably && !c.durable) cell += " (nd)";
                }
            }
            std::fprintf(out, " %22s", cell.c_str());
        }
        std::fprintf(out, "\n");
    }
    if (kesto != nullptr && !kesto->pageBreakdown.empty()) {
        std::fprintf(out, "\nKesto's pages per durable posting, by what they hold (the engine's own count):\n%s",
                     kesto->pageBreakdown.c_str());
    }
    // Digests 0, 1 and 2 come from handle lookups, code lookups and ranges. They are compared
    // against columns[0], which need not be Kesto, and with no columns nothing is checked.
    for (int w = 0; w < 3; w++) {
        for (const Column& c : columns) {
            if (c.readDigest[w] != columns[0].readDigest[w]) {
                std::fprintf(out, "WARNING: %s read different records than %s (workload %d)\n",
                             c.label.c_str(), columns[0].label.c_str(), w);
            }
        }
    }
}

void writeMarkdown(const std::vector<Column>& columns, const std::string& machine, size_t rows, FILE* out) {
    const Column* kesto = kestoColumn(columns);
    if (kesto == nullptr) return;
    std::fprintf(out, "Machine: %s. Data: %zu records of about 100 bytes.\n", machine.c_str(), rows);
    std::fprintf(out, "Each figure is Kesto's advantage over the peer: above 1, Kesto is faster, smaller or "
                      "runs fewer instructions; below 1, the peer is better by the inverse. Writes are compared "
                      "only between durable commits.\n\n");
    // The markdown has one ratio column per peer and no column for Kesto itself.
    std::fprintf(out, "| workload |");
    for (const Column& c : columns) {
        if (&c != kesto) std::fprintf(out, " vs %s |", c.label.c_str());
    }
    std::fprintf(out, "\n|---|");
    for (const Column& c : columns) {
        if (&c != kesto) std::fprintf(out, "---:|");
    }
    std::fprintf(out, "\n");
    for (int m = 0; m < MetricCount; m++) {
        // Rows follow the metrics Kesto measured. A cell reads "not durable" only when the peer
        // actually has the figure; otherwise it shows "-".
        if (!kesto->has[m]) continue;
        std::fprintf(out, "| %s (%s) |", metrics[m].name, metrics[m].unit);
        for (const Column& c : columns) {
            if (&c == kesto) continue;
            double r;
            if (ratio(*kesto, c, m, r)) std::fprintf(out, " %s |", number(r).c_str());
            else if (metrics[m].writesDurably && !c.durable && c.has[m]) std::fprintf(out, " not durable |");
            else std::fprintf(out, " - |");
        }
        std::fprintf(out, "\n");
    }
    if (!kesto->pageBreakdown.empty()) {
        std::fprintf(out, "\nKesto's pages per durable posting, by what they hold (the engine's own count):\n\n");
        // The closing fence follows the breakdown text directly, so it starts its own line only if
        // that text ends in a newline.
        std::fprintf(out, "```\n%s```\n", kesto->pageBreakdown.c_str());
    }
}

// Writes one "name (unit)<TAB>value" line per metric Kesto measured, printed with %.6g, and
// ignores all peers.
void writeFigures(const std::vector<Column>& columns, FILE* out) {
    const Column* kesto = kestoColumn(columns);
    if (kesto == nullptr) return;
    for (int m = 0; m < MetricCount; m++) {
        if (kesto->has[m]) std::fprintf(out, "%s (%s)\t%.6g\n", metrics[m].name, metrics[m].unit, kesto->value[m]);
    }
}
