#include "server/login_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// The guard on a clock that moves only when the test says.
struct GuardOnAClock {
    std::chrono::steady_clock::time_point time{};
    LoginGuard guard{[this] { return time; }};

    // An attempt as the login handler makes it: checked only when the guard lets it,
    // and then right or wrong. Whether it was checked.
    bool attempt(const std::string& id, const std::string& address, bool rightPassword) {
        if (!guard.mayTry(id, address)) {
            return false;
        }
        if (rightPassword) {
            guard.succeeded(id, address);
        } else {
            guard.failed(id, address);
        }
        return true;
    }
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

void run(GuardOnAClock& g, std::initializer_list<Step> steps) {
    int line = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(line++) + ": " + step.id + " from " + step.address);
        g.time += step.after;
        EXPECT_EQ(g.attempt(step.id, step.address, step.rightPassword), step.checked);
    }
}

TEST(LoginGuard, FiveWrongPasswordsLockTheIdAtThatAddressOnlyForADoublingWhile) {
    GuardOnAClock g;
    run(g, {
        // Four wrong passwords for ADMIN at one counter: each is checked.
        {0ms, "ADMIN", "10.0.0.1", false, true},
        {0ms, "ADMIN", "10.0.0.1", false, true},
        {0ms, "ADMIN", "10.0.0.1", false, true},
        {0ms, "ADMIN", "10.0.0.1", false, true},
        // The fifth locks ADMIN there for 1 s, the right password too ...
        {0ms, "ADMIN", "10.0.0.1", false, true},
        {0ms, "ADMIN", "10.0.0.1", true, false},
        // ... and tries during the lock do not lengthen it.
        {500ms, "ADMIN", "10.0.0.1", false, false},
        {499ms, "ADMIN", "10.0.0.1", true, false},
        // Other employees at that counter, and ADMIN at another one, go on.
        {0ms, "TELLER", "10.0.0.1", true, true},
        {0ms, "ADMIN", "10.0.0.2", true, true},
        // After the while, one more wrong password locks it for 2 s ...
        {1ms, "ADMIN", "10.0.0.1", false, true},
        {1999ms, "ADMIN", "10.0.0.1", true, false},
        // ... the next for 4 s; a right one afterwards clears the count.
        {1ms, "ADMIN", "10.0.0.1", false, true},
        {3999ms, "ADMIN", "10.0.0.1", true, false},
        {1ms, "ADMIN", "10.0.0.1", true, true},
        {0ms, "ADMIN", "10.0.0.1", false, true},
        {0ms, "ADMIN", "10.0.0.1", true, true},
    });
}

// Mistakes with several ids at one counter lock nobody: only a sprayer of 20 ids locks
// the address, and then not for the ids that logged in from it.
TEST(LoginGuard, OnlyManyDifferentIdsLockAnAddressAndNotForThoseThatLoggedInThere) {
    GuardOnAClock g;
    run(g, {
        {0ms, "CLERK", "10.0.0.9", true, true},
        {0ms, "A1", "10.0.0.9", false, true},
        {0ms, "A2", "10.0.0.9", false, true},
        {0ms, "A3", "10.0.0.9", false, true},
        {0ms, "A4", "10.0.0.9", false, true},
        {0ms, "A5", "10.0.0.9", false, true},
        {0ms, "ADMIN", "10.0.0.9", true, true},
    });
    for (int i = 6; i < addressIdsBeforeLock; i++) {
        ASSERT_TRUE(g.attempt("A" + std::to_string(i), "10.0.0.9", false)) << i;
    }
    // The same id again is that pair's business, not a new id.
    ASSERT_TRUE(g.attempt("A1", "10.0.0.9", false));
    ASSERT_TRUE(g.guard.mayTry("TELLER", "10.0.0.9"));
    run(g, {
        {0ms, "A20", "10.0.0.9", false, true},
        {0ms, "TELLER", "10.0.0.9", true, false},
        {0ms, "A21", "10.0.0.9", false, false},
        {0ms, "CLERK", "10.0.0.9", true, true},
        {0ms, "ADMIN", "10.0.0.9", true, true},
        {0ms, "TELLER", "10.0.0.8", true, true},
        {1000ms, "TELLER", "10.0.0.9", true, true},
    });
}

// Guesses for one id spread over many addresses lock it at every address where it has
// not logged in, never at the counter it logs in from.
TEST(LoginGuard, AnIdGuessedFromEverywhereStaysOpenWhereItLoggedIn) {
    GuardOnAClock g;
    ASSERT_TRUE(g.attempt("ADMIN", "10.0.0.7", true));
    for (int i = 0; i < idAddressesBeforeLock; i++) {
        ASSERT_TRUE(g.attempt("ADMIN", "10.0.1." + std::to_string(i), false)) << i;
    }
    run(g, {
        {0ms, "ADMIN", "10.0.2.1", true, false},
        {0ms, "ADMIN", "10.0.0.7", true, true},
        {0ms, "TELLER", "10.0.2.1", true, true},
        {1000ms, "ADMIN", "10.0.2.1", true, true},
    });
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

// Failures are remembered for a while after the last of them, then the count starts
// afresh.
TEST(LoginGuard, FailuresAreForgottenOnlyAfterTheirMemory) {
    GuardOnAClock g;
    for (int i = 0; i < loginFailuresBeforeLock - 1; i++) {
        ASSERT_TRUE(g.attempt("ADMIN", "10.0.0.1", false));
        g.time += failureMemory - 1s;
    }
    ASSERT_TRUE(g.attempt("ADMIN", "10.0.0.1", false));
    EXPECT_FALSE(g.guard.mayTry("ADMIN", "10.0.0.1"));
    g.time += failureMemory;
    for (int i = 0; i < loginFailuresBeforeLock - 1; i++) {
        ASSERT_TRUE(g.attempt("ADMIN", "10.0.0.1", false));
    }
    EXPECT_TRUE(g.guard.mayTry("ADMIN", "10.0.0.1"));
}

// A full table never forgets a failure that still counts: filling it between guesses
// does not reset the guessed id, the filling itself is refused while the table is
// full of counting entries, and the memory stays bounded.
TEST(LoginGuard, AFullTableForgetsNothingThatStillCounts) {
    GuardOnAClock g;
    ASSERT_TRUE(g.attempt("TELLER", "10.0.0.3", true));
    for (int i = 0; i < loginFailuresBeforeLock - 1; i++) {
        ASSERT_TRUE(g.attempt("ADMIN", "10.0.0.1", false));
    }
    int checked = 0;
    for (size_t i = 0; i < 3 * loginGuardCapacity; i++) {
        // Each filler from its own address, so that no address is locked as a sprayer.
        std::string address = "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1";
        checked += g.attempt("FILL" + std::to_string(i), address, false) ? 1 : 0;
        g.time += 1ms;
    }
    EXPECT_LT((size_t)checked, loginGuardCapacity);
    // The fifth guess still locks ADMIN at that address.
    ASSERT_TRUE(g.attempt("ADMIN", "10.0.0.1", false));
    EXPECT_FALSE(g.guard.mayTry("ADMIN", "10.0.0.1"));
    // A new id is refused unchecked while there is no room for its count, but an
    // employee at the counter it logged in from is checked all the same.
    EXPECT_FALSE(g.guard.mayTry("NEW", "10.9.9.9"));
    ASSERT_TRUE(g.attempt("TELLER", "10.0.0.3", true));
    // Once the fillers count nothing any more, their room is taken again.
    g.time += failureMemory + longestLockDelay;
    EXPECT_TRUE(g.guard.mayTry("NEW", "10.9.9.9"));
}

}  // namespace
