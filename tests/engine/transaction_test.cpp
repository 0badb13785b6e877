#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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
    // The old place is free again and is handed out to an object of the same size.
    oid_t b = addRaw(*db, "reuse it");
    EXPECT_EQ(db->getPos(b), old);
    db->commit();
}

TEST_F(Transactions, FailedFlushFailsTheCommitAndKeepsThePreviousState) {
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t a = addRaw(*db, "first");
    db->commit();
    FaultEnv env;
    EnvScope scope(&env);
    for (int failAt : {0, 1}) {     // the flush before the switch, then the one after it
        SCOPED_TRACE(failAt);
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
                  "Failed to flush database file: Input/output error\n");
        EXPECT_EQ(db->header->curr, curr);
        db->rollback();
        db->startTransaction(dbDatabase::dbSharedLock);
        EXPECT_EQ(readRaw(*db, a), "first");
        EXPECT_FALSE(db->isLiveRecord(b));
        db->commit();
    }
    reopen();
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Attempt to modify readonly database");
    db->commit();
}

}  // namespace
