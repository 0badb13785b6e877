/*
 * Starts driven_client in a forked child, with the road's settings in its environment and its
 * standard output going to driven.out, and then watches it. running() reaps the child without
 * blocking and keeps its status. waitForLine() rereads the whole output file until a matching line
 * appears. end() writes the file the driver looks for, waits, and kills the child past the limit.
 * The destructor calls end(), so the sanitizer check always runs.
 */
#include "client_process.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_desk {

namespace {

// Shell-style status: a child killed by signal 9 gives 137, and a normal exit gives its exit code.
int statusOf(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace

ClientProcess::ClientProcess(const ClientRoad& road) {
    std::vector<std::string> environment = sanitizerLogs.environment();
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"KESTO_DRIVE", road.road},
                                      {"KESTO_DRIVE_ID", road.id},
                                      {"KESTO_DRIVE_PASSWORD", road.password}}) {
        // Empty fields are left out rather than set to empty strings.
        if (!value.empty()) environment.push_back(std::string(name) + "=" + value);
    }
    environment.push_back("KESTO_DRIVE_END=" + endFile());
    std::vector<char*> envp = server_test::environmentPointers(environment);
    const std::string output = folder.path() + "/driven.out";
    // Flushing before fork keeps buffered output from being written once by each process.
    std::fflush(nullptr);
    child = fork();
    if (child == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit codes 120 and 127 tell a failed redirect apart from a failed exec.
        if (out < 0 || dup2(out, 1) < 0) _exit(120);
        execle(KESTO_BINARY_DIR "/tests/driven_client", "KestoClient", (char*)nullptr, envp.data());
        _exit(127);
    }
}

ClientProcess::~ClientProcess() { end(); }

bool ClientProcess::running() {
    if (ended || child < 0) return false;
    int raw = 0;
    // Any result other than the child's pid, including 0 while it is still running, counts as
    // running.
    if (waitpid(child, &raw, WNOHANG) != child) return true;
    ended = true;
    status = statusOf(raw);
    return false;
}

std::string ClientProcess::output() const {
    std::ifstream in(folder.path() + "/driven.out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> ClientProcess::waitForLine(const std::string& start, std::chrono::seconds limit) {
    const std::string prefix = "driven: " + start;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::istringstream lines(output());
        bool stopped = false;
        for (std::string line; std::getline(lines, line);) {
            // substr(8) drops the eight characters of "driven: ".
            if (line.rfind(prefix, 0) == 0) return line.substr(8);
            stopped = stopped || line.rfind("driven: stopped", 0) == 0;
        }
        // A stopped line ends the wait at once, because the road will not go on.
        if (stopped) return std::nullopt;
        if (!running() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ClientProcess::end(std::chrono::seconds limit) {
    if (child < 0) return -1;
    bool wasRunning = running();
    if (wasRunning) {
        std::ofstream(endFile()) << "end\n";
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                ended = true;
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    child = -1;
    sanitizerLogs.checkEnd("KestoClient", status, "its driver said:\n" + output());
    // A program that had already ended before this call gives -1, although its end is still
    // checked.
    return wasRunning ? status : -1;
}

}  // namespace testing_desk
