// An insert stores one new record under its table's rule and replies with the new oid.
//
// Every insert reads its whole request before it stores anything, and refuses one that
// was cut short. The rules look values up through bound parameters only: a name that
// holds query syntax is compared as the text it is.
#include "server/handlers/handlers.h"

#include "records/wire.h"
#include "server/handlers/posting.h"
#include "server/handlers/rules.h"
#include "server/files.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A reader of T's wire form, T's insert rule (which may fill in fields, and is told
// who asks), and the work that follows an accepted insert.
template <class T>
using Reader = void (*)(T&, WWWconnection&);
template <class T>
using Rule = bool (*)(T&, int4 requester);
template <class T>
using AfterInsert = void (*)(T&, WWWconnection&);

// The common insert step: read, check, store, reply with the oid.
template <class T>
bool serveInsertRecord(WWWconnection& c, Reader<T> read, Rule<T> rule,
                       AfterInsert<T> after = nullptr) {
    T record;
    read(record, c);
    if (requestCutShort(c) || !withinCaps(record)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    if (!rule(record, loggedInEmployee(c))) {
        return refuseRequest(c);
    }
    appendInt32(c, storeWithOid(record));
    if (after != nullptr) {
        after(record, c);
    }
    transaction.keep();
    return true;
}

// ---- What the rules share ----------------------------------------------------------

// An optional '-' and decimal digits that fit in 64 bits, and nothing else.
bool wholeNumber(const char* text, db_int8& value) {
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value);
    return error == std::errc() && stop == end && end != text;
}

// A record sent with an empty `id` gets the greatest stored identifier that is a whole
// number, plus one, or the table's starting value when the table is empty. The
// identifiers are compared as numbers ("10000" follows "9999"). With no whole number
// among them the record keeps its empty `id`.
template <class T>
void applyNextIdentifier(T& record, const char* startingValue) {
    if (*record.id != '\0') {
        return;
    }
    dbCursor<T> all;
    if (all.select() == 0) {
        record.id = startingValue;
        return;
    }
    bool found = false;
    db_int8 greatest = 0;
    do {
        db_int8 value;
        if (wholeNumber(all->id, value) && (!found || value > greatest)) {
            greatest = value;
            found = true;
        }
    } while (all.fetchNext() != nullptr);
    if (!found || greatest == INT64_MAX) {
        return;
    }
    idBuffer.reset();
    record.id = idBuffer.add(std::to_string(greatest + 1).c_str());
}

// ---- The tables' rules ---------------------------------------------------------------

bool checkInsertBranch(Branch& branch, int4) {
    if (!branchValuesValid(branch) || storedByAnother<Branch>("name=", branch.name)) {
        return false;
    }
    applyNextIdentifier(branch, "101");
    return true;
}

// Every currency gets a stock record at the new branch: the rates of its first
// branch (1 when it has none, or none that is a rate) and no stock.
void addBranchToEveryCurrency(Branch& branch, WWWconnection&) {
    dbCursor<Foreign> currencies(dbCursorForUpdate);
    if (currencies.select() == 0) {
        return;
    }
    do {
        BranchExInfo rates;
        rates.branch = (oid_t)branch.oid;
        rates.buy = rates.sell = rates.sold = 1.0;
        dbCursor<BranchExInfo> first;
        if (currencies->branchExInfos.size() > 0 &&
            findRecord(first, (int4)currencies->branchExInfos[0].getOid()) && ratesValid(*first.get())) {
            rates.buy = first->buy;
            rates.sell = first->sell;
            rates.sold = first->sold;
        }
        currencies->branchExInfos.append(appDatabase.insert(rates));
        currencies->version = nextVersion(currencies->version);
        currencies.update();
    } while (currencies.fetchNext() != nullptr);
}

// The last editor of a customer is the employee who sends it, whatever the request
// says.
bool checkInsertCustomer(Customer& customer, int4 requester) {
    if (!customerReferencesValid(customer)) {
        return false;
    }
    customer.employee = (oid_t)requester;
    if (*customer.id != '\0') {
        return !storedByAnother<Customer>("id=", customer.id);
    }
    applyNextIdentifier(customer, "1001");
    return true;
}

bool checkInsertCustomerCategory(CustomerCategory& category, int4) {
    if (storedByAnother<CustomerCategory>("name=", category.name)) {
        return false;
    }
    applyNextIdentifier(category, "101");
    return true;
}

bool checkInsertEmployee(Employee& employee, int4) {
    if (!employeeReferencesValid(employee) || storedByAnother<Employee>("id=", employee.id)) {
        return false;
    }
    // Messages sent before the employee existed are not new to it.
    employee.messageDate = dbDateTime::now();
    return true;
}

bool checkInsertEmpMsg(EmpMsg& message, int4 requester) {
    if (!sentByRequester(message, requester)) {
        return false;
    }
    message.transDate = dbDateTime::now();
    return true;
}

// The sender's own message is not new to the sender.
void markMessageSeenBySender(EmpMsg& message, WWWconnection&) {
    dbCursor<Employee> sender(dbCursorForUpdate);
    if (findRecord(sender, (int4)message.from.getOid())) {
        sender->messageDate = message.transDate;
        sender.update();
    }
}

bool checkInsertForeign(Foreign& currency) {
    if (!foreignReferencesValid(currency) || storedByAnother<Foreign>("name=", currency.name)) {
        return false;
    }
    applyNextIdentifier(currency, "10");
    return true;
}

// One rate block for each stored branch, each naming a different stored branch, with
// rates that are rates.
bool ratesFitBranches(const std::vector<BranchExInfo>& rates) {
    std::set<oid_t> branches;
    for (const BranchExInfo& r : rates) {
        if (!isRecordOf<Branch>((int4)r.branch.getOid()) || !branches.insert(r.branch.getOid()).second ||
            !ratesValid(r)) {
            return false;
        }
    }
    return true;
}

bool checkInsertFPosSetup(FPosSetup& layout, int4) {
    if (!pageSizeIsFinite(layout) || storedByAnother<FPosSetup>("name=", layout.name)) {
        return false;
    }
    applyNextIdentifier(layout, "101");
    return true;
}

// The accepted exchange's number, time and oid follow its oid.
void replyExchangeNumber(Exchange& exchange, WWWconnection& c) {
    dbCursor<Exchange> stored(dbCursorForUpdate);
    findRecord(stored, exchange.oid);
    stored->transDate = dbDateTime::now();
    appendInt32(c, stored->id);
    appendInt32(c, stored->transDate.stamp);
    appendInt32(c, exchange.oid);
    stored.update();
}

// ---- The names served ------------------------------------------------------------------

bool insertBranch(WWWconnection& c) {
    return serveInsertRecord<Branch>(c, readBranch, checkInsertBranch, addBranchToEveryCurrency);
}

bool insertCustomer(WWWconnection& c) {
    return serveInsertRecord<Customer>(c, readCustomer, checkInsertCustomer);
}

bool insertCustomerCategory(WWWconnection& c) {
    return serveInsertRecord<CustomerCategory>(c, readCategory, checkInsertCustomerCategory);
}

// Request: name, int32 customer oid, int32 stamp, int32 n, n bytes of JPEG. The
// picture is in place before the record is committed, and a record is never stored
// without its picture.
bool insertCustomerFile(WWWconnection& c) {
    CustomerFile picture;
    readCustomerFile(picture, c);
    int4 length = readInt32(c);
    const char* jpeg = length > 0 && length <= maxPictureBytes ? readBytesInPlace(c, length) : nullptr;
    if (requestCutShort(c) || jpeg == nullptr || !withinCaps(picture)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    if (!isRecordOf<Customer>((int4)picture.customer.getOid())) {
        return refuseRequest(c);
    }
    int4 oid = storeWithOid(picture);
    writePhoto((oid_t)oid, jpeg, (size_t)length);
    try {
        transaction.commit();
    } catch (...) {
        removePhoto((oid_t)oid);
        throw;
    }
    appendInt32(c, oid);
    return true;
}

bool insertEmployee(WWWconnection& c) {
    return serveInsertRecord<Employee>(c, readEmployee, checkInsertEmployee);
}

bool insertEmpMsg(WWWconnection& c) {
    return serveInsertRecord<EmpMsg>(c, readEmpMsg, checkInsertEmpMsg, markMessageSeenBySender);
}

bool insertExchange(WWWconnection& c) {
    return serveInsertRecord<Exchange>(c, readExchange, postExchange, replyExchangeNumber);
}

// Request: the Foreign, then one rate block per stored Branch with no count, and
// nothing more (more blocks were meant for other branches than the stored ones). Stock
// and cost start at 0 whatever the blocks carry: only posting moves a stock.
bool insertForeign(WWWconnection& c) {
    // How many blocks follow depends on the database.
    RequestTransaction transaction;
    dbCursor<Branch> branches;
    std::vector<BranchExInfo> rates(branches.select());
    Foreign currency;
    readForeignWithRates(currency, rates.data(), rates.size(), c);
    if (requestCutShort(c) || c.getReadPosition() != c.getReplyLength() || !withinCaps(currency) ||
        !ratesFitBranches(rates) || !checkInsertForeign(currency)) {
        return refuseRequest(c);
    }
    appendInt32(c, storeWithOid(currency));
    dbCursor<Foreign> stored(dbCursorForUpdate);
    findRecord(stored, currency.oid);
    for (BranchExInfo& r : rates) {
        r.balance = 0;
        r.cost = 0;
        stored->branchExInfos.append(appDatabase.insert(r));
    }
    stored.update();
    transaction.keep();
    return true;
}

bool insertForeignAdj(WWWconnection& c) {
    return serveInsertRecord<ForeignAdj>(c, readForeignAdj, postForeignAdj);
}

bool insertFPosSetup(WWWconnection& c) {
    return serveInsertRecord<FPosSetup>(c, readFPosSetup, checkInsertFPosSetup);
}

// The names served, compared exactly and in this order.
constexpr NamedRequest insertRows[] = {
    {"Branch", insertBranch, needs(rightBranch)},
    {"Customer", insertCustomer, openToAll},
    {"CustomerCategory", insertCustomerCategory, openToAll},
    {"CustomerFile", insertCustomerFile, openToAll},
    {"Employee", insertEmployee, needs(rightEmployee)},
    {"EmpMsg", insertEmpMsg, openToAll},
    {"Exchange", insertExchange, needs(rightExchange)},
    {"ExInfo", serveInsertExInfo, needs(rightExchange)},
    {"Foreign", insertForeign, needs(rightForeignSetup)},
    {"ForeignAdj", insertForeignAdj, needs(rightForeignSetup) | needs(rightForeignAdj)},
    {"FPosSetup", insertFPosSetup, needs(rightReceiptSetup)},
};

}  // namespace

const NamedRequestTable insertRequests = insertRows;

bool serveInsert(WWWconnection& c) {
    return serveNamedRequest(c, insertRequests, UnknownName::noReply, refuseRequest);
}
