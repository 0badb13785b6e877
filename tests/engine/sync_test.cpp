#include "engine/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Outside its lifetime lock and unlock leave the mutex's bytes as they are (a real
// lock records its owner there); within it the mutex is recursive for its owner and
// keeps every other thread out until the owner's last unlock.
TEST(Sync, MutexIsANoOpOutsideItsLifetime) {
    alignas(dbMutex) unsigned char storage[sizeof(dbMutex)] = {};
    unsigned char before[sizeof(dbMutex)];
    dbMutex* m = reinterpret_cast<dbMutex*>(storage);
    auto lockChangesNothing = [&] {
        std::memcpy(before, storage, sizeof storage);
        m->lock();
        bool unchanged = std::memcmp(before, storage, sizeof storage) == 0;
        m->unlock();
        return unchanged && std::memcmp(before, storage, sizeof storage) == 0;
    };
    EXPECT_FALSE(m->isInitialized());   // never constructed
    EXPECT_TRUE(lockChangesNothing());

    new (storage) dbMutex();
    EXPECT_TRUE(m->isInitialized());
    std::atomic<bool> entered{false};
    std::thread other;
    {
        dbCriticalSection a(*m);
        {
            dbCriticalSection b(*m);   // recursive for its owner
        }
        other = std::thread([&] {
            dbCriticalSection c(*m);
            entered = true;
        });
        // However long the other thread has had, it cannot be in while `a` holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(entered);
    }
    other.join();
    EXPECT_TRUE(entered);

    m->~dbMutex();
    EXPECT_FALSE(m->isInitialized());
    EXPECT_TRUE(lockChangesNothing());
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
