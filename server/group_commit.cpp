#include "server/group_commit.h"

#include "engine/exception.h"
#include "engine/database.h"
#include "records/appdb.h"
#include "server/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// Every member throws a copy of its own, made under the mutex: an engine exception
// builds its text the first time it is asked, and the round's object goes with the
// last member, which two threads must not do on one object at once.
std::exception_ptr ownCopyOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const dbException& e) {
        return std::make_exception_ptr(dbException(e));
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

GroupCommit::GroupCommit(Steps steps) : steps(std::move(steps)) {}

GroupCommit::~GroupCommit() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
        committerWanted.notify_all();
    }
    if (committer != nullptr) {
        if (committerProcess == getpid()) {
            committer->join();
        } else {
            (void)committer.release();   // the parent's thread, not this process's
        }
    }
}

GroupCommit::Ticket GroupCommit::take(nat8 generation) {
    std::lock_guard<std::mutex> guard(mutex);
    open += 1;
    generations[++taken] = generation;
    return taken;
}

GroupCommit::Ticket GroupCommit::lastTaken() const {
    std::lock_guard<std::mutex> guard(mutex);
    return taken;
}

void GroupCommit::waitUntilDurable(Ticket ticket) { wait(ticket, true); }

void GroupCommit::waitUntilSettled(Ticket ticket) { wait(ticket, false); }

namespace {

// The group whose change the calling thread has under way, if any.
thread_local const GroupCommit* changeUnderWay = nullptr;

// The group of the calling thread's request, and how many of its rounds had failed
// when the request began.
struct RequestStart {
    const GroupCommit* group = nullptr;
    nat8 roundsFailed = 0;
};
thread_local RequestStart requestStart;

}  // namespace

void GroupCommit::changeBegins() {
    if (changeUnderWay == this) {
        return;
    }
    changeUnderWay = this;
    std::lock_guard<std::mutex> guard(mutex);
    changesBegun += 1;
}

void GroupCommit::requestBegins() {
    std::lock_guard<std::mutex> guard(mutex);
    requestStart = {this, roundsFailed};
}

void GroupCommit::requestEnds() {
    if (requestStart.group == this) {
        requestStart = {};
    }
}

void GroupCommit::changeEnds() {
    if (changeUnderWay != this) {
        return;
    }
    changeUnderWay = nullptr;
    std::lock_guard<std::mutex> guard(mutex);
    changesEnded += 1;
    changeEnded.notify_all();
}

void GroupCommit::wait(Ticket ticket, bool member) {
    changeEnds();   // a leader would wait for it, and it for the leader
    std::unique_lock<std::mutex> lock(mutex);
    auto leave = [&] {
        if (member) {
            generations.erase(ticket);
            dropped.erase(ticket);
            if (--open == 0) {
                failedRounds.clear();
            }
        }
    };
    while (resolved < ticket) {
        if (leading || committerCalled) {
            awaitWake(lock, ticket);
            continue;
        }
        try {
            runRound(lock);
        } catch (...) {
            leave();
            throw;
        }
    }
    std::exception_ptr failure = member ? failureOf(ticket) : nullptr;
    if (member && failure == nullptr && dropped.count(ticket) != 0) {
        failure = std::make_exception_ptr(
            dbException(dbDatabase::FileError, "the change was dropped before a commit carried it"));
    }
    if (!member && requestStart.group == this && roundsFailed > requestStart.roundsFailed) {
        // Perhaps a round this thread's lock never saw, but only a failing disk makes a
        // round fail, and a read that fails then loses nothing.
        failure = lastFailure;
    }
    if (failure != nullptr) {
        failure = ownCopyOf(failure);
    }
    leave();
    lock.unlock();
    if (failure != nullptr) {
        std::rethrow_exception(failure);
    }
}

void GroupCommit::runRound(std::unique_lock<std::mutex>& lock) {
    leading = true;
    nat8 underWay = changesBegun;
    changeEnded.wait(lock, [&] { return changesEnded >= underWay; });
    lock.unlock();
    std::exception_ptr failure;
    Ticket last = 0;
    nat8 generation = 0;
    try {
        last = leadRound(failure, generation);
    } catch (...) {
        lock.lock();
        leading = false;
        wakeALeader();
        throw;
    }
    lock.lock();
    leading = false;
    if (failure != nullptr && last > resolved) {
        failedRounds.push_back({resolved + 1, last, failure});
    }
    if (failure != nullptr) {
        roundsFailed += 1;
        lastFailure = failure;
    } else {
        for (auto t = generations.upper_bound(resolved); t != generations.end() && t->first <= last; ++t) {
            if (t->second != generation) {
                dropped.insert(t->first);
            }
        }
    }
    resolved = std::max(resolved, last);
    wakeResolved();
    bool byCommitter = std::this_thread::get_id() == committerId;
    bool committerLeadsNext = taken > resolved && (byCommitter || callCommitter());
    if (!committerLeadsNext) {
        wakeALeader();
    }
}

void GroupCommit::awaitWake(std::unique_lock<std::mutex>& lock, Ticket ticket) {
    thread_local Sleeper self;
    self.woken = false;
    auto place = sleepers.emplace(ticket, &self);
    self.wake.wait(lock);
    sleepers.erase(place);
}

void GroupCommit::wakeResolved() {
    for (auto s = sleepers.begin(); s != sleepers.end() && s->first <= resolved; ++s) {
        if (!s->second->woken) {
            s->second->woken = true;
            s->second->wake.notify_one();
        }
    }
}

void GroupCommit::wakeALeader() {
    for (auto s = sleepers.upper_bound(resolved); s != sleepers.end(); ++s) {
        if (!s->second->woken) {
            s->second->woken = true;
            s->second->wake.notify_one();
            return;
        }
    }
}

bool GroupCommit::callCommitter() {
    if (stopping) {
        return false;
    }
    if (committer == nullptr) {
        try {
            committer = std::make_unique<std::thread>([this] { commitRounds(); });
        } catch (const std::system_error&) {
            return false;
        }
        committerProcess = getpid();
        committerId = committer->get_id();
    } else if (committerProcess != getpid()) {
        return false;
    }
    committerCalled = true;
    committerWanted.notify_one();
    return true;
}

void GroupCommit::commitRounds() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        committerWanted.wait(lock, [this] { return committerCalled || stopping; });
        if (stopping) {
            return;
        }
        committerCalled = false;
        // Nobody else leads while it is called, and from here on it holds the mutex
        // until its round has begun, and again from one round's end to the next's start.
        try {
            while (taken > resolved) {
                runRound(lock);
            }
        } catch (...) {
            // The round never had the lock (the database closing, say): its numbers are
            // left to their waiters, each leading in turn, as they would without it.
        }
    }
}

GroupCommit::Ticket GroupCommit::leadRound(std::exception_ptr& failure, nat8& generation) {
    steps.lock();
    // From here until the commit has switched (or to the end of the undo) nobody else
    // holds the lock, so nothing precommits: the round carries exactly the numbers
    // taken so far, those of its generation.
    Ticket last;
    {
        std::lock_guard<std::mutex> guard(mutex);
        last = taken;
    }
    generation = steps.generation ? steps.generation() : 0;
    try {
        steps.commit();
    } catch (...) {
        failure = std::current_exception();
        try {
            steps.undo();
        } catch (...) {
            // Its members fail all the same. Should the undo have left their changes
            // pending, a later commit may keep them, as a crash between a commit and
            // its reply would.
        }
    }
    return last;
}

std::exception_ptr GroupCommit::failureOf(Ticket ticket) const {
    for (const FailedRound& round : failedRounds) {
        if (round.first <= ticket && ticket <= round.last) {
            return round.failure;
        }
    }
    return nullptr;
}

void reportChangesStopped(const dbDatabase& database) {
    static std::atomic<bool> reported{false};
    int error = database.changesStopped();
    if (error == 0) {
        if (reported.load(std::memory_order_relaxed)) {
            reported = false;
        }
    } else if (!reported.exchange(true)) {
        char buf[257];
        serverLog(std::string("资料库已停止接受更改: 写入磁碟失败 (") + strerror_r(error, buf, sizeof buf) +
                  "). 已回覆的找换都已储存. 请检查磁碟后重新启动伺服器; 没有收到回覆的找换, 请在重新启动后在列表中查看, "
                  "再决定是否重新输入.");
    }
}

GroupCommit::Steps roundsOn(dbDatabase& database) {
    return {
        [&database] {
            if (!database.startTransaction(dbDatabase::dbExclusiveLock)) {
                throw dbException(dbDatabase::DatabaseOpenError, "the database file cannot be mapped");
            }
        },
        [&database] {
            try {
                database.commit();
            } catch (...) {
                reportChangesStopped(database);
                throw;
            }
            reportChangesStopped(database);
        },
        [&database] { database.rollback(); },
        [&database] { return database.viewGenerations(); },
    };
}

GroupCommit appCommits(roundsOn(appDatabase));

void commitDurably(dbDatabase& database, GroupCommit& commits) {
    const dbDatabaseThreadContext* context = database.getThreadContext();
    if (context != nullptr && context->state.holdsExclusive()) {
        GroupCommit::Ticket ticket = commits.take(database.viewGenerations());
        database.precommit();
        commits.waitUntilDurable(ticket);
    } else {
        GroupCommit::Ticket seen = commits.lastTaken();
        database.precommit();
        commits.waitUntilSettled(seen);
    }
}
