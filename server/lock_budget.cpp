/*
 * Meters each employee's lock time as a refilling budget keyed by employee id, guarded by one
 * mutex. A request calls take when it begins and settle when it ends; both fold the refill since
 * the account's stamp into what they read through leftAt and leftOf, then write the result back
 * through keep, which drops any account that has become full. A missing account therefore means a
 * full budget. The clock is a swappable function pointer, so tests can move time.
 */
#include "server/lock_budget.h"

#include <algorithm>

namespace {

// The default clock, which setClock restores when given null.
LockBudget::Clock::time_point steadyNow() { return LockBudget::Clock::now(); }

// Atomic, so a test can swap the clock while worker threads are reading it.
std::atomic<LockBudget::Reading> budgetClock{steadyNow};

}  // namespace

LockBudget::Clock::time_point LockBudget::now() { return budgetClock.load(std::memory_order_relaxed)(); }

void LockBudget::setClock(Reading clock) { budgetClock.store(clock != nullptr ? clock : steadyNow); }

LockBudget::Clock::duration LockBudget::leftAt(const Account& account, Clock::time_point now) const {
    // A time earlier than the account's stamp refills nothing instead of draining it.
    auto passed = std::max(now - account.at, Clock::duration::zero());
    // Example: share 0.1 and 10 s passed gives a refill of 1 s, so an account holding 0.5 s holds
    // 1.5 s, capped at the burst.
    auto refill = std::chrono::duration_cast<Clock::duration>(passed * share);
    // Past the burst, the refill is no longer told apart from a full budget.
    return refill >= burst - account.left ? burst : account.left + refill;
}

LockBudget::Clock::duration LockBudget::leftOf(int4 employee, Clock::time_point now) const {
    auto found = accounts.find(employee);
    // An employee without an account holds the full burst.
    return found != accounts.end() ? leftAt(found->second, now) : burst;
}

void LockBudget::keep(int4 employee, Clock::duration left, Clock::time_point now) {
    if (left >= burst) {
        accounts.erase(employee);
    } else {
        accounts[employee] = {left, now};
    }
}

LockBudget::Clock::duration LockBudget::take(int4 employee, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex);
    Clock::duration left = leftOf(employee, now);
    if (left <= Clock::duration::zero()) {
        // A zero or negative balance is kept as it is, so an overdraft from a list that ran over
        // still has to be refilled before the next take.
        keep(employee, left, now);
        return left;
    }
    // Everything is taken, so a list that begins meanwhile on another connection finds nothing.
    keep(employee, Clock::duration::zero(), now);
    return left;
}

void LockBudget::settle(int4 employee, Clock::duration taken, Clock::duration spent, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex);
    // Those that are full again are forgotten here, so that the accounts kept stay those
    // of the employees listing now.
    std::erase_if(accounts, [&](const auto& entry) {
        return entry.first != employee && leftAt(entry.second, now) >= burst;
    });
    // Example: 2 s taken, 0.5 s spent and 0.1 s refilled since the take leaves 1.6 s. If 3 s were
    // spent instead, the result is −0.9 s, a debt that refuses later lists until it refills.
    keep(employee, std::min(leftOf(employee, now) + taken - spent, burst), now);
}

size_t LockBudget::accountsKept() const {
    std::lock_guard<std::mutex> guard(mutex);
    return accounts.size();
}
