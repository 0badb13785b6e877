// What every benchmark shares: the text about the machine a run measured, and
// percentiles of latencies.
#pragma once

#include <string>
#include <vector>

// The date, processor, cores, kernel, the file system that `dir` lies on and the load
// averages.
std::string machineText(const std::string& dir);
// The load averages of the last 1, 5 and 15 minutes, as /proc/loadavg has them.
std::string loadAverage();
// The value at fraction p (0.5: the median) of values sorted ascending; 0 when none.
double percentile(const std::vector<double>& sorted, double p);
// A figure with three significant digits or so: "479", "25.3", "0.57".
std::string number(double v);
// The items of a comma-separated list, empty ones left out.
std::vector<std::string> splitList(const std::string& text);
// Says what went wrong on the error stream and ends the benchmark.
[[noreturn]] void fail(const std::string& what);
