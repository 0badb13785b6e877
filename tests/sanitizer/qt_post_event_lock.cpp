// Built into every program of a ThreadSanitizer build (scripts/tsan.sh), and nowhere else.
//
// QCoreApplication::postEvent appends the event to the list of the receiver's thread under
// a lock of Qt's own, which the sanitizer cannot see (Qt is not built with it). Two threads
// of ours that post to one thread, the main window's thread creating a widget (which posts
// to itself) while a server worker posts a line of the log, then meet in the list's memory
// without any order the sanitizer knows of: a race that is none. This definition of
// QCoreApplication::postEvent, which the program's calls and those of Qt's other libraries
// reach before Qt's own (calls inside QtCore go straight to Qt's), takes a lock of the
// sanitizer's seeing, one for each receiving thread as Qt does, around Qt's own postEvent:
// the sanitizer then knows the order that Qt's lock gives, and no more.
//
// The name is the mangled one of the static member function, so that the program needs
// neither Qt's headers nor Qt itself here (programs without Qt never call it).
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

using PostEvent = void (*)(void* receiver, void* event, int priority);
using ThreadOf = void* (*)(const void* object);

constexpr const char* postEventName = "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi";

// A lock for each receiving thread; slots are claimed for good (a thread's address that
// comes again gets the old lock, which orders nothing Qt does not). The slots' keys are
// claimed with atomics of this file, which is built without the sanitizer: they order
// nothing for it.
struct Slot {
    std::atomic<void*> thread{nullptr};
    std::recursive_mutex lock;
};
constexpr size_t slotCount = 256;
Slot slots[slotCount];

std::recursive_mutex* lockOf(void* thread) {
    if (thread == nullptr) return nullptr;
    size_t start = (reinterpret_cast<uintptr_t>(thread) >> 4) % slotCount;
    for (size_t i = 0; i < slotCount; i++) {
        Slot& slot = slots[(start + i) % slotCount];
        void* owner = slot.thread.load(std::memory_order_acquire);
        if (owner == nullptr && slot.thread.compare_exchange_strong(owner, thread)) return &slot.lock;
        if (owner == thread) return &slot.lock;
    }
    return nullptr;   // more threads than slots: Qt's lock alone
}

}  // namespace

// The sanitizer's own annotation: what this thread did before posting happens before
// whatever acquires the event's address (ui's application event filter, the first code of
// ours that a posted event meets on the main thread).
extern "C" void __tsan_release(void* address);

extern "C" void _ZN16QCoreApplication9postEventEP7QObjectP6QEventi(void* receiver, void* event, int priority) {
    if (event != nullptr) __tsan_release(event);
    static PostEvent qtPostEvent = reinterpret_cast<PostEvent>(dlsym(RTLD_NEXT, postEventName));
    static ThreadOf threadOf = reinterpret_cast<ThreadOf>(dlsym(RTLD_DEFAULT, "_ZNK7QObject6threadEv"));
    std::recursive_mutex* lock = receiver != nullptr && threadOf != nullptr ? lockOf(threadOf(receiver)) : nullptr;
    if (lock == nullptr) {
        qtPostEvent(receiver, event, priority);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(*lock);
    qtPostEvent(receiver, event, priority);
}
