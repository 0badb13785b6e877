// The lock against password guessing: after loginFailuresBeforeLock wrong passwords
// for one id, or from one address, every further attempt for that id (or from that
// address) is refused for a while, even one with the right password, so that guessing
// costs time instead of a fraction of a second per thousand tries. The while starts at
// firstLockDelay and doubles with every further failure up to longestLockDelay. A login
// that is accepted clears what its id and its address had gathered.
//
// The guard is used by the login handler under its own mutex; the clock is a seam for
// the tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

constexpr int loginFailuresBeforeLock = 5;
constexpr std::chrono::seconds firstLockDelay{1};
constexpr std::chrono::seconds longestLockDelay{60};
// Ids and addresses remembered at most; the ones not locked go first when it is full.
constexpr size_t loginGuardCapacity = 4096;

class LoginGuard {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LoginGuard(Clock clock = std::chrono::steady_clock::now) : now(std::move(clock)) {}

    // Whether an attempt for the id from the address may be checked now.
    bool mayTry(const std::string& id, const std::string& address);
    // A wrong password (or an unknown id). True when this failure began a lock of the
    // id or of the address (the moment to log it).
    bool failed(const std::string& id, const std::string& address);
    // An accepted login.
    void succeeded(const std::string& id, const std::string& address);
    // Forgets every failure (a new serving run starts afresh).
    void clear();

  private:
    struct Count {
        int failures = 0;
        std::chrono::steady_clock::time_point lockedUntil{};
    };
    // True when the failure locked the key.
    bool fail(std::map<std::string, Count>& counts, const std::string& key);
    void makeRoom(std::map<std::string, Count>& counts);
    bool locked(const std::map<std::string, Count>& counts, const std::string& key) const;

    Clock now;
    std::mutex mutex;
    std::map<std::string, Count> byId;
    std::map<std::string, Count> byAddress;
};

// The server's one guard.
extern LoginGuard loginGuard;
