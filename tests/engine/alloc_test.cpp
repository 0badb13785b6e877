#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace storage_test;

namespace {

class Allocation : public ::testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<dbDatabase> db{newProgramDatabase()};
    void SetUp() override {
        ASSERT_TRUE(openTableless(*db, dir.file("alloc.tiv")));
        db->startTransaction(dbDatabase::dbExclusiveLock);
    }
    void TearDown() override {
        if (db->isOpen()) {
            db->rollback();
        }
    }
    bool used(offs_t pos) {
        size_t q = pos / 16;
        const byte* bits = db->get(dbBitmapId + (oid_t)(q / 32768));
        return (bits[(q % 32768) / 8] >> (q % 8)) & 1;
    }
};

TEST_F(Allocation, PageSizedObjectsArePageAlignedAndSmallOnesTakeWholeQuanta) {
    offs_t small = db->allocate(20);
    EXPECT_EQ(small % 16, 0u);
    EXPECT_TRUE(used(small));
    EXPECT_TRUE(used(small + 16));
    EXPECT_FALSE(used(small + 32));
    offs_t page = db->allocate(4096);
    EXPECT_EQ(page % 4096, 0u);
    offs_t next = db->allocate(20);
    EXPECT_EQ(next, small + 32);        // small objects stay together
    db->free(small, 20);
    EXPECT_FALSE(used(small));
    EXPECT_EQ(db->allocate(16), small);  // the quantum cursor moved back
}

TEST_F(Allocation, ReleasedOidsAreReusedLastInFirstOut) {
    oid_t first = db->allocateIds(2000);
    EXPECT_EQ(first, 8194u);
    db->freeIds(9000);
    db->freeIds(9001);
    EXPECT_EQ(db->allocateIds(1), 9001u);
    EXPECT_EQ(db->allocateIds(1), 9000u);
    EXPECT_EQ(db->allocateIds(1), 8194u + 2000);
}

TEST_F(Allocation, IndexGrowsWhenItsCapacityIsExceeded) {
    size_t capacity = (size_t)db->header->root[1 - db->header->curr].indexSize;
    oid_t first = db->allocateIds((int)(capacity - 8194));
    oid_t beyond = db->allocateIds(1);
    EXPECT_EQ(beyond, capacity);
    EXPECT_EQ((size_t)db->header->root[1 - db->header->curr].indexSize, capacity * 2);
    EXPECT_EQ(first, 8194u);
    for (oid_t oid : {first, beyond}) {
        db->setPos(oid, db->allocate(16));
    }
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_TRUE(db->isLiveRecord(beyond));
    EXPECT_EQ(db->header->root[db->header->curr].indexSize,
              db->header->root[1 - db->header->curr].indexSize);
}

TEST_F(Allocation, LargeObjectGrowsTheFileAndAddsBitmapPagesAfterIt) {
    size_t oldSize = (size_t)db->header->size;
    offs_t pos = db->allocate(3 * 1024 * 1024);
    EXPECT_GE((size_t)db->header->size, 2 * oldSize);
    EXPECT_GE((size_t)db->header->size, (size_t)pos + 3 * 1024 * 1024);
    EXPECT_FALSE(db->getPos(4) & dbFreeHandleFlag);           // a third bitmap page
    offs_t newPage = db->getPos(4) & ~dbFlagsMask;
    EXPECT_GE(newPage, pos + 3 * 1024 * 1024);
    EXPECT_TRUE(used(pos));
    EXPECT_TRUE(used(pos + 3 * 1024 * 1024 - 16));
    EXPECT_TRUE(used(newPage));
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
}

// Positions are signed 32-bit and the top bit of an entry marks a released oid: the
// file stays below 2 GiB, and an allocation past it is "not enough memory".
// Marks every quantum of the committed bitmap pages in use except the last `freeBytes`
// bytes of the file, so that an allocation must take the file's tail or grow the file.
// Written in place on purpose: the pages stay committed copies, so marking a new
// object in them needs a private copy of a bitmap page, an allocation of its own.
static void fillAllButTail(dbDatabase& db, size_t freeBytes) {
    size_t fileSize = (size_t)db.header->size;
    for (oid_t page = dbBitmapId; page < dbBitmapId + fileSize / dbBitmapSegmentSize; page++) {
        std::memset((byte*)db.get(page), 0xFF, dbPageSize);
    }
    byte* last = (byte*)db.get(dbBitmapId + (oid_t)(fileSize / dbBitmapSegmentSize) - 1);
    std::memset(last + dbPageSize - freeBytes / 128, 0, freeBytes / 128);
}

// The file's last free page is taken by an object whose bitmap page must be copied:
// the copy, a page-sized allocation made while the object's place is reserved, goes
// into new space, page-aligned, and never onto the reserved place.
TEST_F(Allocation, BitmapCopyNeverLandsOnAPlaceBeingAllocated) {
    fillAllButTail(*db, 4096);
    offs_t small = db->allocate(100);
    EXPECT_EQ(small, 1048576u - 4096);
    offs_t copy = db->getPos(3) & ~dbFlagsMask;
    EXPECT_EQ(copy % 4096, 0u);
    EXPECT_TRUE(copy >= small + 112 || copy + 4096 <= small) << copy;
    EXPECT_TRUE(used(small));
    EXPECT_TRUE(used(small + 96));
    EXPECT_TRUE(used(copy));
}

// An object that starts in the free tail of the last page and continues into the new
// span: while its bits in the old page are set (which copies that bitmap page), the
// tail is not free for the copy.
TEST_F(Allocation, ObjectAcrossTheOldEndIsNotGivenToItsBitmapCopy) {
    fillAllButTail(*db, 5120);
    offs_t pos = db->allocate(8000);
    EXPECT_EQ(pos, 1048576u - 5120);
    offs_t copy = db->getPos(3) & ~dbFlagsMask;
    EXPECT_EQ(copy % 4096, 0u);
    EXPECT_TRUE(copy >= pos + 8000 || copy + 4096 <= pos) << copy;
    EXPECT_TRUE(used(pos));
    EXPECT_TRUE(used(pos + 7984));
    EXPECT_TRUE(used(copy));
}

TEST_F(Allocation, FileStaysBelowTwoGigabytes) {
    testing::internal::CaptureStderr();
    try {
        db->allocate(0x7FF00000u);
        ADD_FAILURE();
    } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), dbDatabase::OutOfMemoryError);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Not enough memory: failed to allocate ", 0), 0u) << err;
    EXPECT_LT((size_t)db->header->size, (size_t)dbMaxFileSize);
}

TEST_F(Allocation, FullDiskIsAReportedErrorNotACrash) {
    FaultEnv env;
    env.growError = ENOSPC;
    EnvScope scope(&env);
    testing::internal::CaptureStderr();
    try {
        db->allocate(8 * 1024 * 1024);
        ADD_FAILURE();
    } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), dbDatabase::FileError);
        EXPECT_EQ(e.getArg(), ENOSPC);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to extend file: No space left on device\n");
    EXPECT_EQ((size_t)db->header->size, 1048576u);
}

// A record whose stored size runs past the end of the file (a damaged file) is an
// internal error when it is reached, not a copy or a file growth of that size.
TEST_F(Allocation, RecordSizePastTheEndOfTheFileIsAnInternalError) {
    oid_t oid = addRaw(*db, "sized");
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    int4 fileSize = db->header->size;
    dbRecord* rec = (dbRecord*)(db->baseAddr + db->getPos(oid));
    int4 saved = rec->size;
    for (int4 damage : {0x6500013D, 4, -16}) {
        rec->size = damage;
        EXPECT_THROW(db->getRow(oid), dbException) << damage;
        EXPECT_THROW(db->getRecordForUpdate(oid), dbException) << damage;
    }
    EXPECT_EQ(db->header->size, fileSize);
    rec->size = saved;
    EXPECT_EQ(readRaw(*db, oid), "sized");
}

// A damaged bitmap that shows the header page or an object index as free is an
// internal error when the allocator meets it, never an object written over them.
TEST_F(Allocation, SpaceOfTheHeaderOrAnIndexIsNeverHandedOut) {
    const dbHeader saved = *db->header;
    byte* bits = (byte*)db->get(dbBitmapId);
    bits[0] = 0;                                   // the first 128 bytes of the header
    EXPECT_THROW(db->allocate(16), dbException);
    bits[0] = 0xFF;
    size_t index = (size_t)db->header->root[1 - db->header->curr].index / 16;
    bits[index / 8] = 0;                           // the start of the working index
    db->currRBitmapOffs = index / 8;
    EXPECT_THROW(db->allocate(16), dbException);
    bits[index / 8] = 0xFF;
    EXPECT_EQ(std::memcmp(db->header, &saved, sizeof saved), 0);
}

TEST_F(Allocation, FreeingACommittedObjectKeepsItsSpaceUntilCommit) {
    oid_t a = addRaw(*db, "committed object");
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    offs_t pos = db->getPos(a);
    db->freeRecord(a);
    EXPECT_TRUE(used(pos));
    EXPECT_NE(addRaw(*db, "committed object"), 0u);
    EXPECT_NE(db->getPos(8194), pos);
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_FALSE(used(pos));
}

// A copy of a bitmap page goes where marking it copies no further bitmap page: into
// its own segment when that has a free page, else where the copies of bitmap pages
// gather (at first, the segment holding most of them), not wherever the roving page
// cursor points; so copying bitmap pages does not cascade from segment to segment.
TEST_F(Allocation, BitmapPageCopiesGoIntoTheirOwnSegmentOrWhereTheOthersAre) {
    auto segmentOf = [&](oid_t oid) { return (db->getPos(oid) & ~dbFlagsMask) / dbBitmapSegmentSize; };
    const offs_t big = 3 * 1024 * 1024;
    offs_t object = db->allocate(big);          // the file grows by bitmap pages after it
    oid_t last = dbBitmapId;
    while (!(db->getPos(last + 1) & dbFreeHandleFlag)) {
        last++;
    }
    offs_t gathered = segmentOf(last);
    ASSERT_GT(gathered, segmentOf(dbBitmapId));
    db->commit();

    // The object's segments are full: the copies of their bitmap pages go where the
    // bitmap pages of the grown file lie, all of them into that one segment.
    for (oid_t segment : {2u, 4u, 3u}) {
        SCOPED_TRACE(segment);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        db->getInternalForUpdate(dbBitmapId + segment);
        EXPECT_EQ(segmentOf(dbBitmapId + segment), gathered);
        EXPECT_TRUE(used(db->getPos(dbBitmapId + segment) & ~dbFlagsMask));
        db->commit();
    }

    // Once the object is gone, a segment has free pages of its own.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    db->free(object, big);
    db->commit();
    for (oid_t segment : {3u, 2u}) {
        SCOPED_TRACE(segment);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        db->getInternalForUpdate(dbBitmapId + segment);
        EXPECT_EQ(segmentOf(dbBitmapId + segment), segment);
        db->commit();
    }
}

}  // namespace
