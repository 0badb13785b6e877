#include "support/sane_backend.h"

#include <gtest/gtest.h>

#include <sane/sane.h>

#include <dlfcn.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace testing_desk {

namespace {

struct Folder {
    std::filesystem::path dir;
    Folder() {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "kesto_sane_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder");
        dir = pattern;
        setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const std::filesystem::path& configDir() {
    static Folder folder;
    return folder.dir;
}

std::mutex callsLock;
SaneCalls calls;
std::condition_variable cancelsReleased;
bool cancelsHeld = false;

void note(int SaneCalls::*count) {
    std::lock_guard<std::mutex> lock(callsLock);
    ++(calls.*count);
}

void note(std::vector<std::thread::id> SaneCalls::*threads) {
    std::lock_guard<std::mutex> lock(callsLock);
    (calls.*threads).push_back(std::this_thread::get_id());
}

void waitWhileCancelsHeld() {
    std::unique_lock<std::mutex> lock(callsLock);
    cancelsReleased.wait(lock, [] { return !cancelsHeld; });
}

// SANE's own entry point of that name.
template <typename Function>
Function* real(const char* name) {
    void* entry = dlsym(RTLD_NEXT, name);
    if (entry == nullptr) std::abort();
    return reinterpret_cast<Function*>(entry);
}

}  // namespace

SaneTestBackend::SaneTestBackend(const std::string& extra, bool onlyTwentyFiveDpi, int devices) {
    // Ended only between scans: every scan of the test before has ended and closed its
    // device.
    EXPECT_TRUE(endSane()) << "a device is still open";
    std::ofstream(configDir() / "dll.conf", std::ios::binary | std::ios::trunc)
        << (devices > 0 ? "test\n" : "");
    std::ofstream(configDir() / "test.conf", std::ios::binary | std::ios::trunc)
        << "number_of_devices " << std::max(devices, 1) << "\n"
        << std::string("mode Color\n"
                       "resolution 25\n"
                       "test-picture \"Color pattern\"\n")
        << (onlyTwentyFiveDpi ? "resolution_min 25.0\n"
                                "resolution_max 25.0\n"
                              : "")
        << extra;
}

SaneCalls saneCalls() {
    std::lock_guard<std::mutex> lock(callsLock);
    return calls;
}

void clearSaneCalls() {
    std::lock_guard<std::mutex> lock(callsLock);
    calls = SaneCalls();
}

HeldCancels::HeldCancels() {
    std::lock_guard<std::mutex> lock(callsLock);
    cancelsHeld = true;
}

HeldCancels::~HeldCancels() {
    std::lock_guard<std::mutex> lock(callsLock);
    cancelsHeld = false;
    cancelsReleased.notify_all();
}

}  // namespace testing_desk

using testing_desk::SaneCalls;
using testing_desk::note;
using testing_desk::real;
using testing_desk::waitWhileCancelsHeld;

extern "C" {

// SANE's test backend ends the reader thread of its scan with pthread_cancel, which its
// thread layer makes asynchronous: landing inside malloc or free it leaves the C library's
// lock taken, and the thread deadlocks as it exits while the backend waits for it (the
// reader frees its picture just after its last block, as the frontend reads that block
// and the backend ends the reader; a scan hangs so about once in a hundred on a loaded
// machine). Here the backend's cancel of its reader is not passed on: the backend closes
// the reader's pipe first, so the reader ends by itself, at its next block, and is waited
// for as before. Every other caller's cancel is passed on.
int pthread_cancel(pthread_t thread) {
    Dl_info caller;
    if (dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
        std::strstr(caller.dli_fname, "libsane-test.") != nullptr) {
        return 0;
    }
    return real<int(pthread_t)>("pthread_cancel")(thread);
}

// Under LeakSanitizer: the reader of a scan that was cancelled or failed leaves its buffer
// (a plain C program that cancels a scan leaks it too). The backend's library names it
// while it is loaded, which it stays for the rest of a test that ends SANE only before
// such a scan.
__attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libsane-test.so\n";
}

SANE_Status sane_init(SANE_Int* version, SANE_Auth_Callback authorize) {
    note(&SaneCalls::inits);
    return real<SANE_Status(SANE_Int*, SANE_Auth_Callback)>("sane_init")(version, authorize);
}

void sane_exit() {
    note(&SaneCalls::exits);
    real<void()>("sane_exit")();
}

SANE_Status sane_open(SANE_String_Const name, SANE_Handle* handle) {
    note(&SaneCalls::opens);
    return real<SANE_Status(SANE_String_Const, SANE_Handle*)>("sane_open")(name, handle);
}

void sane_close(SANE_Handle handle) {
    note(&SaneCalls::closes);
    real<void(SANE_Handle)>("sane_close")(handle);
}

SANE_Status sane_start(SANE_Handle handle) {
    note(&SaneCalls::starts);
    return real<SANE_Status(SANE_Handle)>("sane_start")(handle);
}

SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int size, SANE_Int* length) {
    note(&SaneCalls::reads);
    return real<SANE_Status(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*)>("sane_read")(
        handle, data, size, length);
}

void sane_cancel(SANE_Handle handle) {
    note(&SaneCalls::cancels);
    waitWhileCancelsHeld();
    real<void(SANE_Handle)>("sane_cancel")(handle);
}

}  // extern "C"
