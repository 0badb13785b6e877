#include "support/storage_support.h"
#include "engine/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

using namespace storage_test;

namespace {

// A closed tableless database holding the raw objects (oids 8194 on).
void writeObjects(const std::string& path, std::initializer_list<const char*> objects) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    for (const char* object : objects) addRaw(*db, object);
    db->commit();
    db->close();
}

// Clears the bitmap bit of the first quantum of an object of a file image.
void unmarkFirstQuantum(std::vector<byte>& f, oid_t oid) {
    const dbHeader* h = (const dbHeader*)f.data();
    const offs_t* idx = (const offs_t*)(f.data() + h->root[h->curr].index);
    size_t q = (idx[oid] & ~dbFlagsMask) / 16;
    offs_t bitmap = idx[dbBitmapId + q / 32768] & ~dbFlagsMask;
    q %= 32768;
    f[bitmap + q / 8] &= (byte)~(1u << (q % 8));
}

// The checker finds a cleared bitmap bit and an entry pointing into another object.
TEST(Check, CleanFileIsCleanAndDamageIsFound) {
    TempDir dir;
    std::string path = dir.file("check.tiv");
    ASSERT_NO_FATAL_FAILURE(writeObjects(path, {"first object", "second object"}));
    std::vector<byte> f = readFile(path);
    EXPECT_EQ(dbCheckImage(f.data(), f.size()), std::vector<std::string>{});

    const dbHeader* h = (const dbHeader*)f.data();
    const offs_t* idx = (const offs_t*)(f.data() + h->root[h->curr].index);
    offs_t first = idx[8194];

    std::vector<byte> cleared = f;
    unmarkFirstQuantum(cleared, 8194);
    std::vector<std::string> problems = dbCheckImage(cleared.data(), cleared.size());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "quantum at " + std::to_string(first) + " of object 8194 is not marked in the bitmap");

    std::vector<byte> overlap = f;
    offs_t* oidx = (offs_t*)(overlap.data() + h->root[h->curr].index);
    // A page-kind entry (fixed size 4096) starting inside the first object.
    oidx[8195] = (first + 16) | dbPageKind;
    problems = dbCheckImage(overlap.data(), overlap.size());
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0].rfind("object 8195 overlaps object 8194", 0), 0u) << problems[0];

    std::vector<byte> truncated(f.begin(), f.begin() + 5000);
    EXPECT_FALSE(dbCheckImage(truncated.data(), truncated.size()).empty());
}

// A file nobody has open is checked on a read-only mapping of its own: what the image
// check finds, the file left as it was, and one line saying why for a file that cannot
// be mapped.
TEST(Check, AClosedFileIsCheckedInPlace) {
    TempDir dir;
    std::string path = dir.file("closed.tiv");
    ASSERT_NO_FATAL_FAILURE(writeObjects(path, {"an object"}));
    std::vector<byte> f = readFile(path);
    dbCheckCounts counts;
    EXPECT_EQ(dbCheckFile(path, &counts), std::vector<std::string>{});
    EXPECT_EQ(counts.fileBytes, f.size());

    unmarkFirstQuantum(f, 8194);
    writeFile(path, f);
    EXPECT_EQ(dbCheckFile(path), dbCheckImageAndIndexes(f.data(), f.size()));
    EXPECT_FALSE(dbCheckFile(path).empty());
    EXPECT_EQ(readFile(path), f);

    std::string empty = dir.file("empty.tiv");
    writeFile(empty, {});
    EXPECT_EQ(dbCheckFile(empty), std::vector<std::string>{empty + ": empty or unreadable"});
    std::string missing = dir.file("missing.tiv");
    EXPECT_EQ(dbCheckFile(missing), std::vector<std::string>{missing + ": No such file or directory"});
}

// Index entries that point at or past the end of the file are reported, never read:
// a table chain that reaches one, and a Metatable row too short to hold its fields.
TEST(Check, EntriesPastTheEndOfTheFileAreReportedNotRead) {
    TempDir dir;
    std::string path = dir.file("past-end.tiv");
    ASSERT_NO_FATAL_FAILURE(writeObjects(path, {"an object"}));
    const std::vector<byte> f = readFile(path);
    const dbHeader* h = (const dbHeader*)f.data();
    const size_t index = (size_t)h->root[h->curr].index;
    const offs_t meta = ((const offs_t*)(f.data() + index))[dbMetaTableId];

    std::vector<byte> chained = f;
    ((offs_t*)(chained.data() + index))[8194] = (offs_t)chained.size();
    dbTable* row = (dbTable*)(chained.data() + meta);
    row->firstRow = row->lastRow = 8194;
    row->nRows = 1;
    std::vector<std::string> problems = dbCheckImage(chained.data(), chained.size());
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "table Metatable: chain reaches oid 8194, which is not a live record"),
              problems.end());

    std::vector<byte> shortMeta = f;
    ((offs_t*)(shortMeta.data() + index))[dbMetaTableId] = (offs_t)(shortMeta.size() - 16);
    problems = dbCheckImage(shortMeta.data(), shortMeta.size());
    EXPECT_NE(std::find(problems.begin(), problems.end(), "the Metatable row is missing"), problems.end());
}

}  // namespace
