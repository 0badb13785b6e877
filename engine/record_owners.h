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
// the chains.
#pragma once

#include "engine/stdtp.h"

#include <shared_mutex>
#include <utility>
#include <vector>

class dbDatabase;
class dbDatabaseThreadContext;

class dbRecordOwners {
  public:
    // The definition row oid of the table that a live record belongs to, or 0.
    oid_t ownerOf(dbDatabase* db, oid_t oid);
    // Records a change of the running write transaction (tableId 0: removed).
    void assign(dbDatabase* db, oid_t oid, oid_t tableId);
    // Notes that the running write transaction changes records, so that its end is
    // recognised without a rebuild.
    void noteWrite(dbDatabase* db);
    // Drops everything (the database was closed or opened again).
    void forget();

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
};
