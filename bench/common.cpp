/*
 * Describes the machine a run measured, using uname, /proc/cpuinfo, /proc/mounts and
 * /proc/loadavg, and gives the small helpers the benchmarks share: percentiles, figure formatting,
 * list splitting and a fatal error exit. The /proc readers return "?" instead of failing when a
 * file or line is missing.
 */
#include "bench/common.h"

#include <algorithm>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sys/utsname.h>
#include <thread>

namespace {

// Returns the text of the first line starting with key, after its colon and one more character.
// For example, "model name\t: X" gives "X". It returns the whole line if there is no colon, and
// "?" if nothing matches or the file cannot be read.
std::string firstLineWith(const char* path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "?";
}

// The file system type and the device of the folder's mount.
std::string fileSystem(const std::string& dir) {
    // realpath resolves symlinks and relative parts so the path can be compared with mount points;
    // a folder that does not exist gives "?".
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) return "?";
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, rest, bestDevice = "?", bestType = "?";
    size_t best = 0;
    // Each line gives device, mount point and type; the rest of the line is read and dropped.
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
        std::string r = real;
        // A mount point covers the path only at a component boundary: "/data" covers "/data" and
        // "/data/x" but not "/database", and "/" covers every path.
        bool under = r.compare(0, point.size(), point) == 0
                     && (r.size() == point.size() || point == "/" || r[point.size()] == '/');
        // The longest covering mount point wins. With >=, a later line for the same point, which
        // is mounted over the earlier one, takes its place.
        if (under && point.size() >= best) {
            best = point.size();
            bestDevice = device;
            bestType = type;
        }
    }
    return bestType + " on " + bestDevice;
}

} // namespace

std::string machineText(const std::string& dir) {
    struct utsname u;
    uname(&u);
    char when[32];
    std::time_t now = std::time(nullptr);
    // Only the date is shown, in UTC.
    std::strftime(when, sizeof when, "%Y-%m-%d", std::gmtime(&now));
    return std::string(when) + ", " + firstLineWith("/proc/cpuinfo", "model name") + ", " +
           std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " + u.release +
           ", data on " + fileSystem(dir) + ", load average " + loadAverage();
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "?";
    return one + " " + five + " " + fifteen;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // The index is floor(n*p), clamped to the last element. For 10 values, p = 0.5 gives index 5
    // (the upper of the middle pair) and p = 1 gives index 9.
    size_t i = std::min(sorted.size() - 1, size_t(double(sorted.size()) * p));
    return sorted[i];
}

void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

std::string number(double v) {
    char buf[32];
    // Precision follows magnitude: 479.4 gives "479", 25.34 gives "25.3" and 0.567 gives "0.57".
    // Every negative value takes two decimals.
    if (v >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
    else if (v >= 10) std::snprintf(buf, sizeof buf, "%.1f", v);
    else std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Using <= lets the last segment after the final comma be read. For example, "a,,b," gives
    // {"a","b"}, and the loop ends when start passes size.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}
