/*
 * Implements the out-of-line parts of the record value types: the fatal report for array indexes,
 * and date-times converted through the C library's local time. Times that do not fit the signed
 * 32-bit stamp become -1, meaning no date.
 */
#include "engine/types.h"

#include <climits>
#include <ctime>

void dbArrayFatal(const char* expr, int line) {
    dbFatalAssertion(expr, "array", line);
}

// Local time of a stamp; a stamp that the C library cannot convert gives the epoch.
static struct tm localTimeOf(int4 stamp) {
    time_t t = stamp;
    struct tm tm {};
    // A null result means the C library could not convert the stamp, so the epoch's local fields
    // are used instead.
    if (localtime_r(&t, &tm) == nullptr) {
        time_t zero = 0;
        localtime_r(&zero, &tm);
    }
    return tm;
}

dbDateTime dbDateTime::now() {
    time_t t = std::time(nullptr);
    // A time before 1970 or past INT32_MAX cannot be stored in the stamp.
    if (t < 0 || t > INT32_MAX) {
        return dbDateTime(-1);
    }
    return dbDateTime((int4)t);
}

dbDateTime dbDateTime::today() {
    time_t t = std::time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // A value of -1 lets mktime decide whether daylight saving applies at midnight.
    tm.tm_isdst = -1;
    time_t midnight = mktime(&tm);
    if (midnight < 0 || midnight > INT32_MAX) {
        return dbDateTime(-1);
    }
    return dbDateTime((int4)midnight);
}

// Each query converts the stamp again; -1 (no date) is converted like any other stamp.
int dbDateTime::year() const { return localTimeOf(stamp).tm_year + 1900; }
int dbDateTime::month() const { return localTimeOf(stamp).tm_mon + 1; }
int dbDateTime::day() const { return localTimeOf(stamp).tm_mday; }
int dbDateTime::dayOfYear() const { return localTimeOf(stamp).tm_yday + 1; }
int dbDateTime::dayOfWeek() const { return localTimeOf(stamp).tm_wday + 1; }
int dbDateTime::hour() const { return localTimeOf(stamp).tm_hour; }
int dbDateTime::minute() const { return localTimeOf(stamp).tm_min; }
int dbDateTime::second() const { return localTimeOf(stamp).tm_sec; }
