#include "server/lock_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = LockBudget::Clock;
using std::chrono::milliseconds;

constexpr auto burst = 1000ms;
constexpr double share = 0.2;

// A moment `ms` milliseconds after some start.
Clock::time_point at(long long ms) { return Clock::time_point(milliseconds(ms)); }

milliseconds inMs(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

TEST(LockBudget, AnEmployeeTakesAtMostTheBurstAndThenItsShareOfTheTimeSince) {
    LockBudget budget(burst, share);
    EXPECT_EQ(inMs(budget.take(7, at(0))), 1000ms);
    budget.settle(7, 1000ms, 1000ms, at(1000));
    // Spent: a fifth of the time that has passed since, the list's own time too.
    EXPECT_EQ(inMs(budget.take(7, at(1000))), 200ms);
    budget.settle(7, 200ms, 200ms, at(1200));
    EXPECT_EQ(inMs(budget.take(7, at(1200))), 40ms);
    budget.settle(7, 40ms, 40ms, at(1240));
    EXPECT_EQ(inMs(budget.take(7, at(4240))), 608ms);
    budget.settle(7, 608ms, 8ms, at(4248));   // what a list did not use goes back
    EXPECT_EQ(inMs(budget.take(7, at(60000))), 1000ms);   // never more than the burst
    // What a list overran its allowance by is owed too: 1000 - 1300 + 260 of refill.
    budget.settle(7, 1000ms, 1300ms, at(61300));
    EXPECT_LE(budget.take(7, at(61300)), Clock::duration::zero());
    EXPECT_LE(budget.take(7, at(61300 + 199)), Clock::duration::zero());
    EXPECT_GT(budget.take(7, at(61300 + 201)), Clock::duration::zero());
    // Another employee has a budget of its own.
    EXPECT_EQ(inMs(budget.take(8, at(61300))), 1000ms);
}

// A list's lock may go to the next list of the same employee before the first one is
// settled: the second finds the budget taken.
TEST(LockBudget, AListThatBeginsBeforeAnotherIsSettledFindsTheBudgetTaken) {
    LockBudget budget(burst, share);
    EXPECT_EQ(inMs(budget.take(7, at(0))), 1000ms);
    EXPECT_EQ(inMs(budget.take(7, at(1000))), 200ms);
    budget.settle(7, 1000ms, 1000ms, at(1001));
    budget.settle(7, 200ms, 200ms, at(1200));
    EXPECT_EQ(inMs(budget.take(7, at(1200))), 40ms);
}

// One employee on k connections, a list on each waiting for the lock at every moment, each
// list working as long as it is allowed (and a millisecond past it, as a meter that reads
// its clock now and then does): over any stretch of time they hold the lock at most the
// burst plus a fifth of the stretch, so a request behind them waits about 1.25 s at most,
// whatever k.
TEST(LockBudget, ListsQueuedOnManyConnectionsHoldTheLockNoLongerThanOneBudget) {
    for (int connections : {1, 2, 4, 7, 50}) {
        SCOPED_TRACE(connections);
        LockBudget budget(burst, share);
        std::vector<std::pair<long long, long long>> held;   // from, to (ms), lists that worked
        long long now = 0;
        for (int list = 0; now < 30000; list++) {
            Clock::duration allowed = budget.take(1, at(now));
            long long took = allowed > Clock::duration::zero() ? inMs(allowed).count() + 1 : 0;
            if (took > 0) {
                budget.settle(1, allowed, milliseconds(took), at(now + took));
                held.push_back({now, now + took});
            }
            // A refused list still takes the lock for a moment; then the next list of
            // the k waiting ones, or, once each had its turn, the bystander.
            now += took + 1;
            if (list % connections == connections - 1) {
                now += 1;
            }
        }
        // The longest that the lock was taken by the employee in a stretch ending at any
        // moment a list ended, against the bound.
        for (size_t end = 0; end < held.size(); end++) {
            long long taken = 0;
            for (size_t from = end + 1; from-- > 0;) {
                taken += held[from].second - held[from].first;
                long long stretch = held[end].second - held[from].first;
                ASSERT_LE(taken, 1000 + stretch / 5 + (long long)(end - from + 1)) << "at " << held[end].second;
            }
        }
        EXPECT_GT(held.size(), 1u);
    }
}

// A teller at work, on two counters that logged in as the same employee: at each a list
// of 30 ms every second (a page of a large table), and every ten seconds five in a row.
// None of its lists is ever cut short.
TEST(LockBudget, AnOrdinaryTellersListsAreNeverRefused) {
    LockBudget budget(burst, share);
    for (long long now = 0; now < 3600 * 1000; now += 1000) {
        int inARow = now % 10000 == 0 ? 5 : 1;
        for (int counter = 0; counter < 2; counter++) {
            for (int i = 0; i < inARow; i++) {
                Clock::duration allowed = budget.take(3, at(now));
                ASSERT_GE(allowed, 30ms) << now;
                budget.settle(3, allowed, 30ms, at(now + 30));
            }
        }
    }
}

// Only employees whose budget is not full are kept: one that listed and then waited
// long enough is forgotten at its next list's end, and every employee that is full
// again at the end of anyone's list.
TEST(LockBudget, AFullBudgetIsNotKept) {
    LockBudget budget(burst, share);
    // Full again at 500 ms: 1000 - 100 + 20 of refill at 100 ms.
    for (int employee = 2; employee <= 1000; employee++) {
        budget.settle(employee, budget.take(employee, at(0)), 100ms, at(100));
    }
    // Full again at 50 ms.
    budget.settle(1, budget.take(1, at(0)), 10ms, at(10));
    EXPECT_EQ(budget.accountsKept(), 1000u);
    budget.settle(1, budget.take(1, at(200)), 0ms, at(200));
    EXPECT_EQ(budget.accountsKept(), 999u);
    budget.settle(2000, budget.take(2000, at(100000)), 10ms, at(100010));
    EXPECT_EQ(budget.accountsKept(), 1u);
}

}  // namespace
