// A SIGBUS under a mapped database file, in a forked process of its own: the file is cut
// shorter under the mapping, so that a page it no longer holds faults as a page that the
// disk cannot read does.
#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace storage_test;

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `body` in a child whose error stream goes to `errors`; the child's wait status.
template <class Body>
int inChild(const std::string& errors, Body body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(120);
        }
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string testLine(const std::string& path) { return "no read of " + path; }

size_t testPrefix(char* buffer, size_t size) {
    const char text[] = "at noon: ";
    if (size < sizeof text - 1) return 0;
    std::memcpy(buffer, text, sizeof text - 1);
    return sizeof text - 1;
}

// Reads the byte at `p` as the engine reads a page.
byte readByte(const byte* p) { return *static_cast<const volatile byte*>(p); }

TEST(ReadFaultsProcess, AFaultUnderAMappedFileEndsTheProcessWithThatFilesLineAndWritesNoMore) {
    TempDir dir;
    std::string path = dir.file("faulty.tiv");
    std::string errors = dir.file("errors");
    int status = inChild(errors, [&] {
        if (!dbCatchReadFaults({testLine, testPrefix})) _exit(121);
        dbMappedFile other, file;
        if (other.open(dir.file("other.tiv").c_str(), true, true) != 0 || other.map(4 * dbPageSize) != 0 ||
            file.open(path.c_str(), true, true) != 0 || file.map(4 * dbPageSize) != 0) {
            _exit(122);
        }
        if (truncate(path.c_str(), dbPageSize) != 0) _exit(123);
        (void)readByte(file.base + 2 * dbPageSize);
        _exit(124);   // the fault never came
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), dbReadFaultExitStatus);
    char real[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), real), nullptr);
    EXPECT_EQ(fileText(errors), "at noon: no read of " + std::string(real) + "\n");
    EXPECT_EQ(fileText(path), std::string(dbPageSize, '\0'));
}

// A SIGBUS that is none of a mapped database file's goes where it went before: to the
// handler in place then, or to the default action (a sanitizer's handler, in a sanitizer
// build), which ends the process as it always did.
TEST(ReadFaultsProcess, AnyOtherBusErrorGoesToTheHandlerThereBefore) {
    struct Case {
        const char* what;
        bool handlerBefore;
        bool sent;      // raised by kill() rather than by an access
    } cases[] = {
        {"a fault elsewhere, a handler before", true, false},
        {"a fault elsewhere, the default before", false, false},
        {"sent, the default before", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("database.tiv");
        std::string empty = dir.file("empty");
        std::ofstream(empty).close();
        int status = inChild(dir.file("errors"), [&] {
            if (c.handlerBefore) {
                struct sigaction before = {};
                before.sa_sigaction = [](int, siginfo_t*, void*) { _exit(42); };
                before.sa_flags = SA_SIGINFO;
                sigemptyset(&before.sa_mask);
                sigaction(SIGBUS, &before, nullptr);
            }
            if (!dbCatchReadFaults({testLine, testPrefix})) _exit(121);
            dbMappedFile file;
            if (file.open(path.c_str(), true, true) != 0 || file.map(dbPageSize) != 0) _exit(122);
            if (c.sent) {
                kill(getpid(), SIGBUS);
            } else {
                int fd = ::open(empty.c_str(), O_RDONLY);
                void* p = mmap(nullptr, dbPageSize, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p == MAP_FAILED) _exit(123);
                (void)readByte(static_cast<const byte*>(p));
            }
            _exit(124);
        });
        if (c.handlerBefore) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
            continue;
        }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizer's handler reports the fault and ends the process itself
        // (ThreadSanitizer with its exit status 66).
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                                            WEXITSTATUS(status) != dbReadFaultExitStatus && WEXITSTATUS(status) < 120))
            << status;
#else
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
#endif
    }
}

}  // namespace
