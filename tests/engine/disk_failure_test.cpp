// A disk that fails under the engine (engine/disk_model.h): work dropped when the
// writes of a release fail, and a flush that fails, then a power cut. Whatever fails,
// the process that saw it never finds the failed commit stored, and no cut of the disk
// from then on holds a broken file or misses a commit that returned.
#include "support/storage_support.h"
#include "engine/check.h"
#include "engine/disk_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace storage_test;

namespace {

// The texts of the raw records the running transaction sees.
std::set<std::string> rawTexts(dbDatabase& db) {
    std::set<std::string> texts;
    for (oid_t oid = dbFirstUserId; oid < dbFirstUserId + 200; oid++) {
        if (db.isLiveRecord(oid)) {
            texts.insert(readRaw(db, oid));
        }
    }
    return texts;
}

std::set<std::string> rows(int from, int to) {
    std::set<std::string> texts;
    for (int i = from; i <= to; i++) {
        texts.insert("row " + std::to_string(i));
    }
    return texts;
}

// Commits "row i" in a transaction of its own.
void commitRow(dbDatabase& db, int i) {
    db.startTransaction(dbDatabase::dbExclusiveLock);
    addRaw(db, "row " + std::to_string(i));
    db.commit();
}

// Whether the row's commit is taken; a refused one is rolled back (what the engine says
// of the refusal on stderr is left out).
bool commitTaken(dbDatabase& db, int i) {
    testing::internal::CaptureStderr();
    bool taken = false;
    try {
        commitRow(db, i);
        taken = true;
    } catch (const dbException&) {
        db.rollback();
    }
    testing::internal::GetCapturedStderr();
    return taken;
}

// What a database at `path` opened afresh holds (recovered when dirty), or why not.
struct Opened {
    std::set<std::string> texts;
    std::vector<std::string> problems;
};
Opened openAfresh(const std::string& path) {
    Opened result;
    result.problems = checkFile(path);
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    if (!openTableless(*db, path)) {
        result.problems.push_back("it does not open");
        return result;
    }
    db->startTransaction(dbDatabase::dbSharedLock);
    result.texts = rawTexts(*db);
    db->commit();
    db->close();
    for (const std::string& p : checkFile(path)) {
        result.problems.push_back("after recovery: " + p);
    }
    return result;
}

// Every image opens to a sound file holding exactly one of the states allowed.
void expectSound(const std::vector<std::vector<byte>>& images, const TempDir& dir,
                 const std::vector<std::set<std::string>>& allowed) {
    for (size_t i = 0; i < images.size(); i++) {
        SCOPED_TRACE("cut " + std::to_string(i));
        std::string path = dir.file("cut" + std::to_string(i) + ".tiv");
        writeFile(path, images[i]);
        Opened opened = openAfresh(path);
        EXPECT_EQ(opened.problems, std::vector<std::string>{});
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), opened.texts), allowed.end())
            << opened.texts.size() << " records";
    }
}

// The disk, cut at the start of every flush: one image keeps every write since the last
// flush that returned except the header's (the switch had not reached the disk), others
// are drawn at random.
class CutAtEveryFlush : public dbDiskModel {
  public:
    std::vector<std::vector<byte>> images;
    int flush(int fd, void* base, size_t from, size_t to) override {
        images.push_back(cut([](size_t sector, size_t versions) {
            return sector < dbPageSize / sectorSize ? 0 : versions - 1;
        }, true));
        for (unsigned seed = 1; seed <= 3; seed++) {
            images.push_back(cut(seed * 7919 + (unsigned)images.size()));
        }
        return dbDiskModel::flush(fd, base, from, to);
    }
};

struct Mode {
    const char* name;
    bool overlapped;
};
const Mode modes[] = {{"overlapped commits", true}, {"commits one by one", false}};

void setMode(dbDatabase& db, const Mode& mode) {
    db.setSavepoints(true);
    db.setOverlappedCommits(mode.overlapped);
}

}  // namespace

// The writes of a release fail (the disk is full): the work precommitted under that lock
// is dropped, and the generation tells whoever waits for its commit. The commit that
// follows stores nothing of it.
TEST(DiskFailure, WorkDroppedByAReleaseWhoseWritesFailIsToldByTheGeneration) {
    for (const Mode& mode : modes)
    for (int error : {ENOSPC, EIO})
    for (int nth : {1, 2}) {
        SCOPED_TRACE(testing::Message() << mode.name << ", write " << nth << " fails with " << error);
        TempDir dir;
        std::string path = dir.file("dropped.tiv");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        setMode(*db, mode);
        for (int i = 1; i <= 5; i++) commitRow(*db, i);
        dbDiskModel disk;
        EnvScope scope(&disk);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "row 6");
        nat8 generation = db->viewGenerations();
        disk.arm({dbDiskModel::Write, nth, false, error});
        db->precommit();
        EXPECT_EQ(disk.failures(), 1);
        disk.disarm();
        EXPECT_NO_THROW(db->commit());
        EXPECT_NE(db->viewGenerations(), generation) << "the dropped work went unnoticed";
        db->startTransaction(dbDatabase::dbSharedLock);
        EXPECT_EQ(rawTexts(*db), rows(1, 5));
        db->commit();
        // The disk stays sound: the next change is stored.
        commitRow(*db, 7);
        db->close();
        Opened opened = openAfresh(path);
        EXPECT_EQ(opened.problems, std::vector<std::string>{});
        std::set<std::string> expected = rows(1, 5);
        expected.insert("row 7");
        EXPECT_EQ(opened.texts, expected);
    }
}

// A flush of a commit fails (the data's or the switch's), its writes dropped as Linux may
// drop pages whose writeback failed. The process stops taking changes: the failed commit
// is never found stored by it, nothing later is written, and a power cut at any moment
// after leaves a sound file holding the commits before or, when only the switch's flush
// failed, perhaps the failed one too. Once the process has closed the file, an opener
// recovers from what it holds and takes changes again.
TEST(DiskFailure, AFailedFlushStopsChangesAndNoCutAfterItBreaksTheFile) {
    for (const Mode& mode : modes)
    for (int failing : {1, 2}) {
        SCOPED_TRACE(testing::Message() << mode.name << ", flush " << failing << " of the commit fails");
        TempDir dir;
        std::string path = dir.file("stopped.tiv");
        {
            std::unique_ptr<dbDatabase> db(newProgramDatabase());
            ASSERT_TRUE(openTableless(*db, path));
            for (int i = 1; i <= 10; i++) commitRow(*db, i);
            db->close();
        }
        CutAtEveryFlush disk;
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        {
            EnvScope scope(&disk);
            ASSERT_TRUE(openTableless(*db, path));
            setMode(*db, mode);
            db->startTransaction(dbDatabase::dbExclusiveLock);
            addRaw(*db, "row 11");
            disk.arm({dbDiskModel::Flush, failing, false, EIO});
            EXPECT_THROW(db->commit(), dbException);
            db->rollback();
            disk.disarm();
            db->startTransaction(dbDatabase::dbSharedLock);
            EXPECT_EQ(rawTexts(*db), rows(1, 10)) << "the failed commit is seen";
            db->commit();

            EXPECT_FALSE(commitTaken(*db, 12)) << "a change was taken after a failed flush";
            db->startTransaction(dbDatabase::dbSharedLock);
            EXPECT_EQ(rawTexts(*db), rows(1, 10));
            db->commit();
            db->close();
        }
        disk.images.push_back(disk.cut([](size_t, size_t versions) { return versions - 1; }, true));
        for (unsigned seed = 1; seed <= 8; seed++) disk.images.push_back(disk.cut(seed));
        std::vector<std::set<std::string>> allowed = {rows(1, 10)};
        if (failing == 2) allowed.push_back(rows(1, 11));
        expectSound(disk.images, dir, allowed);

        // A new opener recovers from the file and takes changes again.
        ASSERT_TRUE(openTableless(*db, path));
        commitRow(*db, 13);
        db->close();
        Opened opened = openAfresh(path);
        EXPECT_EQ(opened.problems, std::vector<std::string>{});
        EXPECT_EQ(opened.texts.count("row 13"), 1u);
        EXPECT_EQ(opened.texts.count("row 12"), 0u);
    }
}

// A release's writes fail (the work under that lock is dropped, and the next lock must
// repair the working state from the committed one), and then that repair cannot be
// written: the header it makes durable first (its write or its sync), or the repair
// itself. The database stops taking changes, as after a failed flush: the lock goes on
// (a close takes one, and must not throw) with the committed state as its view, never
// the half-repaired one the file holds; every change is refused; the dropped work is
// never stored, no cut of the disk breaks the file, and an opener after the close
// recovers and takes changes again.
TEST(DiskFailure, ARecoveryThatCannotBeWrittenStopsChangesAndTheLockGoesOn) {
    const dbDiskModel::Fault recoveryFaults[] = {{dbDiskModel::Write, 1, false, ENOSPC},
                                                 {dbDiskModel::Write, 2, false, ENOSPC},
                                                 {dbDiskModel::Flush, 1, false, EIO}};
    for (const Mode& mode : modes)
    for (int released : {1, 3})
    for (const dbDiskModel::Fault& fault : recoveryFaults)
    for (bool closeAtOnce : {false, true}) {
        SCOPED_TRACE(testing::Message() << mode.name << ", write " << released << " of the release, then "
                                        << (fault.operation == dbDiskModel::Write ? "write " : "flush ")
                                        << fault.nth << " of the recovery fails"
                                        << (closeAtOnce ? ", met by the close" : ""));
        TempDir dir;
        std::string path = dir.file("stopped.tiv");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        setMode(*db, mode);
        for (int i = 1; i <= 5; i++) commitRow(*db, i);
        dbDiskModel disk;
        std::vector<std::vector<byte>> images;
        EnvScope scope(&disk);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        for (int i = 6; i <= 20; i++) addRaw(*db, "row " + std::to_string(i));
        disk.arm({dbDiskModel::Write, released, false, ENOSPC});
        testing::internal::CaptureStderr();
        db->precommit();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(disk.failures(), 1);

        disk.arm(fault);
        testing::internal::CaptureStderr();
        if (closeAtOnce) {
            EXPECT_NO_THROW(db->close());
        } else {
            EXPECT_NO_THROW(db->startTransaction(dbDatabase::dbExclusiveLock));
            EXPECT_TRUE(db->getThreadContext()->state.holdsExclusive());
            EXPECT_EQ(rawTexts(*db), rows(1, 5)) << "the lock went on with the dropped or half-repaired state";
            try {
                addRaw(*db, "row 21");
                ADD_FAILURE() << "a change was taken after the recovery failed";
            } catch (const dbException& e) {
                EXPECT_EQ(e.getErrCode(), dbDatabase::DatabaseReadOnly);
            }
            db->rollback();
        }
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(disk.failures(), 2);
        EXPECT_NE(said.find("stopped taking changes"), std::string::npos) << said;
        disk.disarm();
        // A power cut now: the disk may hold any part of the failed writes.
        for (unsigned seed = 1; seed <= 2; seed++) images.push_back(disk.cut(seed));
        if (!closeAtOnce) {
            EXPECT_EQ(db->changesStopped(), fault.error);
            EXPECT_FALSE(commitTaken(*db, 21)) << "a change was taken with the disk sound again, before a restart";
            EXPECT_NO_THROW(db->close());
        }
        images.push_back(disk.cut(1));
        expectSound(images, dir, {rows(1, 5)});

        // Opened afresh, the file is recovered from what it holds and takes changes.
        ASSERT_TRUE(openTableless(*db, path));
        EXPECT_EQ(db->changesStopped(), 0);
        commitRow(*db, 42);
        db->close();
        Opened opened = openAfresh(path);
        EXPECT_EQ(opened.problems, std::vector<std::string>{});
        std::set<std::string> expected = rows(1, 5);
        expected.insert("row 42");
        EXPECT_EQ(opened.texts, expected);
    }
}

// A close commits what its thread left pending; when the disk fails that commit (a write
// or a flush), the close undoes it and closes all the same, without throwing (destructors
// close). The file opened afresh holds the commits before, or the failed one too when
// only the switch's flush failed, and takes changes.
TEST(DiskFailure, ACloseWhoseCommitFailsClosesAllTheSame) {
    const dbDiskModel::Fault faults[] = {{dbDiskModel::Write, 1, false, ENOSPC},
                                         {dbDiskModel::Flush, 1, false, EIO},
                                         {dbDiskModel::Flush, 2, false, EIO}};
    for (const Mode& mode : modes)
    for (const dbDiskModel::Fault& fault : faults) {
        SCOPED_TRACE(testing::Message() << mode.name << ", " << (fault.operation == dbDiskModel::Write ? "write " : "flush ")
                                        << fault.nth << " of the close's commit fails");
        TempDir dir;
        std::string path = dir.file("closed.tiv");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        setMode(*db, mode);
        for (int i = 1; i <= 5; i++) commitRow(*db, i);
        dbDiskModel disk;
        EnvScope scope(&disk);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "row 6");
        disk.arm(fault);
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(db->close());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(disk.failures(), 1);
        disk.disarm();
        Opened opened = openAfresh(path);
        EXPECT_EQ(opened.problems, std::vector<std::string>{});
        EXPECT_TRUE(opened.texts == rows(1, 5) || (fault.nth == 2 && opened.texts == rows(1, 6)))
            << opened.texts.size() << " records";
        ASSERT_TRUE(openTableless(*db, path));
        commitRow(*db, 7);
        db->close();
        EXPECT_EQ(openAfresh(path).texts.count("row 7"), 1u);
    }
}
