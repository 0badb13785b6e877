// Posting of exchanges and stock adjustments, their cancels, and the identity sheet of
// an exchange.
#include "server/handlers/posting.h"

#include "records/wire.h"
#include "server/handlers/rules.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The stock record of a currency at a branch: the first of the currency's blocks that
// belongs to the branch, made current in `stock`. False, with nothing current, when
// the currency has none there.
bool findStock(dbCursor<BranchExInfo>& stock, const Foreign& currency, oid_t branch) {
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
        if (findRecord(stock, (int4)currency.branchExInfos[i].getOid()) &&
            stock->branch.getOid() == branch) {
            return true;
        }
    }
    stock.clearSelection();
    return false;
}

// A move must be one that taking it back undoes: no stock may lose more than this of
// itself to the rounding of a sum (a huge amount added to a small stock would swallow
// the stock, and a cancel would then leave nothing of it).
constexpr double stockPrecision = 0.0001;

// Adds delta to the current stock record and stores it; false, storing nothing, when
// the stock would go below 0, stop being a number, or not come back by taking delta
// away again.
bool moveStock(dbCursor<BranchExInfo>& stock, double delta) {
    double balance = stock->balance + delta;
    if (!(balance >= 0) || !std::isfinite(balance) || std::fabs(balance - delta - stock->balance) > stockPrecision) {
        return false;
    }
    stock->balance = balance;
    stock.update();
    return true;
}

// Moves the branch's stock of the currency (when the currency is stored and has a
// stock record there); false when the move is refused.
bool moveStockOf(oid_t currency, oid_t branch, double delta) {
    dbCursor<Foreign> foreign;
    dbCursor<BranchExInfo> stock(dbCursorForUpdate);
    if (!findRecord(foreign, (int4)currency) || !findStock(stock, *foreign.get(), branch)) {
        return true;
    }
    return moveStock(stock, delta);
}

// The employee a record names must be the one who asks, must be stored, and must
// belong to the record's branch unless it belongs to none.
bool mayActFor(oid_t employee, oid_t branch, int4 requester) {
    dbCursor<Employee> acting;
    if ((int4)employee != requester || !findRecord(acting, requester)) {
        return false;
    }
    return acting->branch.isNull() || acting->branch.getOid() == branch;
}

// The value of an amount at a rate of a currency.
double valueAt(double amount, double rate, bool divide) {
    return divide ? amount / rate : amount * rate;
}

// The value of a bought amount at the reference rate, as the rate it was bought at
// plus the difference of the two rates: the same value, written so that the part
// earned on the rates can be read off.
double boughtValue(double amount, const BranchExInfo& stock, bool divide) {
    if (divide) {
        return amount / stock.buy + (1 / stock.sold - 1 / stock.buy) * amount;
    }
    return amount * stock.buy + (stock.sold - stock.buy) * amount;
}

// The rates of a currency for judging an exchange at a branch: its stock record there,
// or, when it has none there, its first branch's (the rates a new branch starts with).
// False when it has none anywhere.
bool ratesAt(dbCursor<BranchExInfo>& rates, const Foreign& currency, oid_t branch) {
    return findStock(rates, currency, branch) ||
           (currency.branchExInfos.size() > 0 && findRecord(rates, (int4)currency.branchExInfos[0].getOid()));
}

// The amount paid out must agree with the amount taken in at a rate within
// exchangeRateBand of the rate the desk proposes from the branch's stored rates (the
// bought currency's buy rate against the sold currency's sell rate), give or take half
// a unit of the branch's last decimal, which the desk rounds the amounts to. So no
// amount that no rate allows reaches the stock, however large or small.
// A currency with no rates anywhere has no stock to move either: such an exchange is
// not judged (only the other side's stock moves, and moveStock keeps that exact).
bool amountsAgreeWithRates(const Exchange& e, const Foreign& from, const Foreign& to, const Branch& branch) {
    dbCursor<BranchExInfo> bought, sold;
    if (!ratesAt(bought, from, e.branch.getOid()) || !ratesAt(sold, to, e.branch.getOid())) {
        return true;
    }
    if (!isRate(bought->buy) || !isRate(sold->sell)) {
        return false;
    }
    double taken = from.divide ? e.fromAmount / bought->buy : e.fromAmount * bought->buy;
    double proposed = to.divide ? taken * sold->sell : taken / sold->sell;
    int decimals = std::clamp((int)branch.declen, 0, 2);
    double halfUnit = 0.5 / std::pow(10.0, decimals);
    double paid = e.toAmount;
    return std::isfinite(proposed) && paid >= proposed / exchangeRateBand - halfUnit &&
           paid <= proposed * exchangeRateBand + halfUnit;
}

bool reverse(Exchange& exchange, int4 requester) { return reverseExchange(exchange, requester); }
bool reverse(ForeignAdj& adjustment, int4 requester) { return reverseForeignAdj(adjustment, requester); }

}  // namespace

bool postExchange(Exchange& e, int4 requester) {
    // A new exchange moves the stock now, so it is stored as posted whatever the
    // request says: one stored as cancelled could never give its stock back.
    e.cancel = false;
    // Both amounts above 0: an amount of 0 or below would buy stock for nothing or
    // turn a sale into a purchase, and book a profit that was never made.
    if (!std::isfinite(e.fromAmount) || !std::isfinite(e.toAmount) || !(e.fromAmount > 0) ||
        !(e.toAmount > 0) || !isNullOrRecordOf(e.customer)) {
        return false;
    }
    oid_t branchOid = e.branch.getOid();
    dbCursor<Branch> branch(dbCursorForUpdate);
    if (!findRecord(branch, (int4)branchOid) || !mayActFor(e.employee.getOid(), branchOid, requester)) {
        return false;
    }
    dbCursor<Foreign> from;
    if (!findRecord(from, (int4)e.from.getOid())) {
        return false;
    }
    {
        dbCursor<Foreign> to;
        if (!findRecord(to, (int4)e.to.getOid()) || !amountsAgreeWithRates(e, *from.get(), *to.get(), *branch.get())) {
            return false;
        }
    }
    e.profit = 0;
    dbCursor<BranchExInfo> bought(dbCursorForUpdate);
    if (findStock(bought, *from.get(), branchOid)) {
        if (!moveStock(bought, e.fromAmount)) {
            return false;
        }
        e.profit += boughtValue(e.fromAmount, *bought.get(), from->divide);
    }
    // Fetched after the bought side was stored: an exchange of a currency for itself
    // sells from the stock it just bought into.
    dbCursor<Foreign> to;
    if (!findRecord(to, (int4)e.to.getOid())) {
        return false;
    }
    dbCursor<BranchExInfo> sold(dbCursorForUpdate);
    if (findStock(sold, *to.get(), branchOid)) {
        if (sold->balance == 0 || !moveStock(sold, -(double)e.toAmount)) {
            return false;
        }
        e.profit -= valueAt(e.toAmount, sold->sold, to->divide);
    }
    // A zero rate of a dividing currency gives no value at all; the next number
    // must exist.
    if (!std::isfinite(e.profit) || branch->exId == INT32_MAX) {
        return false;
    }
    e.transDate = dbDateTime::now();
    e.id = branch->exId;
    branch->exId = branch->exId + 1;
    branch.update();
    return true;
}

bool reverseExchange(Exchange& e, int4 requester) {
    if (e.cancel || !mayActFor(e.employee.getOid(), e.branch.getOid(), requester)) {
        return false;
    }
    return moveStockOf(e.to.getOid(), e.branch.getOid(), e.toAmount) &&
           moveStockOf(e.from.getOid(), e.branch.getOid(), -(double)e.fromAmount);
}

bool postForeignAdj(ForeignAdj& a, int4 requester) {
    // Stored as posted, for the same reason as an exchange.
    a.cancel = false;
    if (!std::isfinite(a.amount) || !isRecordOf<Branch>((int4)a.branch.getOid()) ||
        !mayActFor(a.employee.getOid(), a.branch.getOid(), requester) ||
        !isRecordOf<Foreign>((int4)a.foreign.getOid()) ||
        !moveStockOf(a.foreign.getOid(), a.branch.getOid(), a.amount)) {
        return false;
    }
    a.transDate = dbDateTime::now();
    return true;
}

// An adjustment is cancelled by an employee of its branch (or of none), as themselves.
bool reverseForeignAdj(ForeignAdj& a, int4 requester) {
    if (a.cancel || !mayActFor(a.employee.getOid(), a.branch.getOid(), requester)) {
        return false;
    }
    return moveStockOf(a.foreign.getOid(), a.branch.getOid(), -a.amount);
}

template <class T>
bool serveCancelRecord(WWWconnection& c) {
    int4 oid = readInt32(c);
    int4 employee = readInt32(c);
    if (requestCutShort(c)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    dbCursor<T> record(dbCursorForUpdate);
    if (!findRecord(record, oid)) {
        return refuseRequest(c);
    }
    record->employee = (oid_t)employee;
    if (!reverse(*record.get(), loggedInEmployee(c))) {
        return refuseRequest(c);
    }
    record->cancel = true;
    record.update();
    transaction.keep();
    appendInt32(c, replyOk);
    return true;
}

template bool serveCancelRecord<Exchange>(WWWconnection& c);
template bool serveCancelRecord<ForeignAdj>(WWWconnection& c);

bool serveInsertExInfo(WWWconnection& c) {
    int4 exchangeOid = readInt32(c);
    ExInfo sheet;
    readExInfo(sheet, c);
    if (requestCutShort(c)) {
        return refuseRequest(c);
    }
    if (!withinCaps(sheet)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    dbCursor<Exchange> exchange(dbCursorForUpdate);
    // The sheet is written once, at the desk of the exchange's branch, right after the
    // exchange: a stored sheet is evidence and is never replaced (a reprint reads it).
    if (!findRecord(exchange, exchangeOid) || !exchange->info.isNull() ||
        !currentRequester().worksAt((int4)exchange->branch.getOid())) {
        return refuseRequest(c);
    }
    exchange->info = appDatabase.insert(sheet);
    exchange.update();
    transaction.keep();
    appendInt32(c, replyOk);
    return true;
}
