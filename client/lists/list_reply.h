// Reading the replies of the list request (command 9) into grid rows, without a window.
//
// A list reply carries no status, so a reply that was not received must never be read as
// rows: what the connection leaves in place of a lost reply (replyFailed and the text
// "Server disconnected.") would otherwise read as a count of -2, or as a total followed by
// a row whose oid is "Server disconnected.". A received reply that ends inside a row, or
// whose count or total is not a count, is no list either. Both come back with no rows at
// all; the window shows an empty grid and says why.
//
// Three shapes:
//   counted     int32 n, then n rows, each an int32 oid and the row's further items;
//   untilEmpty  rows whose first item is the oid as text, up to an empty first item;
//   paged       int32 total of matching records, then rows as untilEmpty (one page).
// A row-terminated reply that ends exactly where a row would begin has no more rows (the
// message list of an unknown employee is the int32 0 alone); a counted one must hold all
// the rows it announced (a count of 0 or less announces none). Items after the rows are
// left unread for the caller (the message list's logged-in employees).
#pragma once

#include "client/session/server_connection.h"

#include <QStringList>

#include <functional>
#include <stdexcept>
#include <vector>

enum class ListShape { counted, untilEmpty, paged };

struct ListRows {
    enum class Outcome { complete, lost, malformed };
    Outcome outcome = Outcome::complete;
    // paged: the server's total; otherwise the number of rows.
    int4 total = 0;
    // Each row: the oid as decimal text, then the texts of the further columns.
    std::vector<QStringList> rows;

    bool complete() const { return outcome == Outcome::complete; }
};

// Reads the items of one row after its oid, appending one text per further column. A
// reader that finds items its row cannot hold (an oid or an amount that is no number, a row
// shorter than it should be that ran into the next one) throws MalformedRow, and the
// list reads as malformed rather than as rows shifted out of their columns.
class MalformedRow : public std::runtime_error {
  public:
    MalformedRow() : std::runtime_error("malformed list row") {}
};
using CellReader = std::function<void(Reply& reply, QStringList& cells)>;

// The common row: `count` strings, one per further column.
CellReader stringCells(int count);
void readStrings(Reply& reply, int count, QStringList& cells);

ListRows readListReply(ListShape shape, Reply& reply, const CellReader& cells);

// What a list window says when a list could not be read.
constexpr const char* listLostText = "断线了, 请从新连线.";
constexpr const char* listMalformedText = "伺服器回覆的资料不正确.";
