// The work of a thread's selects, bounded in time.
//
// A select's work depends on its condition, and a condition may come from outside:
// a server holds its lock while it selects, so it bounds that work. Every thread has
// a meter. The select, the sort and the evaluation of a condition charge it units of
// work as they go: one for each record visited, each node of a condition evaluated and
// each sort key compared, one for every 64 bytes that a string operation reads or
// writes (like, in, comparisons, case, concatenation) and for every 64 bytes of a like
// pattern cut into pieces. A unit is a few nanoseconds of work: no single step charges
// more than a few milliseconds' worth.
//
// An armed meter reads its clock every dbWorkMeter::unitsPerCheck units (and when it
// is armed); once the clock has reached the meter's deadline, the step that charged
// throws dbException(dbWorkLimitExceeded). Like every engine error, it leaves the
// transaction open (the caller rolls back) and the cursor with what it had selected so
// far, which the caller throws away. An unarmed meter only counts.
//
// The clock is the steady clock; tests put a clock of their own (setClock), which
// every meter of the process then reads, so that a test decides by the work done and
// never by the machine's speed.
//
// Only the calling thread's meter is charged: the parallel search's pooled threads
// (never used by these programs) have meters of their own that nobody arms.
#pragma once

#include "engine/stdtp.h"

#include <chrono>
#include <cstdint>

class dbWorkMeter {
  public:
    using Clock = std::chrono::steady_clock;
    using Reading = Clock::time_point (*)();
    static constexpr nat8 unitsPerCheck = 1 << 14;

    // The meter of the calling thread.
    static dbWorkMeter& ofThisThread();

    // From now on, the work may go on until the clock shows now + limit.
    void arm(Clock::duration limit);
    void disarm();
    bool armed() const { return isArmed; }

    void charge(nat8 units) {
        used += units;
        if (used >= nextCheck) checkClock();
    }
    // The units charged since the thread started (armed or not).
    nat8 units() const { return used; }

    // The clock of every meter; null puts the steady clock back.
    static void setClock(Reading clock);

  private:
    void checkClock();

    nat8 used = 0;
    nat8 nextCheck = UINT64_MAX;
    bool isArmed = false;
    Clock::time_point deadline;
};

// Arms the calling thread's meter for a scope, and disarms it at the scope's end.
class dbWorkLimit {
  public:
    explicit dbWorkLimit(dbWorkMeter::Clock::duration limit) : meter(dbWorkMeter::ofThisThread()) {
        meter.arm(limit);
    }
    ~dbWorkLimit() { meter.disarm(); }
    dbWorkLimit(const dbWorkLimit&) = delete;
    dbWorkLimit& operator=(const dbWorkLimit&) = delete;

  private:
    dbWorkMeter& meter;
};
