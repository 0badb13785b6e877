// Stored layout of the two indexes: the T-tree node and the hash index objects.
//
// T-tree invariants (kept by treeInsert and treeRemove, checked by `tivdb check`):
//  T1. A node holds 1 to 125 record oids in ascending key order.
//  T2. Every key in a node's left subtree is at most its first key; every key in its
//      right subtree is at least its last key.
//  T3. balance is the height of the right subtree minus that of the left, and is
//      -1, 0 or +1.
//  T4. Keys are not stored: the key of an item is the indexed field of the record
//      that it names, so an index entry exists exactly for each record of the table.
//
// Hash invariants:
//  H1. Bucket b is entry b mod 1024 of page firstPage + b / 1024; an item's hash is
//      the code of its record's key and the item lies in bucket hash mod size.
//  H2. used counts the non-empty buckets.
//  H3. An insertion that finds its table holding more than twice as many records as
//      the index has buckets (m + 1) first grows the bucket array to the size that an
//      index made over that many records gets, so chains stay short however large
//      the table grows after the index was made.
#pragma once

#include "engine/stdtp.h"
#include "engine/file.h"

#include <string>
#include <vector>

#pragma pack(push, 4)
struct dbTtreeNode {             // object kind 3, 512 bytes
    enum { pageSize = 125 };
    oid_t left;
    oid_t right;
    int1  balance;               // -1 left higher, 0 equal, +1 right higher
    nat1  reserved;
    nat2  nItems;                // 1 .. 125
    oid_t item[pageSize];
};

struct dbHashHead {              // object kind 4, 12 bytes
    int4  size;                  // modulus m = 2^k - 1
    int4  used;                  // non-empty buckets
    oid_t firstPage;             // first bucket page; pages have consecutive oids
};

struct dbHashItem {              // object kind 5, 12 bytes
    oid_t next;                  // next item of the bucket, 0 at the end
    oid_t record;
    nat4  hash;                  // the key's hash code
};
#pragma pack(pop)

static_assert(sizeof(dbTtreeNode) == 512);
static_assert(sizeof(dbHashHead) == 12);
static_assert(sizeof(dbHashItem) == 12);

constexpr int  dbHashBucketsPerPage = 1024;
constexpr nat4 dbInitHashTableSize = 16383;

// Hash code of key bytes: code * 31 + byte, over unsigned bytes, 32 bits.
inline nat4 dbHashCode(const byte* key, size_t n) {
    nat4 h = 0;
    for (size_t i = 0; i < n; i++) h = h * 31 + key[i];
    return h;
}

// ---- Structural checks (`tivdb check` and the tests) ---------------------------------

class dbDatabase;

// A read-only view of one state of a database image: the file's bytes and one of its
// object indexes (the committed one of a file, or the working one of an open database).
struct dbImageView {
    const byte*   base;
    size_t        size;
    const offs_t* index;
    size_t        count;      // entries of the index in use

    static dbImageView working(const dbDatabase* db);
    // The live object of an oid if it has the kind and lies inside the file, else null.
    const byte* object(oid_t oid, int kind) const;
    // A live record that holds at least `need` bytes (a definition row is read up to
    // its last fixed field), else null.
    const dbRecord* record(oid_t oid, size_t need = sizeof(dbRecord)) const {
        const dbRecord* rec = (const dbRecord*)object(oid, 0);
        return rec != nullptr && (size_t)(nat4)rec->size >= need ? rec : nullptr;
    }
};

// What an index is checked against: its table's records and where the key lies.
struct dbIndexCheckTarget {
    oid_t       tableId;        // definition row of the table
    std::string fieldName;      // for the messages
    int         type;           // stored type code of the key field
    int         size;           // stored size
    int         offset;         // stored offset
    int (*comparator)(const void*, const void*, size_t);   // raw keys; null = bytewise
};

// Each check appends a line per problem found and returns true when none was. They
// only read, and stop following a damaged structure instead of looping or reading
// outside the image.
bool dbCheckTreeIndex(const dbImageView& view, oid_t root, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems);
bool dbCheckHashIndex(const dbImageView& view, oid_t head, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems);
// The oids of a table's chain from its first to its last record; problems for a
// damaged chain (a record that is not live, links that disagree, a loop, nRows).
std::vector<oid_t> dbTableRecords(const dbImageView& view, oid_t tableId,
                                  std::vector<std::string>& problems);
// The same over the working state of an open database (inside a transaction).
bool dbCheckTreeIndex(const dbDatabase* db, oid_t root, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems);
bool dbCheckHashIndex(const dbDatabase* db, oid_t head, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems);
std::vector<oid_t> dbTableRecords(const dbDatabase* db, oid_t tableId, std::vector<std::string>& problems);
// Every hash index and T-tree of every table of a file image's committed state,
// found through the stored definition rows; `checked` (when given) receives how many.
std::vector<std::string> dbCheckIndexes(const byte* base, size_t size, size_t* checked = nullptr);
