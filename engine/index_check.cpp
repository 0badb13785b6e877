// Structural checks of table chains, hash indexes and T-trees against the records
// of their tables. They read only, trust nothing they follow, and report problems as
// lines of text (used by `tivdb check` and by the index tests).
#include "engine/ttree.h"
#include "engine/database.h"
#include "engine/index.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

// Views the working state rather than a committed image: the base address, the file size taken
// from the header, and the current object index with its size.
dbImageView dbImageView::working(const dbDatabase* db) {
    return dbImageView{db->baseAddr, (size_t)(nat4)db->header->size, db->currIndex, db->currIndexSize};
}

// Gives an object of the asked kind, or nullptr when it cannot be read whole. Each index entry
// carries a position plus flag and kind bits. A record's length comes from its own header; other
// kinds take a fixed length from dbInternalObjectSize.
const byte* dbImageView::object(oid_t oid, int kind) const {
    // Oid 0 is the null link, and an oid at or past count has no entry.
    if (oid == 0 || oid >= count) return nullptr;
    offs_t entry = index[oid];
    if ((entry & dbFreeHandleFlag) != 0 || (int)(entry & dbFlagsMask) != kind) return nullptr;
    size_t pos = entry & ~dbFlagsMask;
    // The record header must fit before its size field is read, so the length check below reads no
    // byte past the file.
    if (pos == 0 || pos + sizeof(dbRecord) > size) return nullptr;
    size_t bytes = kind == dbRecordKind ? (size_t)(nat4)((const dbRecord*)(base + pos))->size
                                        : dbInternalObjectSize[kind];
    // A record shorter than its own header, or any object that runs past the end of the file, is
    // refused.
    if (bytes < (kind == dbRecordKind ? sizeof(dbRecord) : 4) || pos + bytes > size) return nullptr;
    return base + pos;
}

namespace {

std::string oidText(oid_t oid) { return std::to_string(oid); }

// Key types are the type codes from dbField_tpBool through dbField_tpReference, plus
// dbField_tpRawBinary.
bool isKeyType(int type) { return (type >= dbField_tpBool && type <= dbField_tpReference) || type == dbField_tpRawBinary; }

// Whether the key of a record lies inside it (a string's bytes too, NUL-terminated).
bool keyInRecord(const dbRecord* rec, const dbIndexCheckTarget& t) {
    // The field must lie after the record header and end within the record. For example, offset 32
    // and size 8 fit a 40-byte record. A string must also keep its bytes inside and end in a NUL,
    // which is stricter than dbIndexKey::storedString.
    size_t size = (size_t)(nat4)rec->size;
    if (t.offset < (int)sizeof(dbRecord) || (size_t)t.offset + (size_t)t.size > size) return false;
    if (t.type != dbField_tpString) return true;
    dbVarying v = dbLoad<dbVarying>((const byte*)rec + t.offset);
    return v.size >= 1 && v.offs >= (int4)sizeof(dbRecord) && (size_t)v.offs + (size_t)v.size <= size
           && ((const char*)rec)[v.offs + v.size - 1] == '\0';
}

// Holds the table's records in two sets. The set all is used to check that every record is
// indexed. The set sound holds the records whose keys may be compared. Chain problems found here
// are dropped, so a broken chain yields only the records reached before the break.
class Records {
  public:
    Records(const dbImageView& view, const dbIndexCheckTarget& t, const std::string& what,
            std::vector<std::string>& problems)
        : view(view), key(t.type, t.size, t.comparator, t.offset) {
        std::vector<std::string> chainProblems;
        for (oid_t oid : dbTableRecords(view, t.tableId, chainProblems)) {
            if (keyInRecord(view.record(oid), t)) {
                sound.insert(oid);
            } else {
                // A record with a bad key stays in all, so it must still be indexed once, but it
                // is never compared.
                problems.push_back(what + ": the key of record " + oidText(oid) + " lies outside it");
            }
            all.insert(oid);
        }
    }
    bool isRecord(oid_t oid) const { return all.count(oid) != 0; }
    bool hasKey(oid_t oid) const { return sound.count(oid) != 0; }
    const byte* bytes(oid_t oid) const { return (const byte*)view.record(oid); }
    // key(a) compared with key(b); both must have sound keys.
    int compare(oid_t a, oid_t b) const {
        std::string ka;
        key.copyFrom(bytes(a), ka);
        return key.compare(ka.data(), bytes(b));
    }

    const dbImageView& view;
    dbIndexKey key;
    std::unordered_set<oid_t> all, sound;
};

// Only the table's records are checked here: 0 sightings means missing, more than 1 means
// duplicated. Oids that are not records are reported by the walks that found them.
void checkCoverage(const Records& records, const std::unordered_map<oid_t, int>& seen, const std::string& what,
                   std::vector<std::string>& problems) {
    for (oid_t r : records.all) {
        auto it = seen.find(r);
        if (it == seen.end()) {
            problems.push_back(what + ": record " + oidText(r) + " is missing");
        } else if (it->second > 1) {
            problems.push_back(what + ": record " + oidText(r) + " is held " + std::to_string(it->second) + " times");
        }
    }
}

// nodesSeen stops a walk through shared or circular links; itemsSeen counts how often each item
// appears, for checkCoverage.
struct TreeWalk {
    const dbImageView& view;
    const Records& records;
    const std::string& what;
    std::vector<std::string>& problems;
    std::unordered_set<oid_t> nodesSeen;
    std::unordered_map<oid_t, int> itemsSeen;

    void problem(const std::string& text) { problems.push_back(what + ": " + text); }

    // Height of the subtree, or -1 when it cannot be followed; the first and last
    // item of the subtree in key order (0 when unknown).
    int walk(oid_t p, int depth, oid_t* first, oid_t* last) {
        *first = *last = 0;
        // An empty subtree has height 0, and its first and last are left at 0.
        if (p == 0) return 0;
        const dbTtreeNode* n = (const dbTtreeNode*)view.object(p, dbTreeNodeKind);
        if (n == nullptr) {
            problem("node " + oidText(p) + " is not a T-tree node");
            return -1;
        }
        // A node met a second time means links are shared or circular; stopping here keeps the
        // recursion finite.
        if (!nodesSeen.insert(p).second) {
            problem("node " + oidText(p) + " is reached twice");
            return -1;
        }
        // The depth cap bounds the recursion even on a damaged file.
        if (depth > 64) {
            problem("node " + oidText(p) + " lies deeper than any balanced tree");
            return -1;
        }
        int count = n->nItems;
        if (count < 1 || count > dbTtreeNode::pageSize) {
            problem("node " + oidText(p) + " holds " + std::to_string(count) + " items");
            return -1;
        }
        bool keysKnown = true;
        for (int i = 0; i < count; i++) {
            oid_t item = n->item[i];
            // Every item is counted, even those that are not records, so that duplicates show in
            // checkCoverage.
            itemsSeen[item] += 1;
            if (!records.isRecord(item)) {
                problem("node " + oidText(p) + " names " + oidText(item) + ", not a record of the table");
            }
            // Order checks run only when every item of the node has a sound key.
            keysKnown &= records.hasKey(item);
        }
        if (keysKnown) {
            for (int i = 1; i < count; i++) {
                // Only the first inversion in a node is reported.
                if (records.compare(n->item[i - 1], n->item[i]) > 0) {
                    problem("node " + oidText(p) + " is out of order at item " + std::to_string(i));
                    break;
                }
            }
        }
        oid_t leftFirst, leftLast, rightFirst, rightLast;
        int hl = walk(n->left, depth + 1, &leftFirst, &leftLast);
        int hr = walk(n->right, depth + 1, &rightFirst, &rightLast);
        // A failed subtree gives -1 all the way to the root, so no balance is judged from unknown
        // heights.
        if (hl < 0 || hr < 0) return -1;
        // The balance must equal right height minus left height and lie within -1..1. For example,
        // a left height of 2 and a right height of 1 require a balance of -1.
        if (n->balance != hr - hl || n->balance < -1 || n->balance > 1) {
            problem("node " + oidText(p) + " has balance " + std::to_string(n->balance) + " but subtree heights "
                    + std::to_string(hl) + " and " + std::to_string(hr));
        }
        if (keysKnown) {
            // The last key of the left subtree may not exceed this node's first key. The first key
            // of the right subtree may not fall below its last key.
            if (leftLast != 0 && records.hasKey(leftLast) && records.compare(leftLast, n->item[0]) > 0) {
                problem("the left subtree of node " + oidText(p) + " holds a key above its first");
            }
            if (rightFirst != 0 && records.hasKey(rightFirst) && records.compare(n->item[count - 1], rightFirst) > 0) {
                problem("the right subtree of node " + oidText(p) + " holds a key below its last");
            }
        }
        *first = leftFirst != 0 ? leftFirst : n->item[0];
        *last = rightLast != 0 ? rightLast : n->item[count - 1];
        // The height is one more than the taller child, so a leaf gives 1.
        return 1 + (hl > hr ? hl : hr);
    }
};

// Reads a name string of a definition row; "?" stands in when dbRowString gives no text.
std::string textIn(const byte* row, size_t rowSize, const byte* base, const dbVarying& v) {
    const char* text = dbRowString(row, rowSize, (size_t)(base - row), v);
    return text != nullptr ? text : "?";
}

}  // namespace

// Follows the chain from firstRow through next links. It checks that each prev link names the
// record before it, with 0 for the first. It stops at a record that is not live, at a repeated
// oid, or after lastRow. The walked count is then checked against nRows: a chain 5, 7, 9 with
// nRows 2 reports 2 against 3.
std::vector<oid_t> dbTableRecords(const dbImageView& view, oid_t tableId, std::vector<std::string>& problems) {
    std::vector<oid_t> oids;
    const dbTable* table = (const dbTable*)view.record(tableId, sizeof(dbTable));
    std::string what = "table " + oidText(tableId);
    if (table == nullptr) {
        problems.push_back(what + " has no definition row");
        return oids;
    }
    std::unordered_set<oid_t> seen;
    oid_t prev = 0;
    oid_t oid = (oid_t)table->firstRow;
    while (oid != 0) {
        const dbRecord* rec = view.record(oid);
        if (rec == nullptr) {
            problems.push_back(what + ": the chain reaches " + oidText(oid) + ", which is not a live record");
            break;
        }
        if (!seen.insert(oid).second) {
            problems.push_back(what + ": the chain loops at " + oidText(oid));
            break;
        }
        if ((oid_t)rec->prev != prev) {
            problems.push_back(what + ": record " + oidText(oid) + " has prev " + oidText((oid_t)rec->prev)
                               + ", expected " + oidText(prev));
        }
        oids.push_back(oid);
        prev = oid;
        if (oid == (oid_t)table->lastRow) break;   // a dangling tail link is undone at open
        oid = (oid_t)rec->next;
    }
    // When the walk stopped early, prev is the last record reached, so this also reports a
    // truncated chain.
    if ((oid_t)table->lastRow != prev) {
        problems.push_back(what + ": lastRow is " + oidText((oid_t)table->lastRow) + ", the chain ends at "
                           + oidText(prev));
    }
    if ((size_t)table->nRows != oids.size()) {
        problems.push_back(what + ": nRows is " + std::to_string(table->nRows) + ", the chain holds "
                           + std::to_string(oids.size()));
    }
    return oids;
}

// Returns true only when no problem was added; earlier entries in problems do not count.
bool dbCheckTreeIndex(const dbImageView& view, oid_t root, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems) {
    size_t before = problems.size();
    std::string what = "T-tree of " + target.fieldName;
    if (!isKeyType(target.type)) {
        problems.push_back(what + ": type " + std::to_string(target.type) + " cannot be a key");
        return false;
    }
    const byte* rootObject = view.object(root, dbTreeRootKind);
    if (rootObject == nullptr) {
        problems.push_back(what + ": " + oidText(root) + " is not a T-tree root");
        return false;
    }
    Records records(view, target, what, problems);
    TreeWalk walk{view, records, what, problems, {}, {}};
    oid_t first, last;
    // The root object's first oid is the top node of the tree. Coverage is checked only after a
    // full walk, because a partial itemsSeen would report records as missing that lie in subtrees
    // never reached.
    if (walk.walk(*(const oid_t*)rootObject, 0, &first, &last) >= 0) {
        checkCoverage(records, walk.itemsSeen, what, problems);
    }
    return problems.size() == before;
}

// Like the tree check, this returns true only when it adds no problem. The head's size and pages
// are checked first, and the walk reads pages only after all of them have been verified.
bool dbCheckHashIndex(const dbImageView& view, oid_t head, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems) {
    size_t before = problems.size();
    std::string what = "hash index of " + target.fieldName;
    if (!isKeyType(target.type)) {
        problems.push_back(what + ": type " + std::to_string(target.type) + " cannot be a key");
        return false;
    }
    const dbHashHead* h = (const dbHashHead*)view.object(head, dbHashHeadKind);
    if (h == nullptr) {
        problems.push_back(what + ": " + oidText(head) + " is not a hash head");
        return false;
    }
    nat4 m = (nat4)h->size;
    // m + 1 must be a power of two. For example, 16383 + 1 is 0x4000, and 0x4000 & 0x3FFF is 0.
    if (m < dbInitHashTableSize || ((m + 1) & m) != 0 || m > 0x3FFFFFFF) {
        problems.push_back(what + ": size " + std::to_string(h->size) + " is not 2^k - 1 of at least 16383");
        return false;
    }
    // Every bucket page is verified here, so the page pointer read in the loop below is never
    // null.
    nat4 nPages = (m + 1) / dbHashBucketsPerPage;
    for (nat4 i = 0; i < nPages; i++) {
        if (view.object(h->firstPage + i, dbPageKind) == nullptr) {
            problems.push_back(what + ": bucket page " + oidText(h->firstPage + i) + " is not a page");
            return false;
        }
    }
    Records records(view, target, what, problems);
    std::unordered_map<oid_t, int> seen;
    std::unordered_set<oid_t> items;
    int used = 0;
    // Buckets 0..m-1 are walked; the page array's last slot, at index m, is never one.
    for (nat4 b = 0; b < m; b++) {
        const oid_t* page = (const oid_t*)view.object(h->firstPage + b / dbHashBucketsPerPage, dbPageKind);
        oid_t item = page[b % dbHashBucketsPerPage];
        if (item != 0) used += 1;
        while (item != 0) {
            const dbHashItem* it = (const dbHashItem*)view.object(item, dbHashItemKind);
            if (it == nullptr) {
                problems.push_back(what + ": bucket " + std::to_string(b) + " reaches " + oidText(item)
                                   + ", not a hash item");
                break;
            }
            // An item already met, in this bucket or another, ends this chain, which keeps a
            // circular chain from looping.
            if (!items.insert(item).second) {
                problems.push_back(what + ": item " + oidText(item) + " is reached twice");
                break;
            }
            oid_t rec = it->record;
            // Counted before the record test, so items naming foreign oids also show up as
            // duplicates when repeated.
            seen[rec] += 1;
            if (!records.isRecord(rec)) {
                problems.push_back(what + ": item " + oidText(item) + " names " + oidText(rec)
                                   + ", not a record of the table");
            } else if (records.hasKey(rec)) {
                size_t n;
                const byte* k = records.key.keyBytes(records.bytes(rec), &n);
                nat4 code = dbHashCode(k, n);
                if (code != it->hash) {
                    problems.push_back(what + ": item " + oidText(item) + " has hash " + std::to_string(it->hash)
                                       + ", its record's key gives " + std::to_string(code));
                } else if (code % m != b) {
                    problems.push_back(what + ": item " + oidText(item) + " lies in bucket " + std::to_string(b)
                                       + " instead of " + std::to_string(code % m));
                }
            }
            item = it->next;
        }
    }
    // used must equal the number of buckets with at least one item.
    if (used != h->used) {
        problems.push_back(what + ": used is " + std::to_string(h->used) + ", " + std::to_string(used)
                           + " buckets are not empty");
    }
    checkCoverage(records, seen, what, problems);
    return problems.size() == before;
}

// Checks the working state, uncommitted changes included.
bool dbCheckTreeIndex(const dbDatabase* db, oid_t root, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems) {
    return dbCheckTreeIndex(dbImageView::working(db), root, target, problems);
}

bool dbCheckHashIndex(const dbDatabase* db, oid_t head, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems) {
    return dbCheckHashIndex(dbImageView::working(db), head, target, problems);
}

std::vector<oid_t> dbTableRecords(const dbDatabase* db, oid_t tableId, std::vector<std::string>& problems) {
    return dbTableRecords(dbImageView::working(db), tableId, problems);
}

// Checks every index of a raw image against the current root's object index. An image too small to
// hold a header, or one whose header is refused, gives an empty list with *checked left at 0.
std::vector<std::string> dbCheckIndexes(const byte* base, size_t size, size_t* checked) {
    std::vector<std::string> problems;
    size_t indexes = 0;
    if (checked != nullptr) *checked = 0;
    // A header that the image check refuses (an index outside the file, before the
    // first page or off the 16-byte grid) is reported there; nothing here follows it.
    if (size < dbPageSize) return problems;
    const dbHeader* header = (const dbHeader*)base;
    if (dbValidateHeader(header, size, false) != nullptr) return problems;
    // curr selects which of the header's roots is current.
    const dbIndexRoot& root = header->root[header->curr];
    dbImageView view{base, size, (const offs_t*)(base + root.index), (size_t)root.indexUsed};
    // The image check reports a damaged Metatable chain; here it only lists the tables.
    std::vector<std::string> chainProblems;
    for (oid_t tableId : dbTableRecords(view, dbMetaTableId, chainProblems)) {
        const dbTable* t = (const dbTable*)view.record(tableId, sizeof(dbTable));
        // A table whose definition row cannot be read is skipped.
        if (t == nullptr) continue;
        size_t rowSize = (size_t)(nat4)t->size;
        const byte* row = (const byte*)t;
        std::string tableName = textIn(row, rowSize, row, t->name);
        // The field rows must lie after the dbTable part and inside the row. For example, 3 fields
        // of sizeof(dbField) at fields.offs must end by rowSize.
        if (t->fields.size < 0 || t->fields.offs < (int4)sizeof(dbTable)
            || (size_t)t->fields.offs + (size_t)t->fields.size * sizeof(dbField) > rowSize) {
            problems.push_back("table " + tableName + ": its field rows lie outside its definition row");
            continue;
        }
        for (int4 i = 0; i < t->fields.size; i++) {
            const byte* fieldRow = row + t->fields.offs + (size_t)i * sizeof(dbField);
            dbField f = dbLoad<dbField>(fieldRow);
            // A structure field's row may name an index too (the schema creates one
            // for a date declared with an index flag), but only its components' indexes
            // are kept: a structure cannot be a key, so there is nothing to check.
            if ((f.hashTable == 0 && f.tTree == 0) || f.type == dbField_tpStructure) continue;
            dbIndexCheckTarget target{tableId, tableName + "." + textIn(row, rowSize, fieldRow, f.name), f.type,
                                      f.size, f.offset, nullptr};
            if (f.hashTable != 0) dbCheckHashIndex(view, (oid_t)f.hashTable, target, problems);
            if (f.tTree != 0) dbCheckTreeIndex(view, (oid_t)f.tTree, target, problems);
            // Counts the indexes checked, including those found damaged.
            indexes += (f.hashTable != 0) + (f.tTree != 0);
        }
    }
    if (checked != nullptr) *checked = indexes;
    return problems;
}
