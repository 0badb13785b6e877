// Built into every program of an UndefinedBehaviorSanitizer build, and nowhere else.
//
// GCC links its UndefinedBehaviorSanitizer runtime (libubsan) beside AddressSanitizer's
// (libasan) as a library of its own, each with its own report file. The one call that
// names libubsan's file, made by libubsan itself from its log_path, is bound to libasan's
// function of the same name, which comes first in the program's symbol look-up: libubsan's
// reports go to the error stream whatever log_path says, where no test looks for them.
// Here libubsan's own function is called, at start, with the log_path of UBSAN_OPTIONS
// (or of ASAN_OPTIONS, which a user of the combined build expects to cover both), and
// ".ubsan" after it, so that a report of each runtime never truncates the other's file.
// Where the function is not shadowed (clang's runtimes, or UndefinedBehaviorSanitizer
// alone) nothing is done.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using SetReportPath = void (*)(const char* path);

// The last log_path of a sanitizer options variable, as the runtimes read it: options
// are separated by spaces, commas, colons, tabs or line ends, a value may be quoted with
// ' or "; "" when there is none.
std::string logPathOf(const char* options) {
    std::string path;
    if (options == nullptr) return path;
    const char* at = options;
    auto separator = [](char c) { return std::strchr(" ,:\t\n\r", c) != nullptr; };
    while (*at != '\0') {
        while (*at != '\0' && separator(*at)) at++;
        const char* name = at;
        while (*at != '\0' && *at != '=' && !separator(*at)) at++;
        std::string key(name, at);
        if (*at != '=') continue;
        at++;
        std::string value;
        if (*at == '"' || *at == '\'') {
            char quote = *at++;
            const char* end = std::strchr(at, quote);
            if (end == nullptr) return path;   // as the runtime, which refuses the options
            value.assign(at, end);
            at = end + 1;
        } else {
            const char* start = at;
            while (*at != '\0' && !separator(*at)) at++;
            value.assign(start, at);
        }
        if (key == "log_path") path = value;
    }
    return path;
}

[[gnu::constructor]] void sendUbsanReportsToLogPath() {
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == nullptr) return;
    auto own = reinterpret_cast<SetReportPath>(dlsym(ubsan, "__sanitizer_set_report_path"));
    auto bound = reinterpret_cast<SetReportPath>(dlsym(RTLD_DEFAULT, "__sanitizer_set_report_path"));
    if (own != nullptr && own != bound) {
        std::string path = logPathOf(std::getenv("UBSAN_OPTIONS"));
        if (path.empty()) path = logPathOf(std::getenv("ASAN_OPTIONS"));
        if (!path.empty() && path != "stderr" && path != "stdout") own((path + ".ubsan").c_str());
    }
    dlclose(ubsan);
}

}  // namespace
