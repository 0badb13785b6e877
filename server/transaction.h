// One step of database work on appDatabase, a request's or one of the window thread's:
// the transaction begins with the object and rolls back when the object goes out of
// scope (an engine error, a refusal) unless it was committed or kept, so that no lock
// outlives the step.
#pragma once

#include "records/appdb.h"
#include "server/group_commit.h"

class ScopedTransaction {
  public:
    explicit ScopedTransaction(dbDatabase::dbLockType type = dbDatabase::dbExclusiveLock) {
        appDatabase.startTransaction(type);
    }
    ~ScopedTransaction() {
        if (!done) {
            try {
                appDatabase.rollback();
            } catch (...) {
                // Already on the way out with an error; the lock is given back anyway
                // (the request loop also rolls back after a handler).
            }
        }
    }
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;

    // Commits at once (together with what other requests precommitted); what is changed
    // after it is left to whoever commits next (a request's: the request loop).
    void commit() {
        commitDurably(appDatabase, appCommits);
        done = true;
    }
    // The change is complete and someone else commits it (a request's: the request
    // loop, after the handler returns and before the reply leaves).
    void keep() { done = true; }

  private:
    bool done = false;
};
