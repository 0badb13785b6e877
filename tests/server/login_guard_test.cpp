#include "server/login_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// The guard on a clock that moves only when the test says.
struct GuardOnAClock {
    std::chrono::steady_clock::time_point time{};
    LoginGuard guard{[this] { return time; }};
};

// One step of a session against the guard: a login attempt (right or wrong) after a
// pause, and whether the guard let it be checked.
struct Step {
    std::chrono::milliseconds after;
    const char* id;
    const char* address;
    bool rightPassword;
    bool checked;
};

TEST(LoginGuard, FiveWrongPasswordsLockTheIdOrTheAddressForADoublingWhile) {
    const Step steps[] = {
        // Four wrong passwords for ADMIN: each is checked.
        {0ms, "ADMIN", "10.0.0.1", false, true},
        {0ms, "ADMIN", "10.0.0.1", false, true},
        {0ms, "ADMIN", "10.0.0.2", false, true},
        {0ms, "ADMIN", "10.0.0.2", false, true},
        // The fifth locks ADMIN for 1 s, from every address, the right password too.
        {0ms, "ADMIN", "10.0.0.3", false, true},
        {0ms, "ADMIN", "10.0.0.4", true, false},
        {999ms, "ADMIN", "10.0.0.4", true, false},
        // Other ids from other addresses go on.
        {0ms, "TELLER", "10.0.0.4", true, true},
        // After the while, one more wrong password locks it for 2 s ...
        {1ms, "ADMIN", "10.0.0.4", false, true},
        {1999ms, "ADMIN", "10.0.0.4", true, false},
        // ... the next for 4 s; a right one afterwards clears the count.
        {1ms, "ADMIN", "10.0.0.4", false, true},
        {4000ms, "ADMIN", "10.0.0.4", true, true},
        {0ms, "ADMIN", "10.0.0.4", false, true},
        {0ms, "ADMIN", "10.0.0.4", true, true},
        // One address trying many ids is locked the same way.
        {0ms, "A1", "10.0.0.9", false, true},
        {0ms, "A2", "10.0.0.9", false, true},
        {0ms, "A3", "10.0.0.9", false, true},
        {0ms, "A4", "10.0.0.9", false, true},
        {0ms, "A5", "10.0.0.9", false, true},
        {0ms, "TELLER", "10.0.0.9", true, false},
        {1000ms, "TELLER", "10.0.0.9", true, true},
    };
    GuardOnAClock g;
    int line = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(line++));
        g.time += step.after;
        bool checked = g.guard.mayTry(step.id, step.address);
        EXPECT_EQ(checked, step.checked);
        if (!checked) {
            continue;
        }
        if (step.rightPassword) {
            g.guard.succeeded(step.id, step.address);
        } else {
            g.guard.failed(step.id, step.address);
        }
    }
}

TEST(LoginGuard, TheWhileStopsGrowingAtItsLongestAndTheLockIsToldOnce) {
    GuardOnAClock g;
    int told = 0;
    for (int i = 0; i < 30; i++) {
        ASSERT_TRUE(g.guard.mayTry("ADMIN", "10.0.0.1"));
        told += g.guard.failed("ADMIN", "10.0.0.1") ? 1 : 0;
        g.time += longestLockDelay;
    }
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(g.guard.mayTry("ADMIN", "10.0.0.1"));
    g.guard.failed("ADMIN", "10.0.0.1");
    g.time += longestLockDelay - 1ms;
    EXPECT_FALSE(g.guard.mayTry("ADMIN", "10.0.0.1"));
    g.time += 1ms;
    EXPECT_TRUE(g.guard.mayTry("ADMIN", "10.0.0.1"));
}

TEST(LoginGuard, ManyIdsCannotGrowItWithoutBound) {
    GuardOnAClock g;
    for (size_t i = 0; i < 3 * loginGuardCapacity; i++) {
        g.guard.failed("ID" + std::to_string(i), "10.0.0.1");
        g.time += 1ms;
    }
    // The address stays locked through it all; an id failed once is forgotten when room is needed.
    EXPECT_FALSE(g.guard.mayTry("ANY", "10.0.0.1"));
    EXPECT_TRUE(g.guard.mayTry("ID0", "10.0.0.2"));
}

}  // namespace
