/*
 * Tests that clearing trading data asks one question first and then stops unless the answer is yes
 * and both HKD and RMB exist. Past those checks it archives under the database lock and then
 * deletes exchanges, sales and adjustments and zeroes every stock. A scratch database is seeded
 * and snapshotted as text in one transaction, clearTradingData runs with scripted dialogs, and the
 * snapshots are compared in another transaction. Each case also checks that questions and messages
 * happen outside the lock, that archiving happens inside it, and that no transaction is left open.
 */
#include "support/posting_support.h"

#include "server/clearing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace server_test;

// The dialogs call this to tell whether the clearing currently holds the database lock.
bool holdsLock() { return appDatabase.getThreadContext()->holdsLock(); }

// A stock sale or shift of one item of the currency; its item is stored.
template <class Record, class Item>
Record withOneItem(oid_t currency) {
    Item item;
    item.foreign = currency;
    // The item is inserted first so the record can refer to it by a stored reference.
    dbReference<Item> stored = appDatabase.insert(item);
    Record record;
    record.items.assign(&stored, 1);
    return record;
}

// Two branches trading HKD ("0"), RMB ("01") and USD, with every kind of trading record,
// and what must outlive a clearing: identity sheets, customers, stock shifts, settings.
void addTradingWorld() {
    oid_t north = addBranch({.id = "1", .name = "North"});
    oid_t south = addBranch({.id = "2", .name = "South"});
    oid_t hkd = addCurrency({.id = "0", .name = "HKD", .balance = 1000});
    oid_t rmb = addCurrency({.id = "01", .name = "RMB", .buy = 1.25, .sell = 1.15, .sold = 1.2, .balance = 500,
                             .divide = true});
    oid_t usd = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.78, .balance = 80});
    dbCursor<BranchExInfo> stocks(dbCursorForUpdate);
    stocks.select();
    // The do-while assumes the currencies just added created at least one stock row. A nonzero
    // cost lets the cleared case see that cost was reset.
    do {
        stocks->cost = 3.5;
        stocks.update();
    } while (stocks.fetchNext() != nullptr);
    oid_t category = addCategory("1", "Regular");
    addCustomer({.id = "C1", .name = "Chan", .category = category});
    Exchange large;
    // The exchange's ExInfo is counted in lastingState, so clearing may delete the exchange but
    // must leave its ExInfo.
    large.info = appDatabase.insert(ExInfo{});
    large.from = usd;
    large.to = hkd;
    large.branch = north;
    addRecord(large);
    addExchange({.stamp = 2, .from = hkd, .to = rmb, .fromAmount = 100, .toAmount = 80, .branch = south});
    addAdjustment({.stamp = 3, .foreign = usd, .amount = 5, .branch = south});
    FSold sale = withOneItem<FSold, FSoldItem>(usd);
    sale.from = north;
    addRecord(sale);
    FShift shift = withOneItem<FShift, FShItem>(usd);
    shift.from = north;
    shift.to = south;
    addRecord(shift);
    addAboutConfig("Company", 10);
}

// What a clearing must never touch, as text.
std::string lastingState() {
    std::string out;
    // Counts are joined in a fixed order, so comparing the strings compares each count separately.
    for (nat4 n : {countRecords<ExInfo>(), countRecords<Customer>(), countRecords<CustomerCategory>(),
                   countRecords<Foreign>(), countRecords<Branch>(), countRecords<Employee>(),
                   countRecords<FShift>(), countRecords<FShItem>(), countRecords<ServerSetup>(),
                   countRecords<AboutConfig>()}) {
        out += std::to_string(n) + " ";
    }
    // Only rates are recorded per stock, because a successful clearing zeroes balance and cost.
    dbCursor<BranchExInfo> rates;
    rates.select();
    do {
        out += std::to_string(rates->buy) + "/" + std::to_string(rates->sell) + "/" + std::to_string(rates->sold) + " ";
    } while (rates.fetchNext() != nullptr);
    return out;
}

// Every trading record and stock, as text.
std::string tradingState() {
    // Sold items are appended because postingState comes from the support header and its own
    // contents are not spelled out here.
    return postingState() + std::to_string(countRecords<FSold>()) + " " + std::to_string(countRecords<FSoldItem>());
}

// With archiveCommits, makeArchive commits the transaction itself, and the clearing must still
// finish and release the lock. With noArchive, makeArchive is left unset.
enum Archive { archiveSucceeds, archiveFails, archiveCommits, noArchive };

TEST(Clearing, DeletesTradingAndEmptiesStocksOnlyWhenAskedArchivedAndBothBaseCurrenciesExist) {
    struct Case {
        const char* what;
        bool answer;
        const char* missingCurrency;   // removed before clearing, or null
        Archive archive;
        ClearingResult result;
        std::vector<std::string> messages;
    } cases[] = {
        {"cleared", true, nullptr, archiveSucceeds, ClearingResult::cleared, {clearingDone}},
        {"the archive ended the transaction", true, nullptr, archiveCommits, ClearingResult::cleared, {clearingDone}},
        {"answered No", false, nullptr, archiveSucceeds, ClearingResult::declined, {}},
        {"no HKD", true, "0", archiveSucceeds, ClearingResult::currenciesMissing, {}},
        {"no RMB", true, "01", archiveSucceeds, ClearingResult::currenciesMissing, {}},
        {"the archive failed", true, nullptr, archiveFails, ClearingResult::archiveFailed, {clearingArchiveFailed}},
        {"no archive at hand", true, nullptr, noArchive, ClearingResult::archiveFailed, {clearingArchiveFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh database, so removing a currency in one case cannot leak into the
        // next.
        TestDatabase db;
        std::string lasting, trading;
        db.transaction([&] {
            addTradingWorld();
            if (c.missingCurrency != nullptr) {
                dbCursor<Foreign> gone(dbCursorForUpdate);
                // A failing ASSERT here only returns from the lambda, and the later comparisons
                // then report the damage.
                ASSERT_EQ(gone.select((std::string("id='") + c.missingCurrency + "'").c_str()), 1u);
                gone.remove();
            }
            lasting = lastingState();
            trading = tradingState();
        });

        std::vector<std::string> questions, messages;
        int archives = 0;
        ClearingDialogs dialogs;
        dialogs.ask = [&](const std::string& question) {
            EXPECT_FALSE(holdsLock()) << "asked under the lock";
            questions.push_back(question);
            return c.answer;
        };
        dialogs.show = [&](const std::string& message) {
            EXPECT_FALSE(holdsLock()) << "shown under the lock";
            messages.push_back(message);
        };
        if (c.archive != noArchive) {
            dialogs.makeArchive = [&] {
                EXPECT_TRUE(holdsLock()) << "archived outside the lock";
                archives++;
                if (c.archive == archiveCommits) {
                    appDatabase.commit();
                }
                return c.archive != archiveFails;
            };
        }
        EXPECT_EQ(clearTradingData(dialogs), c.result);
        EXPECT_FALSE(holdsLock()) << "the clearing's transaction was left open";
        // The question is expected in every case, even a missing currency, so the answer is taken
        // before the currencies are checked.
        EXPECT_EQ(questions, std::vector<std::string>{clearingQuestion});
        EXPECT_EQ(messages, c.messages);
        // For example, "no RMB" answers yes but lacks a currency, so checked is false and no
        // archive may run. "no archive at hand" passes the checks but has nothing to call.
        bool checked = c.answer && c.missingCurrency == nullptr;
        EXPECT_EQ(archives, checked && c.archive != noArchive ? 1 : 0);

        db.transaction([&] {
            EXPECT_EQ(lastingState(), lasting);
            if (c.result != ClearingResult::cleared) {
                // Declined, missing-currency and failed-archive results must all leave trading
                // records and stocks exactly as seeded.
                EXPECT_EQ(tradingState(), trading) << "nothing may change";
                return;
            }
            EXPECT_EQ(countRecords<Exchange>(), 0u);
            EXPECT_EQ(countRecords<FSold>(), 0u);
            EXPECT_EQ(countRecords<FSoldItem>(), 0u);
            EXPECT_EQ(countRecords<ForeignAdj>(), 0u);
            dbCursor<BranchExInfo> stocks;
            // The test expects six stocks, two branches times three currencies, and every one must
            // end with zero balance and cost.
            ASSERT_EQ(stocks.select(), 6u);
            do {
                EXPECT_EQ(stocks->balance, 0);
                EXPECT_EQ(stocks->cost, 0);
            } while (stocks.fetchNext() != nullptr);
        });
    }
}

}  // namespace
