// The work meter: when it reads its clock, what a select charges it, and that a select
// it stops leaves the database and the thread ready for the next one. The meters'
// clock is the test's own, so that every outcome follows from the work done.
#include "support/data_support.h"
#include "support/query_tables.h"
#include "support/stepping_clock.h"

#include "engine/cursor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// The code of the dbException that `run` throws; -1 when it throws none.
template <class Run>
int thrownCode(Run run) {
    try {
        run();
    } catch (const dbException& e) {
        return e.getErrCode();
    }
    return -1;
}

}  // namespace

TEST(WorkMeter, ReadsItsClockEveryFewUnitsAndStopsOncePastTheDeadline) {
    SteppingClock clock(100ms);
    dbWorkMeter& meter = dbWorkMeter::ofThisThread();
    // Unarmed, it only counts.
    nat8 start = meter.units();
    meter.charge(100 * dbWorkMeter::unitsPerCheck);
    EXPECT_EQ(meter.units() - start, 100 * dbWorkMeter::unitsPerCheck);
    EXPECT_EQ(SteppingClock::readingsSoFar(), 0);

    meter.arm(1s);                      // reads 100 ms: the deadline is at 1.1 s
    EXPECT_EQ(SteppingClock::readingsSoFar(), 1);
    meter.charge(dbWorkMeter::unitsPerCheck - 1);
    EXPECT_EQ(SteppingClock::readingsSoFar(), 1);
    for (int check = 2; check <= 10; check++) {     // 200 ms to 1 s
        meter.charge(1);
        EXPECT_EQ(SteppingClock::readingsSoFar(), check);
        meter.charge(dbWorkMeter::unitsPerCheck - 1);
    }
    EXPECT_EQ(thrownCode([&] { meter.charge(1); }), dbWorkLimitExceeded);   // 1.1 s
    // Past the deadline every charge stops, until the meter is armed again.
    EXPECT_EQ(thrownCode([&] { meter.charge(0); }), dbWorkLimitExceeded);
    meter.disarm();
    EXPECT_EQ(thrownCode([&] { meter.charge(10 * dbWorkMeter::unitsPerCheck); }), -1);
    {
        dbWorkLimit limit(1s);
        EXPECT_TRUE(meter.armed());
        EXPECT_EQ(thrownCode([&] { meter.charge(dbWorkMeter::unitsPerCheck / 2); }), -1);
    }
    EXPECT_FALSE(meter.armed());
}

namespace {

// Items whose names are long texts, over which conditions can take any time.
class MeteredSelect : public testing::Test {
  protected:
    QueryTables tables;        // registered before the database opens
    data_test::TestDb t;

    void addItems(int n, size_t nameLength) {
        std::string name(nameLength, 'a');
        for (int i = 0; i < n; i++) {
            QtItem item{};
            item.number = i;
            name[i % nameLength] = 'b';
            item.name = name.c_str();
            t.db.insert(item);
            name[i % nameLength] = 'a';
        }
        t.db.commit();
    }

    nat4 select(const std::string& condition) {
        dbQuery query(condition.c_str());
        dbCursor<QtItem> cursor;
        return cursor.select(query);
    }
};

}  // namespace

// Whatever a condition asks for (many likes over long texts, a loop over pairs of a
// long text's bytes, a sort by many computed keys), an armed meter stops the select:
// the clock here reaches the deadline at the first reading after arming, so a select
// is stopped once it has done unitsPerCheck units of work. The thread rolls back and
// selects on.
TEST_F(MeteredSelect, StopsAnySelectOnceItsTimeIsUp) {
    addItems(200, 4096);
    std::string manyLikes = "number < 0";
    for (int i = 0; i < 300; i++) manyLikes += " or name like '%ab" + std::to_string(i) + "%'";
    std::string manyKeys = "order by upper(name)";
    for (int i = 0; i < 200; i++) manyKeys += ", lower(name)";
    const std::string heavy[] = {
        manyLikes,
        "exists i:(exists j:(name[i] = name[j] and i < j and number < 0))",
        manyKeys,
        "name like '%" + std::string(1000, '_') + "c%'",
    };
    SteppingClock clock(1s);
    dbWorkMeter& meter = dbWorkMeter::ofThisThread();
    for (const std::string& condition : heavy) {
        SCOPED_TRACE(condition.substr(0, 40));
        int code;
        {
            dbWorkLimit limit(500ms);
            nat8 start = meter.units();
            code = thrownCode([&] { select(condition); });
            // Stopped at the first reading: a step charges little, and the record whose
            // evaluation it was in did not run to its end.
            EXPECT_LT(meter.units() - start, 2 * dbWorkMeter::unitsPerCheck);
        }
        EXPECT_EQ(code, dbWorkLimitExceeded);
        t.db.rollback();
        dbWorkLimit limit(500ms);
        EXPECT_EQ(select("number = 7"), 1u);
        t.db.commit();
    }
    EXPECT_TRUE(data_test::checkTable(t.db, tables.item.get()).empty());
}

// A literal pattern is cut when the condition is compiled, not for every record: its
// length costs nothing per record. A pattern computed from the record is cut for each.
TEST_F(MeteredSelect, ALiteralPatternIsCutOncePerQuery) {
    addItems(1000, 8);
    dbWorkMeter& meter = dbWorkMeter::ofThisThread();
    std::string longPattern = "%" + std::string(4000, 'z') + "%";
    nat8 start = meter.units();
    EXPECT_EQ(select("name like '" + longPattern + "'"), 0u);
    nat8 literal = meter.units() - start;
    EXPECT_LT(literal, 1000u * 16);          // cut for each: 1000 * 4000 / 64 more
    t.db.commit();

    start = meter.units();
    EXPECT_EQ(select("name like name || '" + longPattern + "'"), 0u);
    EXPECT_GT(meter.units() - start, 1000u * 4000 / 64);
    t.db.commit();
}
