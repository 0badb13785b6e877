// The sanitizer reports of the programs that the server tests start fail the test that
// started them; under ThreadSanitizer, a race of our own reached through Qt's event loop
// is reported whatever scripts/tsan.supp suppresses.
#include "support/server_support.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

namespace {

using namespace server_test;

[[maybe_unused]] const bool sanitizerReportsFail = [] {
    setSanitizerReportSink([](const std::string& reports) {
        ADD_FAILURE() << "a started program wrote sanitizer reports:\n" << reports;
    });
    return true;
}();

#ifdef KESTO_PLANTED_RACE
// Runs the program to its end with the environment given; its exit status.
int runToEnd(const char* program, std::vector<std::string> environment) {
    std::vector<char*> envp = environmentPointers(environment);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SanitizerLogsProcess, ARaceOfOurThreadsReachedThroughQtsEventLoopIsReported) {
    SanitizerLogs logs;
    std::vector<std::string> environment = logs.environment();
    // The project's suppressions, whatever the run was given.
    for (std::string& entry : environment) {
        if (entry.rfind("TSAN_OPTIONS=", 0) == 0) {
            entry += " suppressions=\"" KESTO_TSAN_SUPPRESSIONS "\"";
        }
    }
    EXPECT_NE(runToEnd(KESTO_PLANTED_RACE, environment), 0);
    std::string reports = logs.take();
    EXPECT_NE(reports.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << reports;
    EXPECT_NE(reports.find("writeFromTheThread"), std::string::npos) << reports;
    EXPECT_NE(reports.find("writeFromTheEventLoop"), std::string::npos) << reports;
    EXPECT_NE(reports.find("QObject::event"), std::string::npos) << reports;
}
#endif

}  // namespace
