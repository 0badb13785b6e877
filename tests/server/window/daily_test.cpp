#include "server/window/daily.h"

#include "records/format.h"
#include "support/window_support.h"

#include <gtest/gtest.h>

namespace {

using namespace window_test;

int4 localStamp(int year, int month, int day, int hour, int minute, int second) {
    return dateTimeToStamp({year, month, day, hour, minute, second});
}

// The tick comes one second after the next local midnight, whatever the length of the
// day in between.
TEST(DailyTick, FallsOneSecondAfterTheNextLocalMidnight) {
    struct Case {
        const char* zone;
        LocalDateTime now;
        int expectedMs;
    } cases[] = {
        {"HKT-8", {2026, 5, 10, 23, 59, 30}, 31000},
        {"HKT-8", {2026, 5, 11, 0, 0, 1}, 86400000},
        {"HKT-8", {2026, 12, 31, 12, 0, 0}, 43201000},
        // Central Europe: the last Sunday of March has 23 hours, of October 25.
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2026, 3, 29, 0, 0, 1}, 23 * 3600000},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2026, 10, 25, 0, 0, 1}, 25 * 3600000},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2026, 3, 28, 23, 59, 30}, 31000},
    };
    for (const Case& c : cases) {
        TimeZone zone(c.zone);
        int4 now = dateTimeToStamp(c.now);
        SCOPED_TRACE(std::string(c.zone) + " " + dateText(now));
        EXPECT_EQ(dailyTickInterval(now), c.expectedMs);
        EXPECT_EQ(stampToDateTime(nextLocalMidnight(now)).hour, 0);
    }
}

TEST(DailyTick, MessagesOlderThanSevenCalendarDaysArePurged) {
    TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    TestDatabase db;
    int4 now = localStamp(2026, 4, 2, 9, 0, 0);
    // Seven days before, over the change to summer time: 26 March 09:00 local.
    EXPECT_EQ(messagePurgeLimit(now), localStamp(2026, 3, 26, 9, 0, 0));
    db.transaction([&] {
        for (int4 stamp : {localStamp(2026, 3, 25, 9, 0, 0), localStamp(2026, 3, 26, 8, 59, 59),
                           localStamp(2026, 3, 26, 9, 0, 0), localStamp(2026, 3, 27, 9, 0, 0), -1}) {
            EmpMsg message;
            message.transDate.stamp = stamp;
            addRecord(message);
        }
    });
    // A message without a date (-1) counts as older than any.
    EXPECT_EQ(purgeOldMessages(now), 3u);
    db.transaction([] { EXPECT_EQ(countRecords<EmpMsg>(), 2u); });
    EXPECT_EQ(purgeOldMessages(now), 0u);
}

}  // namespace
