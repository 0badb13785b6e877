// The checks that a table's insert rule and its update rule share: the values a record
// may hold whether it is new or changed. Inside a RequestTransaction.
#pragma once

#include "records/caps.h"
#include "server/handlers/handlers.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

// What a stored record may hold (the caps of every insert and update) is shared with the
// client, which checks it before it sends: records/caps.h.

// True when a record of T other than `except` has `field` equal to the value ("name=",
// "id="); an insert passes no `except` (no record has oid 0). The value is bound, so a
// name that holds query syntax is compared as the text it is.
template <class T>
bool storedByAnother(const char* field, const char* value, int4 except = 0) {
    dbQuery query;
    query.appendText(field).appendStringParameter(value);
    dbCursor<T> matches;
    nat4 count = matches.select(query);
    return count > 1 || (count == 1 && (int4)matches.getOid() != except);
}

// Amounts of 0, 1 or 2 decimals, and a receipt layout that is stored (or none).
inline bool branchValuesValid(const Branch& branch) {
    return branch.declen >= 0 && branch.declen <= 2 && isNullOrRecordOf(branch.fPosSetup);
}

// A stored category (a customer always has one).
inline bool customerReferencesValid(const Customer& customer) {
    return isRecordOf<CustomerCategory>((int4)customer.category.getOid());
}

// An employee who can manage employees: one who holds rightEmployee and can log in to
// use it.
inline bool managesEmployees(int4 permission) {
    return hasRight(permission, rightEmployee) && hasRight(permission, rightLogin);
}

// True when no employee but `oid` manages employees.
inline bool isLastEmployeeManager(int4 oid) {
    dbCursor<Employee> all;
    if (all.select() == 0) {
        return true;
    }
    do {
        if ((int4)all.getOid() != oid && managesEmployees(all->permission)) {
            return false;
        }
    } while (all.fetchNext() != nullptr);
    return true;
}

inline bool employeeReferencesValid(const Employee& employee) {
    return isNullOrRecordOf(employee.branch);
}

// A message is the word of the employee who asks, to every employee or a stored one.
inline bool sentByRequester(const EmpMsg& message, int4 requester) {
    return (int4)message.from.getOid() == requester && isRecordOf<Employee>(requester) &&
           isNullOrRecordOf(message.to);
}

inline bool foreignReferencesValid(const Foreign& currency) {
    return isNullOrRecordOf(currency.employee);
}

// The lowest rate the currency window takes; below it (0, negative, denormal) and
// any value that is not a finite number is no rate, and no such rate is stored.
constexpr double lowestRate = 0.0001;

inline bool isRate(double rate) { return std::isfinite(rate) && rate >= lowestRate; }

inline bool ratesValid(const BranchExInfo& rates) {
    return isRate(rates.buy) && isRate(rates.sell) && isRate(rates.sold);
}

inline bool pageSizeIsFinite(const FPosSetup& layout) {
    return std::isfinite(layout.pageWidth) && std::isfinite(layout.pageHeight);
}
