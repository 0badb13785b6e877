#include "support/storage_support.h"
#include "engine/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <csignal>
#include <thread>
#include <atomic>
#include <chrono>
#include <random>
#include <functional>
#include <new>
#include <sys/mman.h>

using namespace storage_test;

namespace {

// What a file means: the header (without the dirty flag), both roots, every used
// entry of both indexes and the bytes of every object they name.
typedef std::vector<std::vector<byte>> Snapshot;
Snapshot snapshot(dbDatabase& db) {
    Snapshot s;
    dbHeader h = *db.header;
    h.dirty = 0;
    s.emplace_back((byte*)&h, (byte*)(&h + 1));
    for (int r = 0; r < 2; r++) {
        const offs_t* idx = db.index[r];
        for (int4 oid = 0; oid < db.header->root[r].indexUsed; oid++) {
            offs_t e = idx[oid];
            std::vector<byte> item((byte*)&e, (byte*)(&e + 1));
            if (!(e & dbFreeHandleFlag) && oid != 0) {
                offs_t pos = e & ~dbFlagsMask;
                offs_t kind = e & dbFlagsMask;
                size_t size = kind == 0 ? (size_t)((dbRecord*)(db.baseAddr + pos))->size
                                        : dbInternalObjectSize[kind];
                item.insert(item.end(), db.baseAddr + pos, db.baseAddr + pos + size);
            }
            s.push_back(std::move(item));
        }
    }
    return s;
}

class Transactions : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("tx.tiv");
    std::unique_ptr<dbDatabase> db{newProgramDatabase()};
    void SetUp() override { ASSERT_TRUE(openTableless(*db, path)); }
    void reopen() {
        db->close();
        db.reset(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
    }
    nat4 commitCounter() { return db->monitor()->commitCounter; }
};

TEST_F(Transactions, CommittedObjectsSurviveReopen) {
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t a = addRaw(*db, "alpha");
    oid_t b = addRaw(*db, "beta");
    EXPECT_EQ(a, 8194u);
    EXPECT_EQ(b, 8195u);
    db->commit();
    reopen();
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, a), "alpha");
    EXPECT_EQ(readRaw(*db, b), "beta");
    EXPECT_EQ(db->header->curr, 1);
    db->commit();
}

TEST_F(Transactions, RollbackRestoresTheFileExactly) {
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t kept = addRaw(*db, "kept");
    db->commit();
    db->startTransaction(dbDatabase::dbSharedLock);
    Snapshot before = snapshot(*db);
    nat4 counter = commitCounter();
    db->commit();

    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t first = addRaw(*db, "one");
    addRaw(*db, "two");
    addRaw(*db, "three");
    db->freeRecord(kept);
    db->rollback();
    EXPECT_EQ(commitCounter(), counter + 1);

    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(snapshot(*db), before);
    EXPECT_EQ(readRaw(*db, kept), "kept");
    db->commit();

    // The rolled-back oids are free again: the next one is reused.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_EQ(addRaw(*db, "again"), first);
    db->commit();
}

// Commit and rollback leave no index page marked dirty, over an index that spans
// several words of the dirty-page bitmap.
TEST_F(Transactions, CommitAndRollbackClearEveryDirtyMark) {
    auto marks = [&] {
        const nat4* words = db->monitor()->dirtyIndexPages;
        return (size_t)std::count_if(words, words + dbDirtyPageBitmapSize / 4, [](nat4 w) { return w != 0; });
    };
    db->startTransaction(dbDatabase::dbExclusiveLock);
    for (int i = 0; i < 40000; i++) addRaw(*db, "x");
    EXPECT_GE(marks(), 2u);
    db->commit();
    EXPECT_EQ(marks(), 0u);

    db->startTransaction(dbDatabase::dbExclusiveLock);
    for (int i = 0; i < 40000; i++) addRaw(*db, "y");
    db->freeRecord(8194);
    EXPECT_GE(marks(), 2u);
    db->rollback();
    EXPECT_EQ(marks(), 0u);

    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, 8194), "x");
    EXPECT_FALSE(db->isLiveRecord(8194 + 40000));
    db->commit();
}

TEST_F(Transactions, EmptyCommitDoesNoIoAndKeepsTheCounter) {
    FaultEnv env;
    EnvScope scope(&env);
    nat4 counter = commitCounter();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    db->commit();
    db->startTransaction(dbDatabase::dbSharedLock);
    db->commit();
    db->commit();
    EXPECT_EQ(env.flushes.load(), 0);
    EXPECT_EQ(commitCounter(), counter);

    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "x");
    db->commit();
    EXPECT_EQ(commitCounter(), counter + 1);
    EXPECT_GE(env.flushes.load(), 2);
}

TEST_F(Transactions, CommitCountsThePagesItWritesByWhatTheyHold) {
    using Counts = dbDatabase::dbCommitPageCounts;
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t a = addRaw(*db, "first");
    oid_t b = a;
    while (b / dbHandlesPerPage == a / dbHandlesPerPage) {
        b = addRaw(*db, "filler");
    }
    db->commit();
    db->setCommitPageCounting(true);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    db->commit();
    EXPECT_EQ(db->commitPageCounts().commits, 0u);

    // A copy of one record: its new page, the bitmap page that covers both its places
    // (changed in place: its oid's entry stays), the index page of its oid, and the
    // header page, which only the second flush writes, with the switch.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    std::strcpy((char*)(db->getRecordForUpdate(a) + 1), "again");
    db->commit();
    Counts counts = db->commitPageCounts();
    EXPECT_EQ(counts.commits, 1u);
    EXPECT_EQ(counts.pages[Counts::Header], 1u);
    EXPECT_EQ(counts.pages[Counts::IndexChanged], 1u);
    EXPECT_EQ(counts.pages[Counts::Bitmap], 1u);
    EXPECT_EQ(counts.pages[Counts::Record], 1u);
    EXPECT_EQ(counts.total(), 4u);

    // The next commit, of a record on another index page, also writes the index page
    // of a that the last commit copied into the next working index.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    std::strcpy((char*)(db->getRecordForUpdate(b) + 1), "again");
    db->commit();
    counts = db->commitPageCounts();
    EXPECT_EQ(counts.commits, 2u);
    EXPECT_EQ(counts.pages[Counts::IndexCarried], 1u);
}

// A commit finds the entries that changed by comparing index pages a block at a time:
// none may be missed at a block's edges or at the ends of the range.
TEST(IndexDifferences, EveryDifferingEntryIsFoundOnce) {
    struct Case {
        size_t from, to;
        std::vector<size_t> differ;
    };
    const Case cases[] = {
        {0, 1024, {}},
        {0, 1024, {0, 63, 64, 65, 127, 1023}},
        {5, 130, {4, 5, 63, 64, 129, 130}},   // 4 and 130 lie outside
        {70, 70, {70}},
        {1000, 1030, {1000, 1023, 1024, 1029}},
    };
    for (const Case& c : cases) {
        std::vector<offs_t> a(2048, 7), b(2048, 7);
        for (size_t i : c.differ) b[i] = 9;
        std::vector<size_t> found;
        dbForEachDifference(a.data(), b.data(), c.from, c.to, [&](size_t i) { found.push_back(i); });
        std::vector<size_t> expected;
        for (size_t i : c.differ) {
            if (i >= c.from && i < c.to) expected.push_back(i);
        }
        EXPECT_EQ(found, expected) << "range " << c.from << ".." << c.to;
    }
}

TEST_F(Transactions, ReplacedVersionIsFreedOnlyAtCommit) {
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t a = addRaw(*db, "committed");
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    offs_t old = db->getPos(a);
    dbRecord* copy = db->getRecordForUpdate(a);
    EXPECT_NE(db->getPos(a), old);                  // a private copy
    EXPECT_EQ(db->index[db->header->curr][a], old); // the committed index is untouched
    std::strcpy((char*)(copy + 1), "changed!");
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_EQ(readRaw(*db, a), "changed!");
    // The old place waits, still marked, until a commit changes its bitmap page
    // anyway; then it is free and is handed out to an object of the same size.
    addRaw(*db, "neighbour");
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t b = addRaw(*db, "reuse it");
    EXPECT_EQ(db->getPos(b), old);
    db->commit();
}

// A flush that fails fails the commit, keeps the previous state and stops the database
// taking changes until it is opened again (engine/database.cpp, C10).
TEST_F(Transactions, FailedFlushFailsTheCommitAndKeepsThePreviousState) {
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t a = addRaw(*db, "first");
    db->commit();
    for (int failAt : {0, 1}) {     // the flush before the switch, then the one after it
        SCOPED_TRACE(failAt);
        FaultEnv env;
        EnvScope scope(&env);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        int4 curr = db->header->curr;
        oid_t b = addRaw(*db, "second");
        env.failFlushAfter = failAt;
        testing::internal::CaptureStderr();
        try {
            db->commit();
            ADD_FAILURE() << "commit succeeded";
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), dbDatabase::FileError);
            EXPECT_EQ(e.getArg(), EIO);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Database file stopped taking changes after a failed write or flush: Input/output error\n"
                  "Failed to flush database file: Input/output error\n");
        EXPECT_EQ(db->header->curr, curr);
        EXPECT_EQ(db->changesStopped(), EIO);
        db->rollback();
        db->startTransaction(dbDatabase::dbSharedLock);
        EXPECT_EQ(readRaw(*db, a), "first");
        EXPECT_FALSE(db->isLiveRecord(b));
        db->commit();
        db->startTransaction(dbDatabase::dbExclusiveLock);
        testing::internal::CaptureStderr();
        EXPECT_THROW(addRaw(*db, "refused"), dbException);
        testing::internal::GetCapturedStderr();
        db->rollback();
        int flushes = env.flushes;
        db->close();
        EXPECT_EQ(env.flushes, flushes) << "the stopped database flushed on";
        db.reset(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        EXPECT_EQ(db->changesStopped(), 0);
    }
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, a), "first");
    db->commit();
}

TEST_F(Transactions, ReadOnlyDatabaseRefusesChanges) {
    db->close();
    db.reset(newProgramDatabase(dbDatabase::dbReadOnly));
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    testing::internal::CaptureStderr();
    try {
        db->allocateIds(1);
        ADD_FAILURE();
    } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), dbDatabase::DatabaseReadOnly);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Attempt to modify readonly database\n");
    db->commit();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Locks across threads and processes
// ---------------------------------------------------------------------------

TEST(LockProcess, WriterBlocksReadersOfOtherThreadsAndProcessesUntilCommit) {
    TempDir dir;
    std::string path = dir.file("locks.tiv");
    Channel toChild, fromChild;
    int pid = startChild([&] {
        int go = 0;
        if (!toChild.receive(&go)) return 2;
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        if (!openTableless(*db, path)) return 3;
        fromChild.send(1);                       // joined
        if (!toChild.receive(&go)) return 2;
        fromChild.send(2);                       // now asks for a shared lock
        db->startTransaction(dbDatabase::dbSharedLock);
        bool sees = readRaw(*db, 8194) == "written";
        db->commit();
        fromChild.send(sees ? 10 : 11);
        db->close();
        return 0;
    });
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    toChild.send(1);
    int v = 0;
    ASSERT_TRUE(fromChild.receive(&v));
    EXPECT_EQ(v, 1);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "written");

    std::atomic<int> threadSaw{0};
    std::thread reader([&] {
        db->startTransaction(dbDatabase::dbSharedLock);
        threadSaw = readRaw(*db, 8194) == "written" ? 1 : 2;
        db->commit();
    });
    toChild.send(2);
    ASSERT_TRUE(fromChild.receive(&v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(fromChild.receive(&v, 300));    // the child still waits
    EXPECT_EQ(threadSaw.load(), 0);              // and so does the thread
    db->commit();
    ASSERT_TRUE(fromChild.receive(&v));
    EXPECT_EQ(v, 10);
    reader.join();
    EXPECT_EQ(threadSaw.load(), 1);
    EXPECT_EQ(waitChild(pid), 0);
    db->close();
}

// A released lock goes to those who waited for it, in the order they came, before
// anybody else: the releasing thread asking again queues behind them. Two threads
// and a process wait for the exclusive lock (in a known order); the holder commits
// and asks again at once. Then a reader waits behind a writer, who does the same.
TEST(LockProcess, ReleasedLockGoesToTheWaitersInOrder) {
    TempDir dir;
    std::string path = dir.file("order.tiv");
    // Who held the lock, in order: written only under the lock that is tested.
    struct Log {
        std::atomic<int> length;
        int who[16];
        void add(int id) {
            int n = length.load();
            who[n] = id;
            length.store(n + 1);
        }
    };
    void* shared = mmap(nullptr, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Log* log = new (shared) Log{};
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    auto writerThread = [&](int id) {
        return std::thread([&, id] {
            db->startTransaction(dbDatabase::dbExclusiveLock);
            log->add(id);
            db->commit();
            db->detach();
        });
    };

    Channel toChild, fromChild;
    int pid = startChild([&] {
        std::unique_ptr<dbDatabase> child(newProgramDatabase());
        if (!openTableless(*child, path)) return 3;
        fromChild.send(1);
        int go = 0;
        if (!toChild.receive(&go)) return 2;
        child->startTransaction(dbDatabase::dbExclusiveLock);
        log->add(2);
        child->commit();
        child->close();
        return 0;
    });
    int v = 0;
    ASSERT_TRUE(fromChild.receive(&v));          // the child has the database open

    db->startTransaction(dbDatabase::dbExclusiveLock);
    log->add(0);
    std::thread first = writerThread(1);
    ASSERT_TRUE(waitFor([&] { return waitingWriters(*db) == 1; }));
    toChild.send(1);
    ASSERT_TRUE(waitFor([&] { return waitingWriters(*db) == 2; }));
    std::thread third = writerThread(3);
    ASSERT_TRUE(waitFor([&] { return waitingWriters(*db) == 3; }));
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);     // at once, but behind the three
    log->add(0);
    db->commit();
    first.join();
    third.join();
    EXPECT_EQ(waitChild(pid), 0);
    ASSERT_EQ(log->length.load(), 5);
    EXPECT_EQ(std::vector<int>(log->who, log->who + 5), (std::vector<int>{0, 1, 2, 3, 0}));

    db->startTransaction(dbDatabase::dbExclusiveLock);
    std::thread reader([&] {
        db->startTransaction(dbDatabase::dbSharedLock);
        log->add(4);
        db->commit();
        db->detach();
    });
    ASSERT_TRUE(waitFor([&] { return waitingReaders(*db) == 1; }));
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);     // behind the reader it let in
    log->add(0);
    db->commit();
    reader.join();
    EXPECT_EQ(std::vector<int>(log->who + 5, log->who + log->length.load()), (std::vector<int>{4, 0}));
    db->close();
    munmap(shared, sizeof(Log));
}

// A reader waits only for the writers that were queued when it asked, however busy
// they are: two writer processes commit back to back (each asks again as soon as it
// has committed) until a reader in a third process has had all its tries, or until
// they have made a number of commits far above what those tries can wait for.
TEST(LockProcess, AReaderIsNotStarvedByWritersCommittingBackToBack) {
    const int tries = getenv("KESTO_FAIRNESS_TRIES") ? atoi(getenv("KESTO_FAIRNESS_TRIES")) : 20;
    const int cap = 200 + 40 * tries;    // commits after which the writers give up
    TempDir dir;
    std::string path = dir.file("fair.tiv");
    struct Shared {
        std::atomic<int> commits[2];
        std::atomic<int> readerDone;
    };
    void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    Shared* shared = new (page) Shared{};
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    auto total = [&] { return shared->commits[0].load() + shared->commits[1].load(); };
    std::vector<int> writers;
    for (int w = 0; w < 2; w++) {
        writers.push_back(startChild([&, w] {
            std::unique_ptr<dbDatabase> own(newProgramDatabase());
            if (!openTableless(*own, path)) return 3;
            while (!shared->readerDone.load() && total() < cap) {
                own->startTransaction(dbDatabase::dbExclusiveLock);
                addRaw(*own, "writer " + std::to_string(w));
                shared->commits[w]++;            // counted while the lock is held
                own->commit();
            }
            own->close();
            return 0;
        }));
    }
    // Both writers are at it before the reader starts asking.
    ASSERT_TRUE(waitFor([&] { return shared->commits[0].load() > 2 && shared->commits[1].load() > 2; }));
    int waitedFor = 0;       // commits made between asking and getting in, over all tries
    for (int i = 0; i < tries; i++) {
        int asked = total();
        db->startTransaction(dbDatabase::dbSharedLock);
        waitedFor += total() - asked;
        db->commit();
    }
    int atTheEnd = total();
    shared->readerDone = 1;
    for (int pid : writers) EXPECT_EQ(waitChild(pid), 0);
    EXPECT_LT(atTheEnd, cap) << "the reader got its last share only when the writers gave up";
    // A try waits for the holder and the writer queued behind it; the margin is for
    // what the writers did while the reader was between its count and its request.
    EXPECT_LE(waitedFor, 10 * tries);
    db->close();
    munmap(page, sizeof(Shared));
}

TEST(LockProcess, TwoReadersUpgradingExactlyOneGetsDeadlock) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, dir.file("up.tiv")));
    std::atomic<int> holding{0}, deadlocks{0}, writers{0};
    auto reader = [&] {
        db->startTransaction(dbDatabase::dbSharedLock);
        holding++;
        while (holding.load() < 2) std::this_thread::yield();
        try {
            db->startTransaction(dbDatabase::dbExclusiveLock);
            writers++;
            db->commit();
        } catch (const dbException& e) {
            if (e.getErrCode() == dbDatabase::Deadlock) deadlocks++;
            db->rollback();
        }
        db->detach();
    };
    testing::internal::CaptureStderr();
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(deadlocks.load(), 1);
    EXPECT_EQ(writers.load(), 1);
    EXPECT_EQ(err, "Deadlock is caused by upgrading shared locks to exclusive\n");
    db->close();
}

// Processes killed while they sleep on the monitor's conditions leave nothing there
// that a later wake-up or waiter would wait for: round after round, the holder's
// release and its next transaction go through.
TEST(LockProcess, WaitersKilledInTheirSleepNeverWedgeTheMonitor) {
    TempDir dir;
    std::string path = dir.file("killed.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path, 20));
    for (int round = 0; round < 8; round++) {
        db->startTransaction(dbDatabase::dbExclusiveLock);
        std::vector<int> pids;
        for (int i = 0; i < 4; i++) {
            pids.push_back(startChild([&, i] {
                std::unique_ptr<dbDatabase> child(newProgramDatabase());
                if (!openTableless(*child, path, 20)) return 3;
                child->startTransaction(i % 2 == 0 ? dbDatabase::dbExclusiveLock
                                                   : dbDatabase::dbSharedLock);
                pause();
                return 0;
            }));
        }
        ASSERT_TRUE(waitFor([&] { return waitingWriters(*db) + waitingReaders(*db) == 4; }));
        for (int pid : pids) kill(pid, SIGKILL);
        for (int pid : pids) EXPECT_EQ(waitChild(pid), 128 + SIGKILL);
        db->commit();
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "after round");
        db->commit();
    }
    EXPECT_EQ(db->getUserCount(), 1);
    db->close();
}

// A writer killed while it waits in line never holds up the writers behind it: the
// lock handed to it goes on to the next.
TEST(LockProcess, WriterKilledInLineDoesNotHoldUpTheOthers) {
    TempDir dir;
    std::string path = dir.file("line.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path, 20));
    Channel toChild, fromChild;
    int pid = startChild([&] {
        std::unique_ptr<dbDatabase> child(newProgramDatabase());
        if (!openTableless(*child, path, 20)) return 3;
        fromChild.send(1);
        int go = 0;
        toChild.receive(&go);
        child->startTransaction(dbDatabase::dbExclusiveLock);
        pause();
        return 0;
    });
    int v = 0;
    ASSERT_TRUE(fromChild.receive(&v));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    toChild.send(1);
    waitFor([&] { return waitingWriters(*db) >= 1; });
    ASSERT_EQ(waitingWriters(*db), 1);
    std::atomic<bool> granted{false};
    std::thread writer([&] {
        db->startTransaction(dbDatabase::dbExclusiveLock);
        granted = true;
        db->commit();
        db->detach();
    });
    waitFor([&] { return waitingWriters(*db) >= 2; });
    ASSERT_EQ(waitingWriters(*db), 2);
    kill(pid, SIGKILL);
    EXPECT_EQ(waitChild(pid), 128 + SIGKILL);
    db->commit();      // hands the lock to the dead child first
    writer.join();
    EXPECT_TRUE(granted.load());
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_EQ(db->monitor()->waitingWriters, 0);
    EXPECT_EQ(db->monitor()->grantedTicket, 0u);
    EXPECT_EQ(db->getUserCount(), 1);
    db->commit();
    db->close();
}

// A killed writer's lock is taken back and its changes undone; a live but slow one
// is waited for.
TEST(LockProcess, DeadWritersLockIsTakenBackAndItsChangesUndone) {
    TempDir dir;
    std::string path = dir.file("dead.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path, 20));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "committed");
    db->commit();
    Channel fromChild;
    int pid = startChild([&] {
        std::unique_ptr<dbDatabase> child(newProgramDatabase());
        if (!openTableless(*child, path, 20)) return 3;
        child->startTransaction(dbDatabase::dbExclusiveLock);
        child->getRecordForUpdate(8194);
        std::strcpy((char*)(child->getRow(8194) + 1), "overwritten");
        addRaw(*child, "uncommitted");
        fromChild.send(1);
        pause();     // holds the lock until killed
        return 0;
    });
    int v = 0;
    ASSERT_TRUE(fromChild.receive(&v));
    EXPECT_EQ(db->getUserCount(), 2);
    std::atomic<bool> granted{false};
    std::string seen;
    bool uncommittedGone = false;
    std::thread waiter([&] {
        db->startTransaction(dbDatabase::dbSharedLock);
        granted = true;
        seen = readRaw(*db, 8194);
        uncommittedGone = !db->isLiveRecord(8195);
        db->commit();
        db->detach();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(granted.load());                  // alive: waited for, whatever the time
    kill(pid, SIGKILL);
    EXPECT_EQ(waitChild(pid), 128 + SIGKILL);
    waiter.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(seen, "committed");
    EXPECT_TRUE(uncommittedGone);
    EXPECT_EQ(db->getUserCount(), 1);
    // The database works on: a write and a third opener.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_EQ(addRaw(*db, "after"), 8195u);
    db->commit();
    EXPECT_EQ(runChild([&] {
        std::unique_ptr<dbDatabase> third(newProgramDatabase());
        if (!openTableless(*third, path)) return 3;
        third->startTransaction(dbDatabase::dbSharedLock);
        int rc = readRaw(*third, 8195) == "after" && third->getUserCount() == 2 ? 0 : 4;
        third->commit();
        third->close();
        return rc;
    }), 0);
    db->close();
    EXPECT_TRUE(checkFile(path).empty());
}

// A writer that hands the lock to another writer of its own process leaves its pages
// for that one to write. Its process killed right then (the lock handed over, not yet
// taken up), the survivor, whose own copies of pages predate that commit, still finds
// the commit, and a working state made anew from it.
TEST(LockProcess, AProcessKilledInAHandoverBetweenItsOwnWritersKeepsItsCommit) {
    TempDir dir;
    std::string path = dir.file("handover.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path, 20));
    Channel opened, go;
    int pid = startChild([&] {
        std::unique_ptr<dbDatabase> child(newProgramDatabase());
        if (!openTableless(*child, path, 20)) return 3;
        opened.send(1);
        int v = 0;
        if (!go.receive(&v)) return 4;
        child->startTransaction(dbDatabase::dbExclusiveLock);
        child->getRecordForUpdate(8194);
        std::strcpy((char*)(child->getRow(8194) + 1), "replaced");
        addRaw(*child, "second");
        std::thread next([&] { child->startTransaction(dbDatabase::dbExclusiveLock); });
        next.detach();
        if (!waitFor([&] { return waitingWriters(*child) == 1; })) return 5;
        FaultEnv env;
        env.crashAt = dbDatabase::crashAfterHandOver;
        dbOsEnv::install(&env);
        child->commit();
        return 6;
    });
    opened.closeWrite();
    int v = 0;
    ASSERT_TRUE(opened.receive(&v));
    // Written after the other opener's last write: this opener's copies of the pages
    // (the header's among them) are its own from here on.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "first");
    db->commit();
    go.send(1);
    ASSERT_EQ(waitChild(pid), 77);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_EQ(readRaw(*db, 8194), "replaced");
    EXPECT_EQ(readRaw(*db, 8195), "second");
    EXPECT_EQ(addRaw(*db, "third"), 8196u);
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// A read-only opener that comes first after a writer died repairs what it left.
TEST(LockProcess, ReadOnlyOpenerUndoesADeadWritersChanges) {
    TempDir dir;
    std::string path = dir.file("deadro.tiv");
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "committed");
        db->commit();
        db->close();
    }
    std::unique_ptr<dbDatabase> reader(newProgramDatabase(dbDatabase::dbReadOnly));
    Channel fromChild, toChild;
    int pid = startChild([&] {
        std::unique_ptr<dbDatabase> child(newProgramDatabase());
        if (!openTableless(*child, path, 20)) return 3;
        fromChild.send(1);
        int v = 0;
        toChild.receive(&v);
        child->startTransaction(dbDatabase::dbExclusiveLock);
        child->freeRecord(8194);
        addRaw(*child, "uncommitted");
        fromChild.send(2);
        pause();
        return 0;
    });
    int v = 0;
    ASSERT_TRUE(fromChild.receive(&v));
    ASSERT_TRUE(openTableless(*reader, path, 20));
    toChild.send(1);
    ASSERT_TRUE(fromChild.receive(&v));
    EXPECT_EQ(v, 2);
    kill(pid, SIGKILL);
    waitChild(pid);
    reader->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*reader, 8194), "committed");
    EXPECT_FALSE(reader->isLiveRecord(8195));
    reader->commit();
    reader->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Crashes
// ---------------------------------------------------------------------------

TEST(CrashProcess, CrashPointsLeaveThePreviousOrTheNewCommit) {
    for (const CrashCase& c : commitCrashCases()) {
        SCOPED_TRACE(c.point);
        TempDir dir;
        std::string path = dir.file("crash.tiv");
        int rc = runChild([&] {
            std::unique_ptr<dbDatabase> db(newProgramDatabase());
            if (!openTableless(*db, path)) return 3;
            db->startTransaction(dbDatabase::dbExclusiveLock);
            addRaw(*db, "previous");
            db->commit();
            FaultEnv env;
            env.crashAt = c.point;
            dbOsEnv::install(&env);
            db->startTransaction(dbDatabase::dbExclusiveLock);
            db->getRecordForUpdate(8194);
            std::strcpy((char*)(db->getRow(8194) + 1), "replaced");
            addRaw(*db, "new");
            if (*c.point == '\0') _exit(77);
            db->commit();
            return 0;
        });
        ASSERT_EQ(rc, 77);
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        db->startTransaction(dbDatabase::dbSharedLock);
        EXPECT_EQ(readRaw(*db, 8194), c.newStateSurvives ? "replaced" : "previous");
        EXPECT_EQ(readRaw(*db, 8195), c.newStateSurvives ? "new" : "<none>");
        db->commit();
        db->close();
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    }
}

// Power loss: only flushed pages and a random part of what was written since are on
// disk. Whatever the moment, the file reopens at the last or the previous commit.
TEST(CrashProcess, PowerLossYieldsTheLastOrPreviousCommit) {
    int seeds = getenv("KESTO_POWER_LOSS_SEEDS") ? atoi(getenv("KESTO_POWER_LOSS_SEEDS")) : 40;
    for (int seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE(seed);
        TempDir dir;
        std::string path = dir.file("power.tiv");
        std::string image = dir.file("image.tiv");
        Channel committed;
        int crashAt = 1 + seed % 17;
        int rc = runChild([&] {
            std::unique_ptr<dbDatabase> db(newProgramDatabase());
            if (!openTableless(*db, path)) return 3;
            PowerLossEnv env((unsigned)seed, crashAt, image);
            env.disk = readFile(path);
            dbOsEnv::install(&env);
            for (int i = 1; i < 100; i++) {
                db->startTransaction(dbDatabase::dbExclusiveLock);
                addRaw(*db, "row " + std::to_string(i) + std::string((size_t)(seed * 37 % 300), 'x'));
                if (i > 2) {
                    db->freeRecord(8194 + (oid_t)(i % 2));       // replaced and freed space
                    addRaw(*db, "again " + std::to_string(i));
                }
                db->commit();
                committed.send(i);
            }
            return 0;
        });
        ASSERT_EQ(rc, 77);
        int last = 0, v = 0;
        committed.closeWrite();
        while (committed.receive(&v, 0)) last = v;
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, image));
        db->startTransaction(dbDatabase::dbSharedLock);
        // Commit i stores "row i": the newest row present names the surviving commit.
        int newest = 0;
        for (oid_t oid = 8194; oid < db->currIndexSize; oid++) {
            std::string text = readRaw(*db, oid);
            if (text.rfind("row ", 0) == 0) {
                newest = std::max(newest, atoi(text.c_str() + 4));
            }
        }
        db->commit();
        db->close();
        EXPECT_TRUE(newest == last || newest == last + 1) << newest << " after " << last;
        EXPECT_EQ(checkFile(image), std::vector<std::string>{});
    }
}

}  // namespace

namespace {

// A writer killed at random while it commits: every commit that returned is there.
TEST(CrashProcess, KilledWriterLosesNoReturnedCommit) {
    int rounds = getenv("KESTO_KILL9_ROUNDS") ? atoi(getenv("KESTO_KILL9_ROUNDS")) : 6;
    TempDir dir;
    std::string path = dir.file("kill9.tiv");
    std::mt19937 rng(12345);
    int total = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        int start = total;
        total = killWriterAtRandom(rng, total, [&](const std::function<void(int)>& acknowledge) {
            std::unique_ptr<dbDatabase> db(newProgramDatabase());
            if (!openTableless(*db, path)) _exit(3);
            for (int i = start + 1;; i++) {
                db->startTransaction(dbDatabase::dbExclusiveLock);
                addRaw(*db, "row " + std::to_string(i));
                db->commit();
                acknowledge(i);
            }
        });
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        db->startTransaction(dbDatabase::dbSharedLock);
        std::vector<bool> seen((size_t)total + 2, false);
        int newest = 0;
        for (oid_t oid = 8194; oid < db->currIndexSize; oid++) {
            std::string text = readRaw(*db, oid);
            if (text.rfind("row ", 0) == 0) {
                int n = atoi(text.c_str() + 4);
                newest = std::max(newest, n);
                if (n <= total + 1) seen[(size_t)n] = true;
            }
        }
        db->commit();
        db->close();
        for (int n = 1; n <= total; n++) {
            ASSERT_TRUE(seen[(size_t)n]) << "returned commit " << n << " is lost";
        }
        EXPECT_LE(newest, total + 1);
        total = newest;
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    }
}

// Bitmap pages are changed in place: whatever nothing uses but the bitmap still marks
// (places released by commits, space of a transaction that never committed) is never
// lost for good, whichever opener goes how.
class BitmapRelease : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("release.tiv");
    oid_t a = 0;
    void SetUp() override {
        a = createWithOneRaw(path);
        ASSERT_NE(a, 0u);
    }
    // Replaces a (its old place is released by the commit) and commits.
    void replaceA(dbDatabase& db, const char* text) { replaceRaw(db, a, text); }
    size_t unreleased() {
        std::vector<byte> f = readFile(path);
        dbCheckCounts counts;
        EXPECT_EQ(dbCheckImage(f.data(), f.size(), &counts), std::vector<std::string>{});
        return counts.unreleasedBytes;
    }
};

TEST_F(BitmapRelease, MarksThatAWriterLeftWhenItDiedAreClearedWhenTheFileIsNextOpened) {
    EXPECT_EQ(runChild([&] {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        if (!openTableless(*db, path)) return 3;
        replaceA(*db, "replaced");
        db->startTransaction(dbDatabase::dbExclusiveLock);
        for (int i = 0; i < 100; i++) addRaw(*db, "never committed");
        db->allocate(3 * 1024 * 1024);
        _exit(0);
    }), 0);
    EXPECT_GT(unreleased(), 0u);
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, a), "replaced");
    db->commit();
    db->close();
    EXPECT_EQ(unreleased(), 0u);
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// The list of released places lives in the monitor: an opener that dies without
// closing leaves it to the others, and the last to close clears it.
TEST_F(BitmapRelease, PlacesReleasedByAnOpenerThatDiedAreClearedByAnotherOnClose) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    EXPECT_EQ(runChild([&] {
        std::unique_ptr<dbDatabase> other(newProgramDatabase());
        if (!openTableless(*other, path)) return 3;
        replaceA(*other, "replaced");
        if (other->monitor()->awaitingCount != 1) return 4;
        _exit(0);
    }), 0);
    EXPECT_EQ(db->monitor()->awaitingCount, 1u);
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// The tests below fill the list of waiting places themselves, with places in a block
// that a committed transaction took and nothing uses, so that clearing them loses
// nothing; closing, they let the whole block wait, so that no space stays marked
// that nothing uses.
class WaitingPlaces : public BitmapRelease {
  protected:
    static constexpr size_t blockSize = 3 * 1024 * 1024;
    std::unique_ptr<dbDatabase> db;
    dbSharedMonitor* m = nullptr;
    size_t block = 0;
    size_t seg[3] = {};     // three whole segments inside the block
    void SetUp() override {
        BitmapRelease::SetUp();
        db.reset(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        m = db->monitor();
        db->startTransaction(dbDatabase::dbExclusiveLock);
        block = db->allocate((offs_t)blockSize);
        db->commit();
        seg[0] = (block + dbBitmapSegmentSize - 1) / dbBitmapSegmentSize * dbBitmapSegmentSize;
        seg[1] = seg[0] + dbBitmapSegmentSize;
        seg[2] = seg[1] + dbBitmapSegmentSize;
        ASSERT_LE(seg[2] + 64 * 1024, block + blockSize);
    }
    void setList(const std::vector<dbAwaitingPlace>& places) {
        std::copy(places.begin(), places.end(), m->awaiting);
        m->awaitingCount = (nat4)places.size();
        m->awaitingBytes = listBytes();
    }
    nat8 listBytes() const {
        nat8 bytes = 0;
        for (nat4 i = 0; i < m->awaitingCount; i++) bytes += m->awaiting[i].size;
        return bytes;
    }
    bool inBlock(nat4 pos) const { return pos >= block && pos < block + blockSize; }
    void closeAndCheck() {
        EXPECT_EQ(m->awaitingBytes, listBytes());
        m->awaitingBytes += blockSize;
        m->awaiting[m->awaitingCount++] = {(nat4)block, (nat4)blockSize};
        db->close();
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    }
};

// A list that grows past its bound gives up whole segments, the one holding most
// waiting bytes first, until it is back within the bound.
TEST_F(WaitingPlaces, ALongListReleasesTheSegmentsHoldingMostBytesFirst) {
    // Segment 0: 128 KiB in 2 places; 1: 6150 places of 16 bytes (98,400 bytes, the
    // most places); 2: 50 KiB in one place. The list is in order of position.
    std::vector<dbAwaitingPlace> places;
    for (size_t i = 0; i < 2; i++) places.push_back({(nat4)(seg[0] + i * 64 * 1024), 64 * 1024});
    for (size_t i = 0; i < 6150; i++) places.push_back({(nat4)(seg[1] + i * 16), 16});
    places.push_back({(nat4)seg[2], 50 * 1024});
    ASSERT_GT(places.size() + 1, (size_t)dbMaxAwaitingPlaces * 3 / 4);
    setList(places);

    // The commit's own released place joins the list: 6154 places, over the bound of
    // 6144. Segment 0 goes first (most bytes), then 1; 2 and the new place stay, in
    // order.
    replaceA(*db, "replaced");
    ASSERT_EQ(m->awaitingCount, 2u);
    EXPECT_LT(m->awaiting[0].pos, m->awaiting[1].pos);
    int inTwo = m->awaiting[0].pos == seg[2] ? 0 : 1;
    EXPECT_EQ(m->awaiting[inTwo].pos, (nat4)seg[2]);
    EXPECT_EQ(m->awaiting[inTwo].size, 50u * 1024);
    EXPECT_FALSE(inBlock(m->awaiting[1 - inTwo].pos));
    closeAndCheck();
}

// The list's byte total follows every change of the list: places joining it, places
// cleared with their page, segments given up when it grows past its bound of bytes,
// and a rollback to a savepoint that puts the list back.
TEST_F(WaitingPlaces, TheListsByteTotalFollowsEveryChange) {
    // 1 MiB is the bound for a file this small: four places of 300 KiB pass it.
    std::vector<dbAwaitingPlace> places;
    for (size_t s = 0; s < 2; s++) places.push_back({(nat4)(seg[s] + 4096), 300 * 1024});
    setList(places);
    EXPECT_EQ(m->awaitingBytes, 600u * 1024);
    replaceA(*db, "replaced once");
    EXPECT_EQ(m->awaitingBytes, listBytes());
    const nat8 before = m->awaitingBytes;

    // Work precommitted, then a lock whose changes a rollback takes back to the
    // savepoint, the list with them; the precommitted work's commit follows.
    db->setSavepoints(true);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "precommitted");
    db->precommit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    db->free((offs_t)seg[0], 1024, false);    // segment 0's bitmap page changes
    db->rollback();
    EXPECT_EQ(m->awaitingBytes, listBytes());
    db->commit();
    EXPECT_EQ(m->awaitingBytes, listBytes());
    db->setSavepoints(false);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    db->free((offs_t)seg[0], 1024, false);    // now committed: segment 0's place is cleared
    db->commit();
    EXPECT_EQ(m->awaitingBytes, listBytes());
    EXPECT_LT(m->awaitingBytes, before);

    places.push_back({(nat4)(seg[2] + 4096), 300 * 1024});
    places.push_back({(nat4)(seg[2] + 512 * 1024 - 300 * 1024), 200 * 1024});
    setList(places);
    replaceA(*db, "replaced again");      // past 1 MiB: the fullest segment goes
    EXPECT_EQ(m->awaitingBytes, listBytes());
    EXPECT_LE(m->awaitingBytes, (nat8)1024 * 1024);
    closeAndCheck();
}

// A commit that changes a bitmap page clears the places waiting on it, and only those.
TEST_F(WaitingPlaces, ACommitClearsThePlacesOnTheBitmapPagesItChanged) {
    std::vector<dbAwaitingPlace> places;
    for (size_t s = 0; s < 3; s++) {
        for (size_t i = 0; i < 3; i++) places.push_back({(nat4)(seg[s] + 4096 + i * 1024), 512});
    }
    setList(places);
    // Freeing space that no committed state uses clears its bits at once: segment 1's
    // bitmap page changes.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    db->free((offs_t)seg[1], 1024, false);
    oid_t added = addRaw(*db, "added");
    db->commit();
    ASSERT_NE(added, 0u);
    std::vector<dbAwaitingPlace> left(m->awaiting, m->awaiting + m->awaitingCount);
    std::vector<dbAwaitingPlace> expected(places.begin(), places.begin() + 3);
    expected.insert(expected.end(), places.begin() + 6, places.end());
    ASSERT_EQ(left.size(), expected.size());
    for (size_t i = 0; i < left.size(); i++) {
        EXPECT_EQ(left[i].pos, expected[i].pos) << i;
    }
    closeAndCheck();
}

// A transaction that one opener precommitted and another rolls back: the one rolling
// back does not hold the other's bitmap changes, so it makes the bitmap anew.
TEST_F(BitmapRelease, RollingBackAnotherOpenersPrecommittedChangesRebuildsTheBitmap) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    Channel precommitted, go;
    int child = startChild([&] {
        std::unique_ptr<dbDatabase> other(newProgramDatabase());
        if (!openTableless(*other, path)) return 3;
        other->startTransaction(dbDatabase::dbExclusiveLock);
        for (int i = 0; i < 100; i++) addRaw(*other, "precommitted");
        other->allocate(3 * 1024 * 1024);
        other->detach(0);
        precommitted.send(1);
        int v = 0;
        if (!go.receive(&v)) return 4;
        other->close();
        return 0;
    });
    int v = 0;
    ASSERT_TRUE(precommitted.receive(&v));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t mine = addRaw(*db, "mine");
    db->rollback();
    go.send(1);
    EXPECT_EQ(waitChild(child), 0);
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_FALSE(db->isLiveRecord(mine));
    EXPECT_EQ(readRaw(*db, a), "committed");
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

}  // namespace
