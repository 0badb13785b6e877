// A delete removes a record that no other record refers to, together with the records
// it owns; for an exchange or an adjustment it cancels instead.
//
// Request: the name, int32 oid; a message and the cancels add int32 oid of the
// employee who asks, who must be the one logged in. Every delete is answered:
// replyOk once the record is gone, replyFailed when it is not there (or is of another
// table), is still referred to, or is refused otherwise. A rule makes every test
// before it changes anything, so a refusal leaves everything as it was. References are
// looked up with the oid bound, never spliced into the condition.
#include "server/handlers/handlers.h"

#include "server/files.h"
#include "server/handlers/posting.h"
#include "server/handlers/rules.h"
#include "server/logins.h"

#include <cstdio>
#include <set>
#include <utility>

namespace {

// True when a record of T has one of the fields ("branch=", ...) equal to oid.
template <class T>
bool referredBy(std::initializer_list<const char*> fields, int4 oid) {
    dbQuery query;
    bool first = true;
    for (const char* field : fields) {
        if (!first) {
            query.appendText(" or ");
        }
        query.appendText(field).appendInt(&oid);
        first = false;
    }
    dbCursor<T> referring;
    return referring.select(query) > 0;
}

// A table's delete rule: the stored record, its oid and the employee who asks; it may
// remove or change the records the deleted one owns once it has accepted.
template <class T>
using Rule = bool (*)(T& stored, int4 oid, int4 requester);
// Work that must wait until the removal of the record `oid` is durable.
using AfterCommit = void (*)(int4 oid);

// What follows the oid in the request.
enum class Asking {
    unnamed,   // nothing: the employee logged in asks
    named,     // int32 oid of the employee who asks
};

template <class T, Rule<T> rule, Asking asking = Asking::unnamed, AfterCommit afterCommit = nullptr>
bool serveDeleteRecord(WWWconnection& c) {
    int4 oid = readInt32(c);
    int4 named = asking == Asking::named ? readInt32(c) : 0;
    int4 requester = loggedInEmployee(c);
    if (requestCutShort(c) || (asking == Asking::named && named != requester)) {
        return refuseRequest(c);
    }
    RequestTransaction transaction;
    dbCursor<T> record(dbCursorForUpdate);
    if (!findRecord(record, oid) || !rule(*record.get(), oid, requester)) {
        return refuseRequest(c);
    }
    record.remove();
    if (afterCommit != nullptr) {
        transaction.commit();
        afterCommit(oid);
    }
    transaction.keep();
    appendInt32(c, replyOk);
    return true;
}

// ---- The tables' rules ---------------------------------------------------------------

// A branch goes with its stock records, which leave the array of every currency
// holding them (the other blocks keep their order). The currencies keep their
// version: a client that read one before sends a rate block too many, which its update
// refuses.
bool checkDeleteBranch(Branch&, int4 oid, int4) {
    if (referredBy<Employee>({"branch="}, oid) || referredBy<Exchange>({"branch="}, oid) ||
        referredBy<ForeignAdj>({"branch="}, oid)) {
        return false;
    }
    dbQuery atBranch;
    atBranch.appendText("branch=").appendInt(&oid);
    dbCursor<BranchExInfo> owned;
    if (owned.select(atBranch) == 0) {
        return true;
    }
    std::set<oid_t> gone;
    do {
        gone.insert(owned.getOid());
    } while (owned.fetchNext() != nullptr);
    dbCursor<Foreign> currencies(dbCursorForUpdate);
    if (currencies.select() > 0) {
        do {
            dbArray<dbReference<BranchExInfo>>& blocks = currencies->branchExInfos;
            int before = blocks.size();
            for (int i = before - 1; i >= 0; i--) {
                if (gone.count(std::as_const(blocks)[i].getOid()) != 0) {
                    blocks.remove(i);
                }
            }
            if (blocks.size() != before) {
                currencies.update();
            }
        } while (currencies.fetchNext() != nullptr);
    }
    for (oid_t rates : gone) {
        appDatabase.remove(BranchExInfo::getTableDescriptor(), rates);
    }
    return true;
}

// A customer that still has document pictures stays: they are the evidence of who the
// customer is, and the question that led here named the customer only. They are
// removed one by one first.
bool checkDeleteCustomer(Customer&, int4 oid, int4) {
    return !referredBy<Exchange>({"customer="}, oid) && !referredBy<CustomerFile>({"customer="}, oid);
}

bool checkDeleteCustomerCategory(CustomerCategory&, int4 oid, int4) {
    return !referredBy<Customer>({"category="}, oid);
}

// True when the employee is logged in on some connection.
bool isLoggedIn(int4 employee) {
    for (const LoginRow& row : loginRegistry.rows()) {
        if (row.employee == employee) {
            return true;
        }
    }
    return false;
}

// Nobody deletes the account they work under, one that is logged in (its connection
// would go on under an oid the engine may hand to a new employee), one that records
// still name, or the last one that may manage employees.
bool checkDeleteEmployee(Employee& employee, int4 oid, int4 requester) {
    if (oid == requester || isLoggedIn(oid) || referredBy<Exchange>({"employee="}, oid) ||
        referredBy<ForeignAdj>({"employee="}, oid) || referredBy<EmpMsg>({"from=", "to="}, oid) ||
        referredBy<Customer>({"employee="}, oid) || referredBy<Foreign>({"employee="}, oid)) {
        return false;
    }
    return !managesEmployees(employee.permission) || !isLastEmployeeManager(oid);
}

bool checkDeleteEmpMsg(EmpMsg& message, int4, int4 requester) {
    return (int4)message.from.getOid() == requester;
}

// A currency goes with all its stock records.
bool checkDeleteForeign(Foreign& currency, int4 oid, int4) {
    if (referredBy<ForeignAdj>({"foreign="}, oid) || referredBy<Exchange>({"from=", "to="}, oid)) {
        return false;
    }
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
        appDatabase.remove(BranchExInfo::getTableDescriptor(),
                           std::as_const(currency.branchExInfos)[i].getOid());
    }
    return true;
}

bool checkDeleteFPosSetup(FPosSetup&, int4 oid, int4) {
    return !referredBy<Branch>({"fPosSetup="}, oid);
}

// A document picture has no references to test.
bool checkDeleteCustomerFile(CustomerFile&, int4, int4) {
    return true;
}

// The picture file goes only once its record's removal is durable, so that a failed
// commit never leaves a record without its picture. The engine hands a freed oid out
// again first, so the file is removed under a fresh lock and only while no record has
// taken that oid again: a picture that another request stored meanwhile under the
// same oid stays. A file that cannot be removed is reported on the error stream; the
// record is gone all the same.
void removePictureFile(int4 picture) {
    appDatabase.lock();
    if (!isRecordOf<CustomerFile>(picture) && !removePhoto((oid_t)picture)) {
        std::fprintf(stderr, "KestoServer: the picture %s of a deleted document could not be removed\n",
                     photoPath((oid_t)picture).c_str());
    }
}

// The names served, compared exactly and in this order.
constexpr NamedRequest deleteRows[] = {
    {"Branch", serveDeleteRecord<Branch, checkDeleteBranch>, needs(rightBranch)},
    {"Customer", serveDeleteRecord<Customer, checkDeleteCustomer>, openToAll},
    {"CustomerCategory", serveDeleteRecord<CustomerCategory, checkDeleteCustomerCategory>, openToAll},
    {"CustomerFile", serveDeleteRecord<CustomerFile, checkDeleteCustomerFile, Asking::unnamed, removePictureFile>, openToAll},
    {"Employee", serveDeleteRecord<Employee, checkDeleteEmployee>, needs(rightEmployee)},
    {"EmpMsg", serveDeleteRecord<EmpMsg, checkDeleteEmpMsg, Asking::named>, openToAll},
    {"Exchange", serveCancelRecord<Exchange>, needs(rightExchange) | needs(rightExchangeRecord)},
    {"Foreign", serveDeleteRecord<Foreign, checkDeleteForeign>, needs(rightForeignSetup)},
    {"ForeignAdj", serveCancelRecord<ForeignAdj>, needs(rightForeignAdj)},
    {"FPosSetup", serveDeleteRecord<FPosSetup, checkDeleteFPosSetup>, needs(rightReceiptSetup)},
};

}  // namespace

const NamedRequestTable deleteRequests = deleteRows;

bool serveDelete(WWWconnection& c) {
    return serveNamedRequest(c, deleteRequests, UnknownName::noReply, refuseRequest);
}
