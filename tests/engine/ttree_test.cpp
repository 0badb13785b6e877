// T-tree index: node layout after known insertions, range searches with every bound
// combination, and a model-based run with heavy duplicates against std::multimap,
// checking the structure (order, counts, AVL balance) after every batch and after
// commit and reopen.
#include "support/data_support.h"
#include "support/storage_support.h"

#include "engine/cursor.h"
#include "engine/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

namespace {


struct TreeRow {
    int4 key;
    int4 serial;
    TYPE_DESCRIPTOR(TreeRow, KEY(key, INDEXED), FIELD(serial));
};

}  // namespace

REGISTER_OWNED(TreeRow)

namespace {

// The table exists for the life of the database that holds it.
struct TreeDb {
    // Declared before t, so the registration is built before the database and, since members are
    // destroyed in reverse order, destroyed after it.
    dbRegisteredTable<TreeRow> registration;
    data_test::TestDb t;
    // Bound after t is built, because t is declared first; the reference follows t across
    // reopen().
    dbDatabase& db = t.db;
    void reopen() { t.reopen(); }
};

dbTableDescriptor* table() { return TreeRow::getTableDescriptor(); }
dbFieldDescriptor* keyField() { return data_test::fieldOf(table(), "key"); }

oid_t insertRow(dbDatabase& db, int4 key, int4 serial = 0) {
    TreeRow row{key, serial};
    return db.insert(row).getOid();
}

const dbTtreeNode* nodeAt(dbDatabase& db, oid_t node) { return (const dbTtreeNode*)db.get(node); }
// The key field's tTree object holds the oid of the root node as its first word, and that oid is 0
// once the tree is empty, as RemovingEveryItemEmptiesTheRoot expects.
oid_t rootNode(dbDatabase& db) { return *(const oid_t*)db.get(keyField()->tTree); }

int4 keyOf(dbDatabase& db, oid_t oid) {
    int4 k;
    // Copied byte by byte from the row's stored image, so the read needs no alignment of the key
    // offset.
    std::memcpy(&k, (const byte*)db.getRow(oid) + keyField()->storedOffset, 4);
    return k;
}

// An empty value means the side is unbounded, and inclusive is then ignored.
struct Bound {
    std::optional<int4> value;
    bool inclusive = true;
};

// Runs a raw key search on the T-tree and returns the matching oids in the order the search
// selected them, which is the tree's key order.
std::vector<oid_t> findRange(dbDatabase& db, Bound low, Bound high) {
    dbAnyCursor cursor(table(), dbCursorViewOnly, nullptr);
    dbKeySearch sc;
    sc.database = &db;
    sc.cursor = &cursor;
    dbFieldDescriptor* fd = keyField();
    sc.keyType = fd->type;
    sc.keySize = (int4)fd->storedSize;
    sc.keyOffset = fd->storedOffset;
    sc.comparator = fd->comparator;
    // lo and hi must outlive treeFind, because sc keeps only their addresses; value_or(0) just
    // gives the unused side a defined value.
    int4 lo = low.value.value_or(0), hi = high.value.value_or(0);
    if (low.value) {
        sc.lowKey = &lo;
        sc.lowInclusive = low.inclusive;
    }
    if (high.value) {
        sc.highKey = &hi;
        sc.highInclusive = high.inclusive;
    }
    EXPECT_TRUE(db.treeFind(fd->tTree, sc));
    return cursor.selectedOids();
}

std::vector<int4> keysOf(dbDatabase& db, const std::vector<oid_t>& oids) {
    std::vector<int4> keys;
    for (oid_t o : oids) keys.push_back(keyOf(db, o));
    return keys;
}

// Mirrors the search's bound rules. For example, with low {10, exclusive}, k = 10 fails k <= 10
// and is left out; with low {10, inclusive} it passes.
bool within(int4 k, Bound low, Bound high) {
    if (low.value && (low.inclusive ? k < *low.value : k <= *low.value)) return false;
    if (high.value && (high.inclusive ? k > *high.value : k >= *high.value)) return false;
    return true;
}

void expectSound(dbDatabase& db) {
    std::vector<std::string> problems = data_test::checkTable(db, table());
    // gtest evaluates the streamed message only when the check fails, so front() is reached only
    // on a non-empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// The first 125 keys fill the root, so the test expects a full node to hold 125 items; the 126th,
// larger than all of them, opens a right child, which leaves the root right-heavy with balance 1.
TEST(TtreeLayout, OneHundredTwentySixIncreasingKeysFillTheRootAndSpillOneRight) {
    TreeDb t;
    for (int4 k = 1; k <= 126; k++) insertRow(t.db, k);
    const dbTtreeNode* root = nodeAt(t.db, rootNode(t.db));
    EXPECT_EQ(root->nItems, 125);
    EXPECT_EQ(root->left, 0u);
    ASSERT_NE(root->right, 0u);
    EXPECT_EQ(root->balance, 1);
    const dbTtreeNode* right = nodeAt(t.db, root->right);
    EXPECT_EQ(right->nItems, 1);
    EXPECT_EQ(keyOf(t.db, right->item[0]), 126);
    expectSound(t.db);
}

// After a (10) and b (20), c (10) equals the first key and goes in front of a, while d (20) equals
// the last key and goes after b, giving c, a, b, d.
TEST(TtreeLayout, EqualFirstKeyGoesFirstEqualLastKeyIsAppended) {
    TreeDb t;
    oid_t a = insertRow(t.db, 10);
    oid_t b = insertRow(t.db, 20);
    oid_t c = insertRow(t.db, 10);
    oid_t d = insertRow(t.db, 20);
    const dbTtreeNode* root = nodeAt(t.db, rootNode(t.db));
    ASSERT_EQ(root->nItems, 4);
    EXPECT_EQ(std::vector<oid_t>(root->item, root->item + 4), (std::vector<oid_t>{c, a, b, d}));
}

// An insert that lands in a node with room changes that node alone: the nodes on the
// path above it stay committed copies, so the commit writes one node.
TEST(TtreeLayout, InsertIntoANodeWithRoomCopiesThatNodeOnly) {
    // 3000 distinct multiples of 10, shuffled with a fixed seed, so the tree's shape is the same
    // on every run.
    TreeDb t;
    std::vector<int4> keys(3000);
    for (size_t i = 0; i < keys.size(); i++) keys[i] = (int4)(10 * i);
    std::mt19937 rng(11);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int4 k : keys) insertRow(t.db, k);
    // After the commit every node is a committed copy, so any node touched later shows up as not
    // committed.
    t.db.commit();

    t.db.beginTransaction(dbDatabase::dbExclusiveLock);
    std::vector<oid_t> nodes;
    oid_t deepest = 0;
    int deepestLevel = -1;
    // Collects every node and picks the deepest one that has at least three items and room for one
    // more. At level two or deeper it has at least two ancestors whose copying would show.
    std::function<void(oid_t, int)> walk = [&](oid_t p, int level) {
        if (p == 0) return;
        nodes.push_back(p);
        const dbTtreeNode* n = nodeAt(t.db, p);
        if (n->nItems >= 3 && n->nItems < dbTtreeNode::pageSize && level > deepestLevel) {
            deepest = p;
            deepestLevel = level;
        }
        walk(n->left, level + 1);
        walk(n->right, level + 1);
    };
    walk(rootNode(t.db), 0);
    // Keys are distinct multiples of 10, so item[1] + 1 lies strictly between item[1] and item[2]
    // and must go inside that node, never at its edge where a neighbour could take it.
    ASSERT_GE(deepestLevel, 2);
    insertRow(t.db, keyOf(t.db, nodeAt(t.db, deepest)->item[1]) + 1);
    std::vector<oid_t> copied;
    for (oid_t p : nodes) {
        if (!t.db.isCommittedCopy(p)) copied.push_back(p);
    }
    EXPECT_EQ(copied, std::vector<oid_t>{deepest});
    expectSound(t.db);
}

// A damaged link or item count of a node is an internal error, never a read outside
// the node or the file.
TEST(TtreeLayout, DamagedNodesAreInternalErrorsNotWildReads) {
    TreeDb t;
    for (int4 k = 1; k <= 300; k++) insertRow(t.db, k);
    t.db.commit();
    t.db.beginTransaction(dbDatabase::dbExclusiveLock);
    dbTtreeNode* root = (dbTtreeNode*)t.db.get(rootNode(t.db));
    // Marks the root as written before it is edited in place, and saved keeps the original so that
    // each damage can be undone before the next one.
    t.db.markWritten(root, sizeof *root);
    const dbTtreeNode saved = *root;
    ASSERT_NE(root->right, 0u);
    root->right = 0x7FFFFFF0;
    // A search from 300 goes right of the root, so it follows the damaged right link.
    EXPECT_THROW(findRange(t.db, {300}, {}), dbException);
    root->right = keyField()->tTree;     // the tree's root object: another kind
    EXPECT_THROW(findRange(t.db, {300}, {}), dbException);
    *root = saved;
    // A count far above what a node holds; even a search for keys 1 to 2 at the root must reject
    // it.
    root->nItems = 4000;
    EXPECT_THROW(findRange(t.db, {1}, {2}), dbException);
    *root = saved;
    // A child that links back to the root: a circle, not a stack overflow.
    root->right = rootNode(t.db);
    EXPECT_THROW(findRange(t.db, {300}, {}), dbException);
    // With the circle in place, an ordered select and an insert must also fail with dbException.
    dbCursor<TreeRow> all;
    EXPECT_THROW(all.select("order by key"), dbException);
    EXPECT_THROW(insertRow(t.db, 301), dbException);
    *root = saved;
    // Rolling back discards the damaged root, so nothing damaged is committed.
    t.db.rollback();
}

TEST(TtreeLayout, RemovingEveryItemEmptiesTheRoot) {
    TreeDb t;
    std::vector<oid_t> oids;
    // Keys 0 to 6 repeat about 57 times each, and the removal order is shuffled, so runs of equal
    // keys are split and merged across nodes before the tree empties.
    for (int4 k = 0; k < 400; k++) oids.push_back(insertRow(t.db, k % 7));
    std::mt19937 rng(3);
    std::shuffle(oids.begin(), oids.end(), rng);
    for (oid_t o : oids) ASSERT_TRUE(t.db.remove(table(), o));
    EXPECT_EQ(rootNode(t.db), 0u);
    expectSound(t.db);
}

// The bounds are unbounded plus each of seven values, inclusive and exclusive: 15 bounds and 225
// pairs. The values fall below, on, between and above the keys 10, 20, 20 and 30.
TEST(TtreeSearch, EveryBoundCombinationOverTenTwentyTwentyThirty) {
    TreeDb t;
    for (int4 k : {20, 10, 30, 20}) insertRow(t.db, k);
    const int4 keys[] = {10, 20, 20, 30};
    std::vector<Bound> bounds{{}};
    for (int4 v : {5, 10, 15, 20, 25, 30, 35}) {
        bounds.push_back({v, true});
        bounds.push_back({v, false});
    }
    for (const Bound& low : bounds) {
        for (const Bound& high : bounds) {
            std::vector<int4> expected;
            for (int4 k : keys) {
                if (within(k, low, high)) expected.push_back(k);
            }
            // Prints -1 for an absent bound, with i or x for inclusive or exclusive.
            SCOPED_TRACE(testing::Message() << "low " << low.value.value_or(-1) << (low.inclusive ? "i" : "x")
                                            << " high " << high.value.value_or(-1) << (high.inclusive ? "i" : "x"));
            // Only keys are compared, so the relative order of the two rows with key 20 does not
            // matter here.
            EXPECT_EQ(keysOf(t.db, findRange(t.db, low, high)), expected);
        }
    }
}

// The model: oid -> key of every live record.
class TreeModel {
  public:
    // std::map keeps the oids in ascending order, so oidsWithin returns its oids sorted by oid.
    std::map<oid_t, int4> rows;

    std::vector<int4> sortedKeys(Bound low, Bound high) const {
        std::vector<int4> keys;
        for (auto& [oid, k] : rows) {
            if (within(k, low, high)) keys.push_back(k);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    std::vector<oid_t> oidsWithin(Bound low, Bound high) const {
        std::vector<oid_t> oids;
        for (auto& [oid, k] : rows) {
            if (within(k, low, high)) oids.push_back(oid);
        }
        return oids;
    }
};

// Checks the structure, then compares 20 random range searches and full walks in both directions
// against the model. The rng is shared with the caller, so a seed fixes every query.
void expectModel(dbDatabase& db, const TreeModel& model, std::mt19937& rng, int keyRange) {
    expectSound(db);
    for (int i = 0; i < 20; i++) {
        Bound low, high;
        // Each bound is absent one time in four. Values run from -1 to keyRange, so they also fall
        // below and above every key; with keyRange 7 they run from -1 to 7. A braced list
        // evaluates its rng() calls left to right, so the queries repeat across runs.
        if (rng() % 4 != 0) low = {(int4)(rng() % (keyRange + 2)) - 1, rng() % 2 == 0};
        if (rng() % 4 != 0) high = {(int4)(rng() % (keyRange + 2)) - 1, rng() % 2 == 0};
        std::vector<oid_t> found = findRange(db, low, high);
        // The keys must come in sorted order; the oids are then compared as a set, since equal
        // keys may come in any oid order.
        ASSERT_EQ(keysOf(db, found), model.sortedKeys(low, high));
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found, model.oidsWithin(low, high));
    }
    // Whole walks in both directions.
    dbAnyCursor forward(table(), dbCursorViewOnly, nullptr);
    // The cursor receives the whole tree in ascending order; the backward walk must give exactly
    // its reverse.
    EXPECT_TRUE(db.treeTraverseForward(keyField()->tTree, &forward, nullptr));
    std::vector<int4> all = model.sortedKeys({}, {});
    EXPECT_EQ(keysOf(db, forward.selectedOids()), all);
    dbAnyCursor backward(table(), dbCursorViewOnly, nullptr);
    EXPECT_TRUE(db.treeTraverseBackward(keyField()->tTree, &backward, nullptr));
    std::reverse(all.begin(), all.end());
    EXPECT_EQ(keysOf(db, backward.selectedOids()), all);
}

// One seeded run: batches of opsPerBatch random operations over keys 0 to keyRange - 1.
struct ModelRun {
    unsigned seed;
    int keyRange;     // small ranges give heavy duplicates
    int batches;
    int opsPerBatch;
};

void runModel(const ModelRun& run) {
    TreeDb t;
    TreeModel model;
    std::mt19937 rng(run.seed);
    int4 serial = 0;
    for (int batch = 0; batch < run.batches; batch++) {
        for (int op = 0; op < run.opsPerBatch; op++) {
            // 60 percent inserts (always one when the model is empty), 25 percent removes (dice 60
            // to 84) and 15 percent updates (dice 85 to 99).
            unsigned dice = rng() % 100;
            if (dice < 60 || model.rows.empty()) {
                int4 k = (int4)(rng() % run.keyRange);
                model.rows[insertRow(t.db, k, serial++)] = k;
            } else {
                auto it = model.rows.begin();
                // std::advance on a map iterator walks element by element, so this pick is linear
                // in the row count.
                std::advance(it, rng() % model.rows.size());
                if (dice < 85) {
                    ASSERT_TRUE(t.db.remove(table(), it->first));
                    model.rows.erase(it);
                } else {
                    TreeRow row{(int4)(rng() % run.keyRange), serial++};
                    // The update gives the row a new key and a new serial, so the entry is moved
                    // within the tree rather than rewritten in place.
                    ASSERT_TRUE(t.db.update(it->first, table(), &row));
                    it->second = row.key;
                }
            }
        }
        // The trace stays in effect for the rest of the loop body, both checks included.
        SCOPED_TRACE(testing::Message() << "batch " << batch);
        expectModel(t.db, model, rng, run.keyRange);
        // Every third batch ends with a reopen, checked a second time afterwards; the others end
        // with a commit.
        if (batch % 3 == 2) {
            t.reopen();
            expectModel(t.db, model, rng, run.keyRange);
        } else {
            t.db.commit();
        }
    }
}

class TtreeModel : public testing::TestWithParam<ModelRun> {};

TEST_P(TtreeModel, MatchesMultimapAndKeepsItsShape) { runModel(GetParam()); }

// Deep trees: thousands of nodes, every rotation and borrowing case many times over.
TEST(TtreeModelSlow, LargeTreesMatchTheModel) {
    // Eight batches of 20000 operations each: one run with heavy duplicates over 50 keys, one with
    // mostly distinct keys.
    runModel({21, 50, 8, 20000});
    runModel({22, 1000000, 8, 20000});
}

INSTANTIATE_TEST_SUITE_P(Runs, TtreeModel,
                         testing::Values(ModelRun{11, 7, 6, 600},        // ~100 per key
                                         ModelRun{12, 40, 6, 600},
                                         ModelRun{13, 1000000, 6, 600},  // mostly distinct
                                         ModelRun{14, 2, 4, 500}));      // two keys only

TEST(TtreeModelRollback, RollbackRestoresTheCommittedTree) {
    TreeDb t;
    // Keys 0 to 12 repeat in the committed tree; the 300 uncommitted rows over keys 0 to 4 land in
    // the same runs, and the rollback must restore the exact order.
    for (int4 k = 0; k < 300; k++) insertRow(t.db, k % 13);
    t.db.commit();
    std::vector<int4> before = keysOf(t.db, findRange(t.db, {}, {}));
    for (int4 k = 0; k < 300; k++) insertRow(t.db, k % 5);
    t.db.rollback();
    EXPECT_EQ(keysOf(t.db, findRange(t.db, {}, {})), before);
    expectSound(t.db);
}

// ---- Kept verdicts: a select that keeps them across commits gives a fresh one's result ----

int4 serialOf(dbDatabase& db, oid_t oid) {
    int4 s;
    std::memcpy(&s, (const byte*)db.getRow(oid) + data_test::fieldOf(table(), "serial")->storedOffset, 4);
    return s;
}

// Both ends are inclusive, as with between.
struct RangeQuery {
    int4 lo;
    int4 hi;
    bool condition;     // and serial > 0
    bool descending;
};

// What the select must give: the tree's own order, equal keys included, from a whole
// walk that takes every item one by one.
std::vector<oid_t> expectedSelection(dbDatabase& db, const RangeQuery& q) {
    // The tree's own order comes from a whole forward walk, filtered here; descending is exactly
    // its reverse, equal keys included.
    dbAnyCursor all(table(), dbCursorViewOnly, nullptr);
    EXPECT_TRUE(db.treeTraverseForward(keyField()->tTree, &all, nullptr));
    std::vector<oid_t> oids;
    for (oid_t o : all.selectedOids()) {
        int4 k = keyOf(db, o);
        if (k >= q.lo && k <= q.hi && (!q.condition || serialOf(db, o) > 0)) oids.push_back(o);
    }
    if (q.descending) std::reverse(oids.begin(), oids.end());
    return oids;
}

// The query holds the addresses of lo and hi, so both stay alive until select returns. A null
// verdicts pointer gives a plain select that keeps nothing.
std::vector<oid_t> selectRange(const RangeQuery& q, dbRecordVerdicts* verdicts) {
    int4 lo = q.lo, hi = q.hi;
    dbQuery query;
    query.appendText("key between").appendInt(&lo).appendText("and").appendInt(&hi);
    if (q.condition) query.appendText("and serial > 0");
    query.appendText(q.descending ? "order by key desc" : "order by key");
    dbCursor<TreeRow> cursor;
    cursor.setConditionVerdicts(verdicts);
    cursor.select(query);
    return cursor.selectedOids();
}

// Few keys, so that runs of equal keys fill many nodes and bounds fall inside them;
// inserts, removals, key changes and "cancels" (the serial's sign) between selects,
// ended by commits, rollbacks, a precommit and a reopen.
TEST(TtreeKeptVerdicts, SelectsGiveTheTreesOwnOrderAcrossEveryKindOfChange) {
    // Six keys over 2500 rows give about 417 rows per key, more than three full nodes, so runs of
    // equal keys span many nodes.
    constexpr int4 keys = 6;
    TreeDb t;
    std::mt19937 rng(5);
    std::vector<oid_t> live;
    int4 serial = 1;
    // One serial in three is negative and marks the row as cancelled; serials start at 1, so none
    // is 0 and the sign alone decides "serial > 0".
    auto newSerial = [&] { return rng() % 3 == 0 ? -serial++ : serial++; };
    for (int i = 0; i < 2500; i++) live.push_back(insertRow(t.db, (int4)(rng() % keys), newSerial()));
    t.db.commit();

    std::vector<RangeQuery> queries;
    const std::pair<int4, int4> ranges[] = {
        {INT32_MIN, INT32_MAX},  // every node
        {2, 2},                  // one key, bounds inside runs of equal keys
        {1, 3},
        {0, 0},                  // the first node's key
        {keys - 1, keys - 1},    // the last node's key
        {4, 3},                  // empty
        {-9, -1},                // below every key
        {keys, 99},              // above every key
    };
    // Eight ranges, each with and without the condition and in both directions: 32 queries.
    for (auto [lo, hi] : ranges) {
        for (bool condition : {true, false}) {
            for (bool descending : {true, false}) queries.push_back({lo, hi, condition, descending});
        }
    }
    // One verdicts object per query, kept across every batch and every way of ending one.
    std::vector<dbRecordVerdicts> kept(queries.size());
    auto expectAll = [&](const char* when) {
        for (size_t i = 0; i < queries.size(); i++) {
            const RangeQuery& q = queries[i];
            SCOPED_TRACE(testing::Message() << when << ": " << q.lo << ".." << q.hi << (q.condition ? " cond" : "")
                                            << (q.descending ? " desc" : ""));
            std::vector<oid_t> expected = expectedSelection(t.db, q);
            // The select with kept verdicts and a fresh one must both match the walk exactly.
            ASSERT_EQ(selectRange(q, &kept[i]), expected);
            ASSERT_EQ(selectRange(q, nullptr), expected);
        }
    };
    expectAll("start");
    for (int batch = 0; batch < 10; batch++) {
        for (int op = 0; op < 150; op++) {
            unsigned dice = rng() % 100;
            // 35 percent inserts, 20 percent removes (dice 35 to 54), 25 percent sign flips (dice
            // 55 to 79) and 20 percent key changes (dice 80 to 99).
            if (dice < 35 || live.empty()) {
                live.push_back(insertRow(t.db, (int4)(rng() % keys), newSerial()));
                continue;
            }
            size_t at = rng() % live.size();
            oid_t o = live[at];
            if (dice < 55) {
                ASSERT_TRUE(t.db.remove(table(), o));
                live.erase(live.begin() + (ptrdiff_t)at);
            } else {
                // Starts from the row's stored key and serial, so that only one of them changes.
                TreeRow row{keyOf(t.db, o), serialOf(t.db, o)};
                if (dice < 80) {
                    row.serial = -row.serial;     // cancelled, or valid again
                } else {
                    row.key = (int4)(rng() % keys);
                }
                ASSERT_TRUE(t.db.update(o, table(), &row));
            }
        }
        SCOPED_TRACE(testing::Message() << "batch " << batch);
        expectAll("uncommitted");
        switch (batch % 5) {
          case 1: {
            // The rollback undoes this batch's inserts and removes, so live is rebuilt from a walk
            // of the restored tree.
            t.db.rollback();
            live.clear();
            dbAnyCursor all(table(), dbCursorViewOnly, nullptr);
            EXPECT_TRUE(t.db.treeTraverseForward(keyField()->tTree, &all, nullptr));
            live = all.selectedOids();
            break;
          }
          case 2:
            // Precommit, then lock and commit, a different path from a plain commit.
            t.db.precommit();
            t.db.lock();
            t.db.commit();
            break;
          case 3:
            t.reopen();
            break;
          // Batches 0 and 4 of every five end with a plain commit.
          default:
            t.db.commit();
        }
        expectAll("ended");
    }
}

}  // namespace

// ---- The checker finds damaged trees ----------------------------------------------------


namespace {

// Each damage is applied to the root in an in-memory image of the committed file, and the checker
// must report it under the key's T-tree.
TEST(TtreeCheck, DamagedNodesAreReported) {
    struct Damage {
        const char* what;
        std::function<void(dbTtreeNode&)> apply;
    } damages[] = {
        {"balance", [](dbTtreeNode& n) { n.balance = (int1)(n.balance == 0 ? 1 : 0); }},
        {"order", [](dbTtreeNode& n) { std::swap(n.item[0], n.item[n.nItems - 1]); }},
        {"count", [](dbTtreeNode& n) { n.nItems = 0; }},
        {"missing item", [](dbTtreeNode& n) { n.nItems -= 1; }},
        {"foreign item", [](dbTtreeNode& n) { n.item[0] = 1; }},
        {"loop", [](dbTtreeNode& n) { n.left = n.right; }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        std::string path;
        offs_t rootPos;
        {
            TreeDb t;
            // 37 and 101 share no factor, so the 600 keys cycle through all 101 values in
            // scrambled order, about six rows each.
            for (int4 k = 0; k < 600; k++) insertRow(t.db, (k * 37) % 101);
            t.db.commit();
            t.db.beginTransaction(dbDatabase::dbSharedLock);
            // Reading the position needs a transaction; masking off the flag bits leaves the
            // node's offset in the file.
            rootPos = t.db.getPos(rootNode(t.db)) & ~dbFlagsMask;
            t.db.commit();
            path = t.t.path();
            std::vector<byte> image = storage_test::readFile(path);
            // The undamaged image must pass, so that any problem found later comes from the
            // damage.
            EXPECT_TRUE(dbCheckIndexes(image.data(), image.size()).empty());
            dbTtreeNode* root = (dbTtreeNode*)(image.data() + rootPos);
            // A left child is needed for "loop", which makes the left link equal the right one.
            ASSERT_NE(root->left, 0u);
            damage.apply(*root);
            std::vector<std::string> problems = dbCheckIndexes(image.data(), image.size());
            ASSERT_FALSE(problems.empty());
            EXPECT_NE(problems.front().find("T-tree of TreeRow.key"), std::string::npos) << problems.front();
        }
    }
}

}  // namespace
