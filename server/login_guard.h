// The lock against password guessing. It counts failed logins (wrong passwords, unknown
// ids) in three ways, and each count locks only what it must:
//   - an id from one address: loginFailuresBeforeLock failures lock that id at that
//     address, so a few typing mistakes at one counter lock nobody else, not even the
//     same employee at another counter;
//   - one address over many ids: failures for addressIdsBeforeLock different ids lock
//     the address as a whole (a sprayer), except for the ids that have logged in from
//     it since serving started;
//   - one id from everywhere else: failures for an id from idAddressesBeforeLock
//     different addresses where it has not logged in lock that id at every such
//     address, so that guesses spread over many addresses cost time too. The counters
//     where the employee has logged in are never locked by what happened elsewhere.
// A lock lasts firstLockDelay, and each further failure once it has passed doubles it,
// up to longestLockDelay. An attempt during a lock is refused unchecked and counts
// nothing, so it does not lengthen the lock. A failure counts for failureMemory after
// the last failure of its count (or its lock, if that is longer); then the count starts
// afresh. An accepted login clears the count of its id at its address.
//
// Memory is bounded: each table holds at most loginGuardCapacity entries. When one is
// full, the entries that count nothing any more go first, oldest first; an entry still
// counting is never dropped, so a full table cannot make the guard forget a failure.
// While a table is full of counting entries, an attempt that would need a new entry in
// it is refused unchecked (an id at an address where it has logged in is always checked).
//
// The guard is used by the login handler under its own mutex; the clock is a seam for
// the tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

constexpr int loginFailuresBeforeLock = 5;
constexpr int addressIdsBeforeLock = 20;
constexpr int idAddressesBeforeLock = 20;
constexpr std::chrono::seconds firstLockDelay{1};
constexpr std::chrono::seconds longestLockDelay{60};
constexpr std::chrono::minutes failureMemory{15};
// Entries of each table at most.
constexpr size_t loginGuardCapacity = 16384;

class LoginGuard {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit LoginGuard(Clock clock = std::chrono::steady_clock::now) : now(std::move(clock)) {}

    // Whether an attempt for the id from the address may be checked now.
    bool mayTry(const std::string& id, const std::string& address);
    // A wrong password (or an unknown id). True when this failure began a lock (the
    // moment to log it).
    bool failed(const std::string& id, const std::string& address);
    // An accepted login.
    void succeeded(const std::string& id, const std::string& address);
    // Forgets everything (a new serving run starts afresh).
    void clear();

  private:
    using Pair = std::pair<std::string, std::string>;   // id, address
    struct Count {
        int failures = 0;
        TimePoint lastFailure{};
        TimePoint lockedUntil{};
        std::set<std::string> others;   // spread counts: the ids (addresses) failed, until the lock
    };
    template <class Key>
    struct Table {
        std::map<Key, Count> entries;
        // Full of counting entries until then: nothing to look for before.
        TimePoint noRoomUntil = TimePoint::min();
    };

    bool counts(const Count& count, TimePoint time) const;
    bool locked(const Count& count, int threshold, TimePoint time) const;
    // Whether the key has an entry or there is room for one (after dropping what counts
    // nothing).
    template <class Key>
    bool roomFor(Table<Key>& table, const Key& key, TimePoint time);
    // Counts a failure of the key (made room for beforehand); true when it began a lock.
    template <class Key>
    bool fail(Table<Key>& table, const Key& key, int threshold, TimePoint time);
    bool failSpread(Table<std::string>& table, const std::string& key, const std::string& other,
                    int threshold, TimePoint time);
    bool trusted(const Pair& pair) const { return loggedInFrom.count(pair) != 0; }

    Clock now;
    std::mutex mutex;
    Table<Pair> byPair;
    Table<std::string> byAddress;
    Table<std::string> byId;           // failures from addresses where the id has not logged in
    std::map<Pair, TimePoint> loggedInFrom;
};

// The server's one guard.
extern LoginGuard loginGuard;
