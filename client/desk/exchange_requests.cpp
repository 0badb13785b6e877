#include "client/desk/exchange_requests.h"

#include "records/format.h"
#include "ui/controls.h"

namespace {

constexpr const char* cancelledText = "是";
// A row of the list "Exchange" holds the oid text, the stamp and eleven more texts, of
// which the cancel by number reads the first seven.
constexpr int exchangeRowTexts = 11;
constexpr int exchangeRowTextsRead = 7;
// Pages asked for at most while looking a number up: one per page of branches.
constexpr int lookupPages = 1000;

int4 oidOf(const char* text) {
    try {
        return parseInteger(text);
    } catch (const ConversionError&) {
        return 0;
    }
}

QString quotesDoubled(QString text) { return text.replace("'", "''"); }

}  // namespace

std::vector<ForeignListRow> listForeign(ServerConnection& connection, int4 branchOid) {
    Request request(cmdList, "Foreign");
    request.int32(branchOid);
    Reply reply = connection.call(request);
    std::vector<ForeignListRow> rows;
    if (!reply.received()) return rows;
    while (!reply.atEnd()) {
        ForeignListRow row;
        row.oid = reply.text();
        if (row.oid.isEmpty()) break;
        row.id = reply.text();
        row.name = reply.text();
        row.buy = reply.text();
        row.sell = reply.text();
        row.dealer = reply.text();
        row.balance = reply.text();
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<CurrencyRates> fetchCurrencyRates(ServerConnection& connection, int4 currencyOid,
                                                int4 branchOid) {
    Request request(cmdGet, "BranchExInfo");
    request.int32(currencyOid);
    request.int32(branchOid);
    Reply reply = connection.call(request);
    if (reply.int32() != replyOk) return std::nullopt;
    CurrencyRates rates;
    readBranchExInfo(rates.rates, reply.reader());
    rates.divide = reply.int8() != 0;
    rates.printDec = reply.int8();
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
    if (reply.sendFailed()) return posted;
    if (reply.receiveFailed()) {
        posted.outcome = PostedExchange::lost;
        return posted;
    }
    posted.reply = reply.int32();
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
        request.int32((int4)lookup.rows.size());
        Reply reply = connection.call(request);
        if (!reply.received()) {
            lookup.received = false;
            return lookup;
        }
        lookup.received = true;
        lookup.total = reply.int32();
        size_t before = lookup.rows.size();
        while (!reply.atEnd()) {
            const char* oid = reply.str();
            if (*oid == '\0') break;
            ExchangeListRow row;
            row.oid = oidOf(oid);
            row.stamp = reply.int32();
            row.branch = reply.text();
            row.number = reply.text();
            row.fromName = reply.text();
            row.toName = reply.text();
            row.cancelled = reply.text() == cancelledText;
            row.customer = reply.text();
            row.rate = reply.text();
            for (int i = exchangeRowTextsRead; i < exchangeRowTexts; i++) reply.str();
            lookup.rows.push_back(std::move(row));
        }
        if (reply.reader().overrun()) {
            lookup.received = false;
            return lookup;
        }
        if (lookup.rows.size() >= (size_t)lookup.total || lookup.rows.size() == before) break;
    }
    return lookup;
}

int4 cancelExchange(ServerConnection& connection, int4 exchangeOid, int4 employeeOid) {
    Request request(cmdDelete, "Exchange");
    request.int32(exchangeOid);
    request.int32(employeeOid);
    return connection.call(request).int32();
}

int4 findCustomerByNumber(ServerConnection& connection, const QString& number) {
    QString typed = ui::trimBlanks(number);
    QString condition;
    if (!typed.isEmpty()) condition = "id like '%" + quotesDoubled(typed) + "%'";
    Request request(cmdList, "Customer");
    request.text(condition);
    request.int32(0);
    Reply reply = connection.call(request);
    if (!reply.received()) return 0;
    int4 total = reply.int32();
    int4 exact = 0;
    int4 first = 0;
    int rows = 0;
    while (!reply.atEnd()) {
        const char* oid = reply.str();
        if (*oid == '\0') break;
        reply.str();   // category
        QString id = reply.text();
        for (int i = 0; i < 3; i++) reply.str();   // name, document number, mobile
        rows++;
        if (first == 0) first = oidOf(oid);
        if (exact == 0 && !typed.isEmpty() && id == typed) exact = oidOf(oid);
    }
    if (reply.reader().overrun()) return 0;
    if (total == 1 && rows == 1) return first;
    return exact;
}
