// Instruction counts of the small job under callgrind: repeatable where timings are
// not (a shared, noisy machine). Each phase of the job dumps its own counts.
#include "bench/run.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs args as a child process with its stdout and stderr sent to the log file (truncated first),
// waits for it and returns its exit status, or -1 if fork fails or the child did not exit
// normally. A failed exec exits with 127, so a missing valgrind shows as 127. If the log cannot be
// opened, the output goes to the parent's streams.
int runQuietly(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        // The pointers into args stay valid because the child only uses them in execvp below.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit rather than exit, so the child does not run the parent's atexit handlers or flush
        // copies of its stdio buffers.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The phase name and instruction total of one callgrind dump file.
bool readDump(const std::string& path, std::string& phase, double& instructions) {
    std::ifstream in(path);
    std::string line;
    const std::string trigger = "desc: Trigger: Client Request: ";
    bool found = false;
    phase.clear();
    while (std::getline(in, line)) {
        // The text after this prefix is the client request's description and is taken as the phase
        // name, e.g. "load"; a later trigger line replaces an earlier one.
        if (line.compare(0, trigger.size(), trigger) == 0) phase = line.substr(trigger.size());
        // Both line kinds set the count, and the later one in the file wins. strtod reads the
        // first number after the first space and stops at the next space.
        if (line.compare(0, 8, "totals: ") == 0 || line.compare(0, 9, "summary: ") == 0) {
            instructions = std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
            found = true;
        }
    }
    // A dump that has totals but no trigger line is rejected.
    return found && !phase.empty();
}

} // namespace

bool countInstructions(const std::string& self, const std::string& store, const std::string& dir,
                       Column& column) {
    // Every dump's file name starts with this prefix, and the folder scan below matches on it.
    std::string prefix = "callgrind." + store + ".out";
    std::string out = dir + "/" + prefix;
    // With --collect-atstart=no, nothing is counted until the job run as self --small-job turns
    // collection on.
    int rc = runQuietly({"valgrind", "--tool=callgrind", "--collect-atstart=no",
                         "--callgrind-out-file=" + out, self, "--small-job", store, "--dir", dir},
                        dir + "/callgrind." + store + ".log");
    if (rc != 0) {
        std::fprintf(stderr, "bench: callgrind run of %s failed (see %s/callgrind.%s.log)\n",
                     store.c_str(), dir.c_str(), store.c_str());
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool any = false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Only this store's dumps match; its log file "callgrind.<store>.log" does not start with
        // the ".out" prefix.
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string phase;
        double instructions = 0;
        if (readDump(dir + "/" + name, phase, instructions)) {
            // For example, 479,000,000 instructions become 479.
            double millions = instructions / 1e6;
            // A phase other than these three is parsed but stored nowhere, yet it still sets any.
            if (phase == "load") column.set(InstrLoad, millions);
            if (phase == "reads") column.set(InstrReads, millions);
            if (phase == "post") column.set(InstrPost, millions);
            any = true;
        }
        // Every matching file is deleted whether or not it parsed.
        unlink((dir + "/" + name).c_str());
    }
    closedir(d);
    unlink((dir + "/callgrind." + store + ".log").c_str());
    // True only if at least one dump had both a phase and a total.
    return any;
}
