// A get reads one record by oid, or a special read, and replies with a status and the
// record. Every get reads only: its transaction is never kept.
#include "server/handlers/handlers.h"

#include "records/wire.h"
#include "server/files.h"

#include <algorithm>
#include <string>

namespace {

template <class T>
using RecordWriter = void (*)(const T&, WWWconnection&);

// The oid argument; 0, which no record has, when the request was cut short, so that a
// short request gets the reply of a missing record.
int4 readOid(WWWconnection& c) {
    int4 oid = readInt32(c);
    return requestCutShort(c) ? 0 : oid;
}

// The two int32 arguments of a special read; false when the request was cut short.
bool readTwoArguments(WWWconnection& c, int4& first, int4& second) {
    first = readInt32(c);
    second = readInt32(c);
    return !requestCutShort(c);
}

// -1 and the record `oid` of T's table, left current in `records`; -2 when it is not
// there. True when found.
template <class T, RecordWriter<T> write>
bool appendRecord(WWWconnection& c, dbCursor<T>& records, int4 oid) {
    if (!findRecord(records, oid)) {
        appendInt32(c, replyFailed);
        return false;
    }
    appendInt32(c, replyOk);
    write(*records.get(), c);
    return true;
}

// Whether the sender may read the record `oid` of T: a record it may not read is
// answered as a missing one.
template <class T>
using Visible = bool (*)(const T&, int4 oid);

template <class T>
bool toEveryone(const T&, int4) { return true; }

// Trading records of the sender's own branch (any branch for one bound to none).
template <class T>
bool atOwnBranch(const T& record, int4) {
    return currentRequester().worksAt((int4)record.branch.getOid());
}

// Messages sent by the sender, to it or to everyone.
bool ownMessage(const EmpMsg& message, int4) {
    int4 me = currentRequester().oid;
    return (int4)message.from.getOid() == me || message.to.isNull() || (int4)message.to.getOid() == me;
}

// "Branch", "Customer", ...: the record by its oid.
template <class T, RecordWriter<T> write, Visible<T> visible = toEveryone<T>>
bool serveGetRecord(WWWconnection& c) {
    int4 oid = readOid(c);
    RequestTransaction transaction;
    dbCursor<T> records;
    if (findRecord(records, oid) && !visible(*records.get(), oid)) {
        return refuseRequest(c);
    }
    appendRecord<T, write>(c, records, oid);
    return true;
}

// "Employee": an employee's password and disk serial go only to the employee itself
// and to those who manage employees; anyone else reads the name and the rest.
bool serveGetEmployee(WWWconnection& c) {
    int4 oid = readOid(c);
    RequestTransaction transaction;
    dbCursor<Employee> employees;
    if (!findRecord(employees, oid)) {
        return refuseRequest(c);
    }
    Employee shown = *employees.get();
    if (!currentRequester().readsSecretsOf(oid)) {
        shown.password = "";
        shown.hdsn = 0;
    }
    appendInt32(c, replyOk);
    writeEmployee(shown, c);
    return true;
}

// Visits the rate blocks of a currency in the order of its array until `visit` returns
// false. A currency whose block is gone is damaged, and its reply would put the client's
// reading out of step: the request ends through the exception path.
template <class Visit>
void forEachRate(const Foreign& currency, Visit visit) {
    dbCursor<BranchExInfo> rates;
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
        if (!findRecord(rates, (int4)currency.branchExInfos[i].getOid())) {
            throw dbException(0, "a rate block of the currency is missing");
        }
        if (!visit(*rates.get())) {
            return;
        }
    }
}

// "Foreign": the currency, then every rate block of it with no count in front.
bool serveGetForeign(WWWconnection& c) {
    int4 oid = readOid(c);
    RequestTransaction transaction;
    dbCursor<Foreign> currencies;
    if (appendRecord<Foreign, writeForeign>(c, currencies, oid)) {
        forEachRate(*currencies.get(), [&c](const BranchExInfo& rate) {
            writeBranchExInfo(rate, c);
            return true;
        });
    }
    return true;
}

// "BranchExInfo": the currency's rates at one branch, each block followed by how the
// currency's amounts are reckoned and shown.
bool serveGetBranchRates(WWWconnection& c) {
    int4 currencyOid, branchOid;
    if (!readTwoArguments(c, currencyOid, branchOid)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    dbCursor<Foreign> currencies;
    bool found = false;
    if (findRecord(currencies, currencyOid)) {
        const Foreign& currency = *currencies.get();
        forEachRate(currency, [&](const BranchExInfo& rate) {
            if ((int4)rate.branch.getOid() == branchOid) {
                appendInt32(c, replyOk);
                writeBranchExInfo(rate, c);
                ConnectionWireWriter out(c);
                out.int8((int1)currency.divide);
                out.int8(currency.printDec);
                found = true;
            }
            return true;
        });
    }
    return found ? true : refuseRequest(c);
}

// "EmpMsgCheck": how many messages are new for the employee: dated after its
// messageDate and sent to everyone or to it. The count has no status in front, so an
// employee that is not there gets no reply at all, which the client reads as a failed
// receive; a count of 0 would tell it that the employee exists.
bool serveEmpMsgCheck(WWWconnection& c) {
    int4 oid = readOid(c);
    RequestTransaction transaction;
    dbCursor<Employee> employees;
    // Another employee's count is not the sender's to read (nor to know it exists).
    if (oid != currentRequester().oid || !findRecord(employees, oid)) {
        return true;
    }
    int4 since = employees->messageDate.stamp;
    dbReference<Employee> employee((oid_t)oid);
    dbQuery newMessages;
    newMessages.appendGroup(dateAfter("transDate", &since))
        .appendText(" and (to=null or to=")
        .appendReference(&employee)
        .appendText(")");
    dbCursor<EmpMsg> messages;
    appendInt32(c, (int4)messages.select(newMessages));
    return true;
}

// "ExInfo": the identity sheet of the exchange the argument names.
bool serveGetExchangeInfo(WWWconnection& c) {
    int4 oid = readOid(c);
    RequestTransaction transaction;
    dbCursor<Exchange> exchanges;
    dbCursor<ExInfo> sheets;
    if (!findRecord(exchanges, oid) || !atOwnBranch(*exchanges.get(), oid) ||
        !findRecord(sheets, (int4)exchanges->info.getOid())) {
        return refuseRequest(c);
    }
    appendInt32(c, replyOk);
    writeExInfo(*sheets.get(), c);
    return true;
}

// The largest picture a reply can carry after its size.
constexpr int4 largestPicture = WWWconnection::defaultMaxBlockLength - 4;

// "CustomerFile": the picture's bytes after their count; 0 alone when there is none.
// The file is named by the record the oid finds, never by anything the client sent,
// and read once the lock is given back.
bool serveGetPicture(WWWconnection& c) {
    int4 oid = readOid(c);
    std::string path;
    {
        RequestTransaction transaction;
        dbCursor<CustomerFile> pictures;
        if (findRecord(pictures, oid)) {
            path = photoPath(pictures.getOid());
        }
    }
    std::string bytes;
    if (path.empty() || !readWholeFile(path, largestPicture, bytes)) {
        appendInt32(c, 0);
        return true;
    }
    appendInt32(c, (int4)bytes.size());
    c.appendBytes(bytes.data(), (int4)bytes.size());
    return true;
}

// "ForeignRate": the rate board's currency for a tick. The shown currencies take turns
// (the tick counts on, modulo their number); with the first of its rate blocks that
// belongs to the branch (any branch for 0). A tick below 0 counts as 0.
bool serveForeignRate(WWWconnection& c) {
    int4 tick, branchOid;
    if (!readTwoArguments(c, tick, branchOid)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    tivraCursor<Foreign> shown;
    nat4 count = shown.select("isShow=true");
    if (count == 0) {
        return refuseRequest(c);
    }
    const Foreign* currency = shown.fetchAt((int)((nat4)std::max(tick, 0) % count));
    if (currency == nullptr) {
        throw dbException(0, "a selected currency could not be reached");
    }
    appendInt32(c, replyOk);
    writeForeign(*currency, c);
    forEachRate(*currency, [&c, branchOid](const BranchExInfo& rate) {
        if (branchOid != 0 && (int4)rate.branch.getOid() != branchOid) {
            return true;
        }
        writeBranchExInfo(rate, c);
        return false;
    });
    return true;
}

constexpr RequiredRights atTheDesk = needs(rightExchange) | needs(rightExchangeRecord);

// The names served, compared exactly and in this order.
constexpr NamedRequest getRows[] = {
    {"Branch", serveGetRecord<Branch, writeBranch>, atTheDesk | needs(rightBranch)},
    {"Customer", serveGetRecord<Customer, writeCustomer>, openToAll},
    {"CustomerCategory", serveGetRecord<CustomerCategory, writeCategory>, openToAll},
    {"CustomerFile", serveGetPicture, openToAll},
    {"BranchExInfo", serveGetBranchRates, atTheDesk},
    {"Employee", serveGetEmployee, openToAll},
    {"EmpMsg", serveGetRecord<EmpMsg, writeEmpMsg, ownMessage>, openToAll},
    {requestEmpMsgCheck, serveEmpMsgCheck, openToAll, refuseWithoutReply},
    {"Exchange", serveGetRecord<Exchange, writeExchange, atOwnBranch<Exchange>>, needs(rightExchangeRecord)},
    {"ExInfo", serveGetExchangeInfo, atTheDesk},
    {"Foreign", serveGetForeign, needs(rightForeignSetup)},
    {"ForeignAdj", serveGetRecord<ForeignAdj, writeForeignAdj, atOwnBranch<ForeignAdj>>, needs(rightForeignAdj)},
    {requestForeignRate, serveForeignRate, openToAll},
    {"FPosSetup", serveGetRecord<FPosSetup, writeFPosSetup>, openToAll},
};

}  // namespace

const NamedRequestTable getRequests = getRows;

bool serveGet(WWWconnection& c) {
    return serveNamedRequest(c, getRequests, UnknownName::noReply, refuseRequest);
}
