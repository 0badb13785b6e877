#include "engine/read_faults.h"

#include "engine/os.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr int entryCount = 32;
constexpr size_t lineRoom = 4352;     // a line with a path of PATH_MAX bytes
constexpr size_t prefixRoom = 128;

// One mapped file. The handler reads an entry without a lock: `begin` is stored last
// (release) once the rest is in place, and cleared first when the entry goes, so that
// the handler never takes a line that is being written. Everything here is trivially
// destructible: a file closed while the program's statics are destroyed still finds
// its entry.
struct MappedFileEntry {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<std::atomic<int>*> stopped{nullptr};
    size_t length = 0;
    char line[lineRoom];
    char path[PATH_MAX];              // not read by the handler
    bool taken = false;               // under entriesMutex
};

MappedFileEntry entries[entryCount];
std::mutex entriesMutex;
dbReadFaultReport report;             // under entriesMutex
std::atomic<size_t (*)(char*, size_t)> prefixWriter{nullptr};
struct sigaction previous = {};
bool installed = false;               // under entriesMutex

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::atomic<int>*>::is_always_lock_free,
              "the handler reads the entries with lock-free atomics only");
static_assert(std::is_trivially_destructible_v<MappedFileEntry> && std::is_trivially_destructible_v<std::mutex>,
              "the entries outlive every static that may close a file");

std::string lineFor(const std::string& path) {
    if (report.line != nullptr) {
        return report.line(path);
    }
    return path + ": the disk failed a read of the mapped database file; the process ends "
                  "without writing anything more";
}

// Under entriesMutex, with the entry not published.
void prepareLine(MappedFileEntry& entry) {
    std::string text = lineFor(entry.path);
    entry.length = std::min(text.size(), lineRoom);
    std::memcpy(entry.line, text.data(), entry.length);
}

void writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t done = ::write(STDERR_FILENO, data, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        data += done;
        size -= (size_t)done;
    }
}

[[noreturn]] void reportAndEnd(const MappedFileEntry& fault) {
    for (MappedFileEntry& entry : entries) {
        if (std::atomic<int>* stopped = entry.stopped.load(std::memory_order_acquire)) {
            stopped->store(EIO);
        }
    }
    char out[prefixRoom + lineRoom + 1];
    size_t n = 0;
    if (size_t (*prefix)(char*, size_t) = prefixWriter.load(std::memory_order_acquire)) {
        n = std::min(prefix(out, prefixRoom), prefixRoom);
    }
    std::memcpy(out + n, fault.line, fault.length);
    n += fault.length;
    out[n++] = '\n';
    writeAll(out, n);
    _exit(dbReadFaultExitStatus);
}

// A SIGBUS that is not ours goes where it went before this handler came.
void passOn(int signal, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action, once this handler returns: a fault comes again as the access
    // runs again; a signal sent from outside is raised again (it is blocked until then).
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) {
        raise(signal);
    }
}

void onBusError(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    // si_code above 0: raised by the kernel for an access (a signal sent by a process
    // carries 0 or less, and an address that means nothing).
    if (info != nullptr && info->si_code > 0) {
        auto at = reinterpret_cast<uintptr_t>(info->si_addr);
        for (const MappedFileEntry& entry : entries) {
            uintptr_t begin = entry.begin.load(std::memory_order_acquire);
            if (begin != 0 && begin <= at && at < entry.end.load(std::memory_order_relaxed)) {
                reportAndEnd(entry);
            }
        }
    }
    passOn(signal, info, context);
    errno = savedErrno;
}

}  // namespace

bool dbCatchReadFaults(const dbReadFaultReport& newReport) {
    std::lock_guard<std::mutex> guard(entriesMutex);
    report = newReport;
    prefixWriter.store(newReport.prefix, std::memory_order_release);
    for (MappedFileEntry& entry : entries) {
        if (entry.taken) {
            uintptr_t begin = entry.begin.exchange(0);
            prepareLine(entry);
            entry.begin.store(begin, std::memory_order_release);
        }
    }
    if (installed) {
        return true;
    }
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    installed = sigaction(SIGBUS, &action, &previous) == 0;
    return installed;
}

std::string dbReadFaultLine(const std::string& path) {
    std::lock_guard<std::mutex> guard(entriesMutex);
    return lineFor(path);
}

int dbEnterMappedFile(const void* begin, size_t size, const std::string& path, std::atomic<int>* stopped) {
    std::lock_guard<std::mutex> guard(entriesMutex);
    for (int i = 0; i < entryCount; i++) {
        MappedFileEntry& entry = entries[i];
        if (!entry.taken) {
            entry.taken = true;
            size_t n = std::min(path.size(), sizeof entry.path - 1);
            std::memcpy(entry.path, path.data(), n);
            entry.path[n] = '\0';
            prepareLine(entry);
            entry.stopped.store(stopped, std::memory_order_relaxed);
            entry.end.store(reinterpret_cast<uintptr_t>(begin) + size, std::memory_order_relaxed);
            entry.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void dbLeaveMappedFile(int i) {
    if (i < 0 || i >= entryCount) {
        return;
    }
    std::lock_guard<std::mutex> guard(entriesMutex);
    MappedFileEntry& entry = entries[i];
    entry.begin.store(0, std::memory_order_release);
    entry.stopped.store(nullptr, std::memory_order_release);
    entry.end.store(0, std::memory_order_relaxed);
    entry.path[0] = '\0';
    entry.taken = false;
}
