// A clock for the work meters of the process (engine/work_meter.h), so that a test
// decides by the work done and never by the machine's speed.
#pragma once

#include "engine/work_meter.h"

#include <atomic>
#include <chrono>
#include <cstdint>

// The meters read this clock while it lives: each reading moves it on by `step` (a
// step of 0 keeps it still, so that no meter ever stops). One at a time.
class SteppingClock {
  public:
    using Clock = dbWorkMeter::Clock;

    explicit SteppingClock(Clock::duration step) {
        stepNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
        nowNanos = 0;
        readings = 0;
        dbWorkMeter::setClock(&read);
    }
    ~SteppingClock() { dbWorkMeter::setClock(nullptr); }
    SteppingClock(const SteppingClock&) = delete;
    SteppingClock& operator=(const SteppingClock&) = delete;

    static int readingsSoFar() { return readings; }

  private:
    static Clock::time_point read() {
        readings += 1;
        return Clock::time_point(std::chrono::nanoseconds(nowNanos += stepNanos));
    }
    static inline std::atomic<int64_t> stepNanos{0};
    static inline std::atomic<int64_t> nowNanos{0};
    static inline std::atomic<int> readings{0};
};
