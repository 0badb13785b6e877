/*
 * Checks how opening a file reconciles the stored table definitions with the record types the
 * program registers. It covers creating a new file, converting rows when fields are added, removed
 * or change number type, building or keeping indexes, and refusing schema changes while another
 * process holds the file open. Each test registers descriptors in a Tables scope, opens through
 * openWith, and reads raw definition and record rows with getRow inside a transaction. insertRow
 * appends packed records by hand so that rollback and crash recovery of the tail link can be
 * watched, and runChild runs a second process whose exit status carries its verdict. After each
 * close, checkFile must report no problems.
 */
#include "support/storage_support.h"
#include "engine/record_macros.h"
#include "engine/ttree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace storage_test;

namespace {

// Versions of one table "Person" as a program may declare it over time.
struct PersonV1 {
    // Two rows are written in this layout by makeV1File; each of the other Person types below
    // differs from it in one respect.
    int4 id;
    const char* name;
    int4 amount;
    TYPE_DESCRIPTOR(PersonV1, FIELD(id), FIELD(name), FIELD(amount));
};
// V1 with two trailing fields, one integer and one string, which a conversion must fill with zero
// and the empty string.
struct PersonAdded {
    int4 id;
    const char* name;
    int4 amount;
    int4 extra;
    const char* note;
    TYPE_DESCRIPTOR(PersonAdded, FIELD(id), FIELD(name), FIELD(amount), FIELD(extra), FIELD(note));
};
// V1 without amount, so opening a V1 file with it succeeds only when missing fields may be
// dropped.
struct PersonRemoved {
    int4 id;
    const char* name;
    TYPE_DESCRIPTOR(PersonRemoved, FIELD(id), FIELD(name));
};
// V1 with amount as real8, so rows are converted between integer and real by value in both
// directions.
struct PersonReal {
    int4 id;
    const char* name;
    real8 amount;
    TYPE_DESCRIPTOR(PersonReal, FIELD(id), FIELD(name), FIELD(amount));
};
// Same fields as V1; only the indexes differ: a hash on name and a T-tree on amount.
struct PersonIndexed {
    int4 id;
    const char* name;
    int4 amount;
    TYPE_DESCRIPTOR(PersonIndexed, FIELD(id), KEY(name, HASHED), KEY(amount, INDEXED));
};
// A second table, used to check the order of rows in the meta table.
struct Branch {
    const char* code;
    TYPE_DESCRIPTOR(Branch, FIELD(code));
};

// Registers descriptors for the scope (and only them).
class Tables {
  public:
    // The descriptor is built from sizeof(T) and T's describeFields, and the list owns it, so the
    // returned pointer stays valid until the Tables object ends.
    template <class T>
    dbTableDescriptor* add(const char* name) {
        list.emplace_back(new dbTableDescriptor(name, nullptr, sizeof(T), &T::describeFields));
        return list.back().get();
    }
  private:
    dbRegistrationScope scope;    // declared first: the descriptors go before it ends
    std::vector<std::unique_ptr<dbTableDescriptor>> list;
};

// Appends a record to its table inside the running exclusive transaction.
oid_t insertRow(dbDatabase& db, dbTableDescriptor* table, const void* record) {
    // The packed size covers the fixed part and the string data. A fresh id is then bound to newly
    // allocated space with setPos before the bytes are written there.
    size_t size = table->packedSize(record);
    oid_t oid = db.allocateIds(1);
    offs_t pos = db.allocate((offs_t)size);
    db.setPos(oid, pos);
    // Packs straight into the mapped file at the record's offset; the engine's insert path is
    // bypassed, so no index is updated.
    table->pack(db.baseAddr + pos, record, size);
    // A table's definition row heads a doubly linked chain of its records through firstRow,
    // lastRow and each record's prev and next.
    dbTable* t = (dbTable*)db.getRecordForUpdate(table->tableId);
    dbRecord* rec = db.getRow(oid);
    // The new record becomes the tail: no successor, and the old last record as its predecessor.
    rec->next = 0;
    rec->prev = t->lastRow;
    if (t->lastRow != 0) {
        dbRecord* tail = db.getRow((oid_t)t->lastRow);
        // The old tail's next is changed in place, and markWritten comes before that change. The
        // rollback and crash tests check that this link goes back to 0 when the append does not
        // commit.
        db.markWritten(tail, sizeof *tail);
        tail->next = (int4)oid;
    } else {
        // Empty table: the new record is both first and last.
        t->firstRow = (int4)oid;
    }
    t->lastRow = (int4)oid;
    t->nRows += 1;
    return oid;
}

template <class T>
T fetchRow(dbDatabase& db, dbTableDescriptor* table, oid_t oid) {
    // Value-initialised, so any field that fetch leaves alone reads as zero.
    T record{};
    table->fetch(&record, (const byte*)db.getRow(oid));
    return record;
}

bool openWith(dbDatabase& db, const std::string& path, bool dropMissing = true) {
    // Must be set before open: whether a stored field missing from the program's type may be
    // dropped is decided during open.
    db.setDropMissingFields(dropMissing);
    return db.open("schema", path.c_str(), 20);
}

// A new file gets one meta-table row per registered table, with ids at or above dbFirstUserId.
// Reopening it with the same types must leave every byte of the file unchanged.
TEST(Schema, NewDatabaseGetsOneRowPerTableAndReopeningChangesNothing) {
    TempDir dir;
    std::string path = dir.file("s.tiv");
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    dbTableDescriptor* branch = tables.add<Branch>("Branch");
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openWith(*db, path));
        EXPECT_NE(person->tableId, 0u);
        EXPECT_NE(branch->tableId, 0u);
        EXPECT_EQ(db->findTable("Person"), person);
        db->startTransaction(dbDatabase::dbSharedLock);
        // The meta table's own row is a dbTable whose records are the definition rows of the user
        // tables.
        const dbTable* meta = (const dbTable*)db->getRow(dbMetaTableId);
        EXPECT_EQ(meta->nRows, 2);
        // The last registered table is first on the static list, so it comes first.
        EXPECT_EQ((oid_t)meta->firstRow, branch->tableId);
        EXPECT_EQ((oid_t)meta->lastRow, person->tableId);
        EXPECT_GE(branch->tableId, dbFirstUserId);
        db->commit();
        db->close();
        // Closing resets the descriptor's tableId to 0.
        EXPECT_EQ(person->tableId, 0u);
    }
    // Byte snapshot, compared after an open and close with identical types.
    std::vector<byte> before = readFile(path);
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openWith(*db, path));
        db->close();
    }
    EXPECT_EQ(readFile(path), before);
}

// One committed append, then three appends that are rolled back. The committed record's next link
// must return to 0, the table row must show one record again, and the three oids must become free.
TEST(Schema, TailLinkOfARolledBackAppendIsUndone) {
    TempDir dir;
    std::string path = dir.file("tail.tiv");
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    PersonV1 p{1, "first", 10};
    oid_t first = insertRow(*db, person, &p);
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t added[3];
    for (int i = 0; i < 3; i++) {
        p.id = 2 + i;
        added[i] = insertRow(*db, person, &p);
    }
    // Before the rollback, the in-place link to the first uncommitted record is visible.
    EXPECT_EQ(db->getRow(first)->next, (int4)added[0]);   // written in place
    db->rollback();
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(db->getRow(first)->next, 0);
    const dbTable* t = (const dbTable*)db->getRow(person->tableId);
    EXPECT_EQ(t->nRows, 1);
    EXPECT_EQ((oid_t)t->lastRow, first);
    db->commit();
    db->startTransaction(dbDatabase::dbExclusiveLock);
    // The next append gets the first rolled-back oid again.
    EXPECT_EQ(insertRow(*db, person, &p), added[0]);          // the oids are free again
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// A writer that dies after appending leaves the committed last record linking to its
// uncommitted record (the link is written in place); the reopen ends the chain again.
TEST(SchemaProcess, TailLinkOfACrashedAppendIsUndoneAtReopen) {
    TempDir dir;
    std::string path = dir.file("tailcrash.tiv");
    oid_t first = 0;
    {
        Tables tables;
        dbTableDescriptor* person = tables.add<PersonV1>("Person");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openWith(*db, path));
        db->startTransaction(dbDatabase::dbExclusiveLock);
        PersonV1 p{1, "first", 10};
        first = insertRow(*db, person, &p);
        db->commit();
        db->close();
    }
    // The child appends without committing, confirms the in-place link, and then ends abruptly.
    // The return values 3 and 4 tell which step failed, and only 77 means it reached the crash.
    int rc = runChild([&] {
        Tables tables;
        dbTableDescriptor* person = tables.add<PersonV1>("Person");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        if (!openWith(*db, path)) return 3;
        db->startTransaction(dbDatabase::dbExclusiveLock);
        PersonV1 p{2, "lost", 20};
        oid_t added = insertRow(*db, person, &p);
        if (db->getRow(first)->next != (int4)added) return 4;
        // _exit runs no destructors and no close, so the open transaction is left uncommitted in
        // the file.
        _exit(77);
    });
    ASSERT_EQ(rc, 77);
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    // This open must recover the file, cutting the chain after the committed record again.
    ASSERT_TRUE(openWith(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(db->getRow(first)->next, 0);
    const dbTable* t = (const dbTable*)db->getRow(person->tableId);
    EXPECT_EQ(t->nRows, 1);
    EXPECT_EQ((oid_t)t->lastRow, first);
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// Builds a file with two Person rows in the V1 layout.
void makeV1File(const std::string& path, bool withRows = true) {
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    // With withRows false the Person table is defined but holds no records.
    if (withRows) {
        db->startTransaction(dbDatabase::dbExclusiveLock);
        // The second row has a null name, which reads back as an empty string after conversion.
        PersonV1 a{1, "Alice", 7}, b{2, nullptr, -9};
        insertRow(*db, person, &a);
        insertRow(*db, person, &b);
        db->commit();
    }
    db->close();
}

// Opening a V1 file with PersonAdded converts both rows, and the stored definition then matches
// the new type.
TEST(Schema, AddedFieldsAreZeroOrEmptyAndOthersKeepTheirValues) {
    TempDir dir;
    std::string path = dir.file("add.tiv");
    makeV1File(path);
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonAdded>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    const dbTable* t = (const dbTable*)db->getRow(person->tableId);
    ASSERT_EQ(t->nRows, 2);
    // equal compares the descriptor with the stored definition row, so true shows the definition
    // was rewritten.
    EXPECT_TRUE(person->equal(t));
    PersonAdded a = fetchRow<PersonAdded>(*db, person, (oid_t)t->firstRow);
    EXPECT_EQ(a.id, 1);
    EXPECT_STREQ(a.name, "Alice");
    EXPECT_EQ(a.amount, 7);
    EXPECT_EQ(a.extra, 0);
    EXPECT_STREQ(a.note, "");
    PersonAdded b = fetchRow<PersonAdded>(*db, person, (oid_t)t->lastRow);
    EXPECT_EQ(b.amount, -9);
    // The null name stored by makeV1File comes back as an empty string, not a null pointer.
    EXPECT_STREQ(b.name, "");
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

TEST(Schema, RemovedFieldIsDroppedOnlyWhenAllowed) {
    TempDir dir;
    std::string path = dir.file("remove.tiv");
    makeV1File(path);
    std::vector<byte> original = readFile(path);
    {
        Tables tables;
        tables.add<PersonRemoved>("Person");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        // With dropping forbidden, the open throws instead of returning false; the catch expects
        // error code 0, and the file must stay closed.
        try {
            openWith(*db, path, false);
            ADD_FAILURE() << "open succeeded";
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), 0);
        }
        EXPECT_FALSE(db->isOpen());
    }
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonRemoved>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    // With dropping allowed, the same open converts the rows to the shorter layout.
    ASSERT_TRUE(openWith(*db, path, true));
    db->startTransaction(dbDatabase::dbSharedLock);
    const dbTable* t = (const dbTable*)db->getRow(person->tableId);
    PersonRemoved a = fetchRow<PersonRemoved>(*db, person, (oid_t)t->firstRow);
    EXPECT_EQ(a.id, 1);
    EXPECT_STREQ(a.name, "Alice");
    // The converted record holds PersonRemoved's fixed part plus six bytes, the length of "Alice"
    // with its terminating zero, so nothing of the dropped amount is kept.
    EXPECT_EQ(db->getRow((oid_t)t->firstRow)->size, (int4)person->fixedSize + 6);
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// Integer to real and back: 7 becomes 7.0, and the real rows -7.9 and 7.9 become -7 and 7 when
// reopened with V1.
TEST(Schema, NumbersAreConvertedByValue) {
    TempDir dir;
    std::string path = dir.file("real.tiv");
    makeV1File(path);
    {
        Tables tables;
        dbTableDescriptor* person = tables.add<PersonReal>("Person");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openWith(*db, path));
        db->startTransaction(dbDatabase::dbExclusiveLock);
        const dbTable* t = (const dbTable*)db->getRow(person->tableId);
        PersonReal a = fetchRow<PersonReal>(*db, person, (oid_t)t->firstRow);
        EXPECT_EQ(a.amount, 7.0);
        PersonReal c{3, "Carol", -7.9};
        insertRow(*db, person, &c);
        PersonReal d{4, "Dan", 7.9};
        insertRow(*db, person, &d);
        db->commit();
        db->close();
    }
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    const dbTable* t = (const dbTable*)db->getRow(person->tableId);
    std::vector<int4> amounts;
    // Walks the chain from firstRow through next until 0, in insertion order: Alice, the null-name
    // row, Carol, Dan.
    for (oid_t oid = (oid_t)t->firstRow; oid != 0; oid = (oid_t)db->getRow(oid)->next) {
        amounts.push_back(fetchRow<PersonV1>(*db, person, oid).amount);
    }
    EXPECT_EQ(amounts, (std::vector<int4>{7, -9, -7, 7}));    // truncated toward zero
    db->commit();
    db->close();
}

// With no records to convert, opening with PersonAdded only replaces the stored definition.
TEST(Schema, EmptyTableOnlyGetsItsDefinitionRewritten) {
    TempDir dir;
    std::string path = dir.file("empty.tiv");
    makeV1File(path, false);
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonAdded>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_TRUE(person->equal((const dbTable*)db->getRow(person->tableId)));
    db->commit();
    db->close();
}

// While this process holds the file open with V1, a child that opens with PersonAdded must fail
// with the exact message. The file bytes and this process's user count must stay unchanged.
TEST(SchemaProcess, SecondOpenerWithAChangedTypeIsRefused) {
    TempDir dir;
    std::string path = dir.file("second.tiv");
    makeV1File(path);
    Tables tables;
    tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    std::vector<byte> before = readFile(path);
    int rc = runChild([&] {
        Tables other;
        other.add<PersonAdded>("Person");
        std::unique_ptr<dbDatabase> second(newProgramDatabase());
        // stderr is captured so the exact refusal message can be compared; the child returns 0
        // only when the open failed with that message.
        testing::internal::CaptureStderr();
        bool ok = openWith(*second, path);
        std::string err = testing::internal::GetCapturedStderr();
        return !ok && err == "Incompatible class definition in application\n" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(db->getUserCount(), 1);
    db->close();
    EXPECT_EQ(readFile(path), before);     // the refused opener changed nothing
}

// A crash in the middle of a conversion leaves the old committed state.
TEST(SchemaProcess, CrashDuringConversionKeepsTheOldTable) {
    TempDir dir;
    std::string path = dir.file("convcrash.tiv");
    makeV1File(path);
    // The child starts a V1-to-PersonAdded conversion with a crash set after the first flush. The
    // parent expects exit status 77, so reaching return 1 means the crash point was never hit.
    int rc = runChild([&] {
        Tables tables;
        tables.add<PersonAdded>("Person");
        FaultEnv env;
        env.crashAt = dbDatabase::crashAfterFirstFlush;
        EnvScope scope(&env);
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        openWith(*db, path);
        return 1;
    });
    EXPECT_EQ(rc, 77);
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    // Reopening with V1 must find the old definition, both rows and their values.
    ASSERT_TRUE(openWith(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    const dbTable* t = (const dbTable*)db->getRow(person->tableId);
    EXPECT_TRUE(person->equal(t));
    EXPECT_EQ(t->nRows, 2);
    PersonV1 a = fetchRow<PersonV1>(*db, person, (oid_t)t->firstRow);
    EXPECT_STREQ(a.name, "Alice");
    EXPECT_EQ(a.amount, 7);
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// For each field, builds a check target from its stored size, offset and comparator. It then
// checks whichever T-tree or hash index the field has, and an empty result means every checked
// index is consistent.
std::vector<std::string> indexProblems(dbDatabase& db, dbTableDescriptor* table) {
    std::vector<std::string> problems;
    for (dbFieldDescriptor* fd = table->firstField; fd != nullptr; fd = fd->nextField) {
        dbIndexCheckTarget target{table->tableId, fd->longName, fd->type, (int)fd->storedSize,
                                  fd->storedOffset, fd->comparator};
        if (fd->tTree != 0) dbCheckTreeIndex(&db, fd->tTree, target, problems);
        if (fd->hashTable != 0) dbCheckHashIndex(&db, fd->hashTable, target, problems);
    }
    return problems;
}

// Declared indexes that the file lacks are built from every record; stored indexes
// stay in force when the record type no longer declares them.
TEST(Schema, MissingIndexesAreBuiltAndStoredOnesStay) {
    // First PersonIndexed builds both indexes from the two existing rows. Then V1, which declares
    // no index, reopens the file, keeps the same index oids in force, and must keep them updated
    // on insert.
    TempDir dir;
    std::string path = dir.file("index.tiv");
    makeV1File(path);
    oid_t tree = 0, hash = 0;
    {
        Tables tables;
        dbTableDescriptor* person = tables.add<PersonIndexed>("Person");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openWith(*db, path));
        dbFieldDescriptor* name = person->find("name");
        dbFieldDescriptor* amount = person->find("amount");
        tree = amount->tTree;
        hash = name->hashTable;
        EXPECT_NE(tree, 0u);
        EXPECT_NE(hash, 0u);
        db->startTransaction(dbDatabase::dbSharedLock);
        EXPECT_EQ(indexProblems(*db, person), std::vector<std::string>{});
        const dbTable* t = (const dbTable*)db->getRow(person->tableId);
        // The field definitions follow the table row at fields.offs in declaration order, so entry
        // 1 is name and entry 2 is amount.
        const dbField* rows = (const dbField*)((const byte*)t + t->fields.offs);
        EXPECT_EQ((oid_t)rows[1].hashTable, hash);
        EXPECT_EQ((oid_t)rows[2].tTree, tree);
        db->commit();
        db->close();
    }
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    dbFieldDescriptor* amount = person->find("amount");
    EXPECT_EQ(amount->tTree, tree);
    // A stored index that V1 does not declare still sets INDEXED on the program's descriptor.
    EXPECT_TRUE(amount->indexType & dbFieldDescriptor::INDEXED);
    EXPECT_EQ(person->find("name")->hashTable, hash);
    // Indexes kept in force are kept in step by later changes too.
    PersonV1 added{};
    added.id = 99;
    added.name = "added";
    added.amount = 7;
    dbAnyReference ref;
    // Goes through the engine's insert, unlike insertRow, so the kept indexes must receive the new
    // record.
    db->insert(person, &ref, &added);
    db->commit();
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(indexProblems(*db, person), std::vector<std::string>{});
    db->commit();
    db->close();
}

// Declares both index kinds on name and on amount, each of which already has one kind stored from
// PersonIndexed.
struct PersonBothIndexes {
    int4 id;
    const char* name;
    int4 amount;
    TYPE_DESCRIPTOR(PersonBothIndexes, FIELD(id), KEY(name, HASHED | INDEXED), KEY(amount, HASHED | INDEXED));
};

// A field that already has one index and is now declared with the other too gets the
// new one filled from every record, while the one it had keeps one entry per record.
TEST(Schema, AnIndexAddedBesideAStoredOneLeavesTheStoredOneAlone) {
    TempDir dir;
    std::string path = dir.file("both.tiv");
    makeV1File(path);
    oid_t hash = 0, tree = 0;
    {
        Tables tables;
        dbTableDescriptor* person = tables.add<PersonIndexed>("Person");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openWith(*db, path));
        // Remembers the oids of the indexes built by the first open, so they can be checked to be
        // reused rather than rebuilt.
        hash = person->find("name")->hashTable;
        tree = person->find("amount")->tTree;
        db->close();
    }
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonBothIndexes>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    EXPECT_EQ(person->find("name")->hashTable, hash);
    EXPECT_EQ(person->find("amount")->tTree, tree);
    // The kinds not stored before now exist, and indexProblems checks that they hold every record.
    EXPECT_NE(person->find("name")->tTree, 0u);
    EXPECT_NE(person->find("amount")->hashTable, 0u);
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(indexProblems(*db, person), std::vector<std::string>{});
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

// An index kept in force is the file's: the same record type opening another file
// afterwards declares only its own indexes there.
TEST(Schema, IndexesKeptInForceStayWithTheirFile) {
    // After V1 opens a file with stored indexes, the same descriptor opening another file must
    // show no index at all. Reopening the first file must then find its index again.
    TempDir dir;
    std::string indexed = dir.file("indexed.tiv"), plain = dir.file("plain.tiv");
    makeV1File(indexed);
    {
        Tables tables;
        tables.add<PersonIndexed>("Person");
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openWith(*db, indexed));
        db->close();
    }
    Tables tables;
    dbTableDescriptor* person = tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, indexed));
    EXPECT_NE(person->find("name")->hashTable, 0u);
    EXPECT_NE(person->find("amount")->tTree, 0u);
    db->close();
    // The same dbDatabase object and descriptors are reused for another file after close.
    ASSERT_TRUE(openWith(*db, plain));
    EXPECT_EQ(person->find("name")->hashTable, 0u);
    EXPECT_EQ(person->find("amount")->tTree, 0u);
    // No hashed or indexed field lists are left over from the previous file.
    EXPECT_EQ(person->hashedFields, nullptr);
    EXPECT_EQ(person->indexedFields, nullptr);
    PersonV1 added{5, "five", 5};
    dbAnyReference ref;
    db->insert(person, &ref, &added);
    db->commit();
    db->close();
    ASSERT_TRUE(openWith(*db, indexed));
    EXPECT_NE(person->find("name")->hashTable, 0u);
    db->close();
    EXPECT_EQ(checkFile(plain), std::vector<std::string>{});
    EXPECT_EQ(checkFile(indexed), std::vector<std::string>{});
}

// A damaged file whose record chain loops: building a missing index and converting
// a changed table both stop with an internal error instead of running for ever.
TEST(Schema, LoopingRecordChainEndsTheOpenWithAnError) {
    struct Case {
        const char* what;
        bool toFirst;        // the last record leads back to the first, else the first to itself
        bool converted;      // the program's type changed (conversion), else it adds indexes
    };
    // Index fill damages the chain from the last record back to the first; conversion makes the
    // first record point to itself.
    for (const Case& c : {Case{"index fill", true, false}, Case{"conversion", false, true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("loop.tiv");
        makeV1File(path);
        {
            Tables tables;
            dbTableDescriptor* person = tables.add<PersonV1>("Person");
            std::unique_ptr<dbDatabase> db(newProgramDatabase());
            ASSERT_TRUE(openWith(*db, path));
            db->startTransaction(dbDatabase::dbExclusiveLock);
            const dbTable* t = (const dbTable*)db->getRow(person->tableId);
            oid_t first = (oid_t)t->firstRow, last = (oid_t)t->lastRow;
            dbRecord* damaged = db->getRow(c.toFirst ? last : first);
            db->markWritten(damaged, sizeof *damaged);
            // Written after markWritten and committed, so the loop is durable in the file.
            damaged->next = (int4)first;   // the damage, in place
            db->commit();
            db->close();
        }
        Tables tables;
        if (c.converted) {
            tables.add<PersonAdded>("Person");
        } else {
            tables.add<PersonIndexed>("Person");
        }
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        testing::internal::CaptureStderr();
        bool opened = true;
        // The open must throw. The assignment never happens, so opened keeps its initial true, and
        // the captured stderr is discarded.
        EXPECT_THROW(opened = openWith(*db, path), dbException);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(opened);    // left by the exception, never returned
    }
}

// Declares a T-tree on a date field; the test shows that the index is placed on its stamp
// subfield.
struct Dated {
    int4 id;
    dbDateTime when;
    TYPE_DESCRIPTOR(Dated, FIELD(id), KEY(when, INDEXED));
};

// A date declared with a T-tree indexes its stamp; the date structure itself holds
// no index of its own.
TEST(Schema, IndexedDateIndexesOnlyItsStamp) {
    TempDir dir;
    Tables tables;
    dbTableDescriptor* dated = tables.add<Dated>("Dated");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, dir.file("dated.tiv")));
    EXPECT_EQ(dated->find("when")->tTree, 0u);
    EXPECT_NE(dated->find("when.stamp")->tTree, 0u);
    db->startTransaction(dbDatabase::dbSharedLock);
    const dbTable* t = (const dbTable*)db->getRow(dated->tableId);
    // Entry 1 is the date structure and entry 2 its stamp subfield; only entry 2 holds a tree.
    const dbField* rows = (const dbField*)((const byte*)t + t->fields.offs);
    EXPECT_EQ(rows[1].tTree, 0);
    EXPECT_EQ((oid_t)rows[2].tTree, dated->find("when.stamp")->tTree);
    db->commit();
    db->close();
}

// While this process holds the file open with V1, a child that declares new indexes must fail with
// the exact message and leave the file consistent.
TEST(SchemaProcess, SecondOpenerMayNotAddIndexes) {
    TempDir dir;
    std::string path = dir.file("alter.tiv");
    makeV1File(path);
    Tables tables;
    tables.add<PersonV1>("Person");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openWith(*db, path));
    int rc = runChild([&] {
        Tables other;
        other.add<PersonIndexed>("Person");
        std::unique_ptr<dbDatabase> second(newProgramDatabase());
        testing::internal::CaptureStderr();
        bool ok = openWith(*second, path);
        std::string err = testing::internal::GetCapturedStderr();
        return !ok && err == "Failed to alter indices with active applications\n" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

}  // namespace
