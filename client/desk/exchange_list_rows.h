// The rows and the search condition of the exchange list, without a window.
//
// A row of the list "Exchange" as the server sends it (the paged shape): the oid text, an
// int32 stamp, then eleven texts. In the grid the stamp becomes the date and time, so a row
// holds thirteen texts, addressed by the columns below.
#pragma once

#include "client/session/server_connection.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace exchange_column {
enum : int {
    oid = 0,
    date = 1,          // "dd/MM/yyyy HH:MM"
    branch = 2,
    number = 3,        // the exchange number
    fromName = 4,      // the bought currency
    toName = 5,        // the sold currency
    cancelled = 6,     // "是" or "否"
    customer = 7,      // number, a blank and name; "" without customer
    rate = 8,
    fromAmount = 9,
    toAmount = 10,
    profit = 11,
    printedRate = 12,  // the inverse rate as the receipt prints it; "" when not printed
    count = 13
};
}  // namespace exchange_column

constexpr const char* cancelledYes = "是";

// The texts of the columns after the oid, read from one row of the reply.
void readExchangeCells(Reply& reply, QStringList& cells);
// The date and time of a stamp as the list shows them: "dd/MM/yyyy HH:MM".
QString exchangeDateText(int32_t stamp);

// The filters of the list as the window holds them.
struct ExchangeFilter {
    // The branch combo's index: 0 is every branch, item i from 1 is branchOids[i - 1].
    int branchIndex = 0;
    QString number;     // the exchange number as typed
    QString customer;   // the customer number as typed
    // Ticked "未注銷": the valid exchanges; otherwise only the cancelled ones.
    bool valid = true;
};

// The condition that narrows the list's date range, each piece beginning with " and".
// A typed exchange number must be digits (ConversionError otherwise: nothing can be sent);
// quotes in the customer number are doubled. A branch index beyond the branch list throws
// NoBranchSelected.
QString exchangeListCondition(const ExchangeFilter& filter);
