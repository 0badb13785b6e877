/*
 * Counts failed logins in three tables, each a map from key to Count. The tables are keyed by
 * pair, by address and by id, and loggedInFrom remembers the pairs that have logged in. The login
 * handler calls mayTry before checking a password, then failed or succeeded. All three public
 * calls take the guard's mutex; roomFor keeps each table within loginGuardCapacity by evicting
 * stale entries. A count resets itself once counts() turns false, so old failures are forgotten
 * without any timer.
 */
#include "server/login_guard.h"

#include <algorithm>

LoginGuard loginGuard;

namespace {

std::chrono::steady_clock::duration lockDelay(int over) {
    // Doubles from firstLockDelay: over 0 gives 1 s, 3 gives 8 s, 5 gives 32 s. From 6 on it is
    // longestLockDelay, which also keeps the shift from growing.
    return over >= 6 ? longestLockDelay : std::min<std::chrono::seconds>(longestLockDelay, firstLockDelay * (1 << over));
}

}  // namespace

bool LoginGuard::counts(const Count& count, TimePoint time) const {
    // A count stays alive while its last failure is within failureMemory or its lock is still
    // running, whichever ends later.
    return time < count.lastFailure + failureMemory || time < count.lockedUntil;
}

bool LoginGuard::locked(const Count& count, int threshold, TimePoint time) const {
    // Both conditions are needed: a count below the threshold never locks, and a lock that has
    // passed no longer refuses even though its failures remain.
    return count.failures >= threshold && time < count.lockedUntil;
}

template <class Key>
bool LoginGuard::roomFor(Table<Key>& table, const Key& key, TimePoint time) {
    auto& entries = table.entries;
    if (entries.size() < loginGuardCapacity || entries.count(key) != 0) {
        return true;
    }
    // A previous scan found every entry still counting; none can go stale before noRoomUntil, so
    // the scan is skipped.
    if (time < table.noRoomUntil) {
        return false;
    }
    // Oldest first: an entry counts nothing once its memory and its lock have passed.
    auto oldest = entries.end();
    TimePoint firstEnd = TimePoint::max();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        const Count& count = entry->second;
        if (counts(count, time)) {
            // Tracks when the first counting entry will stop counting, which becomes noRoomUntil
            // if nothing can be dropped now.
            firstEnd = std::min(firstEnd, std::max(count.lastFailure + failureMemory, count.lockedUntil));
        } else if (oldest == entries.end() || count.lastFailure < oldest->second.lastFailure) {
            oldest = entry;
        }
    }
    if (oldest == entries.end()) {
        table.noRoomUntil = firstEnd;
        return false;
    }
    // Only one entry is dropped, enough for the one new key.
    entries.erase(oldest);
    return true;
}

template <class Key>
bool LoginGuard::fail(Table<Key>& table, const Key& key, int threshold, TimePoint time) {
    if (!roomFor(table, key, time)) {
        return false;   // only when another attempt took the last room meanwhile
    }
    Count& count = table.entries[key];
    if (!counts(count, time)) {
        // A stale count starts again from zero, so its old failures and lock do not carry over.
        count = Count{};
    }
    count.lastFailure = time;
    count.failures++;
    int over = count.failures - threshold;
    if (over < 0) {
        return false;
    }
    count.lockedUntil = time + lockDelay(over);
    // Example with threshold 5: the 5th failure has over 0, locks for 1 s and returns true. A 6th
    // failure after that lock has over 1 and locks for 2 s, returning false.
    return over == 0;
}

// A spread count (an address over ids, an id over addresses) counts the different
// others that failed with it until it locks, and then every failure, so that its lock
// doubles like the others; what one pair does more is the pair's count.
bool LoginGuard::failSpread(Table<std::string>& table, const std::string& key, const std::string& other,
                            int threshold, TimePoint time) {
    if (!roomFor(table, key, time)) {
        return false;
    }
    Count& count = table.entries[key];
    if (!counts(count, time)) {
        count = Count{};
    }
    count.lastFailure = time;
    if (count.failures < threshold) {
        if (!count.others.insert(other).second) {
            // The same other failing again adds nothing to the spread, though lastFailure above
            // has been refreshed.
            return false;
        }
        count.failures = (int)count.others.size();
        if (count.failures < threshold) {
            return false;
        }
        // Once the threshold is reached, the set is no longer needed: failures then counts every
        // failure.
        count.others.clear();
    } else {
        count.failures++;
    }
    int over = count.failures - threshold;
    count.lockedUntil = time + lockDelay(over);
    return over == 0;
}

bool LoginGuard::mayTry(const std::string& id, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    TimePoint time = now();
    Pair pair{id, address};
    auto known = byPair.entries.find(pair);
    // The pair's own lock is checked first, so it applies even where the id has logged in from
    // that address.
    if (known != byPair.entries.end() && locked(known->second, loginFailuresBeforeLock, time)) {
        return false;
    }
    if (trusted(pair)) {
        // A pair that has logged in is not held back by the address or id locks, nor by full
        // tables.
        return true;
    }
    auto sprayer = byAddress.entries.find(address);
    if (sprayer != byAddress.entries.end() && locked(sprayer->second, addressIdsBeforeLock, time)) {
        return false;
    }
    auto guessed = byId.entries.find(id);
    if (guessed != byId.entries.end() && locked(guessed->second, idAddressesBeforeLock, time)) {
        return false;
    }
    // Refuses when any table is full of counting entries and lacks the key. This may also drop
    // stale entries to make room.
    return roomFor(byPair, pair, time) && roomFor(byAddress, address, time) && roomFor(byId, id, time);
}

bool LoginGuard::failed(const std::string& id, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    TimePoint time = now();
    Pair pair{id, address};
    // The pair and address counts are updated even for a pair that has logged in.
    bool began = fail(byPair, pair, loginFailuresBeforeLock, time);
    // Each call is placed before `|| began`, so it always runs; the result reports whether any of
    // the counts began a lock.
    began = failSpread(byAddress, address, id, addressIdsBeforeLock, time) || began;
    if (!trusted(pair)) {
        began = failSpread(byId, id, address, idAddressesBeforeLock, time) || began;
    }
    return began;
}

void LoginGuard::succeeded(const std::string& id, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    Pair pair{id, address};
    byPair.entries.erase(pair);
    // Bounds the logged-in pairs: a new pair in a full map replaces the one with the oldest login
    // time.
    if (loggedInFrom.size() >= loginGuardCapacity && !trusted(pair)) {
        auto oldest = std::min_element(loggedInFrom.begin(), loggedInFrom.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        loggedInFrom.erase(oldest);
    }
    // Only the pair's count is cleared; the address and id counts keep their failures.
    loggedInFrom[pair] = now();
}

void LoginGuard::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    // Assigning a new Table also resets noRoomUntil.
    byPair = {};
    byAddress = {};
    byId = {};
    loggedInFrom.clear();
}
