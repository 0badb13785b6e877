// The server's daily round: when the next tick falls and the purge of old employee
// messages. No widgets; times are stamps (seconds since 1970) in the machine's local
// time zone, so that tests give their own clock and zone.
#pragma once

#include "engine/stdtp.h"

// Employee messages are kept this many days.
constexpr int messageKeepDays = 7;

// The stamp of the local midnight that began the day of `stamp`.
int4 localMidnight(int4 stamp);
// The stamp of the local midnight that begins the following day, taken from the
// calendar: a day of a daylight-saving change is 23 or 25 hours long.
int4 nextLocalMidnight(int4 stamp);
// Milliseconds from `now` to one second after the next local midnight, when the daily
// tick runs. Re-armed at every tick, so the ticks follow the calendar and the clock.
int dailyTickInterval(int4 now);

// The same local time of day `messageKeepDays` days before `now`: messages dated
// earlier are purged.
int4 messagePurgeLimit(int4 now);
// Removes every EmpMsg dated before the limit, in an exclusive transaction of its own,
// committed; the number removed.
nat4 purgeOldMessages(int4 now);
