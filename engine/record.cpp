// Storing records: insert, update, remove and delete a whole table, keeping the
// table chains, the hash and T-tree indexes and the inverse references in step.
//
// Record invariants (kept here, checked by `tivdb check`):
//  R1. A table's records form one chain from the definition row's firstRow to its
//      lastRow through the headers' next and prev links; nRows is its length.
//  R2. Every index of a table holds exactly one entry per record of the table.
//  R3. The owner map of this process names, for every live record of a user table,
//      the oid of its table's definition row (engine/record_owners.h).
//
// Every change first packs the new record into a buffer and checks it, so that a
// refused change (a non-finite key) leaves nothing stored.
#include "engine/database.h"
#include "engine/class.h"
#include "engine/cursor.h"
#include "engine/index.h"
#include "engine/record_owners.h"
#include "engine/os.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A record packed into its stored form (header included) in a private buffer.
class PackedRecord {
  public:
    PackedRecord(dbTableDescriptor* table, const void* record) {
        size_t size = table->packedSize(record);
        dbAssert(size >= table->fixedSize && size < dbMaxFileSize);
        bytes.assign(size, 0);
        table->pack(bytes.data(), record, size);
        dbStore(bytes.data(), dbRecord{(int4)size, 0, 0});
    }
    byte* data() { return bytes.data(); }
    const byte* data() const { return bytes.data(); }
    size_t size() const { return bytes.size(); }

  private:
    std::vector<byte> bytes;
};

bool isRealType(int type) { return type == dbField_tpReal4 || type == dbField_tpReal8; }

// A NaN key would break the order of a T-tree (it compares unordered with
// everything) and an infinite one has no place in stored data: both are refused.
void refuseNonFiniteKeys(dbTableDescriptor* table, const byte* rec) {
    auto check = [&](dbFieldDescriptor* fd) {
        if (!isRealType(fd->type)) return;
        double v = fd->type == dbField_tpReal4 ? (double)dbLoad<real4>(rec + fd->storedOffset)
                                               : dbLoad<real8>(rec + fd->storedOffset);
        if (!std::isfinite(v)) {
            std::string msg = "Non-finite value of indexed field ";
            msg += table->name;
            msg += '.';
            msg += fd->longName != nullptr ? fd->longName : fd->name;
            throw dbException(0, msg.c_str());
        }
    };
    for (dbFieldDescriptor* fd = table->hashedFields; fd != nullptr; fd = fd->nextHashedField) check(fd);
    for (dbFieldDescriptor* fd = table->indexedFields; fd != nullptr; fd = fd->nextIndexedField) check(fd);
}

// Whether an indexed field's stored key differs between two stored records. Keys
// compare as the indexes see them (strings by text, everything else by bytes), so
// that the hash bucket of a changed value is always found again.
bool keyChanged(dbFieldDescriptor* fd, const byte* oldRec, const byte* newRec) {
    dbIndexKey key(fd->type, (int)fd->storedSize, fd->comparator, fd->storedOffset);
    size_t n1, n2;
    const byte* k1 = key.keyBytes(oldRec, &n1);
    const byte* k2 = key.keyBytes(newRec, &n2);
    return n1 != n2 || std::memcmp(k1, k2, n1) != 0;
}

// Whether a key of fd is to be kept: every field's when no list is given.
bool wanted(const std::vector<dbFieldDescriptor*>* only, const dbFieldDescriptor* fd) {
    if (only == nullptr) return true;
    for (const dbFieldDescriptor* f : *only) if (f == fd) return true;
    return false;
}

void insertKeys(dbDatabase* db, dbTableDescriptor* table, oid_t oid, size_t nRows,
                const std::vector<dbFieldDescriptor*>* only) {
    for (dbFieldDescriptor* fd = table->hashedFields; fd != nullptr; fd = fd->nextHashedField) {
        if (fd->hashTable != 0 && wanted(only, fd)) {
            db->hashInsert(fd->hashTable, oid, fd->type, (int)fd->storedSize, fd->storedOffset, nRows);
        }
    }
    for (dbFieldDescriptor* fd = table->indexedFields; fd != nullptr; fd = fd->nextIndexedField) {
        if (fd->tTree != 0 && wanted(only, fd)) {
            db->treeInsert(fd->tTree, oid, fd->type, (int)fd->storedSize, fd->comparator, fd->storedOffset);
        }
    }
}

void removeKeys(dbDatabase* db, dbTableDescriptor* table, oid_t oid,
                const std::vector<dbFieldDescriptor*>* only) {
    for (dbFieldDescriptor* fd = table->hashedFields; fd != nullptr; fd = fd->nextHashedField) {
        if (fd->hashTable != 0 && wanted(only, fd)) {
            db->hashRemove(fd->hashTable, oid, fd->type, (int)fd->storedSize, fd->storedOffset);
        }
    }
    for (dbFieldDescriptor* fd = table->indexedFields; fd != nullptr; fd = fd->nextIndexedField) {
        if (fd->tTree != 0 && wanted(only, fd)) {
            db->treeRemove(fd->tTree, oid, fd->type, (int)fd->storedSize, fd->comparator, fd->storedOffset);
        }
    }
}

// The references held by an inverse-reference field of a stored record.
std::vector<oid_t> referencesOf(dbFieldDescriptor* fd, const byte* rec) {
    std::vector<oid_t> refs;
    if (fd->type == dbField_tpReference) {
        oid_t r = dbLoad<oid_t>(rec + fd->storedOffset);
        if (r != 0) refs.push_back(r);
    } else if (fd->type == dbField_tpArray) {
        dbVarying v = dbLoad<dbVarying>(rec + fd->storedOffset);
        for (int4 i = 0; i < v.size; i++) {
            oid_t r = dbLoad<oid_t>(rec + v.offs + i * sizeof(oid_t));
            if (r != 0) refs.push_back(r);
        }
    }
    return refs;
}

// Takes a record that goes away out of the inverse fields of the records it refers to.
void removeInverseReferencesOf(dbDatabase* db, dbTableDescriptor* table, oid_t oid) {
    for (dbFieldDescriptor* fd = table->inverseFields; fd != nullptr; fd = fd->nextInverseField) {
        if (fd->inverseRef == nullptr) continue;
        for (oid_t r : referencesOf(fd, (const byte*)db->getRow(oid))) {
            db->removeInverseReference(fd->inverseRef, r, oid);
        }
    }
}

bool contains(const std::vector<oid_t>& v, oid_t x) {
    for (oid_t y : v) if (y == x) return true;
    return false;
}

}  // namespace

// ---- Object access -------------------------------------------------------------------

dbRecord* dbDatabase::lookupRecord(oid_t oid, dbTableDescriptor* table) const {
    if (oid == 0 || currIndex == nullptr || oid >= currIndexSize) return nullptr;
    offs_t pos = currIndex[oid];
    if ((pos & (dbFreeHandleFlag | dbFlagsMask)) != 0 || pos == 0) return nullptr;
    size_t fileSize = (size_t)(nat4)header->size;
    if ((size_t)pos + sizeof(dbRecord) > fileSize) return nullptr;
    dbRecord* rec = (dbRecord*)(baseAddr + pos);
    if (rec->size < (int4)sizeof(dbRecord) || (size_t)pos + (size_t)rec->size > fileSize) return nullptr;
    if (table != nullptr) {
        if (table->tableId == 0 || owners().ownerOf(const_cast<dbDatabase*>(this), oid) != table->tableId) {
            return nullptr;
        }
    }
    return rec;
}

bool dbDatabase::fetchRecord(dbTableDescriptor* table, oid_t oid, void* record) {
    dbRecord* rec = lookupRecord(oid, table);
    return rec != nullptr && table->fetchIfWellFormed(record, (const byte*)rec);
}

// ---- Table chains ----------------------------------------------------------------------

oid_t dbDatabase::allocateRow(oid_t tableId, size_t size) {
    oid_t oid = allocateIds(1);
    offs_t pos = allocate((offs_t)size);
    setPos(oid, pos | dbRecordKind);
    dbRecord* rec = (dbRecord*)(baseAddr + pos);
    rec->size = (int4)size;
    rec->next = 0;
    dbTable* table = (dbTable*)getRecordForUpdate(tableId);
    oid_t last = (oid_t)table->lastRow;
    rec = (dbRecord*)(baseAddr + (currIndex[oid] & ~dbFlagsMask));
    rec->prev = (int4)last;
    if (last != 0) {
        // The previous last record's next link is written in place, even in a
        // committed copy: rollback and recovery clear such dangling tail links.
        // The link comes from the table row in the file: a damaged one must name a
        // live record, or the write could land anywhere (the header, say).
        dbRecord* tail = (dbRecord*)objectAddress(last);
        markWritten(&tail->next, sizeof tail->next);
        tail->next = (int4)oid;
    } else {
        table->firstRow = (int4)oid;
    }
    table->lastRow = (int4)oid;
    table->nRows += 1;
    return oid;
}

void dbDatabase::freeRow(oid_t tableId, oid_t oid) {
    dbRecord* rec = getRow(oid);
    oid_t next = (oid_t)rec->next;
    oid_t prev = (oid_t)rec->prev;
    ((dbTable*)getRecordForUpdate(tableId))->nRows -= 1;
    if (prev != 0) {
        getRecordForUpdate(prev)->next = (int4)next;
    } else {
        ((dbTable*)getRecordForUpdate(tableId))->firstRow = (int4)next;
    }
    if (next != 0) {
        getRecordForUpdate(next)->prev = (int4)prev;
    } else {
        ((dbTable*)getRecordForUpdate(tableId))->lastRow = (int4)prev;
    }
    freeRecord(oid);
}

// ---- Insert, update, remove -----------------------------------------------------------

void dbDatabase::insert(dbTableDescriptor* table, dbAnyReference* ref, const void* record) {
    dbAssert(opened);
    beginTransaction(dbExclusiveLock);
    dbAssert(table->tableId != 0);
    PackedRecord packed(table, record);
    refuseNonFiniteKeys(table, packed.data());
    markModified();
    oid_t oid = allocateRow(table->tableId, packed.size());
    byte* dst = (byte*)getRow(oid);
    std::memcpy(dst + sizeof(dbRecord), packed.data() + sizeof(dbRecord), packed.size() - sizeof(dbRecord));
    owners().assign(this, oid, table->tableId);
    ref->oid = oid;

    for (dbFieldDescriptor* fd = table->inverseFields; fd != nullptr; fd = fd->nextInverseField) {
        if (fd->inverseRef == nullptr) continue;
        std::vector<oid_t> refs = referencesOf(fd, packed.data());
        for (size_t i = refs.size(); i-- > 0;) {
            insertInverseReference(fd->inverseRef, refs[i], oid);
        }
    }
    size_t nRows = (size_t)((dbTable*)getRow(table->tableId))->nRows;
    insertKeys(this, table, oid, nRows, nullptr);
}

bool dbDatabase::update(oid_t oid, dbTableDescriptor* table, const void* record) {
    dbAssert(opened);
    beginTransaction(dbExclusiveLock);
    if (lookupRecord(oid, table) == nullptr) return false;
    PackedRecord packed(table, record);
    refuseNonFiniteKeys(table, packed.data());
    markModified();
    // Only once the transaction is sure to end with a commit or rollback that raises
    // the counter: the owner map tells its end by that.
    owners().noteChanged(this, oid);

    std::vector<dbFieldDescriptor*> changed;
    {
        const byte* old = (const byte*)getRow(oid);
        auto note = [&](dbFieldDescriptor* fd) {
            for (dbFieldDescriptor* f : changed) if (f == fd) return;
            if (keyChanged(fd, old, packed.data())) changed.push_back(fd);
        };
        for (dbFieldDescriptor* fd = table->hashedFields; fd != nullptr; fd = fd->nextHashedField) note(fd);
        for (dbFieldDescriptor* fd = table->indexedFields; fd != nullptr; fd = fd->nextIndexedField) note(fd);
    }

    if (table->inverseFields != nullptr) {
        oid_t savedUpdated = updatedRecordId;
        updatedRecordId = oid;
        struct Restore {
            dbDatabase* db;
            oid_t saved;
            ~Restore() { db->updatedRecordId = saved; }
        } restore{this, savedUpdated};
        for (dbFieldDescriptor* fd = table->inverseFields; fd != nullptr; fd = fd->nextInverseField) {
            if (fd->inverseRef == nullptr) continue;
            std::vector<oid_t> oldRefs = referencesOf(fd, (const byte*)getRow(oid));
            std::vector<oid_t> newRefs = referencesOf(fd, packed.data());
            for (oid_t r : oldRefs) {
                if (!contains(newRefs, r)) removeInverseReference(fd->inverseRef, r, oid);
            }
            for (oid_t r : newRefs) {
                if (!contains(oldRefs, r)) insertInverseReference(fd->inverseRef, r, oid);
            }
        }
    }

    if (!changed.empty()) removeKeys(this, table, oid, &changed);
    dbRecord* dst = reallocateRecord(oid, packed.size());
    std::memcpy((byte*)dst + sizeof(dbRecord), packed.data() + sizeof(dbRecord),
                packed.size() - sizeof(dbRecord));
    markModified();
    if (!changed.empty()) insertKeys(this, table, oid, 0, &changed);
    reloadCursorsOn(oid);
    return true;
}

bool dbDatabase::remove(dbTableDescriptor* table, oid_t oid) {
    dbAssert(opened);
    beginTransaction(dbExclusiveLock);
    if (lookupRecord(oid, table) == nullptr) return false;
    markModified();
    if (table->inverseFields != nullptr) {
        dbRemovedRecord removing{oid, removedRecords};
        removedRecords = &removing;
        struct Pop {
            dbDatabase* db;
            dbRemovedRecord* next;
            ~Pop() { db->removedRecords = next; }
        } pop{this, removing.next};
        removeInverseReferencesOf(this, table, oid);
    }
    removeKeys(this, table, oid, nullptr);
    freeRow(table->tableId, oid);
    owners().assign(this, oid, 0);
    forgetCursorsOn(oid);
    return true;
}

void dbDatabase::deleteTable(dbTableDescriptor* table) {
    dbAssert(opened);
    beginTransaction(dbExclusiveLock);
    markModified();
    dbTable* row = (dbTable*)getRecordForUpdate(table->tableId);
    oid_t oid = (oid_t)row->firstRow;
    row->firstRow = 0;
    row->lastRow = 0;
    row->nRows = 0;
    oid_t savedDeleting = deletingTableId;
    deletingTableId = table->tableId;
    struct Restore {
        dbDatabase* db;
        oid_t saved;
        ~Restore() { db->deletingTableId = saved; }
    } restore{this, savedDeleting};
    // The chain is followed at most as far as there are oids, so that a damaged
    // chain that loops cannot hold the walk forever.
    for (size_t steps = 0; oid != 0 && steps < currIndexSize; steps++) {
        dbRecord* rec = lookupRecord(oid);
        dbAssert(rec != nullptr);
        oid_t next = (oid_t)rec->next;
        removeInverseReferencesOf(this, table, oid);
        freeRecord(oid);
        owners().assign(this, oid, 0);
        forgetCursorsOn(oid);
        oid = next;
    }
    for (dbFieldDescriptor* fd = table->hashedFields; fd != nullptr; fd = fd->nextHashedField) {
        if (fd->hashTable != 0) hashPurge(fd->hashTable);
    }
    for (dbFieldDescriptor* fd = table->indexedFields; fd != nullptr; fd = fd->nextIndexedField) {
        if (fd->tTree != 0) treePurge(fd->tTree);
    }
}

// ---- Inverse references ----------------------------------------------------------------

void dbDatabase::insertInverseReference(dbFieldDescriptor* fd, oid_t target, oid_t ref) {
    owners().noteChanged(this, target);
    if (target == ref) return;
    dbTableDescriptor* targetTable = fd->defTable;
    if (lookupRecord(target, targetTable) == nullptr) return;   // dangling reference
    if (fd->type == dbField_tpReference) {
        dbStore<oid_t>((byte*)getRecordForUpdate(target) + fd->storedOffset, ref);
    } else {
        const byte* rec = (const byte*)getRow(target);
        size_t size = (size_t)((const dbRecord*)rec)->size;
        dbVarying v = dbLoad<dbVarying>(rec + fd->storedOffset);
        size_t end = (size_t)v.offs + (size_t)v.size * sizeof(oid_t);
        // The array is the last thing in the record when no other variable part
        // starts after it.
        bool last = v.size > 0 || v.offs != 0;
        for (dbFieldDescriptor* f = targetTable->columns; last;) {
            if ((f->type == dbField_tpString || f->type == dbField_tpArray) && f != fd) {
                dbVarying o = dbLoad<dbVarying>(rec + f->storedOffset);
                if (o.offs > v.offs) last = false;
            }
            f = f->next;
            if (f == targetTable->columns) break;
        }
        if (last && end + sizeof(oid_t) <= size) {
            byte* w = (byte*)getRecordForUpdate(target);
            dbStore<oid_t>(w + end, ref);
            v.size += 1;
            dbStore<dbVarying>(w + fd->storedOffset, v);
        } else {
            // Rebuilt with room: the elements move to the end, with space for as
            // many again, so that later additions go in place.
            size_t base = (size + 3) & ~(size_t)3;
            size_t elems = ((size_t)v.size + 1) * sizeof(oid_t);
            size_t newSize = base + 2 * elems;
            std::vector<byte> copy(rec, rec + size);
            byte* w = (byte*)reallocateRecord(target, newSize);
            dbRecord header = dbLoad<dbRecord>(w);
            std::memcpy(w + sizeof(dbRecord), copy.data() + sizeof(dbRecord), size - sizeof(dbRecord));
            std::memset(w + size, 0, newSize - size);
            std::memcpy(w + base, copy.data() + v.offs, (size_t)v.size * sizeof(oid_t));
            dbStore<oid_t>(w + base + (size_t)v.size * sizeof(oid_t), ref);
            dbVarying nv{v.size + 1, (int4)base};
            dbStore<dbVarying>(w + fd->storedOffset, nv);
            header.size = (int4)newSize;
            dbStore<dbRecord>(w, header);
        }
    }
    reloadCursorsOn(target);
}

void dbDatabase::removeInverseReference(dbFieldDescriptor* fd, oid_t target, oid_t ref) {
    owners().noteChanged(this, target);
    if (target == ref || target == updatedRecordId) return;
    for (dbRemovedRecord* r = removedRecords; r != nullptr; r = r->next) {
        if (r->oid == target) return;
    }
    dbTableDescriptor* targetTable = fd->defTable;
    if (lookupRecord(target, targetTable) == nullptr) return;   // released or foreign
    if (deletingTableId != 0 && deletingTableId == targetTable->tableId) return;
    const byte* rec = (const byte*)getRow(target);
    if ((fd->indexType & dbFieldDescriptor::CASCADE_DELETE) != 0
        && (fd->type == dbField_tpReference || dbLoad<dbVarying>(rec + fd->storedOffset).size < 2)) {
        remove(targetTable, target);
        return;
    }
    if (fd->type == dbField_tpReference) {
        if (dbLoad<oid_t>(rec + fd->storedOffset) == ref) {
            dbStore<oid_t>((byte*)getRecordForUpdate(target) + fd->storedOffset, 0);
        }
    } else {
        dbVarying v = dbLoad<dbVarying>(rec + fd->storedOffset);
        for (int4 i = v.size; i-- > 0;) {
            if (dbLoad<oid_t>(rec + v.offs + i * sizeof(oid_t)) != ref) continue;
            byte* w = (byte*)getRecordForUpdate(target);
            std::memmove(w + v.offs + i * sizeof(oid_t), w + v.offs + (i + 1) * sizeof(oid_t),
                         (size_t)(v.size - i - 1) * sizeof(oid_t));
            v.size -= 1;
            dbStore<dbVarying>(w + fd->storedOffset, v);
            break;
        }
    }
    reloadCursorsOn(target);
}

// ---- The calling thread's cursors ---------------------------------------------------

void dbDatabase::reloadCursorsOn(oid_t oid, const dbAnyCursor* except) {
    dbDatabaseThreadContext* ctx = getThreadContext();
    if (ctx == nullptr) return;
    for (dbL2List* l = ctx->cursors.next; l != &ctx->cursors; l = l->next) {
        dbAnyCursor* c = static_cast<dbAnyCursor*>(l);
        if (c != except) c->recordUpdated(oid);
    }
}

void dbDatabase::forgetCursorsOn(oid_t oid) {
    dbDatabaseThreadContext* ctx = getThreadContext();
    if (ctx == nullptr) return;
    for (dbL2List* l = ctx->cursors.next; l != &ctx->cursors; l = l->next) {
        static_cast<dbAnyCursor*>(l)->recordRemoved(oid);
    }
}

// ---- Owner map -------------------------------------------------------------------------

dbRecordOwners& dbDatabase::owners() const {
    std::call_once(recordOwnersOnce, [this] { recordOwners = std::make_shared<dbRecordOwners>(); });
    return *recordOwners;
}

nat4 dbDatabase::commitCounter() const {
    // Read without the monitor lock: a reader that races a commit sees either value,
    // and either makes the owner map decide correctly on its next use.
    return __atomic_load_n(&monitor()->commitCounter, __ATOMIC_ACQUIRE);
}

bool dbDatabase::changedRecordsSince(const dbChangePosition& from, std::vector<oid_t>& changed) {
    return owners().changesSince(this, from, changed);
}

dbChangePosition dbDatabase::changePosition() { return owners().position(this); }

void dbDatabase::forgetRecordOwners() {
    if (recordOwners) recordOwners->forget();
}

void dbDatabase::followPrecommitInOwners(const dbDatabaseThreadContext* ctx, nat4 precommits) {
    if (recordOwners) recordOwners->followPrecommit(this, ctx, precommits);
}

void dbDatabase::rollBackOwnersToSavepoint(const dbDatabaseThreadContext* ctx) {
    if (recordOwners) recordOwners->rollBackToSavepoint(ctx);
}

void dbDatabase::followCommitInOwners(nat4 precommits, nat4 counter, int4 root) {
    if (recordOwners) recordOwners->followCommit(this, precommits, counter, root);
}

// Every run of every owner map has its own number, so that a position taken in one
// (before a rebuild, or of another database) never passes for one of another.
nat8 dbRecordOwners::nextGeneration() {
    static std::atomic<nat8> last{0};
    return ++last;
}

bool dbRecordOwners::isCurrent(dbDatabase* db) const {
    if (!built) return false;
    nat4 c = db->commitCounter();
    if (writer != nullptr) {
        const dbDatabaseThreadContext* ctx = db->getThreadContext();
        return ctx == writer && ctx->state.holdsExclusive() && c == writerCounter;
    }
    return c == counter && db->precommitCount() == precommits;
}

void dbRecordOwners::resolve(dbDatabase* db) {
    if (isCurrent(db)) return;
    nat4 c = db->commitCounter();
    int4 r = db->header->curr;
    // Only the writer's own transaction in between: one that began over precommitted
    // work ended that work too (a rollback undid it, which the remembered changes do
    // not tell), and work precommitted since is not in the map.
    if (built && writer != nullptr && c == writerCounter + 1 && writerPrecommits == 0
        && db->precommitCount() == 0) {
        if (r == writerRoot) {
            for (size_t i = undo.size(); i-- > 0;) owner[undo[i].first] = undo[i].second;
        }
        // Committed or undone, the records it changed are what changed in this step.
        endStep(std::move(changed), c, r);
        return;
    }
    rebuild(db);
}

void dbRecordOwners::rebuild(dbDatabase* db) {
    owner.assign(db->currIndexSize, 0);
    undo.clear();
    changed.clear();
    pendingChanged.clear();
    steps.clear();
    stepOids = 0;
    generation = nextGeneration();
    writer = nullptr;
    counter = db->commitCounter();
    precommits = db->precommitCount();
    root = db->header->curr;
    built = true;
    dbRecord* meta = db->lookupRecord(dbMetaTableId);
    if (meta == nullptr) return;
    size_t limit = db->currIndexSize;
    size_t steps = 0;
    for (oid_t t = (oid_t)((dbTable*)meta)->firstRow; t != 0 && steps < limit; steps++) {
        dbTable* row = (dbTable*)db->lookupRecord(t);
        if (row == nullptr) break;
        for (oid_t r = (oid_t)row->firstRow; r != 0 && steps < limit; steps++) {
            dbRecord* rec = db->lookupRecord(r);
            if (rec == nullptr) break;
            owner[r] = t;
            r = (oid_t)rec->next;
        }
        t = (oid_t)row->next;
    }
}

oid_t dbRecordOwners::ownerInMap(oid_t oid) const { return oid < owner.size() ? owner[oid] : 0; }

oid_t dbRecordOwners::ownerOf(dbDatabase* db, oid_t oid) {
    // Once the map was current during the calling thread's lock, nobody but that
    // thread changes it before the lock is released: another thread could only
    // rebuild it after a commit or a rollback, which needs the exclusive lock, and
    // with the exclusive lock this thread is the only one at work. So the thread
    // reads without the mutex until it releases its lock.
    dbDatabaseThreadContext* ctx = db->getThreadContext();
    bool locked = ctx != nullptr && ctx->state.holdsReadOrWrite();
    if (locked && ctx->state.ownersCurrent()) {
        return ownerInMap(oid);
    }
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        if (isCurrent(db)) {
            if (locked) ctx->state.markOwnersCurrent();
            return ownerInMap(oid);
        }
    }
    std::unique_lock<std::shared_mutex> lock(mutex);
    resolve(db);
    if (locked) ctx->state.markOwnersCurrent();
    return ownerInMap(oid);
}

void dbRecordOwners::noteWriteLocked(dbDatabase* db) {
    resolve(db);
    if (writer == nullptr) {
        const dbDatabaseThreadContext* ctx = db->getThreadContext();
        if (ctx != nullptr && ctx->state.holdsExclusive()) {
            writer = ctx;
            writerCounter = db->commitCounter();
            writerPrecommits = db->precommitCount();
            writerRoot = db->header->curr;
        }
    }
}

void dbRecordOwners::noteChanged(dbDatabase* db, oid_t oid) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    noteWriteLocked(db);
    if (writer != nullptr) changed.push_back(oid);
}

void dbRecordOwners::addStep(std::vector<oid_t>&& oids) {
    stepOids += oids.size();
    steps.push_back(std::move(oids));
    while (steps.size() > maxSteps || (stepOids > maxStepOids && steps.size() > 1)) {
        stepOids -= steps.front().size();
        steps.pop_front();
    }
}

bool dbRecordOwners::changesSince(dbDatabase* db, const dbChangePosition& from, std::vector<oid_t>& out) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    resolve(db);
    // Precommits the map did not follow (another process's) are not known here.
    if (from.generation != generation || precommits != db->precommitCount()) return false;
    // Unsigned: a `from` before the first step or after the map's state is far off.
    nat4 back = counter - from.counter;
    if (back > steps.size() || (back == 0 && from.precommits > precommits)) return false;
    for (size_t i = steps.size() - back; i < steps.size(); i++) {
        out.insert(out.end(), steps[i].begin(), steps[i].end());
    }
    // All the precommits since the last commit, those before `from` too: a superset.
    out.insert(out.end(), pendingChanged.begin(), pendingChanged.end());
    if (writer != nullptr) out.insert(out.end(), changed.begin(), changed.end());
    return true;
}

dbChangePosition dbRecordOwners::position(dbDatabase* db) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    resolve(db);
    return {generation, counter, precommits};
}

void dbRecordOwners::followPrecommit(dbDatabase* db, const dbDatabaseThreadContext* ctx, nat4 now) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (built && writer == ctx && writerCounter == counter && writerPrecommits == precommits
        && precommits + 1 == now && db->commitCounter() == counter) {
        pendingChanged.insert(pendingChanged.end(), changed.begin(), changed.end());
        changed.clear();
        undo.clear();
        writer = nullptr;
        precommits = now;
        return;
    }
    // A change the map did not see (or not this writer's): made anew when next used.
    built = false;
}

void dbRecordOwners::rollBackToSavepoint(const dbDatabaseThreadContext* ctx) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (!built || writer == nullptr) return;
    if (writer != ctx) {
        built = false;
        return;
    }
    for (size_t i = undo.size(); i-- > 0;) owner[undo[i].first] = undo[i].second;
    pendingChanged.insert(pendingChanged.end(), changed.begin(), changed.end());
    undo.clear();
    changed.clear();
    writer = nullptr;
}

void dbRecordOwners::followCommit(dbDatabase* db, nat4 pending, nat4 newCounter, int4 newRoot) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (!built) return;
    const dbDatabaseThreadContext* ctx = db->getThreadContext();
    if (precommits == pending && counter + 1 == newCounter
        && (writer == nullptr || (writer == ctx && writerCounter == counter && writerPrecommits == pending))) {
        pendingChanged.insert(pendingChanged.end(), changed.begin(), changed.end());
        endStep(std::move(pendingChanged), newCounter, newRoot);
        return;
    }
    built = false;
}

void dbRecordOwners::endStep(std::vector<oid_t>&& oids, nat4 newCounter, int4 newRoot) {
    addStep(std::move(oids));
    pendingChanged.clear();
    changed.clear();
    undo.clear();
    writer = nullptr;
    counter = newCounter;
    precommits = 0;
    root = newRoot;
}

void dbRecordOwners::assign(dbDatabase* db, oid_t oid, oid_t tableId) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    noteWriteLocked(db);
    if (oid >= owner.size()) owner.resize(std::max<size_t>(oid + 1, db->currIndexSize), 0);
    if (writer != nullptr) {
        undo.emplace_back(oid, owner[oid]);
        changed.push_back(oid);
    }
    owner[oid] = tableId;
}

void dbRecordOwners::forget() {
    std::unique_lock<std::shared_mutex> lock(mutex);
    owner.clear();
    undo.clear();
    changed.clear();
    pendingChanged.clear();
    steps.clear();
    stepOids = 0;
    generation = 0;
    built = false;
    writer = nullptr;
}
