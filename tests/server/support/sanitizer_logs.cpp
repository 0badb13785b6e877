/*
 * Routes the sanitizer reports of programs that a test starts into a private temporary folder, and
 * turns whatever lands there into a failure of the running test. environment() copies this
 * process's environment and adds a log_path option to each sanitizer's variable, so a child
 * started with it writes its reports as files in the folder. take() reads those files and deletes
 * them, check() and checkEnd() pass any result to report(), and report() hands it to the sink
 * installed by setSanitizerReportSink or else prints it and aborts. The destructor runs check(),
 * so reports that no caller collected still fail the test.
 */
#include "server_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace server_test {

namespace {

// Every sanitizer reads its own variable; log_path given last wins over one given before.
constexpr const char* optionVariables[] = {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS",
                                           "LSAN_OPTIONS"};

// A function-local static, so the sink exists on first use whatever the order in which static
// objects are initialized; an empty function means that no sink is installed.
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> installed;
    return installed;
}

}  // namespace

SanitizerLogs::~SanitizerLogs() {
    check();
}

std::vector<std::string> SanitizerLogs::environment() const {
    // Quoted, so that no character of the folder's path can end the value.
    std::string logPath = "log_path=\"" + folder.path() + "/report\"";
    std::vector<std::string> entries;
    // Names still to be given a log_path: each one found in the environment is erased, so after
    // the loop only the variables absent from the environment remain, and only the first entry of
    // a name is changed.
    std::vector<std::string> missing(std::begin(optionVariables), std::end(optionVariables));
    for (char** entry = environ; *entry != nullptr; entry++) {
        std::string text = *entry;
        // An entry without '=' makes find return npos, so the whole text becomes the name.
        std::string name = text.substr(0, text.find('='));
        auto found = std::find(missing.begin(), missing.end(), name);
        if (found != missing.end()) {
            missing.erase(found);
            // The option goes after the existing ones, separated by a space, e.g.
            // "ASAN_OPTIONS=detect_leaks=1" becomes "ASAN_OPTIONS=detect_leaks=1
            // log_path=\"<folder>/report\"".
            text += " " + logPath;
        }
        entries.push_back(text);
    }
    for (const std::string& name : missing) entries.push_back(name + "=" + logPath);
    return entries;
}

std::string SanitizerLogs::take() {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder yields no files instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path(), error)) {
        files.push_back(entry.path());
    }
    // Sorted by path, so several reports always come out in the same order.
    std::sort(files.begin(), files.end());
    std::string reports;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        reports += "--- " + file.filename().string() + "\n" + text.str();
        // Removed once read, so a later take() or the destructor's check() never reports the same
        // file twice; a failed removal is ignored.
        std::filesystem::remove(file, error);
    }
    return reports;
}

namespace {

void report(const std::string& reports) {
    if (sink()) {
        sink()(reports);
        return;
    }
    // Without a sink there is no test to fail, so the reports go to the error stream and the
    // process aborts.
    std::fprintf(stderr, "A started program failed:\n%s", reports.c_str());
    std::abort();
}

}  // namespace

void SanitizerLogs::check() {
    std::string reports = take();
    if (!reports.empty()) report(reports);
}

void SanitizerLogs::checkEnd(const std::string& program, int status, const std::string& said) {
    std::string reports = take();
    if (status != 0) {
        constexpr size_t shown = 4000;
        // Keeps only the end of what the program wrote: 5000 bytes become "..." and the last 4000
        // bytes.
        std::string tail = said.size() > shown ? "..." + said.substr(said.size() - shown) : said;
        // A nonzero status is reported even when no sanitizer file exists, e.g. "KestoServer ended
        // with status 134; its error stream: ..." followed by any reports.
        reports = program +
                  (status < 0 ? " did not end and was killed"
                              : " ended with status " + std::to_string(status)) +
                  (tail.empty() ? "" : "; " + tail) + "\n" + reports;
    }
    if (!reports.empty()) report(reports);
}

void setSanitizerReportSink(std::function<void(const std::string& reports)> sink) {
    server_test::sink() = std::move(sink);
}

// The pointers point into the strings' own buffers, so they stay valid only while entries is
// neither changed nor destroyed; the final null ends the list, as execve requires.
std::vector<char*> environmentPointers(std::vector<std::string>& entries) {
    std::vector<char*> pointers;
    for (std::string& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace server_test
