/*
 * Builds the benchmark's data set from row numbers alone, so every store that loads rows 0..n-1
 * gets identical rows. It also reads the counts the stores are measured by: pages written, from
 * /proc/self/io, and the bytes of a store's files, from stat.
 */
#include "bench/harness.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// A bijection on 32-bit numbers with good mixing: distinct rows get distinct codes.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

} // namespace

void makeRow(uint64_t i, Row& row) {
    static const char hex[] = "0123456789ABCDEF";
    // Only the low 32 bits of i are used.
    uint32_t n = uint32_t(i);
    row.id = int32_t(n + 1);
    uint32_t c = mix(n);
    row.code[0] = 'K';
    // Writes the eight hex digits of c, most significant first, so the code is "K" followed by
    // mix(n) in hex, and distinct rows get distinct codes.
    for (int k = 0; k < 8; k++) row.code[1 + k] = hex[(c >> (28 - 4 * k)) & 15];
    row.code[9] = '\0';
    // The date falls in [firstDate, firstDate + dateSpan).
    row.date = firstDate + int32_t(mix(n ^ 0x9e3779b9u) % uint32_t(dateSpan));
    // Amounts fall in 0.00..9999.99, balances in 0.00..99999.99 and branches in 1..20.
    row.amount = double(mix(n * 3 + 1) % 1000000) / 100.0;
    row.balance = double(mix(n * 5 + 2) % 10000000) / 100.0;
    row.branch = int32_t(1 + mix(n * 7 + 3) % 20);
    // "posting <i> " then letters up to 40 characters.
    char digits[12];
    int len = 0;
    // Collects the digits of n+1 least significant first; the loop below copies them back in
    // reverse. For example, n = 41 gives "posting 42 ".
    for (uint32_t v = n + 1; v != 0; v /= 10) digits[len++] = char('0' + v % 10);
    size_t p = 0;
    for (const char* s = "posting "; *s != '\0'; s++) row.memo[p++] = *s;
    while (len > 0) row.memo[p++] = digits[--len];
    row.memo[p++] = ' ';
    // Pads with pseudo-random lowercase letters up to exactly 40 characters. The prefix is at most
    // 8 + 10 + 1 = 19 characters, so there are always letters.
    for (uint32_t k = 0; p < 40; k++) row.memo[p++] = char('a' + mix(n + k * 0x10001u) % 26);
    row.memo[40] = '\0';
}

uint64_t pagesWritten(bool throughMapping) {
    std::ifstream io("/proc/self/io");
    std::string key, wanted = throughMapping ? "write_bytes:" : "wchar:";
    uint64_t value = 0;
    while (io >> key >> value) {
        // The counter is in bytes, truncated to whole 4 KiB pages.
        if (key == wanted) return value / 4096;
    }
    // fail does not return, so no value is needed after it.
    fail("cannot read " + wanted + " from /proc/self/io");
}

uint64_t filesBytes(const std::string& dir, const std::string& prefix) {
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st;
        // stat follows symlinks. A file that vanished since readdir, or one that is not regular,
        // is skipped.
        if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += uint64_t(st.st_size);
        }
    }
    closedir(d);
    return total;
}
