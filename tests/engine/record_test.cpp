// Storing records: the exact stored bytes, chains after removals, oids from outside
// that are not records of the table, the owner map across rollback and other
// processes' commits, index maintenance on update, refused non-finite keys, cursor
// refresh, and inverse references with cascade delete.
#include "support/data_support.h"
#include "support/storage_support.h"

#include "engine/cursor.h"
#include "engine/record_owners.h"
#include "engine/check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace {

struct Golden {
    bool flag;
    int2 small;
    real8 amount;
    const char* text;
    dbReference<Golden> other;
    dbArray<int4> numbers;
    dbArray<char> bytes;
    dbDateTime when;
    TYPE_DESCRIPTOR(Golden, FIELD(flag), FIELD(small), FIELD(amount), FIELD(text), FIELD(other),
                    FIELD(numbers), FIELD(bytes), FIELD(when));
};

struct Person {
    const char* name;
    int4 age;
    real8 score;
    real4 weight;
    TYPE_DESCRIPTOR(Person, KEY(name, HASHED), KEY(age, INDEXED), KEY(score, INDEXED), KEY(weight, HASHED));
};

struct Pet {
    const char* name;
    TYPE_DESCRIPTOR(Pet, FIELD(name));
};

// Inverse references: a parent's children and each child's parent; a child goes
// with its parent (cascade).
struct Child;
struct Parent {
    const char* name;
    dbArray<dbReference<Child>> children;
    TYPE_DESCRIPTOR(Parent, FIELD(name), RELATION(children, parent));
};
struct Child {
    const char* name;
    dbReference<Parent> parent;
    TYPE_DESCRIPTOR(Child, FIELD(name),
                    dbDescribeMember<decltype(dbSelf::parent)>("parent", KESTO_MEMBER_OFFSET(parent),
                                                               CASCADE_DELETE, "children"));
};

}  // namespace

REGISTER_OWNED(Golden)
REGISTER_OWNED(Person)
REGISTER_OWNED(Pet)
REGISTER_OWNED(Parent)
REGISTER_OWNED(Child)

namespace {

// Holds one test's tables and database. Members are built in declaration order and destroyed in
// reverse, so the registered tables exist before `t` is built and outlive it. `db` is bound only
// after `t` exists.
struct Db {
    dbRegisteredTable<Golden> golden;
    dbRegisteredTable<Person> persons;
    dbRegisteredTable<Pet> pets;
    dbRegisteredTable<Parent> parents;
    dbRegisteredTable<Child> children;
    data_test::TestDb t;
    dbDatabase& db = t.db;
};

// The table descriptors are reached through the record types. Tests pass them to `remove`,
// `update`, `lookupRecord` and the checks.
dbTableDescriptor* personTable() { return Person::getTableDescriptor(); }
dbTableDescriptor* petTable() { return Pet::getTableDescriptor(); }

// Inserts in the calling thread's current transaction and returns the new oid. The default score
// and weight are finite, so only tests that pass their own values meet the refusal of non-finite
// keys.
oid_t addPerson(dbDatabase& db, const char* name, int4 age, real8 score = 1, real4 weight = 60) {
    Person p{name, age, score, weight};
    return db.insert(p).getOid();
}

// Walks the table's record chain in the working image, which holds this transaction's changes too.
// Returns the oids in chain order. Any problem the walk reports becomes a test failure.
std::vector<oid_t> chainOf(dbDatabase& db, dbTableDescriptor* table) {
    std::vector<std::string> problems;
    std::vector<oid_t> oids = dbTableRecords(dbImageView::working(&db), table->tableId, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    return oids;
}

// Runs the support check over one table, its chain and indexes, and fails the test on the first
// problem found.
void expectSound(dbDatabase& db, dbTableDescriptor* table) {
    std::vector<std::string> problems = data_test::checkTable(db, table);
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// Copies the whole stored record, from its first byte through `rec->size` bytes. The copy includes
// the size, next and prev header, so two records can be compared by value.
std::vector<byte> storedBytes(dbDatabase& db, oid_t oid) {
    const dbRecord* rec = db.getRow(oid);
    return std::vector<byte>((const byte*)rec, (const byte*)rec + rec->size);
}

// Grows the vector with zero bytes when the value would pass its end. Any gap left by alignment,
// such as byte 13 between `flag` and `small`, stays zero and must be zero in the stored record
// too.
template <class T>
void put(std::vector<byte>& v, size_t at, T value) {
    if (v.size() < at + sizeof value) v.resize(at + sizeof value, 0);
    std::memcpy(v.data() + at, &value, sizeof value);
}

// ---- Stored form --------------------------------------------------------------------

TEST(RecordBytes, GoldenStoredForm) {
    Db d;
    // Value-initialised, so every field not set below starts at zero or null.
    Golden g{};
    g.flag = true;
    g.small = -2;
    g.amount = 1.5;
    g.text = "ab";
    g.other = dbReference<Golden>(1234);
    const int4 numbers[] = {1, 2, 3};
    g.numbers.assign(numbers, 3);
    const char bytes[] = {0x10, 0x20};
    g.bytes.assign(bytes, 2);
    g.when = dbDateTime(1000000000);
    // The only record of the table so far, so its next and prev links below are both 0.
    oid_t first = d.db.insert(g).getOid();

    // The fixed part ends at 56, and each varying part follows it, aligned to its element size.
    // Worked through: "ab" and its NUL fill 56..58, so the text is size 3 at offset 56. The
    // numbers start at 59, rounded up to 60, and fill 60..71. The bytes fill 72..73. That makes a
    // total size of 74.
    std::vector<byte> expected;
    put<int4>(expected, 0, 74);                 // size
    put<int4>(expected, 4, 0);                  // next
    put<int4>(expected, 8, 0);                  // prev
    put<nat1>(expected, 12, 1);                 // flag
    put<int2>(expected, 14, -2);                // small, aligned to 2
    put<real8>(expected, 16, 1.5);              // amount, aligned to 8
    put<int4>(expected, 24, 3);                 // text {size, offset}
    put<int4>(expected, 28, 56);
    put<int4>(expected, 32, 1234);              // other
    put<int4>(expected, 36, 3);                 // numbers {count, offset}
    put<int4>(expected, 40, 60);                // 59 aligned to 4
    put<int4>(expected, 44, 2);                 // bytes {count, offset}
    put<int4>(expected, 48, 72);
    put<int4>(expected, 52, 1000000000);        // when.stamp
    put<char>(expected, 56, 'a');
    put<char>(expected, 57, 'b');
    put<char>(expected, 58, 0);
    put<int4>(expected, 60, 1);
    put<int4>(expected, 64, 2);
    put<int4>(expected, 68, 3);
    put<nat1>(expected, 72, 0x10);
    put<nat1>(expected, 73, 0x20);
    EXPECT_EQ(storedBytes(d.db, first), expected);

    // A null string is one NUL of size 1; empty arrays take no bytes.
    Golden empty{};
    // Inserted after the first record, so it is appended to the chain behind it.
    oid_t second = d.db.insert(empty).getOid();
    std::vector<byte> bytes2 = storedBytes(d.db, second);
    // The record must reach at least offset 56, where the null text's single NUL is read.
    ASSERT_GE(bytes2.size(), 57u);
    dbVarying text;
    std::memcpy(&text, bytes2.data() + 24, sizeof text);
    EXPECT_EQ(text.size, 1);
    EXPECT_EQ(text.offs, 56);
    EXPECT_EQ(bytes2[56], 0);
    dbVarying nums;
    std::memcpy(&nums, bytes2.data() + 36, sizeof nums);
    EXPECT_EQ(nums.size, 0);
    // The second insert linked the two records both ways: the first's next is the second, and the
    // second's prev is the first.
    EXPECT_EQ(((const dbRecord*)d.db.getRow(first))->next, (int4)second);
    EXPECT_EQ(((const dbRecord*)d.db.getRow(second))->prev, (int4)first);
}

// A fetched text is not copied out. The cursor's pointer must lie within the stored record,
// between its first byte and its size.
TEST(RecordBytes, FetchedStringsPointIntoTheFileAndNullReadsEmpty) {
    Db d;
    Golden g{};
    g.text = "hello";
    oid_t a = d.db.insert(g).getOid();
    Golden n{};
    oid_t b = d.db.insert(n).getOid();
    dbCursor<Golden> c;
    c.setCurrent(dbReference<Golden>(a));
    const byte* rec = (const byte*)d.db.getRow(a);
    EXPECT_STREQ(c->text, "hello");
    EXPECT_GE((const byte*)c->text, rec);
    EXPECT_LT((const byte*)c->text, rec + ((const dbRecord*)rec)->size);
    c.setCurrent(dbReference<Golden>(b));
    // A null text stored as a single NUL comes back as a non-null empty string.
    ASSERT_NE(c->text, nullptr);
    EXPECT_STREQ(c->text, "");
}

// ---- Chains -------------------------------------------------------------------------

TEST(RecordChain, RemoveFirstMiddleLastAndOnly) {
    // Each case names how many records are inserted and the index, into `oids`, of the one
    // removed.
    struct Case {
        const char* what;
        int count;
        int removed;
    } cases[] = {{"first", 3, 0}, {"middle", 3, 1}, {"last", 3, 2}, {"only", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Db d;
        std::vector<oid_t> oids;
        // The ages are 0..count-1 and the records are committed before the removal, so the removal
        // changes a committed chain.
        for (int i = 0; i < c.count; i++) oids.push_back(addPerson(d.db, "p", i));
        d.db.commit();
        ASSERT_TRUE(d.db.remove(personTable(), oids[c.removed]));
        oids.erase(oids.begin() + c.removed);
        EXPECT_EQ(chainOf(d.db, personTable()), oids);
        // The table's definition row, reached by its tableId, keeps the row count and the first
        // and last links. All three must follow the removal; an empty table has 0 for both links.
        const dbTable* row = (const dbTable*)d.db.getRow(personTable()->tableId);
        EXPECT_EQ(row->nRows, (int4)oids.size());
        EXPECT_EQ(row->firstRow, oids.empty() ? 0 : (int4)oids.front());
        EXPECT_EQ(row->lastRow, oids.empty() ? 0 : (int4)oids.back());
        if (!oids.empty()) {
            // The new last record must end the chain, even when it was the middle one before.
            EXPECT_EQ(d.db.getRow(oids.back())->next, 0);
        }
        expectSound(d.db, personTable());
        d.db.commit();
        // After the commit, the whole file image up to the header's size must check clean.
        std::vector<std::string> image = dbCheckImage(d.db.baseAddr, (size_t)(nat4)d.db.header->size);
        EXPECT_TRUE(image.empty()) << image.front();
    }
}

// A table row whose last-row link names no live record (a damaged file) makes the
// next insert an internal error; it never writes the link elsewhere (the header).
TEST(RecordChain, DamagedLastRowLinkIsAnInternalErrorNotAWildWrite) {
    Db d;
    addPerson(d.db, "p", 1);
    d.db.commit();
    // Out of range; a bitmap page; an unused entry (position 0: the header).
    for (oid_t link : {(oid_t)0x7FFFFFF0, dbBitmapId, (oid_t)d.db.currIndexSize + 5}) {
        SCOPED_TRACE(link);
        d.db.beginTransaction(dbDatabase::dbExclusiveLock);
        dbTable* row = (dbTable*)d.db.getRow(personTable()->tableId);
        d.db.markWritten(row, sizeof *row);
        row->lastRow = (int4)link;
        // A copy of the header taken before the insert. The failed insert must leave its curr and
        // size as they were.
        const dbHeader before = *d.db.header;
        EXPECT_THROW(addPerson(d.db, "q", 3), dbException);
        EXPECT_EQ(d.db.header->curr, before.curr);
        EXPECT_EQ(d.db.header->size, before.size);
        d.db.rollback();
    }
}

// ---- Oids from outside ----------------------------------------------------------------

TEST(RecordOutsideOid, NotARecordOfTheTableIsNotFoundAndChangesNothing) {
    // Two persons, a pet, and a third person removed before the commit, so its oid is released.
    Db d;
    oid_t alice = addPerson(d.db, "alice", 30);
    oid_t bob = addPerson(d.db, "bob", 40);
    Pet pet{"rex"};
    oid_t rex = d.db.insert(pet).getOid();
    oid_t gone = addPerson(d.db, "gone", 1);
    ASSERT_TRUE(d.db.remove(personTable(), gone));
    d.db.commit();
    // The exclusive lock is taken because update and remove are among the calls tried.
    d.db.beginTransaction(dbDatabase::dbExclusiveLock);
    struct Case {
        const char* what;
        oid_t oid;
    } cases[] = {
        {"null", 0},
        {"out of range", (oid_t)d.db.currIndexSize + 10},
        {"far out of range", 0xFFFFFFFFu},
        {"released", gone},
        {"other table", rex},
        {"definition row", personTable()->tableId},
        {"metatable", dbMetaTableId},
        {"bitmap page", dbBitmapId},
        {"hash head", data_test::fieldOf(personTable(), "name")->hashTable},
        {"tree root", data_test::fieldOf(personTable(), "age")->tTree},
    };
    // Every access path must refuse the oid: lookup gives null, and update, remove and fetch
    // return false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(d.db.lookupRecord(c.oid, personTable()), nullptr);
        Person p{"mallory", 99, 1, 1};
        EXPECT_FALSE(d.db.update(c.oid, personTable(), &p));
        EXPECT_FALSE(d.db.remove(personTable(), c.oid));
        Person out{};
        EXPECT_FALSE(d.db.fetchRecord(personTable(), c.oid, &out));
        // The null oid is left out here. Any other oid set as a cursor's current record must leave
        // the cursor empty, with no selection.
        if (c.oid != 0) {
            dbCursor<Person> cursor(dbCursorForUpdate);
            cursor.setCurrent(dbReference<Person>(c.oid));
            EXPECT_EQ(cursor.selectionCount(), 0u);
            EXPECT_TRUE(cursor.isEmpty());
        }
    }
    // Nothing was changed by the refused calls: both chains are exactly as they were built.
    EXPECT_EQ(chainOf(d.db, personTable()), (std::vector<oid_t>{alice, bob}));
    EXPECT_EQ(chainOf(d.db, petTable()), (std::vector<oid_t>{rex}));
    expectSound(d.db, personTable());
}

TEST(RecordOutsideOid, MalformedStoredRecordIsNotFetched) {
    Db d;
    oid_t a = addPerson(d.db, "alice", 30);
    // The name's offset is made to point past the end of the record.
    dbVarying v{6, 4000};
    // The bytes are written at the name field's stored offset through the record opened for
    // update. The test's rollback then drops the damage.
    std::memcpy((byte*)d.db.getRecordForUpdate(a) + data_test::fieldOf(personTable(), "name")->storedOffset,
                &v, sizeof v);
    Person out{};
    EXPECT_FALSE(d.db.fetchRecord(personTable(), a, &out));
    d.db.rollback();
}

TEST(RecordOwnerMap, RollbackRestoresOwnersOfReusedOids) {
    Db d;
    oid_t alice = addPerson(d.db, "alice", 30);
    d.db.commit();
    // Removed, then its oid reused by a pet, then all rolled back.
    ASSERT_TRUE(d.db.remove(personTable(), alice));
    Pet pet{"rex"};
    oid_t rex = d.db.insert(pet).getOid();
    EXPECT_EQ(rex, alice);
    EXPECT_NE(d.db.lookupRecord(rex, petTable()), nullptr);
    EXPECT_EQ(d.db.lookupRecord(alice, personTable()), nullptr);
    // The rollback must give the oid back to Person. This is checked in a new shared transaction.
    d.db.rollback();
    d.db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_NE(d.db.lookupRecord(alice, personTable()), nullptr);
    EXPECT_EQ(d.db.lookupRecord(alice, petTable()), nullptr);
    d.db.commit();
    // A committed change stays.
    oid_t bob = addPerson(d.db, "bob", 40);
    d.db.commit();
    d.db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_NE(d.db.lookupRecord(bob, personTable()), nullptr);
    d.db.commit();
}

// A reader reads the owner map without its mutex while it holds its lock; what
// another thread did in between two of its transactions is seen all the same.
TEST(RecordOwnerMap, AnotherThreadsRollbackAndCommitAreSeenByTheNextTransaction) {
    Db d;
    oid_t alice = addPerson(d.db, "alice", 30);
    d.db.commit();
    // Runs on its own thread with its own attached context: it removes alice, reuses her oid for a
    // pet, then commits or rolls back as `keep` says. The thread is joined before the caller's
    // next transaction begins.
    auto reuseAliceForAPet = [&](bool keep) {
        std::thread other([&] {
            d.db.attach();
            EXPECT_TRUE(d.db.remove(personTable(), alice));
            Pet pet{"rex"};
            EXPECT_EQ(d.db.insert(pet).getOid(), alice);
            if (keep) d.db.commit(); else d.db.rollback();
            d.db.detach();
        });
        other.join();
    };
    // The first round rolls back, so alice is still a person at the start of the second round. The
    // second round commits, so after the loop her oid names a pet.
    for (bool keep : {false, true}) {
        d.db.beginTransaction(dbDatabase::dbSharedLock);
        ASSERT_NE(d.db.lookupRecord(alice, personTable()), nullptr);
        ASSERT_NE(d.db.lookupRecord(alice, personTable()), nullptr);   // the lock-free read
        d.db.commit();
        reuseAliceForAPet(keep);
    }
    d.db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(d.db.lookupRecord(alice, personTable()), nullptr);
    EXPECT_NE(d.db.lookupRecord(alice, petTable()), nullptr);
    d.db.commit();
}

TEST(RecordOwnerMapProcess, AnotherProcessCommitIsSeen) {
    Db d;
    oid_t alice = addPerson(d.db, "alice", 30);
    d.db.commit();
    d.db.beginTransaction(dbDatabase::dbSharedLock);
    ASSERT_NE(d.db.lookupRecord(alice, personTable()), nullptr);
    d.db.commit();
    std::string path = d.t.path();
    // Runs the lambda in a child process, and its return value becomes the status. Each nonzero
    // value names the step that failed: 1 open, 2 remove, 3 the oid not reused.
    int status = storage_test::runChild([&] {
        // The descriptors are bound to the parent's database object: bind them anew.
        for (dbTableDescriptor* t = dbTableDescriptor::chain; t != nullptr; t = t->next) {
            t->db = nullptr;
            t->tableId = 0;
        }
        dbDatabase other;
        if (!other.open("data", path.c_str())) return 1;
        if (!other.remove(personTable(), alice)) return 2;
        Pet pet{"rex"};
        if (other.insert(pet).getOid() != alice) return 3;
        other.commit();
        other.close();
        return 0;
    });
    // The child must have committed before the parent starts its next transaction.
    ASSERT_EQ(status, 0);
    d.db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(d.db.lookupRecord(alice, personTable()), nullptr);
    EXPECT_NE(d.db.lookupRecord(alice, petTable()), nullptr);
    d.db.commit();
}

// ---- Update ---------------------------------------------------------------------------

TEST(RecordUpdate, SameTransactionUpdateInPlaceKeepsStringsRight) {
    Db d;
    oid_t a = addPerson(d.db, "alice", 30);
    dbCursor<Person> c(dbCursorForUpdate);
    c.setCurrent(dbReference<Person>(a));
    // The record was inserted in this same transaction, and the test expects the update to rewrite
    // it where it lies: same position before and after.
    offs_t before = d.db.getPos(a);
    c->age = 31;              // c->name points into the stored record itself
    c.update();
    EXPECT_EQ(d.db.getPos(a), before);
    // The name still reads "alice" after an update that rewrote the very bytes `c->name` points
    // into.
    EXPECT_STREQ(c->name, "alice");
    EXPECT_EQ(c->age, 31);
    expectSound(d.db, personTable());
}

TEST(RecordUpdate, ChangedIndexedFieldMovesUnchangedOneStaysUntouched) {
    Db d;
    oid_t a = addPerson(d.db, "alice", 30);
    addPerson(d.db, "bob", 40);
    d.db.commit();
    dbCursor<Person> c(dbCursorForUpdate);
    c.setCurrent(dbReference<Person>(a));
    dbFieldDescriptor* age = data_test::fieldOf(personTable(), "age");
    // The root oid kept in the age field's tree head, read before the update.
    oid_t ageRoot = *(const oid_t*)d.db.get(age->tTree);
    c->name = "alicia";
    c.update();
    // The age tree was not touched in this transaction.
    EXPECT_TRUE(d.db.isCommittedCopy(ageRoot));
    EXPECT_TRUE(d.db.isCommittedCopy(age->tTree));
    expectSound(d.db, personTable());
    dbCursor<Person> byName;
    // The hashed name index moved with the record: the new name is found and the old one is not.
    EXPECT_EQ(byName.select("name = 'alicia'"), 1u);
    EXPECT_EQ(byName.select("name = 'alice'"), 0u);
}

TEST(RecordUpdate, NonFiniteIndexedRealsAreRefusedAndNothingIsStored) {
    Db d;
    oid_t a = addPerson(d.db, "alice", 30);
    d.db.commit();
    // NaN and both infinities in the indexed `score` must be refused on insert and on an update of
    // alice.
    const real8 bad8[] = {NAN, INFINITY, -INFINITY};
    for (real8 v : bad8) {
        Person p{"x", 1, v, 1};
        EXPECT_THROW(d.db.insert(p), dbException);
        EXPECT_THROW(d.db.update(a, personTable(), &p), dbException);
    }
    // A NaN in `weight`, a hashed real4, is refused too.
    Person p{"x", 1, 1, NAN};
    EXPECT_THROW(d.db.insert(p), dbException);
    // None of the refused calls left anything behind: the chain holds only alice, and her score is
    // still 1.
    EXPECT_EQ(chainOf(d.db, personTable()), (std::vector<oid_t>{a}));
    dbCursor<Person> c;
    c.setCurrent(dbReference<Person>(a));
    EXPECT_EQ(c->score, 1);
    expectSound(d.db, personTable());
}

// ---- Cursors of the thread ---------------------------------------------------------------

TEST(RecordCursors, UpdateReloadsOtherCursorsRemoveForgetsThem) {
    Db d;
    oid_t a = addPerson(d.db, "alice", 30);
    // Two update cursors of the same thread on one record.
    dbCursor<Person> writer(dbCursorForUpdate), reader(dbCursorForUpdate);
    writer.setCurrent(dbReference<Person>(a));
    reader.setCurrent(dbReference<Person>(a));
    writer->age = 77;
    writer.update();
    // The reader shows the writer's update without being set again.
    EXPECT_EQ(reader->age, 77);
    writer.remove();
    // After the writer removes the record, the other cursor is empty and a `get` on it throws.
    EXPECT_TRUE(reader.isEmpty());
    EXPECT_THROW(reader.get(), dbException);
}

// ---- Inverse references -----------------------------------------------------------------

TEST(RecordInverse, ChildrenFollowTheirParentAndGoWithIt) {
    Db d;
    Parent p{"p", {}};
    Parent q{"q", {}};
    oid_t po = d.db.insert(p).getOid();
    oid_t qo = d.db.insert(q).getOid();
    // Both children name p, and inserting them fills p's array in insertion order.
    Child c1{"c1", dbReference<Parent>(po)};
    Child c2{"c2", dbReference<Parent>(po)};
    oid_t c1o = d.db.insert(c1).getOid();
    oid_t c2o = d.db.insert(c2).getOid();

    // Reads a parent's children array in stored order through a fresh cursor.
    auto childrenOf = [&](oid_t parent) {
        dbCursor<Parent> c;
        c.setCurrent(dbReference<Parent>(parent));
        std::vector<oid_t> oids;
        for (int i = 0; i < c->children.size(); i++) oids.push_back(c->children[i].getOid());
        return oids;
    };
    EXPECT_EQ(childrenOf(po), (std::vector<oid_t>{c1o, c2o}));

    // Moving a child moves it between the arrays.
    Child moved{"c2", dbReference<Parent>(qo)};
    // Changing c2's parent takes it out of p's array and appends it to q's.
    ASSERT_TRUE(d.db.update(c2o, Child::getTableDescriptor(), &moved));
    EXPECT_EQ(childrenOf(po), (std::vector<oid_t>{c1o}));
    EXPECT_EQ(childrenOf(qo), (std::vector<oid_t>{c2o}));

    // Removing a parent removes its children (cascade).
    ASSERT_TRUE(d.db.remove(Parent::getTableDescriptor(), po));
    EXPECT_EQ(d.db.lookupRecord(c1o, Child::getTableDescriptor()), nullptr);
    EXPECT_NE(d.db.lookupRecord(c2o, Child::getTableDescriptor()), nullptr);

    // Removing a child takes it out of its parent's array.
    ASSERT_TRUE(d.db.remove(Child::getTableDescriptor(), c2o));
    EXPECT_TRUE(childrenOf(qo).empty());
}

TEST(RecordDeleteTable, EmptiesChainIndexesAndOwners) {
    Db d;
    std::vector<oid_t> oids;
    // Twenty persons are committed first, so `deleteTable` works on a committed chain and indexes.
    for (int i = 0; i < 20; i++) oids.push_back(addPerson(d.db, "p", i));
    d.db.commit();
    d.db.deleteTable(personTable());
    EXPECT_TRUE(chainOf(d.db, personTable()).empty());
    // Every former oid is refused as a Person once the table is deleted.
    for (oid_t o : oids) EXPECT_EQ(d.db.lookupRecord(o, personTable()), nullptr);
    expectSound(d.db, personTable());
    d.db.commit();
    // After the commit, the whole file image must still check clean.
    std::vector<std::string> image = dbCheckImage(d.db.baseAddr, (size_t)(nat4)d.db.header->size);
    EXPECT_TRUE(image.empty()) << image.front();
}

}  // namespace
