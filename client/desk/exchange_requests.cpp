/*
 * Builds the exchange desk's server requests and reads their replies without any window. Each
 * function sends one request, or a series of page requests for the number look-up, and returns
 * plain values: rows as texts, an optional record, a status, or an outcome struct. Replies are
 * checked for overrun after the last read, so a reply cut short counts as a refusal or a loss.
 * Inserts are built apart from being posted, so a caller can build both requests before either is
 * sent.
 */
#include "client/desk/exchange_requests.h"

#include "client/desk/exchange_list_rows.h"
#include "client/lists/list_condition.h"
#include "client/lists/list_reply.h"
#include "records/format.h"
#include "ui/controls.h"

namespace {

// The list "Foreign": id, name, buy, sell, dealer rate, stock after the oid text; the
// list "Customer": category, id, name, document number, mobile.
constexpr int foreignRowTexts = 6;
constexpr int customerRowTexts = 5;
// Pages asked for at most while looking a number up: one per page of branches.
constexpr int lookupPages = 1000;

// Text that is not an integer becomes 0, which callers treat as "not found".
int4 integerOf(const QString& text) {
    try {
        return parseInteger(text.toStdString());
    } catch (const ConversionError&) {
        return 0;
    }
}

// A row of the list "Exchange" in the columns of exchange_column, its stamp kept as
// decimal text in the date column.
void exchangeCells(Reply& reply, QStringList& cells) {
    // The stamp is kept as decimal text, unlike readExchangeCells, so lookUpExchangeNumber can
    // parse it back with integerOf.
    cells << QString::number(reply.int32());
    readStrings(reply, exchange_column::count - 2, cells);
}

}  // namespace

std::vector<ForeignListRow> listForeign(ServerConnection& connection, int4 branchOid) {
    Request request(cmdList, "Foreign");
    request.int32(branchOid);
    Reply reply = connection.call(request);
    ListRows list = readListReply(ListShape::untilEmpty, reply, stringCells(foreignRowTexts));
    std::vector<ForeignListRow> rows;
    // Seven fields: the oid text followed by the six texts of the row.
    for (const QStringList& r : list.rows) rows.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6]});
    return rows;
}

std::optional<CurrencyRates> fetchCurrencyRates(ServerConnection& connection, int4 currencyOid,
                                                int4 branchOid) {
    Request request(cmdGet, "BranchExInfo");
    request.int32(currencyOid);
    request.int32(branchOid);
    Reply reply = connection.call(request);
    // Any status other than replyOk gives nullopt before the rates are read.
    if (reply.int32() != replyOk) return std::nullopt;
    CurrencyRates rates;
    readBranchExInfo(rates.rates, reply.reader());
    rates.divide = reply.int8() != 0;
    rates.printDec = reply.int8();
    // Checked after the last read, so a short reply gives nullopt even if the earlier fields
    // looked whole.
    if (reply.reader().overrun()) return std::nullopt;
    return rates;
}

Request exchangeInsert(const Exchange& exchange) {
    Request request(cmdInsert, "Exchange");
    writeExchange(exchange, request);
    return request;
}

PostedExchange postExchange(ServerConnection& connection, const Request& insert) {
    Reply reply = connection.call(insert);
    PostedExchange posted;
    // If the send failed, nothing reached the server, and the default outcome (refused) stands.
    if (reply.sendFailed()) return posted;
    if (reply.receiveFailed()) {
        posted.outcome = PostedExchange::lost;
        return posted;
    }
    posted.reply = reply.int32();
    // A status below replyOk also keeps the default outcome, refused.
    if (posted.reply < replyOk) return posted;
    posted.number = reply.int32();
    posted.stamp = reply.int32();
    posted.oid = reply.int32();
    // The server answered as a posting does, but not with all of it: what it stored is
    // not known here.
    posted.outcome = reply.reader().overrun() ? PostedExchange::lost : PostedExchange::posted;
    return posted;
}

Request exInfoInsert(int4 exchangeOid, const ExInfo& sheet) {
    Request request(cmdInsert, "ExInfo");
    request.int32(exchangeOid);
    writeExInfo(sheet, request);
    return request;
}

bool attachExInfo(ServerConnection& connection, const Request& insert) {
    Reply reply = connection.call(insert);
    // All three must hold: a reply came back, its status is replyOk or more, and nothing was read
    // past its end.
    return reply.received() && reply.int32() >= replyOk && !reply.reader().overrun();
}

ExchangeLookup lookUpExchangeNumber(ServerConnection& connection, int4 number) {
    ExchangeLookup lookup;
    std::string condition = "id=" + std::to_string(number);
    for (int page = 0; page < lookupPages; page++) {
        Request request(cmdList, "Exchange");
        request.int32(number);
        request.int32(number);
        request.str(condition.c_str());
        // The offset is the number of rows already collected, so each request asks for the next
        // page.
        request.int32((int4)lookup.rows.size());
        Reply reply = connection.call(request);
        ListRows list = readListReply(ListShape::paged, reply, exchangeCells);
        // An incomplete page stops the look-up with received false; rows from earlier pages stay
        // in the result.
        lookup.received = list.complete();
        if (!lookup.received) return lookup;
        lookup.total = list.total;
        for (const QStringList& r : list.rows) {
            ExchangeListRow row;
            namespace col = exchange_column;
            row.oid = integerOf(r[col::oid]);
            row.stamp = integerOf(r[col::date]);
            row.branch = r[col::branch];
            row.number = r[col::number];
            row.fromName = r[col::fromName];
            row.toName = r[col::toName];
            row.cancelled = r[col::cancelled] == cancelledYes;
            row.customer = r[col::customer];
            row.rate = r[col::rate];
            lookup.rows.push_back(std::move(row));
        }
        // The loop ends on an empty page or once total rows are in; lookupPages bounds it if
        // neither ever happens.
        if (list.rows.empty() || lookup.rows.size() >= (size_t)lookup.total) break;
    }
    return lookup;
}

int4 cancelExchange(ServerConnection& connection, int4 exchangeOid, int4 employeeOid) {
    Request request(cmdDelete, "Exchange");
    request.int32(exchangeOid);
    request.int32(employeeOid);
    // The raw status is returned; callers compare it with replyOk.
    return connection.call(request).int32();
}

int4 findCustomerByNumber(ServerConnection& connection, const QString& number) {
    QString typed = searchText(QStringLiteral("客戶編號"), number);
    Request request(cmdList, "Customer");
    // Blank typed text sends an empty condition, and offset 0 asks for the first page only.
    request.text(typed.isEmpty() ? QString() : "id like '%" + typed + "%'");
    request.int32(0);
    Reply reply = connection.call(request);
    ListRows list = readListReply(ListShape::paged, reply, stringCells(customerRowTexts));
    if (!list.complete() || list.rows.empty()) return 0;
    // A single match is taken only when the server's total agrees that it is the only one.
    if (list.total == 1 && list.rows.size() == 1) return integerOf(list.rows[0][0]);
    // Among several, the customer numbered exactly as typed (its quotes as typed).
    QString exact = ui::trimBlanks(number);
    for (const QStringList& r : list.rows) {
        // After the oid text, r[1] is the category and r[2] is the customer number, so this
        // compares numbers.
        if (!exact.isEmpty() && r[2] == exact) return integerOf(r[0]);
    }
    return 0;
}
