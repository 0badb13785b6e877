// The checks that a table's insert rule and its update rule share: the values a record
// may hold whether it is new or changed. Inside a RequestTransaction.
#pragma once

#include "server/handlers/handlers.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

// ---- What a stored record may hold ------------------------------------------------------
//
// Every string and picture a client stores is capped, so that no request can make the
// work of later ones under the lock (a list condition's `like` over a remark, say)
// large: identifiers, codes, names, passwords, telephones and e-mail addresses take at
// most maxShortText bytes, free texts (remarks, messages, addresses, receipt texts) at
// most maxLongText, a font description maxFontBytes, a picture maxPictureBytes. A
// record over a cap is refused as a whole (replyFailed) and nothing is stored.
constexpr size_t maxShortText = 1024;
constexpr size_t maxLongText = 64 * 1024;
constexpr int maxFontBytes = 64 * 1024;
constexpr int4 maxPictureBytes = 16 * 1024 * 1024;

inline bool textsFit(size_t cap, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (text != nullptr && strnlen(text, cap + 1) > cap) {
            return false;
        }
    }
    return true;
}

inline bool withinCaps(const Branch& r) { return textsFit(maxShortText, {r.id, r.name}); }
inline bool withinCaps(const CustomerCategory& r) { return textsFit(maxShortText, {r.id, r.name}); }
inline bool withinCaps(const Employee& r) {
    return textsFit(maxShortText, {r.id, r.name, r.password, r.email, r.telephone}) &&
           textsFit(maxLongText, {r.remark});
}
inline bool withinCaps(const Customer& r) {
    return textsFit(maxShortText, {r.id, r.name, r.person, r.telephone, r.fax, r.mobile}) &&
           textsFit(maxLongText, {r.address1, r.address2, r.address3, r.address4, r.remark});
}
inline bool withinCaps(const EmpMsg& r) { return textsFit(maxLongText, {r.message}); }
inline bool withinCaps(const Foreign& r) {
    return textsFit(maxShortText, {r.id, r.name}) && r.image.size() <= maxPictureBytes;
}
inline bool withinCaps(const ExInfo& r) {
    return textsFit(maxShortText, {r.name, r.idType, r.id, r.tel}) && textsFit(maxLongText, {r.address});
}
inline bool withinCaps(const CustomerFile& r) { return textsFit(maxShortText, {r.name}); }
inline bool withinCaps(const FPosSetup& r) {
    for (const FPosSetupBlock& block : fposSetupBlocks) {
        if ((r.*block.font).size() > maxFontBytes) {
            return false;
        }
    }
    return textsFit(maxShortText, {r.id, r.name}) &&
           textsFit(maxLongText, {r.chinese, r.english, r.address, r.foot, r.title}) &&
           r.image.size() <= maxPictureBytes;
}
// Trading records hold no text.
inline bool withinCaps(const Exchange&) { return true; }
inline bool withinCaps(const ForeignAdj&) { return true; }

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
