#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>

using namespace storage_test;

namespace {

TEST(DatabaseOpen, CreatesOpensAndClosesAgain) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    EXPECT_FALSE(db->isOpen());
    ASSERT_TRUE(openTableless(*db, dir.file("a.tiv")));
    EXPECT_TRUE(db->isOpen());
    EXPECT_EQ(db->getUserCount(), 1);
    db->close();
    EXPECT_FALSE(db->isOpen());
    ASSERT_TRUE(openTableless(*db, dir.file("a.tiv")));     // the object opens again
    EXPECT_EQ(db->getUserCount(), 1);
    db->close();
}

TEST(DatabaseOpen, DefaultFileNameIsTheNameWithTiv) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        NoRegisteredTables none;
        dbDatabase db;
        EXPECT_TRUE(db.open("KestoNet"));
        EXPECT_STREQ(db.getFileName(), "KestoNet.tiv");
        db.close();
    }
    EXPECT_EQ(access((dir.path() + "/KestoNet.tiv").c_str(), F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);
}

struct BadFile {
    const char* what;
    std::function<void(std::vector<byte>&)> damage;
    const char* message;
};

// A damaged file fails to open with a clear message, never a crash, and the failed
// open leaves nothing behind that blocks the next open.
TEST(DatabaseOpen, DamagedFilesFailWithAClearMessage) {
    TempDir dir;
    std::string good = dir.file("good.tiv");
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, good));
        db->close();
    }
    const std::vector<byte> original = readFile(good);
    auto setInt = [](std::vector<byte>& f, size_t pos, int4 v) { std::memcpy(&f[pos], &v, 4); };
    const BadFile cases[] = {
        {"root index", [&](auto& f) { setInt(f, 4, 2); },
         "Database file was corrupted: invalid root index\n"},
        {"size differs", [&](auto& f) { setInt(f, 0, 2097152); },
         "Database file was corrupted: file size in header differs from actual file size\n"},
        {"truncated", [&](auto& f) { f.resize(600000); },
         "Database file was corrupted: file size in header differs from actual file size\n"},
        {"index outside", [&](auto& f) { setInt(f, 16, 0x7FFFFFF0); },
         "Database file was corrupted: invalid object index\n"},
        {"used count", [&](auto& f) { setInt(f, 32, 0x10000000); },
         "Database file was corrupted: invalid object index\n"},
        {"tiny", [&](auto& f) { f.resize(100); },
         "Database file was corrupted: invalid file size\n"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<byte> bytes = original;
        c.damage(bytes);
        std::string path = dir.file("bad.tiv");
        writeFile(path, bytes);
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(openTableless(*db, path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(db->isOpen());
        writeFile(path, original);
        EXPECT_TRUE(openTableless(*db, path));      // nothing stale is left
        db->close();
    }
}

TEST(DatabaseOpen, DirtyFileRecoversButNotReadOnly) {
    TempDir dir;
    std::string path = dir.file("dirty.tiv");
    int rc = runChild([&] {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        if (!openTableless(*db, path)) return 1;
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "committed");
        db->commit();
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "lost");
        _exit(0);   // dies mid-transaction
    });
    ASSERT_EQ(rc, 0);
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase(dbDatabase::dbReadOnly));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(openTableless(*db, path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Can not open dirty file in read only moode\n");
    }
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, 8194), "committed");
    EXPECT_FALSE(db->isLiveRecord(8195));
    db->commit();
    db->close();
}

TEST(DatabaseOpen, MissingFileFailsForReadOnly) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase(dbDatabase::dbReadOnly));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openTableless(*db, dir.file("none.tiv")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create database file\n");
}

}  // namespace

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

TEST(DatabaseProcess, UserCountSpansProcessesAndDropsAKilledOpener) {
    TempDir dir;
    std::string path = dir.file("users.tiv");
    Channel fromChild, toChild;
    int pid = startChild([&] {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        if (!openTableless(*db, path)) return 3;
        int go = 0;
        toChild.receive(&go);
        fromChild.send(db->getUserCount());
        pause();
        return 0;
    });
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    waitFor([&] { return db->getUserCount() >= 2; });
    EXPECT_EQ(db->getUserCount(), 2);
    toChild.send(1);
    int count = 0;
    ASSERT_TRUE(fromChild.receive(&count));
    EXPECT_EQ(count, 2);
    kill(pid, SIGKILL);
    waitChild(pid);
    EXPECT_EQ(db->getUserCount(), 1);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "still working");
    db->commit();
    EXPECT_EQ(runChild([&] {
        std::unique_ptr<dbDatabase> third(newProgramDatabase());
        return openTableless(*third, path) && third->getUserCount() == 2 ? 0 : 1;
    }), 0);
    db->close();
}

// Two processes wait for the exclusive lock; a release lets exactly one in.
TEST(DatabaseProcess, ReleaseWakesExactlyOneWaitingWriter) {
    TempDir dir;
    std::string path = dir.file("one.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    Channel toChildren, fromChildren;
    auto writer = [&] {
        std::unique_ptr<dbDatabase> child(newProgramDatabase());
        if (!openTableless(*child, path)) return 3;
        fromChildren.send(1);
        int go = 0;
        toChildren.receive(&go);
        child->startTransaction(dbDatabase::dbExclusiveLock);
        fromChildren.send(2);
        toChildren.receive(&go);
        child->commit();
        child->close();
        return 0;
    };
    int a = startChild(writer), b = startChild(writer);
    int v = 0;
    ASSERT_TRUE(fromChildren.receive(&v));
    ASSERT_TRUE(fromChildren.receive(&v));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    toChildren.send(1);
    toChildren.send(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fromChildren.receive(&v, 0));      // both wait
    db->commit();    // nothing changed: only releases the lock
    ASSERT_TRUE(fromChildren.receive(&v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(fromChildren.receive(&v, 300));     // the other one still waits
    toChildren.send(1);
    ASSERT_TRUE(fromChildren.receive(&v));
    EXPECT_EQ(v, 2);
    toChildren.send(1);
    EXPECT_EQ(waitChild(a), 0);
    EXPECT_EQ(waitChild(b), 0);
    db->close();
}

// Close waits for a thread that is inside a transaction; the thread's later calls
// find no context instead of freed memory.
TEST(DatabaseOpen, CloseWaitsForOtherThreadsTransactions) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, dir.file("close.tiv")));
    std::atomic<int> stage{0};
    std::atomic<bool> closed{false};
    std::thread worker([&] {
        db->startTransaction(dbDatabase::dbSharedLock);
        stage = 1;
        while (stage.load() < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(closed.load());
        db->commit();
        while (!closed.load()) std::this_thread::yield();
        db->detach();       // its context was destroyed by close
        db->commit();
    });
    while (stage.load() < 1) std::this_thread::yield();
    stage = 2;
    db->close();
    closed = true;
    worker.join();
    EXPECT_FALSE(db->isOpen());
}

// A thread that waits for the lock while another thread closes the database is sent
// away with the closing code (it queued behind close, which takes the lock first).
TEST(DatabaseOpen, ALockWaitThatCloseEndsThrowsTheClosingCode) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, dir.file("closing.tiv")));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    std::thread closer([&] { db->close(); });
    ASSERT_TRUE(waitFor([&] { return waitingWriters(*db) == 1; }));
    std::atomic<int> code{-1};
    std::thread late([&] {
        try {
            db->startTransaction(dbDatabase::dbExclusiveLock);
        } catch (const dbException& e) {
            code = e.getErrCode();
        }
    });
    ASSERT_TRUE(waitFor([&] { return waitingWriters(*db) == 2; }));
    db->commit();    // the lock goes to close, then close sends the late writer away
    closer.join();
    late.join();
    EXPECT_EQ(code.load(), dbDatabaseClosing);
    EXPECT_FALSE(db->isOpen());
}

// A thread that commits while holding nothing, as a server's worker does after a
// request that changed nothing, may do so while another thread writes: it only looks
// at what the writer is doing (run under -DKESTO_SANITIZE=thread to see that it does
// so safely).
TEST(DatabaseOpen, EmptyCommitsBesideAWritingThread) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, dir.file("beside.tiv")));
    std::atomic<bool> writing{true};
    std::thread idle([&] {
        db->attach();
        while (writing.load()) db->commit();
        db->detach();
    });
    std::vector<oid_t> written;
    for (int i = 0; i < 200; i++) {
        db->startTransaction(dbDatabase::dbExclusiveLock);
        written.push_back(addRaw(*db, "row " + std::to_string(i)));
        db->commit();
    }
    writing = false;
    idle.join();
    db->startTransaction(dbDatabase::dbSharedLock);
    for (int i = 0; i < 200; i++) EXPECT_EQ(readRaw(*db, written[(size_t)i]), "row " + std::to_string(i));
    db->commit();
    db->close();
}

// Two threads of one process read at once: the lock that one takes must leave the index
// view that the other reads through alone (only a ThreadSanitizer build tells).
TEST(DatabaseOpen, TwoReadersOfOneProcessLeaveEachOthersViewAlone) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, dir.file("readers.tiv")));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t a = addRaw(*db, "read");
    db->commit();
    auto read = [&] {
        for (int i = 0; i < 300; i++) {
            db->startTransaction(dbDatabase::dbSharedLock);
            EXPECT_EQ(readRaw(*db, a), "read");
            db->commit();
        }
        db->detach();
    };
    std::thread other(read);
    read();
    other.join();
    db->close();
}

TEST(DatabaseOpen, PrecommittedChangesAreCommittedLater) {
    TempDir dir;
    std::string path = dir.file("pre.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    nat4 counter = db->monitor()->commitCounter;
    std::thread worker([&] {
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "pending");
        db->detach(0);      // precommit: locks released, changes kept
    });
    worker.join();
    EXPECT_EQ(db->monitor()->writerCount, 0);
    EXPECT_EQ(db->monitor()->precommitted, 1);
    EXPECT_EQ(db->monitor()->commitCounter, counter);
    db->startTransaction(dbDatabase::dbSharedLock);
    db->commit();
    EXPECT_EQ(db->monitor()->commitCounter, counter + 1);
    db->close();
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, 8194), "pending");
    db->commit();
    db->close();
}

TEST(DatabaseOpen, DelayedCommitEndsWhenAnotherThreadNeedsTheLock) {
    TempDir dir;
    std::string path = dir.file("delay.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    {
        NoRegisteredTables none;
        ASSERT_TRUE(db->open("delay", path.c_str(), 20, 30));
    }
    nat4 counter = db->monitor()->commitCounter;
    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "delayed");
    db->commit();                   // handed to the delayed-commit thread
    EXPECT_EQ(db->monitor()->commitCounter, counter);
    std::string seen;
    std::thread reader([&] {
        db->startTransaction(dbDatabase::dbSharedLock);   // cuts the delay short
        seen = readRaw(*db, 8194);
        db->commit();
        db->detach();
    });
    reader.join();
    EXPECT_EQ(seen, "delayed");
    EXPECT_EQ(db->monitor()->commitCounter, counter + 1);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(*db, "at close");
    db->commit();
    db->close();                    // the pending commit is made before closing
    std::unique_ptr<dbDatabase> again(newProgramDatabase());
    ASSERT_TRUE(openTableless(*again, path));
    again->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*again, 8195), "at close");
    again->commit();
}

// Commits with the commit delay, then has another thread ask for a lock, which makes
// the delayed-commit thread commit at once.
void commitAndCutTheDelayShort(dbDatabase& db) {
    db.commit();
    std::thread reader([&] {
        db.startTransaction(dbDatabase::dbSharedLock);   // waits for that commit
        db.commit();
        db.detach();
    });
    reader.join();
}

// With a commit delay, commit returns before the commit is durable: a crash right
// after it loses the transaction, unless another thread's lock request made the
// delayed-commit thread commit it first.
TEST(DatabaseProcess, DelayedCommitIsDurableOnlyOnceTheDelayedThreadMadeIt) {
    TempDir dir;
    std::string path = dir.file("delayed-crash.tiv");
    EXPECT_EQ(runChild([&] {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        {
            // A lock waiter asks the delayed-commit thread to hurry once per wait
            // period; a period of a second keeps the reader's second ask (when the first
            // commit takes longer than a period on a loaded machine) from cutting the
            // next delay short too.
            NoRegisteredTables none;
            if (!db->open("delayed", path.c_str(), 1000, 30)) return 3;
        }
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "made durable");
        commitAndCutTheDelayShort(*db);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "still pending");
        db->commit();
        _exit(77);
    }), 77);
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, 8194), "made durable");
    EXPECT_EQ(readRaw(*db, 8195), "<none>");
    db->commit();
    db->close();
}

// Holds the delayed-commit thread just after its commit's second flush, until the test
// thread is about to start its next transaction.
class HoldDelayedCommit : public dbOsEnv {
  public:
    explicit HoldDelayedCommit(nat4 testThread) : testThread(testThread) {}
    std::atomic<bool> held{false};
    std::atomic<bool> starting{false};
    void crashPoint(const char* name) override {
        if (std::strcmp(name, dbDatabase::crashAfterCommit) != 0
            || dbThread::getCurrentThreadId() == testThread || held.exchange(true)) {
            return;
        }
        for (int i = 0; i < 5000 && !starting; i++) usleep(1000);
        usleep(50000);      // the test thread is inside startTransaction by now
    }
  private:
    nat4 testThread;
};

// The thread whose transaction the delayed-commit thread is committing starts its next
// one only when that commit is over: until then its context (locks, thread id) is the
// other thread's to use.
TEST(DatabaseOpen, NextTransactionWaitsForTheDelayedCommitOfTheLast) {
    TempDir dir;
    std::string path = dir.file("delay2.tiv");
    HoldDelayedCommit env(dbThread::getCurrentThreadId());
    EnvScope scope(&env);
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    {
        NoRegisteredTables none;
        ASSERT_TRUE(db->open("delay2", path.c_str(), 20, 30));
    }
    nat4 counter = db->monitor()->commitCounter;
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t first = addRaw(*db, "first");
    db->commit();                   // handed to the delayed-commit thread
    std::thread reader([&] {
        db->startTransaction(dbDatabase::dbSharedLock);   // cuts the delay short
        db->commit();
        db->detach();
    });
    for (int i = 0; i < 5000 && !env.held; i++) usleep(1000);
    ASSERT_TRUE(env.held);          // the delayed-commit thread is inside the commit
    env.starting = true;
    try {
        db->startTransaction(dbDatabase::dbExclusiveLock);
    } catch (const dbException& e) {
        ADD_FAILURE() << "startTransaction threw class " << e.getErrCode();
    }
    EXPECT_EQ(db->monitor()->commitCounter, counter + 1);
    EXPECT_EQ(db->monitor()->exclusiveOwner, dbThread::getCurrentThreadId());
    oid_t second = addRaw(*db, "second");
    db->commit();
    reader.join();
    db->close();
    std::unique_ptr<dbDatabase> again(newProgramDatabase());
    ASSERT_TRUE(openTableless(*again, path));
    again->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*again, first), "first");
    EXPECT_EQ(readRaw(*again, second), "second");
    again->commit();
}

// Holds the delayed-commit thread after it gave its first committed context back,
// until the test thread has handed over another transaction and begun to close.
class HoldAfterDelayedCommit : public dbOsEnv {
  public:
    std::atomic<bool> closing{false};
    void crashPoint(const char* name) override {
        if (std::strcmp(name, dbDatabase::crashAfterDelayedCommit) != 0 || held.exchange(true)) {
            return;
        }
        for (int i = 0; i < 5000 && !closing; i++) usleep(1000);
        usleep(50000);      // close has asked the thread to stop by now
    }
  private:
    std::atomic<bool> held{false};
};

// A transaction handed to the delayed-commit thread just before close is committed
// by it before it stops, even when close asked it to stop while it was finishing the
// commit before.
TEST(DatabaseOpen, CloseCommitsATransactionHandedOverWhileTheLastWasEnding) {
    TempDir dir;
    std::string path = dir.file("delay3.tiv");
    HoldAfterDelayedCommit env;
    EnvScope scope(&env);
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    {
        NoRegisteredTables none;
        ASSERT_TRUE(db->open("delay3", path.c_str(), 20, 30));
    }
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t first = addRaw(*db, "first");
    commitAndCutTheDelayShort(*db);
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t second = addRaw(*db, "second");
    db->commit();                   // handed over while the thread is held
    env.closing = true;
    EXPECT_NO_THROW(db->close());
    std::unique_ptr<dbDatabase> again(newProgramDatabase());
    ASSERT_TRUE(openTableless(*again, path));
    again->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*again, first), "first");
    EXPECT_EQ(readRaw(*again, second), "second");
    again->commit();
}

TEST(DatabaseOpen, ConcurrentAccessTypesReadAndWrite) {
    TempDir dir;
    std::string path = dir.file("conc.tiv");
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase(dbDatabase::dbConcurrentUpdate));
        ASSERT_TRUE(openTableless(*db, path));
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "updated concurrently");
        db->commit();
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "rolled back");
        db->rollback();
        db->close();
    }
    std::unique_ptr<dbDatabase> reader(newProgramDatabase(dbDatabase::dbConcurrentRead));
    ASSERT_TRUE(openTableless(*reader, path));
    reader->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*reader, 8194), "updated concurrently");
    EXPECT_FALSE(reader->isLiveRecord(8195));
    reader->commit();
    reader->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

}  // namespace

#include <random>

namespace {

// Opens mutated copies of a small database: each open succeeds or fails with a
// message, and never crashes.
TEST(DatabaseFuzzProcess, MutatedFilesNeverCrashTheOpen) {
    TempDir dir;
    std::string path = dir.file("fuzz.tiv");
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        db->startTransaction(dbDatabase::dbExclusiveLock);
        for (int i = 0; i < 20; i++) addRaw(*db, "object " + std::to_string(i));
        db->commit();
        db->close();
    }
    const std::vector<byte> original = readFile(path);
    const dbHeader* h = (const dbHeader*)original.data();
    const size_t regions[][2] = {
        {0, 72},                                                  // header
        {(size_t)h->root[0].index, 8300 * 4},                     // both indexes
        {(size_t)h->root[1].index, 8300 * 4},
        {(size_t)(((const offs_t*)(original.data() + h->root[h->curr].index))[1]), 985},
    };
    int rounds = getenv("KESTO_FUZZ_ROUNDS") ? atoi(getenv("KESTO_FUZZ_ROUNDS")) : 150;
    std::mt19937 rng(777);
    int opened = 0, refused = 0;
    for (int round = 0; round < rounds; round++) {
        std::vector<byte> bytes = original;
        const size_t* region = regions[rng() % 4];
        int n = 1 + (int)(rng() % 4);
        for (int i = 0; i < n; i++) {
            size_t at = region[0] + rng() % region[1];
            bytes[at] = rng() % 3 == 0 ? (byte)0xFF : (byte)rng();
        }
        if (rng() % 10 == 0) bytes.resize(rng() % bytes.size());
        std::string copy = dir.file("copy.tiv");
        writeFile(copy, bytes);
        int rc = runChild([&] {
            std::unique_ptr<dbDatabase> db(newProgramDatabase());
            testing::internal::CaptureStderr();
            bool ok;
            try {
                ok = openTableless(*db, copy);
            } catch (const dbException&) {
                return 5;
            }
            std::string err = testing::internal::GetCapturedStderr();
            if (!ok) return err.empty() ? 6 : 4;
            db->close();
            return 0;
        });
        ASSERT_TRUE(rc == 0 || rc == 4) << "round " << round << " ended with " << rc;
        (rc == 0 ? opened : refused)++;
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
