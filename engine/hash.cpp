// Hash index: an array of 2^k - 1 buckets in 4096-byte pages, each bucket a chain of
// items {next, record, hash}. Insertion puts an item first in its bucket, so the
// record inserted last is found first.
//
// The bucket array grows with its table (H3): an insertion that finds the table
// holding more than twice as many records as buckets first moves every item into a
// new array of the size that creating the index over that many records would give.
// The new array and the items' new links are made in the working state like every
// other change (new pages, private copies of items, the old pages freed at commit),
// so a crash leaves the old index or the new one, never a mixture.
#include "engine/ttree.h"
#include "engine/database.h"
#include "engine/class.h"
#include "engine/cursor.h"
#include "engine/select.h"
#include "engine/index.h"

#include <cstring>
#include <vector>

namespace {

// Heads, pages and items are reached through oids stored in the file: checked.
const dbHashHead* headOf(const dbDatabase* db, oid_t head) {
    return (const dbHashHead*)db->getInternal(head, dbHashHeadKind);
}

oid_t pageOf(const dbHashHead* h, nat4 bucket) { return h->firstPage + bucket / dbHashBucketsPerPage; }

oid_t bucketFirst(const dbDatabase* db, const dbHashHead* h, nat4 bucket) {
    return ((const oid_t*)db->getInternal(pageOf(h, bucket), dbPageKind))[bucket % dbHashBucketsPerPage];
}

oid_t* bucketForUpdate(dbDatabase* db, oid_t page, nat4 bucket) {
    return (oid_t*)db->getInternalForUpdate(page) + bucket % dbHashBucketsPerPage;
}

const dbHashItem* itemOf(const dbDatabase* db, oid_t item) {
    return (const dbHashItem*)db->getInternal(item, dbHashItemKind);
}

// The next item of a bucket's chain. A sound chain holds fewer items than there are
// oids: a walk that takes more steps follows links of a damaged file that lead in a
// circle, an internal error.
oid_t nextInChain(const dbDatabase* db, oid_t item, size_t& steps) {
    dbAssert(++steps < db->currIndexSize);
    return itemOf(db, item)->next;
}

// The hash code of a stored record's key (H1).
nat4 recordKeyCode(const dbDatabase* db, oid_t rowId, int type, int size, int offs) {
    dbIndexKey key(type, size, nullptr, offs);
    size_t n;
    const byte* k = key.keyBytes(dbRecordBytes(db, rowId), &n);
    return dbHashCode(k, n);
}

// Frees every item of the buckets of one page; returns whether any bucket held one.
bool freeItemsOfPage(dbDatabase* db, oid_t page) {
    bool any = false;
    for (int b = 0; b < dbHashBucketsPerPage; b++) {
        oid_t item = ((const oid_t*)db->getInternal(page, dbPageKind))[b];
        size_t steps = 0;
        while (item != 0) {
            oid_t next = nextInChain(db, item, steps);
            db->freeInternal(item);
            item = next;
            any = true;
        }
    }
    return any;
}

// The modulus of an index made over nRows records: the smallest 2^k - 1 above
// nRows, with k at least 14.
nat4 modulusFor(size_t nRows) {
    nat4 m = dbInitHashTableSize;
    while (m <= nRows && m < 0x3FFFFFFF) m = 2 * m + 1;
    return m;
}

// An array of m + 1 empty buckets in new pages with consecutive oids, lying in one
// page-aligned piece of the file; returns the first page's oid.
oid_t newBucketPages(dbDatabase* db, nat4 m, oid_t** buckets) {
    int nPages = (int)((m + 1) / dbHashBucketsPerPage);
    oid_t firstPage = db->allocateIds(nPages);
    offs_t pos = db->allocate((offs_t)(m + 1) * sizeof(oid_t));
    dbAssert((pos & (dbPageSize - 1)) == 0);
    std::memset(db->baseAddr + pos, 0, (size_t)(m + 1) * sizeof(oid_t));
    for (int i = 0; i < nPages; i++) {
        db->setPos(firstPage + i, (pos + (offs_t)i * dbPageSize) | dbPageKind);
    }
    if (buckets != nullptr) *buckets = (oid_t*)(db->baseAddr + pos);
    return firstPage;
}

// Whether an index of modulus m over nRows records is due to grow (H3).
bool tooFull(nat4 m, size_t nRows) { return nRows > 2 * ((size_t)m + 1) && m < 0x3FFFFFFF; }

// Moves every item of the index into a new bucket array sized for nRows records.
void grow(dbDatabase* db, oid_t head, size_t nRows) {
    const dbHashHead* h = headOf(db, head);
    nat4 oldM = (nat4)h->size;
    oid_t oldFirst = h->firstPage;
    nat4 m = modulusFor(nRows);
    oid_t* buckets = nullptr;
    oid_t firstPage = newBucketPages(db, m, &buckets);
    // The new pages are this transaction's own: written in place. Their address stays
    // valid while items are copied below, since the mapping never moves.
    int used = 0;
    std::vector<oid_t> chain;
    for (nat4 b = 0; b < oldM; b++) {
        chain.clear();
        size_t steps = 0;
        for (oid_t item = bucketFirst(db, headOf(db, head), b); item != 0;
             item = nextInChain(db, item, steps)) {
            chain.push_back(item);
        }
        // Pushed oldest first, so that equal keys keep their order: the record
        // inserted last is still found first.
        for (size_t i = chain.size(); i-- > 0;) {
            oid_t item = chain[i];
            nat4 bucket = itemOf(db, item)->hash % m;
            oid_t first = buckets[bucket];
            if (first == 0) used += 1;
            // An item whose link stays as it is (alone in its new bucket, say) keeps
            // its committed copy.
            if (itemOf(db, item)->next != first) {
                ((dbHashItem*)db->getInternalForUpdate(item))->next = first;
            }
            buckets[bucket] = item;
        }
    }
    dbHashHead* nh = (dbHashHead*)db->getInternalForUpdate(head);
    nh->size = (int4)m;
    nh->used = used;
    nh->firstPage = firstPage;
    for (nat4 i = 0; i < (oldM + 1) / dbHashBucketsPerPage; i++) {
        db->freeInternal(oldFirst + i);
    }
}

}  // namespace

oid_t dbDatabase::createHashTable(size_t nRows) {
    nat4 m = modulusFor(nRows);
    oid_t head = allocateInternal(dbHashHeadKind);
    oid_t firstPage = newBucketPages(this, m, nullptr);
    dbHashHead* h = (dbHashHead*)getInternalForUpdate(head);
    h->size = (int4)m;
    h->used = 0;
    h->firstPage = firstPage;
    return head;
}

void dbDatabase::hashInsert(oid_t head, oid_t rowId, int type, int size, int offs, size_t nRows) {
    if (tooFull((nat4)headOf(this, head)->size, nRows)) {
        grow(this, head, nRows);
    }
    nat4 code = recordKeyCode(this, rowId, type, size, offs);
    const dbHashHead* h = headOf(this, head);
    dbAssert(h->size > 0);
    nat4 bucket = code % (nat4)h->size;
    oid_t page = pageOf(h, bucket);
    oid_t item = allocateInternal(dbHashItemKind);
    oid_t first = *bucketForUpdate(this, page, bucket);
    dbHashItem* it = (dbHashItem*)getInternalForUpdate(item);
    it->next = first;
    it->record = rowId;
    it->hash = code;
    *bucketForUpdate(this, page, bucket) = item;
    if (first == 0) {
        ((dbHashHead*)getInternalForUpdate(head))->used += 1;
    }
}

void dbDatabase::hashRemove(oid_t head, oid_t rowId, int type, int size, int offs) {
    nat4 code = recordKeyCode(this, rowId, type, size, offs);
    const dbHashHead* h = headOf(this, head);
    dbAssert(h->size > 0);
    nat4 bucket = code % (nat4)h->size;
    oid_t page = pageOf(h, bucket);
    oid_t prev = 0;
    oid_t item = bucketFirst(this, h, bucket);
    size_t steps = 0;
    while (item != 0 && itemOf(this, item)->record != rowId) {
        prev = item;
        item = nextInChain(this, item, steps);
    }
    dbAssert(item != 0);
    oid_t next = itemOf(this, item)->next;
    if (prev != 0) {
        ((dbHashItem*)getInternalForUpdate(prev))->next = next;
    } else {
        *bucketForUpdate(this, page, bucket) = next;
        if (next == 0) {
            ((dbHashHead*)getInternalForUpdate(head))->used -= 1;
        }
    }
    freeInternal(item);
}

bool dbDatabase::hashFind(oid_t head, dbKeySearch& sc) {
    const dbHashHead* h = headOf(this, head);
    if (h->size == 0) return true;
    dbIndexKey key(sc.keyType, sc.keySize, sc.comparator, sc.keyOffset);
    size_t keyLength = sc.keyType == dbField_tpString ? std::strlen((const char*)sc.lowKey)
                                                      : (size_t)sc.keySize;
    nat4 code = dbHashCode((const byte*)sc.lowKey, keyLength);
    nat4 bucket = code % (nat4)h->size;
    dbTable* tableRow = sc.filter != nullptr ? (dbTable*)getRow(sc.cursor->getTable()->tableId) : nullptr;
    oid_t item = bucketFirst(this, h, bucket);
    size_t steps = 0;
    while (item != 0) {
        const dbHashItem* it = itemOf(this, item);
        oid_t rec = it->record;
        oid_t next = nextInChain(this, item, steps);
        sc.probes += 1;
        if (it->hash == code && key.equals(sc.lowKey, keyLength, dbRecordBytes(this, rec))
            && (sc.filter == nullptr || evaluateCondition(sc.filter, rec, tableRow, sc.cursor))) {
            if (!sc.cursor->addToSelection(rec)) return false;
        }
        item = next;
    }
    return true;
}

void dbDatabase::hashPurge(oid_t head) {
    const dbHashHead* h = headOf(this, head);
    int nPages = (int)(((nat4)h->size + 1) / dbHashBucketsPerPage);
    oid_t firstPage = h->firstPage;
    for (int i = 0; i < nPages; i++) {
        if (freeItemsOfPage(this, firstPage + i)) {
            std::memset(getInternalForUpdate(firstPage + i), 0, dbPageSize);
        }
    }
    if (headOf(this, head)->used != 0) {
        ((dbHashHead*)getInternalForUpdate(head))->used = 0;
    }
}

void dbDatabase::hashDrop(oid_t head) {
    const dbHashHead* h = headOf(this, head);
    int nPages = (int)(((nat4)h->size + 1) / dbHashBucketsPerPage);
    oid_t firstPage = h->firstPage;
    for (int i = 0; i < nPages; i++) {
        freeItemsOfPage(this, firstPage + i);
    }
    for (int i = 0; i < nPages; i++) {
        freeInternal(firstPage + i);
    }
    freeInternal(head);
}
