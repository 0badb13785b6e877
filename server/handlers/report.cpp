// A report replies with the rows of a branch report over the exchanges of one branch
// in a period, texts only: every row is a run of strings, the rows follow one another
// and an empty string ends the reply. There is no status: an empty period, a branch
// without exchanges, an oid that names no branch and a request cut short all get the
// empty string alone. Cancelled exchanges count in neither report.
//
// Request: the report's name, int32 branch oid, int32 from and to stamps (both
// included). Amounts and profits show one decimal's rounding (serverAmountText with
// 1), rates the exchange rows' rate text, dates the short date.
#include "server/handlers/handlers.h"
#include "server/handlers/rows.h"

#include "records/format.h"
#include "records/tables.h"
#include "server/amount_text.h"

#include <string>
#include <vector>

namespace {

std::string amountText(double amount) { return serverAmountText(amount, 1); }

// The branch and the period a report covers.
struct ReportRequest {
    int4 branch = 0;
    int4 from = 0;
    int4 to = 0;

    // False when the request was cut short, or names a branch the sender may not see.
    bool read(WWWconnection& c) {
        branch = readInt32(c);
        from = readInt32(c);
        to = readInt32(c);
        // Another branch's trading is not for an employee bound to its own: it gets
        // the empty report, as for a branch without exchanges.
        return !requestCutShort(c) && currentRequester().worksAt(branch);
    }

    // The exchanges of the branch in the period that were not cancelled, oldest first
    // when asked and those of one second by number, since the date index keeps no
    // order among equal stamps. The query reads the values bound while it runs.
    void select(dbQuery& query, bool oldestFirst) {
        query.appendGroup(dateBetween("transDate", &from, &to));
        query.appendText("and cancel=false and branch=").appendInt(&branch);
        if (oldestFirst) {
            query.appendText("order by").appendGroup(dateKey("transDate")).appendText(", id");
        }
    }
};

bool emptyReport(WWWconnection& c) {
    c.appendString("");
    return true;
}

// Calls each(exchange, oid) for every exchange the query selects.
template <class Each>
void forEachExchange(dbQuery& query, Each each) {
    dbCursor<Exchange> exchanges;
    forEachSelected(exchanges, exchanges.select(query), each);
}

// What the exchanges of the period moved in one currency: bought (the exchanges whose
// `from` it is) and sold (whose `to` it is). An exchange's whole profit counts on both
// of its currencies.
struct CurrencyTotals {
    double boughtAmount = 0;
    int4 boughtCount = 0;
    double boughtProfit = 0;
    double soldAmount = 0;
    int4 soldCount = 0;
    double soldProfit = 0;
};

// One row per currency, by id, for the currencies the period bought or sold: oid text,
// name, bought amount, bought count, sold amount, sold count, bought profit, sold
// profit.
bool reportBuySellSum(WWWconnection& c) {
    ReportRequest request;
    if (!request.read(c)) {
        return emptyReport(c);
    }
    RequestTransaction transaction;
    dbQuery byId("order by id");
    tivraCursor<Foreign> currencies;
    if (currencies.select(byId) == 0) {
        return emptyReport(c);
    }
    // A currency's totals sit at the place of its oid in the sorted oids. An exchange
    // naming a currency that is not stored (a damaged reference) adds nothing.
    currencies.sortOids();
    std::vector<CurrencyTotals> totals(currencies.getSortedCount());
    dbQuery query;
    request.select(query, false);
    forEachExchange(query, [&](const Exchange& e, oid_t) {
        if (dbOidIndex bought = currencies.indexOfOid(e.from.getOid())) {
            CurrencyTotals& t = totals[*bought];
            t.boughtAmount += widenAmount(e.fromAmount);
            t.boughtProfit += e.profit;
            t.boughtCount++;
        }
        if (dbOidIndex sold = currencies.indexOfOid(e.to.getOid())) {
            CurrencyTotals& t = totals[*sold];
            t.soldAmount += widenAmount(e.toAmount);
            t.soldProfit += e.profit;
            t.soldCount++;
        }
    });
    // sortOids left the first currency current.
    do {
        oid_t oid = currencies.getOid();
        dbOidIndex slot = currencies.indexOfOid(oid);
        if (!slot) {
            continue;
        }
        const CurrencyTotals& t = totals[*slot];
        if (t.boughtAmount == 0 && t.soldAmount == 0) {
            continue;
        }
        appendOidText(c, oid);
        c.appendString(currencies->name);
        appendString(c, amountText(t.boughtAmount));
        appendString(c, std::to_string(t.boughtCount));
        appendString(c, amountText(t.soldAmount));
        appendString(c, std::to_string(t.soldCount));
        appendString(c, amountText(t.boughtProfit));
        appendString(c, amountText(t.soldProfit));
    } while (currencies.fetchNext() != nullptr);
    return emptyReport(c);
}

// One row per exchange, oldest first and by number within a second: oid text, date,
// exchange number, the bought and the sold currency's names, the rate, the bought and
// sold amounts, the profit.
bool reportBuySell(WWWconnection& c) {
    ReportRequest request;
    if (!request.read(c)) {
        return emptyReport(c);
    }
    RequestTransaction transaction;
    dbQuery query;
    request.select(query, true);
    Referenced<Foreign> boughtCurrencies;
    Referenced<Foreign> soldCurrencies;
    forEachExchange(query, [&](const Exchange& e, oid_t oid) {
        const Foreign* bought = boughtCurrencies.find(e.from);
        const Foreign* sold = soldCurrencies.find(e.to);
        double fromAmount = widenAmount(e.fromAmount);
        double toAmount = widenAmount(e.toAmount);
        appendOidText(c, oid);
        appendString(c, dateText(e.transDate.getStamp()));
        appendString(c, std::to_string(e.id));
        c.appendString(nameOf(bought));
        c.appendString(nameOf(sold));
        appendString(c, exchangeRateText(bought != nullptr && bought->divide, fromAmount, toAmount));
        appendString(c, amountText(fromAmount));
        appendString(c, amountText(toAmount));
        appendString(c, amountText(e.profit));
    });
    return emptyReport(c);
}

// The names served, compared exactly and in this order.
constexpr NamedRequest reportRows[] = {
    {"B_BUY_SELL_SUM", reportBuySellSum, needs(rightBranchReport)},
    {"B_BUY_SELL", reportBuySell, needs(rightBranchReport)},
};

}  // namespace

const NamedRequestTable reportRequests = reportRows;

bool serveReport(WWWconnection& c) {
    return serveNamedRequest(c, reportRequests, UnknownName::noReply, refuseWithEmptyString);
}
