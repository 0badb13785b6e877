#include "support/posting_support.h"

#include "server/handlers/handlers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace server_test;

using Row = std::vector<std::string>;

Payload reportRequest(const char* name, oid_t branch, int4 from, int4 to) {
    Payload p;
    p.str(name);
    p.int32((int4)branch);
    p.int32(from);
    p.int32(to);
    return p;
}

// A reply of rows, each a run of strings, ended by an empty string.
std::string rowsReply(const std::vector<Row>& rows) {
    Payload p;
    for (const Row& row : rows) {
        for (const std::string& text : row) p.str(text.c_str());
    }
    p.str("");
    return p.out;
}

const std::string emptyReport = rowsReply({});

// A logged-in client of the server.
struct Client : TestClient {
    explicit Client(int port) : TestClient(port) { EXPECT_GT(login(), 0); }

    std::string report(const Payload& request) {
        Reply reply = TestClient::request(cmdReport, request.out);
        EXPECT_TRUE(reply.received);
        return reply.bytes;
    }
};

// The posting fixture, its exchanges stamped twelve hours apart from 09:00 UTC on
// 1 March 2024 (the server stamps them with its clock), and a second branch trading in
// the same days.
struct ReportWorld {
    static constexpr int4 firstStamp = 1709283600;   // 01/03/2024 09:00 UTC
    static int4 stamp(int exchange) { return firstStamp + exchange * 43200; }

    explicit ReportWorld(TestServer& server) : fixture(server) {
        setenv("TZ", "UTC", 1);
        tzset();
        server.transaction([&] {
            dbCursor<Exchange> exchanges(dbCursorForUpdate);
            for (int i = 0; i < postingFixtureExchangeCount; i++) {
                ASSERT_TRUE(findRecord(exchanges, fixture.exchanges[i]));
                exchanges->transDate = dbDateTime(stamp(i));
                exchanges.update();
            }
            // A currency that nobody trades has no row.
            addCurrency({.id = "30", .name = "EUR"});
            otherBranch = addBranch({.id = "102", .name = "North", .exId = 220500001});
            oid_t usd = fixture.currency[fixtureUsd];
            oid_t hkd = fixture.currency[fixtureHkd];
            otherExchange = addExchange({.stamp = stamp(5), .from = usd, .to = hkd, .fromAmount = 999,
                                         .toAmount = 7700, .branch = otherBranch, .id = 220500001, .profit = 72.2});
            // Names a currency that is no longer stored: a damaged reference, counted nowhere.
            oid_t gone = addCurrency({.id = "99", .name = "Gone"});
            damagedExchange = addExchange({.stamp = stamp(6), .from = gone, .to = usd, .fromAmount = 5,
                                           .toAmount = 2, .branch = otherBranch, .id = 220500002, .profit = -1});
            EXPECT_TRUE(appDatabase.remove(Foreign::getTableDescriptor(), gone));
        });
    }

    oid_t currency(FixtureCurrency c) const { return fixture.currency[c]; }
    std::string oid(FixtureCurrency c) const { return std::to_string(fixture.currency[c]); }

    PostingFixture fixture;
    oid_t otherBranch = 0;
    oid_t otherExchange = 0;
    oid_t damagedExchange = 0;
};

// The B_BUY_SELL rows of the fixture's exchanges, oldest first; the twelfth was cancelled.
std::vector<Row> fixtureExchangeRows(const ReportWorld& world) {
    const char* date[] = {"01/03/2024", "01/03/2024", "02/03/2024", "02/03/2024", "03/03/2024", "03/03/2024",
                          "04/03/2024", "04/03/2024", "05/03/2024", "05/03/2024", "06/03/2024"};
    // Bought, sold, rate (RMB divides: its purchases show RMB / the other), amounts, profit.
    Row texts[] = {
        {"USD", "HKD", "7.7", "100.00", "770.00", "8.00"},
        {"HKD", "USD", "0.1273", "1,570.00", "200.00", "14.00"},
        {"RMB", "HKD", "1.25", "600.00", "480.00", "20.00"},
        {"HKD", "RMB", "1.15", "200.00", "230.00", "8.30"},
        {"JPY", "HKD", "0.056", "10,000.00", "560.00", "-560.00"},
        {"HKD", "JPY", "16.6666", "300.00", "5,000.00", "300.00"},
        {"USD", "HKD", "7.6999", "1,234.60", "9,506.10", "98.80"},
        {"RMB", "USD", "10", "1,000.00", "100.00", "55.30"},
        {"RMB", "USD", "10", "500.00", "50.00", "27.70"},
        {"HKD", "USD", "0.128", "1,000.00", "128.00", "4.20"},
        {"USD", "RMB", "9", "20.00", "180.00", "5.60"},
    };
    std::vector<Row> rows;
    for (int i = 0; i < postingFixtureExchangeCount - 1; i++) {
        Row row = {std::to_string(world.fixture.exchanges[i]), date[i],
                   std::to_string(PostingFixture::firstNumber + i)};
        row.insert(row.end(), texts[i].begin(), texts[i].end());
        rows.push_back(row);
    }
    return rows;
}

TEST(Report, BuySellListsTheBranchExchangesOfThePeriodOldestFirst) {
    TestServer server;
    ReportWorld world(server);
    Client client(server.port());
    std::vector<Row> all = fixtureExchangeRows(world);
    auto slice = [&](size_t first, size_t end) { return std::vector<Row>(all.begin() + first, all.begin() + end); };
    auto stamp = ReportWorld::stamp;

    struct Case {
        const char* what;
        int4 from;
        int4 to;
        std::vector<Row> rows;
    } cases[] = {
        {"every day: the cancelled twelfth is left out", 0, INT32_MAX, all},
        {"both ends are included", stamp(4), stamp(6), slice(4, 7)},
        {"a second past the start, a second before the end", stamp(4) + 1, stamp(6) - 1, slice(5, 6)},
        {"only the cancelled exchange", stamp(11), stamp(11), {}},
        {"an empty period", stamp(6), stamp(4), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client.report(reportRequest("B_BUY_SELL", world.fixture.branch, c.from, c.to)), rowsReply(c.rows));
    }

    // The other branch's exchanges, one of them naming a currency that is gone.
    EXPECT_EQ(client.report(reportRequest("B_BUY_SELL", world.otherBranch, 0, INT32_MAX)),
              rowsReply({{std::to_string(world.otherExchange), "03/03/2024", "220500001", "USD", "HKD", "7.7077",
                          "999.00", "7,700.00", "72.20"},
                         {std::to_string(world.damagedExchange), "04/03/2024", "220500002", "", "USD", "0.4",
                          "5.00", "2.00", "-1.00"}}));
    EXPECT_EQ(client.report(reportRequest("B_BUY_SELL", 999999, 0, INT32_MAX)), emptyReport);
}

// Exchanges of one second come by number, whatever order the date index keeps them in:
// stored in number order, as the server posts them, and out of it.
TEST(Report, BuySellListsTheExchangesOfOneSecondByNumber) {
    TestServer server;
    ReportWorld world(server);
    Client client(server.port());
    const int4 second = ReportWorld::stamp(20);
    const int4 later = second + 1;
    auto store = [&](std::initializer_list<int4> numbers, int4 stamp) {
        server.transaction([&] {
            for (int4 number : numbers) {
                addExchange({.stamp = stamp, .from = world.currency(fixtureUsd), .to = world.currency(fixtureHkd),
                             .fromAmount = 1, .toAmount = 7.7f, .branch = world.otherBranch, .id = number});
            }
        });
    };
    store({70001, 70002, 70003}, second);
    store({70006, 70004, 70005}, later);
    store({70000}, second - 1);
    std::string reply = client.report(reportRequest("B_BUY_SELL", world.otherBranch, second - 1, later));
    WireReader rows(reply.data(), reply.size());
    std::vector<std::string> numbers;
    while (*rows.str() != '\0') {
        rows.str();
        numbers.push_back(rows.str());
        for (int i = 0; i < 6; i++) rows.str();
    }
    EXPECT_FALSE(rows.overrun());
    EXPECT_EQ(numbers, (std::vector<std::string>{"70000", "70001", "70002", "70003", "70004", "70005", "70006"}));
}

TEST(Report, BuySellSumTotalsEachCurrencyBoughtAndSoldInIdOrder) {
    TestServer server;
    ReportWorld world(server);
    Client client(server.port());
    auto stamp = ReportWorld::stamp;
    auto sum = [&](oid_t branch, int4 from, int4 to) {
        return client.report(reportRequest("B_BUY_SELL_SUM", branch, from, to));
    };
    // oid, name, bought amount, bought count, sold amount, sold count, bought profit,
    // sold profit; by id: "0" HKD, "01" RMB, "10" USD, "20" JPY ("30" EUR never traded).
    // Every exchange's whole profit counts on both of its currencies.
    EXPECT_EQ(sum(world.fixture.branch, 0, INT32_MAX),
              rowsReply({{world.oid(fixtureHkd), "HKD", "3,070.00", "4", "11,316.10", "4", "326.50", "-433.20"},
                         {world.oid(fixtureRmb), "RMB", "2,100.00", "3", "410.00", "2", "103.00", "13.90"},
                         {world.oid(fixtureUsd), "USD", "1,354.60", "3", "478.00", "4", "112.40", "101.20"},
                         {world.oid(fixtureJpy), "JPY", "10,000.00", "1", "5,000.00", "1", "-560.00", "300.00"}}));
    // Exchanges five to seven, both ends included: RMB has none, USD was only bought.
    EXPECT_EQ(sum(world.fixture.branch, stamp(4), stamp(6)),
              rowsReply({{world.oid(fixtureHkd), "HKD", "300.00", "1", "10,066.10", "2", "300.00", "-461.20"},
                         {world.oid(fixtureUsd), "USD", "1,234.60", "1", "0", "0", "98.80", "0"},
                         {world.oid(fixtureJpy), "JPY", "10,000.00", "1", "5,000.00", "1", "-560.00", "300.00"}}));
    EXPECT_EQ(sum(world.fixture.branch, stamp(11), INT32_MAX), emptyReport) << "only the cancelled exchange";
    // The other branch: the currency that is gone counts nowhere, its partner still does.
    EXPECT_EQ(sum(world.otherBranch, 0, INT32_MAX),
              rowsReply({{world.oid(fixtureHkd), "HKD", "0", "0", "7,700.00", "1", "0", "72.20"},
                         {world.oid(fixtureUsd), "USD", "999.00", "1", "2.00", "1", "72.20", "-1.00"}}));
    EXPECT_EQ(sum(999999, 0, INT32_MAX), emptyReport);
}

TEST(Report, EmptyDatabasesShortRequestsAndNamesNotServed) {
    TestServer server;
    Client client(server.port());
    for (const char* name : {"B_BUY_SELL_SUM", "B_BUY_SELL"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(client.report(reportRequest(name, 1, 0, INT32_MAX)), emptyReport) << "no currency stored";
        Payload cutShort;
        cutShort.str(name);
        cutShort.int32(1);
        cutShort.int32(0);
        EXPECT_EQ(client.report(cutShort), emptyReport);
    }
    // A name that is not served gets no reply at all: the next reply is the next request's.
    for (const char* name : {"B_BUY_SELL_SUMX", "b_buy_sell", "", "Exchange"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(client.send(cmdReport, reportRequest(name, 1, 0, INT32_MAX).out));
        EXPECT_EQ(client.report(reportRequest("B_BUY_SELL", 1, 0, INT32_MAX)), emptyReport);
    }
}

}  // namespace
