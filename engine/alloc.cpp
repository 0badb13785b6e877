// Space allocation in 16-byte quanta through the bitmap pages, object identifiers,
// private copies of committed objects, and file growth.
//
// Allocation invariants:
//  A1. An object of the committed state is never written in place: it is first
//      moved to a private copy (getInternalForUpdate / getRecordForUpdate); its old
//      place stays marked and commit releases it.
//  A2. Bitmap pages are changed in place, never copied. That is safe because a
//      bit of the committed state is never cleared before the commit that releases
//      its place is on disk: the bitmap a crash leaves behind marks everything the
//      committed state uses, plus places that nothing uses any more (space that a
//      transaction took and never committed, and places released after a switch that
//      did not reach the disk), which the next recovery reclaims by rebuilding the
//      bitmap from the committed state. What a transaction changed in a bitmap page
//      is undone from the page's content before its first change (bitmapBefore).
//  A3. A place found but not yet marked in the bitmap sits on the reserved list
//      until it is marked, so that no search made meanwhile hands it out twice.
//  A4. Places that committed transactions released wait in the monitor's list until
//      a later transaction changes their bitmap page anyway, so that releasing the
//      old copy of a record costs no page of its own; the list is bounded in entries
//      and bytes, and the segment holding most of it is released when it is full.
#include "engine/database.h"
#include "engine/check.h"
#include "engine/os.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t quantaPerPage = (size_t)dbPageSize * 8;   // 32768
constexpr int4   nothingKnown = 0x7FFFFFFF;
// Released places may wait for this many bytes, or a 64th of the file when more.
constexpr size_t awaitingBytesFloor = (size_t)1 << 20;

struct ByteTables {
    byte lowFree[256];
    byte highFree[256];
    byte maxHole[256];
    byte holePos[256];
    ByteTables() {
        for (int v = 0; v < 256; v++) {
            int low = 0;
            while (low < 8 && !(v & (1 << low))) low++;
            int high = 0;
            while (high < 8 && !(v & (0x80 >> high))) high++;
            int best = 0, bestPos = 0, run = 0;
            for (int b = 0; b < 8; b++) {
                if (v & (1 << b)) {
                    run = 0;
                } else if (++run > best) {
                    best = run;
                    bestPos = b - run + 1;
                }
            }
            lowFree[v] = (byte)low;
            highFree[v] = (byte)high;
            maxHole[v] = (byte)best;
            holePos[v] = (byte)bestPos;
        }
    }
};
const ByteTables byteTables;

inline offs_t alignUp(offs_t size, offs_t to) { return (size + to - 1) & ~(to - 1); }

// The bits [from, from + count) of a bitmap page, a byte at a time, each byte with the
// mask of its bits in the range: a page-sized object covers 256 quanta, and a commit
// sets and clears several.
template <class F>
void forEachBitmapByte(size_t from, size_t count, F&& f) {
    if (count == 0) {
        return;
    }
    size_t to = from + count;
    size_t b = from / 8, last = (to - 1) / 8;
    byte head = (byte)(0xFFu << (from % 8));
    byte tail = (byte)(0xFFu >> (7 - (to - 1) % 8));
    if (b == last) {
        f(b, (byte)(head & tail));
        return;
    }
    f(b, head);
    for (b++; b < last; b++) {
        f(b, (byte)0xFF);
    }
    f(last, tail);
}

void setBitRange(byte* bits, size_t from, size_t count) {
    forEachBitmapByte(from, count, [&](size_t b, byte mask) { bits[b] |= mask; });
}

void clearBitRange(byte* bits, size_t from, size_t count) {
    forEachBitmapByte(from, count, [&](size_t b, byte mask) { bits[b] &= (byte)~mask; });
}

// Whether the 8 bytes at `at` are all set: a run of used space skipped a word at a time.
inline bool wordFull(const byte* at) {
    nat8 word;
    std::memcpy(&word, at, sizeof word);
    return word == ~(nat8)0;
}

}  // namespace

// A place found but not yet marked in the bitmap stays on the reserved list while it
// is being marked, so that no search made meanwhile hands it out (A3).
class dbDatabase::ReservedPlace {
  public:
    ReservedPlace(dbLocation*& chain, offs_t pos, offs_t size) : chain(chain), place{pos, size, chain} {
        chain = &place;
    }
    ~ReservedPlace() { chain = place.next; }
    ReservedPlace(const ReservedPlace&) = delete;
    ReservedPlace& operator=(const ReservedPlace&) = delete;

  private:
    dbLocation*& chain;
    dbLocation   place;
};

// ---------------------------------------------------------------------------
// Object access
// ---------------------------------------------------------------------------

offs_t dbDatabase::getPos(oid_t oid) const {
    if (currIndex == nullptr || oid >= currIndexSize) {
        return dbFreeHandleFlag;
    }
    return currIndex[oid];
}

bool dbDatabase::isLiveRecord(oid_t oid) const {
    if (oid == 0 || currIndex == nullptr || oid >= currIndexSize) {
        return false;
    }
    offs_t pos = currIndex[oid];
    return (pos & (dbFreeHandleFlag | dbFlagsMask)) == 0 && pos != 0
           && (size_t)pos + sizeof(dbRecord) <= (size_t)(nat4)header->size;
}

byte* dbDatabase::objectAddress(oid_t oid) const {
    dbAssert(currIndex != nullptr && oid < currIndexSize);
    offs_t pos = currIndex[oid];
    dbAssert((pos & (dbFreeHandleFlag | dbFlagsMask)) == 0 && pos != 0);
    size_t fileSize = (size_t)(nat4)header->size;
    dbAssert((size_t)pos + sizeof(dbRecord) <= fileSize);
    // The record's own size comes from the file too: it must end inside it, or a
    // copy or a free of the record would reach far beyond.
    int4 size = ((const dbRecord*)(baseAddr + pos))->size;
    dbAssert(size >= (int4)sizeof(dbRecord) && (size_t)pos + (size_t)size <= fileSize);
    return baseAddr + pos;
}

const byte* dbDatabase::getInternal(oid_t oid, dbObjKind kind) const {
    dbAssert(oid != 0 && oid < currIndexSize);
    offs_t entry = currIndex[oid];
    dbAssert((entry & (dbFreeHandleFlag | dbFlagsMask)) == kind);
    offs_t pos = entry & ~dbFlagsMask;
    dbAssert(pos != 0 && (size_t)pos + dbInternalObjectSize[kind] <= (size_t)(nat4)header->size);
    return baseAddr + pos;
}

bool dbDatabase::isCommittedCopy(oid_t oid) const {
    int c = header->curr;
    return oid < committedIndexSize && index[c][oid] == currIndex[oid];
}

void dbDatabase::setPos(oid_t oid, offs_t pos) {
    markIndexPageDirty(oid);
    currIndex[oid] = pos;
}

void dbDatabase::markWritten(const void* addr, size_t size) {
    file().markWritten((size_t)((const byte*)addr - baseAddr), size);
}

// ---------------------------------------------------------------------------
// Modification state and growth
// ---------------------------------------------------------------------------

void dbDatabase::markModified() {
    if (!isWritable()) {
        reportError(DatabaseReadOnly, "Attempt to modify readonly database");
    }
    if (stopError != 0) {
        // A flush failed: nothing more is taken (engine/database.cpp, C10).
        reportError(DatabaseReadOnly, "Database file stopped taking changes after a failed write or flush");
    }
    if (header->dirty == 0) {
        header->dirty = 1;
        flushFile();
    }
    modified = true;
    changedUnderLock = true;
}

void dbDatabase::extend(offs_t neededSize) {
    size_t oldSize = (size_t)(nat4)header->size;
    if (oldSize >= neededSize) {
        return;
    }
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr && ctx->state.locks() == dbLockState::Concurrent) {
        startTransaction(dbCommitLock);
    }
    if (neededSize > dbMaxFileSize) {
        reportError(OutOfMemoryError, nullptr, (int)(neededSize - oldSize));
    }
    size_t newSize = std::max<size_t>(neededSize, oldSize * 2);
    if (newSize > dbMaxFileSize) {
        newSize = dbMaxFileSize;
    }
    byte* oldBase = baseAddr;
    int rc = file().extend(newSize);
    if (rc != 0) {
        reportError(FileError, "Failed to extend file", rc);
    }
    header->size = (int4)newSize;
    dbOsEnv::current()->crashPoint(crashInGrowth);
    {
        dbMonitorSection section(*shared);
        dbSharedMonitor* m = monitor();
        m->mappingVersion += 1;
        mappedVersion = m->mappingVersion;
    }
    if (file().base != oldBase && ctx != nullptr && cursorsRemapped != nullptr) {
        ptrdiff_t shift = file().base - oldBase;
        for (dbL2List* c = ctx->cursors.next; c != &ctx->cursors; c = c->next) {
            cursorsRemapped(c, (size_t)oldBase, oldSize, shift);
        }
    }
}

// ---------------------------------------------------------------------------
// Bitmap search
// ---------------------------------------------------------------------------

void dbDatabase::forgetFreeSpace(bool restart) {
    std::fill(bitmapPageAvailableSpace, bitmapPageAvailableSpace + dbFirstUserId, nothingKnown);
    if (restart) {
        currRBitmapPage = currPBitmapPage = dbBitmapId;
        currRBitmapOffs = currPBitmapOffs = 0;
    }
}

// Returns the position of `size` bytes (rounded up to the quantum, on a page boundary
// when a whole number of pages, F1) that no object of the committed state or of the
// running transaction uses and no allocation in progress has found (A3), marked used in
// the bitmap. With an oid, that object is moved there and its working entry points at
// it. It may change: the bitmap (in place, A2), the file and mapping size (extend,
// when no bitmap page has room: the file then grows by new bitmap pages after the
// object), the search cursors and
// free-space hints, and the transaction's modified mark. It never writes a committed
// object (A1). Errors: class 12 on a read-only database, class 6 when the file would
// pass its limit or the bitmap pages run out, class 5 when the file cannot grow (all
// throw).
offs_t dbDatabase::allocate(offs_t size, oid_t oid) {
    markModified();
    size = alignUp(size == 0 ? dbAllocationQuantum : size, dbAllocationQuantum);
    size_t n = size / dbAllocationQuantum;
    bool pageSized = size % dbPageSize == 0;
    oid_t&  cursorPage = pageSized ? currPBitmapPage : currRBitmapPage;
    size_t& cursorOffs = pageSized ? currPBitmapOffs : currRBitmapOffs;

    oid_t lastPage = lastBitmapPageEnd();
    if (cursorPage >= lastPage) {
        cursorPage = dbBitmapId;
        cursorOffs = 0;
    }

    auto overlapsReserved = [&](offs_t pos) {
        for (dbLocation* l = reservedChain; l != nullptr; l = l->next) {
            if (pos < l->pos + l->size && l->pos < pos + size) {
                return true;
            }
        }
        return false;
    };

    size_t carried = 0;   // free quanta at the end of the page before
    auto finish = [&](oid_t page, size_t stoodAt, size_t quantum) -> offs_t {
        offs_t pos = (offs_t)(quantum * dbAllocationQuantum);
        // A bitmap that shows the header page or an object index as free is damaged:
        // handing that space out would overwrite what every access relies on.
        dbAssert(pos >= (offs_t)dbPageSize);
        for (const dbIndexRoot& r : header->root) {
            size_t area = (size_t)(nat4)r.index, areaEnd = area + (size_t)(nat4)r.indexSize * sizeof(offs_t);
            dbAssert((size_t)pos + size <= area || (size_t)pos >= areaEnd);
        }
        ReservedPlace reserved(reservedChain, pos, size);
        cursorPage = page;
        cursorOffs = stoodAt;
        extend(pos + size);
        if (oid != 0) {
            moveObject(oid, pos, size);
        }
        markQuantaUsed(quantum, n);
        markWritten(baseAddr + pos, size);
        return pos;
    };

    for (int pass = 0; pass < 2; pass++) {
        oid_t from = pass == 0 ? cursorPage : dbBitmapId;
        oid_t to = pass == 0 ? lastPage : std::min<oid_t>(cursorPage + 1, lastPage);
        carried = 0;
        for (oid_t page = from; page < to; page++) {
            size_t start = pass == 0 && page == cursorPage ? cursorOffs : 0;
            if (start != 0) {
                carried = 0;
            }
            size_t missing = std::min(n - std::min(carried, n), quantaPerPage);
            if ((int4)missing >= bitmapPageAvailableSpace[page]) {
                carried = 0;
                continue;
            }
            size_t carriedIn = carried;
            const byte* bits = get(page);
            size_t pageQuantum = (size_t)(page - dbBitmapId) * quantaPerPage;
            if (!pageSized) {
                size_t r = carried;
                for (size_t i = start; i < (size_t)dbPageSize; i++) {
                    // A full byte holds no room and ends any run before it.
                    if (i % 8 == 0) {
                        bool skipped = false;
                        while (i < (size_t)dbPageSize && wordFull(bits + i)) {
                            i += 8;
                            skipped = true;
                        }
                        if (skipped) {
                            r = 0;
                            if (i == (size_t)dbPageSize) {
                                break;
                            }
                        }
                    }
                    byte v = bits[i];
                    size_t found = (size_t)-1;
                    if (r + byteTables.lowFree[v] >= n) {
                        found = pageQuantum + i * 8 - r;
                    } else if (byteTables.maxHole[v] >= n) {
                        found = pageQuantum + i * 8 + byteTables.holePos[v];
                    }
                    if (found != (size_t)-1) {
                        if (!overlapsReserved((offs_t)(found * dbAllocationQuantum))) {
                            return finish(page, i, found);
                        }
                        i += (n + 7) / 8;
                        r = 0;
                        continue;
                    }
                    r = v == 0 ? r + 8 : byteTables.highFree[v];
                }
                carried = r;
            } else {
                size_t r = carried;
                size_t i = start;
                if (i % 32 != 0) {
                    i = alignUp((offs_t)i, 32);
                    r = 0;
                }
                while (i < (size_t)dbPageSize) {
                    if (bits[i] != 0) {
                        r = 0;
                        i = alignUp((offs_t)(i + 1), 32);
                        continue;
                    }
                    r += 8;
                    i += 1;
                    if (r >= n) {
                        size_t found = pageQuantum + i * 8 - r;
                        if (!overlapsReserved((offs_t)(found * dbAllocationQuantum))) {
                            return finish(page, i, found);
                        }
                        r = 0;
                        i = alignUp((offs_t)(i + n / 8), 32);
                    }
                }
                carried = r;
            }
            if (start == 0 && carriedIn == 0 && carried == 0) {
                bitmapPageAvailableSpace[page] = (int4)missing;
            }
        }
    }

    // No room: the file grows by new bitmap pages placed after the object.
    if (lastPage >= dbFirstUserId) {
        reportError(OutOfMemoryError, nullptr, (int)size);
    }
    size_t freeAtEnd = 0;
    {
        const byte* bits = get(lastPage - 1);
        for (int i = dbPageSize - 1; i >= 0 && freeAtEnd < n; i--) {
            if (bits[i] == 0) {
                freeAtEnd += 8;
            } else {
                freeAtEnd += byteTables.highFree[bits[i]];
                break;
            }
        }
        // Quanta that an allocation in progress has found but not yet marked look
        // free here; they are not ours to take (A3).
        size_t lastEnd = (size_t)(lastPage - dbBitmapId) * dbBitmapSegmentSize;
        size_t tailStart = lastEnd - freeAtEnd * dbAllocationQuantum;
        for (dbLocation* l = reservedChain; l != nullptr; l = l->next) {
            size_t end = (size_t)l->pos + l->size;
            if ((size_t)l->pos < lastEnd && end > tailStart) {
                tailStart = std::min(std::max(tailStart, end), lastEnd);
            }
        }
        freeAtEnd = (lastEnd - tailStart) / dbAllocationQuantum;
        // A page-sized object keeps its page alignment; and a run at the end that
        // could hold the whole object would have been found by the search.
        size_t quantaPerObjectPage = dbPageSize / dbAllocationQuantum;
        if (pageSized) {
            freeAtEnd -= freeAtEnd % quantaPerObjectPage;
        }
        freeAtEnd = std::min(freeAtEnd, n - (pageSized ? quantaPerObjectPage : 1));
    }
    const size_t perPage = dbBitmapSegmentSize - dbPageSize;
    size_t k = (std::max<size_t>(extensionQuantum, size) + perPage - 1) / perPage;
    if (lastPage + k > dbFirstUserId) {
        k = (size + perPage - 1) / perPage;
        if (lastPage + k > dbFirstUserId) {
            reportError(OutOfMemoryError, nullptr, (int)size);
        }
    }
    size_t m = n - freeAtEnd;
    size_t spanStart = (size_t)(lastPage - dbBitmapId) * dbBitmapSegmentSize;
    size_t pagesPos = alignUp((offs_t)std::min<size_t>(spanStart + m * dbAllocationQuantum,
                                                       dbMaxFileSize), dbPageSize);
    size_t end = pagesPos + k * dbPageSize;
    if (end > dbMaxFileSize) {
        reportError(OutOfMemoryError, nullptr, (int)size);
    }
    extend((offs_t)end);
    for (size_t j = 0; j < k; j++) {
        byte* page = baseAddr + pagesPos + j * dbPageSize;
        std::memset(page, 0, dbPageSize);
        markWritten(page, dbPageSize);
        setPos(lastPage + (oid_t)j, (offs_t)(pagesPos + j * dbPageSize) | dbPageKind);
        bitmapPageAvailableSpace[lastPage + j] = nothingKnown;
    }
    // The new bitmap pages belong to this transaction alone, so marking copies none.
    markQuantaUsed(spanStart / dbAllocationQuantum, m);
    markQuantaUsed(pagesPos / dbAllocationQuantum, k * dbPageSize / dbAllocationQuantum);
    size_t objectEnd = spanStart + m * dbAllocationQuantum;
    oid_t endPage = dbBitmapId + (oid_t)((objectEnd - 1) / dbBitmapSegmentSize);
    cursorPage = std::min<oid_t>(endPage, lastPage + (oid_t)k - 1);
    cursorOffs = 0;
    for (oid_t p = lastPage; p < endPage; p++) {
        bitmapPageAvailableSpace[p] = 0;
    }
    offs_t pos = (offs_t)(spanStart - freeAtEnd * dbAllocationQuantum);
    if (freeAtEnd != 0) {
        // The object's quanta there are still clear until they are marked: on the
        // reserved list meanwhile (A3).
        ReservedPlace reserved(reservedChain, pos, size);
        markQuantaUsed(pos / dbAllocationQuantum, freeAtEnd);
    }
    if (oid != 0) {
        moveObject(oid, pos, size);
    }
    markWritten(baseAddr + pos, size);
    return pos;
}

// The bitmap pages are the oids from dbBitmapId up to the first free entry. They are
// only ever added after the last one (growth) and taken away from the end (a rollback of
// that growth), so an edge that still stands where it was found stands for the whole
// run: a large file has hundreds of bitmap pages, and every allocation asks.
oid_t dbDatabase::lastBitmapPageEnd() {
    oid_t end = bitmapPagesEndHint;
    auto isPage = [&](oid_t p) { return !(currIndex[p] & dbFreeHandleFlag); };
    if (end > dbBitmapId && end <= dbFirstUserId && isPage(end - 1) && (end == dbFirstUserId || !isPage(end))) {
        return end;
    }
    end = dbBitmapId;
    while (end < dbFirstUserId && isPage(end)) {
        end++;
    }
    bitmapPagesEndHint = end;
    return end;
}

// A bitmap page about to change: its content before the transaction's first change is
// kept for a rollback (A2), unless the page is new in this transaction.
byte* dbDatabase::bitmapPageForUpdate(oid_t page) {
    dbAssert(page >= dbBitmapId && page < dbFirstUserId && page < currIndexSize);
    offs_t entry = currIndex[page];
    dbAssert((entry & (dbFreeHandleFlag | dbFlagsMask)) == dbPageKind);
    byte* bits = baseAddr + (entry & ~dbFlagsMask);
    if (savepoint.active) {
        saveBitmapPage(page);
    }
    if (isCommittedCopy(page) && bitmapBefore.find(page) == bitmapBefore.end()) {
        std::unique_ptr<byte[]> before(new byte[dbPageSize]);
        std::memcpy(before.get(), bits, dbPageSize);
        bitmapBefore.emplace(page, std::move(before));
        if (savepoint.active) {
            savepoint.bitmapBeforeAdded.push_back(page);
        }
        noteBitmapChange();
    }
    markWritten(bits, dbPageSize);
    return bits;
}

void dbDatabase::markQuantaUsed(size_t quantum, size_t count) {
    while (count > 0) {
        byte* bits = bitmapPageForUpdate(dbBitmapId + (oid_t)(quantum / quantaPerPage));
        size_t inPage = quantum % quantaPerPage;
        size_t here = std::min(count, quantaPerPage - inPage);
        setBitRange(bits, inPage, here);
        quantum += here;
        count -= here;
    }
}

void dbDatabase::moveObject(oid_t oid, offs_t pos, offs_t size) {
    offs_t entry = currIndex[oid];
    // memmove: in a damaged file the old object's stored size may reach into the
    // space just found.
    std::memmove(baseAddr + pos, baseAddr + (entry & ~dbFlagsMask),
                 std::min<offs_t>(size, objectSize(entry)));
    setPos(oid, pos | (entry & dbFlagsMask));
}

// Quanta that this transaction took are cleared at once; those marked in the committed
// bitmap only after the commit is on disk (A2): they go on releasedAtCommit. Under a
// savepoint, quanta that were marked when it began wait for its end (a rollback to it
// needs them as they are): they go on the savepoint's list.
//
// What the bitmap showed before this transaction changed it is the committed bitmap
// plus whatever precommitted work took since the last commit. A place that the caller
// knows to be none of the committed state's (`committedMayUse` false) may be precommitted
// work's, another opener's too; it is cleared at once, since releasedAtCommit is this
// process's own and would be lost when another opener commits that work.
void dbDatabase::free(offs_t pos, offs_t size, bool committedMayUse) {
    dbAssert(pos != 0 && pos % dbAllocationQuantum == 0);
    bool pageSized = pos % dbPageSize == 0 && size >= (offs_t)dbPageSize;
    size_t q = pos / dbAllocationQuantum;
    size_t left = (size + dbAllocationQuantum - 1) / dbAllocationQuantum;
    struct Run {
        std::vector<dbPlace>& to;
        size_t from = 0, count = 0;
        void flush() {
            if (count != 0) {
                to.push_back({(offs_t)(from * dbAllocationQuantum), (offs_t)(count * dbAllocationQuantum)});
                count = 0;
            }
        }
        void add(size_t quantum, size_t n) {
            if (count != 0 && from + count != quantum) {
                flush();
            }
            if (count == 0) {
                from = quantum;
            }
            count += n;
        }
    };
    Run atCommit{releasedAtCommit};
    Run atRelease{savepoint.freedAtRelease};
    while (left > 0) {
        oid_t bp = dbBitmapId + (oid_t)(q / quantaPerPage);
        // A bitmap page the transaction added (the file grew) covers only its own quanta.
        auto saved = bitmapBefore.find(bp);
        const byte* committed = !committedMayUse || !isCommittedCopy(bp) ? nullptr
                                : saved != bitmapBefore.end() ? saved->second.get() : get(bp);
        const byte* held = bitmapAtSavepoint(bp);
        size_t inPage = q % quantaPerPage;
        size_t here = std::min(left, quantaPerPage - inPage);
        size_t firstCleared = (size_t)-1;
        byte* bits = nullptr;
        auto clear = [&](size_t b, byte mask) {
            if (bits == nullptr) {
                bits = bitmapPageForUpdate(bp);
            }
            bits[b] &= (byte)~mask;
            firstCleared = std::min(firstCleared, b * 8 + (size_t)__builtin_ctz(mask));
        };
        // A byte whose quanta all go one way is taken whole; the runs come out as a
        // quantum at a time would make them.
        forEachBitmapByte(inPage, here, [&](size_t b, byte mask) {
            byte inCommitted = committed != nullptr ? (byte)(committed[b] & mask) : 0;
            byte inHeld = held != nullptr ? (byte)(held[b] & mask & ~inCommitted) : 0;
            size_t first = q - inPage + b * 8 + (size_t)__builtin_ctz(mask);
            size_t n = (size_t)(32 - __builtin_clz(mask) - __builtin_ctz(mask));   // one run of bits
            if (inCommitted == mask) {
                atCommit.add(first, n);
            } else if (inHeld == mask) {
                atRelease.add(first, n);
            } else if ((inCommitted | inHeld) == 0) {
                clear(b, mask);
            } else {
                for (size_t i = 0; i < 8; i++) {
                    byte bit = (byte)(1u << i);
                    if (!(mask & bit)) {
                        continue;
                    }
                    size_t quantum = q - inPage + b * 8 + i;
                    if (inCommitted & bit) {
                        atCommit.add(quantum, 1);
                    } else if (inHeld & bit) {
                        atRelease.add(quantum, 1);
                    } else {
                        clear(b, bit);
                    }
                }
            }
        });
        if (firstCleared != (size_t)-1) {
            forgetPageSpace(bp, firstCleared / 8, pageSized);
        }
        q += here;
        left -= here;
    }
    atCommit.flush();
    atRelease.flush();
}

// Free space appeared in bitmap page `page` from byte `firstByte` on: its hint is stale,
// and the search for places of that kind goes back if it stands in the page past it.
void dbDatabase::forgetPageSpace(oid_t page, size_t firstByte, bool pageSized) {
    bitmapPageAvailableSpace[page] = nothingKnown;
    oid_t&  cursorPage = pageSized ? currPBitmapPage : currRBitmapPage;
    size_t& cursorOffs = pageSized ? currPBitmapOffs : currRBitmapOffs;
    if (cursorPage == page && firstByte < cursorOffs) {
        cursorOffs = firstByte;
    }
}

// Clears the bits of a place that nothing uses any more, outside the transaction's
// bookkeeping: released places of committed transactions (A4).
void dbDatabase::clearReleasedPlace(offs_t pos, offs_t size, std::vector<oid_t>* pages) {
    bool pageSized = pos % dbPageSize == 0 && size >= (offs_t)dbPageSize;
    size_t q = pos / dbAllocationQuantum;
    size_t left = (size + dbAllocationQuantum - 1) / dbAllocationQuantum;
    while (left > 0) {
        oid_t bp = dbBitmapId + (oid_t)(q / quantaPerPage);
        if (bp >= dbFirstUserId || bp >= currIndexSize || (currIndex[bp] & dbFreeHandleFlag)) {
            return;
        }
        if (savepoint.active) {
            saveBitmapPage(bp);
        }
        byte* bits = baseAddr + (currIndex[bp] & ~dbFlagsMask);
        size_t inPage = q % quantaPerPage;
        size_t here = std::min(left, quantaPerPage - inPage);
        clearBitRange(bits, inPage, here);
        markWritten(bits, dbPageSize);
        forgetPageSpace(bp, inPage / 8, pageSized);
        if (pages != nullptr) {
            pages->push_back(bp);
        }
        q += here;
        left -= here;
    }
}

// ---------------------------------------------------------------------------
// Bitmap changes: undo, released places, rebuild
// ---------------------------------------------------------------------------

// Records in the monitor which opener made the uncommitted bitmap changes: a rollback
// or commit by an opener that does not hold them all rebuilds the bitmap instead.
void dbDatabase::noteBitmapChange() {
    dbSharedMonitor* m = monitor();
    if (savepoint.active) {
        saveAwaitingPlaces();
    }
    int4 me = shared->slot + 1;
    if (m->bitmapChangedBy == 0) {
        m->bitmapChangedBy = me;
    } else if (m->bitmapChangedBy != me) {
        m->bitmapChangedBy = -1;
    }
}

bool dbDatabase::bitmapChangedElsewhere() const {
    int4 by = monitor()->bitmapChangedBy;
    return by != 0 && by != shared->slot + 1;
}

// The monitor outlives the processes that fill it: an entry is used only when it lies
// in the file.
bool dbDatabase::liesInFile(const dbAwaitingPlace& a) const {
    return a.size != 0 && (size_t)a.pos + a.size <= (size_t)(nat4)header->size;
}

void dbDatabase::forgetBitmapChanges() {
    bitmapBefore.clear();
    releasedAtCommit.clear();
}

// The list stands in ascending order of position, so that the places of one bitmap
// page stand together: a commit finds those of the pages it changed by a binary
// search, and the fullest page's places leave the list as one run. A list out of
// order (a damaged monitor) only keeps some places waiting longer.
namespace {
bool placeBefore(const dbAwaitingPlace& a, nat8 pos) { return a.pos < pos; }
}

std::vector<nat4> dbDatabase::clearWaitingOnChangedPages() {
    std::vector<nat4> applied;
    dbSharedMonitor* m = monitor();
    if (bitmapBefore.empty()) {
        return applied;
    }
    std::vector<nat8> changedPages((dbBitmapPages + 63) / 64, 0);
    std::vector<size_t> pages;
    pages.reserve(bitmapBefore.size());
    for (const auto& changed : bitmapBefore) {
        size_t bit = changed.first - dbBitmapId;
        changedPages[bit >> 6] |= (nat8)1 << (bit & 63);
        pages.push_back(bit);
    }
    std::sort(pages.begin(), pages.end());
    auto isChanged = [&](size_t p) {
        return p < (size_t)dbBitmapPages && (changedPages[p >> 6] >> (p & 63)) & 1;
    };
    const dbAwaitingPlace* list = m->awaiting;
    nat4 count = std::min<nat4>(m->awaitingCount, dbMaxAwaitingPlaces);
    for (size_t page : pages) {
        const dbAwaitingPlace* a =
            std::lower_bound(list, list + count, (nat8)page * dbBitmapSegmentSize, placeBefore);
        for (; a < list + count && a->pos / dbBitmapSegmentSize == page; a++) {
            if (!liesInFile(*a)) {
                continue;
            }
            size_t last = ((size_t)a->pos + a->size - 1) / dbBitmapSegmentSize;
            bool changed = true;
            for (size_t p = page + 1; p <= last && changed; p++) {
                changed = isChanged(p);
            }
            if (changed) {
                clearReleasedPlace(a->pos, a->size);
                applied.push_back((nat4)(a - list));
            }
        }
    }
    // In order of the list, as settleReleasedPlaces takes them (already so unless the
    // list is out of order).
    std::sort(applied.begin(), applied.end());
    return applied;
}

// Clears every waiting place whose first bitmap page is the one that most of the
// waiting bytes lie on (the lowest such page on a tie).
void dbDatabase::releaseFullestSegment() {
    dbSharedMonitor* m = monitor();
    nat4 count = std::min<nat4>(m->awaitingCount, dbMaxAwaitingPlaces);
    nat4 bestFrom = 0, bestTo = 0;
    size_t most = 0;
    for (nat4 from = 0; from < count;) {
        nat4 segment = m->awaiting[from].pos / dbBitmapSegmentSize;
        size_t bytes = 0;
        nat4 to = from;
        for (; to < count && m->awaiting[to].pos / dbBitmapSegmentSize == segment; to++) {
            bytes += m->awaiting[to].size;
        }
        // Every run counts, an empty one too: each call shortens the list.
        if (bestTo == 0 || bytes > most) {
            bestFrom = from;
            bestTo = to;
            most = bytes;
        }
        from = to;
    }
    for (nat4 i = bestFrom; i < bestTo; i++) {
        if (liesInFile(m->awaiting[i])) {
            clearReleasedPlace(m->awaiting[i].pos, m->awaiting[i].size,
                               pageCounting ? &bitmapPagesAfterSwitch : nullptr);
        }
    }
    std::memmove(&m->awaiting[bestFrom], &m->awaiting[bestTo], (count - bestTo) * sizeof(dbAwaitingPlace));
    m->awaitingCount = count - (bestTo - bestFrom);
    m->awaitingBytes = m->awaitingCount == 0 ? 0 : m->awaitingBytes - std::min<nat8>(most, m->awaitingBytes);
}

void dbDatabase::settleReleasedPlaces(const std::vector<nat4>& applied) {
    dbSharedMonitor* m = monitor();
    // The applied entries leave the list, the stretches between them moved whole, and
    // their bytes leave the list's total.
    nat4 count = std::min<nat4>(m->awaitingCount, dbMaxAwaitingPlaces);
    nat4 kept = 0, from = 0;
    nat8 goneBytes = 0;
    for (nat4 gone : applied) {
        if (gone < from || gone >= count) {
            continue;
        }
        goneBytes += m->awaiting[gone].size;
        std::memmove(&m->awaiting[kept], &m->awaiting[from], (gone - from) * sizeof(dbAwaitingPlace));
        kept += gone - from;
        from = gone + 1;
    }
    std::memmove(&m->awaiting[kept], &m->awaiting[from], (count - from) * sizeof(dbAwaitingPlace));
    kept += count - from;
    m->awaitingCount = kept;
    m->awaitingBytes = kept == 0 ? 0 : m->awaitingBytes - std::min(goneBytes, m->awaitingBytes);
    // The transaction's places join the list in order, merged from its end, a part
    // at a time; room is made first when the list would overflow.
    std::sort(releasedAtCommit.begin(), releasedAtCommit.end(),
              [](const dbPlace& a, const dbPlace& b) { return a.pos < b.pos; });
    constexpr size_t part = dbMaxAwaitingPlaces / 4;
    for (size_t first = 0; first < releasedAtCommit.size(); first += part) {
        size_t adding = std::min(part, releasedAtCommit.size() - first);
        while (m->awaitingCount != 0 && m->awaitingCount + adding > (size_t)dbMaxAwaitingPlaces) {
            releaseFullestSegment();
        }
        size_t to = m->awaitingCount + adding;
        size_t i = m->awaitingCount;
        for (size_t j = first + adding; j > first; j--) {
            const dbPlace& p = releasedAtCommit[j - 1];
            size_t at = (size_t)(std::upper_bound(m->awaiting, m->awaiting + i, p.pos,
                                                  [](nat4 pos, const dbAwaitingPlace& a) { return pos < a.pos; })
                                 - m->awaiting);
            to -= i - at;
            std::memmove(&m->awaiting[to], &m->awaiting[at], (i - at) * sizeof(dbAwaitingPlace));
            m->awaiting[--to] = {p.pos, p.size};
            m->awaitingBytes += p.size;
            i = at;
        }
        m->awaitingCount += (nat4)adding;
    }
    releasedAtCommit.clear();
    // Bounded in bytes too, so that a busy file does not grow for space it holds back.
    size_t limit = std::max<size_t>(awaitingBytesFloor, (size_t)(nat4)header->size / 64);
    while (m->awaitingCount != 0
           && (m->awaitingBytes > limit || m->awaitingCount > (nat4)dbMaxAwaitingPlaces * 3 / 4)) {
        releaseFullestSegment();
    }
}

void dbDatabase::clearAllWaiting() {
    dbSharedMonitor* m = monitor();
    for (nat4 i = 0; i < std::min<nat4>(m->awaitingCount, dbMaxAwaitingPlaces); i++) {
        const dbAwaitingPlace& a = m->awaiting[i];
        if (liesInFile(a)) {
            clearReleasedPlace(a.pos, a.size);
        }
    }
    m->awaitingCount = 0;
    m->awaitingBytes = 0;
}

void dbDatabase::undoBitmapChanges(bool rebuild) {
    if (rebuild) {
        rebuildBitmap();
    } else {
        const offs_t* committed = index[header->curr];
        for (const auto& [page, before] : bitmapBefore) {
            std::memcpy(baseAddr + (committed[page] & ~dbFlagsMask), before.get(), dbPageSize);
            markWritten(baseAddr + (committed[page] & ~dbFlagsMask), dbPageSize);
        }
    }
    forgetBitmapChanges();
    monitor()->bitmapChangedBy = 0;
}

// The bitmap pages of the committed root are made to mark exactly the places that the
// committed state uses: the header page, both index areas of that root and every live
// object. What a dead writer took and the places waiting for release become free; a
// damaged entry is passed over (tivdb check names it).
void dbDatabase::rebuildBitmap() {
    const dbIndexRoot& root = header->root[header->curr];
    size_t size = (size_t)(nat4)header->size;
    const offs_t* committed = (const offs_t*)(baseAddr + root.index);
    size_t count = std::min<size_t>((size_t)(nat4)root.indexUsed, (size_t)(nat4)root.indexSize);
    size_t quanta = size / dbAllocationQuantum;
    std::vector<nat8> used((quanta + 63) / 64 + 1, 0);
    auto mark = [&](size_t pos, size_t bytes) {
        if (pos >= size || bytes == 0) {
            return;
        }
        size_t q = pos / dbAllocationQuantum;
        size_t end = std::min(quanta, (std::min(size, pos + bytes) + dbAllocationQuantum - 1) / dbAllocationQuantum);
        for (; q < end && (q & 63) != 0; q++) {
            used[q >> 6] |= (nat8)1 << (q & 63);
        }
        for (; q + 64 <= end; q += 64) {
            used[q >> 6] = ~(nat8)0;
        }
        for (; q < end; q++) {
            used[q >> 6] |= (nat8)1 << (q & 63);
        }
    };
    mark(0, dbPageSize);
    mark((size_t)(nat4)root.index, (size_t)(nat4)root.indexSize * sizeof(offs_t));
    mark((size_t)(nat4)root.shadowIndex, (size_t)(nat4)root.shadowIndexSize * sizeof(offs_t));
    // The objects as the check sees them, so that nothing the check counts as used is
    // ever left free here.
    dbForEachLiveObject(
        baseAddr, size, committed, count, [&](oid_t, size_t pos, size_t bytes) { mark(pos, bytes); },
        [](oid_t, offs_t, bool) {});
    byte expected[dbPageSize];
    for (oid_t page = dbBitmapId; page < dbFirstUserId && page < count; page++) {
        offs_t e = committed[page];
        if ((e & dbFreeHandleFlag) || (e & dbFlagsMask) != dbPageKind
            || (size_t)(e & ~dbFlagsMask) + dbPageSize > size) {
            break;
        }
        size_t firstQuantum = (size_t)(page - dbBitmapId) * quantaPerPage;
        for (size_t i = 0; i < (size_t)dbPageSize; i++) {
            size_t q = firstQuantum + i * 8;
            expected[i] = q >= quanta ? 0 : (byte)(used[q >> 6] >> (q & 63));
        }
        byte* bits = baseAddr + (e & ~dbFlagsMask);
        if (std::memcmp(bits, expected, dbPageSize) != 0) {
            std::memcpy(bits, expected, dbPageSize);
            markWritten(bits, dbPageSize);
        }
    }
    monitor()->awaitingCount = 0;
    monitor()->awaitingBytes = 0;
    forgetFreeSpace(true);
}

// ---------------------------------------------------------------------------
// Object identifiers
// ---------------------------------------------------------------------------

oid_t dbDatabase::allocateIds(int n) {
    markModified();
    dbIndexRoot& root = header->root[1 - header->curr];
    if (n == 1 && root.freeList != 0) {
        oid_t oid = (oid_t)root.freeList;
        root.freeList = (int4)(currIndex[oid] & ~dbFreeHandleFlag);
        markIndexPageDirty(oid);
        return oid;
    }
    if ((size_t)root.indexSize < currIndexSize + n) {
        size_t oldCapacity = (size_t)root.indexSize;
        size_t capacity = oldCapacity * 2;
        while (capacity < oldCapacity + n) {
            capacity *= 2;
        }
        if (capacity * sizeof(offs_t) >= dbMaxFileSize) {
            reportError(OutOfMemoryError, nullptr, (int)(n * sizeof(offs_t)));
        }
        offs_t oldArea = (offs_t)root.index;
        offs_t area = allocate((offs_t)(capacity * sizeof(offs_t)));
        std::memcpy(baseAddr + area, currIndex, currIndexSize * sizeof(offs_t));
        currIndex = (offs_t*)(baseAddr + area);
        index[1 - header->curr] = currIndex;
        root.index = (int4)area;
        root.indexSize = (int4)capacity;
        if (savepoint.active) {
            indexMoved();
        }
        free(oldArea, (offs_t)(oldCapacity * sizeof(offs_t)));
    }
    oid_t oid = (oid_t)currIndexSize;
    currIndexSize += n;
    root.indexUsed = (int4)currIndexSize;
    for (int i = 0; i < n; i++) {
        markIndexPageDirty(oid + i);
    }
    return oid;
}

void dbDatabase::freeIds(oid_t oid, int n) {
    dbIndexRoot& root = header->root[1 - header->curr];
    for (int i = 0; i < n; i++, oid++) {
        markIndexPageDirty(oid);
        currIndex[oid] = dbFreeHandleFlag | (offs_t)root.freeList;
        root.freeList = (int4)oid;
    }
}

oid_t dbDatabase::allocateInternal(dbObjKind kind) {
    oid_t oid = allocateIds(1);
    offs_t pos = allocate(dbInternalObjectSize[kind]);
    setPos(oid, pos | kind);
    return oid;
}

void dbDatabase::freeInternal(oid_t oid) {
    offs_t entry = currIndex[oid];
    dbAssert(!(entry & dbFreeHandleFlag) && (entry & dbFlagsMask) != dbRecordKind);
    releaseObject(oid, entry & ~dbFlagsMask, dbInternalObjectSize[entry & dbFlagsMask]);
}

void dbDatabase::freeRecord(oid_t oid) {
    offs_t entry = currIndex[oid];
    dbAssert(!(entry & (dbFreeHandleFlag | dbFlagsMask)));
    releaseObject(oid, entry, (offs_t)((dbRecord*)(baseAddr + entry))->size);
}

// The place of a committed copy stays marked (commit releases it, A1); the
// transaction's own copy is freed at once.
void dbDatabase::releaseObject(oid_t oid, offs_t pos, offs_t size) {
    if (!isCommittedCopy(oid)) {
        free(pos, size, false);
    }
    freeIds(oid);
}

// ---------------------------------------------------------------------------
// Private copies
// ---------------------------------------------------------------------------

byte* dbDatabase::getInternalForUpdate(oid_t oid) {
    dbAssert(oid < currIndexSize);
    offs_t entry = currIndex[oid];
    dbAssert(!(entry & dbFreeHandleFlag));
    if (oid >= dbBitmapId && oid < dbFirstUserId) {
        return bitmapPageForUpdate(oid);
    }
    if (mustCopy(oid)) {
        // A copy made before the savepoint is this transaction's own, so nothing else
        // frees it: its place is freed here (held back until the savepoint ends).
        bool committed = isCommittedCopy(oid);
        offs_t size = objectSize(entry);
        markIndexPageDirty(oid);
        byte* copy = baseAddr + allocate(size, oid);
        if (!committed) {
            free(entry & ~dbFlagsMask, size, false);
        }
        return copy;
    }
    byte* own = baseAddr + (entry & ~dbFlagsMask);
    markWritten(own, objectSize(entry));
    return own;
}

dbRecord* dbDatabase::getRecordForUpdate(oid_t oid) {
    objectAddress(oid);     // checks that it is a live record
    return (dbRecord*)getInternalForUpdate(oid);
}

dbRecord* dbDatabase::reallocateRecord(oid_t oid, size_t newSize) {
    dbRecord* old = (dbRecord*)objectAddress(oid);
    offs_t pos = currIndex[oid];
    dbRecord head = *old;
    offs_t newPos = pos;
    // A committed record always moves to a private copy, and so does one there before
    // the savepoint; the transaction's own copy moves only when its size changes. Only
    // the committed place waits for the commit to be released.
    bool committed = isCommittedCopy(oid);
    if (mustCopy(oid) || (size_t)head.size != newSize) {
        newPos = allocate((offs_t)newSize);
        setPos(oid, newPos);
        if (!committed) {
            free(pos, (offs_t)head.size, false);
        }
    }
    dbRecord* rec = (dbRecord*)(baseAddr + newPos);
    markWritten(rec, newSize);
    rec->size = (int4)newSize;
    rec->next = head.next;
    rec->prev = head.prev;
    return rec;
}
