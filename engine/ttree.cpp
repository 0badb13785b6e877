// T-tree index: a balanced binary tree whose nodes hold up to 125 record oids in
// key order. Keys are read from the records, never stored in the tree.
//
// Every node that changes is taken through getInternalForUpdate, which may move it
// to a private copy; a node's address is therefore fetched again after any call
// that may allocate or change another node.
#include "engine/ttree.h"
#include "engine/database.h"
#include "engine/class.h"
#include "engine/cursor.h"
#include "engine/select.h"
#include "engine/index.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr int pageSize = dbTtreeNode::pageSize;

// A balanced tree of at most 2^31 nodes is less than 45 levels deep; a walk that goes
// deeper follows links of a damaged file that lead in a circle.
constexpr int maxDepth = 96;

// Outcome of a search that can end early.
enum class Walk { more, done, refused };

class TreeOps {
  public:
    TreeOps(dbDatabase* db, const dbIndexKey& key) : db(db), key(key) {}

    // Counts the levels of a recursive walk: too many is an internal error, before
    // the stack runs out.
    class Level {
      public:
        explicit Level(const TreeOps& ops) : ops(ops) { dbAssert(++ops.depth <= maxDepth); }
        ~Level() { ops.depth -= 1; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
      private:
        const TreeOps& ops;
    };

    // Nodes are reached through links stored in the file: checked, count included.
    const dbTtreeNode* node(oid_t p) const {
        const dbTtreeNode* n = (const dbTtreeNode*)db->getInternal(p, dbTreeNodeKind);
        dbAssert(n->nItems >= 1 && n->nItems <= pageSize);
        return n;
    }
    dbTtreeNode* nodeForUpdate(oid_t p) { return (dbTtreeNode*)db->getInternalForUpdate(p); }

    int compare(const void* k, oid_t rec) const { return key.compare(k, dbRecordBytes(db, rec)); }

    oid_t newNode(oid_t item) {
        oid_t p = db->allocateInternal(dbTreeNodeKind);
        dbTtreeNode* n = nodeForUpdate(p);
        std::memset(n, 0, sizeof(*n));
        n->nItems = 1;
        n->item[0] = item;
        return p;
    }

    // Inserts record a with key k into the subtree at p; true when it grew a level.
    bool insert(oid_t& p, oid_t a, const void* k) {
        Level level(*this);
        if (p == 0) {
            p = newNode(a);
            return true;
        }
        const dbTtreeNode* n = node(p);
        int count = n->nItems;
        // Most levels compare with both ends of the node: their records load together.
        db->prefetchObject(n->item[0], key.offs);
        db->prefetchObject(n->item[count - 1], key.offs);
        int diff = compare(k, n->item[0]);
        if (diff > 0) {
            int diffLast = compare(k, n->item[count - 1]);
            if (diffLast < 0) {
                int l = 1, r = count - 1;
                while (l < r) {
                    int m = (l + r) >> 1;
                    if (compare(k, n->item[m]) > 0) {
                        l = m + 1;
                    } else {
                        r = m;
                    }
                }
                int at = r;
                dbTtreeNode* w = nodeForUpdate(p);
                if (count < pageSize) {
                    std::memmove(&w->item[at + 1], &w->item[at], (count - at) * sizeof(oid_t));
                    w->item[at] = a;
                    w->nItems = (nat2)(count + 1);
                    return false;
                }
                oid_t spilled;
                if (w->balance < 0) {
                    spilled = w->item[count - 1];
                    std::memmove(&w->item[at + 1], &w->item[at], (count - 1 - at) * sizeof(oid_t));
                    w->item[at] = a;
                } else {
                    spilled = w->item[0];
                    std::memmove(&w->item[0], &w->item[1], (at - 1) * sizeof(oid_t));
                    w->item[at - 1] = a;
                }
                // The spilled item lies outside the node's range now: it goes to
                // one of the subtrees through this same node.
                KeyCopy spilledKey(*this, spilled);
                return insert(p, spilled, spilledKey.get());
            }
            if ((n->right == 0 || diffLast == 0) && count < pageSize) {
                dbTtreeNode* w = nodeForUpdate(p);
                w->item[count] = a;
                w->nItems = (nat2)(count + 1);
                return false;
            }
            oid_t right = n->right;
            bool grew = insert(right, a, k);
            // An unchanged node stays a committed copy: most inserts then copy (and
            // commit writes) one node, not the whole path.
            if (!grew && right == node(p)->right) return false;
            dbTtreeNode* w = nodeForUpdate(p);
            w->right = right;
            if (!grew) return false;
            if (w->balance < 0) {
                w->balance = 0;
                return false;
            }
            if (w->balance == 0) {
                w->balance = 1;
                return true;
            }
            rotateAfterRightGrowth(p);
            return false;
        }
        if ((n->left == 0 || diff == 0) && count < pageSize) {
            dbTtreeNode* w = nodeForUpdate(p);
            std::memmove(&w->item[1], &w->item[0], count * sizeof(oid_t));
            w->item[0] = a;
            w->nItems = (nat2)(count + 1);
            return false;
        }
        oid_t left = n->left;
        bool grew = insert(left, a, k);
        if (!grew && left == node(p)->left) return false;
        dbTtreeNode* w = nodeForUpdate(p);
        w->left = left;
        if (!grew) return false;
        if (w->balance > 0) {
            w->balance = 0;
            return false;
        }
        if (w->balance == 0) {
            w->balance = -1;
            return true;
        }
        rotateAfterLeftGrowth(p);
        return false;
    }

    void rotateAfterRightGrowth(oid_t& p) {
        oid_t r = node(p)->right;
        if (node(r)->balance > 0) {
            oid_t oldP = rotateLeft(p);
            nodeForUpdate(oldP)->balance = 0;
            nodeForUpdate(p)->balance = 0;
        } else {
            rotateRightLeft(p);
        }
    }

    void rotateAfterLeftGrowth(oid_t& p) {
        oid_t l = node(p)->left;
        if (node(l)->balance < 0) {
            oid_t oldP = rotateRight(p);
            nodeForUpdate(oldP)->balance = 0;
            nodeForUpdate(p)->balance = 0;
        } else {
            rotateLeftRight(p);
        }
    }

    // Single rotations: p's right child (rotateLeft) or left child (rotateRight)
    // becomes the subtree's top, with p as its child; returns the old p. The caller
    // sets the two nodes' balances.
    oid_t rotateLeft(oid_t& p) {
        oid_t oldP = p;
        oid_t r = node(p)->right;
        dbTtreeNode* rn = nodeForUpdate(r);
        oid_t rl = rn->left;
        rn->left = oldP;
        nodeForUpdate(oldP)->right = rl;
        p = r;
        return oldP;
    }

    oid_t rotateRight(oid_t& p) {
        oid_t oldP = p;
        oid_t l = node(p)->left;
        dbTtreeNode* ln = nodeForUpdate(l);
        oid_t lr = ln->right;
        ln->right = oldP;
        nodeForUpdate(oldP)->left = lr;
        p = l;
        return oldP;
    }

    // Double rotations: the inner grandchild c (the left child of p's right child r,
    // or the right child of p's left child l) becomes the subtree's top, with p and
    // r (or l) as its children.
    void rotateRightLeft(oid_t& p) {
        oid_t r = node(p)->right;
        oid_t c = node(r)->left;
        dbTtreeNode* cn = nodeForUpdate(c);
        int cb = cn->balance;
        oid_t cl = cn->left, cr = cn->right;
        cn->left = p;
        cn->right = r;
        cn->balance = 0;
        dbTtreeNode* rn = nodeForUpdate(r);
        rn->left = cr;
        rn->balance = cb < 0 ? 1 : 0;
        dbTtreeNode* pn = nodeForUpdate(p);
        pn->right = cl;
        pn->balance = cb > 0 ? -1 : 0;
        p = c;
    }

    void rotateLeftRight(oid_t& p) {
        oid_t l = node(p)->left;
        oid_t c = node(l)->right;
        dbTtreeNode* cn = nodeForUpdate(c);
        int cb = cn->balance;
        oid_t cl = cn->left, cr = cn->right;
        cn->right = p;
        cn->left = l;
        cn->balance = 0;
        dbTtreeNode* ln = nodeForUpdate(l);
        ln->right = cl;
        ln->balance = cb > 0 ? -1 : 0;
        dbTtreeNode* pn = nodeForUpdate(p);
        pn->left = cr;
        pn->balance = cb < 0 ? 1 : 0;
        p = c;
    }

    // After the left subtree of p became one level lower: 1 when p's subtree did too.
    int balanceLeftBranch(oid_t& p) {
        dbTtreeNode* pn = nodeForUpdate(p);
        if (pn->balance < 0) {
            pn->balance = 0;
            return 1;
        }
        if (pn->balance == 0) {
            pn->balance = 1;
            return 0;
        }
        oid_t r = pn->right;
        int rb = node(r)->balance;
        if (rb < 0) {
            rotateRightLeft(p);
            return 1;
        }
        oid_t oldP = rotateLeft(p);
        if (rb == 0) {
            nodeForUpdate(oldP)->balance = 1;
            nodeForUpdate(p)->balance = -1;
            return 0;
        }
        nodeForUpdate(oldP)->balance = 0;
        nodeForUpdate(p)->balance = 0;
        return 1;
    }

    // After the right subtree of p became one level lower.
    int balanceRightBranch(oid_t& p) {
        dbTtreeNode* pn = nodeForUpdate(p);
        if (pn->balance > 0) {
            pn->balance = 0;
            return 1;
        }
        if (pn->balance == 0) {
            pn->balance = -1;
            return 0;
        }
        oid_t l = pn->left;
        int lb = node(l)->balance;
        if (lb > 0) {
            rotateLeftRight(p);
            return 1;
        }
        oid_t oldP = rotateRight(p);
        if (lb == 0) {
            nodeForUpdate(oldP)->balance = -1;
            nodeForUpdate(p)->balance = 1;
            return 0;
        }
        nodeForUpdate(oldP)->balance = 0;
        nodeForUpdate(p)->balance = 0;
        return 1;
    }

    // Removes record a (key k) from the subtree at p: -1 not found, 0 removed,
    // 1 removed and the subtree became one level lower.
    int remove(oid_t& p, oid_t a, const void* k) {
        Level level(*this);
        if (p == 0) return -1;
        const dbTtreeNode* n = node(p);
        int count = n->nItems;
        int diff = compare(k, n->item[0]);
        if (diff <= 0 && n->left != 0) {
            oid_t left = n->left;
            int h = remove(left, a, k);
            if (h >= 0) {
                if (left != node(p)->left) nodeForUpdate(p)->left = left;
                return h > 0 ? balanceLeftBranch(p) : 0;
            }
            dbAssert(diff == 0);
            n = node(p);
        }
        if (compare(k, n->item[count - 1]) <= 0) {
            for (int i = 0; i < count; i++) {
                if (n->item[i] != a) continue;
                if (count == 1) {
                    if (n->right == 0) {
                        oid_t left = n->left;
                        db->freeInternal(p);
                        p = left;
                        return 1;
                    }
                    if (n->left == 0) {
                        oid_t right = n->right;
                        db->freeInternal(p);
                        p = right;
                        return 1;
                    }
                }
                if (count <= pageSize - 2) {
                    if (n->left != 0 && n->balance <= 0) {
                        oid_t greatest = greatestItem(n->left);
                        dbTtreeNode* w = nodeForUpdate(p);
                        std::memmove(&w->item[1], &w->item[0], i * sizeof(oid_t));
                        w->item[0] = greatest;
                        oid_t left = w->left;
                        KeyCopy gk(*this, greatest);
                        int h = remove(left, greatest, gk.get());
                        dbAssert(h >= 0);
                        if (left != node(p)->left) nodeForUpdate(p)->left = left;
                        return h > 0 ? balanceLeftBranch(p) : 0;
                    }
                    if (n->right != 0) {
                        oid_t smallest = smallestItem(n->right);
                        dbTtreeNode* w = nodeForUpdate(p);
                        std::memmove(&w->item[i], &w->item[i + 1], (count - i - 1) * sizeof(oid_t));
                        w->item[count - 1] = smallest;
                        oid_t right = w->right;
                        KeyCopy sk(*this, smallest);
                        int h = remove(right, smallest, sk.get());
                        dbAssert(h >= 0);
                        if (right != node(p)->right) nodeForUpdate(p)->right = right;
                        return h > 0 ? balanceRightBranch(p) : 0;
                    }
                }
                dbTtreeNode* w = nodeForUpdate(p);
                std::memmove(&w->item[i], &w->item[i + 1], (count - i - 1) * sizeof(oid_t));
                w->nItems = (nat2)(count - 1);
                return 0;
            }
        }
        oid_t right = n->right;
        if (right == 0) return -1;
        int h = remove(right, a, k);
        if (h < 0) return -1;
        if (right != node(p)->right) nodeForUpdate(p)->right = right;
        return h > 0 ? balanceRightBranch(p) : 0;
    }

    oid_t greatestItem(oid_t p) const {
        const dbTtreeNode* n = node(p);
        for (int levels = 0; n->right != 0; levels++) {
            dbAssert(levels < maxDepth);
            n = node(n->right);
        }
        return n->item[n->nItems - 1];
    }
    oid_t smallestItem(oid_t p) const {
        const dbTtreeNode* n = node(p);
        for (int levels = 0; n->left != 0; levels++) {
            dbAssert(levels < maxDepth);
            n = node(n->left);
        }
        return n->item[0];
    }

    // A copy of a record's key, so that no pointer into a record is held while the
    // tree changes.
    class KeyCopy {
      public:
        KeyCopy(const TreeOps& ops, oid_t rec) { ops.key.copyFrom(dbRecordBytes(ops.db, rec), buf); }
        const void* get() const { return buf.data(); }
      private:
        std::string buf;
    };

    // ---- Search --------------------------------------------------------------------

    bool withinLow(const dbKeySearch& sc, oid_t rec) const {
        int c = compare(sc.lowKey, rec);   // low key against the item's key
        return sc.lowInclusive ? c <= 0 : c < 0;
    }
    bool beyondHigh(const dbKeySearch& sc, oid_t rec) const {
        int c = compare(sc.highKey, rec);
        return sc.highInclusive ? c < 0 : c <= 0;
    }

    // An item known to lie within both bounds.
    Walk take(dbKeySearch& sc, oid_t rec) {
        if (sc.filter != nullptr && !db->evaluateCondition(sc.filter, rec, tableRow, sc.cursor)) {
            return Walk::more;
        }
        return sc.cursor->addToSelection(rec) ? Walk::more : Walk::refused;
    }

    // The items of node p from `from` on, in order, up to the first beyond the high
    // bound; `allWithin` when the node's last item is known to be within it (and so,
    // in key order, every item).
    Walk scan(oid_t p, int from, dbKeySearch& sc, bool allWithin) {
        const dbTtreeNode* n = node(p);
        int count = n->nItems;
        if (allWithin && from == 0) {
            return takeWholeNode(p, n, sc);
        }
        // Taking items changes no node, and the mapping does not move while the
        // database is open: the node stays where it is.
        for (int i = from; i < count; i++) {
            oid_t rec = n->item[i];
            if (!allWithin && beyondHigh(sc, rec)) return Walk::done;
            Walk w = take(sc, rec);
            if (w != Walk::more) return w;
        }
        return Walk::more;
    }

    static_assert(dbTtreeNode::pageSize <= 128, "a node's passing items fit a PassingMask");

    // Every item of node n lies within the bounds. Without a condition they are taken
    // at once; with one whose values the cursor keeps, the items that passed it are
    // taken at once while the node holds the same items and none of them changed.
    Walk takeWholeNode(oid_t p, const dbTtreeNode* n, dbKeySearch& sc) {
        int count = n->nItems;
        if (sc.filter == nullptr) {
            return sc.cursor->addRunToSelection(n->item, (size_t)count) ? Walk::more : Walk::refused;
        }
        dbRecordVerdicts* verdicts = sc.cursor->getConditionVerdicts();
        if (verdicts == nullptr || !verdicts->serves(sc.filter)) {
            for (int i = 0; i < count; i++) {
                Walk w = take(sc, n->item[i]);
                if (w != Walk::more) return w;
            }
            return Walk::more;
        }
        dbRecordVerdicts::PassingMask passing;
        if (const dbRecordVerdicts::PassingMask* known = verdicts->passingItems(p, n->item, count)) {
            passing = *known;
        } else {
            for (int i = 0; i < count; i++) {
                if (db->evaluateCondition(sc.filter, n->item[i], tableRow, sc.cursor)) passing.add(i);
            }
            verdicts->rememberPassingItems(p, n->item, count, passing);
        }
        // The passing items in runs of neighbours.
        for (int i = 0; i < count;) {
            if (!passing.has(i)) {
                i += 1;
                continue;
            }
            int end = i + 1;
            while (end < count && passing.has(end)) end += 1;
            if (!sc.cursor->addRunToSelection(&n->item[i], (size_t)(end - i))) return Walk::refused;
            i = end;
        }
        return Walk::more;
    }

    // What a subtree's place tells of its keys without reading them: every key of a
    // right subtree is at least its parent's last, of a left one at most its parent's
    // first (T2). So once an item is within a bound, the subtree on its far side is too,
    // and a range walk reads records for its bounds only along its two edges.
    struct KnownWithin {
        bool low;
        bool high;
    };

    Walk find(oid_t p, dbKeySearch& sc, KnownWithin known) {
        Level level(*this);
        if (p == 0) return Walk::more;
        sc.probes += 1;
        const dbTtreeNode* n = node(p);
        int count = n->nItems;
        int from = 0;
        bool highMet = known.high || sc.highKey == nullptr;
        if (!known.low && sc.lowKey != nullptr && !withinLow(sc, n->item[0])) {
            if (!withinLow(sc, n->item[count - 1])) {
                return find(n->right, sc, known);
            }
            int l = 1, r = count - 1;
            while (l < r) {
                int m = (l + r) >> 1;
                if (withinLow(sc, n->item[m])) {
                    r = m;
                } else {
                    l = m + 1;
                }
            }
            from = r;
        } else {
            KnownWithin left{known.low, highMet || !beyondHigh(sc, n->item[0])};
            Walk w = find(n->left, sc, left);
            if (w != Walk::more) return w;
            n = node(p);
        }
        bool allWithin = highMet || !beyondHigh(sc, n->item[n->nItems - 1]);
        Walk w = scan(p, from, sc, allWithin);
        if (w != Walk::more) return w;
        // This node's last item is within the low bound by now.
        return find(node(p)->right, sc, KnownWithin{true, known.high});
    }

    Walk traverse(oid_t p, dbAnyCursor* cursor, dbExprNode* condition, bool forward) {
        Level level(*this);
        if (p == 0) return Walk::more;
        const dbTtreeNode* n = node(p);
        Walk w = traverse(forward ? n->left : n->right, cursor, condition, forward);
        if (w != Walk::more) return w;
        int count = node(p)->nItems;
        for (int j = 0; j < count; j++) {
            oid_t rec = node(p)->item[forward ? j : count - 1 - j];
            if (condition != nullptr && !db->evaluateCondition(condition, rec, tableRow, cursor)) {
                continue;
            }
            if (!cursor->addToSelection(rec)) return Walk::refused;
        }
        n = node(p);
        return traverse(forward ? n->right : n->left, cursor, condition, forward);
    }

    void purge(oid_t p) {
        Level level(*this);
        if (p == 0) return;
        const dbTtreeNode* n = node(p);
        oid_t left = n->left, right = n->right;
        purge(left);
        purge(right);
        db->freeInternal(p);
    }

    dbDatabase* db;
    dbIndexKey  key;
    dbTable*    tableRow = nullptr;
    mutable int depth = 0;
};

oid_t rootLink(dbDatabase* db, oid_t root) { return *(const oid_t*)db->getInternal(root, dbTreeRootKind); }

void setRoot(dbDatabase* db, oid_t root, oid_t top) {
    if (rootLink(db, root) != top) {
        *(oid_t*)db->getInternalForUpdate(root) = top;
    }
}

dbTable* tableRowOf(dbDatabase* db, dbAnyCursor* cursor) {
    return (dbTable*)db->getRow(cursor->getTable()->tableId);
}

}  // namespace

oid_t dbDatabase::createTree() {
    oid_t root = allocateInternal(dbTreeRootKind);
    *(oid_t*)getInternalForUpdate(root) = 0;
    return root;
}

void dbDatabase::treeInsert(oid_t root, oid_t rowId, int type, int size,
                            dbUDTComparator comparator, int offs) {
    dbIndexKey key(type, size, comparator, offs);
    TreeOps ops(this, key);
    TreeOps::KeyCopy k(ops, rowId);
    oid_t top = rootLink(this, root);
    ops.insert(top, rowId, k.get());
    setRoot(this, root, top);
}

void dbDatabase::treeRemove(oid_t root, oid_t rowId, int type, int size,
                            dbUDTComparator comparator, int offs) {
    dbIndexKey key(type, size, comparator, offs);
    TreeOps ops(this, key);
    TreeOps::KeyCopy k(ops, rowId);
    oid_t top = rootLink(this, root);
    int h = ops.remove(top, rowId, k.get());
    dbAssert(h >= 0);
    setRoot(this, root, top);
}

bool dbDatabase::treeFind(oid_t root, dbKeySearch& sc) {
    dbIndexKey key(sc.keyType, sc.keySize, sc.comparator, sc.keyOffset);
    TreeOps ops(this, key);
    ops.tableRow = tableRowOf(this, sc.cursor);
    return ops.find(rootLink(this, root), sc, {false, false}) != Walk::refused;
}

bool dbDatabase::treeTraverseForward(oid_t root, dbAnyCursor* cursor, dbExprNode* condition) {
    TreeOps ops(this, dbIndexKey());
    ops.tableRow = tableRowOf(this, cursor);
    return ops.traverse(rootLink(this, root), cursor, condition, true) != Walk::refused;
}

bool dbDatabase::treeTraverseBackward(oid_t root, dbAnyCursor* cursor, dbExprNode* condition) {
    TreeOps ops(this, dbIndexKey());
    ops.tableRow = tableRowOf(this, cursor);
    return ops.traverse(rootLink(this, root), cursor, condition, false) != Walk::refused;
}

void dbDatabase::treePurge(oid_t root) {
    TreeOps ops(this, dbIndexKey());
    ops.purge(rootLink(this, root));
    setRoot(this, root, 0);
}

void dbDatabase::treeDrop(oid_t root) {
    treePurge(root);
    freeInternal(root);
}
