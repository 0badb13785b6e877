// What the customer windows send and check, without a window: the search condition of the
// customer list and the size rule of a customer's remark.
#pragma once

#include "records/caps.h"

#include <QString>

// The customer list's filters as typed. `category` is the chosen category's name, empty
// for "所有".
struct CustomerFilter {
    QString category;
    QString id;
    QString name;
    QString mobile;
    QString telephone;
};

// The condition of the list request: the category by name, then each filter that holds
// more than blanks as "<field> like '%text%'", joined by " and ". Every typed text goes
// through searchText and the category's name has its quotes doubled, so a quote typed
// into a name stays inside its literal ("O'Neil" finds O'Neil) while % and _ keep
// working as wildcards.
QString customerListCondition(const CustomerFilter& filter);

// The remark travels as GBK with CR LF line ends; the dialog takes at most 65535 bytes of
// it, one below the server's cap of free texts. What counts is its size as sent, not its
// number of characters. Throws GbkError for text GBK cannot hold.
constexpr size_t remarkLimit = maxLongText;
bool remarkTooLong(const QString& remark);
