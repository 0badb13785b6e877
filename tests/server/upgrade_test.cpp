/*
 * Tests the database upgrade, which runs numbered steps above the level stored in the AboutConfig
 * record. Each test builds a TestDatabase and seeds records in one transaction. It then runs
 * upgradeDatabase() through upgradeAndCommit and reads the results back in a later transaction.
 * The UpgradeResult lists the steps that ran and whether the trading in currency oid 8279 was
 * kept, and a second run must list none. The cases cover every starting level, what steps 4, 7 and
 * 10 mend, a live oid 8279, and the receipt layout that step 3 stores.
 */
#include "support/server_support.h"

#include "records/support/receipt_bytes.h"
#include "server/handlers/handlers.h"
#include "server/upgrade.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace server_test;

// The upgrade steps in the order they run; a stored level below 2 runs every one of them.
const std::vector<int> everyStep = {2, 3, 4, 7, 10};

// Yields the stored version, or -999 when select() finds no AboutConfig record, so a missing
// record differs from any level a case uses; called inside a transaction here.
int2 storedLevel() {
    dbCursor<AboutConfig> config;
    return config.select() > 0 ? config->version : -999;
}

// Runs the upgrade inside one transaction of db, so its writes are committed before the test reads
// them back.
UpgradeResult upgradeAndCommit(TestDatabase& db) {
    return db.transaction([] { return upgradeDatabase(); });
}

TEST(Upgrade, StepsAboveTheStoredLevelRunOnceInOrder) {
    struct Case {
        std::optional<int2> level;   // none: no AboutConfig record
        std::vector<int> steps;
        int2 levelAfter;
    } cases[] = {
        {std::nullopt, {}, -999},
        {-3, everyStep, 10},
        {0, everyStep, 10},
        {2, {3, 4, 7, 10}, 10},
        {3, {4, 7, 10}, 10},
        {6, {7, 10}, 10},
        {9, {10}, 10},
        {10, {}, 10},
        {12, {}, 12},
    };
    // For example, level 6 runs only 7 and 10 and ends at 10, while level 12 is above every step,
    // so nothing runs and 12 stays; with no record nothing runs and the level still reads -999.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? std::to_string(*c.level) : "no AboutConfig");
        TestDatabase db;
        if (c.level) {
            db.transaction([&] { addAboutConfig("Company", *c.level); });
        }
        EXPECT_EQ(upgradeAndCommit(db).stepsRun, c.steps);
        // The second call reads the level the first one stored, so an empty list also shows that
        // level was written back.
        EXPECT_EQ(upgradeAndCommit(db).stepsRun, std::vector<int>{}) << "each step runs once per database";
        db.transaction([&] {
            EXPECT_EQ(storedLevel(), c.levelAfter);
            EXPECT_EQ(countRecords<AboutConfig>(), c.level ? 1u : 0u) << "no step creates the record";
            // Only step 3 adds an FPosSetup record, so one exists exactly when a record was seeded
            // with a level below 3.
            EXPECT_EQ(countRecords<FPosSetup>(), c.level && *c.level < 3 ? 1u : 0u);
        });
    }
}

// The work of steps 4, 7 and 10 on a database at level 3 whose old trading records name
// object 8279 as their currency, which is not stored.
TEST(Upgrade, FromLevelThreeRatesRightsAndStrayTradingAreMended) {
    TestDatabase db;
    oid_t keptExchange = 0, keptAdjustment = 0, clerk = 0;
    // Seeds level 3 with two branches, two currencies whose buy, sell and sold rates all differ,
    // and a clerk with permission 1; one exchange and one adjustment use stored currencies, and
    // the other three name oid 8279.
    db.transaction([&] {
        addAboutConfig("Company", 3);
        oid_t north = addBranch({.id = "1", .name = "North"});
        addBranch({.id = "2", .name = "South"});
        oid_t usd = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.78});
        oid_t rmb = addCurrency({.id = "01", .name = "RMB", .buy = 1.25, .sell = 1.15, .sold = 1.2, .divide = true});
        clerk = addEmployee({.id = "CLERK", .permission = 1, .branch = north});
        keptExchange = addExchange({.stamp = 100, .from = usd, .to = rmb, .fromAmount = 1, .toAmount = 6, .branch = north});
        addExchange({.stamp = 200, .from = 8279, .to = usd, .fromAmount = 1, .toAmount = 1, .branch = north});
        addExchange({.stamp = 300, .from = rmb, .to = 8279, .fromAmount = 1, .toAmount = 1, .branch = north});
        keptAdjustment = addAdjustment({.stamp = 100, .foreign = usd, .amount = 5, .branch = north});
        addAdjustment({.stamp = 200, .foreign = 8279, .amount = 5, .branch = north});
        ASSERT_FALSE(appDatabase.lookupRecord(8279)) << "8279 must name no record here";
    });

    UpgradeResult result = upgradeAndCommit(db);
    EXPECT_EQ(result.stepsRun, (std::vector<int>{4, 7, 10}));
    // Nothing is stored under 8279, so its trading counts as stray and is dropped.
    EXPECT_FALSE(result.currency8279TradingKept);
    db.transaction([&] {
        EXPECT_EQ(storedLevel(), 10);
        dbCursor<BranchExInfo> rates;
        // Each rate must now have sold equal to sell and unlike buy; the seeded USD had sold 7.78
        // between 7.7 and 7.85, so equality shows the step rewrote it.
        ASSERT_EQ(rates.select(), 4u);
        do {
            EXPECT_EQ(rates->sold, rates->sell) << "the dealer rate is the sell rate";
            EXPECT_NE(rates->sold, rates->buy);
        } while (rates.fetchNext() != nullptr);
        // Every employee ends with permission 1023, the clerk seeded with 1 included.
        dbCursor<Employee> employees;
        ASSERT_EQ(employees.select(), 2u);   // ADMIN and CLERK
        do {
            EXPECT_EQ(employees->permission, 1023) << employees->id;
        } while (employees.fetchNext() != nullptr);
        dbCursor<Exchange> exchanges;
        // Of three exchanges and two adjustments, only the ones naming no 8279 remain, checked by
        // oid.
        ASSERT_EQ(exchanges.select(), 1u);
        EXPECT_EQ(exchanges.getOid(), keptExchange);
        dbCursor<ForeignAdj> adjustments;
        ASSERT_EQ(adjustments.select(), 1u);
        EXPECT_EQ(adjustments.getOid(), keptAdjustment);
        EXPECT_EQ(countRecords<FPosSetup>(), 0u) << "step 3 was passed already";

        // Later changes are the user's: a second start leaves them.
        dbCursor<Employee> employee(dbCursorForUpdate);
        ASSERT_TRUE(findRecord(employee, (int4)clerk));
        employee->permission = 5;
        employee.update();
    });
    // The level is now 10, so this run does nothing and the clerk's permission 5 is not reset to
    // 1023.
    EXPECT_EQ(upgradeAndCommit(db).stepsRun, std::vector<int>{});
    db.transaction([&] {
        dbCursor<Employee> employee;
        ASSERT_TRUE(findRecord(employee, (int4)clerk));
        EXPECT_EQ(employee->permission, 5);
    });
}

// Fills the database with identity sheets up to oid 8278, so that the next record
// stored gets 8279.
void fillUpTo8278() {
    oid_t last = 0;
    // Adds empty ExInfo records until the last oid reaches 8278; the assert fails if oids skip
    // past it, since the next record must land on 8279.
    while (last < 8278) {
        last = addRecord(ExInfo{});
    }
    ASSERT_EQ(last, 8278u);
}

// Only trading whose currency 8279 does not exist is stray; a currency that is stored
// under that oid keeps its exchanges and adjustments.
TEST(Upgrade, TradingOfALiveCurrency8279IsKept) {
    // In the first pass oid 8279 is a stored Foreign record, whose trading must be kept; in the
    // second it is an ExInfo record, and the trading is dropped.
    for (bool liveCurrency : {true, false}) {
        SCOPED_TRACE(liveCurrency ? "8279 is a currency" : "8279 is an identity sheet");
        TestDatabase db;
        db.transaction([&] {
            addAboutConfig("Company", 3);
            oid_t branch = addBranch({});
            oid_t hkd = addCurrency({.id = "0", .name = "HKD"});
            fillUpTo8278();
            Foreign yen;
            yen.id = "20";
            yen.name = "JPY";
            // Whichever type it is, the record added right after the fill must get oid 8279.
            ASSERT_EQ(liveCurrency ? addRecord(yen) : addRecord(ExInfo{}), 8279u);
            addExchange({.stamp = 1, .from = 8279, .to = hkd, .fromAmount = 100, .toAmount = 6, .branch = branch});
            addExchange({.stamp = 2, .from = hkd, .to = 8279, .fromAmount = 6, .toAmount = 100, .branch = branch});
            addAdjustment({.stamp = 3, .foreign = 8279, .amount = 100, .branch = branch});
        });
        LogCapture log;
        UpgradeResult result = upgradeAndCommit(db);
        EXPECT_EQ(result.stepsRun, (std::vector<int>{4, 7, 10}));
        EXPECT_EQ(result.currency8279TradingKept, liveCurrency);
        // Keeping the trading writes exactly one log line; dropping it writes none.
        EXPECT_EQ(log.lines().size(), liveCurrency ? 1u : 0u);
        db.transaction([&] {
            EXPECT_EQ(countRecords<Exchange>(), liveCurrency ? 2u : 0u);
            EXPECT_EQ(countRecords<ForeignAdj>(), liveCurrency ? 1u : 0u);
            dbCursor<Employee> admin;
            ASSERT_EQ(admin.select(), 1u);
            EXPECT_EQ(admin->permission, 1023) << "the rights are given either way";
        });
    }
}

// The layout that step 3 stores is the default layout's record, byte for byte as the
// receipt window's own default, under the name 沃岚 and with its own oid.
TEST(Upgrade, StepThreeStoresTheDefaultReceiptLayout) {
    TestDatabase db;
    db.transaction([] { addAboutConfig("Company", 2); });
    // Level 2 runs step 3 as well as the three later steps.
    EXPECT_EQ(upgradeAndCommit(db).stepsRun, (std::vector<int>{3, 4, 7, 10}));
    db.transaction([] {
        dbCursor<FPosSetup> layouts;
        ASSERT_EQ(layouts.select(), 1u);
        BufferWireWriter stored;
        // Serializes the stored layout and compares it in hex with the default record built for
        // this record's own oid, so any difference shows as bytes.
        writeFPosSetup(*layouts.get(), stored);
        EXPECT_EQ(hex(stored.out), hex(receipt_bytes::defaultRecord("\xCE\xD6\xE1\xB0", (int32_t)layouts.getOid())));
    });
}

}  // namespace
