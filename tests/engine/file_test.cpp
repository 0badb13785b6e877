/*
 * Pins down the exact bytes of a freshly created, cleanly closed database file, the rounding done
 * by dbComputeGeometry, and that objectAddress throws for oids that are not live records. The
 * layout test reads the whole file into memory and walks it with at and quantumUsed. The offsets
 * it checks chain together: two index copies, then two bitmap pages, then the Metatable row.
 */
#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace storage_test;

namespace {

// Uses memcpy rather than a pointer cast, so the offset need not be a multiple of 4; the bytes are
// read in host order.
int4 at(const std::vector<byte>& f, size_t pos) {
    int4 v;
    std::memcpy(&v, f.data() + pos, 4);
    return v;
}

// Reads bit q % 8 of byte q / 8, lowest bit first: quantum 10 is bit 2 of the second byte.
bool quantumUsed(const std::vector<byte>& f, size_t bitmapPos, size_t q) {
    return (f[bitmapPos + q / 8] >> (q % 8)) & 1;
}

// A new file made with the programs' parameters (1 MiB, index 65536), byte for byte.
TEST(FileLayout, NewFileWithProgramParametersIsLaidOutExactly) {
    TempDir dir;
    std::string path = dir.file("layout.tiv");
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        db->close();
    }
    std::vector<byte> f = readFile(path);
    ASSERT_EQ(f.size(), 1048576u);

    // Header (closed clean).
    EXPECT_EQ(at(f, 0), 1048576);
    EXPECT_EQ(at(f, 4), 0);        // currentRoot
    EXPECT_EQ(at(f, 8), 0);        // dirty
    EXPECT_EQ(at(f, 12), 1);       // initialized
    // The two root records differ only in their first two fields, which swap the index copies at
    // 4096 and 266240. 266240 - 4096 = 262144 bytes, room for 65536 four-byte entries.
    const int4 root0[6] = {4096, 266240, 65536, 65536, 8194, 0};
    const int4 root1[6] = {266240, 4096, 65536, 65536, 8194, 0};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(at(f, 16 + 4 * i), root0[i]) << "root 0 field " << i;
        EXPECT_EQ(at(f, 40 + 4 * i), root1[i]) << "root 1 field " << i;
    }
    EXPECT_EQ(at(f, 64), 2);
    EXPECT_EQ(at(f, 68), 86);

    // Both index copies: oid 0 released form, 1 the Metatable, 2 and 3 the bitmap
    // pages, the other bitmap slots not in use.
    for (size_t indexPos : {size_t(4096), size_t(266240)}) {
        EXPECT_EQ((nat4)at(f, indexPos), 0x80000000u);
        EXPECT_EQ(at(f, indexPos + 4), 536576);
        // Each bitmap page entry is its file position with the low bit set. 528384 follows the
        // second index copy (266240 + 262144), and 532480 is one 4096-byte page later; the
        // Metatable row at 536576 is one page after that.
        EXPECT_EQ(at(f, indexPos + 8), 528384 | 1);
        EXPECT_EQ(at(f, indexPos + 12), 532480 | 1);
        for (size_t oid = 4; oid < 8194; oid++) {
            ASSERT_EQ((nat4)at(f, indexPos + 4 * oid), 0x80000000u) << "oid " << oid;
        }
    }

    // Bitmap: everything up to the end of the Metatable row is in use, nothing after.
    size_t firstFree = 536576 / 16 + (985 + 15) / 16;
    // Quanta are 16 bytes, so firstFree = 536576 / 16 + 1000 / 16 = 33536 + 62 = 33598. The in-use
    // run therefore crosses into the second bitmap page and stops just before its bit 830.
    for (size_t q = 0; q < 65536; q++) {
        // One 4096-byte page holds 32768 bits, so quanta from 32768 on are found in the second
        // page.
        size_t page = q < 32768 ? 528384 : 532480;
        ASSERT_EQ(quantumUsed(f, page, q % 32768), q < firstFree) << "quantum " << q;
    }

    // The Metatable row.
    size_t m = 536576;
    EXPECT_EQ(at(f, m), 985);
    EXPECT_EQ(at(f, m + 4), 0);
    EXPECT_EQ(at(f, m + 8), 0);
    EXPECT_EQ(at(f, m + 12), 10);            // "Metatable" with its NUL
    // 752 = 48 + 16 × 44: the name string follows the 48-byte fixed part and the 16 field rows of
    // 44 bytes each.
    EXPECT_EQ(at(f, m + 16), 752);
    EXPECT_STREQ((const char*)&f[m + 752], "Metatable");
    EXPECT_EQ(at(f, m + 20), 16);            // field rows
    EXPECT_EQ(at(f, m + 24), 48);
    EXPECT_EQ(at(f, m + 28), 48);            // fixedSize
    EXPECT_EQ(at(f, m + 32), 0);             // nRows
    EXPECT_EQ(at(f, m + 36), 5);             // nColumns
    EXPECT_EQ(at(f, m + 40), 0);
    EXPECT_EQ(at(f, m + 44), 0);
    struct Row { const char* name; int type, size, offset; };
    const Row rows[16] = {
        {"name", 7, 8, 12}, {"fields", 9, 8, 20}, {"fields[]", 19, 44, 0},
        {"fields[].name", 7, 8, 0}, {"fields[].tableName", 7, 8, 8},
        {"fields[].inverse", 7, 8, 16}, {"fields[].type", 3, 4, 24},
        {"fields[].offset", 3, 4, 28}, {"fields[].size", 3, 4, 32},
        {"fields[].hashTable", 8, 4, 36}, {"fields[].tTree", 8, 4, 40},
        {"fixedSize", 3, 4, 28}, {"nRows", 3, 4, 32}, {"nColumns", 3, 4, 36},
        {"firstRow", 8, 4, 40}, {"lastRow", 8, 4, 44},
    };
    size_t strings = m + 752 + 10;
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(rows[i].name);
        size_t row = m + 48 + 44 * i;
        size_t len = std::strlen(rows[i].name) + 1;
        EXPECT_EQ(at(f, row), (int4)len);
        // String offsets in a field row count from that row, not from the start of the record.
        EXPECT_EQ(row + at(f, row + 4), strings);
        EXPECT_STREQ((const char*)&f[strings], rows[i].name);
        // tableName and inverse are each stored as a one-byte empty string right after the field's
        // name.
        EXPECT_EQ(at(f, row + 8), 1);
        EXPECT_EQ(row + at(f, row + 12), strings + len);
        EXPECT_EQ(f[strings + len], 0);
        EXPECT_EQ(at(f, row + 16), 1);
        EXPECT_EQ(row + at(f, row + 20), strings + len + 1);
        EXPECT_EQ(at(f, row + 24), rows[i].type);
        EXPECT_EQ(at(f, row + 28), rows[i].offset);
        EXPECT_EQ(at(f, row + 32), rows[i].size);
        EXPECT_EQ(at(f, row + 36), 0);
        EXPECT_EQ(at(f, row + 40), 0);
        strings += len + 2;
    }
    // The strings start at 752 + 10 and take the 16 name lengths (191 bytes with their NULs) plus
    // 2 bytes each, 223 in all: 762 + 223 = 985, the row size checked at the start of the row.
    EXPECT_EQ(strings, m + 985);
}

TEST(FileLayout, GeometryRoundsIndexAndFileSize) {
    dbFileGeometry g = dbComputeGeometry(0, 0);
    EXPECT_EQ(g.indexCapacity, 9216u);        // 8194 rounded up to 1024
    EXPECT_EQ(g.fileSize, 1048576u);
    g = dbComputeGeometry(100000, 65536);
    EXPECT_EQ(g.fileSize, 1048576u);          // 16 * C, rounded to 512 KiB
    // 70000 rounds up to 70656 = 69 × 1024. The file size 3145728 = 6 × 524288 is 3000000 rounded
    // up, which is larger than 16 × 70656 = 1130496.
    g = dbComputeGeometry(3000000, 70000);
    EXPECT_EQ(g.indexCapacity, 70656u);
    EXPECT_EQ(g.fileSize, 3145728u);
}

// Released entries are never live objects: asking for one is an internal error.
TEST(FileLayout, ReleasedEntryIsNeverALiveRecord) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, dir.file("r.tiv")));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(db->getPos(0), 0x80000000u);
    EXPECT_EQ(db->getPos(100), 0x80000000u);         // bitmap slot not in use
    EXPECT_FALSE(db->isLiveRecord(0));
    EXPECT_FALSE(db->isLiveRecord(2));               // a bitmap page is not a record
    EXPECT_TRUE(db->isLiveRecord(dbMetaTableId));
    // The oids are the released oid 0, a bitmap page, an unused slot, and values at and far beyond
    // 8194. The test expects each one to throw an internal error with code 0 and no message.
    for (oid_t oid : {oid_t(0), oid_t(2), oid_t(100), oid_t(8194), oid_t(1u << 30)}) {
        try {
            db->objectAddress(oid);
            ADD_FAILURE() << "oid " << oid;
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), 0);
            EXPECT_EQ(e.getMsg(), nullptr);
        }
    }
    db->commit();
}

}  // namespace
