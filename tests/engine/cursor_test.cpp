// Cursors: stepping over selections and whole tables, lifetime across commit and
// rollback, removing the current record, seeking, and the sorted oid array.
#include "support/data_support.h"

#include "engine/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The row type every test selects over; addItems gives record i the key n = i, so a test checks
// order and position just by reading n.
struct Item {
    int4 n;
    const char* label;
    TYPE_DESCRIPTOR(Item, KEY(n, INDEXED), FIELD(label));
};

}  // namespace

REGISTER_OWNED(Item)

namespace {

// Members are built in declaration order, so the registered table exists before the TestDb, and db
// can refer into t because t is built first.
struct Db {
    dbRegisteredTable<Item> items;
    data_test::TestDb t;
    dbDatabase& db = t.db;
};

dbTableDescriptor* itemTable() { return Item::getTableDescriptor(); }

// Inserts count records with n running from 0 upward and returns their oids in insertion order, so
// oids[i] is always the record whose n is i.
std::vector<oid_t> addItems(dbDatabase& db, int count) {
    std::vector<oid_t> oids;
    for (int i = 0; i < count; i++) {
        Item item{i, "x"};
        oids.push_back(db.insert(item).getOid());
    }
    return oids;
}

// Reads back every n left in the table through a fresh whole-table cursor. select() loads the
// first record, so the do-while reads it before stepping. Sorting makes the result independent of
// chain order; an empty table yields an empty vector.
std::vector<int4> remainingNumbers() {
    dbCursor<Item> c;
    std::vector<int4> ns;
    if (c.select() > 0) {
        do ns.push_back(c->n); while (c.fetchNext() != nullptr);
    }
    std::sort(ns.begin(), ns.end());
    return ns;
}

// An empty result must leave the cursor with no current record, so get() throws. A select that
// finds nothing must also never write into a caller-supplied buffer.
TEST(CursorSelect, EmptyTableLeavesNoCurrentAndTheBufferAlone) {
    Db d;
    dbCursor<Item> c;
    EXPECT_EQ(c.select(), 0u);
    EXPECT_TRUE(c.isEmpty());
    EXPECT_EQ(c.select("n > 0"), 0u);
    EXPECT_TRUE(c.isEmpty());
    EXPECT_THROW(c.get(), dbException);
    Item buffer{77, "keep"};
    // The buffer is handed over as raw bytes; the checks after the select show that 77 and "keep"
    // survive.
    dbAnyCursor any(itemTable(), dbCursorViewOnly, (byte*)&buffer);
    EXPECT_EQ(any.select(dbCursorViewOnly), 0u);
    EXPECT_EQ(buffer.n, 77);
    EXPECT_STREQ(buffer.label, "keep");
}

// Of the five records 0..4, "n >= 1" matches four and order by n puts 1 first. A whole-table
// select then restarts at 0, and stepping back before the first record returns nullptr.
TEST(CursorSelect, SelectingLoadsTheFirstRecordAndStepsBothWays) {
    Db d;
    addItems(d.db, 5);
    dbCursor<Item> c;
    ASSERT_EQ(c.select("n >= 1 order by n"), 4u);
    EXPECT_EQ(c->n, 1);
    EXPECT_EQ(c.fetchNext()->n, 2);
    EXPECT_EQ(c.fetchNext()->n, 3);
    EXPECT_EQ(c.fetchPrev()->n, 2);
    ASSERT_EQ(c.select(), 5u);
    EXPECT_EQ(c->n, 0);
    EXPECT_EQ(c.fetchNext()->n, 1);
    EXPECT_EQ(c.fetchPrev()->n, 0);
    EXPECT_EQ(c.fetchPrev(), nullptr);
}

// The commit before the loop keeps the three items through the rollback round, so both rounds
// select 3. After either ending, both kinds of cursor report a count of zero and refuse to move.
TEST(CursorLifetime, CommitAndRollbackEmptyEveryCursorOfTheThread) {
    Db d;
    addItems(d.db, 3);
    d.db.commit();
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        dbCursor<Item> byQuery, whole;
        ASSERT_EQ(byQuery.select("n < 2"), 2u);
        ASSERT_EQ(whole.select(), 3u);
        if (commit) {
            d.db.commit();
        } else {
            d.db.rollback();
        }
        EXPECT_EQ(byQuery.selectionCount(), 0u);
        EXPECT_EQ(whole.selectionCount(), 0u);
        EXPECT_TRUE(byQuery.isEmpty());
        EXPECT_THROW(byQuery.get(), dbException);
        EXPECT_FALSE(whole.moveNext());
    }
}

TEST(CursorRemove, RemoveCurrentInALoopRemovesExactlyTheSelection) {
    for (bool wholeTable : {false, true}) {
        SCOPED_TRACE(wholeTable ? "whole table" : "selection");
        Db d;
        addItems(d.db, 2500);    // three selection blocks
        dbCursor<Item> c(dbCursorForUpdate);
        // Selection mode takes n = 1000..2499, which is 1500 records; whole-table mode takes all
        // 2500.
        nat4 n = wholeTable ? c.select() : c.select("n >= 1000");
        ASSERT_EQ(n, wholeTable ? 2500u : 1500u);
        int removed = 0;
        // Each removeCurrent makes a neighbour current, so the loop runs until the cursor is
        // empty. selectionCount afterwards still reports the original n, not the number left.
        while (!c.isEmpty()) {
            c.removeCurrent();
            removed += 1;
        }
        EXPECT_EQ(removed, (int)n);
        EXPECT_EQ(c.selectionCount(), n);
        std::vector<int4> expected;
        // In selection mode 0..999 must remain. In whole-table mode the bound is 0, so nothing
        // remains.
        for (int4 i = 0; i < (wholeTable ? 0 : 1000); i++) expected.push_back(i);
        EXPECT_EQ(remainingNumbers(), expected);
        std::vector<std::string> problems = data_test::checkTable(d.db, itemTable());
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

// After one fetchNext the middle record is current. Removing it makes n = 2 current, and removing
// that one moves back to oids[0]. The count stays 3 throughout.
TEST(CursorRemove, TheFollowingOrPrecedingRecordBecomesCurrent) {
    Db d;
    std::vector<oid_t> oids = addItems(d.db, 3);
    dbCursor<Item> c(dbCursorForUpdate);
    ASSERT_EQ(c.select("n >= 0 order by n"), 3u);
    c.fetchNext();
    c.removeCurrent();                  // the middle one: the last becomes current
    EXPECT_EQ(c.currentOid().getOid(), oids[2]);
    EXPECT_EQ(c->n, 2);
    c.removeCurrent();                  // the last one: the first becomes current
    EXPECT_EQ(c.currentOid().getOid(), oids[0]);
    EXPECT_EQ(c.selectionCount(), 3u);

    // The only record of a whole-table cursor.
    Db e;
    addItems(e.db, 1);
    // A whole-table cursor whose only record is removed becomes empty, and firstOfTable and
    // lastOfTable both report 0.
    dbCursor<Item> w(dbCursorForUpdate);
    ASSERT_EQ(w.select(), 1u);
    w.removeCurrent();
    EXPECT_TRUE(w.isEmpty());
    EXPECT_EQ(w.firstOfTable(), 0u);
    EXPECT_EQ(w.lastOfTable(), 0u);
    EXPECT_EQ(w.selectionCount(), 1u);
}

// Stepping a whole table follows its chain; a damaged chain that loops ends in an
// internal error instead of stepping forever. A sound walk never trips it, not even
// when records behind the cursor are removed or new ones are added on the way.
TEST(CursorWholeTable, ALoopingChainIsAnInternalErrorASoundWalkIsNot) {
    Db d;
    std::vector<oid_t> oids = addItems(d.db, 10);
    {
        dbCursor<Item> walker(dbCursorForUpdate);
        ASSERT_EQ(walker.select(), 10u);
        // Five steps from n = 0 leave the walker on n = 5. The removals below (n = 0..4) are
        // therefore all behind it.
        for (int i = 0; i < 5; i++) ASSERT_NE(walker.fetchNext(), nullptr);
        for (int i = 0; i < 5; i++) ASSERT_TRUE(d.db.remove(itemTable(), oids[i]));
        addItems(d.db, 3);
        // Going forward from n = 5 passes 6..9 and then the three appended records: 4 + 3 steps.
        // Going back then takes the same seven steps to n = 5.
        int rest = 0;
        while (walker.fetchNext() != nullptr) rest++;
        EXPECT_EQ(rest, 4 + 3);
        while (walker.fetchPrev() != nullptr) rest--;
        EXPECT_EQ(rest, 0);       // back to the first record that is left
    }
    // Committing the eight records lets each round's rollback restore the intact chain before the
    // next round damages it.
    d.db.commit();
    for (int direction : {1, -1}) {
        SCOPED_TRACE(direction);
        d.db.beginTransaction(dbDatabase::dbExclusiveLock);
        dbCursor<Item> c;
        ASSERT_EQ(c.select(), 8u);
        // The last record links back to the first (the first back to the last).
        oid_t first = c.firstOfTable(), last = c.lastOfTable();
        if (direction > 0) {
            // Forward round: the last record's next now points at the first, forming a cycle. The
            // -1 round instead points the first record's prev at the last and leaves next links
            // intact.
            d.db.getRecordForUpdate(last)->next = (int4)first;
        } else {
            d.db.getRecordForUpdate(first)->prev = (int4)last;
        }
        ASSERT_EQ(c.select(), 8u);
        // A backward walk must start at the end, so it steps forward over the intact next links
        // first.
        if (direction < 0) {
            while (c.fetchNext() != nullptr) {}
        }
        int steps = 0;
        // The walk must end in a dbException with code 0 rather than in nullptr. Staying at eight
        // steps or fewer shows the cycle was caught within one lap.
        try {
            while ((direction > 0 ? c.fetchNext() : c.fetchPrev()) != nullptr) steps++;
            ADD_FAILURE() << "the walk ended";
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), 0);
        }
        EXPECT_LE(steps, 8);
        d.db.rollback();
    }
}

// A cursor built without dbCursorForUpdate throws on every kind of change.
TEST(CursorRemove, ViewCursorsCannotChangeRecords) {
    Db d;
    addItems(d.db, 1);
    dbCursor<Item> c;
    ASSERT_EQ(c.select(), 1u);
    EXPECT_THROW(c.removeCurrent(), dbException);
    EXPECT_THROW(c.storeCurrent(), dbException);
    EXPECT_THROW(c.deleteSelected(), dbException);
}

TEST(CursorRemove, DeleteSelectedRemovesTheSelectionOrTheWholeTable) {
    Db d;
    addItems(d.db, 10);
    dbCursor<Item> c(dbCursorForUpdate);
    ASSERT_EQ(c.select("n < 4"), 4u);
    // Removes only n = 0..3; the whole-table select that follows then clears the other six.
    c.deleteSelected();
    EXPECT_EQ(remainingNumbers(), (std::vector<int4>{4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(c.select(), 6u);
    c.deleteSelected();
    EXPECT_TRUE(remainingNumbers().empty());
    std::vector<std::string> problems = data_test::checkTable(d.db, itemTable());
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(CursorSeek, SegmentsOfATwoBlockSelection) {
    Db d;
    std::vector<oid_t> oids = addItems(d.db, 1025);
    tivraCursor<Item> c;
    // 1025 records need exactly two selection blocks, as the next two asserts check.
    ASSERT_EQ(c.select("n >= 0 order by n"), 1025u);
    ASSERT_NE(c.selection().first()->next, nullptr);
    EXPECT_EQ(c.selection().first()->next->next, nullptr);
    // Position 1024 is the last record and lies in the second block, so the seek must also move
    // the selection's current block.
    ASSERT_TRUE(c.seekPosition(1024));
    EXPECT_EQ(c.getPosition(), 1024u);
    EXPECT_EQ(c.currentOid().getOid(), oids[1024]);
    EXPECT_EQ(c.selection().current(), c.selection().first()->next);
    EXPECT_FALSE(c.seekPosition(1025));
    EXPECT_FALSE(c.seekPosition(-1));
    EXPECT_EQ(c.getPosition(), 1024u);       // a failed seek leaves the cursor where it was
    EXPECT_EQ(c.currentOid().getOid(), oids[1024]);
    // The qualified call uses the base-class step. It crosses back over the block boundary to
    // position 1023.
    ASSERT_TRUE(c.tivraAnyCursor::movePrev());
    EXPECT_EQ(c.currentOid().getOid(), oids[1023]);
    EXPECT_EQ(c.getPosition(), 1023u);
}

TEST(CursorSeek, FetchAtTheNthOfSixtyInBothModes) {
    Db d;
    addItems(d.db, 60);
    for (bool wholeTable : {false, true}) {
        SCOPED_TRACE(wholeTable ? "whole table" : "selection");
        tivraCursor<Item> c;
        ASSERT_EQ(wholeTable ? c.select() : c.select("n >= 0 order by n"), 60u);
        // The repeated 17 and the backward jumps to 3 check that fetchAt works from any current
        // position, not only forward.
        for (int n : {0, 59, 17, 17, 3, 42}) {
            Item* item = c.fetchAt(n);
            ASSERT_NE(item, nullptr) << n;
            EXPECT_EQ(item->n, n);
            EXPECT_EQ(c.getPosition(), (nat4)n);
        }
        // Out-of-range targets return nullptr and leave the cursor on 42, so fetchNext continues
        // at 43.
        EXPECT_EQ(c.fetchAt(60), nullptr);
        EXPECT_EQ(c.fetchAt(-5), nullptr);
        EXPECT_EQ(c->n, 42);
        EXPECT_EQ(c.fetchNext()->n, 43);
        EXPECT_EQ(c.getPosition(), 43u);
    }
}

// A seek past the end walks to the last record before it fails; the cursor is back
// where it was, and walking on from there is an ordinary walk of a sound table.
TEST(CursorSeek, AFailedSeekLeavesTheWalkAsItWas) {
    Db d;
    addItems(d.db, 60);
    tivraCursor<Item> c;
    ASSERT_EQ(c.select(), 60u);
    // From position 0 the failed seek must restore both position and record. A full forward walk
    // afterwards still counts all 60.
    EXPECT_EQ(c.fetchAt(60), nullptr);
    EXPECT_EQ(c.getPosition(), 0u);
    EXPECT_EQ(c->n, 0);
    int seen = 1;
    while (c.fetchNext() != nullptr) seen++;
    EXPECT_EQ(seen, 60);
    EXPECT_EQ(c.getPosition(), 59u);
    // The same check from the middle: after the failed seek the cursor is back on n = 10, and
    // walking on sees 11..59.
    ASSERT_NE(c.fetchAt(10), nullptr);
    EXPECT_EQ(c.fetchAt(60), nullptr);
    EXPECT_EQ(c->n, 10);
    seen = 11;
    while (c.fetchNext() != nullptr) seen++;
    EXPECT_EQ(seen, 60);
}

TEST(CursorSortedOids, AscendingArrayAndIndexOfOid) {
    Db d;
    std::vector<oid_t> oids = addItems(d.db, 10);
    tivraCursor<Item> c;
    // The selection is in descending n (7..3), while sortOids orders the five oids by value.
    // indexOfOid returns an oid's place in that array.
    ASSERT_EQ(c.select("n >= 3 and n <= 7 order by n desc"), 5u);
    ASSERT_TRUE(c.sortOids());
    std::vector<oid_t> expected(oids.begin() + 3, oids.begin() + 8);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(c.getSortedCount(), 5u);
    EXPECT_TRUE(std::is_sorted(c.getSortedOids(), c.getSortedOids() + 5));
    for (nat4 i = 0; i < 5; i++) {
        dbOidIndex at = c.indexOfOid(expected[i]);
        ASSERT_TRUE(at.isFound());
        EXPECT_EQ(*at, i);
    }
    // oids[0] holds n = 0, outside the selection, so the lookup misses and dereferencing the
    // result throws.
    dbOidIndex missing = c.indexOfOid(oids[0]);
    EXPECT_FALSE(missing.isFound());
    EXPECT_THROW(*missing, dbException);
    EXPECT_EQ(c->n, 7);                 // back on the first selected record
    tivraCursor<Item> none;
    // With an empty selection, sortOids returns false and every lookup misses.
    EXPECT_EQ(none.select("n > 100"), 0u);
    EXPECT_FALSE(none.sortOids());
    EXPECT_FALSE(none.indexOfOid(oids[0]).isFound());
}

TEST(CursorCurrent, CurrentEqualsAReferenceParameter) {
    Db d;
    std::vector<oid_t> oids = addItems(d.db, 3);
    dbReference<Item> ref(oids[1]);
    dbQuery q;
    q.appendText("current = ");
    // The query is given ref's address, and ref is reassigned between selects. Each select is
    // expected to match the record ref holds at that moment, and a zero reference matches nothing.
    q.appendReference(&ref);
    dbCursor<Item> c;
    EXPECT_EQ(c.select(q), 1u);
    EXPECT_EQ(c->n, 1);
    ref = oids[2];
    EXPECT_EQ(c.select(q), 1u);
    EXPECT_EQ(c->n, 2);
    ref = dbReference<Item>(0);
    EXPECT_EQ(c.select(q), 0u);
}

}  // namespace
