// The currency windows' requests and replies without a window: a currency's rate blocks,
// the rows of the currency list, the rate check and the printed decimals.
//
// A currency travels with one BranchExInfo block per branch and no count. The server
// keeps one block per branch that existed when the currency was made or was added later,
// in the order they were appended, and refuses an update that does not send back exactly
// that many. So the client never counts its own branch list for the blocks: it reads as
// many whole blocks as the reply holds, names each by its branch oid, and sends back the
// blocks it read, in their order. A new currency takes its blocks from the branch list
// the server holds when the insert starts, not from the list of the login.
#pragma once

#include "client/session/server_connection.h"

#include <QString>
#include <QStringList>

#include <vector>

// The bytes of one BranchExInfo block: the branch oid and five real8.
constexpr size_t rateBlockSize = 4 + 5 * 8;

// The rate blocks after a Foreign in a get reply: every whole block that remains.
std::vector<BranchExInfo> readRateBlocks(Reply& reply);

// The name of a branch among names listed in branchOids order; its number when the client
// does not list it (a branch added since login).
QString branchNameOf(int4 branchOid, const QStringList& names);

// One row of the rate grid: the branch and its buy, sell and dealer rate as typed.
struct RateRow {
    int4 branch = 0;
    QString name;
    QString buy;
    QString sell;
    QString sold;
};

// What the dialog's check says of the rates, row by row and buy, sell, dealer rate in
// turn: "" when every rate reads as a number of at least 0.0001.
QString rateCheck(const std::vector<RateRow>& rows);
// The rows as blocks (each rate read with parseAmount; ConversionError otherwise). Stock
// and cost travel as 0: the server keeps its own.
std::vector<BranchExInfo> rateBlocks(const std::vector<RateRow>& rows);

// The decimals of the rate on receipts as typed: a whole number that fits the stored
// byte; FieldError naming the field ("匯率小數位列印") otherwise.
int1 printDecOf(const QString& text);

// The texts of a currency list row after its oid: number, name, buy, sell, dealer rate,
// stock. A row whose oid or figures are no numbers (a currency without rates for the
// branch sends only its number and name, so the next row would slide into its figures)
// throws MalformedRow.
void readForeignCells(Reply& reply, QStringList& cells);
