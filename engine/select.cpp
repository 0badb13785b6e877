// Selection: running a compiled query for a cursor through a hash index, a T-tree
// range or walk, or a scan of the table chain, and sorting the result.
//
// The index and the scan must agree on every record. The index is therefore used
// only when its key means exactly what the condition means:
//  S1. A constant is converted to the field's own type only when it fits: an integer
//      outside the field's range, a real that a real4 field cannot hold exactly, or a
//      NaN makes the condition go through the scan, which compares in full width.
//  S2. The hash index compares key bytes, so a real key of zero (+0.0 and -0.0 are
//      equal values with different bytes) does not use it.
//  S3. A like prefix range covers every string that starts with the prefix: the high
//      bound increments the last byte below 255, dropping trailing 255 bytes.
//  S4. The records that an index delivers keep key order only when a single index
//      search produced all of them; anything else is sorted.
#include "engine/select.h"
#include "engine/database.h"
#include "engine/class.h"
#include "engine/cursor.h"
#include "engine/query.h"
#include "engine/compiler.h"
#include "engine/index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace {

// ---- Reading compiled conditions --------------------------------------------------

enum class Relation { none, eq, gt, ge, lt, le, between, like, likeEscape };

// Maps a comparison opcode to the relation it tests, whatever the operand type; any opcode not
// listed here gives none, and tryIndex then leaves that condition to the record-by-record
// evaluation.
Relation relationOf(int cop) {
    switch (cop) {
      case dbvmEqInt: case dbvmEqReal: case dbvmEqString: case dbvmEqBool:
      case dbvmEqReference: case dbvmEqBinary:
        return Relation::eq;
      case dbvmGtInt: case dbvmGtReal: case dbvmGtString: case dbvmGtBinary:
        return Relation::gt;
      case dbvmGeInt: case dbvmGeReal: case dbvmGeString: case dbvmGeBinary:
        return Relation::ge;
      case dbvmLtInt: case dbvmLtReal: case dbvmLtString: case dbvmLtBinary:
        return Relation::lt;
      case dbvmLeInt: case dbvmLeReal: case dbvmLeString: case dbvmLeBinary:
        return Relation::le;
      case dbvmBetweenInt: case dbvmBetweenReal: case dbvmBetweenString: case dbvmBetweenBinary:
        return Relation::between;
      case dbvmLikeString:
        return Relation::like;
      case dbvmLikeEscapeString:
        return Relation::likeEscape;
      default:
        return Relation::none;
    }
}

// The field of the record itself that a node loads, or null.
dbFieldDescriptor* ownFieldOf(const dbExprNode* node) {
    // Null means the operand reaches its field through a reference (or is no field load at all),
    // and tryIndex then gives up on an index.
    return node->isSelfField() ? node->ref.field : nullptr;
}

// A constant operand: its value before conversion to the field's type.
struct Constant {
    // none marks an operand that is not a constant this code reads; Key::make then refuses it and
    // the scan decides. `i` carries integers, booleans as 0 or 1, and oids.
    enum Kind { none, integer, real, boolean, string, reference, raw } kind = none;
    db_int8     i = 0;
    double      r = 0;
    const char* s = nullptr;
    const void* bytes = nullptr;
};

// Reads an operand's value at select time: literals from the node itself, parameters from the
// variable the node names.
Constant constantOf(const dbExprNode* node, const dbAnyCursor* cursor) {
    Constant c;
    // With a parameter block, node->var is an offset into it; without one it is the variable's own
    // address. For example, var 16 with a block at B reads B+16.
    auto address = [&](const void* var) -> const byte* {
        return cursor->getParameterBlock() != nullptr ? (const byte*)cursor->getParameterBlock() + (size_t)var
                                                 : (const byte*)var;
    };
    switch (node->opcode) {
      case dbvmLoadIntConstant: c.kind = Constant::integer; c.i = node->ivalue; break;
      case dbvmLoadRealConstant: c.kind = Constant::real; c.r = node->fvalue; break;
      case dbvmLoadStringConstant: c.kind = Constant::string; c.s = node->svalue.str; break;
      case dbvmLoadTrue: c.kind = Constant::boolean; c.i = 1; break;
      case dbvmLoadFalse: c.kind = Constant::boolean; c.i = 0; break;
      case dbvmLoadNull: c.kind = Constant::reference; c.i = 0; break;
      // Only an integer literal under the conversion becomes a key. Any other operand leaves kind
      // none and falls back to the scan.
      case dbvmIntToReference:
        // An integer written against a reference: the scan keeps its low 32 bits too.
        if (node->operand[0]->opcode == dbvmLoadIntConstant) {
            c.kind = Constant::reference;
            c.i = (oid_t)node->operand[0]->ivalue;
        }
        break;
      case dbvmLoadVarBool: c.kind = Constant::boolean; c.i = *address(node->var) != 0; break;
      case dbvmLoadVarInt1: c.kind = Constant::integer; c.i = dbLoad<int1>(address(node->var)); break;
      case dbvmLoadVarInt2: c.kind = Constant::integer; c.i = dbLoad<int2>(address(node->var)); break;
      case dbvmLoadVarInt4: c.kind = Constant::integer; c.i = dbLoad<int4>(address(node->var)); break;
      case dbvmLoadVarInt8: c.kind = Constant::integer; c.i = dbLoad<db_int8>(address(node->var)); break;
      case dbvmLoadVarReal4: c.kind = Constant::real; c.r = dbLoad<real4>(address(node->var)); break;
      case dbvmLoadVarReal8: c.kind = Constant::real; c.r = dbLoad<real8>(address(node->var)); break;
      case dbvmLoadVarString: c.kind = Constant::string; c.s = (const char*)address(node->var); break;
      // A null string pointer leaves kind none, so no key is made and the scan compares.
      case dbvmLoadVarStringPtr:
        c.s = dbLoad<const char*>(address(node->var));
        if (c.s != nullptr) c.kind = Constant::string;
        break;
      case dbvmLoadVarReference: c.kind = Constant::reference; c.i = dbLoad<oid_t>(address(node->var)); break;
      case dbvmLoadVarRawBinary: c.kind = Constant::raw; c.bytes = address(node->var); break;
      default: break;
    }
    return c;
}

// A search key in the field's own type and width (S1, S2). A string or raw key
// points at the constant or parameter itself (they outlive the select); a number is
// kept here.
class Key {
  public:
    Key() = default;
    // Copying is refused because `data` may point into this key's own `value` buffer, and a copy
    // would still point into the source's buffer.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // False whenever the constant's kind does not match the field's type or its value does not fit
    // the field's width (S1). For example, 70000 against an int2 field fails fits<int2> (whose
    // maximum is 32767), so the condition is scanned.
    bool make(const dbFieldDescriptor* fd, const Constant& c) {
        switch (fd->type) {
          case dbField_tpBool:
            if (c.kind != Constant::boolean) return false;
            return put<nat1>((nat1)c.i);
          case dbField_tpInt1:
            return c.kind == Constant::integer && fits<int1>(c.i) && put<int1>((int1)c.i);
          case dbField_tpInt2:
            return c.kind == Constant::integer && fits<int2>(c.i) && put<int2>((int2)c.i);
          case dbField_tpInt4:
            return c.kind == Constant::integer && fits<int4>(c.i) && put<int4>((int4)c.i);
          case dbField_tpInt8:
            return c.kind == Constant::integer && put<db_int8>(c.i);
          // The range test comes before the cast because converting a double beyond real4's range
          // to real4 is undefined behaviour. Exactness is then checked by converting back: 0.5
          // survives, but 0.1 becomes 0.100000001..., and the integer 16777217 becomes 16777216,
          // so both are refused.
          case dbField_tpReal4: {
            double v = c.kind == Constant::real ? c.r : (c.kind == Constant::integer ? (double)c.i : NAN);
            if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<real4>::max()) return false;
            real4 f = (real4)v;
            if ((double)f != v) return false;
            // Set for +0.0 and -0.0 alike, so that equality and between keep away from the hash
            // index (S2).
            zero = f == 0;
            return put<real4>(f);
          }
          case dbField_tpReal8: {
            double v = c.kind == Constant::real ? c.r : (c.kind == Constant::integer ? (double)c.i : NAN);
            if (!std::isfinite(v)) return false;
            zero = v == 0;
            return put<real8>(v);
          }
          // The key is the constant's bytes up to its terminating NUL, measured by strlen, and is
          // not copied.
          case dbField_tpString:
            if (c.kind != Constant::string) return false;
            setText(c.s, std::strlen(c.s));
            return true;
          case dbField_tpReference:
            if (c.kind != Constant::reference) return false;
            return put<oid_t>((oid_t)c.i);
          // A raw key is always the field's full stored width, read from the parameter's bytes.
          case dbField_tpRawBinary:
            if (c.kind != Constant::raw) return false;
            data = c.bytes;
            size = fd->storedSize;
            return true;
          default:
            return false;
        }
    }
    // Text that is NUL-terminated at `length`.
    void setText(const char* text, size_t length) {
        // No copy is made: the caller keeps `text` alive for as long as the search uses the key.
        data = text;
        size = length;
    }
    const void* get() const { return data; }
    // Byte equality of the two keys; between uses it to spot a single-value range. Because -0.0
    // and +0.0 differ in their bytes, such a pair is never "same".
    bool sameAs(const Key& other) const {
        return size == other.size && std::memcmp(data, other.data, size) == 0;
    }
    bool isRealZero() const { return zero; }

  private:
    // The comparison is made in db_int8, before any narrowing. For int1, -128 fits and -129 does
    // not.
    template <class T>
    static bool fits(db_int8 v) {
        return v >= (db_int8)std::numeric_limits<T>::min() && v <= (db_int8)std::numeric_limits<T>::max();
    }
    // Numbers are stored in this key's own aligned eight-byte buffer, so the key owns them for its
    // lifetime.
    template <class T>
    bool put(T v) {
        static_assert(sizeof(T) <= sizeof value);
        dbStore(value, v);
        data = value;
        size = sizeof v;
        return true;
    }
    const void* data = nullptr;
    size_t size = 0;
    alignas(8) byte value[8] = {};
    bool zero = false;
};

// ---- The select ---------------------------------------------------------------------

class Selector {
  public:
    // Holds the database and cursor that every search reports into; servedBy starts null and is
    // set by the last successful search.
    Selector(dbDatabase* db, dbAnyCursor* cursor) : db(db), cursor(cursor) {}

    // Index use for one condition node; true when an index served it. servedBy
    // receives the field whose index was used.
    bool tryIndex(dbExprNode* node, dbExprNode* andFilter, dbExprNode* enclosingAnd) {
        while (node->opcode == dbvmExists) node = node->operand[0];
        // Any exists wrappers have been stepped through at this point, so the relation read here
        // is that of the condition beneath them.
        Relation rel = relationOf(node->opcode);
        if (rel == Relation::none) return false;
        dbFieldDescriptor* fd = ownFieldOf(node->operand[0]);
        if (fd == nullptr) {
            // A field reached through references: none of these programs' tables
            // has inverse references or indexed references, so the path cannot be
            // walked back; the condition is evaluated record by record.
            return false;
        }
        // A field with neither a hash table nor a T-tree cannot serve the condition.
        if (fd->hashTable == 0 && fd->tTree == 0) return false;
        return searchIndex(node, rel, fd, andFilter, enclosingAnd);
    }

    // Fills in the field's key layout. `filter` (the rest of an AND, or null) is evaluated on each
    // record the index yields. The keys point into `low` and `high`, locals of this frame, and
    // stay valid because the find runs to completion before this method returns.
    bool searchIndex(dbExprNode* node, Relation rel, dbFieldDescriptor* fd, dbExprNode* filter,
                     dbExprNode* enclosingAnd) {
        dbKeySearch sc;
        sc.database = db;
        sc.cursor = cursor;
        sc.filter = filter;
        sc.keyType = fd->type;
        sc.keySize = (int4)fd->storedSize;
        sc.comparator = fd->comparator;
        sc.keyOffset = fd->storedOffset;
        bool hash = fd->hashTable != 0;
        bool tree = fd->tTree != 0;

        Key low, high;
        switch (rel) {
          case Relation::eq:
            if (!low.make(fd, constantOf(node->operand[1], cursor))) return false;
            return equality(fd, sc, low);
          case Relation::lt:
          case Relation::le:
            if (!tree || !high.make(fd, constantOf(node->operand[1], cursor))) return false;
            sc.highKey = high.get();
            sc.highInclusive = rel == Relation::le;
            return treeSearch(fd, sc);
          case Relation::gt:
          case Relation::ge:
            if (!tree || !low.make(fd, constantOf(node->operand[1], cursor))) return false;
            sc.lowKey = low.get();
            sc.lowInclusive = rel == Relation::ge;
            return treeSearch(fd, sc);
          case Relation::between:
            if (!low.make(fd, constantOf(node->operand[1], cursor))
                || !high.make(fd, constantOf(node->operand[2], cursor))) {
                return false;
            }
            // BETWEEN 5 AND 5 on a hashed int4 field becomes one hash lookup. Different bounds, or
            // a real zero, need the tree.
            if (hash && low.sameAs(high) && !low.isRealZero()) return hashSearch(fd, sc, low);
            if (!tree) return false;
            sc.lowKey = low.get();
            sc.lowInclusive = 1;
            sc.highKey = high.get();
            sc.highInclusive = 1;
            return treeSearch(fd, sc);
          case Relation::like:
          case Relation::likeEscape:
            return likeSearch(node, rel, fd, sc, enclosingAnd);
          default:
            return false;
        }
    }

    // Prefers the hash table unless the key is a real zero (S2); otherwise it uses a tree range
    // with low = high, both inclusive. It is false when neither index fits, for example a zero key
    // on a field that has only a hash table.
    bool equality(dbFieldDescriptor* fd, dbKeySearch& sc, const Key& key) {
        if (fd->hashTable != 0 && !key.isRealZero()) return hashSearch(fd, sc, key);
        if (fd->tTree == 0) return false;
        sc.lowKey = sc.highKey = key.get();
        sc.lowInclusive = sc.highInclusive = 1;
        return treeSearch(fd, sc);
    }

    // True even when nothing matches: an empty result is still served. servedBy lets select tell
    // whether the results are already in the ORDER BY field's key order.
    bool hashSearch(dbFieldDescriptor* fd, dbKeySearch& sc, const Key& key) {
        sc.lowKey = key.get();
        db->hashFind(fd->hashTable, sc);
        servedBy = fd;
        return true;
    }

    bool treeSearch(dbFieldDescriptor* fd, dbKeySearch& sc) {
        db->treeFind(fd->tTree, sc);
        servedBy = fd;
        return true;
    }

    // `special` is the position of the first '%', '_' or escape byte. For 'abc%' it is 3 with n 4,
    // so the range is ["abc", "abd"), the pattern is a pure prefix and no extra filter is needed.
    // For 'ab_d' the range is ["ab", "ac") and each record in it must still be checked against the
    // pattern.
    bool likeSearch(dbExprNode* node, Relation rel, dbFieldDescriptor* fd, dbKeySearch& sc,
                    dbExprNode* enclosingAnd) {
        if (fd->type != dbField_tpString) return false;
        Constant pattern = constantOf(node->operand[1], cursor);
        if (pattern.kind != Constant::string) return false;
        // -1 means no escape byte, which no byte value can equal. The escape must be a literal
        // string constant, and only its first byte counts.
        int escape = -1;
        if (rel == Relation::likeEscape) {
            const dbExprNode* e = node->operand[2];
            if (e->opcode != dbvmLoadStringConstant || e->svalue.str == nullptr) return false;
            escape = (nat1)e->svalue.str[0];
        }
        const char* p = pattern.s;
        size_t n = std::strlen(p);
        size_t special = 0;
        while (special < n && p[special] != '%' && p[special] != '_' && (nat1)p[special] != escape) {
            special += 1;
        }
        // An escape byte counts as special too, so a pattern that contains one never takes this
        // literal-equality path.
        if (special == n) {
            // No wildcard: the pattern is the one string that matches.
            Key key;
            key.setText(p, n);
            return equality(fd, sc, key);
        }
        if (fd->tTree == 0) return false;
        // With a wildcard first, only the exact pattern "%" is served, by walking the whole tree.
        // Patterns such as "%a" or "_a" go to the scan.
        if (special == 0) {
            if (n != 1 || p[0] != '%' || escape == '%') return false;
            // '%' matches every string: the whole tree, in key order.
            db->treeTraverseForward(fd->tTree, cursor, sc.filter);
            servedBy = fd;
            return true;
        }
        // The bounds are locals that sc points into until treeSearch returns. Trailing 0xFF bytes
        // are dropped before the last byte is incremented: prefix "a\xFF" gets the high bound "b".
        // A prefix made only of 0xFF bytes has no upper bound.
        std::string lowKey(p, special);
        std::string highKey = lowKey;
        while (!highKey.empty() && (nat1)highKey.back() == 0xFF) highKey.pop_back();
        sc.lowKey = lowKey.c_str();
        sc.lowInclusive = 1;
        if (!highKey.empty()) {
            highKey.back() = (char)((nat1)highKey.back() + 1);
            sc.highKey = highKey.c_str();
            sc.highInclusive = 0;
        }
        // A pattern whose only special byte is a final '%', with no escape, is fully decided by
        // the range.
        bool prefixOnly = escape < 0 && special == n - 1 && p[special] == '%';
        if (!prefixOnly) {
            // Otherwise the whole AND (the like itself plus the rest) or the like node alone
            // becomes the filter, so that records inside the range which do not match the pattern
            // are dropped.
            sc.filter = enclosingAnd != nullptr ? enclosingAnd : node;
        }
        return treeSearch(fd, sc);
    }

    dbDatabase* db;
    dbAnyCursor* cursor;
    dbFieldDescriptor* servedBy = nullptr;
};

bool isEmptyCondition(const dbExprNode* node) { return node == nullptr || node->opcode == dbvmVoid; }

// `current` compared for equality with a reference parameter: the oid it holds, or -1.
int64_t currentEquality(const dbExprNode* node, const dbAnyCursor* cursor) {
    // Accepts `current = parameter` with the operands in either order. It returns the oid, which
    // may be 0 for a null reference, or -1 for any other condition.
    if (node->opcode != dbvmEqReference) return -1;
    const dbExprNode* a = node->operand[0];
    const dbExprNode* b = node->operand[1];
    if (a->opcode != dbvmCurrent) std::swap(a, b);
    if (a->opcode != dbvmCurrent || b->opcode != dbvmLoadVarReference) return -1;
    return (int64_t)constantOf(b, cursor).i;
}

// Compares the common length with memcmp, then the shorter text first: "ab" against "abc" gives
// -1.
int compareTexts(const char* a, size_t na, const char* b, size_t nb) {
    int diff = std::memcmp(a, b, na < nb ? na : nb);
    if (diff != 0) return diff;
    return na < nb ? -1 : (na == nb ? 0 : 1);
}

int compareStoredStrings(const byte* ra, const byte* rb, int offs) {
    size_t na, nb;
    const char* sa = dbIndexKey::storedString(ra, offs, &na);
    const char* sb = dbIndexKey::storedString(rb, offs, &nb);
    // Charges the work meter one unit per 64 bytes of the common length.
    dbWorkMeter::ofThisThread().charge(std::min(na, nb) / 64);
    return compareTexts(sa, na, sb, nb);
}

// Reals in a total order, NaN last: a sort must never meet an inconsistent
// comparison, or its sentinels would not hold.
template <class T>
int compareReals(T a, T b) {
    // isnan(a) - isnan(b) puts NaN after every number: NaN against 1.0 gives 1, and two NaNs give
    // 0, so the order stays consistent.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) - std::isnan(b);
    return a < b ? -1 : (a == b ? 0 : 1);
}

template <class T>
int threeWay(T a, T b) {
    // Used instead of subtraction where a difference could overflow int.
    return a < b ? -1 : (a == b ? 0 : 1);
}

// The ORDER BY list of the running sort of each thread.
dbThreadContext<dbSortContext> sortContextSlot;

// Makes an ORDER BY list and its select's parameter block the calling thread's sort
// context for a scope: every record comparison (a sort, the merge of the parallel
// search's runs) runs inside one, since a key expression reads its parameters there.
class SortContextScope {
  public:
    // Keeps the thread's previous context so that nested scopes restore it on exit; the slot
    // points at this object's `context` member, which is why copying is refused.
    SortContextScope(dbOrderByNode* order, const void* parameterBlock)
        : saved(sortContextSlot.get()), context{order, parameterBlock} {
        sortContextSlot.set(&context);
    }
    ~SortContextScope() { sortContextSlot.set(saved); }
    SortContextScope(const SortContextScope&) = delete;
    SortContextScope& operator=(const SortContextScope&) = delete;

  private:
    dbSortContext* saved;
    dbSortContext  context;
};

// Lets expression evaluation resolve references through the database passed as `source`.
const dbRecord* lookupForEvaluation(void* source, oid_t oid, dbTableDescriptor* table) {
    return static_cast<dbDatabase*>(source)->lookupRecord(oid, table);
}

// Compares two records by an ORDER BY key expression.
int compareKeyExpressions(dbDatabase* db, const dbOrderByNode* key, oid_t a, oid_t b) {
    // Both records are evaluated with the same table row. The parameter block comes from the
    // thread's sort context and is null when no scope is active.
    const dbSortContext* context = sortContextSlot.get();
    const dbTable* tableRow = (const dbTable*)db->getRow(key->table->tableId);
    dbInheritedAttribute sa, sb;
    for (auto [state, oid] : {std::pair<dbInheritedAttribute*, oid_t>{&sa, a}, {&sb, b}}) {
        state->setRecord((const byte*)db->getRow(oid), oid);
        state->tableRow = tableRow;
        state->database = db;
        state->lookup = lookupForEvaluation;
        state->lookupSource = db;
        state->parameterBlock = context != nullptr ? (const byte*)context->parameterBlock : nullptr;
    }
    dbSynthesizedAttribute va, vb;
    dbEvaluate(key->expr, sa, va);
    dbEvaluate(key->expr, sb, vb);
    switch (key->expr->resultType) {
      case tpInteger:
        return threeWay(va.ivalue, vb.ivalue);
      case tpReal:
        return compareReals(va.fvalue, vb.fvalue);
      case tpBoolean:
        return (int)va.bvalue - (int)vb.bvalue;
      case tpString:
        // A string's size includes its terminator, hence the minus one; a size of 0 is taken as
        // empty.
        return compareTexts(va.str.base, va.str.size > 0 ? (size_t)va.str.size - 1 : 0,
                            vb.str.base, vb.str.size > 0 ? (size_t)vb.str.size - 1 : 0);
      default:
        return 0;   // references (and anything else) compare equal
    }
}

// ---- Parallel search ----------------------------------------------------------------

struct ParallelTask {
    // Each task reads every stride-th record of the chain from `first`. With 3 tasks, task 0 takes
    // records 0, 3, 6, ... and task 1 takes records 1, 4, 7, ...
    dbDatabase*   db;
    dbAnyCursor*  cursor;
    dbExprNode*   condition;
    dbOrderByNode* order;
    dbTable*      tableRow;
    oid_t         first;      // the task's first record
    int           stride;
    dbSelection   found;
    std::exception_ptr error;

    // Any exception is stored rather than thrown, so that parallelScan can rethrow it on the
    // calling thread once every task has finished.
    void run() {
        try {
            // Like the sequential scan, a walk longer than the object index is on a
            // damaged chain that loops: it stops there.
            size_t hops = 0;
            for (oid_t oid = first; oid != 0;) {
                if (isEmptyCondition(condition) || db->evaluateCondition(condition, oid, tableRow, cursor)) {
                    found.add(oid);
                }
                for (int i = 0; i < stride && oid != 0; i++) {
                    // hops counts every link this task follows, skipped ones included; when it
                    // reaches the index size the walk ends.
                    oid = ++hops < db->currIndexSize ? (oid_t)db->getRow(oid)->next : 0;
                }
            }
            // Each task sorts its own run; parallelScan then merges the sorted runs.
            if (order != nullptr) db->sortSelection(found, order, cursor->getParameterBlock());
        } catch (...) {
            error = std::current_exception();
        }
    }
    // The plain-function entry that the thread pool calls with the task's address.
    static void runTask(void* arg) { static_cast<ParallelTask*>(arg)->run(); }
};

}  // namespace

// ---- Kept verdicts ------------------------------------------------------------------------

namespace {

// The condition's value depends on nothing but the record's own bytes, its oid and the
// parameters: no reference followed to another record, no table ends, no method.
bool readsOnlyTheRecord(const dbExprNode* condition) {
    // Walks the expression tree with an explicit stack. It is false as soon as any node
    // dereferences, reads a table's first or last record, or invokes a method, since such a result
    // can change without the record itself changing.
    std::vector<const dbExprNode*> pending{condition};
    while (!pending.empty()) {
        const dbExprNode* node = pending.back();
        pending.pop_back();
        int op = node->opcode;
        if (op == dbvmDeref || op == dbvmFirst || op == dbvmLast
            || (op >= dbvmInvokeMethodBool && op <= dbvmInvokeMethodReference)
            || (op >= dbvmInvokeSelfMethodBool && op <= dbvmInvokeSelfMethodReference)) {
            return false;
        }
        dbExprNode* kids[3];
        int n = node->children(kids);
        for (int i = 0; i < n; i++) {
            if (kids[i] != nullptr) pending.push_back(kids[i]);
        }
    }
    return true;
}

}  // namespace

// Brings the kept verdicts up to date with db. When the same database can list the records changed
// since `position`, only those records' verdicts revert to unknown and their nodes are forgotten;
// otherwise everything is dropped. The new position is taken last, so the next call starts from
// here.
void dbRecordVerdicts::follow(dbDatabase* db) {
    changed.clear();
    if (database == db && db->changedRecordsSince(position, changed)) {
        for (oid_t oid : changed) {
            if (oid < verdicts.size()) verdicts[oid] = unknown;
            forgetNodeOf(oid);
        }
    } else {
        verdicts.clear();
        nodes.clear();
        nodeOf.clear();
    }
    database = db;
    position = db->changePosition();
}

void dbRecordVerdicts::set(oid_t oid, bool verdict) {
    // Grows to at least oid + 1 entries or to twice the current size, whichever is larger, filling
    // new entries with unknown. For example, size 10 and oid 12 give 20; size 10 and oid 40 give
    // 41.
    if (oid >= verdicts.size()) verdicts.resize(std::max<size_t>((size_t)oid + 1, verdicts.size() * 2), unknown);
    verdicts[oid] = verdict ? yes : no;
}

void dbRecordVerdicts::clear() {
    verdicts.clear();
    nodes.clear();
    nodeOf.clear();
    database = nullptr;
    bound = nullptr;
}

// Only the first condition binds. A later call returns false, and so does a condition that reads
// more than the record (boundPure false).
bool dbRecordVerdicts::bindTo(const dbExprNode* condition) {
    if (bound != nullptr) return false;
    bound = condition;
    boundPure = readsOnlyTheRecord(condition);
    return boundPure;
}

// A changed record may have changed its verdict: the node whose passing items
// counted it is looked at item by item again.
void dbRecordVerdicts::forgetNodeOf(oid_t oid) {
    // nodeOf holding 0 means the record is counted by no node. Every item that still points at the
    // node loses that link, and then the node's entry is dropped.
    if (oid >= nodeOf.size() || nodeOf[oid] == 0) return;
    auto it = nodes.find(nodeOf[oid]);
    if (it != nodes.end()) {
        for (oid_t item : it->second.items) {
            if (item < nodeOf.size() && nodeOf[item] == it->first) nodeOf[item] = 0;
        }
        nodes.erase(it);
    }
    nodeOf[oid] = 0;
}

const dbRecordVerdicts::PassingMask* dbRecordVerdicts::passingItems(oid_t node, const oid_t* items, int count) const {
    auto it = nodes.find(node);
    if (it == nodes.end()) return nullptr;
    const std::vector<oid_t>& known = it->second.items;
    // A kept mask is valid only for exactly the same items in the same order; any difference
    // returns null, so the items are evaluated again.
    if (known.size() != (size_t)count || std::memcmp(known.data(), items, (size_t)count * sizeof(oid_t)) != 0) {
        return nullptr;
    }
    return &it->second.passing;
}

void dbRecordVerdicts::rememberPassingItems(oid_t node, const oid_t* items, int count,
                                            const PassingMask& passing) {
    // operator[] creates the entry on the first call. Items the node held before are unlinked
    // first, but only those still pointing at this node, since a later call may have claimed them
    // for another one.
    NodeItems& entry = nodes[node];
    for (oid_t item : entry.items) {
        if (item < nodeOf.size() && nodeOf[item] == node) nodeOf[item] = 0;
    }
    entry.items.assign(items, items + count);
    entry.passing = passing;
    // An item already linked to another node is taken over; forgetNodeOf checks the link before
    // clearing it, so the other node does not unlink it.
    for (oid_t item : entry.items) {
        if (item >= nodeOf.size()) nodeOf.resize(std::max<size_t>((size_t)item + 1, nodeOf.size() * 2), 0);
        nodeOf[item] = node;
    }
}

// ---- dbDatabase --------------------------------------------------------------------------

// A thread's compiler is made by its first select that compiles a query.
dbQueryCompiler& dbDatabaseThreadContext::getCompiler() {
    // Created on first use and kept by the thread context for its later selects.
    if (!compiler) compiler = std::make_unique<dbQueryCompiler>();
    return *compiler;
}

void dbDatabase::selectAll(dbAnyCursor* cursor) {
    dbAssert(opened);
    // An update cursor takes the exclusive lock; any other cursor takes the shared one.
    beginTransaction(cursor->isUpdateCursor() ? dbExclusiveLock : dbSharedLock);
    const dbTable* table = (const dbTable*)getRow(cursor->getTable()->tableId);
    cursor->selectWholeTable((oid_t)table->firstRow, (oid_t)table->lastRow, (nat4)table->nRows);
}

bool dbDatabase::compileQuery(dbQuery& query, dbTableDescriptor* table) {
    dbAssert(opened);
    dbDatabaseThreadContext* ctx = getThreadContext();
    dbAssert(ctx != nullptr);
    std::lock_guard<std::mutex> guard(query.mutex);
    // The query's mutex serialises compiles of one query; a tree already compiled for this table
    // is reused.
    if (query.tree != nullptr && query.table == table) return true;
    return ctx->getCompiler().compile(table, query);
}

void dbDatabase::filterSelection(dbAnyCursor* cursor, dbQuery& filter) {
    // An empty selection stays empty without compiling; a compile failure empties the selection.
    if (cursor->selectionCount() == 0) return;
    if (!compileQuery(filter, cursor->getTable())) {
        cursor->resetSelection();
        return;
    }
    std::vector<oid_t> oids;
    cursor->selectedOids(oids);
    dbTable* tableRow = (dbTable*)getRow(cursor->getTable()->tableId);
    dbWorkMeter& meter = dbWorkMeter::ofThisThread();
    size_t kept = 0;
    for (oid_t oid : oids) {
        meter.charge(1);
        // Kept oids are compacted in place, keeping their order, with one work unit charged per
        // record.
        if (evaluateFilter(filter.tree, oid, tableRow, cursor->getParameterBlock())) oids[kept++] = oid;
    }
    cursor->resetSelection();
    cursor->selection().addRun(oids.data(), kept);
    cursor->linkToThread();
}

void dbDatabase::select(dbAnyCursor* cursor, dbQuery& query) {
    if (!compileQuery(query, cursor->getTable())) return;
    beginTransaction(cursor->isUpdateCursor() ? dbExclusiveLock : dbSharedLock);
    // The verdicts are brought up to date before this select evaluates any condition.
    if (dbRecordVerdicts* verdicts = cursor->getConditionVerdicts()) {
        verdicts->follow(this);
        verdicts->startSelect();
    }
    dbExprNode* condition = query.tree;
    dbOrderByNode* order = query.orderBy;
    if (isEmptyCondition(condition) && order == nullptr) {
        selectAll(cursor);
        return;
    }
    // A positive result selects that one record directly. 0 (a null reference) leaves an empty
    // selection after the cursor is linked to the thread. -1 goes on to the general path.
    int64_t current = currentEquality(condition, cursor);
    if (current > 0) {
        cursor->setCurrent(dbAnyReference((oid_t)current));
        return;
    }
    cursor->linkToThread();
    if (current == 0) return;

    Selector selector(this, cursor);
    dbExprNode* remaining = condition;
    bool partOfOrChain = false;
    bool served = false;
    if (!isEmptyCondition(condition)) {
        // For an AND, only the left operand may use an index; the right one becomes the per-record
        // filter, and the AND itself is passed along for like.
        if (condition->opcode == dbvmAndBool) {
            served = selector.tryIndex(condition->operand[0], condition->operand[1], condition);
        } else {
            if (condition->opcode == dbvmOrBool) {
                // Several index searches may return the same record, hence the duplicate check.
                // Each left operand of the OR chain is served by its index until one cannot be or
                // the limit is reached; what remains is then tried by index, and otherwise
                // scanned.
                cursor->startDuplicateCheck();
                while (remaining->opcode == dbvmOrBool
                       && cursor->selectionCount() < cursor->getSelectionLimit()
                       && selector.tryIndex(remaining->operand[0], nullptr, nullptr)) {
                    partOfOrChain = true;
                    remaining = remaining->operand[1];
                }
            }
            if (cursor->selectionCount() < cursor->getSelectionLimit()) {
                served = selector.tryIndex(remaining, nullptr, nullptr);
            } else {
                // A selection already at its limit needs nothing more and counts as served.
                served = true;
            }
        }
    }
    if (served) {
        if (order != nullptr) {
            // Results are already in key order only when a single search was made and the sole
            // ORDER BY key is the field that served it (S4); a descending order then just reverses
            // them.
            bool keyOrder = !partOfOrChain && order->next == nullptr && order->field != nullptr
                            && order->field == selector.servedBy;
            if (!keyOrder) {
                sortSelection(cursor->selection(), order, cursor->getParameterBlock());
            } else if (!order->ascending) {
                cursor->selection().reverse();
            }
        }
        return;
    }
    dbExprNode* filter = isEmptyCondition(remaining) ? nullptr : remaining;
    // With no index for the condition, a sole ORDER BY key held in a T-tree is walked in the order
    // asked for, with the condition as filter, so no sort is needed.
    if (order != nullptr && order->next == nullptr && order->field != nullptr
        && order->field->tTree != 0) {
        if (order->ascending) {
            treeTraverseForward(order->field->tTree, cursor, filter);
        } else {
            treeTraverseBackward(order->field->tTree, cursor, filter);
        }
        // Records that the OR chain added before the walk break the order, so everything is
        // sorted.
        if (partOfOrChain) sortSelection(cursor->selection(), order, cursor->getParameterBlock());
        return;
    }
    dbTable* tableRow = (dbTable*)getRow(cursor->getTable()->tableId);
    // The parallel scan runs only with several search threads, an empty selection, at least 1000
    // rows, and no limit below the default.
    if (searchThreads > 1 && cursor->selectionCount() == 0 && tableRow->nRows >= 1000
        && cursor->getSelectionLimit() >= dbAnyCursor::defaultSelectionLimit) {
        parallelScan(cursor, filter, order);
        return;
    }
    if (cursor->selectionCount() < cursor->getSelectionLimit()) {
        // A chain longer than the object index is damaged: the walk stops there.
        size_t steps = 0;
        dbWorkMeter& meter = dbWorkMeter::ofThisThread();
        // The next link is read before the record is evaluated. The step count stops a chain that
        // loops after as many steps as the index has entries, and a false from addToSelection
        // means the limit was reached.
        for (oid_t oid = (oid_t)tableRow->firstRow; oid != 0 && steps < currIndexSize; steps++) {
            meter.charge(1);
            oid_t next = (oid_t)getRow(oid)->next;
            if (filter == nullptr || evaluateCondition(filter, oid, tableRow, cursor)) {
                if (!cursor->addToSelection(oid)) break;
            }
            oid = next;
        }
    }
    if (order != nullptr) sortSelection(cursor->selection(), order, cursor->getParameterBlock());
}

void dbDatabase::parallelScan(dbAnyCursor* cursor, dbExprNode* condition, dbOrderByNode* order) {
    dbTable* tableRow = (dbTable*)getRow(cursor->getTable()->tableId);
    // Task k starts at the chain's k-th record. With fewer records than threads, the later tasks
    // start at 0 and find nothing.
    int n = searchThreads;
    std::vector<ParallelTask> tasks(n);
    oid_t oid = (oid_t)tableRow->firstRow;
    for (int k = 0; k < n; k++) {
        tasks[k].db = this;
        tasks[k].cursor = cursor;
        tasks[k].condition = condition;
        tasks[k].order = order;
        tasks[k].tableRow = tableRow;
        tasks[k].first = oid;
        tasks[k].stride = n;
        if (oid != 0) oid = (oid_t)getRow(oid)->next;
    }
    std::vector<dbPooledThread*> threads;
    for (int k = 0; k < n - 1; k++) {
        // n - 1 tasks run on pooled threads; the last one runs on the calling thread.
        threads.push_back(threadPool.create(&ParallelTask::runTask, &tasks[k]));
    }
    tasks[n - 1].run();
    for (dbPooledThread* t : threads) threadPool.release(t);
    for (ParallelTask& t : tasks) {
        // The first stored error, in task order, is rethrown; the other tasks' results are
        // dropped.
        if (t.error) std::rethrow_exception(t.error);
    }
    if (order == nullptr) {
        for (ParallelTask& t : tasks) cursor->selection().merge(t.found);
        return;
    }
    // Merge of the sorted runs: the smallest head wins, the lower thread on a tie.
    SortContextScope sorting(order, cursor->getParameterBlock());
    // A k-way merge that scans every run head for each record taken; the strict < keeps the lower
    // task on ties.
    std::vector<std::vector<oid_t>> runs(n);
    std::vector<size_t> at(n, 0);
    size_t total = 0;
    for (int k = 0; k < n; k++) {
        runs[k].resize(tasks[k].found.held());
        tasks[k].found.toArray(runs[k].data());
        tasks[k].found.clear();
        total += runs[k].size();
    }
    for (size_t taken = 0; taken < total; taken++) {
        int best = -1;
        for (int k = 0; k < n; k++) {
            if (at[k] == runs[k].size()) continue;
            if (best < 0 || compareRecords(runs[k][at[k]], runs[best][at[best]], order) < 0) best = k;
        }
        cursor->selection().add(runs[best][at[best]++]);
    }
}

int dbDatabase::compareRecords(oid_t a, oid_t b, dbOrderByNode* order) {
    const byte* ra = (const byte*)getRow(a);
    const byte* rb = (const byte*)getRow(b);
    dbWorkMeter& meter = dbWorkMeter::ofThisThread();
    // Keys are compared in list order, and the first difference decides, negated for a descending
    // key.
    for (dbOrderByNode* key = order; key != nullptr; key = key->next) {
        meter.charge(1);
        int diff = 0;
        dbFieldDescriptor* fd = key->field;
        if (fd != nullptr) {
            const byte* fa = ra + fd->storedOffset;
            const byte* fb = rb + fd->storedOffset;
            switch (fd->type) {
              case dbField_tpBool:
                // Bool, int1 and int2 differences always fit in int. int4 and int8 use threeWay
                // because INT_MIN - 1 would overflow.
                diff = (int)*fa - (int)*fb;
                break;
              case dbField_tpInt1:
                diff = (int)dbLoad<int1>(fa) - (int)dbLoad<int1>(fb);
                break;
              case dbField_tpInt2:
                diff = (int)dbLoad<int2>(fa) - (int)dbLoad<int2>(fb);
                break;
              case dbField_tpInt4:
                diff = threeWay(dbLoad<int4>(fa), dbLoad<int4>(fb));
                break;
              case dbField_tpInt8:
                diff = threeWay(dbLoad<db_int8>(fa), dbLoad<db_int8>(fb));
                break;
              case dbField_tpReal4:
                diff = compareReals(dbLoad<real4>(fa), dbLoad<real4>(fb));
                break;
              case dbField_tpReal8:
                diff = compareReals(dbLoad<real8>(fa), dbLoad<real8>(fb));
                break;
              case dbField_tpString:
                diff = compareStoredStrings(ra, rb, fd->storedOffset);
                break;
              case dbField_tpReference:
                diff = threeWay(dbLoad<oid_t>(fa), dbLoad<oid_t>(fb));
                break;
              case dbField_tpArray:
                // Arrays are compared by element count only.
                diff = threeWay(dbLoad<dbVarying>(fa).size, dbLoad<dbVarying>(fb).size);
                break;
              case dbField_tpRawBinary:
                diff = fd->comparator(fa, fb, fd->storedSize);
                break;
              default:
                dbAssert(false);
            }
        } else {
            // A key without a field is an expression; it reads its parameters from the active sort
            // context.
            diff = compareKeyExpressions(this, key, a, b);
        }
        if (diff != 0) return key->ascending ? diff : -diff;
    }
    return 0;
}

// Sorts with no parameter block, so any key expression that reads parameters gets a null block.
void dbDatabase::sortSelection(dbSelection& selection, dbOrderByNode* order) {
    sortSelection(selection, order, nullptr);
}

void dbDatabase::sortSelection(dbSelection& selection, dbOrderByNode* order, const void* parameterBlock) {
    size_t n = selection.held();
    // Nothing to sort for fewer than two records.
    if (n < 2) return;
    std::vector<oid_t> oids(n);
    selection.toArray(oids.data());
    // The context must be in place before dbSort runs, because compareRecords reaches it for
    // expression keys.
    SortContextScope sorting(order, parameterBlock);
    dbSort::sort(oids.data(), n, [this, order](oid_t a, oid_t b) { return compareRecords(a, b, order); });
    selection.fromArray(oids.data());
}
