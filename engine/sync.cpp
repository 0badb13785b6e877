/*
 * Implements the engine's locking and threading over POSIX threads: a recursive mutex,
 * process-local counting semaphores and manual-reset events, thin thread wrappers and a thread
 * pool. Semaphores and events each keep their state under a private mutex with a monotonic-clock
 * condition variable. Their waits that take a dbMutex release it before blocking and take it back
 * afterwards. Pooled threads rely on that to pass the pool mutex between run, create, release and
 * stop. A pooled thread holds the pool mutex except while idle in its start wait, so tasks of one
 * pool never overlap.
 */
#include "engine/sync.h"
#include "engine/exception.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// dbMutex
// ---------------------------------------------------------------------------

dbMutex::dbMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds it may lock again; each lock needs its own unlock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs, &attr);
    pthread_mutexattr_destroy(&attr);
    initialized = 1;
}

dbMutex::~dbMutex() {
    // Cleared before destroying, so later lock and unlock calls do nothing.
    initialized = 0;
    pthread_mutex_destroy(&cs);
}

void dbMutex::lock() {
    if (initialized) {
        pthread_mutex_lock(&cs);
    }
}

void dbMutex::unlock() {
    if (initialized) {
        pthread_mutex_unlock(&cs);
    }
}

// ---------------------------------------------------------------------------
// Process-local semaphores and events: a counter (or flag) under a mutex with a
// condition variable on the monotonic clock, so that timed waits ignore changes of
// the wall clock.
// ---------------------------------------------------------------------------

namespace {

struct MonotonicCond {
    pthread_mutex_t mutex;
    pthread_cond_t  cond;
    MonotonicCond() {
        pthread_mutex_init(&mutex, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Timed waits use deadlines from dbMonotonicDeadline, which reads the same clock; the two
        // must agree.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~MonotonicCond() {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
};

}  // namespace

timespec dbMonotonicDeadline(unsigned msec) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += msec / 1000;
    // Example: msec 2500 adds 2 s and 500000000 ns; a tv_nsec of 700000000 becomes 1200000000 and
    // is carried to one more second and 200000000 ns.
    ts.tv_nsec += (long)(msec % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

struct dbKernelSemaphore::Impl : MonotonicCond {
    unsigned count = 0;
};

dbKernelSemaphore::dbKernelSemaphore() = default;
dbKernelSemaphore::~dbKernelSemaphore() { close(); }

bool dbKernelSemaphore::open(const char* name, unsigned initCount) {
    if (name != nullptr) {
        return false;   // shared objects live in the shared monitor, not here
    }
    // Reopening discards any earlier counter.
    close();
    impl = new (std::nothrow) Impl();
    if (impl == nullptr) {
        return false;
    }
    // The initial count is clamped to maxCount.
    impl->count = initCount > (unsigned)maxCount ? (unsigned)maxCount : initCount;
    return true;
}

void dbKernelSemaphore::signal(unsigned n) {
    if (n == 0 || impl == nullptr) {
        return;
    }
    pthread_mutex_lock(&impl->mutex);
    // The count never exceeds maxCount; extra units are dropped. For example, count 999999 plus n
    // 5 adds only 1.
    unsigned room = (unsigned)maxCount - impl->count;
    impl->count += n > room ? room : n;
    // One unit wakes one waiter. More units wake all waiters, and each rechecks count, so only as
    // many proceed as there are units.
    if (n == 1) {
        pthread_cond_signal(&impl->cond);
    } else {
        pthread_cond_broadcast(&impl->cond);
    }
    pthread_mutex_unlock(&impl->mutex);
}

void dbKernelSemaphore::wait(dbMutex& mutex) {
    dbFatalAssert(impl != nullptr, "sync", __LINE__);
    // The caller's mutex is free while this thread sleeps. A signal given between these two lines
    // is not lost, because it raises count.
    mutex.unlock();
    pthread_mutex_lock(&impl->mutex);
    while (impl->count == 0) {
        int rc = pthread_cond_wait(&impl->cond, &impl->mutex);
        dbFatalAssert(rc == 0, "sync", __LINE__);
    }
    impl->count -= 1;
    pthread_mutex_unlock(&impl->mutex);
    // The caller's mutex is taken again only after the unit is taken and the inner mutex is
    // released.
    mutex.lock();
}

bool dbKernelSemaphore::wait(unsigned msec) {
    dbFatalAssert(impl != nullptr, "sync", __LINE__);
    timespec deadline = dbMonotonicDeadline(msec);
    pthread_mutex_lock(&impl->mutex);
    while (impl->count == 0) {
        int rc = pthread_cond_timedwait(&impl->cond, &impl->mutex, &deadline);
        // On timeout count is read once more below, so a unit that arrives at the deadline is
        // still taken.
        if (rc == ETIMEDOUT) {
            break;
        }
        dbFatalAssert(rc == 0, "sync", __LINE__);
    }
    bool taken = impl->count != 0;
    if (taken) {
        impl->count -= 1;
    }
    pthread_mutex_unlock(&impl->mutex);
    return taken;
}

void dbKernelSemaphore::close() {
    delete impl;
    impl = nullptr;
}

struct dbKernelEvent::Impl : MonotonicCond {
    bool signaled = false;
};

dbKernelEvent::dbKernelEvent() = default;
dbKernelEvent::~dbKernelEvent() { close(); }

bool dbKernelEvent::open(const char* name, bool signaled) {
    if (name != nullptr) {
        return false;
    }
    close();
    impl = new (std::nothrow) Impl();
    if (impl == nullptr) {
        return false;
    }
    impl->signaled = signaled;
    return true;
}

void dbKernelEvent::signal() {
    if (impl == nullptr) {
        return;
    }
    pthread_mutex_lock(&impl->mutex);
    impl->signaled = true;
    // Broadcast, because every waiter may pass while the flag stays set.
    pthread_cond_broadcast(&impl->cond);
    pthread_mutex_unlock(&impl->mutex);
}

void dbKernelEvent::reset() {
    if (impl == nullptr) {
        return;
    }
    pthread_mutex_lock(&impl->mutex);
    impl->signaled = false;
    pthread_mutex_unlock(&impl->mutex);
}

void dbKernelEvent::wait(dbMutex& mutex) {
    dbFatalAssert(impl != nullptr, "sync", __LINE__);
    mutex.unlock();
    pthread_mutex_lock(&impl->mutex);
    // Waiting never clears the flag; it stays set until reset.
    while (!impl->signaled) {
        int rc = pthread_cond_wait(&impl->cond, &impl->mutex);
        dbFatalAssert(rc == 0, "sync", __LINE__);
    }
    pthread_mutex_unlock(&impl->mutex);
    mutex.lock();
}

bool dbKernelEvent::wait(unsigned msec) {
    dbFatalAssert(impl != nullptr, "sync", __LINE__);
    timespec deadline = dbMonotonicDeadline(msec);
    pthread_mutex_lock(&impl->mutex);
    while (!impl->signaled) {
        int rc = pthread_cond_timedwait(&impl->cond, &impl->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            break;
        }
        dbFatalAssert(rc == 0, "sync", __LINE__);
    }
    bool signaled = impl->signaled;
    pthread_mutex_unlock(&impl->mutex);
    return signaled;
}

void dbKernelEvent::close() {
    delete impl;
    impl = nullptr;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

namespace {
struct ThreadStart {
    dbThread::thread_proc_t f;
    void* arg;
};
void* threadTrampoline(void* p) {
    // Once pthread_create succeeds, the new thread owns the block and frees it before running f.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.f(start.arg);
    return nullptr;
}
}  // namespace

// A started thread that is never joined is detached, so it keeps running after this object goes.
dbThread::~dbThread() { detach(); }

void dbThread::create(thread_proc_t f, void* arg) {
    auto* start = new ThreadStart{f, arg};
    int rc = pthread_create(&thread, nullptr, threadTrampoline, start);
    if (rc != 0) {
        // The thread was never started, so the block is still owned here.
        delete start;
        dbFatalAssertion("pthread_create == 0", "sync", __LINE__);
    }
    started = true;
}

void dbThread::join() {
    if (started) {
        pthread_join(thread, nullptr);
        // Cleared, so a later join, detach or destructor does nothing.
        started = false;
    }
}

void dbThread::detach() {
    if (started) {
        pthread_detach(thread);
        started = false;
    }
}

unsigned dbThread::numberOfProcessors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on error, which counts as one processor.
    return n > 0 ? (unsigned)n : 1;
}

nat4 dbThread::getCurrentThreadId() { return (nat4)syscall(SYS_gettid); }

void dbThreadContextAllocationFailed() {
    dbFatalAssertion("index != TLS_OUT_OF_INDEXES", "sync", __LINE__);
}

// ---------------------------------------------------------------------------
// Thread pool. A pooled thread runs its task while holding the pool mutex, so the
// tasks of one pool run one at a time and create/release wait while one runs.
// ---------------------------------------------------------------------------

dbPooledThread::dbPooledThread(dbThreadPool* pool)
    : pool(pool), next(nullptr), f(nullptr), arg(nullptr), running(true) {
    startSem.open();
    readySem.open();
    // Created last: run waits on startSem at once, so both semaphores must already be open.
    thread.create(pooledThreadFunc, this);
}

dbPooledThread::~dbPooledThread() {
    // Returns only after run ends, which needs stop to have been called first.
    thread.join();
    startSem.close();
    readySem.close();
}

void dbPooledThread::pooledThreadFunc(void* arg) { static_cast<dbPooledThread*>(arg)->run(); }

void dbPooledThread::run() {
    dbMutex& mutex = pool->mutex;
    mutex.lock();
    while (true) {
        // The pool mutex is free while the thread is idle. The thread wakes holding it, after
        // create has set f and arg.
        startSem.wait(mutex);
        if (!running) {
            break;
        }
        f(arg);
        // Tells release that the task is finished.
        readySem.signal();
    }
    // Answers stop's wait on readySem.
    readySem.signal();
    mutex.unlock();
}

void dbPooledThread::stop() {
    // Written before the signal; run reads it only after its wait, under the pool mutex.
    running = false;
    startSem.signal();
    // The caller holds the pool mutex, which this wait releases until run's final signal.
    readySem.wait(pool->mutex);
}

dbThreadPool::dbThreadPool() = default;

dbPooledThread* dbThreadPool::create(dbThread::thread_proc_t f, void* arg) {
    dbCriticalSection cs(mutex);
    // Threads on the free list have finished their task, because release put them there only after
    // readySem.
    dbPooledThread* t = freeThreads;
    if (t == nullptr) {
        t = new dbPooledThread(this);
    } else {
        freeThreads = t->next;
    }
    t->f = f;
    t->arg = arg;
    // The thread runs f only once it gets the pool mutex, that is, after this critical section
    // ends.
    t->startSem.signal();
    return t;
}

void dbThreadPool::release(dbPooledThread* thr) {
    dbCriticalSection cs(mutex);
    // Releases the pool mutex so the task can run and finish, then takes it back.
    thr->readySem.wait(mutex);
    thr->next = freeThreads;
    freeThreads = thr;
}

dbThreadPool::~dbThreadPool() {
    // Only threads on the free list are stopped and deleted here.
    mutex.lock();
    dbPooledThread* t = freeThreads;
    while (t != nullptr) {
        dbPooledThread* next = t->next;
        t->stop();
        mutex.unlock();
        delete t;       // joins the thread, which no longer needs the mutex
        mutex.lock();
        t = next;
    }
    freeThreads = nullptr;
    mutex.unlock();
}
