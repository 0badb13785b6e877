#include "server/login_guard.h"

#include <algorithm>

LoginGuard loginGuard;

bool LoginGuard::locked(const std::map<std::string, Count>& counts, const std::string& key) const {
    auto found = counts.find(key);
    return found != counts.end() && found->second.failures >= loginFailuresBeforeLock &&
           now() < found->second.lockedUntil;
}

bool LoginGuard::mayTry(const std::string& id, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    return !locked(byId, id) && !locked(byAddress, address);
}

void LoginGuard::makeRoom(std::map<std::string, Count>& counts) {
    if (counts.size() < loginGuardCapacity) {
        return;
    }
    auto time = now();
    std::erase_if(counts, [time](const auto& entry) { return entry.second.lockedUntil <= time; });
    if (counts.size() >= loginGuardCapacity) {
        // Every one of them is locked: the lock that ends first goes.
        auto first = std::min_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second.lockedUntil < b.second.lockedUntil;
        });
        counts.erase(first);
    }
}

bool LoginGuard::fail(std::map<std::string, Count>& counts, const std::string& key) {
    if (counts.find(key) == counts.end()) {
        makeRoom(counts);
    }
    Count& count = counts[key];
    count.failures++;
    int over = count.failures - loginFailuresBeforeLock;
    if (over < 0) {
        return false;
    }
    auto delay = over >= 6 ? longestLockDelay : std::min(longestLockDelay, firstLockDelay * (1 << over));
    count.lockedUntil = now() + delay;
    return over == 0;
}

bool LoginGuard::failed(const std::string& id, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    bool idLocked = fail(byId, id);
    bool addressLocked = fail(byAddress, address);
    return idLocked || addressLocked;
}

void LoginGuard::succeeded(const std::string& id, const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex);
    byId.erase(id);
    byAddress.erase(address);
}

void LoginGuard::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    byId.clear();
    byAddress.clear();
}
