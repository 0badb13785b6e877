// The group commit over a stand-in database: a mutex for the exclusive lock, and lists
// of the changes pending and made durable.
#include "server/group_commit.h"

#include "engine/database.h"
#include "engine/exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A gate that threads wait at until it opens.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> guard(mutex);
        opened = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return opened; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

struct FakeDatabase {
    std::mutex exclusive;
    std::vector<int> pending;        // under `exclusive`
    std::vector<int> durable;        // under `exclusive`
    int rounds = 0;                  // commits, under `exclusive`
    int failures = 0;                // commits still to fail, under `exclusive`
    Gate* commitEntered = nullptr;   // opened by a commit, when set
    Gate* commitGate = nullptr;      // a commit then waits at it, when set
    Gate* lockGate = nullptr;        // the lock waits at it and then fails, when set
    GroupCommit commits{{
        [this] {
            if (lockGate != nullptr) {
                lockGate->wait();
                throw dbException(dbDatabaseClosing);
            }
            exclusive.lock();
            lockedBy.push_back(std::this_thread::get_id());
        },
        [this] {
            if (commitEntered != nullptr) commitEntered->open();
            if (commitGate != nullptr) commitGate->wait();
            if (failures > 0) {
                failures -= 1;
                throw dbException(dbDatabase::FileError, "Failed to flush database file", 5);
            }
            durable.insert(durable.end(), pending.begin(), pending.end());
            pending.clear();
            rounds += 1;
            exclusive.unlock();
            // What an overlapped commit does once the lock has gone on (its flushes).
            if (afterUnlock) {
                std::function<void()> hook = std::move(afterUnlock);
                afterUnlock = nullptr;
                hook();
            }
        },
        [this] {
            pending.clear();
            exclusive.unlock();
        },
        [this] { return generation; },
    }};
    nat8 generation = 0;             // under `exclusive`
    std::vector<std::thread::id> lockedBy;   // the thread of each lock, under `exclusive`
    std::function<void()> afterUnlock;       // run once by the next commit, when set

    // A request's change, precommitted: its number.
    GroupCommit::Ticket change(int value) {
        std::lock_guard<std::mutex> guard(exclusive);
        pending.push_back(value);
        return commits.take(generation);
    }
    // What is pending dropped without the group's knowing (as the database drops its
    // view after failed flushes that no round of the group made).
    void drop() {
        std::lock_guard<std::mutex> guard(exclusive);
        pending.clear();
        generation += 1;
    }
    bool isDurable(int value) {
        std::lock_guard<std::mutex> guard(exclusive);
        return std::find(durable.begin(), durable.end(), value) != durable.end();
    }
};

// The error code a wait threw, 0 when it returned.
int outcomeOf(GroupCommit& commits, GroupCommit::Ticket ticket) {
    try {
        commits.waitUntilDurable(ticket);
        return 0;
    } catch (const dbException& e) {
        return e.getErrCode();
    }
}

TEST(GroupCommit, EveryChangeIsDurableWhenItsWaitReturns) {
    FakeDatabase db;
    std::vector<std::thread> threads;
    std::vector<int> late;
    std::mutex lateMutex;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                int value = t * 100 + i;
                db.commits.waitUntilDurable(db.change(value));
                if (!db.isDurable(value)) {
                    std::lock_guard<std::mutex> guard(lateMutex);
                    late.push_back(value);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(db.durable.size(), 400u);
    EXPECT_LE(db.rounds, 400);
}

// Changes precommitted before a round took the lock all go in that one round.
TEST(GroupCommit, ARoundCarriesEveryChangeNumberedBeforeItsLock) {
    FakeDatabase db;
    std::vector<GroupCommit::Ticket> tickets;
    for (int i = 0; i < 5; i++) tickets.push_back(db.change(i));
    std::vector<std::thread> threads;
    for (GroupCommit::Ticket ticket : tickets) {
        threads.emplace_back([&db, ticket] { db.commits.waitUntilDurable(ticket); });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(db.rounds, 1);
    EXPECT_EQ(db.durable, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A failed commit fails the changes of its round and only them: a change that queued for
// the lock while that round flushed is committed by the next one. A request that only
// saw the failed changes fails too (its reply could show them); one that began after
// the failure does not.
TEST(GroupCommit, AFailedRoundFailsExactlyItsMembersAndItsReaders) {
    FakeDatabase db;
    Gate entered, flushing;
    db.commitEntered = &entered;
    db.commitGate = &flushing;
    db.failures = 1;
    // A request of this thread that ended before the round failed.
    { RequestUnderWay ended(db.commits); }
    GroupCommit::Ticket first = db.change(1);
    GroupCommit::Ticket second = db.change(2);
    int firstOutcome = -1, secondOutcome = -1, laterOutcome = -1;
    std::thread leader([&] { firstOutcome = outcomeOf(db.commits, first); });
    std::thread member([&] { secondOutcome = outcomeOf(db.commits, second); });
    int readerOutcome = -1;
    Gate readerBegan;
    std::thread reader([&] {
        RequestUnderWay request(db.commits);
        readerBegan.open();
        readerOutcome = 0;
        try {
            db.commits.waitUntilSettled(second);
        } catch (const dbException& e) {
            readerOutcome = e.getErrCode();
        }
    });
    readerBegan.wait();
    entered.wait();
    std::thread later([&] {
        GroupCommit::Ticket ticket = db.change(3);   // waits for the lock of the failing round
        laterOutcome = outcomeOf(db.commits, ticket);
    });
    flushing.open();
    for (std::thread* t : {&leader, &member, &reader, &later}) t->join();
    EXPECT_EQ(firstOutcome, dbDatabase::FileError);
    EXPECT_EQ(secondOutcome, dbDatabase::FileError);
    EXPECT_EQ(readerOutcome, dbDatabase::FileError);
    EXPECT_EQ(laterOutcome, 0);
    EXPECT_EQ(db.durable, std::vector<int>{3});
    EXPECT_TRUE(db.pending.empty());
    EXPECT_NO_THROW(db.commits.waitUntilSettled(db.commits.lastTaken()));
    RequestUnderWay afterwards(db.commits);
    EXPECT_NO_THROW(db.commits.waitUntilSettled(db.commits.lastTaken()));
}

// Pending work dropped without a round of the group (the database gave its view up after
// failed flushes): the next round commits what came after, and the changes it no longer
// carries fail instead of passing for durable.
TEST(GroupCommit, AChangeDroppedBeforeItsRoundFailsAndTheRestOfTheRoundHolds) {
    FakeDatabase db;
    GroupCommit::Ticket lost = db.change(1);
    db.drop();
    GroupCommit::Ticket kept = db.change(2);
    int lostOutcome = -1, keptOutcome = -1;
    std::thread first([&] { lostOutcome = outcomeOf(db.commits, lost); });
    std::thread second([&] { keptOutcome = outcomeOf(db.commits, kept); });
    first.join();
    second.join();
    EXPECT_EQ(lostOutcome, dbDatabase::FileError);
    EXPECT_EQ(keptOutcome, 0);
    EXPECT_EQ(db.durable, std::vector<int>{2});
    EXPECT_EQ(outcomeOf(db.commits, db.change(3)), 0);
}

// When the database closes under a round that waits for the lock, every waiter leads in
// turn and fails; none is left waiting, and what was pending is committed by the next
// round that gets the lock.
TEST(GroupCommit, ClosingTheDatabaseLeavesNoWaiterBehind) {
    FakeDatabase db;
    std::vector<GroupCommit::Ticket> tickets;
    for (int i = 0; i < 3; i++) tickets.push_back(db.change(i));
    Gate closing;
    db.lockGate = &closing;
    std::vector<int> outcomes(tickets.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < tickets.size(); i++) {
        threads.emplace_back([&, i] { outcomes[i] = outcomeOf(db.commits, tickets[i]); });
    }
    closing.open();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(outcomes, std::vector<int>(tickets.size(), dbDatabaseClosing));

    db.lockGate = nullptr;
    EXPECT_EQ(outcomeOf(db.commits, db.change(3)), 0);
    EXPECT_EQ(db.durable, (std::vector<int>{0, 1, 2, 3}));
}

// A leader lets the changes under way when it came finish first, so that they share its
// round instead of queueing behind its commit for a round of their own.
TEST(GroupCommit, ALeaderLetsTheChangesUnderWayJoinItsRound) {
    FakeDatabase db;
    // A request of this thread that ended before the round failed.
    { RequestUnderWay ended(db.commits); }
    GroupCommit::Ticket first = db.change(1);
    db.commits.changeBegins();
    std::thread leader([&] { db.commits.waitUntilDurable(first); });
    GroupCommit::Ticket second = db.change(2);
    db.commits.changeEnds();
    leader.join();
    EXPECT_EQ(db.rounds, 1);
    EXPECT_TRUE(db.isDurable(2));
    db.commits.waitUntilDurable(second);
    EXPECT_EQ(db.rounds, 1);
}

// A round that ends with a change it did not carry (taken while it flushed) is followed
// at once by the next, led by the group's own thread instead of one woken among the
// waiters. Should that thread not get the lock (the database closing), the change is left
// to its waiter, which leads and fails in turn, and the next change commits as usual.
TEST(GroupCommit, ARoundThatLeavesAChangeBehindIsFollowedByTheGroupsOwnThread) {
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closing" : "open");
        FakeDatabase db;
        Gate closed, taken;
        GroupCommit::Ticket second = 0;
        db.afterUnlock = [&] {
            second = db.change(2);
            if (closing) db.lockGate = &closed;
            taken.open();
        };
        GroupCommit::Ticket first = db.change(1);
        std::thread::id leaderId, waiterId;
        int firstOutcome = -1, secondOutcome = -1;
        std::thread leader([&] {
            leaderId = std::this_thread::get_id();
            firstOutcome = outcomeOf(db.commits, first);
        });
        taken.wait();
        std::thread waiter([&] {
            waiterId = std::this_thread::get_id();
            secondOutcome = outcomeOf(db.commits, second);
        });
        closed.open();
        waiter.join();
        leader.join();
        EXPECT_EQ(firstOutcome, 0);
        if (closing) {
            EXPECT_EQ(secondOutcome, dbDatabaseClosing);
            db.lockGate = nullptr;
            EXPECT_EQ(outcomeOf(db.commits, db.change(3)), 0);
            EXPECT_EQ(db.durable, (std::vector<int>{1, 2, 3}));
            EXPECT_EQ(db.lockedBy.back(), std::this_thread::get_id());
        } else {
            EXPECT_EQ(secondOutcome, 0);
            EXPECT_EQ(db.durable, (std::vector<int>{1, 2}));
            ASSERT_EQ(db.lockedBy.size(), 2u);
            EXPECT_EQ(db.lockedBy[0], leaderId);
            EXPECT_NE(db.lockedBy[1], leaderId);
            EXPECT_NE(db.lockedBy[1], waiterId);
        }
    }
}

}  // namespace
