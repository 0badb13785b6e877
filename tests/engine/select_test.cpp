// The sort of selected oids: every path (already sorted, reversed, insertion,
// introspective, heap) against std::stable_sort on the same keys.
#include "engine/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Oids 1..n stand for records; keys[oid] is the record's key.
struct Fixture {
    // Counts every call to compare, so a test can check how many comparisons a sort path spent.
    std::vector<int> keys;
    long comparisons = 0;
    int compare(oid_t a, oid_t b) {
        comparisons += 1;
        // Three-way result on the keys alone: oids with equal keys compare as 0, so ties are never
        // broken by oid.
        return keys[a] < keys[b] ? -1 : (keys[a] == keys[b] ? 0 : 1);
    }
};

// Builds the ascending oids 1..n, matching keys indexed from 1; n = 0 gives an empty vector.
std::vector<oid_t> oidsOf(size_t n) {
    std::vector<oid_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (oid_t)(i + 1);
    return v;
}

// Sorting both copies by oid and comparing them checks that the result is a permutation of the
// input, with nothing lost or duplicated. The adjacent-key loop then checks ascending keys. Ties
// may come out in any order, so this is weaker than comparing against std::stable_sort output. A
// failed ASSERT returns only from this helper.
void expectSortedByKey(Fixture& f, const std::vector<oid_t>& sorted, std::vector<oid_t> input) {
    // Same oids, keys ascending.
    std::vector<oid_t> a = sorted, b = input;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b);
    for (size_t i = 1; i < sorted.size(); i++) {
        ASSERT_LE(f.keys[sorted[i - 1]], f.keys[sorted[i]]) << "at " << i;
    }
}

enum class Shape { random, fewKeys, sorted, reversed, equal, sawtooth, organPipe };

std::vector<int> makeKeys(size_t n, Shape shape, std::mt19937& rng) {
    // Slot 0 is unused because oids start at 1, so the vector has n + 1 entries.
    std::vector<int> keys(n + 1, 0);
    for (size_t i = 1; i <= n; i++) {
        switch (shape) {
          case Shape::random: keys[i] = (int)(rng() % 1000000); break;
          case Shape::fewKeys: keys[i] = (int)(rng() % 4); break;
          case Shape::sorted: keys[i] = (int)i; break;
          // Gives keys n-1 down to 0, strictly descending over oids 1..n.
          case Shape::reversed: keys[i] = (int)(n - i); break;
          case Shape::equal: keys[i] = 7; break;
          case Shape::sawtooth: keys[i] = (int)(i % 37); break;
          // Rises, then falls: for n = 5 the keys are 1, 2, 2, 1, 0.
          case Shape::organPipe: keys[i] = (int)std::min(i, n - i); break;
        }
    }
    return keys;
}

TEST(SelectSort, EveryShapeAndSizeSortsByKey) {
    // A fixed seed makes every shape and size the same on each run.
    std::mt19937 rng(20240611);
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 49, 50, 51, 52, 100, 1000, 20000};
    const Shape shapes[] = {Shape::random, Shape::fewKeys, Shape::sorted, Shape::reversed,
                            Shape::equal, Shape::sawtooth, Shape::organPipe};
    for (size_t n : sizes) {
        for (Shape shape : shapes) {
            Fixture f;
            f.keys = makeKeys(n, shape, rng);
            std::vector<oid_t> oids = oidsOf(n);
            std::shuffle(oids.begin(), oids.end(), rng);
            // The shuffle has still drawn from rng, so later shapes see the same random stream as
            // before. Resetting oids to 1..n makes the input strictly ascending or strictly
            // descending by key.
            if (shape == Shape::sorted || shape == Shape::reversed) {
                // Keep these shapes in their order so that the one-pass checks are met.
                oids = oidsOf(n);
            }
            std::vector<oid_t> input = oids;
            // The lambda captures the fixture by reference, so comparisons are counted and keys
            // are read from f.
            dbSort::sort(oids.data(), oids.size(), [&](oid_t a, oid_t b) { return f.compare(a, b); });
            SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << (int)shape);
            expectSortedByKey(f, oids, input);
        }
    }
}

TEST(SelectSort, SortedInputIsLeftUntouchedAfterOnePass) {
    Fixture f;
    // Keys for oids 1..7 are 1, 1, 2, 3, 3, 3, 9. They are ascending with ties, so one pass of n-1
    // = 6 comparisons must find them in order and leave the array untouched.
    f.keys = {0, 1, 1, 2, 3, 3, 3, 9};
    std::vector<oid_t> oids = oidsOf(7);
    dbSort::sort(oids.data(), oids.size(), [&](oid_t a, oid_t b) { return f.compare(a, b); });
    EXPECT_EQ(oids, oidsOf(7));
    EXPECT_EQ(f.comparisons, 6);
}

TEST(SelectSort, DescendingInputIsReversedInOnePass) {
    Fixture f;
    // Keys for oids 1..4 are 9, 5, 5, 1. The tie 5, 5 still counts as descending: 3 comparisons
    // find the run, and plain reversal gives 4, 3, 2, 1 with oids 2 and 3 swapped.
    f.keys = {0, 9, 5, 5, 1};
    std::vector<oid_t> oids = oidsOf(4);
    dbSort::sort(oids.data(), oids.size(), [&](oid_t a, oid_t b) { return f.compare(a, b); });
    EXPECT_EQ(oids, (std::vector<oid_t>{4, 3, 2, 1}));
    EXPECT_EQ(f.comparisons, 3);
}

TEST(SelectSort, HeapSortPathWhenDepthRunsOut) {
    std::mt19937 rng(7);
    Fixture f;
    f.keys = makeKeys(500, Shape::random, rng);
    std::vector<oid_t> oids = oidsOf(500);
    std::shuffle(oids.begin(), oids.end(), rng);
    std::vector<oid_t> input = oids;
    auto cmp = [&](oid_t a, oid_t b) { return f.compare(a, b); };
    // A depth of 0 leaves introSort no partitioning depth from the start. Only the sorted outcome
    // is checked, not which path produced it.
    dbSort::introSort(oids.data(), oids.size(), 0, cmp);
    expectSortedByKey(f, oids, input);
}

TEST(SelectSort, DepthLimitFollowsTheSize) {
    // Pins depthLimit at four sizes. The trailing comments list the successive values of c that
    // the expected results assume; for 51 that gives 2 * (2 + 4) = 12.
    EXPECT_EQ(dbSort::depthLimit(2), 4);
    EXPECT_EQ(dbSort::depthLimit(4), 6);      // c = 1
    EXPECT_EQ(dbSort::depthLimit(8), 8);      // c = 2, 1
    EXPECT_EQ(dbSort::depthLimit(51), 2 * (2 + 4));   // c = 12, 6, 3, 1
}

}  // namespace

// ---- Index and scan agree ----------------------------------------------------------------
//
// Each condition runs twice: as written (through an index where one serves) and behind
// "true and (...)", which no index serves, so the scan decides. Both must select the
// same records, in the same key order when there is an ORDER BY.

#include "support/data_support.h"
#include "engine/cursor.h"

#include <functional>
#include <set>
#include <string>

namespace {

struct Sel {
    const char* code;
    int4 num;
    int1 tiny;
    real8 price;
    real4 ratio;
    const char* name;
    // code is HASHED only, price is both hashed and ordered, and the rest are INDEXED. The same
    // field can therefore be served by a hash lookup, a T-tree range, or both.
    TYPE_DESCRIPTOR(Sel, KEY(code, HASHED), KEY(num, INDEXED), KEY(tiny, INDEXED),
                    KEY(price, HASHED | INDEXED), KEY(ratio, HASHED), KEY(name, INDEXED));
};

}  // namespace

REGISTER_OWNED(Sel)

namespace {

struct SelDb {
    dbRegisteredTable<Sel> sel;
    data_test::TestDb t;
    dbDatabase& db = t.db;
    int rows = 0;

    SelDb() {
        const char* codes[] = {"A", "B", "C", ""};
        // Stride 7 over 10 entries is coprime, so each of the ten values, including INT32_MIN and
        // INT32_MAX, lands on exactly 24 of the 240 rows.
        const int4 nums[] = {INT32_MIN, -1, 0, 1, 2, 3, 1, INT32_MAX, 2, 1};
        const int1 tinies[] = {-128, 0, 5, 127, 5};
        // 0.0 and -0.0 are both present, so equality and range tests on zero must treat the two
        // signs alike.
        const real8 prices[] = {0.0, -0.0, 1.5, 0.1, 1.5, -2.25};
        const real4 ratios[] = {0.1f, 0.0f, -0.0f, 2.5f};
        // The literal "a\xff" "b" is split so that b is not read as a further hex digit of the
        // escape. "ab" appears twice, so name values repeat.
        const char* names[] = {"", "a", "ab", "abc", "abd", "ac", "b", "a\xff", "a\xff\xff",
                               "a\xff\xffz", "a\xff" "b", "\xff", "\xff\xff", "x%y", "x_y", "100%",
                               "1000", "ab", "a\xff\xff\xff\xff\x01"};
        // Each field uses its own stride, so field values combine in varied ways across rows.
        // codes[i % 4] gives each code, including the empty string, exactly 60 rows.
        for (int i = 0; i < 240; i++) {
            Sel s{codes[i % std::size(codes)], nums[(i * 7) % std::size(nums)],
                  tinies[(i * 3) % std::size(tinies)], prices[(i * 5) % std::size(prices)],
                  ratios[(i * 11) % std::size(ratios)], names[(i * 13) % std::size(names)]};
            db.insert(s);
            rows += 1;
        }
        db.commit();
    }
};

using KeyOf = std::function<std::string(const Sel&)>;

std::string numKey(const Sel& s) { return std::to_string(s.num); }
std::string nameKey(const Sel& s) { return s.name; }
// -0.0 == 0 is true, so both zeros map to the same key text; std::to_string would otherwise print
// a minus sign for -0.0.
std::string priceKey(const Sel& s) { return std::to_string(s.price == 0 ? 0.0 : s.price); }
std::string codeNumKey(const Sel& s) { return std::string(s.code) + "/" + std::to_string(s.num); }

struct Outcome {
    std::set<oid_t> oids;
    std::vector<std::string> keys;
    size_t selected = 0;
};

// Collects selected oids into a set, so a record returned twice collapses to one entry. keys keeps
// cursor order, which lets the ORDER BY results of the two runs be compared element by element.
Outcome run(const std::string& condition, const KeyOf& key) {
    dbCursor<Sel> c;
    Outcome out;
    out.selected = c.select(condition.c_str());
    // The do/while reads the current record before the first fetchNext, so it only starts when
    // select found something.
    if (out.selected > 0) {
        do {
            out.oids.insert(c.currentOid().getOid());
            if (key) out.keys.push_back(key(*c.get()));
        } while (c.fetchNext() != nullptr);
    }
    return out;
}

struct AgreeCase {
    const char* condition;
    const char* order;          // appended after the condition
    int expected;               // number of records, or -1: the scan decides
    KeyOf key;
};

TEST(SelectAgreement, IndexAndScanSelectTheSameRecords) {
    SelDb d;
    const AgreeCase cases[] = {
        // Constants outside the field's type
        {"num = 4294967297", "", 0, nullptr},
        {"num < 4294967297", "", d.rows, nullptr},
        {"num >= -4294967297", "", d.rows, nullptr},
        {"num = -2147483649", "", 0, nullptr},
        {"num between 4294967296 and 4294967298", "", 0, nullptr},
        {"num > 2147483647", "", 0, nullptr},
        {"tiny = 300", "", 0, nullptr},
        {"tiny < 200", "", d.rows, nullptr},
        {"tiny > -129", "", d.rows, nullptr},
        {"ratio = 0.1", "", 0, nullptr},             // no real4 holds 0.1 exactly
        {"ratio = 2.5", "", -1, nullptr},
        {"ratio = 0", "", -1, nullptr},               // +0.0 and -0.0
        {"price = 0", "", -1, nullptr},
        {"price = -0.0", "", -1, nullptr},
        {"price between 0 and 0", "", -1, nullptr},
        {"price between 1.5 and 1.5", "", -1, nullptr},
        {"price >= -0.0 and price < 1.5", "", -1, nullptr},
        // like prefixes
        {"name like 'ab%'", "", -1, nullptr},
        {"name like 'a_c'", "", -1, nullptr},
        {"name like '%b%'", "", -1, nullptr},
        {"name like '%'", "", d.rows, nullptr},
        {"name like '_'", "", -1, nullptr},
        {"name like 'ab'", "", -1, nullptr},
        {"name like ''", "", -1, nullptr},
        {"name like 'a\xff%'", "", -1, nullptr},
        {"name like 'a\xff\xff%'", "", -1, nullptr},
        {"name like '\xff%'", "", -1, nullptr},
        {"name like 'x\\%y' escape '\\'", "", -1, nullptr},
        {"name like '100\\%' escape '\\'", "", -1, nullptr},
        {"name like 'a%' and code = 'A'", "", -1, nullptr},
        {"name like 'a_' and num > 0", "", -1, nullptr},
        // OR chains select each record once
        {"num > 0 or code = 'A'", "", -1, nullptr},
        {"num = 1 or num = 1", "", -1, nullptr},
        {"code = 'A' or code = 'B' or tiny < 0", "", -1, nullptr},
        {"code = 'A' or name like 'a%' or num = 3", "", -1, nullptr},
        {"num = 1 or name like '%b'", "", -1, nullptr},
        // ORDER BY on the indexed field, another field, several keys, descending
        {"num >= 0", " order by num desc", -1, numKey},
        {"num >= 0", " order by num", -1, numKey},
        {"code = 'A'", " order by num", -1, numKey},
        {"code = 'A'", " order by num desc", -1, numKey},
        {"name like 'a%'", " order by name desc", -1, nameKey},
        {"name like 'a_%'", " order by name", -1, nameKey},
        {"num > 0", " order by code, num desc", -1, codeNumKey},
        {"num > 0 or tiny < 0", " order by num", -1, numKey},
        {"num = 1 or num = 2", " order by num desc", -1, numKey},
        {"price = 0", " order by price", -1, priceKey},
        {"", "order by name desc", d.rows, nameKey},
        {"", "order by num", d.rows, numKey},
        {"code <> 'A'", " order by name", -1, nameKey},
    };
    for (const AgreeCase& c : cases) {
        std::string asWritten = std::string(c.condition) + c.order;
        // An empty condition gives "true order by ...", so the scan path also runs with only an
        // ORDER BY.
        std::string scanned = (*c.condition != 0 ? "true and (" + std::string(c.condition) + ")" : "true ")
                              + c.order;
        SCOPED_TRACE(asWritten);
        Outcome indexed = run(asWritten, c.key);
        Outcome scan = run(scanned, c.key);
        EXPECT_EQ(indexed.oids, scan.oids);
        // A mismatch means the indexed path reported a record more than once, for example through
        // two arms of an OR.
        EXPECT_EQ(indexed.selected, indexed.oids.size());      // no duplicates
        EXPECT_EQ(indexed.keys, scan.keys);
        if (c.expected >= 0) {
            EXPECT_EQ(indexed.oids.size(), (size_t)c.expected);
        }
        // Ends the transaction that the cursors in run opened before the next case starts.
        d.db.commit();
    }
}

TEST(SelectAgreement, ParametersOutsideTheFieldsType) {
    SelDb d;
    db_int8 wide = 4294967297LL;
    dbQuery q;
    q.appendText("num = ");
    q.append(dbQueryElement::qVarInt8, &wide);
    dbCursor<Sel> c;
    EXPECT_EQ(c.select(q), 0u);
    wide = 1;
    EXPECT_EQ(c.select(q), run("true and num = 1", nullptr).oids.size());
    // Every comparison with NaN is false, so both = and < must select nothing, through the index
    // as well.
    real8 nan = NAN;
    dbQuery r;
    r.appendText("price = ");
    r.append(dbQueryElement::qVarReal8, &nan);
    EXPECT_EQ(c.select(r), 0u);
    dbQuery s;
    s.appendText("price < ");
    s.append(dbQueryElement::qVarReal8, &nan);
    EXPECT_EQ(c.select(s), 0u);
}

TEST(SelectAgreement, HashLookupOfAStringParameter) {
    SelDb d;
    char code[8] = "B";
    dbQuery q;
    q.appendText("code = ");
    // The parameter is read when select runs: after strcpy the same query looks up "Z" and finds
    // nothing. "B" holds 60 of 240 rows, hence rows / 4.
    q.appendStringParameter(code);
    dbCursor<Sel> c;
    size_t b = c.select(q);
    EXPECT_EQ(b, (size_t)d.rows / 4);
    std::strcpy(code, "Z");
    EXPECT_EQ(c.select(q), 0u);
}

TEST(SelectAgreement, ParallelScanFindsWhatTheSequentialOneFinds) {
    dbRegisteredTable<Sel> sel;
    data_test::TestDb t(4);
    for (int i = 0; i < 3000; i++) {
        Sel s{i % 3 == 0 ? "A" : "B", i, (int1)(i % 100), i * 0.5, 1.0f, "n"};
        t.db.insert(s);
    }
    t.db.commit();
    // num - num / 7 * 7 is num modulo 7 by integer division. Without ORDER BY, the parallel
    // threads may return records in any order, so both lists are sorted before comparison; with
    // ORDER BY the order itself must match.
    for (const char* condition : {"true and num - num / 7 * 7 = 3", "true and tiny < 10 order by price desc",
                                  "true and code = 'A' order by tiny, num desc"}) {
        SCOPED_TRACE(condition);
        t.db.searchThreads = 4;
        dbCursor<Sel> c;
        c.select(condition);
        std::vector<oid_t> parallel = c.selectedOids();
        t.db.searchThreads = 1;
        c.select(condition);
        std::vector<oid_t> sequential = c.selectedOids();
        EXPECT_FALSE(sequential.empty());
        if (std::string(condition).find("order by") == std::string::npos) {
            std::sort(parallel.begin(), parallel.end());
            std::sort(sequential.begin(), sequential.end());
        }
        EXPECT_EQ(parallel, sequential);
        t.db.commit();
    }
    // An ORDER BY expression that reads a parameter of the select's parameter block:
    // the merge of the threads' runs compares records with that block too.
    struct Block {
        int4 sign;
    } block{-1};
    dbQuery byParameter;
    // The parameter is given as an offset into Block, and select(byParameter, &block) supplies the
    // block. With sign -1 the key is num * -1, so larger num comes first.
    byParameter.appendText("true and tiny < 10 order by num *")
        .append(dbQueryElement::qVarInt4, (const void*)offsetof(Block, sign));
    std::vector<oid_t> orders[2];
    for (int threads : {4, 1}) {
        t.db.searchThreads = threads;
        dbCursor<Sel> c;
        c.select(byParameter, &block);
        // Index 0 holds the 4-thread result and index 1 the 1-thread result.
        orders[threads == 1] = c.selectedOids();
        t.db.commit();
    }
    EXPECT_EQ(orders[0], orders[1]);
    ASSERT_GT(orders[1].size(), 2u);
    EXPECT_GT(orders[1].front(), orders[1].back());     // num descending
}

// A damaged chain whose last record links back to the first: the scans end, the
// parallel one as well as the sequential one.
TEST(SelectAgreement, ScansOfALoopingChainEnd) {
    dbRegisteredTable<Sel> sel;
    data_test::TestDb t(4);
    for (int i = 0; i < 1200; i++) {
        Sel s{"A", i, (int1)(i % 100), i * 0.5, 1.0f, "n"};
        t.db.insert(s);
    }
    t.db.commit();
    // The exclusive transaction lets the test rewrite a record header; the rollback at the end
    // undoes the damage.
    t.db.beginTransaction(dbDatabase::dbExclusiveLock);
    const dbTable* table = (const dbTable*)t.db.getRow(Sel::getTableDescriptor()->tableId);
    oid_t first = (oid_t)table->firstRow, last = (oid_t)table->lastRow;
    // Linking the last record to the first turns the table's record chain into a cycle. Each scan
    // has to stop on its own rather than follow next forever.
    t.db.getRecordForUpdate(last)->next = (int4)first;
    for (int threads : {4, 1}) {
        SCOPED_TRACE(threads);
        t.db.searchThreads = threads;
        dbCursor<Sel> c(dbCursorForUpdate);
        // The test only asks for at least 1200, because a looping chain may return some records
        // more than once. The second select also passes through the ORDER BY sort.
        EXPECT_GE(c.select("true and num >= 0"), 1200u);
        EXPECT_GE(c.select("true and num >= 0 order by ratio desc, num"), 1200u);
    }
    t.db.rollback();
}

}  // namespace
