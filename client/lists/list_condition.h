// Typed search texts for the conditions that the list windows send with their list
// request. The server compiles a condition as query text, so a typed text must stay
// inside its quoted literal and a typed number must stay a number: a quote typed into a
// name filter is doubled (the query language reads '' as one quote), and a number filter
// takes digits only, so that neither can add a clause ("1 or 1=1", a "--" comment) to
// the server's query.
#pragma once

#include <QString>

// A typed text for inside a quoted literal ("name like '%" + text + "%'"): trimmed, with
// each single quote doubled. "" when only blanks were typed. Text that GBK cannot hold
// cannot travel: FieldError naming the filter `field`.
QString searchText(const QString& field, const QString& typed);
// A typed whole number for a condition ("id=" + number): trimmed, then digits only;
// FieldError naming the filter `field` ("找換編號: 'x' 不是有效的整数.") for anything
// else. "" when only blanks were typed.
QString searchNumber(const QString& field, const QString& typed);
