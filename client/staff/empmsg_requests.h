// The employee messages without windows: the times the message dialog shows, the list
// request's arguments, and the logged-in employees that follow the rows of its reply.
#pragma once

#include "client/session/server_connection.h"

#include <QString>

#include <cstdint>
#include <vector>

// "HH:MM" of a stamp in local time; "00:00" for a negative stamp (no date).
QString timeText(int32_t stamp);
// The stamp moved to the hour and minute of `text` ("HH:MM") on the same local date, with
// second 59 when the minute is 59 (so that "23:59" ends the day) and 0 otherwise; a stamp
// of -1 starts from the platform clock's now. False, and the stamp unchanged, for a text
// that is not two digits, ":" and two digits, or not a time of day.
bool parseTimeOfDay(int32_t& stamp, const QString& text);

// The first line of a message as a grid cell shows it, without its line end.
QString firstLine(const QString& text);

// What the list asks for.
struct EmpMsgFilter {
    int4 employee = 0;      // the logged-in employee
    bool ownMsg = false;    // only what it sent or received by name
    int32_t from = -1;      // stamps of the range
    int32_t to = -1;
    QString message;        // the typed text filter
};
// The condition of the text filter: "" or " and message like '%text%'", the typed text
// trimmed and its quotes doubled.
QString empMsgCondition(const QString& typed);
// The list request's arguments after "EmpMsg" and before the first record: the employee
// (negated for ownMsg), the stamps and the condition.
void appendEmpMsgListArguments(Request& request, const EmpMsgFilter& filter);

struct OnlineEmployee {
    int4 oid = 0;
    QString name;
};
// The logged-in employees after the rows of the list reply, up to an empty oid text,
// leaving out `self` (its own connections); a row cut short or an oid that is no number
// ends them.
std::vector<OnlineEmployee> readOnlineEmployees(Reply& reply, int4 self);
