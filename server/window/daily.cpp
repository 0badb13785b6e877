#include "server/window/daily.h"

#include "engine/cursor.h"
#include "engine/query.h"
#include "records/appdb.h"
#include "records/format.h"
#include "records/tables.h"
#include "server/transaction.h"

#include <algorithm>

namespace {

// `days` calendar days after the local time of `stamp` (mktime normalises the day).
int4 shiftDays(int4 stamp, int days, bool atMidnight) {
    LocalDateTime t = stampToDateTime(stamp);
    t.day += days;
    if (atMidnight) {
        t.hour = t.minute = t.second = 0;
    }
    return dateTimeToStamp(t);
}

}  // namespace

int4 localMidnight(int4 stamp) {
    return shiftDays(stamp, 0, true);
}

int4 nextLocalMidnight(int4 stamp) {
    return shiftDays(stamp, 1, true);
}

int dailyTickInterval(int4 now) {
    int4 next = nextLocalMidnight(now);
    // A clock past 2038 has no next stamp: try again in a day.
    int64_t seconds = next > now ? int64_t(next) - now + 1 : 86400;
    return (int)std::min<int64_t>(seconds * 1000, 25 * 3600 * 1000);
}

int4 messagePurgeLimit(int4 now) {
    return shiftDays(now, -messageKeepDays, false);
}

nat4 purgeOldMessages(int4 now) {
    int4 limit = messagePurgeLimit(now);
    ScopedTransaction transaction;
    dbQuery old;
    old.assignGroup(dateBefore("transDate", &limit));
    dbCursor<EmpMsg> messages(dbCursorForUpdate);
    nat4 removed = messages.select(old);
    if (removed > 0) {
        messages.deleteSelected();
    }
    transaction.commit();
    return removed;
}
