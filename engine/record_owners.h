// Which table each live record belongs to, kept per process.
//
// A stored record does not name its table, and an oid that comes from outside (a
// request, a reference field of a damaged or hostile file) may name a record of
// another table. Fetch, update and remove check the owner here, so that such an oid
// is "not found" instead of unlinking a record from the wrong chain.
//
// The map is built lazily from the table chains and kept current by insert, remove
// and deleteTable. It reflects the state that the shared commit counter and precommit
// count name (a precommit shows its changes to every lock without a commit). Changes
// of a running write transaction are remembered; when the transaction has ended, the
// counter and the header's root tell how: one commit later with the root switched
// means committed (the changes stay), one later with the root unchanged means rolled
// back (the changes are undone). Anything else (another process committed, a
// precommit, a transaction that began over precommitted work) rebuilds the map from
// the chains; except that with savepoints the engine tells the map of this process's
// precommits, rollbacks to a savepoint and the commit of precommitted work, which it
// then follows.
//
// The map also tells which records changed from one state to the next (changesSince):
// every record that a transaction of this process inserted, updated, removed or
// changed through an inverse reference, one step per commit or rollback that the
// map followed without a rebuild. A rebuild starts the steps anew, since what
// happened before it (another process's commit, a precommit) is not known here.
#pragma once

#include "engine/stdtp.h"

#include <deque>
#include <shared_mutex>
#include <utility>
#include <vector>

class dbDatabase;
class dbDatabaseThreadContext;
struct dbChangePosition;

class dbRecordOwners {
  public:
    // The definition row oid of the table that a live record belongs to, or 0.
    oid_t ownerOf(dbDatabase* db, oid_t oid);
    // Records a change of the running write transaction (tableId 0: removed).
    void assign(dbDatabase* db, oid_t oid, oid_t tableId);
    // Records that the running write transaction changed a record's content.
    void noteChanged(dbDatabase* db, oid_t oid);
    // Drops everything (the database was closed or opened again).
    void forget();
    // With savepoints, this process's write transactions end in ways the counters do not
    // tell apart, so the engine says how: the writer `ctx` precommitted, making the
    // precommit count `precommits`; it rolled back to its savepoint; a commit carries
    // the `precommits` pending, raising the counter to `counter` and switching to `root`.
    void followPrecommit(dbDatabase* db, const dbDatabaseThreadContext* ctx, nat4 precommits);
    void rollBackToSavepoint(const dbDatabaseThreadContext* ctx);
    void followCommit(dbDatabase* db, nat4 precommits, nat4 counter, int4 root);

    // What changed between the state of commit counter `from` and the state that the
    // calling thread's lock shows (its own uncommitted changes included): false when
    // this process cannot tell (a step it did not follow lies between, or work that
    // another opener precommitted is pending); else the oids, once or more each.
    bool changesSince(dbDatabase* db, const dbChangePosition& from, std::vector<oid_t>& changed);
    // The committed state the lock shows, for a later changesSince.
    dbChangePosition position(dbDatabase* db);

  private:
    bool isCurrent(dbDatabase* db) const;
    void resolve(dbDatabase* db);
    void rebuild(dbDatabase* db);
    void noteWriteLocked(dbDatabase* db);
    // The map's entry for an oid, 0 for one beyond its end.
    oid_t ownerInMap(oid_t oid) const;

    std::shared_mutex mutex;
    std::vector<oid_t> owner;
    bool built = false;
    nat4 counter = 0;          // commit counter the map reflects
    nat4 precommits = 0;       // precommit count the map reflects
    int4 root = 0;             // header root at that moment
    // The running write transaction that changed the map, and what it changed.
    const dbDatabaseThreadContext* writer = nullptr;
    nat4 writerCounter = 0;
    nat4 writerPrecommits = 0;
    int4 writerRoot = 0;
    std::vector<std::pair<oid_t, oid_t>> undo;   // (oid, previous owner)
    std::vector<oid_t> changed;                  // records whose content it changed
    // Records changed by the precommits followed since `counter` (and by transactions
    // rolled back to their savepoints since: a superset never misleads a cache).
    std::vector<oid_t> pendingChanged;

    // The steps followed since the last rebuild, the last one ending at `counter`:
    // the records changed from one state to the next. Kept within bounds by dropping
    // the oldest.
    static constexpr size_t maxSteps = 4096;
    static constexpr size_t maxStepOids = 1 << 20;
    nat8 generation = 0;       // of this run of the map: 0 until built
    static nat8 nextGeneration();
    std::deque<std::vector<oid_t>> steps;
    size_t stepOids = 0;
    void addStep(std::vector<oid_t>&& oids);
    // The writer's transaction (and the precommits before it) ended as step `oids`, at
    // commit counter `newCounter` with root `newRoot`.
    void endStep(std::vector<oid_t>&& oids, nat4 newCounter, int4 newRoot);
};
