#include "engine/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

namespace {

TEST(Sync, MutexIsANoOpOutsideItsLifetime) {
    alignas(dbMutex) unsigned char storage[sizeof(dbMutex)] = {};
    dbMutex* m = reinterpret_cast<dbMutex*>(storage);
    m->lock();          // never constructed: initialised is 0
    m->unlock();
    new (storage) dbMutex();
    {
        dbCriticalSection a(*m);
        dbCriticalSection b(*m);   // recursive for its owner
    }
    m->~dbMutex();
    m->lock();
    m->unlock();
}

TEST(Sync, SemaphoreCountsAndTimesOut) {
    dbKernelSemaphore sem;
    ASSERT_TRUE(sem.open());
    sem.signal(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem.wait(50u));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    sem.signal(2);
    EXPECT_TRUE(sem.wait(0u));
    EXPECT_TRUE(sem.wait(0u));
    EXPECT_FALSE(sem.wait(0u));

    dbMutex mutex;
    std::thread t([&] { sem.signal(); });
    mutex.lock();
    sem.wait(mutex);    // releases the mutex while it waits
    mutex.unlock();
    t.join();
}

TEST(Sync, EventIsManualReset) {
    dbKernelEvent ev;
    ASSERT_TRUE(ev.open());
    EXPECT_FALSE(ev.wait(10u));
    ev.signal();
    EXPECT_TRUE(ev.wait(0u));
    EXPECT_TRUE(ev.wait(0u));
    ev.reset();
    EXPECT_FALSE(ev.wait(0u));
}

TEST(Sync, ThreadContextIsPerThread) {
    dbThreadContext<int> slot;
    int mine = 1, theirs = 2;
    slot.set(&mine);
    std::thread t([&] {
        EXPECT_EQ(slot.get(), nullptr);
        slot.set(&theirs);
        EXPECT_EQ(slot.get(), &theirs);
    });
    t.join();
    EXPECT_EQ(slot.get(), &mine);
}

struct Task {
    dbKernelEvent* gate;
    std::atomic<int>* runs;
};
void runTask(void* arg) {
    auto* task = static_cast<Task*>(arg);
    if (task->gate != nullptr) {
        task->gate->wait(5000u);
    }
    (*task->runs)++;
}

// A busy pool grows; released threads are reused last released first.
TEST(Sync, PoolGrowsWhenBusyAndReusesLastReleasedFirst) {
    dbThreadPool pool;
    std::atomic<int> runs{0};
    Task task{nullptr, &runs};
    dbPooledThread* a = pool.create(runTask, &task);
    dbPooledThread* b = pool.create(runTask, &task);   // a is still held: a new thread
    EXPECT_NE(a, b);
    pool.release(a);
    pool.release(b);
    EXPECT_EQ(runs.load(), 2);
    dbPooledThread* c = pool.create(runTask, &task);
    dbPooledThread* d = pool.create(runTask, &task);
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
    pool.release(c);
    pool.release(d);
    EXPECT_EQ(runs.load(), 4);
}

}  // namespace
