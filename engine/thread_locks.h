// What the calling thread holds on a database, for the layers above that must not ask
// again for a lock they already hold.
#pragma once

class dbDatabase;

// The calling thread holds the shared or the exclusive lock on db: it sees a committed
// state that only it may change (false while it is not attached).
bool dbHoldsReadLock(const dbDatabase& db);
