// Built into every program of a ThreadSanitizer build (scripts/tsan.sh), and nowhere else.
//
// Qt's libraries are not built with the sanitizer: their locks and atomics are invisible to
// it, so it reports races between Qt's own memory accesses (a task its thread pool hands to
// a pooled thread, arrays and images freed on another thread than the one that filled
// them) that are none. Such a report is dropped here, and only such a one: every racing
// access must lie inside Qt, in its libraries or in those it runs on (GLib's main loop and
// memory slices, fontconfig, FreeType), judged by the first frame of its stack that is not
// the sanitizer's own (an allocation, a copy or a free it intercepts, called from Qt).
// SANE's backends are such libraries too: the test backend's sane_cancel, which may be
// called from another thread while a read waits, closes the pipe its own reader uses, and
// both accesses lie in the backend.
// One access may instead be the allocation of the block that Qt's access meets: the
// sanitizer counts an allocation as a write, and a stack it keeps of an earlier access
// can lack the Qt frame between the allocation and our code that called into Qt. Handing
// a fresh block to another thread needs a pointer to travel, and a pointer that travels
// through our code unsynchronised is a race of ours on that pointer, reported on its own.
// A report with an access of our code stays, however deep in Qt its other stacks reach: a
// race of ours that Qt's event loop or one of its threads led to is still ours
// (tests/sanitizer/planted_race.cpp). A suppressions file cannot say this: a race rule
// matches any frame of any stack of a report, race_top the top frames, which are the
// sanitizer's own for everything Qt does.
//
// The hook is the runtime's own: the weak __tsan::OnReport decides whether a report is
// suppressed, with the report read through the runtime's public debugging interface.
#include <cstddef>
#include <cstring>
#include <initializer_list>

extern "C" {
void* __tsan_get_current_report();
int __tsan_get_report_data(void* report, const char** description, int* count,
                           int* stack_count, int* mop_count, int* loc_count, int* mutex_count,
                           int* thread_count, int* unique_tid_count, void** sleep_trace,
                           unsigned long trace_size);
int __tsan_get_report_mop(void* report, unsigned long idx, int* tid, void** addr, int* size,
                          int* write, int* atomic, void** trace, unsigned long trace_size);
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, size_t out_buf_size);
}

namespace {

constexpr unsigned long traceDepth = 64;

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The file name (without its folder) of the module holding the code at pc, in the
// buffer given; "" when unknown.
const char* moduleName(void* pc, char* path, size_t size) {
    path[0] = '\0';
    __sanitizer_symbolize_pc(pc, "%m", path, size);
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

enum class Access { insideQt, allocation, ours };

bool isQtModule(const char* module) {
    for (const char* library : {"libQt6", "libglib-2.0.", "libgobject-2.0.", "libgio-2.0.",
                                "libfontconfig.", "libfreetype.", "libsane"}) {
        if (startsWith(module, library)) return true;
    }
    return false;
}

bool isAllocation(void* pc) {
    char function[256] = "";
    __sanitizer_symbolize_pc(pc, "%f", function, sizeof function);
    // The runtime's own names of what it intercepts: "__interceptor_malloc" for malloc.
    const char* name = function;
    for (const char* prefix : {"___interceptor_", "__interceptor_"}) {
        if (startsWith(name, prefix)) {
            name += std::strlen(prefix);
            break;
        }
    }
    for (const char* allocator : {"operator new", "malloc", "calloc", "realloc", "posix_memalign",
                                  "aligned_alloc", "memalign"}) {
        if (startsWith(name, allocator)) return true;
    }
    return false;
}

Access accessOf(void* report, unsigned long mop) {
    void* trace[traceDepth] = {};
    void* address = nullptr;
    int tid = 0, size = 0, write = 0, atomic = 0;
    if (__tsan_get_report_mop(report, mop, &tid, &address, &size, &write, &atomic, trace,
                              traceDepth) == 0 || trace[0] == nullptr) {
        return Access::ours;   // no stack to judge by: reported
    }
    for (unsigned long i = 0; i < traceDepth && trace[i] != nullptr; i++) {
        char path[1024];
        const char* module = moduleName(trace[i], path, sizeof path);
        if (startsWith(module, "libtsan.")) continue;
        if (isQtModule(module)) return Access::insideQt;
        break;
    }
    return isAllocation(trace[0]) ? Access::allocation : Access::ours;
}

bool isRace(const char* description) {
    return startsWith(description, "data-race") || startsWith(description, "heap-use-after-free");
}

}  // namespace

namespace __tsan {

struct ReportDesc;

bool OnReport(const ReportDesc*, bool suppressed) {
    if (suppressed) return true;
    void* report = __tsan_get_current_report();
    const char* description = nullptr;
    int count = 0, stacks = 0, mops = 0, locations = 0, mutexes = 0, threads = 0, tids = 0;
    void* sleepTrace[1] = {};
    if (report == nullptr ||
        __tsan_get_report_data(report, &description, &count, &stacks, &mops, &locations, &mutexes,
                               &threads, &tids, sleepTrace, 1) == 0 ||
        description == nullptr || !isRace(description) || mops == 0) {
        return false;
    }
    bool qt = false;
    for (int i = 0; i < mops; i++) {
        Access access = accessOf(report, (unsigned long)i);
        if (access == Access::ours) return false;
        qt = qt || access == Access::insideQt;
    }
    return qt;
}

}  // namespace __tsan
