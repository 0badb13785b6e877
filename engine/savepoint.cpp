// Savepoints: a lock taken over work that this process precommitted undoes its own
// changes alone.
//
// A server shares one commit among the requests that waited while the last one was
// flushed: each request precommits, and one of them commits for all. A request that is
// refused after it changed something must then undo its own changes without touching
// the work precommitted before it, which is still pending. So, when the exclusive lock
// is taken while such work is pending, the savepoint keeps:
//  S1. the working root as it was (its index area, size, used count and free list) and
//      the number of oids in use;
//  S2. each index page and each bitmap page as it was before the lock first changed it
//      (index pages by their place in the file, so that a move of the index to a larger
//      area leaves the old area restorable), and the list of places awaiting release
//      before the lock's first bitmap change emptied it;
//  S3. objects that were there when the savepoint began are never written in place:
//      like committed ones (A1) they are copied before they change, so a rollback to the
//      savepoint has them as they were by restoring index entries alone;
//  S4. a place that was marked when the savepoint began is not cleared before it ends:
//      it waits on freedAtRelease, freed when the changes are kept (precommit, commit,
//      or a lock given up without either), forgotten when they are undone.
// The one write in place into such an object, a table's last record's next link when a
// record is appended, is ended again from the restored table rows, as after a rollback.
#include "engine/database.h"
#include "engine/os.h"

#include <algorithm>
#include <cstring>

void dbDatabase::beginSavepoint(dbDatabaseThreadContext* ctx) {
    dropSavepoint();
    dbSavepoint& sp = savepoint;
    sp.active = true;
    sp.owner = ctx;
    sp.root = header->root[1 - header->curr];
    sp.indexSize = currIndexSize;
    sp.releasedAtCommitSize = releasedAtCommit.size();
    sp.bitmapChangedBy = monitor()->bitmapChangedBy;
}

void dbDatabase::dropSavepoint() { savepoint = dbSavepoint{}; }

void dbDatabase::releaseSavepoint() {
    if (!savepoint.active) {
        return;
    }
    std::vector<dbPlace> held = std::move(savepoint.freedAtRelease);
    dropSavepoint();
    for (const dbPlace& p : held) {
        free(p.pos, p.size);
    }
}

void dbDatabase::saveIndexPage(oid_t oid) {
    dbSavepoint& sp = savepoint;
    size_t page = oid / dbHandlesPerPage;
    if (sp.indexPageOf.find(page) != sp.indexPageOf.end()) {
        return;
    }
    size_t capacity = (size_t)(nat4)header->root[1 - header->curr].indexSize;
    size_t first = page * dbHandlesPerPage;
    dbAssert(first < capacity);
    size_t count = std::min<size_t>(dbHandlesPerPage, capacity - first);
    std::unique_ptr<offs_t[]> copy(new offs_t[count]);
    std::memcpy(copy.get(), currIndex + first, count * sizeof(offs_t));
    sp.indexPages.push_back({(size_t)((byte*)(currIndex + first) - baseAddr), count, std::move(copy)});
    sp.indexPageOf.emplace(page, sp.indexPages.size() - 1);
}

void dbDatabase::indexMoved() {
    // The pages saved so far stay for the rollback (they restore the old area, which
    // the restored root names again); what the new area holds is compared with nothing,
    // so every object looks older than the savepoint and is copied (the safe side).
    savepoint.indexPageOf.clear();
}

void dbDatabase::saveBitmapPage(oid_t page) {
    dbSavepoint& sp = savepoint;
    if (sp.bitmapPages.find(page) != sp.bitmapPages.end()) {
        return;
    }
    offs_t entry = currIndex[page];
    dbAssert((entry & (dbFreeHandleFlag | dbFlagsMask)) == dbPageKind);
    std::unique_ptr<byte[]> copy(new byte[dbPageSize]);
    std::memcpy(copy.get(), baseAddr + (entry & ~dbFlagsMask), dbPageSize);
    sp.bitmapPages.emplace(page, std::move(copy));
}

void dbDatabase::saveAwaitingPlaces() {
    dbSavepoint& sp = savepoint;
    if (sp.awaitingSaved) {
        return;
    }
    const dbSharedMonitor* m = monitor();
    nat4 count = std::min<nat4>(m->awaitingCount, dbMaxAwaitingPlaces);
    sp.awaiting.clear();
    for (nat4 i = 0; i < count; i++) {
        sp.awaiting.emplace_back(m->awaiting[i].pos, m->awaiting[i].size);
    }
    sp.awaitingSaved = true;
}

bool dbDatabase::mustCopy(oid_t oid) const {
    if (isCommittedCopy(oid)) {
        return true;
    }
    const dbSavepoint& sp = savepoint;
    if (!sp.active) {
        return false;
    }
    auto saved = sp.indexPageOf.find(oid / dbHandlesPerPage);
    if (saved == sp.indexPageOf.end()) {
        return true;    // its entry has not changed since the savepoint began
    }
    const offs_t* before = sp.indexPages[saved->second].entries.get();
    // A changed entry points at a place taken under this lock: objects older than the
    // savepoint keep their places marked until it ends, so no new entry equals theirs.
    return before[oid % dbHandlesPerPage] == currIndex[oid];
}

const byte* dbDatabase::bitmapAtSavepoint(oid_t page) const {
    const dbSavepoint& sp = savepoint;
    if (!sp.active) {
        return nullptr;
    }
    auto saved = sp.bitmapPages.find(page);
    if (saved != sp.bitmapPages.end()) {
        return saved->second.get();
    }
    if (page >= currIndexSize || (currIndex[page] & (dbFreeHandleFlag | dbFlagsMask)) != dbPageKind) {
        return nullptr;
    }
    return baseAddr + (currIndex[page] & ~dbFlagsMask);    // unchanged since it began
}

// Under the savepoint's exclusive lock: everything the lock changed is undone, the
// precommitted work before it stays pending.
void dbDatabase::rollbackToSavepoint() {
    dbSavepoint& sp = savepoint;
    dbAssert(sp.active);
    if (!changedUnderLock && sp.indexPages.empty() && sp.bitmapPages.empty() && !sp.awaitingSaved) {
        // A lock that only read (a list, a refusal before any change): nothing to undo.
        dropSavepoint();
        return;
    }
    // Index pages, the latest saved first, so that a place saved twice (an area freed
    // and taken again under this lock) ends as it first was.
    for (size_t i = sp.indexPages.size(); i-- > 0;) {
        const dbSavepoint::SavedIndexPage& page = sp.indexPages[i];
        std::memcpy(baseAddr + page.pos, page.entries.get(), page.count * sizeof(offs_t));
        markWritten(baseAddr + page.pos, page.count * sizeof(offs_t));
    }
    int w = 1 - header->curr;
    header->root[w] = sp.root;
    index[w] = (offs_t*)(baseAddr + header->root[w].index);
    currIndex = index[w];
    currIndexSize = sp.indexSize;
    // Bitmap pages where the restored index has them (one added under the lock is gone
    // with its entry; its space lies past what the bitmap covers, as after a rollback).
    for (const auto& [page, copy] : sp.bitmapPages) {
        if (page < currIndexSize && (currIndex[page] & (dbFreeHandleFlag | dbFlagsMask)) == dbPageKind) {
            byte* bits = baseAddr + (currIndex[page] & ~dbFlagsMask);
            std::memcpy(bits, copy.get(), dbPageSize);
            markWritten(bits, dbPageSize);
        }
    }
    for (oid_t page : sp.bitmapBeforeAdded) {
        bitmapBefore.erase(page);
    }
    releasedAtCommit.resize(std::min(releasedAtCommit.size(), sp.releasedAtCommitSize));
    dbSharedMonitor* m = monitor();
    if (sp.awaitingSaved) {
        m->awaitingCount = (nat4)sp.awaiting.size();
        m->awaitingBytes = 0;
        for (size_t i = 0; i < sp.awaiting.size(); i++) {
            m->awaiting[i] = {sp.awaiting[i].first, sp.awaiting[i].second};
            m->awaitingBytes += sp.awaiting[i].second;
        }
    }
    m->bitmapChangedBy = sp.bitmapChangedBy;
    endTailLinks(currIndex, currIndexSize);
    forgetFreeSpace(true);
    rollBackOwnersToSavepoint(sp.owner);
    dropSavepoint();
    changedUnderLock = false;
}
