// Hash index: bucket array geometry, bucket order, the used count, string keys that
// share a prefix, and a model-based run with heavy duplicates against std::multimap,
// checking chains, codes and counts after every batch and after commit and reopen.
#include "support/data_support.h"
#include "support/storage_support.h"

#include "engine/cursor.h"
#include "engine/index.h"
#include "engine/select.h"
#include "engine/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace {


// Both tag and number are hashed keys, so every insert, update and remove touches two hash
// indexes. serial is a plain field that only tells rows with equal keys apart.
struct HashRow {
    const char* tag;
    int4 number;
    int4 serial;
    TYPE_DESCRIPTOR(HashRow, KEY(tag, HASHED), KEY(number, HASHED), FIELD(serial));
};

}  // namespace

REGISTER_OWNED(HashRow)

namespace {

// The table exists for the life of the database that holds it.
struct HashDb {
    // Declared before t, so the registration is built first and destroyed last, after the database
    // in t has closed.
    dbRegisteredTable<HashRow> registration;
    data_test::TestDb t;
    dbDatabase& db = t.db;
    void reopen() { t.reopen(); }
};

dbTableDescriptor* table() { return HashRow::getTableDescriptor(); }
dbFieldDescriptor* tagField() { return data_test::fieldOf(table(), "tag"); }
dbFieldDescriptor* numberField() { return data_test::fieldOf(table(), "number"); }

oid_t insertRow(dbDatabase& db, const char* tag, int4 number, int4 serial = 0) {
    HashRow row{tag, number, serial};
    return db.insert(row).getOid();
}

// Calls hashFind directly with a hand-filled dbKeySearch. The key's type, stored size, offset and
// comparator come from the field descriptor, and lowKey points at the raw key (a C string for tag,
// an int4 for number). Matches collect in a view-only cursor and are returned in the order
// hashFind added them.
std::vector<oid_t> findKey(dbDatabase& db, dbFieldDescriptor* fd, const void* key, int* probes = nullptr) {
    dbAnyCursor cursor(table(), dbCursorViewOnly, nullptr);
    dbKeySearch sc;
    sc.database = &db;
    sc.cursor = &cursor;
    sc.keyType = fd->type;
    sc.keySize = (int4)fd->storedSize;
    sc.keyOffset = fd->storedOffset;
    sc.comparator = fd->comparator;
    sc.lowKey = key;
    EXPECT_TRUE(db.hashFind(fd->hashTable, sc));
    if (probes != nullptr) *probes = sc.probes;
    return cursor.selectedOids();
}

const dbHashHead* headOf(dbDatabase& db, oid_t head) { return (const dbHashHead*)db.get(head); }

void expectSound(dbDatabase& db) {
    std::vector<std::string> problems = data_test::checkTable(db, table());
    // gtest evaluates the streamed message only when the check fails, so front() is reached only
    // when the list is not empty.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// Holds one parameter set: the rows requested from createHashTable, the bucket count expected
// back, and the number of bucket pages. Pages hold (size + 1) buckets between them, e.g. 16384 /
// 16 = 1024 buckets per page.
struct Geometry {
    size_t rows;
    int4 modulus;
    int pages;
};

class HashGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(HashGeometry, ModulusAndConsecutivePageAlignedPages) {
    const Geometry g = GetParam();
    HashDb t;
    t.db.beginTransaction(dbDatabase::dbExclusiveLock);
    oid_t head = t.db.createHashTable(g.rows);
    const dbHashHead* h = headOf(t.db, head);
    EXPECT_EQ(h->size, g.modulus);
    EXPECT_EQ(h->used, 0);
    offs_t first = t.db.getPos(h->firstPage);
    for (int i = 0; i < g.pages; i++) {
        // Each bucket page entry must carry dbPageKind, sit on a page boundary and directly follow
        // the previous page, so the bucket array is one contiguous page-aligned run.
        offs_t entry = t.db.getPos(h->firstPage + i);
        EXPECT_EQ(entry & dbFlagsMask, (offs_t)dbPageKind);
        EXPECT_EQ((entry & ~dbFlagsMask) % dbPageSize, 0u);
        EXPECT_EQ(entry & ~dbFlagsMask, (first & ~dbFlagsMask) + (offs_t)i * dbPageSize);
    }
    t.db.hashDrop(head);
    t.db.rollback();
}

// Zero rows still gives 16383 buckets. 16383 and 20000 rows both give 32767, and 40000 gives
// 65535; each fills a whole number of pages.
INSTANTIATE_TEST_SUITE_P(Sizes, HashGeometry,
                         testing::Values(Geometry{0, 16383, 16}, Geometry{16383, 32767, 32},
                                         Geometry{20000, 32767, 32}, Geometry{40000, 65535, 64}));

TEST(HashBuckets, SameKeyFoundLastInsertedFirst) {
    HashDb t;
    oid_t a = insertRow(t.db, "K1", 5);
    oid_t b = insertRow(t.db, "K1", 6);
    oid_t c = insertRow(t.db, "K1", 7);
    // All three rows share one bucket, so the expected list is the reverse of the insertion order.
    EXPECT_EQ(findKey(t.db, tagField(), "K1"), (std::vector<oid_t>{c, b, a}));
}

TEST(HashBuckets, RemovingTheOnlyItemOfABucketLowersUsed) {
    HashDb t;
    oid_t a = insertRow(t.db, "alone", 1);
    insertRow(t.db, "other", 2);
    oid_t head = tagField()->hashTable;
    // used is 2 only because the two tags fell into different buckets, each holding a single item.
    EXPECT_EQ(headOf(t.db, head)->used, 2);
    ASSERT_TRUE(t.db.remove(table(), a));
    EXPECT_EQ(headOf(t.db, head)->used, 1);
    expectSound(t.db);
}

TEST(HashBuckets, StringKeyComparesItsLengthToo) {
    HashDb t;
    oid_t abc = insertRow(t.db, "abc", 1);
    oid_t ab = insertRow(t.db, "ab", 2);
    insertRow(t.db, "", 3);
    // The stored length is part of the match, so ab is no hit for abc and a matches nothing. The
    // empty string finds only its own row.
    EXPECT_EQ(findKey(t.db, tagField(), "ab"), (std::vector<oid_t>{ab}));
    EXPECT_EQ(findKey(t.db, tagField(), "abc"), (std::vector<oid_t>{abc}));
    EXPECT_TRUE(findKey(t.db, tagField(), "a").empty());
    EXPECT_EQ(findKey(t.db, tagField(), "").size(), 1u);
}

TEST(HashBuckets, NullStringIsStoredAndFoundAsEmpty) {
    HashDb t;
    oid_t o = insertRow(t.db, nullptr, 1);
    EXPECT_EQ(findKey(t.db, tagField(), ""), (std::vector<oid_t>{o}));
    expectSound(t.db);
}

struct Row {
    std::string tag;
    int4 number;
};

// Checks every tag T0 to T(tags - 1) and every number 0 to numbers - 1 against multimaps built
// from the model. Keys that no row holds must find nothing. Both sides are sorted, so the order
// within a chain is not checked here.
void expectModel(dbDatabase& db, const std::map<oid_t, Row>& rows, int tags, int numbers) {
    expectSound(db);
    std::multimap<std::string, oid_t> byTag;
    std::multimap<int4, oid_t> byNumber;
    for (auto& [oid, r] : rows) {
        byTag.emplace(r.tag, oid);
        byNumber.emplace(r.number, oid);
    }
    for (int i = 0; i < tags; i++) {
        std::string tag = "T" + std::to_string(i);
        std::vector<oid_t> found = findKey(db, tagField(), tag.c_str());
        std::sort(found.begin(), found.end());
        std::vector<oid_t> expected;
        for (auto [it, end] = byTag.equal_range(tag); it != end; ++it) expected.push_back(it->second);
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(found, expected) << tag;
    }
    for (int4 n = 0; n < numbers; n++) {
        // The int4 key is passed by address, because lowKey points at the stored bytes of the key.
        std::vector<oid_t> found = findKey(db, numberField(), &n);
        std::sort(found.begin(), found.end());
        std::vector<oid_t> expected;
        for (auto [it, end] = byNumber.equal_range(n); it != end; ++it) expected.push_back(it->second);
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(found, expected) << n;
    }
}

// A damaged file may hold any number where a bucket expects an item: an oid out of
// range or of another kind is an internal error, never a read outside the file.
TEST(HashBuckets, DamagedItemLinksAreInternalErrorsNotWildReads) {
    HashDb h;
    oid_t row = insertRow(h.db, "tag", 7);
    h.db.commit();
    h.db.beginTransaction(dbDatabase::dbExclusiveLock);
    const dbHashHead* head = headOf(h.db, tagField()->hashTable);
    oid_t* entry = nullptr;
    // Scans the (size + 1) / dbHashBucketsPerPage bucket pages until one holds a nonzero bucket,
    // keeping the last nonzero slot of that page. With a single row, only one bucket is set.
    for (int p = 0; entry == nullptr && p < (head->size + 1) / dbHashBucketsPerPage; p++) {
        oid_t* bucket = (oid_t*)h.db.get(head->firstPage + p);
        // Marked as written before the edit below, so the damage counts as a change of this
        // transaction, which the final rollback undoes.
        h.db.markWritten(bucket, dbPageSize);
        for (int b = 0; b < dbHashBucketsPerPage; b++) {
            if (bucket[b] != 0) entry = &bucket[b];
        }
    }
    ASSERT_NE(entry, nullptr);
    // Tries three bad links: an oid far beyond the index, the row's own record oid, and the
    // Metatable oid. For each, the lookup must raise dbException.
    for (oid_t damage : {(oid_t)0x7FFFFFF0, row, (oid_t)dbMetaTableId}) {
        *entry = damage;
        EXPECT_THROW(findKey(h.db, tagField(), "tag"), dbException) << damage;
    }
    h.db.rollback();
}

// An item that links to itself: a chain without end is an internal error too.
TEST(HashBuckets, AChainThatLoopsIsAnInternalErrorNotAnEndlessWalk) {
    HashDb h;
    insertRow(h.db, "tag", 7);
    h.db.commit();
    h.db.beginTransaction(dbDatabase::dbExclusiveLock);
    oid_t* entry = nullptr;
    const dbHashHead* head = headOf(h.db, tagField()->hashTable);
    for (int p = 0; entry == nullptr && p < (head->size + 1) / dbHashBucketsPerPage; p++) {
        oid_t* bucket = (oid_t*)h.db.get(head->firstPage + p);
        h.db.markWritten(bucket, dbPageSize);
        for (int b = 0; b < dbHashBucketsPerPage; b++) {
            if (bucket[b] != 0) entry = &bucket[b];
        }
    }
    ASSERT_NE(entry, nullptr);
    // The head item of the bucket is made to point at itself. Both a lookup and deleteTable walk
    // the chain and are expected to throw rather than spin.
    h.db.markWritten(h.db.get(*entry), sizeof(dbHashItem));
    ((dbHashItem*)h.db.get(*entry))->next = *entry;
    EXPECT_THROW(findKey(h.db, tagField(), "tag"), dbException);
    EXPECT_THROW(h.db.deleteTable(table()), dbException);
    h.db.rollback();
}

TEST(HashModel, MatchesMultimapWithHeavyDuplicates) {
    HashDb t;
    std::map<oid_t, Row> rows;
    std::mt19937 rng(99);
    const int tags = 9, numbers = 25;
    int4 serial = 0;
    for (int batch = 0; batch < 8; batch++) {
        for (int op = 0; op < 500; op++) {
            // A dice roll below 60 (or an empty model) inserts, 60 to 84 removes, and 85 to 99
            // changes both keys of a random row. With 9 tags and 25 numbers over hundreds of rows,
            // chains stay long.
            unsigned dice = rng() % 100;
            if (dice < 60 || rows.empty()) {
                Row r{"T" + std::to_string(rng() % tags), (int4)(rng() % numbers)};
                rows[insertRow(t.db, r.tag.c_str(), r.number, serial++)] = r;
            } else {
                auto it = rows.begin();
                std::advance(it, rng() % rows.size());
                if (dice < 85) {
                    ASSERT_TRUE(t.db.remove(table(), it->first));
                    rows.erase(it);
                } else {
                    Row r{"T" + std::to_string(rng() % tags), (int4)(rng() % numbers)};
                    // row borrows r.tag's buffer, which stays alive until update returns.
                    HashRow row{r.tag.c_str(), r.number, serial++};
                    ASSERT_TRUE(t.db.update(it->first, table(), &row));
                    it->second = r;
                }
            }
        }
        SCOPED_TRACE(testing::Message() << "batch " << batch);
        expectModel(t.db, rows, tags, numbers);
        // Batches 2 and 5 reopen the database instead of committing, and the model must still
        // match afterwards.
        if (batch % 3 == 2) {
            t.reopen();
            expectModel(t.db, rows, tags, numbers);
        } else {
            t.db.commit();
        }
    }
}

// The bucket array grows once the table holds more than twice as many records as
// buckets: to the size that creating the index over that many records would give, in
// new page-aligned pages, with every item moved and equal keys in their order. The
// growth is a change like any other: rolled back, committed, reopened, checked.
TEST(HashGrowth, GrowsWithTheTableAndStaysRightAcrossRollbackCommitAndReopen) {
    HashDb t;
    // 32768 rows still leave 16383 buckets; the single row added after the commit is the one that
    // starts the growth.
    const int initialRows = 2 * 16384;          // the most 16383 buckets hold
    const int tags = 3000;
    std::map<oid_t, Row> rows;
    // Tags repeat every 3000 rows, about 11 rows per tag. number and serial both equal i, so
    // numbers are unique and rise with insertion order.
    auto add = [&](int i) {
        Row r{"T" + std::to_string(i % tags), (int4)i};
        rows[insertRow(t.db, r.tag.c_str(), r.number, i)] = r;
    };
    // Pages made by a growth lie in one page-aligned piece (until a later transaction
    // changes a bucket and so moves that page to a private copy).
    auto expectGeometry = [&](int4 modulus, bool fresh) {
        for (dbFieldDescriptor* fd : {tagField(), numberField()}) {
            const dbHashHead* h = headOf(t.db, fd->hashTable);
            ASSERT_EQ(h->size, modulus) << fd->name;
            offs_t first = t.db.getPos(h->firstPage) & ~dbFlagsMask;
            // fresh means no transaction since the growth has copied a bucket page. Only then are
            // alignment and contiguity checked; the bucket count of both indexes is checked either
            // way.
            if (fresh) {
                EXPECT_EQ(first % dbPageSize, 0u);
            }
            for (int i = 0; fresh && i < (modulus + 1) / dbHashBucketsPerPage; i++) {
                ASSERT_EQ(t.db.getPos(h->firstPage + i), (first + (offs_t)i * dbPageSize) | dbPageKind);
            }
        }
    };
    auto expectFinds = [&] {
        expectSound(t.db);
        // Every tag finds its records, the last inserted first.
        std::map<std::string, std::vector<oid_t>> byTag;
        for (auto& [oid, r] : rows) byTag[r.tag].push_back(oid);
        for (int i = 0; i < tags; i += 97) {
            std::string tag = "T" + std::to_string(i);
            std::vector<oid_t> expected = byTag[tag];
            // Newest first is the same as largest number first, because number is the insertion
            // index.
            std::sort(expected.begin(), expected.end(), [&](oid_t a, oid_t b) {
                return rows[a].number > rows[b].number;     // numbers count the insertions
            });
            ASSERT_EQ(findKey(t.db, tagField(), tag.c_str()), expected) << tag;
        }
        // Each record whose number is a multiple of 211 must be the only hit for its number.
        for (auto& [oid, r] : rows) {
            if (r.number % 211 != 0) continue;
            ASSERT_EQ(findKey(t.db, numberField(), &r.number), std::vector<oid_t>{oid}) << r.number;
        }
    };
    for (int i = 0; i < initialRows; i++) add(i);
    t.db.commit();
    t.db.beginTransaction(dbDatabase::dbExclusiveLock);
    expectGeometry(16383, false);

    // Growth over committed items (their moved links are private copies), rolled back.
    std::map<oid_t, Row> committed = rows;
    // The snapshot taken just above restores the model after the rollback; the one row added here
    // grows both indexes to 65535 buckets.
    add(initialRows);
    expectGeometry(65535, true);
    expectFinds();
    t.db.rollback();
    rows = committed;
    t.db.beginTransaction(dbDatabase::dbExclusiveLock);
    // After the rollback, the old 16383-bucket array is back and must still find every record.
    expectGeometry(16383, false);
    expectFinds();

    // Grown again, with removals after the growth, committed and reopened.
    add(initialRows);
    int removed = 0;
    // Removes one record, then skips 40. The 500 removals span about 500 × 41 = 20500 of the
    // roughly 32769 model rows, so the iterator stays inside the map.
    for (auto it = rows.begin(); it != rows.end() && removed < 500; removed++) {
        ASSERT_TRUE(t.db.remove(table(), it->first));
        it = rows.erase(it);
        std::advance(it, 40);
    }
    // Adds 99 more rows in the same transaction as the growth, and the grown pages are expected to
    // stay one fresh run.
    for (int i = initialRows + 1; i < initialRows + 100; i++) add(i);
    expectGeometry(65535, true);
    expectFinds();
    t.reopen();
    t.db.beginTransaction(dbDatabase::dbExclusiveLock);
    // Nothing has changed a bucket since the committed growth and the reopen, so the pages are
    // checked as still fresh.
    expectGeometry(65535, true);
    expectFinds();
    t.db.commit();
    // Reads the committed file back and runs it through both whole-image checkers, which must
    // report nothing.
    std::vector<byte> image = storage_test::readFile(t.t.path());
    EXPECT_EQ(dbCheckImage(image.data(), image.size()), std::vector<std::string>{});
    EXPECT_EQ(dbCheckIndexes(image.data(), image.size()), std::vector<std::string>{});
}

TEST(HashModel, DeleteTableEmptiesTheBucketsAndKeepsTheHead) {
    HashDb t;
    for (int i = 0; i < 50; i++) insertRow(t.db, "x", i);
    oid_t head = tagField()->hashTable;
    t.db.deleteTable(table());
    // deleteTable keeps the same head oid and only clears its buckets, so used drops to 0.
    EXPECT_EQ(tagField()->hashTable, head);
    EXPECT_EQ(headOf(t.db, head)->used, 0);
    EXPECT_TRUE(findKey(t.db, tagField(), "x").empty());
    expectSound(t.db);
}

}  // namespace

// ---- The checker finds damaged hash indexes ---------------------------------------------


namespace {

TEST(HashCheck, DamagedItemsAndCountsAreReported) {
    // Each damage edits either the head or one item in a copy of the file image; the live database
    // is never changed.
    struct Damage {
        const char* what;
        std::function<void(dbHashHead&, dbHashItem&)> apply;
    } damages[] = {
        {"hash code", [](dbHashHead&, dbHashItem& i) { i.hash += 1; }},
        {"foreign record", [](dbHashHead&, dbHashItem& i) { i.record = 1; }},
        {"used count", [](dbHashHead& h, dbHashItem&) { h.used += 1; }},
        {"null record", [](dbHashHead&, dbHashItem& i) { i.record = 0; }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Uses a new database for each damage, so every image holds just the two rows.
        HashDb t;
        oid_t a = insertRow(t.db, "first", 1);
        insertRow(t.db, "second", 2);
        t.db.commit();
        t.db.beginTransaction(dbDatabase::dbSharedLock);
        dbFieldDescriptor* fd = tagField();
        const dbHashHead* head = headOf(t.db, fd->hashTable);
        size_t n;
        // Recomputes where row a's key hashes: key bytes from the record, dbHashCode modulo the
        // bucket count, then page firstPage + bucket / dbHashBucketsPerPage and slot bucket %
        // dbHashBucketsPerPage. The item read is the first item of that bucket's chain.
        dbIndexKey key(fd->type, (int)fd->storedSize, nullptr, fd->storedOffset);
        const byte* k = key.keyBytes(dbRecordBytes(&t.db, a), &n);
        nat4 bucket = dbHashCode(k, n) % (nat4)head->size;
        oid_t page = head->firstPage + bucket / dbHashBucketsPerPage;
        oid_t item = ((const oid_t*)t.db.get(page))[bucket % dbHashBucketsPerPage];
        // Takes file positions with the flag bits masked off, before the commit; the edits below
        // rely on them still locating the head and the item in the committed image.
        offs_t headPos = t.db.getPos(fd->hashTable) & ~dbFlagsMask;
        offs_t itemPos = t.db.getPos(item) & ~dbFlagsMask;
        t.db.commit();
        std::vector<byte> image = storage_test::readFile(t.t.path());
        // The undamaged image must check clean, so any problem found afterwards comes from the
        // damage.
        EXPECT_TRUE(dbCheckIndexes(image.data(), image.size()).empty());
        damage.apply(*(dbHashHead*)(image.data() + headPos), *(dbHashItem*)(image.data() + itemPos));
        std::vector<std::string> problems = dbCheckIndexes(image.data(), image.size());
        ASSERT_FALSE(problems.empty());
        // The first problem reported must name the damaged index, HashRow.tag.
        EXPECT_NE(problems.front().find("hash index of HashRow.tag"), std::string::npos) << problems.front();
    }
}

}  // namespace
