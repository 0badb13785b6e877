// Space allocation in 16-byte quanta through the bitmap pages, object identifiers,
// private copies of committed objects, and file growth.
//
// Allocation invariants:
//  A1. An object of the committed state is never written in place: it is first
//      moved to a private copy (getInternalForUpdate / getRecordForUpdate), and its
//      old place is only protected; commit frees it.
//  A2. Before a committed object's space is freed at commit, the bitmap pages that
//      cover it are already private (protectOldCopy), so commit never has to copy a
//      bitmap page while it walks the index.
//  A3. A place found but not yet marked in the bitmap sits on the reserved list, so
//      the nested allocations that marking it may cause never hand it out twice.
//  A4. A copy of a bitmap page is placed so that it makes few other bitmap pages
//      private: in its own segment when that has a free page (marking it touches
//      only the page itself), else in the segment where the copies of bitmap pages
//      gather (whose bitmap page one copy makes private for all; when it is full,
//      the segment that holds the most copies and has a free page), else in the
//      segment of its old copy (whose bitmap page is made private anyway, to free
//      that copy at commit); only then at the roving page cursor, which becomes the
//      new gathering segment. At the cursor every copy would make the bitmap page
//      of one more segment private, a page whose old copy lies in yet another
//      segment, and so on.
#include "engine/database.h"
#include "engine/os.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t quantaPerPage = (size_t)dbPageSize * 8;   // 32768
constexpr int4   nothingKnown = 0x7FFFFFFF;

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

}  // namespace

// A place found but not yet marked in the bitmap stays on the reserved list while it
// is being marked, so that the allocations this may cause never hand it out (A3).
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

// ---------------------------------------------------------------------------
// Modification state and growth
// ---------------------------------------------------------------------------

void dbDatabase::markModified() {
    if (!isWritable()) {
        reportError(DatabaseReadOnly, "Attempt to modify readonly database");
    }
    if (header->dirty == 0) {
        header->dirty = 1;
        flushFile();
    }
    modified = true;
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
// it. It may change: the bitmap (whose committed pages it copies first, allocating
// again for them), the file and mapping size (extend, when no bitmap page has room:
// the file then grows by new bitmap pages after the object), the search cursors and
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

    oid_t lastPage = dbBitmapId;
    while (lastPage < dbFirstUserId && !(currIndex[lastPage] & dbFreeHandleFlag)) {
        lastPage++;
    }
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
    bool bitmapCopy = oid >= dbBitmapId && oid < dbFirstUserId && size == (offs_t)dbPageSize;
    auto finish = [&](oid_t page, size_t stoodAt, size_t quantum, bool fromCursor = true) -> offs_t {
        offs_t pos = (offs_t)(quantum * dbAllocationQuantum);
        // A bitmap that shows the header page or an object index as free is damaged:
        // handing that space out would overwrite what every access relies on.
        dbAssert(pos >= (offs_t)dbPageSize);
        for (const dbIndexRoot& r : header->root) {
            size_t area = (size_t)(nat4)r.index, areaEnd = area + (size_t)(nat4)r.indexSize * sizeof(offs_t);
            dbAssert((size_t)pos + size <= area || (size_t)pos >= areaEnd);
        }
        ReservedPlace reserved(reservedChain, pos, size);
        if (fromCursor) {
            cursorPage = page;
            cursorOffs = stoodAt;
            if (bitmapCopy) {
                bitmapCopyArea = page;
            }
        }
        extend(pos + size);
        if (oid != 0) {
            moveObject(oid, pos, size);
        }
        markQuantaUsed(quantum, n);
        return pos;
    };

    if (bitmapCopy) {
        size_t quantum = bitmapCopyQuantum(oid, lastPage, reservedChain);
        if (quantum != (size_t)-1) {
            return finish(0, 0, quantum, false);
        }
    }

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
    if (bitmapCopy) {
        bitmapCopyArea = dbBitmapId + (oid_t)(pos / dbBitmapSegmentSize);
    }
    if (freeAtEnd != 0) {
        // Setting the bits in the old pages may copy a bitmap page, an allocation of
        // its own: the object's quanta there are still clear and must not go to it.
        ReservedPlace reserved(reservedChain, pos, size);
        markQuantaUsed(pos / dbAllocationQuantum, freeAtEnd);
    }
    if (oid != 0) {
        moveObject(oid, pos, size);
    }
    return pos;
}

// The first quantum of a free page for the copy of bitmap page `oid` (A4), one that no
// place on the `reserved` list overlaps, or (size_t)-1 when none of the preferred
// segments has one. Chooses the gathering segment anew when the last one is full: the
// one that holds the most copies of bitmap pages and has a free page.
size_t dbDatabase::bitmapCopyQuantum(oid_t oid, oid_t lastPage, const dbLocation* reserved) {
    const size_t none = (size_t)-1;
    const size_t pageQuanta = dbPageSize / dbAllocationQuantum;
    auto freePageIn = [&](oid_t page) -> size_t {
        if (page < dbBitmapId || page >= lastPage
            || (int4)pageQuanta >= bitmapPageAvailableSpace[page]) {
            return none;
        }
        const byte* bits = get(page);
        size_t first = (size_t)(page - dbBitmapId) * quantaPerPage;
        for (size_t i = 0; i < (size_t)dbPageSize; i += pageQuanta / 8) {
            nat8 w[4];
            std::memcpy(w, bits + i, sizeof w);
            if ((w[0] | w[1] | w[2] | w[3]) != 0) {
                continue;
            }
            size_t pos = (first + i * 8) * dbAllocationQuantum;
            bool taken = false;
            for (const dbLocation* l = reserved; l != nullptr && !taken; l = l->next) {
                taken = pos < (size_t)l->pos + l->size && (size_t)l->pos < pos + dbPageSize;
            }
            if (!taken) {
                return first + i * 8;
            }
        }
        return none;
    };
    static_assert(dbPageSize / dbAllocationQuantum / 8 == 4 * sizeof(nat8), "a page is 32 bitmap bytes");

    size_t quantum = freePageIn(oid);
    if (quantum != none) {
        return quantum;
    }
    if (bitmapCopyArea != 0 && bitmapCopyArea < lastPage) {
        quantum = freePageIn(bitmapCopyArea);
        if (quantum != none) {
            return quantum;
        }
    }
    std::vector<size_t> copies(lastPage - dbBitmapId, 0);
    for (oid_t b = dbBitmapId; b < lastPage; b++) {
        offs_t entry = currIndex[b];
        size_t segment = (entry & ~dbFlagsMask) / dbBitmapSegmentSize;
        if (!(entry & dbFreeHandleFlag) && segment < copies.size()) {
            copies[segment] += 1;
        }
    }
    if (bitmapCopyArea != 0 && bitmapCopyArea < lastPage) {
        copies[bitmapCopyArea - dbBitmapId] = 0;     // full, as just seen
    }
    bitmapCopyArea = 0;
    for (int tries = 0; tries < 4; tries++) {
        size_t best = (size_t)(std::max_element(copies.begin(), copies.end()) - copies.begin());
        if (copies[best] == 0) {
            break;
        }
        copies[best] = 0;
        quantum = freePageIn(dbBitmapId + (oid_t)best);
        if (quantum != none) {
            bitmapCopyArea = dbBitmapId + (oid_t)best;
            return quantum;
        }
    }
    offs_t old = currIndex[oid] & ~dbFlagsMask;
    return freePageIn(dbBitmapId + (oid_t)(old / dbBitmapSegmentSize));
}

void dbDatabase::markQuantaUsed(size_t quantum, size_t count) {
    while (count > 0) {
        byte* bits = getInternalForUpdate(dbBitmapId + (oid_t)(quantum / quantaPerPage));
        size_t inPage = quantum % quantaPerPage;
        size_t here = std::min(count, quantaPerPage - inPage);
        for (size_t i = inPage; i < inPage + here; i++) {
            bits[i >> 3] |= (byte)(1u << (i & 7));
        }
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

void dbDatabase::free(offs_t pos, offs_t size) {
    dbAssert(pos != 0 && pos % dbAllocationQuantum == 0);
    size_t q = pos / dbAllocationQuantum;
    size_t left = (size + dbAllocationQuantum - 1) / dbAllocationQuantum;
    oid_t firstPage = dbBitmapId + (oid_t)(q / quantaPerPage);
    size_t firstByte = (q % quantaPerPage) / 8;
    while (left > 0) {
        oid_t bp = dbBitmapId + (oid_t)(q / quantaPerPage);
        byte* bits = getInternalForUpdate(bp);
        size_t inPage = q % quantaPerPage;
        size_t here = std::min(left, quantaPerPage - inPage);
        for (size_t i = inPage; i < inPage + here; i++) {
            bits[i >> 3] &= (byte)~(1u << (i & 7));
        }
        bitmapPageAvailableSpace[bp] = nothingKnown;
        q += here;
        left -= here;
    }
    bool pageSized = pos % dbPageSize == 0 && size >= (offs_t)dbPageSize;
    oid_t&  cursorPage = pageSized ? currPBitmapPage : currRBitmapPage;
    size_t& cursorOffs = pageSized ? currPBitmapOffs : currRBitmapOffs;
    if (cursorPage == firstPage && firstByte < cursorOffs) {
        cursorOffs = firstByte;
    }
}

void dbDatabase::protectOldCopy(offs_t pos, offs_t size) {
    size_t first = pos / dbBitmapSegmentSize;
    size_t last = ((size_t)pos + size - 1) / dbBitmapSegmentSize;
    for (size_t p = first; p <= last; p++) {
        getInternalForUpdate(dbBitmapId + (oid_t)p);
    }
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

// The place of a committed copy is only protected (commit frees it, A1); the
// transaction's own copy is freed at once.
void dbDatabase::releaseObject(oid_t oid, offs_t pos, offs_t size) {
    if (isCommittedCopy(oid)) {
        protectOldCopy(pos, size);
    } else {
        free(pos, size);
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
    if (isCommittedCopy(oid)) {
        offs_t pos = entry & ~dbFlagsMask;
        offs_t size = objectSize(entry);
        markIndexPageDirty(oid);
        offs_t newPos = allocate(size, oid);
        protectOldCopy(pos, size);
        return baseAddr + newPos;
    }
    return baseAddr + (entry & ~dbFlagsMask);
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
    // A committed record always moves to a private copy; the transaction's own copy
    // moves only when its size changes, and its old place is freed at once.
    bool committed = isCommittedCopy(oid);
    if (committed || (size_t)head.size != newSize) {
        newPos = allocate((offs_t)newSize);
        setPos(oid, newPos);
        protectOldCopy(pos, (offs_t)head.size);
        if (!committed) {
            free(pos, (offs_t)head.size);
        }
    }
    dbRecord* rec = (dbRecord*)(baseAddr + newPos);
    rec->size = (int4)newSize;
    rec->next = head.next;
    rec->prev = head.prev;
    return rec;
}
