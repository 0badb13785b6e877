// How long one employee's requests may hold the database lock, over time.
//
// A list holds the lock for at most its limit of work, but an employee logged in on
// several connections can have a list waiting for the lock on each, and another counter
// would wait behind all of them. So the lists of one employee draw on one budget,
// whatever connections they come on:
//   1. the budget holds at most `burst` of lock time, and a new employee's is full;
//   2. a list takes all the budget holds when it begins and may work that long (none
//      when it holds nothing: the list is refused at once);
//   3. when it ends, what it did not use goes back (what it ran over is taken too), so
//      a list that begins before another has ended finds what that one took gone,
//      whatever the order in which their locks are given back and their ends told;
//   4. the budget fills again by `share` of the time that passes.
// Over any stretch of time T, one employee's lists therefore hold the lock at most
// burst + share * T (and what the last list ran past its allowance before its meter
// noticed), and a request behind them, the lock being handed on in order, waits at
// most about burst / (1 - share).
//
// Only employees whose budget is not full are kept; every call may be made from any
// thread.
#pragma once

#include "engine/stdtp.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

class LockBudget {
  public:
    using Clock = std::chrono::steady_clock;
    using Reading = Clock::time_point (*)();

    LockBudget(Clock::duration burst, double share) : burst(burst), share(share) {}
    LockBudget(const LockBudget&) = delete;
    LockBudget& operator=(const LockBudget&) = delete;

    // Takes what the employee's budget holds at `now` (at most `burst`): the lock time a
    // request may hold from then. Zero or less when it holds nothing; nothing is taken
    // then.
    Clock::duration take(int4 employee, Clock::time_point now);
    // The request that took `taken` held the lock for `spent`, ending `now`.
    void settle(int4 employee, Clock::duration taken, Clock::duration spent, Clock::time_point now);
    // The employees whose budget is not full.
    size_t accountsKept() const;

    // The time by which the budgets' users count: the steady clock, or the clock that a
    // test put (null puts the steady clock back).
    static Clock::time_point now();
    static void setClock(Reading clock);

  private:
    struct Account {
        Clock::duration left;
        Clock::time_point at;
    };
    // What the account holds at `now`, refilled up to the burst.
    Clock::duration leftAt(const Account& account, Clock::time_point now) const;
    // What the employee's budget holds at `now`.
    Clock::duration leftOf(int4 employee, Clock::time_point now) const;
    // Keeps what the employee's budget holds at `now`, or forgets it when full.
    void keep(int4 employee, Clock::duration left, Clock::time_point now);

    const Clock::duration burst;
    const double share;
    mutable std::mutex mutex;
    std::unordered_map<int4, Account> accounts;
};
