// Hash index: a fixed array of 2^k - 1 buckets in 4096-byte pages, each bucket a
// chain of items {next, record, hash}. Insertion puts an item first in its bucket,
// so the record inserted last is found first.
#include "engine/ttree.h"
#include "engine/database.h"
#include "engine/class.h"
#include "engine/cursor.h"
#include "engine/select.h"
#include "engine/index.h"

#include <cstring>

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

// Frees every item of the buckets of one page; returns whether any bucket held one.
bool freeItemsOfPage(dbDatabase* db, oid_t page) {
    bool any = false;
    for (int b = 0; b < dbHashBucketsPerPage; b++) {
        oid_t item = ((const oid_t*)db->getInternal(page, dbPageKind))[b];
        while (item != 0) {
            oid_t next = itemOf(db, item)->next;
            db->freeInternal(item);
            item = next;
            any = true;
        }
    }
    return any;
}

}  // namespace

oid_t dbDatabase::createHashTable(size_t nRows) {
    nat4 m = dbInitHashTableSize;
    while (m <= nRows && m < 0x3FFFFFFF) m = 2 * m + 1;
    int nPages = (int)((m + 1) / dbHashBucketsPerPage);
    oid_t head = allocateInternal(dbHashHeadKind);
    oid_t firstPage = allocateIds(nPages);
    offs_t pos = allocate((offs_t)(m + 1) * sizeof(oid_t));
    dbAssert((pos & (dbPageSize - 1)) == 0);
    std::memset(baseAddr + pos, 0, (size_t)(m + 1) * sizeof(oid_t));
    for (int i = 0; i < nPages; i++) {
        setPos(firstPage + i, (pos + (offs_t)i * dbPageSize) | dbPageKind);
    }
    dbHashHead* h = (dbHashHead*)getInternalForUpdate(head);
    h->size = (int4)m;
    h->used = 0;
    h->firstPage = firstPage;
    return head;
}

void dbDatabase::hashInsert(oid_t head, oid_t rowId, int type, int size, int offs, size_t nRows) {
    (void)nRows;   // the bucket array keeps its size; see the note in engine/ttree.h
    dbIndexKey key(type, size, nullptr, offs);
    size_t n;
    const byte* k = key.keyBytes(dbRecordBytes(this, rowId), &n);
    nat4 code = dbHashCode(k, n);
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
    dbIndexKey key(type, size, nullptr, offs);
    size_t n;
    const byte* k = key.keyBytes(dbRecordBytes(this, rowId), &n);
    nat4 code = dbHashCode(k, n);
    const dbHashHead* h = headOf(this, head);
    dbAssert(h->size > 0);
    nat4 bucket = code % (nat4)h->size;
    oid_t page = pageOf(h, bucket);
    oid_t prev = 0;
    oid_t item = bucketFirst(this, h, bucket);
    while (item != 0 && itemOf(this, item)->record != rowId) {
        prev = item;
        item = itemOf(this, item)->next;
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
    dbTable* tableRow = (dbTable*)getRow(sc.cursor->tableDescriptor->tableId);
    oid_t item = bucketFirst(this, h, bucket);
    while (item != 0) {
        const dbHashItem* it = itemOf(this, item);
        oid_t rec = it->record;
        oid_t next = it->next;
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
