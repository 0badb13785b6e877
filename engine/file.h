// The bytes on disk: header, index roots, object index entries, object kinds,
// stored records and table definition rows. All integers are little-endian int32
// unless said otherwise; a position is a byte offset from the start of the file.
//
// File format invariants (kept by the allocator and by commit):
//  F1. Every object starts at a multiple of dbAllocationQuantum; an object whose
//      size is a multiple of dbPageSize starts at a multiple of dbPageSize.
//  F2. An index entry is either position | kind (live object) or
//      dbFreeHandleFlag | next released oid. Oid 0's entry is dbFreeHandleFlag.
//  F3. Every quantum used by a live object of the committed root (and by the
//      header page, both index areas and the bitmap pages) is marked in the bitmap.
//  F4. Nothing reachable from the committed root is written in place, except the
//      next link of a table's last record when a record is appended (the tail link).
//  F5. header.curr names the committed root; switching it is the moment of commit.
//  F6. fileSize < dbMaxFileSize, so positions always fit a signed 32-bit int.
#pragma once

#include "engine/stdtp.h"

constexpr int    dbAllocationQuantumBits = 4;
constexpr int    dbAllocationQuantum = 1 << dbAllocationQuantumBits;   // 16
constexpr int    dbPageBits = 12;
constexpr int    dbPageSize = 1 << dbPageBits;                          // 4096
constexpr int    dbHandlesPerPageBits = 10;
constexpr int    dbHandlesPerPage = 1 << dbHandlesPerPageBits;          // 1024 index entries
constexpr offs_t dbBitmapSegmentBits = dbPageBits + 3 + dbAllocationQuantumBits;
constexpr offs_t dbBitmapSegmentSize = 1u << dbBitmapSegmentBits;       // 524288
constexpr oid_t  dbBitmapId = 2;                                        // first bitmap page oid
constexpr int    dbBitmapPages = 8192;                                  // oids 2 .. 8193
constexpr oid_t  dbFirstUserId = dbBitmapId + dbBitmapPages;            // 8194
constexpr oid_t  dbMetaTableId = 1;
constexpr oid_t  dbInvalidId = 0;

// Positions are signed 32-bit on disk and the top bit of an index entry marks a
// released oid, so the file stays below 2 GiB.
constexpr offs_t dbMaxFileSize = 0x7FF00000u;

constexpr offs_t dbFreeHandleFlag = 0x80000000u;
constexpr offs_t dbFlagsMask = 7;     // the kind bits of an index entry
constexpr offs_t dbFlagsBits = 3;

// Object kinds: the low three bits of an index entry.
enum dbObjKind : offs_t {
    dbRecordKind   = 0,   // objRecord: stored record or table definition row
    dbPageKind     = 1,   // objPage: bitmap page or hash bucket page (4096)
    dbTreeRootKind = 2,   // objTreeRoot: T-tree root (4)
    dbTreeNodeKind = 3,   // objTreeNode: T-tree node (512)
    dbHashHeadKind = 4,   // objHashHead (12)
    dbHashItemKind = 5,   // objHashItem (12)
    dbReservedKind = 6    // never created
};
// Size of each internal kind, indexed by kind (0 for records, which carry their size).
extern const offs_t dbInternalObjectSize[8];

constexpr int dbDatabaseMajorVersion = 2;
constexpr int dbDatabaseMinorVersion = 86;

#pragma pack(push, 4)
struct dbIndexRoot {          // 24 bytes
    int4 index;               // indexOffset
    int4 shadowIndex;         // shadowIndexOffset
    int4 indexSize;           // indexCapacity
    int4 shadowIndexSize;     // shadowIndexCapacity
    int4 indexUsed;           // usedIdCount
    int4 freeList;            // freeIdHead
};

struct dbHeader {             // 72 bytes at position 0
    int4 size;                // fileSize
    int4 curr;                // currentRoot
    int4 dirty;
    int4 initialized;
    dbIndexRoot root[2];
    int4 majorVersion;
    int4 minorVersion;
};

struct dbRecord {             // header of every stored record
    int4 size;
    int4 next;
    int4 prev;
};

struct dbVarying {            // string and array fields: {size or count, offset from record start}
    int4 size;
    int4 offs;
};

struct dbTable : dbRecord {   // table definition row
    dbVarying name;
    dbVarying fields;
    int4 fixedSize;
    int4 nRows;
    int4 nColumns;
    int4 firstRow;
    int4 lastRow;
};

struct dbField {              // 44 bytes; string offsets count from the field row
    dbVarying name;
    dbVarying tableName;
    dbVarying inverse;
    int4 type;
    int4 offset;
    int4 size;
    int4 hashTable;
    int4 tTree;
};
#pragma pack(pop)

// A NUL-terminated string {size, offs} of a definition row of rowSize bytes, its offset
// counted from `origin` (0 for the row's own name, a field row's place for a field's
// strings). Rows come from the file: null unless the string lies wholly inside the row.
inline const char* dbRowString(const byte* row, size_t rowSize, size_t origin, const dbVarying& v) {
    if (v.size < 1 || v.offs < 0 || origin > rowSize) return nullptr;
    size_t start = origin + (size_t)v.offs;
    if (start > rowSize || (size_t)v.size > rowSize - start) return nullptr;
    return row[start + (size_t)v.size - 1] == 0 ? (const char*)row + start : nullptr;
}

// The name of a stored table definition row, or null unless it lies inside the row
// after the row's fixed part.
inline const char* dbStoredTableName(const dbTable* t) {
    if (t->name.offs < (int4)sizeof(dbTable)) return nullptr;
    return dbRowString((const byte*)t, (size_t)(nat4)t->size, 0, t->name);
}

// Geometry of a new file from the construction parameters.
struct dbFileGeometry {
    size_t indexCapacity;
    size_t fileSize;
};
dbFileGeometry dbComputeGeometry(size_t initialFileSize, size_t initialIndexSize);

// The definition row of the Metatable (oid 1), 985 bytes.
size_t dbMetatableRowSize();
void   dbWriteMetatableRow(byte* dst);

// Checks the header of a mapped file of realSize bytes before anything trusts it:
// root index, index areas inside the file, counts within capacities. With
// requireSizeMatch the header's fileSize must equal realSize. Returns null when
// sound, else the message to report.
const char* dbValidateHeader(const dbHeader* header, nat8 realSize, bool requireSizeMatch);

static_assert(sizeof(dbIndexRoot) == 24);
static_assert(sizeof(dbHeader) == 72);
static_assert(sizeof(dbRecord) == 12);
static_assert(sizeof(dbTable) == 48);
static_assert(sizeof(dbField) == 44);
