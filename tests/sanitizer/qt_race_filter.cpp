// Built into every program of a ThreadSanitizer build (scripts/tsan.sh), and nowhere else.
//
// Qt's libraries are not built with the sanitizer: their locks and atomics are invisible to
// it, so it reports races between Qt's own threads (its thread pool's, which scale and
// convert pictures, and those the platform draws with) and the threads that handed them
// work or take it back, which are none. Such a report is dropped here, and only such a
// one: a data race one of whose racing accesses comes from a thread that runs no code of
// ours. That thread is one of the libraries' own: it bears a name (Qt names every thread it
// starts, "Thread (pooled)" for its pool's, GLib its own; we name none), or its creation
// stack leaves the sanitizer in Qt, GLib, fontconfig, FreeType or a SANE backend (the
// sanitizer does not always keep the library's frame there: a pool thread that Qt starts
// while our code calls it shows our frame first). And the access's own stack holds no
// frame of this program: code of ours that such a thread ran would show there, since
// everything of ours is built into the program with the sanitizer. Our code hands nothing
// to Qt's threads (no QThreadPool, QtConcurrent or QThread of ours).
//
// Everything else stays reported, however deep in Qt its stacks reach: a race between two
// threads of ours on a Qt object (two of them appending to one QString, all in Qt's code)
// is ours; so is every report that is not a data race (a use after free, a double lock, a
// thread leak), whoever's code made it (tests/sanitizer/planted_race.cpp). A stack the
// sanitizer no longer keeps (an earlier access lost from its history) proves nothing, and
// the report stays. A suppressions file cannot say this: a race rule matches any frame of
// any stack of a report, and knows nothing of threads.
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
int __tsan_get_report_thread(void* report, unsigned long idx, int* tid, unsigned long* os_id,
                             int* running, const char** name, int* parent_tid, void** trace,
                             unsigned long trace_size);
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, size_t out_buf_size);
}

namespace {

constexpr unsigned long traceDepth = 64;
constexpr size_t pathSize = 1024;

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The path of the module holding the code at pc, in the buffer given; "" when unknown.
const char* modulePath(void* pc, char* path) {
    path[0] = '\0';
    __sanitizer_symbolize_pc(pc, "%m", path, pathSize);
    return path;
}

const char* fileName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool isRuntime(const char* module) { return startsWith(fileName(module), "libtsan."); }

// The libraries whose own threads run no code of ours.
bool isForeignLibrary(const char* module) {
    for (const char* library : {"libQt6", "libglib-2.0.", "libgobject-2.0.", "libgio-2.0.",
                                "libgthread-2.0.", "libfontconfig.", "libfreetype.", "libsane"}) {
        if (startsWith(fileName(module), library)) return true;
    }
    return false;
}

// The program's own module: everything of ours is linked into it.
bool isOurs(const char* module) {
    static char own[pathSize] = "";
    if (own[0] == '\0') modulePath((void*)&isOurs, own);
    // A frame whose module is unknown may be ours.
    return module[0] == '\0' || std::strcmp(module, own) == 0;
}

// True when the stack was kept and none of its frames lies in our code.
bool holdsNoCodeOfOurs(void* const* trace) {
    if (trace[0] == nullptr) return false;
    for (unsigned long i = 0; i < traceDepth && trace[i] != nullptr; i++) {
        char path[pathSize];
        if (isOurs(modulePath(trace[i], path))) return false;
    }
    return true;
}

// True when one of the foreign libraries started the thread: it bears a name, or the first
// frame of its creation stack beyond the sanitizer's pthread_create lies in one.
bool startedByForeignLibrary(void* report, int threads, int tid) {
    for (int i = 0; i < threads; i++) {
        void* trace[traceDepth] = {};
        int id = -1, running = 0, parent = 0;
        unsigned long osId = 0;
        const char* name = nullptr;
        if (__tsan_get_report_thread(report, (unsigned long)i, &id, &osId, &running, &name,
                                     &parent, trace, traceDepth) == 0 || id != tid) {
            continue;
        }
        if (name != nullptr && name[0] != '\0') return true;
        for (unsigned long f = 0; f < traceDepth && trace[f] != nullptr; f++) {
            char path[pathSize];
            const char* module = modulePath(trace[f], path);
            if (isRuntime(module)) continue;
            return isForeignLibrary(module);
        }
        return false;
    }
    return false;
}

bool fromAThreadRunningNoCodeOfOurs(void* report, int threads, unsigned long mop) {
    void* trace[traceDepth] = {};
    void* address = nullptr;
    int tid = 0, size = 0, write = 0, atomic = 0;
    if (__tsan_get_report_mop(report, mop, &tid, &address, &size, &write, &atomic, trace,
                              traceDepth) == 0) {
        return false;
    }
    return tid != 0 && holdsNoCodeOfOurs(trace) && startedByForeignLibrary(report, threads, tid);
}

bool isDataRace(const char* description) {
    return std::strcmp(description, "data-race") == 0 ||
           std::strcmp(description, "data-race-vptr") == 0;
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
        description == nullptr || !isDataRace(description)) {
        return false;
    }
    for (int i = 0; i < mops; i++) {
        if (fromAThreadRunningNoCodeOfOurs(report, threads, (unsigned long)i)) return true;
    }
    return false;
}

}  // namespace __tsan
