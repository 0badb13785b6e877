// Posting: how exchanges and stock adjustments move a branch's stock of a currency.
//
// Every branch keeps its stock of a currency in the currency's BranchExInfo of that
// branch (its `balance`), and only these rules change it:
//   - postExchange: the bought currency's stock grows by `fromAmount`, the sold
//     currency's shrinks by `toAmount`; the exchange gets the branch's next number and
//     its profit, the value of what the branch took in minus the value of what it paid
//     out, both at the branch's reference (`sold`) rates;
//   - reverseExchange: a cancel gives both back, the sold side first;
//   - postForeignAdj / reverseForeignAdj: an adjustment adds its signed `amount`, a
//     cancel takes it away again.
// An exchange's two amounts must agree with a rate near the branch's: the amount paid
// out lies within exchangeRateBand (either way) of what the amount taken in is worth
// at the rate the desk proposes from the branch's stored rates, beyond the rounding of
// the branch's decimals; any other is refused before anything moves.
// A stock never goes below 0 and never becomes NaN or infinite, and never moves by so
// much that taking the move back would not give it back to a ten-thousandth: a move
// that would do so refuses the whole request. A currency with no stock record at the
// branch is left alone and adds nothing to the profit.
//
// The rules run inside the request's RequestTransaction and may refuse after they
// stored one side: a refusal is only ever answered after the transaction rolled back,
// so nothing of a refused request stays (the handlers below see to that by keeping
// only an accepted change).
//
// Who acts: the employee a record names must be the one logged in on the request's
// connection (`requester`); for exchanges that employee must also belong to the
// record's branch or to none.
#pragma once

#include "records/tables.h"
#include "server/handlers/handlers.h"

// How far a teller's rate may lie from the rate the desk proposes, as a factor either
// way. The desk itself only stops a rate above the cross of the branch's opposite
// rates ("对换率太高."); every rate a teller types for a real exchange lies far inside.
constexpr double exchangeRateBand = 100;

// The insert rules of Exchange and ForeignAdj, and the cancel rules. Each returns
// true to accept, false to refuse, and changes the record it is given (the number,
// time and profit of a new exchange, the time of a new adjustment).
bool postExchange(Exchange& exchange, int4 requester);
bool reverseExchange(Exchange& exchange, int4 requester);
bool postForeignAdj(ForeignAdj& adjustment, int4 requester);
bool reverseForeignAdj(ForeignAdj& adjustment, int4 requester);

// The cancel of an "Exchange" or a "ForeignAdj" (delete request, code 8), called right
// after the name was read. Request: int32 oid of the record, int32 oid of the
// cancelling employee, who replaces the record's `employee`. Reply: int32 replyOk,
// or replyFailed (no such record, cut short, refused; nothing changed).
template <class T>
bool serveCancelRecord(WWWconnection& c);
extern template bool serveCancelRecord<Exchange>(WWWconnection& c);
extern template bool serveCancelRecord<ForeignAdj>(WWWconnection& c);

// The insert of an "ExInfo" (code 6), called right after the name was read: int32 oid
// of an Exchange, then the ExInfo record, which becomes the exchange's identity sheet:
// only for an exchange of the sender's branch that has no sheet yet.
// Reply: int32 replyOk, or replyFailed (no such exchange, another branch's, one with
// a sheet, cut short, a text over its cap).
bool serveInsertExInfo(WWWconnection& c);
