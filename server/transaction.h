// The window thread's database work: one transaction per step, committed before any
// dialog is shown, and rolled back when the step leaves early (an engine error), so
// that no lock outlives it and no request waits on a dialog.
#pragma once

#include "records/appdb.h"

class WindowTransaction {
  public:
    explicit WindowTransaction(dbDatabase::dbLockType type = dbDatabase::dbExclusiveLock) {
        appDatabase.startTransaction(type);
    }
    ~WindowTransaction() {
        if (!done) {
            try {
                appDatabase.rollback();
            } catch (...) {
                // Already on the way out with an error; the lock is given back anyway.
            }
        }
    }
    WindowTransaction(const WindowTransaction&) = delete;
    WindowTransaction& operator=(const WindowTransaction&) = delete;

    void commit() {
        appDatabase.commit();
        done = true;
    }

  private:
    bool done = false;
};
