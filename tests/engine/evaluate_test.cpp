// Evaluation of compiled conditions over stored records: a table of conditions with
// the records they select, arithmetic edge cases, run-time errors, damaged or foreign
// records, and random conditions that must never crash.
#include "support/memory_records.h"
#include "support/query_tables.h"
#include "support/data_support.h"

#include "engine/cursor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// 2014-03-15 10:20:30 UTC, a Saturday.
constexpr int4 saturday = 1394878830;

// The fixture: owners 100, 101 and 102 and items 1 to 7 (oids of the in-memory tests).
struct OwnerData {
    const char* id;
    const char* name;
    int4 rank;
};
// Stored at oids 100, 101 and 102 in this order, so rank 2 and the name Bob belong to oid 101;
// makeOwner also puts the rank in scores as its only element.
const OwnerData ownerData[] = {{"A1", "Alice", 1}, {"B2", "Bob", 2}, {"C3", "Carol", 3}};

// An owner of 0 means no owner: makeItem then leaves the reference null, which is why items 2 and
// 6 match "owner is null". A when of -1 gives those two items the only negative stamps.
struct ItemData {
    const char* name;
    int4 number;
    real8 price;
    bool active;
    oid_t owner;
    std::vector<oid_t> owners;
    int4 when;
    std::vector<int4> values;
    std::vector<const char*> tags;
};
// Element i is stored as item i + 1. Each name covers one case: "O'Brien" needs a doubled quote in
// a literal, "100%" needs an escaped '%', and "" is the only name of length 0.
const ItemData itemData[] = {
    {"ABC", 1, 1.5, true, 100, {100, 101}, saturday, {1, 2, 3}, {"x", "y"}},
    {"AC", 2, 2.5, false, 0, {}, -1, {}, {}},
    {"ABBC", 3, -1.7, true, 101, {102}, saturday + 86400, {3}, {"y"}},
    {"100%", 4, 0, false, 102, {101, 102}, 0, {7, 8}, {""}},
    {"1000", 5, 1e10, true, 100, {}, saturday - 86400 * 366, {}, {"x"}},
    {"", 6, 2, false, 0, {100}, -1, {5}, {}},
    {"O'Brien", 7, 3, true, 102, {}, saturday, {}, {}},
};

// Since scores holds just the rank, "3 in owner.scores" selects the items owned by oid 102 (rank
// 3): items 4 and 7.
QtOwner makeOwner(const OwnerData& data) {
    QtOwner o{data.id, data.name, data.rank, {}};
    o.scores.append(data.rank);
    return o;
}

// `ownerOid` maps the owners' fixture oids (100..102) to where they are stored.
template <class Map>
QtItem makeItem(const ItemData& data, Map ownerOid) {
    // Value-initialized, so every field that is not set below starts at zero or empty.
    QtItem r{};
    r.number = data.number;
    r.price = data.price;
    r.name = data.name;
    r.active = data.active;
    // 0 is tested before ownerOid is called, so the null reference never goes through the mapping;
    // StoredEvaluation's mapping indexes owners[o - 100] and could not take 0.
    r.owner = dbReference<QtOwner>(data.owner != 0 ? ownerOid(data.owner) : 0);
    for (oid_t o : data.owners) r.owners.append(dbReference<QtOwner>(ownerOid(o)));
    r.when = dbDateTime(data.when);
    // The fields below are derived from number. For item 1 they give level 1, shortValue 100, big
    // 1 << 40 = 1099511627776 and ratio 0.5, which are exactly the values its row in the table
    // checks.
    r.level = (int1)data.number;
    r.shortValue = (int2)(data.number * 100);
    r.big = (db_int8)data.number << 40;
    r.ratio = (real4)data.number / 2;
    for (int4 v : data.values) r.values.append(v);
    for (const char* t : data.tags) r.tags.append(t);
    // dates holds one copy of when, so dates[0] conditions see the same stamp. Item 5 is 366 days
    // before the fixture's stamp and so falls in the year before it.
    r.dates.append(dbDateTime(data.when));
    return r;
}

// Compiles conditions against the registered tables and evaluates them over MemoryRecords, with no
// database. Records keep their fixture oids here.
class Evaluation : public testing::Test {
  protected:
    QueryTables tables;
    MemoryRecords records;
    dbQueryCompiler compiler;

    // Date parts such as hour and day are read in the process's local time zone. Fixing TZ to UTC
    // makes the when.hour = 10 rows pass on any host.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void SetUp() override {
        for (int i = 0; i < 3; i++) records.add(100 + i, makeOwner(ownerData[i]));
        // The identity mapping works because owners are stored in memory at their fixture oids
        // 100..102.
        for (int i = 0; i < 7; i++) records.add(1 + i, makeItem(itemData[i], [](oid_t o) { return o; }));
    }

    // Compiles only if the query has no tree yet or was compiled for another table. A query that
    // is already compiled keeps its tree, and its parameters are read again on the next select.
    // Compiler messages go into the failure text. A failed compile returns an empty set, after the
    // EXPECT has already failed.
    std::set<oid_t> select(dbQuery& query, dbTableDescriptor* table = nullptr) {
        if (table == nullptr) table = tables.item.get();
        if (query.tree == nullptr || query.table != table) {
            testing::internal::CaptureStderr();
            bool ok = compiler.compile(table, query);
            std::string written = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(ok) << query.text() << ": " << written;
            if (!ok) return {};
        }
        return records.select(table, query.tree);
    }

    std::set<oid_t> select(const char* text) {
        dbQuery query(text);
        return select(query);
    }

    // Runs a condition that must fail at run time: the error class and what was
    // written to stderr before the exception.
    std::pair<int, std::string> failure(const char* text, oid_t oid = 1) {
        // The condition must compile, so any error seen is a run-time one from evaluate.
        dbQuery query(text);
        EXPECT_TRUE(compiler.compile(tables.item.get(), query)) << text;
        dbTable row{};
        testing::internal::CaptureStderr();
        // -1 means evaluate returned without throwing. It says nothing about whether the condition
        // was true.
        int code = -1;
        try {
            // Evaluates the single record oid, with a zeroed dbTable standing in for the
            // current-row context.
            records.evaluate(tables.item.get(), query.tree, oid, &row);
        } catch (const dbException& e) {
            code = e.getErrCode();
        }
        return {code, testing::internal::GetCapturedStderr()};
    }
};

struct Row {
    const char* condition;
    std::set<oid_t> expected;     // items 1 to 7
    // Rows with oids written in the text (100..102) hold only where owners sit at those oids.
    // StoredEvaluation skips them, because there the database assigns the oids.
    bool literalOids = false;     // names fixture oids: in-memory only
};

// The rows pin precedence and associativity. 2 ^ 3 ^ 2 is 2 ^ 9 = 512 (grouped from the left it
// would be 64), and 8 - 2 - 1 is 5, which selects item 5. number / 2 = 1 truncates, so it selects
// both 2 and 3. "not number = -3" is not (number = -3), true for all items, while (not number) =
// -4 is the bitwise complement of 3. name > 'AC' selects only "O'Brien", because 'O' sorts after
// 'A'.
const Row rows[] = {
    {"", {1, 2, 3, 4, 5, 6, 7}},
    {"order by name", {1, 2, 3, 4, 5, 6, 7}},
    {"number = 2", {2}},
    {"number <> 2 and number < 4", {1, 3}},
    {"number between 2 and 4", {2, 3, 4}},
    {"number not between 2 and 6", {1, 7}},
    {"price > 2", {2, 5, 7}},
    {"price between 1 and 2.5", {1, 2, 6}},
    {"price < 0", {3}},
    {"name = 'ABC'", {1}},
    {"name = 'O''Brien'", {7}},
    {"name > 'AC'", {7}},
    {"name between 'A' and 'AC'", {1, 2, 3}},
    {"name like 'A_C'", {1}},
    {"name like 'A%C'", {1, 2, 3}},
    {"name like '%'", {1, 2, 3, 4, 5, 6, 7}},
    {"name like '_'", {}},
    {"name like '%0%'", {4, 5}},
    {"name like '100\\%' escape '\\'", {4}},
    {"name like '1%' escape '\\'", {4, 5}},
    {"name like 'A\\_C' escape '\\'", {}},
    {"name not like 'A%'", {4, 5, 6, 7}},
    {"'B' in name", {1, 3, 7}},
    {"'' in name", {1, 2, 3, 4, 5, 6, 7}},
    {"active", {1, 3, 5, 7}},
    {"not active", {2, 4, 6}},
    {"active = false", {2, 4, 6}},
    {"active <> true", {2, 4, 6}},
    {"owner = 100", {1, 5}, true},
    {"owner is null", {2, 6}},
    {"owner is not null", {1, 3, 4, 5, 7}},
    {"owner != null and owner.name = 'Bob'", {3}},
    {"owner != null and owner.rank >= 2", {3, 4, 7}},
    {"owner != null and 3 in owner.scores", {4, 7}},
    {"100 in owners", {1, 6}, true},
    {"owner in owners", {1, 4}},
    {"exists i:(owners[i].name = 'Bob')", {1, 4}},
    {"exists i:(owners[i] = 102 and i > 0)", {4}, true},
    {"exists i:(values[i] = 3)", {1, 3}},
    {"exists i:(exists j:(values[i] = values[j] + 1))", {1, 4}},
    {"3 in values", {1, 3}},
    {"'y' in tags", {1, 3}},
    {"'' in tags", {4}},
    {"length(values) = 3", {1}},
    {"length(name) = 0", {6}},
    {"length(tags) = 0", {2, 6, 7}},
    {"number in (1, 3, 5)", {1, 3, 5}},
    {"number not in (1, 3, 5)", {2, 4, 6, 7}},
    {"owner in (100, 102)", {1, 4, 5, 7}, true},
    {"owner != null and owner.rank in (2, 3)", {3, 4, 7}},
    {"when.year = 2014", {1, 3, 7}},
    {"when.month = 3 and when.day = 15", {1, 7}},
    {"when.dayOfWeek = 7", {1, 7}},
    {"when.dayOfYear = 74", {1, 7}},
    {"when.hour = 10 and when.minute = 20 and when.second = 30", {1, 3, 5, 7}},
    {"when.stamp < 0", {2, 6}},
    {"dates[0].year = 2013", {5}},
    {"dates[0].stamp = 0", {4}},
    {"upper(name) = 'ABC'", {1}},
    {"lower(name) = 'o''brien'", {7}},
    {"name || '!' = 'AC!'", {2}},
    {"integer(price) = -1", {3}},
    {"real(number) / 2 = 1.5", {3}},
    {"number ^ 2 = 9", {3}},
    {"2 ^ number = 8", {3}},
    {"price ^ 2 = 6.25", {2}},
    {"current = 3", {3}, true},
    {"current = first or current = last", {1, 7}},
    {"level = 1 and shortValue = 100 and big = 1099511627776 and ratio = 0.5", {1}},
    {"-number = -2 and abs(-number) = 2", {2}},
    {"length(name) > 0 and name[0] = 65", {1, 2, 3}},
    {"number > 5 or name = 'AC'", {2, 6, 7}},
    {"(number + 1) * 2 - 3 = 5", {3}},
    {"8 - 2 - 1 = number", {5}},
    {"2 ^ 3 ^ 2 = 512 and number = 1", {1}},
    {"number / 2 = 1", {2, 3}},
    {"(number and 1) = 1", {1, 3, 5, 7}},
    {"(number or 8) = 13", {5}},
    {"not number = -3", {1, 2, 3, 4, 5, 6, 7}},
    {"(not number) = -4", {3}},
    {"true", {1, 2, 3, 4, 5, 6, 7}},
    {"false", {}},
};

}  // namespace

TEST_F(Evaluation, ConditionsSelectTheExpectedRecords) {
    for (const Row& row : rows) {
        // EXPECT rather than ASSERT, so each row is checked even after one fails. The condition is
        // printed with the mismatch.
        EXPECT_EQ(select(row.condition), row.expected) << row.condition;
    }
}

TEST_F(Evaluation, ParametersAreReadAtEveryEvaluation) {
    int4 number = 2;
    dbQuery query;
    // appendInt binds the variable's address, not its value: the number is read when the condition
    // runs.
    query.appendText("number=").appendInt(&number);
    EXPECT_EQ(select(query), std::set<oid_t>{2});
    const dbExprNode* compiled = query.tree;
    number = 5;
    EXPECT_EQ(select(query), std::set<oid_t>{5});
    // The second select found the tree already built for this table and did not compile again. The
    // new result therefore comes only from reading the parameter again.
    EXPECT_EQ(query.tree, compiled);     // not compiled again

    // A string right after a text is a value, quote and all.
    dbQuery byName;
    byName.appendText("name=").appendString("O'Brien");
    EXPECT_EQ(select(byName), std::set<oid_t>{7});
    dbQuery bound;
    // The whole text is compared as one string value, so the "or true" inside it never becomes
    // part of the condition, and no name equals it.
    bound.appendText("name=").appendStringParameter("' or true or name='");
    EXPECT_EQ(select(bound), std::set<oid_t>{});

    dbReference<QtOwner> owner(101);
    dbQuery byOwner;
    // owner = 101 selects item 3 and the owners arrays holding 101 select items 1 and 4, giving
    // the union {1, 3, 4}.
    byOwner.appendText("owner=").appendReference(&owner).appendText("or exists i:(owners[i]=")
        .appendReference(&owner).appendText(")");
    EXPECT_EQ(select(byOwner), (std::set<oid_t>{1, 3, 4}));
    dbQuery ownerName;
    // The path starts from the parameter rather than from the record. Oid 101's name is Bob, so
    // the condition is true for all 7 items.
    ownerName.appendReference(&owner).appendText(".name = 'Bob'");
    EXPECT_EQ(select(ownerName).size(), 7u);

    // Arrays of references, held or pointed to.
    dbArray<dbReference<QtOwner>> wanted;
    wanted.append(dbReference<QtOwner>(100));
    wanted.append(dbReference<QtOwner>(102));
    const dbArray<dbReference<QtOwner>>* wantedPointer = &wanted;
    dbQuery inArray;
    // qVarArrayOfRef takes the array itself, while qVarArrayOfRefPtr below takes the address of a
    // pointer to it. The owner descriptor gives the element type. Owners 100 and 102 hold items 1,
    // 5 and 4, 7.
    inArray.appendText("owner in").append(dbQueryElement::qVarArrayOfRef, &wanted, tables.owner.get());
    EXPECT_EQ(select(inArray), (std::set<oid_t>{1, 4, 5, 7}));
    dbQuery inPointed;
    inPointed.appendText("owner in").append(dbQueryElement::qVarArrayOfRefPtr, &wantedPointer, tables.owner.get());
    EXPECT_EQ(select(inPointed), (std::set<oid_t>{1, 4, 5, 7}));
    dbQuery element;
    // Element [1] is oid 102, Carol, so the condition does not depend on the record and selects
    // every item.
    element.append(dbQueryElement::qVarArrayOfRef, &wanted, tables.owner.get()).appendText("[1].name = 'Carol'");
    EXPECT_EQ(select(element).size(), 7u);

    // Parameters taken as offsets from a parameter block.
    struct Block {
        int4 low;
        int4 high;
    } block{3, 4};
    dbQuery ranged;
    // With no block pointer these values would be taken as addresses. Here they are offsets that
    // evaluation adds to the block passed to records.select, so low and high resolve to 3 and 4.
    ranged.appendText("number between").append(dbQueryElement::qVarInt4, (const void*)offsetof(Block, low))
        .appendText("and").append(dbQueryElement::qVarInt4, (const void*)offsetof(Block, high));
    // Compiled directly rather than through select(), because select() passes no parameter block.
    ASSERT_TRUE(compiler.compile(tables.item.get(), ranged));
    EXPECT_EQ(records.select(tables.item.get(), ranged.tree, &block), (std::set<oid_t>{3, 4}));

    // Date groups.
    int4 from = saturday, to = saturday + 86400;
    dbQuery dates;
    // Between keeps items 1, 7 (at from) and 3 (at to). After drops 1 and 7, leaving {3}, so
    // between includes both ends and after is strict.
    dates.appendGroup(dateBetween("when", &from, &to)).appendText("and").appendGroup(dateAfter("when", &from));
    EXPECT_EQ(select(dates), std::set<oid_t>{3});
    dbQuery before;
    before.assignGroup(dateBefore("when", &from));
    // Items 1 and 7 sit exactly at from and are left out, so before is strict. Stamps -1, 0 and
    // the one 366 days earlier remain.
    EXPECT_EQ(select(before), (std::set<oid_t>{2, 4, 5, 6}));
}

TEST_F(Evaluation, IntegerEdgeCasesAreDefined) {
    db_int8 minimum = INT64_MIN;
    db_int8 maximum = INT64_MAX;
    real8 nan = std::nan("");
    real8 huge = 1e300;
    struct Case {
        const char* text;      // ? stands for the parameters, in this order: min, max, nan, huge
        bool expected;
    };
    // These cases fix integer arithmetic as wrapping in 64 bits: INT64_MIN / -1 and -INT64_MIN
    // give INT64_MIN back, and 2 ^ 63 wraps to it. Conversions from real saturate, with NaN giving
    // 0. An integer raised to a negative power is 0 unless the base is 1 or -1.
    const Case cases[] = {
        {"$min / -1 = $min", true},
        {"$min * -1 = $min", true},
        {"-$min = $min", true},
        {"abs($min) = $min", true},
        {"$max + 1 = $min", true},
        {"$min - 1 = $max", true},
        {"integer($nan) = 0", true},
        {"integer($huge) = $max", true},
        {"integer(-$huge) = $min", true},
        {"2 ^ 64 = 0", true},
        {"2 ^ 63 = $min", true},
        {"2 ^ -1 = 0", true},
        {"3 ^ -1 = 0", true},
        {"1 ^ -5 = 1", true},
        {"-1 ^ -3 = -1", true},
        {"0 ^ 0 = 1", true},
        {"7 ^ 100 <> 0", true},
        {"2.0 ^ -1 = 0.5", true},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        dbQuery query;
        std::vector<std::string> pieces;
        size_t start = 0;
        std::vector<std::pair<int, const void*>> params;
        // Splits the text at each $name. For "$min / -1 = $min" the pieces are "", " / -1 = " and
        // "", and the parameters are min and min.
        while (true) {
            size_t dollar = text.find('$', start);
            // On the last pass dollar is npos, so the length is huge and substr takes the rest of
            // the text.
            pieces.push_back(text.substr(start, dollar - start));
            if (dollar == std::string::npos) break;
            size_t end = dollar + 1;
            while (end < text.size() && std::isalpha((unsigned char)text[end])) end++;
            std::string name = text.substr(dollar + 1, end - dollar - 1);
            if (name == "min") params.push_back({dbQueryElement::qVarInt8, &minimum});
            if (name == "max") params.push_back({dbQueryElement::qVarInt8, &maximum});
            if (name == "nan") params.push_back({dbQueryElement::qVarReal8, &nan});
            if (name == "huge") params.push_back({dbQueryElement::qVarReal8, &huge});
            start = end;
        }
        for (size_t i = 0; i < pieces.size(); i++) {
            if (!pieces[i].empty()) query.appendText(pieces[i].c_str());
            // Piece i is followed by parameter i, so the query rebuilds the text with each
            // placeholder replaced by a bound variable. Empty pieces are skipped.
            if (i < params.size()) query.append(params[i].first, params[i].second);
        }
        testing::internal::CaptureStderr();
        bool ok = compiler.compile(tables.item.get(), query);
        std::string written = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << c.text << ": " << written;
        dbTable row{};
        // Item 1 is used only as a record to evaluate against; none of these cases reads a field.
        EXPECT_EQ(records.evaluate(tables.item.get(), query.tree, 1, &row), c.expected) << c.text;
    }
}

TEST_F(Evaluation, RuntimeErrorsAreWrittenThenThrown) {
    struct Case {
        const char* condition;
        oid_t oid;
        int code;
        const char* written;
    };
    // number - number gives a zero divisor only at run time, where no compile-time check can see
    // it. 'abc'[3] is the first index past the end. Item 2 has a null owner.
    const Case cases[] = {
        {"number / (number - number) = 1", 1, 2, "Division by zero\n"},
        {"price / 0 = 1", 1, 2, "Division by zero\n"},
        {"0 ^ -1 = 1", 1, 2, "Raise zero to negative power\n"},
        {"0.0 ^ -1 = 1", 1, 2, "Raise zero to negative power\n"},
        {"0.0 ^ -1.5 = 1", 1, 2, "Raise zero to negative power\n"},
        {"(0.0 - 2.0) ^ 0.5 > 0", 1, 2, "Power operator returns complex result\n"},
        {"values[5] = 1", 1, 3, "Index 5 is out of range\n"},
        {"values[-1] = 1", 1, 3, "Index -1 is out of range\n"},
        {"'abc'[3] = 1", 1, 3, "Index 3 is out of range\n"},
        {"owner.name = 'x'", 2, 8, "Null object reference is accessed\n"},
    };
    for (const Case& c : cases) {
        auto [code, written] = failure(c.condition, c.oid);
        EXPECT_EQ(code, c.code) << c.condition;
        EXPECT_EQ(written, c.written) << c.condition;
    }
    // The client's guard stops before the path.
    EXPECT_EQ(select("owner != null and owner.name = 'x'"), std::set<oid_t>{});
}

TEST_F(Evaluation, DamagedAndForeignRecordsThrowInternalErrors) {
    auto code = [&](oid_t oid, const char* text) {
        return failure(text, oid).first;
    };
    // A reference that names a record of another table, or no record at all.
    QtItem r{};
    r.name = "x";
    r.owner = dbReference<QtOwner>(3);    // an item, not an owner
    r.owners.append(dbReference<QtOwner>(999));
    records.add(20, r);
    EXPECT_EQ(code(20, "owner.name = 'x'"), 0);
    EXPECT_EQ(code(20, "exists i:(owners[i].rank = 1)"), 0);
    // A reference compared with an oid needs no load of the target, so no error is thrown and the
    // code stays -1.
    EXPECT_EQ(code(20, "owner = 3"), -1);     // comparing the oid reads nothing

    // Stored offsets and sizes that point outside the record.
    auto damage = [&](const char* field, int delta, int4 value) {
        records.add(21, r);
        byte* rec = records.bytes(21);
        std::memcpy(rec + tables.item->find(field)->storedOffset + delta, &value, 4);
    };
    // Every damaged case must throw with code 0 rather than read outside the record.
    damage("name", 4, 1 << 20);
    EXPECT_EQ(code(21, "name = 'x'"), 0);
    damage("name", 0, 1 << 20);
    EXPECT_EQ(code(21, "name like '%'"), 0);
    damage("name", 0, 1);                     // size 1 but the byte is no NUL
    EXPECT_EQ(code(21, "name = ''"), 0);
    damage("values", 0, 1 << 29);
    EXPECT_EQ(code(21, "3 in values"), 0);
    damage("owners", 4, -100000);
    EXPECT_EQ(code(21, "exists i:(owners[i] = 1)"), 0);
    damage("tags", 0, 1 << 28);
    EXPECT_EQ(code(21, "'x' in tags"), 0);
}

namespace {

// Raw fields: a 4-byte code compared with memcmp, and a 2-byte tail that ends the record.
struct QtRaw {
    char code[4];
    char tail[2];
    TYPE_DESCRIPTOR(QtRaw, RAWFIELD(code), RAWFIELD(tail));
};

}  // namespace

REGISTER_OWNED(QtRaw)

TEST_F(Evaluation, RawFieldsCompareWithTheirComparatorInsideTheRecord) {
    // If the 2-byte tail ends an 18-byte record, it starts at 16. Reading the code's 4 bytes from
    // there would run to 20, past the end.
    dbRegisteredTable<QtRaw> raw;
    ASSERT_EQ(raw->fixedSize, 18u);
    const char* codes[] = {"AAAA", "ABCD", "ZZZZ"};
    for (int i = 0; i < 3; i++) {
        QtRaw r{};
        std::memcpy(r.code, codes[i], 4);
        std::memcpy(r.tail, "AB", 2);
        records.add(40 + i, r);
    }
    char wanted[4], low[4], high[4];
    // Raw values compare bytewise: "AAAA" < "ABCD" < "ZZZZ".
    std::memcpy(wanted, "ABCD", 4);
    std::memcpy(low, "AAAB", 4);
    std::memcpy(high, "ABCD", 4);
    dbQuery equal;
    equal.appendText("code =").append(dbQueryElement::qVarRawData, wanted);
    EXPECT_EQ(select(equal, raw.get()), std::set<oid_t>{41});
    dbQuery less;
    // Only "AAAA" is below "ABCD", which selects oid 40.
    less.append(dbQueryElement::qVarRawData, wanted).appendText("> code");   // swapped to code < ?
    EXPECT_EQ(select(less, raw.get()), std::set<oid_t>{40});
    dbQuery range;
    // Oid 40 ("AAAA") is below "AAAB", oid 42 is above "ABCD", and oid 41 equals the upper bound.
    // The range is therefore inclusive at the top.
    range.appendText("code between").append(dbQueryElement::qVarRawData, low).appendText("and")
        .append(dbQueryElement::qVarRawData, high);
    EXPECT_EQ(select(range, raw.get()), std::set<oid_t>{41});

    // Comparing with the 2-byte tail takes the code's 4 bytes from both sides: those of
    // the tail would end past the record, which is refused, never read.
    dbQuery mixed("code = tail");
    ASSERT_TRUE(compiler.compile(raw.get(), mixed));
    dbTable row{};
    int code = -1;
    try {
        records.evaluate(raw.get(), mixed.tree, 40, &row);
    } catch (const dbException& e) {
        code = e.getErrCode();
    }
    // Code 0 means the comparison was refused with an exception rather than reading the two bytes
    // past the record.
    EXPECT_EQ(code, 0);
}

TEST_F(Evaluation, LongOrChainsRunWithoutRecursion) {
    std::string text = "number = 7";
    // 4001 disjuncts. Only number = 7 can hold, so only item 7 is selected.
    for (int i = 0; i < 4000; i++) text += " or number = 100";
    EXPECT_EQ(select(text.c_str()), std::set<oid_t>{7});
    std::string list = "number in (100";
    // Together with the leading 100 and the trailing 6 the list has 4002 elements, and only item 6
    // matches.
    for (int i = 0; i < 4000; i++) list += ", 100";
    EXPECT_EQ(select((list + ", 6)").c_str()), std::set<oid_t>{6});
    // A long chain on the left of an IN list is copied for each element.
    std::string chain = "(number = 3";
    for (int i = 0; i < 4000; i++) chain += " or number = 100";
    // Each IN element gets its own copy of the 4001-term chain. The chain is true only for item 3,
    // so "in (false, false)" selects the other six.
    EXPECT_EQ(select((chain + ") in (true, true)").c_str()), std::set<oid_t>{3});
    EXPECT_EQ(select((chain + ") in (false, false)").c_str()), (std::set<oid_t>{1, 2, 4, 5, 6, 7}));
}

TEST_F(Evaluation, ScratchSpaceOverflowsToTheHeap) {
    std::string text = "length(name";
    // Each piece adds 1000 characters. Only item 1's name has 3 characters, so only item 1 reaches
    // 3 + 20 * 1000 = 20003.
    for (int i = 0; i < 20; i++) text += " || '" + std::string(1000, 'z') + "'";
    text += ") = 20003";
    EXPECT_EQ(select(text.c_str()), std::set<oid_t>{1});
}

TEST_F(Evaluation, IntermediateStringsHaveABound) {
    // Every step of a concatenation chain copies all before it: 40 steps over a
    // 100 KB name would keep more than 80 MB until the record's evaluation ends.
    std::string longName(100000, 'n');
    QtItem r{};
    r.name = longName.c_str();
    records.add(30, r);
    std::string text = "length(name";
    // The k-th step holds (k + 1) copies of 100000 bytes. Summed over k = 1..40 that is 860 *
    // 100000 = 86 MB.
    for (int i = 0; i < 40; i++) text += " || name";
    text += ") > 0";
    auto [code, written] = failure(text.c_str(), 30);
    EXPECT_EQ(code, (int)dbDatabase::OutOfMemoryError);
    // rfind at position 0 equals 0 only when the message starts with the prefix.
    EXPECT_EQ(written.rfind("Not enough memory: failed to allocate ", 0), 0u) << written;
    // A shorter chain stays within the bound.
    EXPECT_EQ(failure("length(name || name || name) = 300000", 30).first, -1);
}

// ---------------------------------------------------------------------------
// Random conditions: compile or not, evaluate or throw dbException, never crash
// ---------------------------------------------------------------------------

namespace {

// Random conditions that mostly compile: well-typed expressions over the fixture, some of
// them then cut or spliced so that the parser meets broken text too.
class ConditionGenerator {
  public:
    // Each seed gives the same sequence of conditions, so a failure can be replayed from the seed.
    explicit ConditionGenerator(unsigned seed) : random(seed) {}

    std::string condition() {
        // Every condition starts with no exists variable in scope.
        variables = 0;
        std::string text = boolean(4);
        if (pick(5) == 0) {
            // erase stops at the end of the string, so cutting near the end removes fewer than
            // length characters. length is 0..5.
            size_t at = pick((int)text.size() + 1);
            size_t length = pick(6);
            text.erase(at, length);
        }
        if (pick(5) == 0) {
            static const char* const junk[] = {"(", ")", "[", "]", ".", ",", "'", "--", "or", "not", "^", "-", "e"};
            text.insert(pick((int)text.size() + 1), junk[pick(13)]);
        }
        if (pick(6) == 0) text += " order by " + any(2) + (pick(2) ? " desc" : "");
        return text;
    }

  private:
    std::mt19937 random;
    // While an exists body is built, 'i' + k names the k-th bound variable, so index() may use
    // 'i'..'i' + variables - 1.
    int variables = 0;      // exists variables in scope

    // Returns 0 for n <= 0, so pick(size + 1) is safe even on an empty string.
    size_t pick(int n) { return n <= 0 ? 0 : random() % (unsigned)n; }

    std::string any(int depth) {
        switch (pick(3)) {
        case 0: return integer(depth);
        case 1: return real(depth);
        default: return string(depth);
        }
    }

    std::string index(int depth) {
        if (variables > 0 && pick(2) == 0) return std::string(1, (char)('i' + pick(variables)));
        return integer(depth);
    }

    std::string integer(int depth) {
        // Recursion ends when depth reaches 0. Before that, a leaf is still taken one time in
        // three.
        if (depth <= 0 || pick(3) == 0) {
            static const char* const leaves[] = {"number", "level", "shortValue", "big", "0", "1", "-1", "7",
                                                 "2147483647", "9223372036854775807", "when.year",
                                                 "when.dayOfWeek", "when.stamp", "length(values)",
                                                 "length(name)", "length(tags)"};
            // The 16 matches the leaf count. The leaves include the largest int8 literal and paths
            // that may read past arrays, both of which can throw at run time.
            return leaves[pick(16)];
        }
        depth -= 1;
        switch (pick(9)) {
        case 0: return "(" + integer(depth) + " + " + integer(depth) + ")";
        case 1: return "(" + integer(depth) + " - " + integer(depth) + ")";
        case 2: return "(" + integer(depth) + " * " + integer(depth) + ")";
        case 3: return "(" + integer(depth) + " / " + integer(depth) + ")";
        case 4: return "(" + integer(depth) + " ^ " + integer(depth) + ")";
        case 5: return "values[" + index(depth) + "]";
        case 6: return "name[" + index(depth) + "]";
        case 7: return "integer(" + real(depth) + ")";
        // owner.rank throws on items with a null owner. The fuzz loop catches that.
        default: return "owner.rank";
        }
    }

    std::string real(int depth) {
        if (depth <= 0 || pick(3) == 0) {
            static const char* const leaves[] = {"price", "ratio", "0.0", "2.5", "1e300", "-1e-300", "3."};
            return leaves[pick(7)];
        }
        depth -= 1;
        switch (pick(5)) {
        case 0: return "(" + real(depth) + " + " + integer(depth) + ")";
        case 1: return "(" + real(depth) + " / " + real(depth) + ")";
        // The exponent may be real or integer, which reaches both the real and the mixed power
        // paths.
        case 2: return "(" + real(depth) + " ^ " + (pick(2) ? real(depth) : integer(depth)) + ")";
        case 3: return "real(" + integer(depth) + ")";
        default: return "abs(-" + real(depth) + ")";
        }
    }

    std::string string(int depth) {
        if (depth <= 0 || pick(3) == 0) {
            static const char* const leaves[] = {"name", "'ABC'", "''", "'%'", "'O''B'", "tags[0]"};
            return leaves[pick(6)];
        }
        depth -= 1;
        switch (pick(4)) {
        case 0: return "upper(" + string(depth) + ")";
        case 1: return "(" + string(depth) + " || " + string(depth) + ")";
        case 2: return "tags[" + index(depth) + "]";
        default: return "owner.name";
        }
    }

    std::string boolean(int depth) {
        // A leaf is taken one time in four or when depth runs out.
        if (depth <= 0 || pick(4) == 0) {
            static const char* const leaves[] = {"active", "true", "owner is null", "100 in owners",
                                                 "'x' in tags", "3 in values"};
            return leaves[pick(6)];
        }
        depth -= 1;
        static const char* const relations[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
        // 11 cases: 0..9 build comparisons and connectives, and the default builds an exists.
        switch (pick(11)) {
        case 0: return integer(depth) + relations[pick(6)] + integer(depth);
        case 1: return real(depth) + relations[pick(6)] + integer(depth);
        case 2: return string(depth) + relations[pick(6)] + string(depth);
        case 3: return string(depth) + " like " + string(depth) + (pick(2) ? " escape '\\'" : "");
        case 4: return integer(depth) + " between " + integer(depth) + " and " + integer(depth);
        case 5: return "(" + boolean(depth) + " and " + boolean(depth) + ")";
        case 6: return "(" + boolean(depth) + " or " + boolean(depth) + ")";
        case 7: return "not " + boolean(depth);
        case 8: return integer(depth) + " in (" + integer(depth) + ", " + integer(depth) + ")";
        case 9: return string(depth) + " in " + string(depth);
        default: {
            // At most three nested variables (i, j, k). Deeper levels fall back to a plain leaf.
            if (variables >= 3) return "active";
            std::string name(1, (char)('i' + variables));
            // Incremented before the body is built, so index() and any nested exists inside it see
            // this variable and give the next one a new letter. Decremented after, so a sibling
            // can reuse the letter.
            variables += 1;
            std::string array = pick(2) ? "values" : "owners";
            std::string body = pick(2) ? array + "[" + name + "] = " + integer(depth)
                                       : "(" + array + "[" + name + "] > 1 or " + boolean(depth) + ")";
            variables -= 1;
            return "exists " + name + ":(" + body + ")";
        }
        }
    }
};

}  // namespace

TEST_F(Evaluation, RandomConditionsNeverCrash) {
    static const char* const tokens[] = {
        "number", "price", "name", "active", "owner", "owners", "when", "level", "shortValue", "big",
        "ratio", "values", "tags", "dates", "stamp", "year", "rank", "scores", "i", "j", "exists",
        "i:", "j:", ".", "[", "]", "(", ")", ",", "+", "-", "*", "/", "^", "||", "=", "<>", "<", "<=",
        ">", ">=", "and", "or", "not", "like", "escape", "between", "in", "is", "null", "true", "false",
        "current", "first", "last", "length", "lower", "upper", "abs", "integer", "real", "0", "1", "2",
        "-1", "100", "3.5", "1e3", "'A%'", "'x'", "''", "'\\'", "order", "by", "desc", "asc", "where",
        "99999999999", "0.0", "'O''B'", "start", "from",
    };
    // Both can be set from the environment to run longer or replay one seed. Otherwise 3000
    // iterations with a fixed seed.
    const int iterations = std::getenv("KESTO_FUZZ_ITERATIONS") != nullptr
                               ? std::atoi(std::getenv("KESTO_FUZZ_ITERATIONS"))
                               : 3000;
    const unsigned seed = std::getenv("KESTO_FUZZ_SEED") != nullptr
                              ? (unsigned)std::strtoul(std::getenv("KESTO_FUZZ_SEED"), nullptr, 10)
                              : 20140315u;
    std::mt19937 random(seed);
    // seed + 1 keeps the generator's stream apart from the token stream drawn from random.
    ConditionGenerator generator(seed + 1);
    int compiled = 0;
    for (int n = 0; n < iterations; n++) {
        std::string text;
        if (n % 2 == 0) {
            text = generator.condition();
        } else {
            // 1 to 14 tokens, each followed by a space two times in three. Without the space,
            // neighbours such as "i" and "1" run together into one token.
            int length = 1 + (int)(random() % 14);
            for (int k = 0; k < length; k++) {
                text += tokens[random() % (sizeof tokens / sizeof tokens[0])];
                text += random() % 3 == 0 ? "" : " ";
            }
        }
        dbQuery query(text.c_str());
        testing::internal::CaptureStderr();
        bool ok = compiler.compile(tables.item.get(), query);
        if (ok) {
            compiled += 1;
            dbTable row{};
            // firstRow and lastRow give current, first and last values to compare. With a zeroed
            // row they would be 0.
            row.firstRow = 1;
            row.lastRow = 7;
            for (oid_t oid = 1; oid <= 7; oid++) {
                try {
                    records.evaluate(tables.item.get(), query.tree, oid, &row);
                } catch (const dbException&) {
                }
            }
        }
        // Capture must be ended every iteration whether or not the condition compiled. The text is
        // dropped.
        testing::internal::GetCapturedStderr();
    }
    // Half the texts come from the generator and mostly compile, so more than a fifth compiling
    // shows the fuzz reaches evaluation and does not only exercise parse errors.
    EXPECT_GT(compiled, iterations / 5);
}

// ---------------------------------------------------------------------------
// The same conditions over records stored in a database, through cursors
// ---------------------------------------------------------------------------

namespace {

class StoredEvaluation : public testing::Test {
  protected:
    QueryTables tables;        // registered before the database opens
    // Members are built in declaration order, so tables is registered before t opens the database.
    data_test::TestDb t;
    // Database oids by fixture index: owners[0] stands for fixture owner 100, and items[i] for
    // item i + 1.
    oid_t owners[3] = {};
    oid_t items[7] = {};

    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void SetUp() override {
        for (int i = 0; i < 3; i++) owners[i] = t.db.insert(makeOwner(ownerData[i])).getOid();
        for (int i = 0; i < 7; i++) {
            // Owners are inserted first, so fixture owner o maps to owners[o - 100].
            items[i] = t.db.insert(makeItem(itemData[i], [&](oid_t o) { return owners[o - 100]; })).getOid();
        }
        t.db.commit();
    }

    // The selected items as fixture numbers 1 to 7, in selection order.
    std::vector<oid_t> selectInOrder(dbQuery& query) {
        dbCursor<QtItem> cursor;
        cursor.select(query);
        std::vector<oid_t> result;
        // Maps each database oid back to its fixture number by a linear scan. An oid that is not
        // an item gives 0.
        for (oid_t oid : cursor.selectedOids()) {
            oid_t number = 0;
            for (int i = 0; i < 7; i++) {
                if (items[i] == oid) number = (oid_t)i + 1;
            }
            result.push_back(number);
        }
        // Committed after the oids are copied out, since a commit empties a cursor's selection.
        t.db.commit();
        return result;
    }

    std::set<oid_t> select(dbQuery& query) {
        std::vector<oid_t> v = selectInOrder(query);
        return std::set<oid_t>(v.begin(), v.end());
    }
};

// The meaning of `like`, as a plain backtracking matcher spells it out: the engine's
// matcher must agree with it on every pattern, while taking time linear in the text.
bool likeByBacktracking(const char* s, const char* p, int escape) {
    if (*p == '\0') return *s == '\0';
    if (escape >= 0 && *p == escape) {
        return p[1] != '\0' && *s == p[1] && likeByBacktracking(s + 1, p + 2, escape);
    }
    if (*p == '%') {
        for (const char* from = s;; from++) {
            if (likeByBacktracking(from, p + 1, escape)) return true;
            if (*from == '\0') return false;
        }
    }
    return *s != '\0' && (*p == '_' || *p == *s) && likeByBacktracking(s + 1, p + 1, escape);
}

TEST_F(Evaluation, LikeAgreesWithBacktrackingOnEveryShortPattern) {
    const std::string alphabet = "ABC01%_\\";
    std::vector<std::string> patterns{""};
    for (size_t begin = 0, length = 0; length < 4; length++) {
        size_t end = patterns.size();
        for (size_t i = begin; i < end; i++) {
            for (char ch : alphabet) patterns.push_back(patterns[i] + ch);
        }
        begin = end;
    }
    for (const std::string& pattern : patterns) {
        for (bool escaped : {false, true}) {
            std::set<oid_t> expected;
            for (int i = 0; i < 7; i++) {
                if (likeByBacktracking(itemData[i].name, pattern.c_str(), escaped ? '\\' : -1)) expected.insert(1 + i);
            }
            std::string condition = "name like '" + pattern + "'" + (escaped ? " escape '\\'" : "");
            ASSERT_EQ(select(condition.c_str()), expected) << condition;
        }
    }
}

}  // namespace

TEST_F(StoredEvaluation, ConditionsSelectTheExpectedRecords) {
    for (const Row& row : rows) {
        // The database assigns its own oids, so conditions that write 100..102 have nothing to
        // match.
        if (row.literalOids) continue;
        dbQuery query(row.condition);
        EXPECT_EQ(select(query), row.expected) << row.condition;
    }
    dbQuery ordered("number > 2 order by name desc");
    // Items 3..7 by name descending, in byte order: "O'Brien", "ABBC", "1000" ('0' after '%'),
    // "100%", and "" last.
    EXPECT_EQ(selectInOrder(ordered), (std::vector<oid_t>{7, 3, 5, 4, 6}));
    dbQuery byDate("order by when.stamp desc, number");
    // Ties on the stamp fall to number ascending: items 1 and 7 share the fixture's stamp, and
    // items 2 and 6 share -1.
    EXPECT_EQ(selectInOrder(byDate), (std::vector<oid_t>{3, 1, 7, 5, 4, 2, 6}));
}

TEST_F(StoredEvaluation, ParametersAndIndexedDateRanges) {
    int4 from = saturday, to = saturday + 86400;
    dbQuery range;
    range.appendGroup(dateBetween("when", &from, &to)).appendText(" and active order by")
        .appendGroup(dateDescending("when"));
    EXPECT_EQ(selectInOrder(range), (std::vector<oid_t>{3, 1, 7}));
    // from is read again by the next select, which drops items 1 and 7, whose stamp equals the old
    // from.
    from = saturday + 1;     // read again at the next select, no recompilation
    EXPECT_EQ(selectInOrder(range), (std::vector<oid_t>{3}));

    dbReference<QtOwner> bob(owners[1]);
    dbQuery byOwner;
    byOwner.appendText("exists i:(owners[i]=").appendReference(&bob).appendText(")");
    // bob is Bob's database oid. Item 1 holds {100, 101} and item 4 holds {101, 102}.
    EXPECT_EQ(select(byOwner), (std::set<oid_t>{1, 4}));
}

TEST_F(StoredEvaluation, CompileErrorsSelectNothingAndRuntimeErrorsThrow) {
    dbQuery bad("number = 1 and nosuch = 2");
    testing::internal::CaptureStderr();
    EXPECT_EQ(select(bad), std::set<oid_t>{});
    // Position 15 is the 0-based offset of "nosuch" in the text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Field not found in position 15\n");

    dbQuery division("number / (number - number) = 1");
    dbCursor<QtItem> cursor;
    testing::internal::CaptureStderr();
    int code = -1;
    try {
        // Unlike a compile error, a run-time error thrown during the select reaches the caller.
        cursor.select(division);
    } catch (const dbException& e) {
        code = e.getErrCode();
    }
    EXPECT_EQ(code, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Division by zero\n");
    // Rolled back because the select threw in the middle.
    t.db.rollback();
}

// A filter is a part of the selection of its own: whatever the query's text says (an
// `or`, a comment, a whole-table select, an index range, an order), only the records
// that pass it are selected, in the query's order. One that does not compile lets
// nothing through.
TEST_F(StoredEvaluation, AFilterHoldsWhateverTheQuerySays) {
    // On its own this selects items 1, 2, 3 and 7. Every case's result must be a subset of these.
    dbQuery filter("number <= 3 or name = 'O''Brien'");
    struct Case {
        const char* query;
        std::vector<oid_t> expected;
    };
    const Case cases[] = {
        {"", {1, 2, 3, 7}},
        {"number = 5 or 1 = 1", {1, 2, 3, 7}},
        {"number = 5) or (1 = 1", {}},
        {"number = 5 --\nor true", {1, 2, 3, 7}},
        {"number > 1 order by name desc", {7, 2, 3}},
        {"when.stamp between 0 and 2000000000 order by when.stamp desc", {3, 1, 7}},
        {"order by number desc", {7, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        dbQuery query(c.query);
        dbCursor<QtItem> cursor;
        cursor.setFilter(&filter);
        cursor.select(query);
        std::vector<oid_t> numbers;
        for (oid_t oid : cursor.selectedOids()) {
            for (int i = 0; i < 7; i++) {
                if (items[i] == oid) numbers.push_back((oid_t)i + 1);
            }
        }
        EXPECT_EQ(numbers, c.expected) << c.query;
        t.db.commit();
        // Checked after every case: the commit clears the selection the cursor just made.
        EXPECT_EQ(cursor.selectionCount(), 0u) << "emptied by the commit";
    }
    dbQuery broken("number <= 3 or");
    dbCursor<QtItem> cursor;
    cursor.setFilter(&broken);
    testing::internal::CaptureStderr();
    // The plain select reads the whole table and ignores the filter, even one that does not
    // compile.
    EXPECT_EQ(cursor.select(), 7u) << "a select of the whole table has no query to filter";
    dbQuery all("");
    EXPECT_EQ(cursor.select(all), 0u);
    // One message alone, with 14 being the length of the filter's text: the parser ran out of
    // input where it needed an operand.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "operand expected in position 14\n");
    t.db.commit();
}

// A query compiled ahead of its select (to look at what it reads) is not compiled
// again, and one that does not compile is reported once.
TEST_F(StoredEvaluation, AQueryCompiledAheadIsReportedOnce) {
    dbCursor<QtItem> cursor;
    dbQuery good("owner != null and owner.name = 'Bob'");
    // Compiled ahead so that the fields the query reads can be inspected before it runs.
    ASSERT_TRUE(cursor.compile(good));
    const dbExprNode* tree = good.tree;
    EXPECT_TRUE(good.loadsField(tables.owner->name, "name"));
    EXPECT_EQ(select(good), (std::set<oid_t>{3}));
    // The later select reused this tree instead of compiling again.
    EXPECT_EQ(good.tree, tree);
    dbQuery bad("owner.nosuch = 1");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cursor.compile(bad));
    // Reported once, at this compile. Position 6 is where "nosuch" begins.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Field not found in position 6\n");
}
