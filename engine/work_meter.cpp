#include "engine/work_meter.h"
#include "engine/exception.h"

#include <atomic>

namespace {

dbWorkMeter::Clock::time_point steadyNow() { return dbWorkMeter::Clock::now(); }

std::atomic<dbWorkMeter::Reading> meterClock{steadyNow};

dbWorkMeter::Clock::time_point readClock() { return meterClock.load(std::memory_order_relaxed)(); }

}  // namespace

dbWorkMeter& dbWorkMeter::ofThisThread() {
    thread_local dbWorkMeter meter;
    return meter;
}

void dbWorkMeter::arm(Clock::duration limit) {
    deadline = readClock() + limit;
    isArmed = true;
    nextCheck = used + unitsPerCheck;
}

void dbWorkMeter::disarm() {
    isArmed = false;
    nextCheck = UINT64_MAX;
}

void dbWorkMeter::checkClock() {
    if (!isArmed) {
        nextCheck = UINT64_MAX;
        return;
    }
    nextCheck = used + unitsPerCheck;
    if (readClock() >= deadline) {
        // Once past, every further charge stops too: a caller that caught the first
        // stop and went on working is stopped again at once.
        nextCheck = used;
        throw dbException(dbWorkLimitExceeded);
    }
}

void dbWorkMeter::setClock(Reading clock) { meterClock.store(clock != nullptr ? clock : steadyNow); }
