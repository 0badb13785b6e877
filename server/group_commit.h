// Commits shared by the requests that finish while another commit flushes.
//
// A request whose change is complete takes a number while it still holds the exclusive
// lock (so the numbers follow the order in which the lock was held), precommits (its
// change stays pending in the working state and the lock goes to the next request) and
// waits until a commit that includes its number is durable. Whoever finds no commit
// running leads the next round: it lets the transactions under way end, takes the
// exclusive lock, reads the highest number taken so far, commits everything pending,
// and wakes the others. Requests that queued for the lock while a round flushed thus
// share the next round's flushes. The server's database overlaps its commits
// (dbDatabase::setOverlappedCommits): once a round's pages are written, the lock goes
// on to the requests that wait for it or come while the round flushes, so the next
// round's changes are made meanwhile; a round still resolves its numbers only once its
// flushes are done.
//
// A round that ends with numbers taken that it did not carry is followed at once by the
// next, led by a thread of the group's own (the committer) that is already awake: a
// waiter woken for it took 90 to 125 microseconds to start leading, a fifth of a round.
// The committer goes on while each round leaves numbers behind, and then sleeps; a waiter
// that finds neither a round running nor the committer called leads one itself, as a
// lone request does. The committer itself wakes every member of the round it ended:
// waking one that woke the others spared the committer about 40 microseconds a round,
// but the members came back later and the server posted less.
//
// Why a round may mark every number up to the one it read: each of them precommitted
// before the round took the lock, so its change lies in what the round commits, unless
// the pending work was dropped since (the generation tells); and since the leader holds
// the lock from reading the number until its commit has switched to the new state (or
// to the end of the undo after a failed commit), no request precommits in between, so
// no later number is committed or undone by it. A later number precommitted while the
// round flushes builds on the round's state: should those flushes fail, the engine fails
// every commit until it has dropped that state with what was precommitted on it (a new
// generation), and the numbers of the old generation fail with the round that resolves
// them.
//
// Commits made elsewhere (a handler moving file bytes, the window thread) make pending
// work durable early; the next round then finds nothing to write and is cheap. But a
// commit that fails undoes everything pending, so every commit of the server goes
// through the group (commitDurably), where a failure is charged to the numbers it took
// with it.
#pragma once

#include "engine/stdtp.h"

#include <sys/types.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class dbDatabase;

class GroupCommit {
  public:
    using Ticket = nat8;

    // What a round does to the database. `lock` takes the exclusive lock; `commit` makes
    // everything pending durable and gives the lock back, or throws, with the lock
    // still held or (when its flushes failed after the lock went on) given back; `undo`
    // then undoes everything pending and gives back a lock still held. `generation`
    // (under the lock) counts the times the pending work was dropped without a commit
    // or undo of the group's (dbDatabase::viewGenerations); none: 0.
    struct Steps {
        std::function<void()> lock;
        std::function<void()> commit;
        std::function<void()> undo;
        std::function<nat8()> generation;
    };

    explicit GroupCommit(Steps steps);
    // Ends the committer, which must be idle: every number taken has been waited for.
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // The number of a change that is complete, taken under the exclusive lock right
    // before the change is precommitted (the steps' generation then); its holder then
    // waits for it. A round whose generation is another did not carry the change: it
    // was dropped meanwhile, and its holder fails.
    Ticket take(nat8 generation = 0);
    // The highest number taken: a lock taken before now may have seen changes up to it.
    Ticket lastTaken() const;
    // Returns once the change numbered `ticket` (taken by the calling thread) is durable,
    // leading rounds while none runs. The calling thread holds no lock. Throws (a copy
    // for each member) the failure of the commit whose round held the ticket, or what
    // the round that this thread led threw before it had the lock: that round resolved
    // nothing, and the next waiter leads another, so that no waiter is left behind when
    // the database closes.
    void waitUntilDurable(Ticket ticket);
    // The calling thread begins a request: whatever a round that fails from now on
    // undoes, the request's lock may have seen (RequestUnderWay). Once it ends, a round
    // that fails concerns the thread no more.
    void requestBegins();
    void requestEnds();
    // The same for changes that the calling thread only saw: returns once every number
    // up to `ticket` is durable or undone by a failed commit. Throws (a copy of) the
    // failure of a round that failed since the calling thread's request began, since its
    // reply could show what that round undid.
    void waitUntilSettled(Ticket ticket);

    // The calling thread begins a transaction that may change, with nothing but the
    // lock to wait for (its request read whole), and ends it: complete, committed or
    // undone. A leader lets the transactions under way when it comes end before it takes
    // the lock, so that they share its round: one that queued behind it would take the
    // lock once the round's pages are written and wait for a round of its own. A thread
    // that waits for the group ends its own first. Those that begin while a leader waits
    // are not waited for, so that a stream of them cannot hold its round back.
    void changeBegins();
    void changeEnds();

  private:
    struct FailedRound {
        Ticket first;
        Ticket last;
        std::exception_ptr failure;
    };
    void wait(Ticket ticket, bool member);
    // Runs one round and records its outcome, the mutex held (by `lock`) on entry and on
    // return; rethrows what the round threw before it had the lock, having woken a waiter
    // to lead the next.
    void runRound(std::unique_lock<std::mutex>& lock);
    // Leads one round (the mutex not held): the highest number it resolved, and the
    // failure of its commit, if any.
    Ticket leadRound(std::exception_ptr& failure, nat8& generation);
    // Has the committer lead the next round (under the mutex); false if it cannot run in
    // this process, and a waiter must.
    bool callCommitter();
    // The committer's life: rounds back to back while numbers are left, then sleep.
    void commitRounds();
    // The failure of the round that held the ticket, if it failed.
    std::exception_ptr failureOf(Ticket ticket) const;

    Steps steps;
    mutable std::mutex mutex;
    // A thread waiting for a number (its own or one its lock saw), or for a round to
    // lead. Each is woken on its own: the members of a round when it ends, and one
    // other when a waiter must lead the next. Waiters of later rounds sleep on (waking
    // every waiter at once made them queue for the mutex, the next round's leader
    // behind them).
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;   // since it went to sleep; under the mutex
    };
    // Sleeps until woken (the mutex held by `lock`).
    void awaitWake(std::unique_lock<std::mutex>& lock, Ticket ticket);
    // Wakes those waiting for a number resolved.
    void wakeResolved();
    // Wakes the first waiting for a number not yet resolved, to lead the next round.
    void wakeALeader();
    std::multimap<Ticket, Sleeper*> sleepers;
    Ticket taken = 0;       // the highest number given out
    Ticket resolved = 0;    // every number up to it is durable or failed
    bool leading = false;   // a round runs
    // The committer, started when first called, and the process it was started in (a
    // child made by fork has none).
    std::unique_ptr<std::thread> committer;
    pid_t committerProcess = 0;
    std::thread::id committerId;
    bool committerCalled = false;   // it is to lead the next round
    bool stopping = false;
    std::condition_variable committerWanted;
    size_t open = 0;        // numbers taken whose holders have not yet learnt the outcome
    nat8 changesBegun = 0;
    nat8 changesEnded = 0;
    std::condition_variable changeEnded;
    // Kept while numbers are open, so that every member of a failed round learns of it
    // however late it asks.
    std::vector<FailedRound> failedRounds;
    // The generation of each number taken whose holder has not learnt the outcome, and
    // those that a round resolved without carrying their change.
    std::map<Ticket, nat8> generations;
    std::set<Ticket> dropped;
    // Every round that failed so far, and the failure of the last.
    nat8 roundsFailed = 0;
    std::exception_ptr lastFailure;
};

// A transaction that may change, under way while the object lives (changeBegins).
class ChangeUnderWay {
  public:
    explicit ChangeUnderWay(GroupCommit& commits) : commits(commits) { commits.changeBegins(); }
    ~ChangeUnderWay() { commits.changeEnds(); }
    ChangeUnderWay(const ChangeUnderWay&) = delete;
    ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;

  private:
    GroupCommit& commits;
};

// A request under way on the calling thread while the object lives (requestBegins).
class RequestUnderWay {
  public:
    explicit RequestUnderWay(GroupCommit& commits) : commits(commits) { commits.requestBegins(); }
    ~RequestUnderWay() { commits.requestEnds(); }
    RequestUnderWay(const RequestUnderWay&) = delete;
    RequestUnderWay& operator=(const RequestUnderWay&) = delete;

  private:
    GroupCommit& commits;
};

// Says once in the log (and so in the server window) that the database stopped taking
// changes after a failed flush, and why; says it again after a stop of a later open.
void reportChangesStopped(const dbDatabase& database);

// The steps of a round on a database.
GroupCommit::Steps roundsOn(dbDatabase& database);

// The group commit of appDatabase.
extern GroupCommit appCommits;

// Ends the calling thread's transaction durably, in place of the database's commit: what
// it changed under the exclusive lock joins the next round of `commits`; a thread that
// holds no exclusive lock changed nothing of its own and waits for what its lock may have
// seen. Durable on return; a failed commit throws, its changes undone and no lock held.
void commitDurably(dbDatabase& database, GroupCommit& commits);
