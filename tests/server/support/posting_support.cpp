/*
 * Builds the Exchange, ForeignAdj and cancel requests that posting tests send, and decodes what
 * the server answers to them. It checks the stock invariant by replaying the uncancelled exchanges
 * and adjustments over the opening balances. It dumps the tables that posting touches as hex
 * lines, so two states can be compared. It also posts a fixed fixture through a live server. The
 * fixture creates records in one transaction and takes its opening balances there, then posts
 * every exchange over a client connection, then cancels the last one.
 */
#include "posting_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace server_test {

// ---- Requests ------------------------------------------------------------------------

std::string exchangePayload(const Exchange& exchange) {
    Payload p;
    p.str("Exchange");
    writeExchange(exchange, p);
    return p.out;
}

std::string adjustmentPayload(const ForeignAdj& adjustment) {
    Payload p;
    p.str("ForeignAdj");
    writeForeignAdj(adjustment, p);
    return p.out;
}

std::string cancelPayload(const char* table, int4 oid, int4 employee) {
    Payload p;
    p.str(table);
    p.int32(oid);
    p.int32(employee);
    return p.out;
}

int4 statusOf(const Reply& reply) {
    int4 status = replyFailed;
    if (reply.received && reply.bytes.size() >= 4) {
        // The first four reply bytes are copied in host byte order. A shorter or missing reply
        // keeps replyFailed.
        std::memcpy(&status, reply.bytes.data(), 4);
    }
    return status;
}

ExchangeReply postExchangeRequest(TestClient& client, const Exchange& exchange) {
    Reply reply = client.request(cmdInsert, exchangePayload(exchange));
    ExchangeReply result;
    result.status = statusOf(reply);
    // A positive status with fewer than 16 bytes is still reported as not accepted, with the
    // status kept.
    if (result.status <= 0 || reply.bytes.size() < 16) {
        return result;
    }
    WireReader in = reply.reader();
    result.oid = in.int32();
    result.id = in.int32();
    result.stamp = in.int32();
    // Short-circuiting means the fourth int32 is read only when exactly 16 bytes came.
    result.whole = reply.bytes.size() == 16 && in.int32() == result.oid;
    result.accepted = true;
    return result;
}

// ---- The stock invariant ----------------------------------------------------------------

StockBalances stockBalances() {
    StockBalances balances;
    dbCursor<Foreign> currencies;
    // An empty Foreign table gives an empty map, because fetchNext would have no current record to
    // move from.
    if (currencies.select() == 0) {
        return balances;
    }
    do {
        const dbArray<dbReference<BranchExInfo>>& blocks = currencies->branchExInfos;
        for (int i = 0; i < blocks.size(); i++) {
            dbCursor<BranchExInfo> stock;
            stock.setCurrent(blocks[i]);
            // An unset reference leaves the cursor empty and is skipped. emplace never overwrites
            // an existing key, so a later block for the same branch is ignored.
            if (!stock.isEmpty()) {
                // Only the first block of a branch holds its stock.
                balances.emplace(std::make_pair(stock->branch.getOid(), currencies.currentOid().getOid()),
                                 stock->balance);
            }
        }
    } while (currencies.fetchNext() != nullptr);
    return balances;
}

std::vector<std::string> stockInvariantViolations(const StockBalances& opening, double tolerance) {
    StockBalances stored = stockBalances();
    StockBalances expected;
    // Expected balances exist only for keys that have a stock record, so move drops any movement
    // elsewhere. In the fixture, JPY's 10000 bought has no key and changes nothing.
    for (const auto& [key, balance] : stored) {
        auto open = opening.find(key);
        expected[key] = open != opening.end() ? open->second : 0.0;
    }
    auto move = [&](oid_t branch, oid_t currency, double amount) {
        auto stock = expected.find({branch, currency});
        if (stock != expected.end()) {
            stock->second += amount;
        }
    };
    dbCursor<Exchange> exchanges;
    // Cancelled rows are excluded. The fixture's last exchange, USD 300 for RMB 2700, therefore
    // moves no stock once cancelled.
    if (exchanges.select("cancel=false") > 0) {
        do {
            move(exchanges->branch.getOid(), exchanges->from.getOid(), exchanges->fromAmount);
            // The bought side adds and the sold side subtracts. For the fixture's first exchange,
            // USD goes from 5000 to 5100 and HKD from 100000 to 99230.
            move(exchanges->branch.getOid(), exchanges->to.getOid(), -(double)exchanges->toAmount);
        } while (exchanges.fetchNext() != nullptr);
    }
    dbCursor<ForeignAdj> adjustments;
    if (adjustments.select("cancel=false") > 0) {
        do {
            move(adjustments->branch.getOid(), adjustments->foreign.getOid(), adjustments->amount);
        } while (adjustments.fetchNext() != nullptr);
    }
    std::vector<std::string> violations;
    for (const auto& [key, balance] : stored) {
        // operator[] only reads here, since every stored key was inserted into expected above.
        double want = expected[key];
        // The tolerance scales with the expected size, with a floor of 1. For an expected 99230 at
        // 1e-9, the allowed gap is about 9.9e-5; for an expected 0.5 it is 1e-9. The negated
        // comparison makes a NaN count as a violation.
        if (!(std::fabs(balance - want) <= tolerance * std::max(1.0, std::fabs(want)))) {
            std::ostringstream line;
            // Seventeen significant digits keep two distinct doubles from printing alike.
            line.precision(17);
            line << "branch " << key.first << " currency " << key.second << ": stored " << balance
                 << ", expected " << want;
            violations.push_back(line.str());
        }
    }
    return violations;
}

namespace {

// Each record of T with its oid, through its wire form and the fields it lacks there.
template <class T, class Extra>
void appendTable(std::string& out, const char* table, void (*write)(const T&, WireWriter&), Extra extra) {
    dbCursor<T> records;
    // Each table yields one line, "Table:" then a space and the hex of each record. An empty table
    // yields "Table:" alone.
    out += table;
    out += ":";
    if (records.select() == 0) {
        out += "\n";
        return;
    }
    do {
        Payload p;
        // The oid comes first, so swapping two records' contents still changes the text.
        p.int32((int4)records.currentOid().getOid());
        write(*records.get(), p);
        // extra appends fields that the wire writer leaves out, so changes to those fields also
        // show in the dump.
        extra(*records.get(), p);
        out += " " + hex(p.out);
    } while (records.fetchNext() != nullptr);
    out += "\n";
}

}  // namespace

std::string postingState() {
    std::string out;
    auto nothing = [](const auto&, Payload&) {};
    appendTable<Branch>(out, "Branch", writeBranch, nothing);
    appendTable<BranchExInfo>(out, "BranchExInfo", writeBranchExInfo, nothing);
    // Appending the block references exposes a reordered, added or dropped rate block, even when
    // the currency's wire form is unchanged.
    appendTable<Foreign>(out, "Foreign", writeForeign, [](const Foreign& f, Payload& p) {
        for (int i = 0; i < f.branchExInfos.size(); i++) {
            p.ref(f.branchExInfos[i]);
        }
    });
    appendTable<Exchange>(out, "Exchange", writeExchange, [](const Exchange& e, Payload& p) {
        p.int32(e.oid);
        p.ref(e.info);
    });
    appendTable<ExInfo>(out, "ExInfo", writeExInfo, nothing);
    // Each table gets its own extra: the record oid, the references or messageDate, or nothing.
    appendTable<ForeignAdj>(out, "ForeignAdj", writeForeignAdj, [](const ForeignAdj& a, Payload& p) { p.int32(a.oid); });
    appendTable<Employee>(out, "Employee", writeEmployee, [](const Employee& e, Payload& p) { p.stamp(e.messageDate); });
    return out;
}

std::string clientTablesState() {
    // The posting tables come first, then the client-changed tables, each with its oid field
    // appended.
    std::string out = postingState();
    auto withOid = [](const auto& r, Payload& p) { p.int32(r.oid); };
    appendTable<Customer>(out, "Customer", writeCustomer, withOid);
    appendTable<CustomerCategory>(out, "CustomerCategory", writeCategory, withOid);
    appendTable<CustomerFile>(out, "CustomerFile", writeCustomerFile, withOid);
    appendTable<EmpMsg>(out, "EmpMsg", writeEmpMsg, withOid);
    appendTable<FPosSetup>(out, "FPosSetup", writeFPosSetup, [](const FPosSetup&, Payload&) {});
    return out;
}

// ---- The posting fixture --------------------------------------------------------------------

// Profit = the bought amount at its reference rate - the sold amount at its reference
// rate (HKD 1, USD 7.78, RMB divides by 1.2, JPY has no stock record and counts 0). The
// amounts are the single-precision values stored: 1234.56 is 1234.56005859375 and
// 9506.11 is 9506.1103515625.
const FixtureExchange postingFixtureExchanges[postingFixtureExchangeCount] = {
    {fixtureUsd, 100, fixtureHkd, 770, 8},                   // 778 - 770
    {fixtureHkd, 1570, fixtureUsd, 200, 14},                 // 1570 - 1556
    {fixtureRmb, 600, fixtureHkd, 480, 20},                  // 500 - 480
    {fixtureHkd, 200, fixtureRmb, 230, 25.0 / 3},            // 200 - 191 2/3
    {fixtureJpy, 10000, fixtureHkd, 560, -560},              // 0 - 560
    {fixtureHkd, 300, fixtureJpy, 5000, 300},                // 300 - 0
    {fixtureUsd, 1234.56f, fixtureHkd, 9506.11f, 98.766904296875},   // 9604.877255859375 - 9506.1103515625
    {fixtureRmb, 1000, fixtureUsd, 100, 166.0 / 3},          // 833 1/3 - 778
    {fixtureRmb, 500, fixtureUsd, 50, 83.0 / 3},             // 416 2/3 - 389
    {fixtureHkd, 1000, fixtureUsd, 128, 4.16},               // 1000 - 995.84
    {fixtureUsd, 20, fixtureRmb, 180, 5.6},                  // 155.6 - 150
    {fixtureUsd, 300, fixtureRmb, 2700, 84},                 // 2334 - 2250, then cancelled
};

PostingFixture::PostingFixture(TestServer& server) {
    server.transaction([this] {
        // Added while there is no branch, so it has no stock record anywhere.
        currency[fixtureJpy] = addCurrency({.id = "20", .name = "JPY", .buy = 0.056, .sell = 0.06, .sold = 0.058});
        branch = addBranch({.id = "101", .name = "Main", .exId = firstNumber});
        teller = addEmployee({.id = "TELLER", .password = "PASS", .branch = branch});
        currency[fixtureHkd] = addCurrency({.id = "0", .name = "HKD", .balance = 100000});
        currency[fixtureUsd] = addCurrency({.id = "10", .name = "USD", .buy = 7.70, .sell = 7.85, .sold = 7.78, .balance = 5000});
        currency[fixtureRmb] = addCurrency({.id = "01", .name = "RMB", .buy = 1.25, .sell = 1.15, .sold = 1.2,
                                            .balance = 20000, .divide = true});
        // The opening balances are taken inside the setup transaction, before any exchange is
        // posted, so the invariant check starts from them.
        opening = stockBalances();
    });
    TestClient client(server.port());
    // login returns the employee's oid, so a mismatch means the teller's credentials or record are
    // wrong.
    if (client.login("TELLER", "PASS") != (int4)teller) {
        throw std::runtime_error("the fixture's teller cannot log in");
    }
    // The posting order matters: exchanges[i] holds the oid of postingFixtureExchanges[i].
    for (const FixtureExchange& x : postingFixtureExchanges) {
        Exchange e;
        e.branch = branch;
        e.employee = teller;
        e.from = currency[x.from];
        e.fromAmount = x.fromAmount;
        e.to = currency[x.to];
        e.toAmount = x.toAmount;
        ExchangeReply reply = postExchangeRequest(client, e);
        if (!reply.accepted) {
            throw std::runtime_error("a fixture exchange was refused");
        }
        exchanges.push_back(reply.oid);
    }
    // The cancel is a delete request naming the teller. cancelledExchange is 11, the last of the
    // twelve exchanges.
    Reply cancel = client.request(cmdDelete, cancelPayload("Exchange", exchanges[cancelledExchange], (int4)teller));
    // Only the exact replyOk status is accepted; any other status, or no reply at all, throws.
    if (statusOf(cancel) != replyOk) {
        throw std::runtime_error("the fixture's cancel was refused");
    }
}

}  // namespace server_test
