// What every benchmark shares: the text about the machine a run measured, timing,
// and percentiles of latencies.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// The date, processor, cores, kernel, the file system that `dir` lies on and the load
// averages.
std::string machineText(const std::string& dir);
// The load averages of the last 1, 5 and 15 minutes, as /proc/loadavg has them.
std::string loadAverage();
// The seconds since t, on the steady clock.
inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
// The value at fraction p (0.5: the median) of values sorted ascending; 0 when none.
double percentile(const std::vector<double>& sorted, double p);
// A figure with three significant digits or so: "479", "25.3", "0.57".
std::string number(double v);
// The items of a comma-separated list, empty ones left out.
std::vector<std::string> splitList(const std::string& text);
// Says what went wrong on the error stream and ends the benchmark.
[[noreturn]] void fail(const std::string& what);

// A benchmark's command line, option by option: flags and `--name value`.
class CommandLine {
  public:
    // `usage` is called when an option's value is missing; it must not return.
    CommandLine(int argc, char** argv, void (*usage)()) : argc(argc), argv(argv), usage(usage) {}
    // Moves to the next option; false past the last.
    bool next() { return ++at < argc; }
    bool is(const char* name) const { return std::string(argv[at]) == name; }
    // The value that follows the current option, which it then steps over.
    std::string value() {
        if (at + 1 >= argc) usage();
        return argv[++at];
    }

  private:
    int argc;
    char** argv;
    void (*usage)();
    int at = 0;
};
