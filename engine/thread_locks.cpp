/*
 * Reports whether the calling thread's context on db holds a read or write lock.
 */
#include "engine/thread_locks.h"

#include "engine/database.h"

bool dbHoldsReadLock(const dbDatabase& db) {
    const dbDatabaseThreadContext* context = db.getThreadContext();
    return context != nullptr && context->state.holdsReadOrWrite();
}
