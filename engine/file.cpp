/*
 * Lays out a brand-new database file and checks the header of an existing one. dbComputeGeometry
 * sizes the index and file. initializeLayout writes the header with two roots over two index
 * areas, then the bitmap pages after them, then the Metatable row built by dbWriteMetatableRow
 * from metaFields, marking each used quantum. dbValidateHeader bounds the roots and index areas of
 * a mapped file before other code reads through them.
 */
#include "engine/file.h"
#include "engine/database.h"
#include "engine/os.h"

#include <cstring>

// Indexed by object kind; records and the unused eighth slot hold 0.
const offs_t dbInternalObjectSize[8] = {
    0,            // record: carries its own size
    dbPageSize,   // page
    4,            // T-tree root
    512,          // T-tree node
    12,           // hash head
    12,           // hash item
    dbPageSize,   // reserved
    0
};

namespace {

// One Metatable column: its type code, byte size and offset inside dbTable, or inside dbField for
// the fields[] entries.
struct MetaField {
    const char* name;
    int type;
    int size;
    int offset;
};

// The definition row of the table of table definitions (oid 1).
const MetaField metaFields[] = {
    {"name", 7, 8, 12},
    {"fields", 9, 8, 20},
    {"fields[]", 19, 44, 0},
    {"fields[].name", 7, 8, 0},
    {"fields[].tableName", 7, 8, 8},
    {"fields[].inverse", 7, 8, 16},
    {"fields[].type", 3, 4, 24},
    {"fields[].offset", 3, 4, 28},
    {"fields[].size", 3, 4, 32},
    {"fields[].hashTable", 8, 4, 36},
    {"fields[].tTree", 8, 4, 40},
    {"fixedSize", 3, 4, 28},
    {"nRows", 3, 4, 32},
    {"nColumns", 3, 4, 36},
    {"firstRow", 8, 4, 40},
    {"lastRow", 8, 4, 44},
};
constexpr int nMetaFields = sizeof(metaFields) / sizeof(metaFields[0]);
const char metaTableName[] = "Metatable";

}  // namespace

dbFileGeometry dbComputeGeometry(size_t initialFileSize, size_t initialIndexSize) {
    dbFileGeometry g;
    size_t c = initialIndexSize < dbFirstUserId ? dbFirstUserId : initialIndexSize;
    // Masking rounds up only because dbHandlesPerPage is a power of two; the minimum 8194 becomes
    // 9216, nine pages of entries.
    c = (c + dbHandlesPerPage - 1) & ~(size_t)(dbHandlesPerPage - 1);
    size_t f = initialFileSize == 0 ? 1024 * 1024 : initialFileSize;
    // The file gets at least 16 bytes per index entry and is then rounded up to whole 524288-byte
    // bitmap segments; the 1 MiB default stays 1 MiB.
    if (f < 16 * c) {
        f = 16 * c;
    }
    f = (f + dbBitmapSegmentSize - 1) & ~(size_t)(dbBitmapSegmentSize - 1);
    g.indexCapacity = c;
    g.fileSize = f;
    return g;
}

// Counts the fixed dbTable part, one dbField per entry, the table name, and per field its name
// plus two one-byte empty strings, in the order dbWriteMetatableRow writes them.
size_t dbMetatableRowSize() {
    size_t size = sizeof(dbTable) + nMetaFields * sizeof(dbField) + sizeof metaTableName;
    for (const MetaField& f : metaFields) {
        size += std::strlen(f.name) + 1 + 2;
    }
    return size;
}

void dbWriteMetatableRow(byte* dst) {
    size_t size = dbMetatableRowSize();
    // dst must hold dbMetatableRowSize() bytes; zeroing first leaves every field not set below at
    // 0.
    std::memset(dst, 0, size);
    dbTable* t = (dbTable*)dst;
    t->size = (int4)size;
    t->next = 0;
    t->prev = 0;
    t->fields.size = nMetaFields;
    t->fields.offs = sizeof(dbTable);
    t->fixedSize = sizeof(dbTable);
    t->nRows = 0;
    t->nColumns = 5;
    t->firstRow = 0;
    t->lastRow = 0;
    // Strings follow the field array; the table name is offset from the row start, which
    // dbStoredTableName requires to be at least sizeof(dbTable).
    size_t pos = sizeof(dbTable) + nMetaFields * sizeof(dbField);
    t->name.size = sizeof metaTableName;
    t->name.offs = (int4)pos;
    std::memcpy(dst + pos, metaTableName, sizeof metaTableName);
    pos += sizeof metaTableName;
    dbField* fld = (dbField*)(dst + sizeof(dbTable));
    for (int i = 0; i < nMetaFields; i++, fld++) {
        // Field strings are offset from the field's own entry: the first entry is at 48 and its
        // name at 762, so name.offs is 714.
        size_t rowStart = (byte*)fld - dst;
        size_t len = std::strlen(metaFields[i].name) + 1;
        fld->name.size = (int4)len;
        fld->name.offs = (int4)(pos - rowStart);
        std::memcpy(dst + pos, metaFields[i].name, len);
        pos += len;
        fld->tableName.size = 1;
        fld->tableName.offs = (int4)(pos - rowStart);
        dst[pos++] = 0;
        fld->inverse.size = 1;
        fld->inverse.offs = (int4)(pos - rowStart);
        dst[pos++] = 0;
        fld->type = metaFields[i].type;
        fld->offset = metaFields[i].offset;
        fld->size = metaFields[i].size;
        fld->hashTable = 0;
        fld->tTree = 0;
    }
}

// Marks quanta [from, from + count) in use in bitmap pages laid out as in a new file
// (page of oid p at index entry p), before any transaction exists.
static void markQuanta(byte* base, const offs_t* index, size_t from, size_t count) {
    for (size_t q = from; q < from + count; q++) {
        // A bitmap page covers 4096 × 8 = 32768 quanta, so quantum 40000 is bit 7232 of the second
        // page; index must already hold the bitmap pages' positions.
        oid_t page = dbBitmapId + (oid_t)(q >> (dbPageBits + 3));
        byte* bits = base + (index[page] & ~dbFlagsMask);
        size_t inPage = q & ((1u << (dbPageBits + 3)) - 1);
        bits[inPage >> 3] |= (byte)(1u << (inPage & 7));
    }
}

const char* dbValidateHeader(const dbHeader* h, nat8 realSize, bool requireSizeMatch) {
    if (h->curr != 0 && h->curr != 1) {
        return "Database file was corrupted: invalid root index";
    }
    // Only the stored size's low 32 bits, read as unsigned, are compared.
    if (requireSizeMatch && (nat8)(nat4)h->size != realSize) {
        return "Database file was corrupted: file size in header differs from actual file size";
    }
    // Later bounds use the real size, so a wrong header size cannot widen them.
    nat8 size = realSize;
    if (size < dbPageSize || size > dbMaxFileSize) {
        return "Database file was corrupted: invalid file size";
    }
    for (int r = 0; r < 2; r++) {
        const dbIndexRoot& root = h->root[r];
        nat8 areas[2][2] = {{(nat8)(nat4)root.index, (nat8)(nat4)root.indexSize},
                            {(nat8)(nat4)root.shadowIndex, (nat8)(nat4)root.shadowIndexSize}};
        for (auto& area : areas) {
            // Each area must start past the header page, be quantum aligned, hold the reserved
            // oids and fit in the file at four bytes per entry.
            if (area[0] < dbPageSize || area[0] % dbAllocationQuantum != 0
                || area[1] < dbFirstUserId || area[0] + area[1] * 4 > size) {
                return "Database file was corrupted: invalid object index";
            }
        }
        if (root.indexUsed < (int4)dbFirstUserId || (nat8)root.indexUsed > (nat8)(nat4)root.indexSize
            || root.freeList < 0 || root.freeList >= root.indexUsed) {
            return "Database file was corrupted: invalid object index";
        }
    }
    return nullptr;
}

void dbDatabase::initializeLayout(size_t indexCapacity) {
    byte* base = baseAddr;
    dbHeader* h = (dbHeader*)base;
    size_t c = indexCapacity;
    size_t fileSize = file().mappedSize;
    std::memset(base, 0, dbPageSize);
    h->size = (int4)fileSize;
    h->curr = 0;
    h->dirty = 0;
    h->initialized = 0;
    for (int r = 0; r < 2; r++) {
        // Both index areas follow the header page; root 0 uses the first as index and the second
        // as shadow, root 1 the reverse.
        h->root[r].index = (int4)(dbPageSize + r * c * sizeof(offs_t));
        h->root[r].shadowIndex = (int4)(dbPageSize + (1 - r) * c * sizeof(offs_t));
        h->root[r].indexSize = (int4)c;
        h->root[r].shadowIndexSize = (int4)c;
        h->root[r].indexUsed = dbFirstUserId;
        h->root[r].freeList = 0;
    }
    h->majorVersion = dbDatabaseMajorVersion;
    h->minorVersion = dbDatabaseMinorVersion;

    offs_t* idx = (offs_t*)(base + h->root[0].index);
    size_t e = dbPageSize + 2 * c * sizeof(offs_t);
    // Rounds e up to units of 520192 bytes, so the segments covered also hold the bitmap pages
    // themselves; with c = 9216, e is 77824 and one page suffices.
    size_t nPages = (e + dbBitmapSegmentSize - dbPageSize - 1) / (dbBitmapSegmentSize - dbPageSize);
    idx[0] = dbFreeHandleFlag;
    for (size_t i = 0; i < nPages; i++) {
        idx[dbBitmapId + i] = (offs_t)(e + i * dbPageSize) | dbPageKind;
        std::memset(base + e + i * dbPageSize, 0, dbPageSize);
    }
    // Bitmap oids past the pages created are left as released handles.
    for (size_t i = dbBitmapId + nPages; i < dbFirstUserId; i++) {
        idx[i] = dbFreeHandleFlag;
    }
    size_t used = e + nPages * dbPageSize;
    // Marks the header page, both index areas and the bitmap pages; 81920 bytes is 5120 quanta.
    markQuanta(base, idx, 0, used / dbAllocationQuantum);

    size_t metaSize = dbMetatableRowSize();
    dbWriteMetatableRow(base + used);
    // The position stays quantum aligned because e and the pages are.
    idx[dbMetaTableId] = (offs_t)used;
    markQuanta(base, idx, used / dbAllocationQuantum,
               (metaSize + dbAllocationQuantum - 1) / dbAllocationQuantum);

    h->dirty = 1;
    // Root 1's index gets the same reserved entries, and initialized is set only after the whole
    // layout has been flushed once.
    std::memcpy(base + h->root[1].index, idx, dbFirstUserId * sizeof(offs_t));
    file().markWritten(0, fileSize);
    flushFile();
    h->initialized = 1;
    flushFile();
}
