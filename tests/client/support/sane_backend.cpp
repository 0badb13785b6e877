#include "support/sane_backend.h"

#include <gtest/gtest.h>

#include <sane/sane.h>

#include <dlfcn.h>

#include <cstdlib>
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

void note(int SaneCalls::*count) {
    std::lock_guard<std::mutex> lock(callsLock);
    ++(calls.*count);
}

void note(std::vector<std::thread::id> SaneCalls::*threads) {
    std::lock_guard<std::mutex> lock(callsLock);
    (calls.*threads).push_back(std::this_thread::get_id());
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

}  // namespace testing_desk

using testing_desk::SaneCalls;
using testing_desk::note;
using testing_desk::real;

extern "C" {

// Under LeakSanitizer: SANE's test backend leaks the buffer of the reader thread that a
// cancelled scan ends (a plain C program that cancels a scan leaks it too). The backend's
// library names it while it is loaded, which it stays for the rest of a test that ends
// SANE only before its scans.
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
    real<void(SANE_Handle)>("sane_cancel")(handle);
}

}  // extern "C"
