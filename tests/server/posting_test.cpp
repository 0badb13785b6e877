/*
 * Tests the server's posting of currency exchanges, stock adjustments and their cancels, as
 * clients send them over the wire. A hand-worked fixture checks stocks, exchange numbers and
 * profits. A table of cases runs steps through three logged-in clients and checks each step's
 * status, that a refused step leaves the posting state unchanged, and the stocks afterwards.
 * Further tests check the exact reply bytes of an exchange, attaching an identity sheet, cancels
 * whose payload is cut short, and a seeded random run that must keep the stock invariant and every
 * balance at or above 0.
 */
#include "support/posting_support.h"

#include "server/handlers/posting.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace server_test;

// ---- The fixture worked out by hand -------------------------------------------------------

TEST(PostingFixtureTest, StocksNumbersAndProfitsAreTheOnesWorkedOutByHand) {
    TestServer server;
    PostingFixture fixture(server);
    server.transaction([&] {
        // Opening stock + bought - sold, exchange by exchange (the cancelled one gives
        // its 300 USD and 2700 RMB back):
        //   HKD 100000 - 770 + 1570 - 480 + 200 - 560 + 300 - 9506.1103515625 + 1000
        //   USD 5000 + 100 - 200 + 1234.56005859375 - 100 - 50 - 128 + 20
        //   RMB 20000 + 600 - 230 + 1000 + 500 - 180
        StockBalances stocks = stockBalances();
        EXPECT_EQ(stocks.size(), 3u);   // JPY has no stock record at the branch
        EXPECT_DOUBLE_EQ((stocks[{fixture.branch, fixture.currency[fixtureHkd]}]), 91753.8896484375);
        EXPECT_DOUBLE_EQ((stocks[{fixture.branch, fixture.currency[fixtureUsd]}]), 5876.56005859375);
        EXPECT_DOUBLE_EQ((stocks[{fixture.branch, fixture.currency[fixtureRmb]}]), 21690);
        // An empty list is a pass: the checker finds nothing wrong with the stocks when measured
        // from the opening balances the fixture kept.
        EXPECT_EQ(stockInvariantViolations(fixture.opening), std::vector<std::string>{});

        for (int i = 0; i < postingFixtureExchangeCount; i++) {
            SCOPED_TRACE(i);
            dbCursor<Exchange> exchange;
            ASSERT_TRUE(findRecord(exchange, fixture.exchanges[i]));
            // Profits are computed in double from the stored single-precision amounts:
            // float arithmetic would miss 98.766904296875 by far more than this.
            EXPECT_NEAR(exchange->profit, postingFixtureExchanges[i].profit, 1e-9);
            // Exchanges are numbered one after another from the branch's first number, in the
            // order they were posted, and the stored oid field repeats the record's own oid.
            EXPECT_EQ(exchange->id, PostingFixture::firstNumber + i);
            EXPECT_EQ(exchange->oid, fixture.exchanges[i]);
            // Only the one exchange the fixture cancelled is flagged, and the cancelled record is
            // still found.
            EXPECT_EQ(exchange->cancel, i == PostingFixture::cancelledExchange);
            EXPECT_EQ(exchange->employee.getOid(), fixture.teller);
        }
        dbCursor<Branch> branch;
        ASSERT_TRUE(findRecord(branch, (int4)fixture.branch));
        // After N exchanges the branch's counter holds firstNumber + N, the number the next
        // exchange will take.
        EXPECT_EQ(branch->exId, PostingFixture::firstNumber + postingFixtureExchangeCount);
        EXPECT_EQ(branch->version, 0);   // numbering does not count as a change of the branch
    });
}

// ---- Exchanges, adjustments and cancels, case by case --------------------------------------

enum Who { tellerA, tellerB, admin, nobody };
enum Currency { hkd, usd, rmb };
enum Act { exchange, adjust, cancelExchange, cancelAdjust };
// What a step's record has wrong (or special).
enum Twist {
    // asSent sends the record unchanged. For the others, the case test puts 0 in the branch
    // (noBranch), a branch's oid in the customer or currency field, a currency's oid in the
    // employee field (missingEmployee), or the stored customer.
    asSent,
    storedCustomer,
    customerOfAnotherTable,
    noBranch,
    currencyOfAnotherTable,
    missingEmployee,
};
// Marks a step with no target; only cancels set one.
constexpr int none = -1;
// Used by the case that requires amounts to be numbers; every step using these must be refused.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinite = std::numeric_limits<float>::infinity();

// Two branches with a teller each, and ADMIN who belongs to none; HKD, USD and RMB
// (divide) with a stock record at both branches: HKD 10000, USD 1000, RMB 5000.
struct World {
    // Each branch hands out exchange numbers from its own starting value, so tests can tell the
    // two sequences apart.
    static constexpr int4 firstNumber[2] = {110500001, 220500001};
    // Indexed by branch 0 or 1, by Who (tellerA, tellerB, admin) and by Currency respectively.
    oid_t branch[2] = {};
    oid_t employee[3] = {};
    oid_t currency[3] = {};
    oid_t customer = 0;

    explicit World(TestServer& server) {
        server.transaction([this] {
            branch[0] = addBranch({.id = "101", .name = "A", .exId = firstNumber[0]});
            branch[1] = addBranch({.id = "102", .name = "B", .exId = firstNumber[1]});
            employee[tellerA] = addEmployee({.id = "TA", .password = "P", .branch = branch[0]});
            employee[tellerB] = addEmployee({.id = "TB", .password = "P", .branch = branch[1]});
            dbCursor<Employee> administrator;
            // ADMIN is not added here: the database already holds it, and its oid is taken from
            // the selection.
            administrator.select("id='ADMIN'");
            employee[admin] = administrator.currentOid().getOid();
            currency[hkd] = addCurrency({.id = "0", .name = "HKD", .balance = 10000});
            currency[usd] = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.78, .balance = 1000});
            currency[rmb] = addCurrency({.id = "01", .name = "RMB", .buy = 1.25, .sell = 1.15, .sold = 1.2, .balance = 5000,
                                         .divide = true});
            CustomerCategory category;
            category.name = "C";
            Customer c;
            // The customer gets its own category record, making it a stored customer that the
            // storedCustomer twist can name.
            c.category = appDatabase.insert(category);
            customer = appDatabase.insert(c).getOid();
        });
    }

    // Builds the record a client would send; by must be an employee other than nobody. Callers
    // overwrite fields afterwards to apply a Twist.
    Exchange exchangeAt(int at, Who by, Currency from, float fromAmount, Currency to, float toAmount) const {
        Exchange e;
        e.branch = branch[at];
        e.employee = employee[by];
        e.from = currency[from];
        e.fromAmount = fromAmount;
        e.to = currency[to];
        e.toAmount = toAmount;
        return e;
    }
    ForeignAdj adjustmentAt(int at, Who by, Currency adjusted, double amount) const {
        ForeignAdj a;
        a.branch = branch[at];
        a.employee = employee[by];
        a.foreign = currency[adjusted];
        a.amount = amount;
        return a;
    }
};

// The world, and a client logged in as the teller of branch A.
class PostingAtA : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(client.login("TA", "P"), 0); }

    // Members are built in declaration order: the server first, then World's records in it, then a
    // client connected to its port.
    TestServer server;
    World w{server};
    TestClient client{server.port()};
};

// The branch's stock record of a currency, for set-ups.
template <class F>
void changeStock(const World& w, int branch, Currency currency, F change) {
    // Must run inside a server transaction, as every setUp does. It walks the currency's
    // per-branch records to find the one of the given branch, applies change, writes it back, and
    // fails the test if that branch has none.
    dbCursor<Foreign> foreign;
    ASSERT_TRUE(findRecord(foreign, (int4)w.currency[currency]));
    for (int i = 0; i < foreign->branchExInfos.size(); i++) {
        dbCursor<BranchExInfo> stock(dbCursorForUpdate);
        ASSERT_TRUE(findRecord(stock, (int4)foreign->branchExInfos[i].getOid()));
        if (stock->branch.getOid() == w.branch[branch]) {
            change(*stock.get());
            stock.update();
            return;
        }
    }
    FAIL() << "no stock record";
}

struct Step {
    // The defaults make a step an exchange by teller A at branch A that must be accepted; each
    // case sets only what differs.
    Act act = exchange;
    Who who = tellerA;      // logs in and is named in the record
    int branch = 0;         // A or B
    Currency from = hkd;    // the adjusted currency of an adjustment
    float fromAmount = 0;
    Currency to = hkd;
    float toAmount = 0;
    double amount = 0;      // of an adjustment
    // An index into the case's steps; the cancel sends the status that step got, which is the
    // record's oid when it was accepted.
    int target = none;      // a cancel: the step whose record it cancels
    Who as = nobody;        // named in the record in place of `who`
    Twist twist = asSent;
    bool accepted = true;
    int4 number = 0;        // the exchange number it must get; 0: not looked at
};

// A balance expected after all steps, compared exactly. For instance the hundredfold case counts
// only its accepted steps: USD 1000 + 100 + 10 = 1110, HKD 10000 - 7.75 - 8000 = 1992.25, RMB 5000
// + 100 - 885 = 4215.
struct Stock {
    int branch;
    Currency currency;
    double balance;
};

struct Case {
    const char* what;
    void (*setUp)(const World&);
    // Steps run in order, each by the client of its who; a refused step must leave the posting
    // state exactly as it was.
    std::vector<Step> steps;
    // For example, in the adjustments case USD goes 1000 - 1000 + 300 = 300, and selling 250
    // leaves 50. Cancelling the +300 would then go below 0 and is refused, while cancelling the
    // -1000 gives 1050; HKD gains the 1962.5 paid.
    std::vector<Stock> stocks;   // afterwards
};

// From is the currency the branch takes in and to the one it pays out: in the first case USD ends
// at 1000 - 1000 = 0 and HKD at 10000 + 7850 = 17850. In the sold-on case USD goes 1000 + 500 -
// 1400 = 100, so cancelling the first exchange would need 500 USD back from 100 and is refused.
const Case postingCases[] = {
    {"selling exactly the stock, then even 0 of the empty stock", nullptr,
     {{.from = hkd, .fromAmount = 7850, .to = usd, .toAmount = 1000},
      {.from = hkd, .fromAmount = 0, .to = usd, .toAmount = 0, .accepted = false}},
     {{0, usd, 0}, {0, hkd, 17850}, {1, usd, 1000}}},
    {"buying into a stock that stays below 0",
     [](const World& w) { changeStock(w, 0, usd, [](BranchExInfo& s) { s.balance = -500; }); },
     {{.from = usd, .fromAmount = 100, .to = hkd, .toAmount = 770, .accepted = false},
      {.from = usd, .fromAmount = 600, .to = hkd, .toAmount = 4620}},
     {{0, usd, 100}, {0, hkd, 5380}}},
    {"selling more than the stock keeps the bought side and the number",
     nullptr,
     {{.from = usd, .fromAmount = 100, .to = hkd, .toAmount = 10000.5f, .accepted = false},
      {.from = usd, .fromAmount = 100, .to = hkd, .toAmount = 770, .number = World::firstNumber[0]}},
     {{0, usd, 1100}, {0, hkd, 9230}}},
    {"every branch numbers its own exchanges", nullptr,
     {{.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .number = World::firstNumber[0]},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .number = World::firstNumber[0] + 1},
      {.who = tellerB, .branch = 1, .from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .number = World::firstNumber[1]},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .number = World::firstNumber[0] + 2}},
     {{0, usd, 1030}, {1, usd, 1010}}},
    {"cancelling gives both sides back, once", nullptr,
     {{.from = usd, .fromAmount = 100, .to = rmb, .toAmount = 600},
      {.act = cancelExchange, .target = 0},
      {.act = cancelExchange, .target = 0, .accepted = false}},
     {{0, usd, 1000}, {0, rmb, 5000}}},
    {"no cancel once the bought currency was sold on", nullptr,
     {{.from = usd, .fromAmount = 500, .to = hkd, .toAmount = 3850},
      {.from = hkd, .fromAmount = 10990, .to = usd, .toAmount = 1400},
      {.act = cancelExchange, .target = 0, .accepted = false}},
     {{0, usd, 100}, {0, hkd, 17140}}},
    {"an employee of no branch posts and cancels at every branch", nullptr,
     {{.who = admin, .branch = 1, .from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77},
      {.from = usd, .fromAmount = 20, .to = hkd, .toAmount = 154},
      {.act = cancelExchange, .who = admin, .target = 1},
      {.act = adjust, .who = admin, .branch = 1, .from = rmb, .amount = 50}},
     {{1, usd, 1010}, {0, usd, 1000}, {1, rmb, 5050}}},
    {"an employee of another branch neither posts nor cancels there", nullptr,
     {{.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77},
      {.who = tellerB, .from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .accepted = false},
      {.act = cancelExchange, .who = tellerB, .target = 0, .accepted = false},
      {.act = adjust, .who = tellerB, .from = usd, .amount = 5, .accepted = false},
      {.act = adjust, .from = usd, .amount = 5},
      {.act = cancelAdjust, .who = tellerB, .target = 4, .accepted = false}},
     {{0, usd, 1015}}},
    {"adjustments keep the stock at 0 or above, and so do their cancels", nullptr,
     {{.act = adjust, .from = usd, .amount = -1000.5, .accepted = false},
      {.act = adjust, .from = usd, .amount = -1000},
      {.act = adjust, .from = usd, .amount = 300},
      {.from = hkd, .fromAmount = 1962.5f, .to = usd, .toAmount = 250},
      {.act = cancelAdjust, .target = 2, .accepted = false},
      {.act = cancelAdjust, .target = 1},
      {.act = cancelAdjust, .target = 1, .accepted = false}},
     {{0, usd, 1050}, {0, hkd, 11962.5}}},
    {"only the employee logged in acts", nullptr,
     {{.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .as = admin, .accepted = false},
      {.act = adjust, .from = usd, .amount = 5, .as = tellerB, .accepted = false},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77},
      {.act = adjust, .from = usd, .amount = 5},
      {.act = cancelExchange, .target = 2, .as = admin, .accepted = false},
      {.act = cancelAdjust, .target = 3, .as = admin, .accepted = false},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .twist = missingEmployee, .accepted = false}},
     {{0, usd, 1015}}},
    {"references must name stored records of their table", nullptr,
     {{.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .twist = customerOfAnotherTable, .accepted = false},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .twist = noBranch, .accepted = false},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .twist = currencyOfAnotherTable, .accepted = false},
      {.act = adjust, .from = usd, .amount = 5, .twist = currencyOfAnotherTable, .accepted = false},
      {.act = adjust, .from = usd, .amount = 5, .twist = noBranch, .accepted = false},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .twist = storedCustomer}},
     {{0, usd, 1010}}},
    {"amounts must be numbers", nullptr,
     {{.from = usd, .fromAmount = nan, .to = hkd, .toAmount = 77, .accepted = false},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = -infinite, .accepted = false},
      {.act = adjust, .from = usd, .amount = infinite, .accepted = false},
      {.act = adjust, .from = usd, .amount = nan, .accepted = false}},
     {{0, usd, 1000}, {0, hkd, 10000}}},
    {"a dividing currency without a reference rate has no value",
     [](const World& w) { changeStock(w, 0, rmb, [](BranchExInfo& s) { s.sold = 0; }); },
     {{.from = rmb, .fromAmount = 100, .to = hkd, .toAmount = 80, .accepted = false}},
     {{0, rmb, 5000}}},
    {"the largest exchange number is the last",
     [](const World& w) {
         // Puts branch A's counter at INT32_MAX - 1, so the first exchange takes that number and
         // the next one is refused.
         dbCursor<Branch> branch(dbCursorForUpdate);
         findRecord(branch, (int4)w.branch[0]);
         branch->exId = INT32_MAX - 1;
         branch.update();
     },
     {{.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .number = INT32_MAX - 1},
      {.from = usd, .fromAmount = 10, .to = hkd, .toAmount = 77, .accepted = false}},
     {{0, usd, 1010}}},
    // The amounts must agree with a rate within a hundredfold of the branch's, give or
    // take the rounding of its decimals: 3.4e38 USD bought for a cent would have put
    // the stock beyond what a cancel can give back exactly.
    {"amounts that no rate near the branch's allows", nullptr,
     {{.from = usd, .fromAmount = 3.4e38f, .to = hkd, .toAmount = 0.01f, .accepted = false},
      {.from = hkd, .fromAmount = 0.01f, .to = usd, .toAmount = 1000, .accepted = false},
      {.from = usd, .fromAmount = 100, .to = hkd, .toAmount = 7.69f, .accepted = false},
      {.from = usd, .fromAmount = 100, .to = hkd, .toAmount = 7.75f},
      {.from = rmb, .fromAmount = 100, .to = hkd, .toAmount = 8001, .accepted = false},
      {.from = rmb, .fromAmount = 100, .to = hkd, .toAmount = 8000},
      {.from = usd, .fromAmount = 10, .to = rmb, .toAmount = 885}},
     {{0, usd, 1110}, {0, hkd, 1992.25}, {0, rmb, 4215}}},
    {"a move too large to be taken back exactly", nullptr,
     {{.act = adjust, .from = usd, .amount = 1e20, .accepted = false},
      {.act = adjust, .from = usd, .amount = 1e9}},
     {{0, usd, 1000001000}}},
    {"a currency exchanged for itself sells what it just bought", nullptr,
     {{.from = usd, .fromAmount = 100, .to = usd, .toAmount = 1090}},
     {{0, usd, 10}}},
};

// Each case gets a fresh server and world, so no case sees another's records.
TEST(Posting, EachCaseAcceptsAndRefusesAsItShouldAndARefusalChangesNothing) {
    for (const Case& c : postingCases) {
        SCOPED_TRACE(c.what);
        // Three clients stay logged in at once, one per employee.
        TestServer server({.maxClient = 3});
        World w(server);
        StockBalances opening;
        server.transaction([&] {
            if (c.setUp != nullptr) {
                c.setUp(w);
            }
            // Read after setUp so the invariant is checked against the stocks the steps start
            // from.
            opening = stockBalances();
        });
        std::vector<std::unique_ptr<TestClient>> clients;
        for (const char* id : {"TA", "TB", "ADMIN"}) {
            clients.push_back(std::make_unique<TestClient>(server.port()));
            // Clients are pushed in Who order, so clients[who] is that employee's session. Only
            // ADMIN's id starts with 'A', and it uses the default admin password.
            ASSERT_GT(clients.back()->login(id, id[0] == 'A' ? defaultAdminPassword : "P"), 0);
        }
        std::vector<int4> oids;   // of each step's record
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(i);
            // The record names `as` when set, else the employee logged in; missingEmployee names a
            // currency's oid instead.
            oid_t employee = s.twist == missingEmployee ? w.currency[usd] : w.employee[s.as != nobody ? s.as : s.who];
            oid_t branch = s.twist == noBranch ? 0 : w.branch[s.branch];
            oid_t from = s.twist == currencyOfAnotherTable ? w.branch[0] : w.currency[s.from];
            TestClient& client = *clients[s.who];
            // The whole posting state is taken before and after each step, so a refusal can be
            // shown to change nothing.
            std::string before = server.transaction([] { return postingState(); });
            int4 status = replyFailed;
            switch (s.act) {
                case exchange: {
                    Exchange e = w.exchangeAt(s.branch, s.who, s.from, s.fromAmount, s.to, s.toAmount);
                    e.branch = branch;
                    e.employee = employee;
                    e.from = from;
                    e.customer = s.twist == storedCustomer ? w.customer : s.twist == customerOfAnotherTable ? w.branch[1] : 0;
                    e.profit = 12345;   // the client's value is not used
                    e.id = 777;
                    ExchangeReply reply = postExchangeRequest(client, e);
                    status = reply.status;
                    if (reply.accepted) {
                        EXPECT_TRUE(reply.whole);
                        if (s.number != 0) {
                            EXPECT_EQ(reply.id, s.number);
                        }
                    }
                    break;
                }
                case adjust: {
                    ForeignAdj a = w.adjustmentAt(s.branch, s.who, s.from, s.amount);
                    a.branch = branch;
                    a.employee = employee;
                    a.foreign = from;
                    status = statusOf(client.request(cmdInsert, adjustmentPayload(a)));
                    break;
                }
                case cancelExchange:
                case cancelAdjust:
                    status = statusOf(client.request(
                        cmdDelete, cancelPayload(s.act == cancelExchange ? "Exchange" : "ForeignAdj",
                                                 oids.at((size_t)s.target), (int4)employee)));
                    break;
            }
            // A refused step stores replyFailed here, so a later cancel targeting it sends that
            // status as the oid.
            oids.push_back(status);
            std::string after = server.transaction([] { return postingState(); });
            if (s.accepted) {
                // Exchanges and adjustments answer with the new record's oid, which is positive;
                // cancels answer replyOk.
                EXPECT_TRUE(s.act == exchange || s.act == adjust ? status > 0 : status == replyOk) << status;
                EXPECT_NE(before, after);
            } else {
                EXPECT_EQ(status, replyFailed);
                EXPECT_EQ(before, after);
            }
        }
        server.transaction([&] {
            StockBalances stocks = stockBalances();
            for (const Stock& s : c.stocks) {
                EXPECT_EQ((stocks[{w.branch[s.branch], w.currency[s.currency]}]), s.balance)
                    << "branch " << s.branch << " currency " << s.currency;
            }
            EXPECT_EQ(stockInvariantViolations(opening), std::vector<std::string>{});
        });
    }
}

TEST_F(PostingAtA, AnAcceptedExchangeIsStoredAsItsSixteenByteReplySays) {
    Exchange e = w.exchangeAt(0, tellerA, rmb, 600, usd, 50);
    e.customer = w.customer;
    e.cancel = true;         // a new exchange is posted, whatever it says
    // The server puts its own time in place of the client's date, checked against the clock read
    // around the request below.
    e.transDate = dbDateTime(5);
    int4 before = dbDateTime::now().stamp;
    ASSERT_TRUE(client.send(cmdInsert, exchangePayload(e)));
    // The reply is a four-byte length of 16, then the oid, the exchange number, the time stamp and
    // the oid again, read in that order below.
    std::string raw = client.readRaw(4 + 16);
    int4 after = dbDateTime::now().stamp;
    ASSERT_EQ(raw.size(), 20u);
    EXPECT_EQ(hex(raw.substr(0, 4)), "10000000");
    WireReader in(raw.data() + 4, 16);
    int4 oid = in.int32(), id = in.int32(), stamp = in.int32();
    EXPECT_EQ(in.int32(), oid);
    EXPECT_EQ(id, World::firstNumber[0]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    server.transaction([&] {
        dbCursor<Exchange> stored;
        ASSERT_TRUE(findRecord(stored, oid));
        EXPECT_EQ(stored->oid, oid);
        EXPECT_EQ(stored->id, id);
        EXPECT_EQ(stored->transDate.stamp, stamp);
        EXPECT_FALSE(stored->cancel);
        EXPECT_TRUE(stored->info.isNull());
        EXPECT_EQ(stored->customer.getOid(), w.customer);
        // Profit is the RMB taken in at its sold rate less the USD paid out at its sold rate: 600
        // / 1.2 - 50 * 7.78 = 500 - 389 = 111.
        EXPECT_NEAR(stored->profit, 600 / 1.2 - 50 * 7.78, 1e-9);
    });

    // A refusal is the bare status.
    e.toAmount = 1e6f;
    ASSERT_TRUE(client.send(cmdInsert, exchangePayload(e)));
    // A refusal is a length of 4 followed by the status alone, with no oid or number.
    EXPECT_EQ(hex(client.readRaw(8)), "04000000FEFFFFFF");
}

TEST_F(PostingAtA, AnIdentitySheetIsAttachedToAStoredExchangeOnly) {
    ExchangeReply posted = postExchangeRequest(client, w.exchangeAt(0, tellerA, usd, 10, hkd, 77));
    ASSERT_TRUE(posted.accepted);
    // Sends the table name, the exchange oid and the sheet's fields, and returns the reply bytes
    // in hex.
    auto attach = [&](int4 exchange, const char* name) {
        Payload p;
        p.str("ExInfo");
        p.int32(exchange);
        ExInfo sheet;
        sheet.name = name;
        sheet.idType = "ID";
        sheet.id = "A123456(7)";
        sheet.tel = "12345678";
        sheet.address = "1 Road";
        writeExInfo(sheet, p);
        return hex(client.request(cmdInsert, p.out).bytes);
    };
    // No oid, a negative one, a branch's oid, and an oid past any stored exchange are each
    // refused.
    for (int4 wrong : {0, -1, (int4)w.branch[0], posted.oid + 1000}) {
        EXPECT_EQ(attach(wrong, "X"), "FEFFFFFF");
    }
    EXPECT_EQ(attach(posted.oid, "CHAN"), "FFFFFFFF");
    // A stored sheet is evidence: it is never replaced.
    EXPECT_EQ(attach(posted.oid, "WONG"), "FEFFFFFF");
    server.transaction([&] {
        // Only the first sheet is stored, and the exchange points at it.
        EXPECT_EQ(countRecords<ExInfo>(), 1u);
        dbCursor<Exchange> stored;
        ASSERT_TRUE(findRecord(stored, posted.oid));
        dbCursor<ExInfo> sheet;
        ASSERT_TRUE(findRecord(sheet, (int4)stored->info.getOid()));
        EXPECT_STREQ(sheet->name, "CHAN");
        EXPECT_STREQ(sheet->id, "A123456(7)");
        EXPECT_STREQ(sheet->address, "1 Road");
    });
}

TEST_F(PostingAtA, ACancelCutShortIsRefusedAndChangesNothing) {
    ExchangeReply posted = postExchangeRequest(client, w.exchangeAt(0, tellerA, usd, 10, hkd, 77));
    int4 adjustment = statusOf(client.request(cmdInsert, adjustmentPayload(w.adjustmentAt(0, tellerA, usd, 5))));
    ASSERT_TRUE(posted.accepted);
    ASSERT_GT(adjustment, 0);
    std::string before = server.transaction([] { return postingState(); });
    // Each cancel payload is built whole, then sent cut short at every length.
    for (auto [table, oid] : {std::pair{"Exchange", posted.oid}, std::pair{"ForeignAdj", adjustment}}) {
        std::string payload = cancelPayload(table, oid, (int4)w.employee[tellerA]);
        // Every prefix from one byte past the table name's length up to one byte short of the full
        // payload must be refused.
        for (size_t cut = std::strlen(table) + 1; cut < payload.size(); cut++) {
            SCOPED_TRACE(std::string(table) + " cut at " + std::to_string(cut));
            EXPECT_EQ(hex(client.request(cmdDelete, payload.substr(0, cut)).bytes), "FEFFFFFF");
        }
    }
    // None of the cut requests may have cancelled anything.
    EXPECT_EQ(server.transaction([] { return postingState(); }), before);
}

// ---- The stock invariant under a random run -------------------------------------------------

TEST(Posting, TheStockInvariantHoldsThroughARandomRun) {
    TestServer server({.maxClient = 3});
    World w(server);
    StockBalances opening = server.transaction([] { return stockBalances(); });
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const char* id : {"TA", "TB", "ADMIN"}) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_GT(clients.back()->login(id, id[0] == 'A' ? defaultAdminPassword : "P"), 0);
    }
    // A fixed seed makes the run and the counts checked at its end repeatable.
    std::mt19937 random(20240521);
    auto pick = [&](int n) { return (int)(random() % (unsigned)n); };
    // Quarters are exact in single and double precision, so every sum is exact.
    auto quarters = [&](int most) { return (float)pick(most * 4) / 4; };
    struct Posted {
        bool exchange;
        int4 oid;
        Who who;
    };
    std::vector<Posted> posted;
    int accepted[2] = {};   // exchanges per branch
    int refused = 0;
    for (int i = 0; i < 300; i++) {
        Who who = (Who)pick(3);
        // A teller acts at its own branch, whose index equals its Who value; ADMIN picks either
        // branch.
        int branch = who == admin ? pick(2) : (int)who;
        TestClient& client = *clients[who];
        // About six actions in ten are exchanges, two in ten are adjustments between -200 and
        // 199.75, and the rest cancel a random earlier record.
        int action = pick(10);
        if (action < 6) {
            Exchange e = w.exchangeAt(branch, who, (Currency)pick(3), quarters(800), (Currency)pick(3), quarters(800));
            ExchangeReply reply = postExchangeRequest(client, e);
            if (reply.accepted) {
                ASSERT_TRUE(reply.whole);
                // Refused exchanges take no number, so each branch's accepted exchanges are
                // numbered without gaps.
                ASSERT_EQ(reply.id, World::firstNumber[branch] + accepted[branch]);
                accepted[branch]++;
                posted.push_back({true, reply.oid, who});
            } else {
                refused++;
            }
        } else if (action < 8) {
            ForeignAdj a = w.adjustmentAt(branch, who, (Currency)pick(3), quarters(400) - 200);
            int4 oid = statusOf(client.request(cmdInsert, adjustmentPayload(a)));
            if (oid > 0) {
                posted.push_back({false, oid, who});
            }
        } else if (!posted.empty()) {
            const Posted& p = posted[(size_t)pick((int)posted.size())];
            // The employee who posted the record sends the cancel. Its answer is not checked,
            // since the cases show cancels can be refused, as for repeats or stock already sold
            // on.
            clients[p.who]->request(cmdDelete, cancelPayload(p.exchange ? "Exchange" : "ForeignAdj", p.oid,
                                                             (int4)w.employee[p.who]));
        }
    }
    // The run must produce both refusals and many acceptances to test both paths.
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted[0] + accepted[1], 80);
    server.transaction([&] {
        EXPECT_EQ(stockInvariantViolations(opening, 0), std::vector<std::string>{});
        // Cancelled exchanges stay stored, so the record count equals the exchanges accepted.
        EXPECT_EQ(countRecords<Exchange>(), (nat4)(accepted[0] + accepted[1]));
        for (const auto& [key, balance] : stockBalances()) {
            // No stock may end below 0, whatever order of postings and cancels the run made.
            EXPECT_GE(balance, 0);
        }
    });
}

}  // namespace
