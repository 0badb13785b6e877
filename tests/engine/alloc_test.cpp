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
        db.markWritten(db.get(page), dbPageSize);
    }
    byte* last = (byte*)db.get(dbBitmapId + (oid_t)(fileSize / dbBitmapSegmentSize) - 1);
    std::memset(last + dbPageSize - freeBytes / 128, 0, freeBytes / 128);
}

// The file's last free space is taken by an object: its bitmap page stays where it
// was, outside the object, and marks it.
TEST_F(Allocation, ObjectInTheLastFreeSpaceLeavesItsBitmapPageWhereItWas) {
    fillAllButTail(*db, 4096);
    offs_t small = db->allocate(100);
    EXPECT_EQ(small, 1048576u - 4096);
    offs_t page = db->getPos(3) & ~dbFlagsMask;
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_TRUE(page >= small + 112 || page + 4096 <= small) << page;
    EXPECT_TRUE(used(small));
    EXPECT_TRUE(used(small + 96));
    EXPECT_TRUE(used(page));
}

// An object that starts in the free tail of the last segment and continues into the
// new span: its bits are set in the last bitmap page and in the new one after it.
TEST_F(Allocation, ObjectAcrossTheOldEndIsMarkedInBothBitmapPages) {
    fillAllButTail(*db, 5120);
    offs_t pos = db->allocate(8000);
    EXPECT_EQ(pos, 1048576u - 5120);
    offs_t page = db->getPos(3) & ~dbFlagsMask;
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_TRUE(page >= pos + 8000 || page + 4096 <= pos) << page;
    EXPECT_TRUE(used(pos));
    EXPECT_TRUE(used(pos + 7984));
    EXPECT_TRUE(used(page));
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
    db->markWritten(rec, sizeof *rec);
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
    db->markWritten(bits, dbPageSize);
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
    // Released by that commit, it waits for the next commit that changes its bitmap
    // page anyway.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_TRUE(used(pos));
    addRaw(*db, "neighbour");
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    EXPECT_FALSE(used(pos));
}

// Bitmap pages are changed where they are, and a rollback puts back what they held,
// also after the file grew by new bitmap pages.
TEST_F(Allocation, BitmapPagesChangeInPlaceAndARollbackPutsThemBack) {
    oid_t a = addRaw(*db, "committed");
    db->commit();
    auto bitmap = [&](oid_t page) {
        const byte* bits = db->get(page);
        return std::vector<byte>(bits, bits + dbPageSize);
    };
    offs_t place = db->getPos(dbBitmapId);
    std::vector<byte> before = bitmap(dbBitmapId);
    for (bool grow : {false, true}) {
        SCOPED_TRACE(grow);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        offs_t aPos = db->getPos(a);
        offs_t small = db->allocate(100);
        db->free(small, 100);                        // its own place: clear at once
        EXPECT_FALSE(used(small));
        offs_t kept = db->allocate(300);
        if (grow) {
            // Space in the segments the transaction added is its own: freed at once.
            offs_t big = db->allocate(3 * 1024 * 1024);
            EXPECT_FALSE(db->getPos(dbBitmapId + 1) & dbFreeHandleFlag);
            db->free(big, 3 * 1024 * 1024);
            EXPECT_FALSE(used(big + 2 * 1024 * 1024));
            EXPECT_EQ(db->allocate(3 * 1024 * 1024), big);
        }
        db->freeRecord(a);                           // committed: marked until commit
        EXPECT_TRUE(used(aPos));
        EXPECT_TRUE(used(kept));
        EXPECT_EQ(db->getPos(dbBitmapId), place);
        db->rollback();
        EXPECT_EQ(bitmap(dbBitmapId), before);
        EXPECT_EQ(readRaw(*db, a), "committed");
    }
    db->startTransaction(dbDatabase::dbExclusiveLock);
}

// The search passes over full stretches of the bitmap a word at a time: a hole is
// found wherever it lies against the words' edges, a run of free quanta carries across
// an edge, and a hole too small for the request is never taken, also when full words
// follow it.
TEST_F(Allocation, HolesAreFoundWhereverTheyLieAgainstTheBitmapWords) {
    struct Case {
        std::vector<size_t> freed;   // quanta of the filled stretch freed again
        offs_t request;
        long expected;               // quantum of the stretch handed out; -1: after it
    };
    const Case cases[] = {
        {{0}, 16, 0},          {{63}, 16, 63},        {{64}, 16, 64},
        {{65}, 16, 65},        {{127}, 16, 127},      {{700}, 16, 700},
        {{63, 64}, 32, 63},    {{62, 63, 64, 65}, 64, 62},
        {{63}, 32, -1},        {{63, 128, 129}, 32, 128},
        {{8, 9, 10, 11, 12, 13, 14, 15}, 128, 8},     {{9, 10, 11, 12, 13, 14, 15, 16}, 128, 9},
    };
    constexpr size_t stretch = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.freed) + " request " + std::to_string(c.request));
        db->rollback();
        db->startTransaction(dbDatabase::dbExclusiveLock);
        offs_t first = db->allocate(16);
        if ((first + 16) % 1024 != 0) {
            db->allocate(1024 - (first + 16) % 1024);
        }
        std::vector<offs_t> places;
        for (size_t i = 0; i < stretch; i++) {
            places.push_back(db->allocate(16));
            ASSERT_TRUE(i == 0 || places[i] == places[i - 1] + 16);
        }
        ASSERT_EQ(places[0] % 1024, 0u) << "the stretch is meant to start on a bitmap word";
        for (size_t q : c.freed) {
            db->free(places[q], 16);
            ASSERT_FALSE(used(places[q]));
        }
        offs_t got = db->allocate(c.request);
        if (c.expected >= 0) {
            EXPECT_EQ(got, places[(size_t)c.expected]);
        } else {
            EXPECT_GE(got, places.back() + 16);
        }
        for (offs_t at = got; at < got + c.request; at += 16) {
            EXPECT_TRUE(used(at));
        }
    }
}

// A place freed in one call may hold quanta of the committed state and quanta the
// transaction took: the committed ones stay marked until a commit releases them, the
// others are clear at once, quantum by quantum also inside one bitmap byte.
TEST_F(Allocation, AFreedPlaceSplitsIntoCommittedAndNewQuantaExactly) {
    db->allocate(16 * 3);                     // the committed object starts inside a byte
    offs_t committed = db->allocate(16 * 5);
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    offs_t taken = db->allocate(16 * 6);
    ASSERT_EQ(taken, committed + 16 * 5) << "the new place is meant to follow the committed one";
    offs_t after = db->allocate(16);
    db->free(committed, 16 * 11);
    for (offs_t at = committed; at < committed + 16 * 5; at += 16) {
        EXPECT_TRUE(used(at)) << at;
    }
    for (offs_t at = taken; at < taken + 16 * 6; at += 16) {
        EXPECT_FALSE(used(at)) << at;
    }
    EXPECT_TRUE(used(committed - 16));
    EXPECT_TRUE(used(after));
    db->commit();
    // Released by that commit, the committed quanta are cleared once a later commit
    // changes their bitmap page, and nothing around them.
    db->startTransaction(dbDatabase::dbExclusiveLock);
    offs_t neighbour = db->allocate(16 * 6);
    EXPECT_EQ(neighbour, taken);
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    for (offs_t at = committed; at < committed + 16 * 5; at += 16) {
        EXPECT_FALSE(used(at)) << at;
    }
    EXPECT_TRUE(used(committed - 16));
    EXPECT_TRUE(used(neighbour));
    EXPECT_TRUE(used(neighbour + 16 * 5));
    EXPECT_TRUE(used(after));
}

}  // namespace
