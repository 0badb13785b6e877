// Overlapped commits: a commit that hands the exclusive lock to another writer of its
// process (or lends it to the next one to come) before its flushes. What a death or a
// failing disk in those flushes leaves, while that other writer works on.
#include "support/storage_support.h"
#include "engine/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

using namespace storage_test;

namespace {

// At the first flush after it is installed (a commit's flushes in flight, its lock
// handed on or lent) runs `meanwhile` once; then fails the flush numbered failAt
// (1: that one, 2: the next, the switch's; 0: none), or ends the process at the
// crash point named.
class InFlightEnv : public dbOsEnv {
  public:
    std::function<void()> meanwhile;
    int failAt = 0;
    std::string crashAt;
    int flush(int fd, void* base, size_t from, size_t to) override {
        if (meanwhile) {
            std::function<void()> run = std::move(meanwhile);
            meanwhile = nullptr;
            run();
        }
        if (++flushes == failAt) {
            return EIO;
        }
        return dbOsEnv::flush(fd, base, from, to);
    }
    void crashPoint(const char* name) override {
        if (crashAt == name) {
            _exit(77);
        }
    }

  private:
    int flushes = 0;
};

void overlapCommits(dbDatabase& db) {
    db.setSavepoints(true);
    db.setOverlappedCommits(true);
}

// The writer's change: the committed record rewritten, one added.
void changeCommitted(dbDatabase& db) {
    db.startTransaction(dbDatabase::dbExclusiveLock);
    db.getRecordForUpdate(8194);
    std::strcpy((char*)(db.getRow(8194) + 1), "new");
    addRaw(db, "added");
}

// A file holding one committed record, opened with overlapped commits and the writer's
// change made (null when it cannot be opened).
std::unique_ptr<dbDatabase> openChanged(const std::string& path) {
    if (createWithOneRaw(path, "previous") != 8194u) return nullptr;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    if (!openTableless(*db, path, 20)) return nullptr;
    overlapCommits(*db);
    changeCommitted(*db);
    return db;
}

// No record of the database reads `text` (under the caller's lock).
bool nowhere(dbDatabase& db, const char* text) {
    for (oid_t oid = 8194; oid < 8200; oid++) {
        if (db.isLiveRecord(oid) && readRaw(db, oid) == text) {
            return false;
        }
    }
    return true;
}

// Who takes the lock up while the commit flushes: a writer that waited for it before
// the commit, one that comes meanwhile and takes the lent lock, or one that comes
// meanwhile, precommits its change and so lends the lock back.
enum class Taker { waiting, lent, lentBack };

const char* nameOf(Taker taker) {
    switch (taker) {
    case Taker::waiting: return "a writer waiting before the commit";
    case Taker::lent: return "a writer coming during the flushes";
    case Taker::lentBack: return "a writer coming during the flushes that precommits";
    }
    return "";
}

}  // namespace

// Killed in its flushes, after the lock went to another writer of its process (one
// that waited, or one that came meanwhile and took the lent lock) and that writer
// changed things: a survivor that kept the file open finds the commit before, or this
// one once its switch is on disk, never the other writer's changes, and a sound file.
TEST(OverlappedCommitProcess, AWriterKilledInItsFlushesLeavesThePreviousOrTheNewCommit) {
    const struct {
        const char* point;
        bool survives;
    } cases[] = {
        {dbDatabase::crashAfterFirstFlush, false},
        {dbDatabase::crashAfterSwitch, false},
        {dbDatabase::crashAfterCommit, true},
    };
    for (const auto& c : cases)
    for (Taker taker : {Taker::waiting, Taker::lent, Taker::lentBack}) {
        SCOPED_TRACE(testing::Message() << c.point << ", " << nameOf(taker));
        TempDir dir;
        std::string path = dir.file("inflight.tiv");
        ASSERT_EQ(createWithOneRaw(path, "previous"), 8194u);
        std::unique_ptr<dbDatabase> survivor(newProgramDatabase());
        ASSERT_TRUE(openTableless(*survivor, path, 20));
        int pid = startChild([&] {
            std::unique_ptr<dbDatabase> db(newProgramDatabase());
            if (!openTableless(*db, path, 20)) return 3;
            overlapCommits(*db);
            changeCommitted(*db);
            std::atomic<bool> changed{false};
            auto otherWriter = [&] {
                db->startTransaction(dbDatabase::dbExclusiveLock);
                addRaw(*db, "lent");
                if (taker == Taker::lentBack) db->precommit();
                changed = true;
                pause();    // until the process ends
            };
            std::unique_ptr<std::thread> other;
            InFlightEnv env;
            env.crashAt = c.point;
            if (taker == Taker::waiting) {
                other = std::make_unique<std::thread>(otherWriter);
                if (!waitFor([&] { return waitingWriters(*db) == 1; })) return 4;
            }
            env.meanwhile = [&] {
                if (taker != Taker::waiting) {
                    other = std::make_unique<std::thread>(otherWriter);
                }
                if (!waitFor([&] { return changed.load(); })) _exit(5);
            };
            dbOsEnv::install(&env);
            db->commit();
            _exit(6);
        });
        ASSERT_EQ(waitChild(pid), 77);
        survivor->startTransaction(dbDatabase::dbExclusiveLock);
        EXPECT_EQ(readRaw(*survivor, 8194), c.survives ? "new" : "previous");
        EXPECT_EQ(!nowhere(*survivor, "added"), c.survives);
        EXPECT_TRUE(nowhere(*survivor, "lent"));
        addRaw(*survivor, "after");
        survivor->commit();
        survivor->close();
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    }
}

// Flushes that fail after another writer took the lock up: the commit fails, so does
// that writer's commit (it built on the state they did not make durable); when it had
// precommitted and lent the lock back, its work is dropped with the view, which the
// view's generation tells. The database then takes no change: the next transaction sees
// the commit before, whichever flush failed, until the file is opened again, which
// recovers from what it holds. A commit whose lock nobody took up fails alone.
TEST(OverlappedCommit, FailedFlushesFailTheWriterThatBuiltOnThemAndGoBackToTheFile) {
    for (int failAt : {1, 2})
    for (Taker taker : {Taker::waiting, Taker::lent, Taker::lentBack}) {
        SCOPED_TRACE(testing::Message() << "flush " << failAt << " fails, " << nameOf(taker));
        TempDir dir;
        std::string path = dir.file("failed.tiv");
        std::unique_ptr<dbDatabase> db = openChanged(path);
        ASSERT_TRUE(db);
        std::atomic<bool> changed{false}, go{false}, otherFailed{false};
        auto otherWriter = [&] {
            db->startTransaction(dbDatabase::dbExclusiveLock);
            addRaw(*db, "lent");
            nat8 generation = db->viewGenerations();
            if (taker == Taker::lentBack) db->precommit();
            changed = true;
            waitFor([&] { return go.load(); });
            try {
                db->commit();
                // Precommitted work dropped with the view is told by the generation.
                otherFailed = db->viewGenerations() != generation;
            } catch (const dbException&) {
                otherFailed = true;
                db->rollback();
            }
            db->detach();
        };
        std::unique_ptr<std::thread> other;
        InFlightEnv env;
        env.failAt = failAt;
        if (taker == Taker::waiting) {
            other = std::make_unique<std::thread>(otherWriter);
            ASSERT_TRUE(waitFor([&] { return waitingWriters(*db) == 1; }));
        }
        env.meanwhile = [&] {
            if (taker != Taker::waiting) {
                other = std::make_unique<std::thread>(otherWriter);
            }
            waitFor([&] { return changed.load(); });
        };
        {
            EnvScope scope(&env);
            EXPECT_THROW(db->commit(), dbException);
            if (taker == Taker::lentBack) {
                // A lock taken first recovers from the file: what the other writer
                // precommitted is gone before it commits.
                db->startTransaction(dbDatabase::dbSharedLock);
                EXPECT_TRUE(nowhere(*db, "lent"));
                db->commit();
            }
            go = true;
            other->join();
        }
        EXPECT_TRUE(changed.load());
        EXPECT_TRUE(otherFailed.load());

        db->startTransaction(dbDatabase::dbExclusiveLock);
        EXPECT_EQ(readRaw(*db, 8194), "previous");
        EXPECT_TRUE(nowhere(*db, "added"));
        EXPECT_TRUE(nowhere(*db, "lent"));
        EXPECT_THROW(addRaw(*db, "refused"), dbException);
        db->rollback();
        db->close();
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
        ASSERT_TRUE(openTableless(*db, path, 20));
        db->startTransaction(dbDatabase::dbExclusiveLock);
        EXPECT_TRUE(nowhere(*db, "lent"));
        addRaw(*db, "after");
        EXPECT_NO_THROW(db->commit());
        db->close();
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
        ASSERT_TRUE(openTableless(*db, path, 20));
        db->startTransaction(dbDatabase::dbSharedLock);
        EXPECT_FALSE(nowhere(*db, "after"));
        db->commit();
        db->close();
    }
    // Nobody took the lent lock up: the commit fails, and the next one works.
    TempDir dir;
    std::string path = dir.file("alone.tiv");
    std::unique_ptr<dbDatabase> db = openChanged(path);
    ASSERT_TRUE(db);
    {
        InFlightEnv env;
        env.failAt = 1;
        EnvScope scope(&env);
        EXPECT_THROW(db->commit(), dbException);
    }
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_EQ(readRaw(*db, 8194), "previous");
    EXPECT_THROW(addRaw(*db, "refused"), dbException);
    db->rollback();
    db->close();
    ASSERT_TRUE(openTableless(*db, path, 20));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_EQ(readRaw(*db, 8194), "previous");
    addRaw(*db, "after");
    EXPECT_NO_THROW(db->commit());
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}
