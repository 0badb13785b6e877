/*
 * Holds the window-free helpers of the message forms: the time text and time parsing, the cut to a
 * message's first line, the list request's filter arguments, and the reading of logged-in
 * employees after the list rows.
 */
#include "client/staff/empmsg_requests.h"

#include "client/lists/list_condition.h"
#include "records/format.h"
#include "ui/platform.h"
#include "ui/text.h"

#include <QRegularExpression>

QString timeText(int32_t stamp) {
    if (stamp < 0) return QStringLiteral("00:00");
    return ui::hourMinuteTextOf(stamp);
}

bool parseTimeOfDay(int32_t& stamp, const QString& text) {
    // Only the first five characters are checked, so "23:59x" parses like "23:59".
    if (text.size() < 5 || text[2] != QLatin1Char(':')) return false;
    auto digits = [&](int at) {
        auto digit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
        QChar high = text[at], low = text[at + 1];
        if (!digit(high) || !digit(low)) return -1;
        return (high.unicode() - '0') * 10 + (low.unicode() - '0');
    };
    int hour = digits(0), minute = digits(3);
    if (hour < 0 || minute < 0 || hour > 23 || minute > 59) return false;
    int32_t start = stamp;
    // -1 starts from now; any other negative stamp is refused.
    if (start == -1) start = static_cast<int32_t>(ui::platform().now().toSecsSinceEpoch());
    if (start < 0) return false;
    LocalDateTime t = stampToDateTime(start);
    t.hour = hour;
    t.minute = minute;
    // For example, "23:59" on the 10th gives 23:59:59, and "08:30" gives 08:30:00.
    t.second = minute == 59 ? 59 : 0;
    int32_t moved = dateTimeToStamp(t);
    if (moved < 0) return false;
    stamp = moved;
    return true;
}

QString firstLine(const QString& text) {
    // The cut is at the first CR or LF, so "hi\r\nthere" gives "hi".
    qsizetype end = text.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    return end < 0 ? text : text.left(end);
}

QString empMsgCondition(const QString& typed) {
    QString text = searchText(QStringLiteral("信息"), typed);
    if (text.isEmpty()) return QString();
    return QStringLiteral(" and message like '%") + text + QStringLiteral("%'");
}

void appendEmpMsgListArguments(Request& request, const EmpMsgFilter& filter) {
    // The sign carries the own-messages flag inside one integer: employee 42 goes as -42.
    request.int32(filter.ownMsg ? -filter.employee : filter.employee);
    request.int32(filter.from);
    request.int32(filter.to);
    request.text(empMsgCondition(filter.message));
}

std::vector<OnlineEmployee> readOnlineEmployees(Reply& reply, int4 self) {
    std::vector<OnlineEmployee> online;
    while (!reply.atEnd()) {
        std::string oidText = reply.string();
        // An empty oid text ends the list; so do an overrun read and an oid that is not a number.
        if (oidText.empty()) break;
        QString name = reply.text();
        if (reply.reader().overrun()) break;
        int4 oid;
        try {
            oid = parseInteger(oidText);
        } catch (const ConversionError&) {
            break;
        }
        if (oid != self) online.push_back({oid, name});
    }
    return online;
}
