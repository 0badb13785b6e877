// The sanitizer reports of the programs that the server tests start fail the test that
// started them. Faults of our own planted in small programs must reach the test's log
// folder: under ThreadSanitizer races and frees of our threads inside Qt, whatever
// scripts/tsan.supp suppresses and the report filter drops; under AddressSanitizer with
// UndefinedBehaviorSanitizer a fault of each runtime.
#include "support/server_support.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

namespace {

using namespace server_test;

[[maybe_unused]] const bool sanitizerReportsFail = [] {
    setSanitizerReportSink([](const std::string& reports) {
        ADD_FAILURE() << "a started program failed:\n" << reports;
    });
    return true;
}();

#if defined(KESTO_PLANTED_RACE) || defined(KESTO_PLANTED_FAULT_PROGRAM)
// Runs the program with its one argument to its end, with the environment given; its
// exit status.
int runToEnd(const char* program, const char* argument, std::vector<std::string> environment) {
    std::vector<char*> envp = environmentPointers(environment);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

#ifdef KESTO_PLANTED_RACE
// Each planted fault of tests/sanitizer/planted_race.cpp is reported with the stacks of
// its two accesses.
TEST(SanitizerLogsProcess, RacesAndFreesOfOurThreadsInsideQtAreReported) {
    const struct {
        const char* fault;
        std::vector<const char*> said;
    } cases[] = {
        {"event-loop", {"WARNING: ThreadSanitizer: data race", "writeFromTheThread",
                        "writeFromTheEventLoop", "QObject::event"}},
        {"qstring", {"WARNING: ThreadSanitizer: data race", "appendFromTheFirstThread",
                     "appendFromTheSecondThread"}},
        {"realloc", {"WARNING: ThreadSanitizer: heap-use-after-free", "growTheBlock",
                     "readTheOldBlockThroughQt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        SanitizerLogs logs;
        std::vector<std::string> environment = logs.environment();
        // The project's suppressions, whatever the run was given.
        for (std::string& entry : environment) {
            if (entry.rfind("TSAN_OPTIONS=", 0) == 0) {
                entry += " suppressions=\"" KESTO_TSAN_SUPPRESSIONS "\"";
            }
        }
        EXPECT_NE(runToEnd(KESTO_PLANTED_RACE, c.fault, environment), 0);
        std::string reports = logs.take();
        for (const char* text : c.said) EXPECT_NE(reports.find(text), std::string::npos) << text << "\n" << reports;
    }
}
#endif

#ifdef KESTO_PLANTED_FAULT_PROGRAM
// Each fault of tests/sanitizer/planted_fault.cpp ends the program with another status
// than 0 and a report in the folder.
TEST(SanitizerLogsProcess, EachRuntimesReportReachesTheLogFolder) {
    const struct {
        const char* fault;
        std::vector<const char*> said;
    } cases[] = {
        {"signed-overflow", {"runtime error: signed integer overflow", "planted_fault.cpp"}},
        {"leak", {"ERROR: LeakSanitizer: detected memory leaks", "leakOneBlock"}},
        {"late-free", {"ERROR: AddressSanitizer: heap-use-after-free", "readTheFreedBlockAtExit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        SanitizerLogs logs;
        EXPECT_NE(runToEnd(KESTO_PLANTED_FAULT_PROGRAM, c.fault, logs.environment()), 0);
        std::string reports = logs.take();
        for (const char* text : c.said) EXPECT_NE(reports.find(text), std::string::npos) << text << "\n" << reports;
    }
}
#endif

}  // namespace
