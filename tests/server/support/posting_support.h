// Support of the tests of posting (and of everything that reads what posting stored:
// reports, soak runs, benchmarks): the requests that post and cancel, the stock
// invariant, and a small posted fixture whose results were worked out by hand.
#pragma once

#include "server_support.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace server_test {

// ---- Requests ------------------------------------------------------------------------

// The payloads of an "Exchange" and a "ForeignAdj" insert (name included).
std::string exchangePayload(const Exchange& exchange);
std::string adjustmentPayload(const ForeignAdj& adjustment);
// The payload of a cancel (delete request) of table "Exchange" or "ForeignAdj".
std::string cancelPayload(const char* table, int4 oid, int4 employee);

// What an "Exchange" insert answered: accepted with the 16-byte reply (oid, number,
// stamp, oid again), or not (replyFailed, or no reply at all).
struct ExchangeReply {
    bool accepted = false;
    int4 status = replyFailed;   // the first int32, or replyFailed when none came
    int4 oid = 0;
    int4 id = 0;
    int4 stamp = -1;
    bool whole = false;          // exactly 16 bytes, the last int32 equal to the first
};
ExchangeReply postExchangeRequest(TestClient& client, const Exchange& exchange);
// The status an insert or cancel answered (the new oid on success), replyFailed when
// no reply came.
int4 statusOf(const Reply& reply);

// ---- The stock invariant ----------------------------------------------------------------

// The stock of every currency at every branch that has a stock record of it (the
// first of the currency's blocks for that branch, the one posting moves), keyed by
// (branch oid, currency oid). In the caller's transaction.
using StockBalances = std::map<std::pair<oid_t, oid_t>, double>;
StockBalances stockBalances();

// Checks, for every branch and currency with a stock record, that the stored stock is
// the opening stock + the amounts bought - the amounts sold + the amounts adjusted,
// over the exchanges and adjustments that are not cancelled. A stock record missing
// from `opening` opened at 0. Returns one line per stock that differs by more than
// `tolerance` times its size (at least 1); empty when the invariant holds. In the
// caller's transaction.
std::vector<std::string> stockInvariantViolations(const StockBalances& opening,
                                                  double tolerance = 1e-9);

// Every record that posting reads or writes (Branch, BranchExInfo, Foreign, Exchange,
// ExInfo, ForeignAdj, Employee) as text, for "nothing changed" comparisons. In the
// caller's transaction.
std::string postingState();
// The same, followed by every other table that clients change (Customer,
// CustomerCategory, CustomerFile, EmpMsg, FPosSetup).
std::string clientTablesState();

// ---- The posting fixture --------------------------------------------------------------------

// One branch ("101", first exchange number 110500001) with a teller (id "TELLER",
// password "PASS"), and four currencies:
//   HKD  "0"   rates 1 / 1 / 1            opening stock 100000
//   USD  "10"  buy 7.70, sell 7.85, reference (sold) 7.78, opening stock 5000
//   RMB  "01"  divide: buy 1.25, sell 1.15, reference 1.2, opening stock 20000
//   JPY  "20"  no stock record at the branch
// and the dozen exchanges of postingFixtureExchanges posted by the teller in that
// order through the server, the last one then cancelled by the teller.
enum FixtureCurrency { fixtureHkd, fixtureUsd, fixtureRmb, fixtureJpy, fixtureCurrencyCount };

struct FixtureExchange {
    FixtureCurrency from;   // bought by the branch
    float fromAmount;
    FixtureCurrency to;     // sold by the branch
    float toAmount;
    double profit;          // worked out by hand
};
constexpr int postingFixtureExchangeCount = 12;
extern const FixtureExchange postingFixtureExchanges[postingFixtureExchangeCount];

struct PostingFixture {
    static constexpr int4 firstNumber = 110500001;
    static constexpr int cancelledExchange = postingFixtureExchangeCount - 1;

    oid_t branch = 0;
    oid_t teller = 0;
    oid_t currency[fixtureCurrencyCount] = {};
    std::vector<int4> exchanges;    // oids, in posting order
    StockBalances opening;          // before the first exchange

    // Builds it all on the server's database; throws when a request is not accepted.
    explicit PostingFixture(TestServer& server);
};

}  // namespace server_test
