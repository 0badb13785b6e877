// Structural checks of table chains, hash indexes and T-trees against the records
// of their tables. They read only, trust nothing they follow, and report problems as
// lines of text (used by `tivdb check` and by the index tests).
#include "engine/ttree.h"
#include "engine/database.h"
#include "engine/index.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

std::string oidText(oid_t oid) { return std::to_string(oid); }

// The live object of an oid with the given kind, or null.
const byte* objectOfKind(const dbDatabase* db, oid_t oid, dbObjKind kind) {
    if (oid == 0 || oid >= db->currIndexSize) return nullptr;
    offs_t entry = db->currIndex[oid];
    if ((entry & dbFreeHandleFlag) != 0 || (entry & dbFlagsMask) != kind) return nullptr;
    offs_t pos = entry & ~dbFlagsMask;
    if (pos == 0 || (size_t)pos + dbInternalObjectSize[kind] > (size_t)(nat4)db->header->size) return nullptr;
    return db->baseAddr + pos;
}

class KeyOrder {
  public:
    KeyOrder(const dbDatabase* db, const dbIndexCheckTarget& t)
        : db(db), key(t.type, t.size, t.comparator, t.offset) {}
    // key(a) compared with key(b)
    int compare(oid_t a, oid_t b) const {
        std::string ka;
        key.copyFrom(dbRecordBytes(db, a), ka);
        return key.compare(ka.data(), dbRecordBytes(db, b));
    }
    const dbDatabase* db;
    dbIndexKey key;
};

struct TreeWalk {
    const dbDatabase* db;
    const dbIndexCheckTarget& target;
    const std::unordered_set<oid_t>& records;
    std::vector<std::string>& problems;
    KeyOrder order;
    std::unordered_set<oid_t> nodesSeen;
    std::unordered_map<oid_t, int> itemsSeen;

    void problem(const std::string& text) {
        problems.push_back(std::string("T-tree of ") + target.fieldName + ": " + text);
    }

    // Height of the subtree, or -1 when it cannot be followed; first and last item of
    // the subtree in key order.
    int walk(oid_t p, oid_t* first, oid_t* last) {
        if (p == 0) return 0;
        const dbTtreeNode* n = (const dbTtreeNode*)objectOfKind(db, p, dbTreeNodeKind);
        if (n == nullptr) {
            problem("node " + oidText(p) + " is not a T-tree node");
            return -1;
        }
        if (!nodesSeen.insert(p).second) {
            problem("node " + oidText(p) + " is reached twice");
            return -1;
        }
        int count = n->nItems;
        if (count < 1 || count > dbTtreeNode::pageSize) {
            problem("node " + oidText(p) + " holds " + std::to_string(count) + " items");
            return -1;
        }
        bool itemsSound = true;
        for (int i = 0; i < count; i++) {
            oid_t item = n->item[i];
            itemsSeen[item] += 1;
            if (records.count(item) == 0) {
                problem("node " + oidText(p) + " names " + oidText(item) + ", not a record of the table");
                itemsSound = false;
            }
        }
        if (itemsSound) {
            for (int i = 1; i < count; i++) {
                if (order.compare(n->item[i - 1], n->item[i]) > 0) {
                    problem("node " + oidText(p) + " is out of order at item " + std::to_string(i));
                    break;
                }
            }
        }
        oid_t leftFirst = 0, leftLast = 0, rightFirst = 0, rightLast = 0;
        int hl = walk(n->left, &leftFirst, &leftLast);
        int hr = walk(n->right, &rightFirst, &rightLast);
        if (hl < 0 || hr < 0) return -1;
        if (n->balance != hr - hl || n->balance < -1 || n->balance > 1) {
            problem("node " + oidText(p) + " has balance " + std::to_string(n->balance)
                    + " but subtree heights " + std::to_string(hl) + " and " + std::to_string(hr));
        }
        if (itemsSound) {
            if (leftLast != 0 && records.count(leftLast) && order.compare(leftLast, n->item[0]) > 0) {
                problem("left subtree of node " + oidText(p) + " holds a key above its first");
            }
            if (rightFirst != 0 && records.count(rightFirst)
                && order.compare(n->item[count - 1], rightFirst) > 0) {
                problem("right subtree of node " + oidText(p) + " holds a key below its last");
            }
        }
        *first = leftFirst != 0 ? leftFirst : n->item[0];
        *last = rightLast != 0 ? rightLast : n->item[count - 1];
        return 1 + (hl > hr ? hl : hr);
    }
};

void checkCoverage(const std::unordered_set<oid_t>& records, const std::unordered_map<oid_t, int>& seen,
                   const std::string& what, std::vector<std::string>& problems) {
    for (oid_t r : records) {
        auto it = seen.find(r);
        if (it == seen.end()) {
            problems.push_back(what + ": record " + oidText(r) + " is missing");
        } else if (it->second > 1) {
            problems.push_back(what + ": record " + oidText(r) + " is held " + std::to_string(it->second)
                               + " times");
        }
    }
}

}  // namespace

std::vector<oid_t> dbTableRecords(const dbDatabase* db, oid_t tableId, std::vector<std::string>& problems) {
    std::vector<oid_t> oids;
    const dbTable* table = (const dbTable*)db->lookupRecord(tableId);
    if (table == nullptr) {
        problems.push_back("table " + oidText(tableId) + " has no definition row");
        return oids;
    }
    std::unordered_set<oid_t> seen;
    oid_t prev = 0;
    oid_t oid = (oid_t)table->firstRow;
    while (oid != 0) {
        const dbRecord* rec = db->lookupRecord(oid);
        if (rec == nullptr) {
            problems.push_back("table " + oidText(tableId) + ": chain reaches " + oidText(oid)
                               + ", which is not a live record");
            break;
        }
        if (!seen.insert(oid).second) {
            problems.push_back("table " + oidText(tableId) + ": chain loops at " + oidText(oid));
            break;
        }
        if ((oid_t)rec->prev != prev) {
            problems.push_back("table " + oidText(tableId) + ": record " + oidText(oid) + " has prev "
                               + oidText((oid_t)rec->prev) + ", expected " + oidText(prev));
        }
        oids.push_back(oid);
        prev = oid;
        oid = (oid_t)rec->next;
    }
    if ((oid_t)table->lastRow != prev) {
        problems.push_back("table " + oidText(tableId) + ": lastRow is " + oidText((oid_t)table->lastRow)
                           + ", the chain ends at " + oidText(prev));
    }
    if ((size_t)table->nRows != oids.size()) {
        problems.push_back("table " + oidText(tableId) + ": nRows is " + std::to_string(table->nRows)
                           + ", the chain holds " + std::to_string(oids.size()));
    }
    return oids;
}

bool dbCheckTreeIndex(const dbDatabase* db, oid_t root, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems) {
    size_t before = problems.size();
    std::vector<std::string> chainProblems;
    std::vector<oid_t> oids = dbTableRecords(db, target.tableId, chainProblems);
    std::unordered_set<oid_t> records(oids.begin(), oids.end());
    const byte* rootObject = objectOfKind(db, root, dbTreeRootKind);
    if (rootObject == nullptr) {
        problems.push_back(std::string("T-tree of ") + target.fieldName + ": " + oidText(root)
                           + " is not a T-tree root");
        return false;
    }
    TreeWalk walk{db, target, records, problems, KeyOrder(db, target), {}, {}};
    oid_t first = 0, last = 0;
    if (walk.walk(*(const oid_t*)rootObject, &first, &last) >= 0) {
        checkCoverage(records, walk.itemsSeen, std::string("T-tree of ") + target.fieldName, problems);
    }
    return problems.size() == before;
}

bool dbCheckHashIndex(const dbDatabase* db, oid_t head, const dbIndexCheckTarget& target,
                      std::vector<std::string>& problems) {
    size_t before = problems.size();
    std::string what = std::string("hash index of ") + target.fieldName;
    std::vector<std::string> chainProblems;
    std::vector<oid_t> oids = dbTableRecords(db, target.tableId, chainProblems);
    std::unordered_set<oid_t> records(oids.begin(), oids.end());
    const dbHashHead* h = (const dbHashHead*)objectOfKind(db, head, dbHashHeadKind);
    if (h == nullptr) {
        problems.push_back(what + ": " + oidText(head) + " is not a hash head");
        return false;
    }
    nat4 m = (nat4)h->size;
    if (m < dbInitHashTableSize || ((m + 1) & m) != 0) {
        problems.push_back(what + ": size " + std::to_string(h->size) + " is not 2^k - 1 of at least 16383");
        return false;
    }
    int nPages = (int)((m + 1) / dbHashBucketsPerPage);
    for (int i = 0; i < nPages; i++) {
        if (objectOfKind(db, h->firstPage + i, dbPageKind) == nullptr) {
            problems.push_back(what + ": bucket page " + oidText(h->firstPage + i) + " is not a page");
            return false;
        }
    }
    dbIndexKey key(target.type, target.size, target.comparator, target.offset);
    std::unordered_map<oid_t, int> seen;
    std::unordered_set<oid_t> items;
    int used = 0;
    for (nat4 b = 0; b < m; b++) {
        const oid_t* page = (const oid_t*)objectOfKind(db, h->firstPage + b / dbHashBucketsPerPage, dbPageKind);
        oid_t item = page[b % dbHashBucketsPerPage];
        if (item != 0) used += 1;
        while (item != 0) {
            const dbHashItem* it = (const dbHashItem*)objectOfKind(db, item, dbHashItemKind);
            if (it == nullptr) {
                problems.push_back(what + ": bucket " + std::to_string(b) + " reaches " + oidText(item)
                                   + ", not a hash item");
                break;
            }
            if (!items.insert(item).second) {
                problems.push_back(what + ": item " + oidText(item) + " is reached twice");
                break;
            }
            oid_t rec = it->record;
            seen[rec] += 1;
            if (records.count(rec) == 0) {
                problems.push_back(what + ": item " + oidText(item) + " names " + oidText(rec)
                                   + ", not a record of the table");
            } else {
                size_t n;
                const byte* k = key.keyBytes(dbRecordBytes(db, rec), &n);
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
    if (used != h->used) {
        problems.push_back(what + ": used is " + std::to_string(h->used) + ", " + std::to_string(used)
                           + " buckets are not empty");
    }
    checkCoverage(records, seen, what, problems);
    return problems.size() == before;
}
