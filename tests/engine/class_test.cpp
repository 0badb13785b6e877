// Record types: layout, index flags, packing and fetching, definition rows, conversion.
#include "support/stored_record.h"

#include <gtest/gtest.h>

#include <string>

// Most reference fields here point at this table. Tests that fetch or compare references register
// it first, so getRefTable can return it.
struct ClsTarget {
    int4 value;
    TYPE_DESCRIPTOR(ClsTarget, FIELD(value));
};

// The layout example: a string, a reference and a date.
struct ClsSmall {
    // Stored as an 8-byte string descriptor at offset 12. The first 12 stored bytes come before
    // any field, so the first field lands at 12.
    const char* name;
    dbReference<ClsTarget> target;
    // A structure of 4 stored bytes whose one int4 component, when.stamp, sits at the same offset.
    // That makes 4 fields but only 3 columns.
    dbDateTime when;
    TYPE_DESCRIPTOR(ClsSmall, FIELD(name), FIELD(target), FIELD(when));
};

// KEY on a date does not flag the structure. The flag moves to its stamp, and other goes into both
// the hashed and the indexed list.
struct ClsIndexedDate {
    dbDateTime when;
    int4 other;
    TYPE_DESCRIPTOR(ClsIndexedDate, KEY(when, INDEXED), KEY(other, HASHED | INDEXED));
};

// Every member type that packing knows.
struct ClsAll {
    bool flag;
    char letter;
    int1 tiny;
    int2 small;
    int4 number;
    db_int8 big;
    real4 single;
    real8 dbl;
    const char* text;
    // Left null by fill. A null pointer is packed as an empty string and comes back as "".
    char* other;
    dbReference<ClsTarget> target;
    // Stored element by element as in memory, so it is flagged OneToOneMapping and fetched as one
    // block.
    dbArray<int1> bytes;
    dbArray<dbReference<ClsTarget>> targets;
    // String elements need per-element work. The array gets HasArrayComponents instead of
    // OneToOneMapping, and its fetched copy is owned.
    dbArray<const char*> names;
    dbDateTime when;
    // An array of structures, so it gets a component named dates[].stamp.
    dbArray<dbDateTime> dates;
    dbArray<db_int8> wide;
    TYPE_DESCRIPTOR(ClsAll, FIELD(flag), FIELD(letter), FIELD(tiny), FIELD(small), FIELD(number), FIELD(big),
                    FIELD(single), FIELD(dbl), FIELD(text), FIELD(other), FIELD(target), FIELD(bytes),
                    FIELD(targets), FIELD(names), FIELD(when), FIELD(dates), FIELD(wide));
};

// A record with a member nobody described.
struct ClsPartial {
    int4 described;
    // Not described. appSize stays 4 while sizeof is 8, and building the table writes one warning.
    int4 forgotten;
    TYPE_DESCRIPTOR(ClsPartial, FIELD(described));
};

struct ClsBadIndexedArray {
    dbArray<int4> values;
    // Hashing an array field is a layout violation: building this table throws an exception with
    // code 0.
    TYPE_DESCRIPTOR(ClsBadIndexedArray, KEY(values, HASHED));
};

struct ClsBadInverse {
    int4 value;
    // RELATION on a plain int4 is refused the same way as the hashed array.
    TYPE_DESCRIPTOR(ClsBadInverse, RELATION(value, back));
};

// Inverse references: one to a missing field, one whose counterpart names another
// field, and one that is its own consistent inverse.
struct ClsRelMissing {
    dbReference<ClsTarget> target;
    // ClsTarget has no field owners. checkRelationship writes a message and leaves inverseRef
    // null.
    TYPE_DESCRIPTOR(ClsRelMissing, RELATION(target, owners));
};

struct ClsRelTwo {
    dbReference<ClsTarget> one;
    // Names elsewhere as its inverse, so the pair with ClsRelOne.twos does not agree.
    TYPE_DESCRIPTOR(ClsRelTwo, RELATION(one, elsewhere));
};

struct ClsRelOne {
    dbArray<dbReference<ClsRelTwo>> twos;
    // Points at ClsRelTwo.one, whose own inverse name is elsewhere. That yields the mismatch
    // message, yet inverseRef is still linked.
    TYPE_DESCRIPTOR(ClsRelOne, RELATION(twos, one));
};

struct ClsRelSelf {
    dbReference<ClsRelSelf> peer;
    // Its own inverse: the check writes nothing, and peer heads inverseFields.
    TYPE_DESCRIPTOR(ClsRelSelf, RELATION(peer, peer));
};

// These types are built below as dbRegisteredTable objects. Each one joins
// dbTableDescriptor::chain for its scope and leaves it at scope end.
REGISTER_OWNED(ClsTarget)
REGISTER_OWNED(ClsRelMissing)
REGISTER_OWNED(ClsRelTwo)
REGISTER_OWNED(ClsRelOne)
REGISTER_OWNED(ClsRelSelf)
REGISTER_OWNED(ClsSmall)
REGISTER_OWNED(ClsIndexedDate)
REGISTER_OWNED(ClsAll)
REGISTER_OWNED(ClsPartial)
REGISTER_OWNED(ClsBadIndexedArray)
REGISTER_OWNED(ClsBadInverse)

TEST(ClassLayout, StringReferenceAndDate) {
    // Capturing stderr proves that fully described types build without the warning that ClsPartial
    // triggers.
    testing::internal::CaptureStderr();
    dbRegisteredTable<ClsTarget> target;
    dbRegisteredTable<ClsSmall> table;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Worked layout: name 12..20, target 20..24, when 24..28, so the fixed part ends at 28.
    EXPECT_EQ(table->fixedSize, 28u);
    EXPECT_EQ(table->nColumns, 3u);
    EXPECT_EQ(table->nFields, 4u);
    // Every member is described, so the in-memory size equals sizeof.
    EXPECT_EQ(table->appSize, sizeof(ClsSmall));

    struct Expected {
        const char* longName;
        int type;
        int offset;
        size_t size;
    };
    const Expected expected[] = {
        {"name", dbField_tpString, 12, 8},
        {"target", dbField_tpReference, 20, 4},
        {"when", dbField_tpStructure, 24, 4},
        {"when.stamp", dbField_tpInt4, 24, 4},
    };
    // i follows nextField order: declaration order, with the stamp right after its date. fieldNo
    // must equal that index.
    int i = 0;
    for (dbFieldDescriptor* fd = table->firstField; fd != nullptr; fd = fd->nextField, i++) {
        ASSERT_LT(i, 4);
        EXPECT_STREQ(fd->longName, expected[i].longName);
        EXPECT_EQ(fd->type, expected[i].type);
        EXPECT_EQ(fd->storedOffset, expected[i].offset);
        EXPECT_EQ(fd->storedSize, expected[i].size);
        EXPECT_EQ(fd->fieldNo, i);
    }
    // The reference resolved to the ClsTarget table registered above.
    EXPECT_EQ(table->find("target")->getRefTable(), target.get());
    // The date's methods are components, not fields, and read the stored stamp directly.
    dbFieldDescriptor* when = table->find("when");
    // findComponent looks names up through the symbol table, so "year" is entered there as an
    // identifier first.
    const char* year = "year";
    dbSymbolTable::add(year, tkn_ident);
    dbFieldDescriptor* method = when->findComponent(year);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->type, dbField_tpMethodInt4);
    // The method shares the date's offset 24 and so reads the stamp in place.
    EXPECT_EQ(method->storedOffset, 24);
    EXPECT_NE(dynamic_cast<dbDateTimeMethodFastTrampoline*>(method->method), nullptr);
}

TEST(ClassLayout, IndexFlagsOfADateGoToItsStamp) {
    dbRegisteredTable<ClsSmall> plain;
    // Without KEY nothing carries an index type, and both field lists stay empty.
    EXPECT_EQ(plain->find("when.stamp")->indexType, 0);
    EXPECT_EQ(plain->indexedFields, nullptr);
    EXPECT_EQ(plain->hashedFields, nullptr);

    dbRegisteredTable<ClsIndexedDate> table;
    dbFieldDescriptor* stamp = table->find("when.stamp");
    EXPECT_EQ(stamp->indexType, dbFieldDescriptor::INDEXED);
    // Only the stamp and the int are indexed; the structure itself is in no list.
    EXPECT_EQ(table->indexedFields, table->find("other"));
    EXPECT_EQ(table->indexedFields->nextIndexedField, stamp);
    EXPECT_EQ(table->hashedFields, table->find("other"));
    EXPECT_EQ(table->hashedFields->nextHashedField, nullptr);
}

TEST(ClassLayout, InMemorySizesAreThoseOfTheMembers) {
    testing::internal::CaptureStderr();
    dbRegisteredTable<ClsTarget> target;
    // Covers every member type. No warning is expected because all 17 members are described.
    dbRegisteredTable<ClsAll> table;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(table->appSize, sizeof(ClsAll));
    ClsAll probe{};
    // appOffset is the member's real in-memory offset, measured on a probe instance.
    EXPECT_EQ(table->find("names")->appOffset, (int)((char*)&probe.names - (char*)&probe));
    // Stored layout: numbers at their size, strings/references/arrays at 4.
    EXPECT_EQ(table->find("flag")->storedOffset, 12);
    EXPECT_EQ(table->find("small")->storedOffset, 16);
    EXPECT_EQ(table->find("number")->storedOffset, 20);
    EXPECT_EQ(table->find("big")->storedOffset, 24);
    EXPECT_EQ(table->find("text")->storedOffset, 48);
    // Arrays whose elements are stored as in memory are copied as one block.
    EXPECT_TRUE(table->find("bytes")->attr & dbFieldDescriptor::OneToOneMapping);
    // References are stored at their in-memory 4 bytes, so the targets array also copies as one
    // block.
    EXPECT_TRUE(table->find("targets")->attr & dbFieldDescriptor::OneToOneMapping);
    EXPECT_FALSE(table->find("names")->attr & dbFieldDescriptor::OneToOneMapping);
    EXPECT_TRUE(table->find("names")->attr & dbFieldDescriptor::HasArrayComponents);
    EXPECT_STREQ(table->find("dates[].stamp")->longName, "dates[].stamp");
}

TEST(ClassLayout, UndescribedMemberWarnsOnceWithTheTableName) {
    testing::internal::CaptureStderr();
    // The warning is written once, and it names the table.
    dbRegisteredTable<ClsPartial> table;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: may be not all fields of the class 'ClsPartial' were described\n");
    EXPECT_EQ(table->appSize, 4u);
}

namespace {
// Used as a table's describe function, this makes a table whose first field is a date method.
// Building it must throw.
dbFieldDescriptor* methodFirst() {
    return dbDateTime::describeFields()->next;    // a ring that starts with "year"
}
// Builds an array of references whose element carries an inverse name. Constructing a table from
// it throws.
dbFieldDescriptor* inverseInsideArray() {
    dbFieldDescriptor* element = new dbFieldDescriptor("[]", 0, 4, 0, "back");
    describeReferenceField(element, &dbTableSlot<ClsTarget>, nullptr);
    // Static, so the pointer passed to describeArrayField stays valid after this function returns.
    static const dbArrayOps ops = dbArrayOpsOf<dbReference<ClsTarget>>::ops;
    dbFieldDescriptor* array = new dbFieldDescriptor("refs", 0, sizeof(dbArray<int4>), 0);
    return describeArrayField(array, element, &ops);
}
}  // namespace

TEST(ClassLayout, LayoutViolationsAreInternalErrors) {
    // Returns the dbException code, or -1 when nothing was thrown. An expected 0 therefore proves
    // a throw with code 0 happened.
    auto code = [](auto build) -> int {
        try {
            build();
        } catch (const dbException& e) {
            return e.getErrCode();
        }
        return -1;
    };
    // Captured to prove that none of the failed constructions below leaves a descriptor on the
    // static list.
    dbTableDescriptor* before = dbTableDescriptor::chain;
    EXPECT_EQ(code([] { dbRegisteredTable<ClsBadIndexedArray> t; }), 0);
    EXPECT_EQ(code([] { dbRegisteredTable<ClsBadInverse> t; }), 0);
    EXPECT_EQ(code([] { dbTableDescriptor t("ClsMethodFirst", nullptr, 4, methodFirst); }), 0);
    EXPECT_EQ(code([] { dbTableDescriptor t("ClsInverseInArray", nullptr, 24, inverseInsideArray); }), 0);
    // A failed descriptor never joins the static list.
    EXPECT_EQ(dbTableDescriptor::chain, before);
}

TEST(ClassLayout, InverseReferenceCheckWritesWhatDoesNotMatch) {
    dbRegisteredTable<ClsTarget> target;
    dbRegisteredTable<ClsRelMissing> missing;
    dbRegisteredTable<ClsRelTwo> two;
    dbRegisteredTable<ClsRelOne> one;
    dbRegisteredTable<ClsRelSelf> self;
    // Each check captures stderr around checkRelationship alone, so only that call's messages are
    // compared.
    auto check = [](dbTableDescriptor* table) {
        testing::internal::CaptureStderr();
        table->checkRelationship();      // class 11: written, never thrown
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(check(missing.get()),
              "Failed to locate inverse reference field ClsTarget.owners for field ClsRelMissing.target\n");
    EXPECT_EQ(missing->find("target")->inverseRef, nullptr);
    EXPECT_EQ(check(one.get()),
              "Inverse references for field ClsRelOne.twos is ClsRelTwo.one, but its inverse reference is elsewhere\n");
    // Despite the mismatch message, the link to ClsRelTwo.one is kept.
    EXPECT_EQ(one->find("twos")->inverseRef, two->find("one"));
    EXPECT_EQ(check(self.get()), "");
    EXPECT_EQ(self->find("peer")->inverseRef, self->find("peer"));
    // A consistent inverse puts the field on the table's inverseFields list.
    EXPECT_EQ(self->inverseFields, self->find("peer"));
}

// The chain works as a stack. Each new descriptor becomes its head and points at the earlier one,
// and destruction unlinks it.
TEST(ClassRegistration, StaticListRunsFromLastConstructed) {
    dbTableDescriptor* before = dbTableDescriptor::chain;
    {
        dbRegisteredTable<ClsTarget> first;
        dbRegisteredTable<ClsSmall> second;
        EXPECT_EQ(dbTableDescriptor::chain, second.get());
        EXPECT_EQ(second->next, first.get());
        EXPECT_EQ(first->next, before);
    }
    EXPECT_EQ(dbTableDescriptor::chain, before);
}

struct ClsFirstRegistered {
    // Refers forward to a type declared only further down.
    dbReference<struct ClsSecondRegistered> second;
    TYPE_DESCRIPTOR(ClsFirstRegistered, FIELD(second));
};
// (A field named like a keyword would turn the keyword into a name for every later
// test of the process.)
struct ClsSecondRegistered {
    dbReference<ClsFirstRegistered> earlier;
    TYPE_DESCRIPTOR(ClsSecondRegistered, FIELD(earlier));
};
// REGISTER gives each type a getTableDescriptor, used below instead of scoped dbRegisteredTable
// objects.
REGISTER(ClsFirstRegistered)
REGISTER(ClsSecondRegistered)

TEST(ClassRegistration, RegisteredTablesAreBuiltOnceInTheOrderAsked) {
    dbTableDescriptor* before = dbTableDescriptor::chain;
    // Tables that refer to each other: neither builds the other.
    dbRegisterTables<ClsSecondRegistered, ClsFirstRegistered>();
    dbTableDescriptor* first = ClsFirstRegistered::getTableDescriptor();
    dbTableDescriptor* second = ClsSecondRegistered::getTableDescriptor();
    EXPECT_EQ(dbTableDescriptor::chain, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, before);
    EXPECT_STREQ(first->name, "ClsFirstRegistered");
    // Both cross references resolve, whichever side was built first.
    EXPECT_EQ(first->find("second")->getRefTable(), second);
    EXPECT_EQ(second->find("earlier")->getRefTable(), first);
    // Asking again neither rebuilds the table nor pushes it on the chain a second time.
    dbRegisterTables<ClsFirstRegistered>();      // built once
    EXPECT_EQ(dbTableDescriptor::chain, first);
    // These descriptors outlive the test, so the chain is reset by hand.
    dbTableDescriptor::chain = before;           // keep other tests' databases free of them
}

TEST(ClassRegistration, ReferencesResolveWhicheverTableIsBuiltFirst) {
    // The referring table first: its reference resolves once the target exists.
    dbRegisteredTable<ClsSmall> small;
    // ClsTarget is not built yet, so refTable stays null. The target's name is still kept for
    // later resolution.
    EXPECT_EQ(small->find("target")->refTable, nullptr);
    dbRegisteredTable<ClsTarget> target;
    EXPECT_EQ(small->find("target")->getRefTable(), target.get());
    EXPECT_STREQ(small->find("target")->refTableName, "ClsTarget");
}

// ---------------------------------------------------------------------------
// Packing and fetching
// ---------------------------------------------------------------------------

namespace {

// Sets every member away from its zero value, including edge cases: negatives, a 64-bit value past
// 32 bits, a null char*, an empty array element and a negative date.
void fill(ClsAll& r) {
    r.flag = true;
    r.letter = 'x';
    r.tiny = -5;
    r.small = -1234;
    r.number = 123456789;
    r.big = -(db_int8)1 << 40;
    r.single = 1.5f;
    r.dbl = -2.25;
    // Non-ASCII bytes; fetch must return them byte for byte.
    r.text = "GBK \xc4\xe3\xba\xc3";
    r.other = nullptr;
    r.target = dbReference<ClsTarget>(8200);
    int1 bytes[] = {1, -2, 3};
    r.bytes.assign(bytes, 3);
    r.targets.append(dbReference<ClsTarget>(9000));
    r.targets.append(dbReference<ClsTarget>(9001));
    r.names.append("first");
    // An empty element between two non-empty ones still needs its own NUL.
    r.names.append("");
    r.names.append("third");
    r.when = dbDateTime(1000000);
    r.dates.append(dbDateTime(7));
    // A negative stamp must survive packing unchanged.
    r.dates.append(dbDateTime(-1));
    // Needs 8-byte alignment in the stored record, which is checked after fetching.
    r.wide.append((db_int8)1 << 50);
}

}  // namespace

TEST(ClassPacking, RoundTripOfEveryMemberType) {
    dbRegisteredTable<ClsTarget> target;
    dbRegisteredTable<ClsAll> table;
    ClsAll r{};
    fill(r);
    // Packs r into a fresh buffer. size is what the packer actually used, and the next line
    // compares it with packedSize.
    StoredRecord stored(table.get(), &r);
    // fixed part + "GBK ..."(9) + ""(1) + bytes(3) + align + targets(8) + names(24 + 6+1+6)
    // + dates(8) + align + wide(8)
    EXPECT_EQ(stored.size, table->packedSize(&r));
    EXPECT_TRUE(table->checkStoredRecord(stored.bytes));

    ClsAll fetched{};
    table->fetch(&fetched, stored.bytes);
    const ClsAll& back = fetched;     // reading a referring array must not copy it
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(back.letter, 'x');
    EXPECT_EQ(back.tiny, -5);
    EXPECT_EQ(back.small, -1234);
    EXPECT_EQ(back.number, 123456789);
    EXPECT_EQ(back.big, r.big);
    EXPECT_EQ(back.single, 1.5f);
    EXPECT_EQ(back.dbl, -2.25);
    EXPECT_STREQ(back.text, r.text);
    EXPECT_STREQ(back.other, "");      // a null string is stored empty
    EXPECT_EQ(back.target.getOid(), 8200u);
    ASSERT_EQ(back.bytes.size(), 3);
    EXPECT_EQ(back.bytes[1], -2);
    ASSERT_EQ(back.targets.size(), 2);
    EXPECT_EQ(back.targets[1].getOid(), 9001u);
    ASSERT_EQ(back.names.size(), 3);
    EXPECT_STREQ(back.names[0], "first");
    EXPECT_STREQ(back.names[1], "");
    EXPECT_STREQ(back.names[2], "third");
    EXPECT_EQ(back.when.stamp, 1000000);
    ASSERT_EQ(back.dates.size(), 2);
    EXPECT_EQ(back.dates[0].stamp, 7);
    EXPECT_EQ(back.dates[1].stamp, -1);
    ASSERT_EQ(back.wide.size(), 1);
    EXPECT_EQ(back.wide[0], (db_int8)1 << 50);

    // Strings and block-stored arrays point into the stored record; others are copies.
    auto inside = [&](const void* p) { return p >= stored.bytes && p < stored.bytes + stored.size; };
    EXPECT_TRUE(inside(back.text));
    EXPECT_TRUE(inside(back.names.get()[0]));
    // Not owned: the fetched array points straight into the stored record and frees nothing.
    EXPECT_FALSE(back.bytes.isOwned());
    EXPECT_TRUE(inside(back.bytes.get()));
    EXPECT_TRUE(inside(back.targets.get()));
    // Owned, because fetching had to build the array of element pointers.
    EXPECT_TRUE(back.names.isOwned());
    EXPECT_EQ((uintptr_t)back.wide.get() % 8, 0u);

    // The same record packs to the same bytes again.
    StoredRecord again(table.get(), &fetched);
    ASSERT_EQ(again.size, stored.size);
    // Compares from byte 12, the first field, on. The 12 bytes before the fields are left out.
    EXPECT_EQ(std::memcmp(again.bytes + 12, stored.bytes + 12, stored.size - 12), 0);
}

TEST(ClassPacking, MalformedStoredRecordsAreRefused) {
    dbRegisteredTable<ClsTarget> target;
    dbRegisteredTable<ClsAll> table;
    ClsAll r{};
    fill(r);
    StoredRecord stored(table.get(), &r);
    const int textOffset = table->find("text")->storedOffset;
    const int namesOffset = table->find("names")->storedOffset;
    const int bytesOffset = table->find("bytes")->storedOffset;

    struct Damage {
        const char* what;
        int offset;
        int4 value;
    };
    // Each entry overwrites 4 bytes at offset. An offset of -1 selects the case that damages the
    // names array instead.
    const Damage damages[] = {
        {"record size below the fixed size", 0, 20},
        {"string size past the end", textOffset, 100000},
        {"string offset before the record", textOffset + 4, -4},
        {"string size zero", textOffset, 0},
        {"string without its NUL", textOffset, 3},
        {"array count past the end", bytesOffset, 1 << 30},
        {"negative array count", bytesOffset, -1},
        {"element string past the end", -1, 0},
    };
    for (const Damage& d : damages) {
        // A fresh copy each time, so only one damage is present per check.
        StoredRecord copy(table.get(), &r);
        if (d.offset >= 0) {
            std::memcpy(copy.bytes + d.offset, &d.value, 4);
        } else {
            // Reads the names descriptor to find where its element table lies in the record.
            dbVarying names;
            std::memcpy(&names, copy.bytes + namesOffset, sizeof names);
            int4 huge = 1 << 20;
            std::memcpy(copy.bytes + names.offs + 4, &huge, 4);   // first element's offset
        }
        EXPECT_FALSE(table->checkStoredRecord(copy.bytes)) << d.what;
        ClsAll back{};
        try {
            table->fetch(&back, copy.bytes);
            ADD_FAILURE() << d.what << ": fetched";
        } catch (const dbException& e) {
            // Refusal comes as an exception with code 0, the same code as layout violations.
            EXPECT_EQ(e.getErrCode(), 0) << d.what;
        }
        // A refused record leaves the target untouched: not even the first string pointer is set.
        EXPECT_EQ(back.text, nullptr) << d.what;
    }
}

TEST(ClassPacking, PointersFollowAMovedMapping) {
    dbRegisteredTable<ClsTarget> target;
    dbRegisteredTable<ClsAll> table;
    ClsAll r{};
    fill(r);
    StoredRecord stored(table.get(), &r);
    ClsAll back{};
    table->fetch(&back, stored.bytes);
    std::unique_ptr<byte[]> moved(new byte[stored.size + 64]);
    // Rounds up to a 16-aligned address 1 to 16 bytes in. The 64 spare bytes leave room for the
    // record after it.
    byte* newBase = moved.get() + 16 - ((uintptr_t)moved.get() % 16);
    std::memcpy(newBase, stored.bytes, stored.size);
    // Arguments are the old base, the byte count and the shift. Every pointer inside the old range
    // moves by newBase - stored.bytes.
    table->adjustReferences(&back, (size_t)stored.bytes, stored.size, newBase - stored.bytes);
    EXPECT_GE((const byte*)back.text, newBase);
    EXPECT_LT((const byte*)back.text, newBase + stored.size);
    EXPECT_STREQ(back.text, r.text);
    EXPECT_GE((const byte*)back.bytes.get(), newBase);
    EXPECT_EQ(back.bytes[2], 3);
    // Element pointers of an owned string array follow too, not only the array's own base.
    EXPECT_STREQ(back.names.get()[2], "third");
}

TEST(ClassPacking, UpdatedIndexedFieldsAreMarked) {
    dbRegisteredTable<ClsIndexedDate> table;
    ClsIndexedDate r{dbDateTime(100), 5};
    StoredRecord stored(table.get(), &r);
    // Nothing changed yet, so nothing indexed is marked and the result is false.
    EXPECT_FALSE(table->markUpdatedFields(stored.bytes, &r));
    r.when = dbDateTime(101);
    // The stamp now differs from the stored value. It is marked Updated, while the unchanged other
    // is not.
    EXPECT_TRUE(table->markUpdatedFields(stored.bytes, &r));
    EXPECT_TRUE(table->find("when.stamp")->attr & dbFieldDescriptor::Updated);
    EXPECT_FALSE(table->find("other")->attr & dbFieldDescriptor::Updated);
}

// ---------------------------------------------------------------------------
// Definition rows and conversion
// ---------------------------------------------------------------------------

struct ClsOld {
    int4 amount;
    const char* name;
    dbArray<int2> parts;
    int4 dropped;
    TYPE_DESCRIPTOR(ClsOld, FIELD(amount), FIELD(name), FIELD(parts), FIELD(dropped));
};

// The same table, changed: amount became real, parts wider, dropped gone, two added.
struct ClsNew {
    const char* added;
    real8 amount;
    const char* name;
    dbArray<int4> parts;
    dbDateTime since;
    TYPE_DESCRIPTOR(ClsNew, FIELD(added), FIELD(amount), FIELD(name), FIELD(parts), FIELD(since));
};

namespace {

// Sized by definitionRowSize with 16 spare bytes, zero-filled by the vector.
std::vector<byte> definitionRow(dbTableDescriptor* table) {
    std::vector<byte> row(table->definitionRowSize() + 16);
    table->storeInDatabase((dbTable*)row.data());
    return row;
}

}  // namespace

REGISTER_OWNED(ClsOld)
REGISTER_OWNED(ClsNew)

TEST(ClassDefinition, RowLayoutAndEquality) {
    dbRegisteredTable<ClsTarget> target;
    dbRegisteredTable<ClsSmall> small;
    std::vector<byte> row = definitionRow(small.get());
    const dbTable* t = (const dbTable*)row.data();
    // 48 + 4 x 44 + names: "ClsSmall" (9), "name" 5+1+1, "target" 7+10+1,
    // "when" 5+1+1, "when.stamp" 11+1+1.
    EXPECT_EQ(t->size, 48 + 4 * 44 + 9 + 7 + 18 + 7 + 13);
    EXPECT_EQ(t->fields.offs, 48);
    EXPECT_EQ(t->fields.size, 4);
    EXPECT_EQ(t->fixedSize, 28);
    EXPECT_EQ(t->nColumns, 3);
    EXPECT_STREQ((const char*)row.data() + t->name.offs, "ClsSmall");
    // Each field entry is 44 bytes after the 48-byte table header, so the second entry, target,
    // starts at 92.
    const dbField* f = (const dbField*)(row.data() + 48 + 44);
    // Name offsets in a field entry are relative to that entry, not to the row.
    EXPECT_STREQ((const char*)f + f->name.offs, "target");
    EXPECT_STREQ((const char*)f + f->tableName.offs, "ClsTarget");
    EXPECT_EQ(f->inverse.size, 1);
    EXPECT_EQ(f->type, dbField_tpReference);
    EXPECT_EQ(f->offset, 20);
    EXPECT_TRUE(dbTableDescriptor::isValidDefinitionRow(t));
    // equal compares the live descriptor with the stored row.
    EXPECT_TRUE(small->equal(t));

    dbRegisteredTable<ClsOld> other;
    // Different columns, so the same row does not match ClsOld.
    EXPECT_FALSE(other->equal(t));

    // A damaged row is refused, never read past its end.
    std::vector<byte> bad = row;
    ((dbField*)(bad.data() + 48))->name.offs = 100000;
    EXPECT_FALSE(dbTableDescriptor::isValidDefinitionRow((const dbTable*)bad.data()));
    // equal throws on such a row rather than reading outside it.
    EXPECT_THROW(small->equal((const dbTable*)bad.data()), dbException);
}

TEST(ClassDefinition, ConversionRebuildsRecordsInTheNewLayout) {
    dbRegisteredTable<ClsOld> oldTable;
    std::vector<byte> row = definitionRow(oldTable.get());
    ClsOld old{};
    old.amount = -7;
    old.name = "kept";
    old.parts.append(300);
    old.parts.append(-2);
    old.dropped = 99;
    StoredRecord stored(oldTable.get(), &old);

    dbRegisteredTable<ClsNew> newTable;
    const dbTable* t = (const dbTable*)row.data();
    // Strict matching throws, and lenient matching returns false, which means records need
    // converting.
    EXPECT_THROW(newTable->match(t, false), dbException);     // "dropped" has no counterpart
    EXPECT_FALSE(newTable->match(t, true));
    // since has no counterpart in the old row. Its stamp gets the unknown old type, and conversion
    // fills it with 0.
    EXPECT_EQ(newTable->find("since.stamp")->oldType, dbField_tpUnknown);

    // The new size comes from the old record's contents, since its strings and arrays change
    // width.
    size_t size = newTable->calculateNewRecordSize(stored.bytes);
    StoredRecord converted;
    converted.owner.reset(new byte[size + 16]);
    // Rounds the buffer start up to 16 bytes; the 16 spare bytes cover the shift.
    converted.bytes = (byte*)(((uintptr_t)converted.owner.get() + 15) & ~(uintptr_t)15);
    converted.size = size;
    newTable->convertRecord(converted.bytes, stored.bytes, size);
    ASSERT_TRUE(newTable->checkStoredRecord(converted.bytes));
    ClsNew r{};
    newTable->fetch(&r, converted.bytes);
    // A field absent from the old layout comes back as an empty string.
    EXPECT_STREQ(r.added, "");
    // The int4 -7 is converted to the real -7.0.
    EXPECT_EQ(r.amount, -7.0);
    EXPECT_STREQ(r.name, "kept");
    ASSERT_EQ(r.parts.size(), 2);
    // Each int2 element is widened to int4, and values such as 300 and -2 keep their sign and
    // size.
    EXPECT_EQ(r.parts[0], 300);
    EXPECT_EQ(r.parts[1], -2);
    EXPECT_EQ(r.since.stamp, 0);

    // Same definition: only the row would be rewritten.
    EXPECT_TRUE(oldTable->match(t, false));
}
