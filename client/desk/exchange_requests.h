// The exchange desk's requests, built whole and read without windows: the branch's
// currencies, a currency's rates at the branch, the records the desk shows, the Exchange
// and ExInfo inserts, and the look-up and cancel of an exchange by its number.
//
// A record whose reply is cut short is not taken: it reads as a refusal.
#pragma once

#include "client/session/server_connection.h"
#include "records/tables.h"

#include <QString>

#include <optional>
#include <vector>

// One row of the list "Foreign" for a branch, as the server's texts.
struct ForeignListRow {
    QString oid;
    QString id;
    QString name;
    QString buy;
    QString sell;
    QString dealer;
    QString balance;
};
// The branch's currencies in the server's order; none when the reply was lost.
std::vector<ForeignListRow> listForeign(ServerConnection& connection, int4 branchOid);

// A currency's rates and stock at a branch, with the currency's divide and printDec.
struct CurrencyRates {
    BranchExInfo rates;
    bool divide = false;
    int printDec = 0;
};
std::optional<CurrencyRates> fetchCurrencyRates(ServerConnection& connection, int4 currencyOid,
                                                int4 branchOid);

// The insert of an Exchange and what became of it. `lost` is a request that went out but
// whose reply did not come back whole: the exchange may have been posted.
struct PostedExchange {
    enum Outcome { posted, refused, lost };
    Outcome outcome = refused;
    int4 reply = replyFailed;   // the first int32: the new oid, -1 or more when posted
    int4 number = 0;            // the exchange number the server gave it
    int4 stamp = -1;            // the server's time of the exchange
    int4 oid = 0;
};
Request exchangeInsert(const Exchange& exchange);
PostedExchange postExchange(ServerConnection& connection, const Request& insert);

// Insert "ExInfo" for the exchange: true when the server took it (a reply of -1 or more).
Request exInfoInsert(int4 exchangeOid, const ExInfo& sheet);
bool attachExInfo(ServerConnection& connection, const Request& insert);

// One row of the list "Exchange" as the cancel by number reads it.
struct ExchangeListRow {
    int4 oid = 0;
    int4 stamp = -1;
    QString branch;
    QString number;
    QString fromName;
    QString toName;
    bool cancelled = false;
    QString customer;
    QString rate;
};
// Every exchange numbered `number`, of any date and branch (page after page until the
// total has been read); `received` is false when a reply was lost.
struct ExchangeLookup {
    bool received = false;
    int4 total = 0;
    std::vector<ExchangeListRow> rows;
};
ExchangeLookup lookUpExchangeNumber(ServerConnection& connection, int4 number);
// Delete "Exchange": the server's status (-1 cancelled).
int4 cancelExchange(ServerConnection& connection, int4 exchangeOid, int4 employeeOid);

// The customer whose number is `number`, looked up through the list "Customer": the one
// customer the search finds, or among several the one numbered exactly so; 0 when none.
// The typed text goes into the condition with its quotes doubled.
int4 findCustomerByNumber(ServerConnection& connection, const QString& number);
