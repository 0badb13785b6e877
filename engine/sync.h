// Synchronisation primitives and engine threads over POSIX threads.
//
// dbKernelSemaphore and dbKernelEvent here are process-local (unnamed). The objects
// that several processes share live in the shared monitor (engine/os.h).
#pragma once

#include "engine/stdtp.h"

#include <pthread.h>
#include <ctime>

// The moment msec milliseconds from now on the monotonic clock, for timed waits that
// take a point of that clock (condition variables made with it, bitset futex waits).
timespec dbMonotonicDeadline(unsigned msec);

// A node of a circular doubly linked list; a node on its own points to itself.
class dbL2List {
  public:
    dbL2List* next;
    dbL2List* prev;

    dbL2List() { next = prev = this; }
    ~dbL2List() { unlink(); }
    dbL2List(const dbL2List&) = delete;
    dbL2List& operator=(const dbL2List&) = delete;

    void link(dbL2List* elem) {      // insert elem right after this node
        elem->prev = this;
        elem->next = next;
        next = next->prev = elem;
    }
    void unlink() {
        next->prev = prev;
        prev->next = next;
        next = prev = this;
    }
    bool isEmpty() const { return next == this; }
};

// Recursive in-process mutex. lock/unlock do nothing while the mutex is not
// constructed (a static mutex may be used before its constructor and after its
// destructor at program end).
class dbMutex {
  public:
    dbMutex();
    ~dbMutex();
    dbMutex(const dbMutex&) = delete;
    dbMutex& operator=(const dbMutex&) = delete;
    void lock();
    void unlock();
    bool isInitialized() const { return initialized != 0; }

  private:
    pthread_mutex_t cs;
    int initialized;
    friend class dbKernelSemaphore;
    friend class dbKernelEvent;
    friend class dbPooledThread;
};

// Scoped lock of a dbMutex.
class dbCriticalSection {
  public:
    explicit dbCriticalSection(dbMutex& m) : mutex(m) { mutex.lock(); }
    ~dbCriticalSection() { mutex.unlock(); }
    dbCriticalSection(const dbCriticalSection&) = delete;
    dbCriticalSection& operator=(const dbCriticalSection&) = delete;
  private:
    dbMutex& mutex;
};

// Counting semaphore with maximum count 1000000.
class dbKernelSemaphore {
  public:
    enum { maxCount = 1000000 };
    dbKernelSemaphore();
    ~dbKernelSemaphore();
    // name must be null here (named objects live in the shared monitor).
    bool open(const char* name = nullptr, unsigned initCount = 0);
    void signal(unsigned n = 1);
    // Releases the mutex while waiting, takes it again afterwards.
    void wait(dbMutex& mutex);
    // Waits at most msec milliseconds; true when taken.
    bool wait(unsigned msec);
    void close();
    bool isOpen() const { return impl != nullptr; }
  private:
    struct Impl;
    Impl* impl = nullptr;
};

// Manual-reset event.
class dbKernelEvent {
  public:
    dbKernelEvent();
    ~dbKernelEvent();
    bool open(const char* name = nullptr, bool signaled = false);
    void signal();
    void reset();
    void wait(dbMutex& mutex);
    bool wait(unsigned msec);
    void close();
    bool isOpen() const { return impl != nullptr; }
  private:
    struct Impl;
    Impl* impl = nullptr;
};

class dbThread {
  public:
    typedef void (*thread_proc_t)(void*);
    dbThread() = default;
    ~dbThread();
    dbThread(const dbThread&) = delete;
    dbThread& operator=(const dbThread&) = delete;
    void create(thread_proc_t f, void* arg);
    void join();
    void detach();
    bool isRunning() const { return started; }
    static unsigned numberOfProcessors();
    static nat4 getCurrentThreadId();   // system-wide unique thread id (gettid)
  private:
    pthread_t thread{};
    bool started = false;
};

// A thread-local slot holding a T* per thread (null until set).
template <class T>
class dbThreadContext {
  public:
    dbThreadContext() {
        int rc = pthread_key_create(&key, nullptr);
        if (rc != 0) dbThreadContextFatal();
    }
    ~dbThreadContext() { pthread_key_delete(key); }
    T* get() const { return static_cast<T*>(pthread_getspecific(key)); }
    // Forgets every thread's value at once (a fresh slot), e.g. after the values were
    // destroyed on behalf of their threads.
    void renew() {
        pthread_key_delete(key);
        if (pthread_key_create(&key, nullptr) != 0) dbThreadContextFatal();
    }
    void set(T* value) { pthread_setspecific(key, value); }
  private:
    pthread_key_t key;
    static void dbThreadContextFatal();
};
[[noreturn]] void dbThreadContextAllocationFailed();
template <class T>
void dbThreadContext<T>::dbThreadContextFatal() { dbThreadContextAllocationFailed(); }

class dbThreadPool;

class dbPooledThread {
  private:
    friend class dbThreadPool;
    dbThread        thread;
    dbThreadPool*   pool;
    dbPooledThread* next;
    dbThread::thread_proc_t f;
    void*           arg;
    bool            running;
    dbKernelSemaphore startSem;
    dbKernelSemaphore readySem;

    static void pooledThreadFunc(void* arg);
    void run();
    void stop();
    explicit dbPooledThread(dbThreadPool* pool);
    ~dbPooledThread();
};

// Reusable threads for the engine's parallel search. A busy pool grows; released
// threads are reused last released first. Tasks of one pool run one at a time.
class dbThreadPool {
  public:
    dbThreadPool();
    ~dbThreadPool();
    dbPooledThread* create(dbThread::thread_proc_t f, void* arg);
    void release(dbPooledThread* thr);
  private:
    friend class dbPooledThread;
    dbPooledThread* freeThreads = nullptr;
    dbMutex mutex;
};
