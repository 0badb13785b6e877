// The sanitizer reports of the programs that the server tests start fail the test that
// started them. Faults of our own planted in small programs must reach the test's log
// folder: under ThreadSanitizer races and frees of our threads inside Qt, whatever
// scripts/tsan.supp suppresses and the report filter drops; under AddressSanitizer with
// UndefinedBehaviorSanitizer a fault of each runtime.
#include "support/server_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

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

struct PlantedFault {
    const char* fault;
    std::vector<const char*> said;   // in the reports, each
};

// Runs the program once for each fault, with its log folder (and `more` TSAN_OPTIONS):
// each run ends with another status than 0 and says what its fault's report says.
void expectReported(const char* program, std::initializer_list<PlantedFault> faults,
                    const std::string& more = "") {
    for (const PlantedFault& planted : faults) {
        SCOPED_TRACE(planted.fault);
        SanitizerLogs logs;
        std::vector<std::string> environment = logs.environment();
        for (std::string& entry : environment) {
            if (entry.rfind("TSAN_OPTIONS=", 0) == 0) entry += " " + more;
        }
        EXPECT_NE(runToEnd(program, planted.fault, environment), 0);
        std::string reports = logs.take();
        for (const char* text : planted.said) {
            EXPECT_NE(reports.find(text), std::string::npos) << text << "\n" << reports;
        }
    }
}

#endif

#ifdef KESTO_PLANTED_RACE
// Each planted fault of tests/sanitizer/planted_race.cpp is reported with the stacks of
// its two accesses.
TEST(SanitizerLogsProcess, RacesAndFreesOfOurThreadsInsideQtAreReported) {
    // The project's suppressions, whatever the run was given.
    expectReported(KESTO_PLANTED_RACE,
                   {{"event-loop", {"WARNING: ThreadSanitizer: data race", "writeFromTheThread",
                                    "writeFromTheEventLoop", "QObject::event"}},
                    {"qstring", {"WARNING: ThreadSanitizer: data race", "appendFromTheFirstThread",
                                 "appendFromTheSecondThread"}},
                    {"realloc", {"WARNING: ThreadSanitizer: heap-use-after-free", "growTheBlock",
                                 "readTheOldBlockThroughQt"}}},
                   "suppressions=\"" KESTO_TSAN_SUPPRESSIONS "\"");
}
#endif

#ifdef KESTO_PLANTED_FAULT_PROGRAM
// Each fault of tests/sanitizer/planted_fault.cpp ends the program with another status
// than 0 and a report in the folder.
TEST(SanitizerLogsProcess, EachRuntimesReportReachesTheLogFolder) {
    expectReported(KESTO_PLANTED_FAULT_PROGRAM,
                   {{"signed-overflow", {"runtime error: signed integer overflow", "planted_fault.cpp"}},
                    {"leak", {"ERROR: LeakSanitizer: detected memory leaks", "leakOneBlock"}},
                    {"late-free", {"ERROR: AddressSanitizer: heap-use-after-free", "readTheFreedBlockAtExit"}}});
}
#endif

}  // namespace
