// An update stores a changed record when nobody changed it since the client read it.
//
// Request: the name, int32 oid, the record whole. The record is read over the stored
// one, so that the fields its wire form leaves out keep their stored values (an
// employee's messageDate, a currency's array of rate blocks). The answers, in the
// order they are decided: replyNotFound (no such record of the table), replyFailed
// (cut short), replyVersionMismatch (the version sent is not the stored one: someone
// changed the record meanwhile), replyFailed (the table's rule refused), replyOk
// (stored, its version raised by one, wrapping). Only an accepted update changes
// anything.
#include "server/handlers/handlers.h"

#include "records/wire.h"
#include "server/files.h"
#include "server/handlers/rules.h"
#include "server/log.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

template <class T>
using Reader = void (*)(T&, WWWconnection&);
// A table's update rule: the record as the request left it, the oid it is stored
// under, and the connection, whose request may go on after the record. It makes every
// test before it changes another record.
template <class T>
using Rule = bool (*)(T& record, int4 oid, WWWconnection& c);

template <class T, Reader<T> read, Rule<T> rule>
bool serveUpdateRecord(WWWconnection& c) {
    int4 oid = readInt32(c);
    if (requestCutShort(c)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    dbCursor<T> stored(dbCursorForUpdate);
    if (!findRecord(stored, oid)) {
        appendInt32(c, replyNotFound);
        return true;
    }
    T& record = *stored.get();
    int1 version = record.version;
    read(record, c);
    if (requestCutShort(c) || !withinCaps(record)) {
        return refuseRequest(c);
    }
    if (record.version != version) {
        appendInt32(c, replyVersionMismatch);
        return true;
    }
    if (!rule(record, oid, c)) {
        return refuseRequest(c);
    }
    record.version = nextVersion(version);
    // Whatever the request carried, a record's own oid stays the one it is stored under.
    record.oid = oid;
    stored.update();
    transaction.keep();
    appendInt32(c, replyOk);
    return true;
}

// ---- The tables' rules ---------------------------------------------------------------

// The next exchange number may move on, or back over numbers never issued, but never
// onto a number an exchange of the branch already holds: two receipts would carry it.
bool reissuesNoNumber(const Branch& branch, int4 oid) {
    dbCursor<Branch> before;
    if (findRecord(before, oid) && before->exId == branch.exId) {
        return true;
    }
    int4 next = branch.exId;
    dbQuery issued;
    issued.appendText("branch=").appendInt(&oid).appendText("and id>=").appendInt(&next);
    dbCursor<Exchange> exchanges;
    return exchanges.select(issued) == 0;
}

bool checkUpdateBranch(Branch& branch, int4 oid, WWWconnection&) {
    return branchValuesValid(branch) && !storedByAnother<Branch>("name=", branch.name, oid) &&
           reissuesNoNumber(branch, oid);
}

// Customers may share an identifier. The last editor is the employee who sends the
// change, whatever the request says.
bool checkUpdateCustomer(Customer& customer, int4, WWWconnection& c) {
    customer.employee = (oid_t)loggedInEmployee(c);
    return customerReferencesValid(customer);
}

bool checkUpdateCustomerCategory(CustomerCategory& category, int4 oid, WWWconnection&) {
    return !storedByAnother<CustomerCategory>("name=", category.name, oid);
}

// Everything of an employee but its password, as stored.
bool sameButPassword(const Employee& a, const Employee& b) {
    auto same = [](const char* x, const char* y) { return std::strcmp(x, y) == 0; };
    return same(a.id, b.id) && same(a.name, b.name) && same(a.remark, b.remark) && same(a.email, b.email) &&
           same(a.telephone, b.telephone) && a.branch.getOid() == b.branch.getOid() &&
           a.permission == b.permission && a.hdsn == b.hdsn;
}

// Those who manage employees change any of them; everyone else changes only their own
// password. Nobody takes rightEmployee or rightLogin from the last employee holding
// both: nobody could give them back.
bool checkUpdateEmployee(Employee& employee, int4 oid, WWWconnection&) {
    const Requester& sender = currentRequester();
    dbCursor<Employee> before;   // as stored: the request was read over another copy
    if (!findRecord(before, oid)) {
        return false;
    }
    if (!sender.holds(rightEmployee) && (oid != sender.oid || !sameButPassword(employee, *before.get()))) {
        return false;
    }
    if (managesEmployees(before->permission) && !managesEmployees(employee.permission) &&
        isLastEmployeeManager(oid)) {
        return false;
    }
    return employeeReferencesValid(employee) && !storedByAnother<Employee>("id=", employee.id, oid);
}

// A message is changed only by its sender, and stays theirs.
bool checkUpdateEmpMsg(EmpMsg& message, int4 oid, WWWconnection& c) {
    int4 requester = loggedInEmployee(c);
    dbCursor<EmpMsg> before;   // as stored: the request was read over another copy
    return findRecord(before, oid) && (int4)before->from.getOid() == requester &&
           sentByRequester(message, requester);
}

// The rate blocks follow the currency, one per element of its stored array, in the
// array's order, and nothing after them. A block replaces the rates of its element
// (buy, sell, dealer rate); the element keeps its branch, and its stock and the
// stock's cost, which only posting moves. Another number of blocks was built for
// other branches than the stored ones (a branch was deleted after the client read the
// currency) and is refused.
bool checkUpdateForeign(Foreign& currency, int4 oid, WWWconnection& c) {
    std::vector<oid_t> elements;
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
        elements.push_back(std::as_const(currency.branchExInfos)[i].getOid());
    }
    std::vector<BranchExInfo> sent(elements.size());
    for (BranchExInfo& block : sent) {
        readBranchExInfo(block, c);
    }
    if (requestCutShort(c) || c.getReadPosition() != c.getReplyLength() ||
        !foreignReferencesValid(currency) || storedByAnother<Foreign>("name=", currency.name, oid)) {
        return false;
    }
    for (size_t i = 0; i < elements.size(); i++) {
        if (!ratesValid(sent[i]) || !isRecordOf<BranchExInfo>((int4)elements[i])) {
            return false;
        }
    }
    dbCursor<BranchExInfo> rates(dbCursorForUpdate);
    for (size_t i = 0; i < elements.size(); i++) {
        findRecord(rates, (int4)elements[i]);
        rates->buy = sent[i].buy;
        rates->sell = sent[i].sell;
        rates->sold = sent[i].sold;
        rates.update();
    }
    return true;
}

bool checkUpdateFPosSetup(FPosSetup& layout, int4 oid, WWWconnection&) {
    return pageSizeIsFinite(layout) && !storedByAnother<FPosSetup>("name=", layout.name, oid);
}

// After a failed commit: the picture as it was before the update (none when there
// was none). The commit's own failure is what the request reports, so a failure here
// is only logged.
void putPictureBack(oid_t picture, bool hadPicture, const std::string& bytes) {
    try {
        if (hadPicture) {
            writePhoto(picture, bytes.data(), bytes.size());
        } else {
            removePhoto(picture);
        }
    } catch (const std::exception& failure) {
        serverLog(std::string("the picture could not be put back: ") + failure.what());
    }
}

// "CustomerFile": int32 oid, the name, int32 n, n bytes of JPEG (n of 0 or less: the
// picture is removed). No version: the last update wins. The picture changes while the lock is
// held, before the new name commits, so that no other request can remove the record
// meanwhile. A picture that cannot be written changes nothing (the old one stays
// whole), and the old picture is kept in memory until the new name is durable, so
// that a commit that fails puts it back.
bool updateCustomerFile(WWWconnection& c) {
    int4 oid = readInt32(c);
    const char* name = c.readString();
    int4 length = readInt32(c);
    const char* jpeg = length > 0 && length <= maxPictureBytes ? readBytesInPlace(c, length) : nullptr;
    if (requestCutShort(c) || length > maxPictureBytes || !textsFit(maxShortText, {name})) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    dbCursor<CustomerFile> picture(dbCursorForUpdate);
    if (!findRecord(picture, oid)) {
        return refuseRequest(c);
    }
    std::string path = photoPath((oid_t)oid);
    std::string old;
    bool hadPicture = readWholeFile(path, INT32_MAX, old);
    if (!hadPicture && access(path.c_str(), F_OK) == 0) {
        // A picture that cannot be read back could not be put back either.
        return refuseRequest(c);
    }
    picture->name = name;
    picture.update();
    if (jpeg != nullptr) {
        writePhoto((oid_t)oid, jpeg, (size_t)length);
    } else if (!removePhoto((oid_t)oid)) {
        return refuseRequest(c);
    }
    try {
        transaction.commit();
    } catch (...) {
        putPictureBack((oid_t)oid, hadPicture, old);
        throw;
    }
    appendInt32(c, replyOk);
    return true;
}

// The names served, compared exactly and in this order.
constexpr NamedRequest updateRows[] = {
    {"Branch", serveUpdateRecord<Branch, readBranch, checkUpdateBranch>, needs(rightBranch)},
    {"Customer", serveUpdateRecord<Customer, readCustomer, checkUpdateCustomer>, openToAll},
    {"CustomerCategory", serveUpdateRecord<CustomerCategory, readCategory, checkUpdateCustomerCategory>, openToAll},
    {"CustomerFile", updateCustomerFile, openToAll},
    {"Employee", serveUpdateRecord<Employee, readEmployee, checkUpdateEmployee>, openToAll},
    {"EmpMsg", serveUpdateRecord<EmpMsg, readEmpMsg, checkUpdateEmpMsg>, openToAll},
    {"Foreign", serveUpdateRecord<Foreign, readForeign, checkUpdateForeign>, needs(rightForeignSetup)},
    {"FPosSetup", serveUpdateRecord<FPosSetup, readFPosSetup, checkUpdateFPosSetup>, needs(rightReceiptSetup)},
};

}  // namespace

const NamedRequestTable updateRequests = updateRows;

bool serveUpdate(WWWconnection& c) {
    return serveNamedRequest(c, updateRequests, UnknownName::noReply, refuseRequest);
}
