// Cursors: the selection of oids that a select chose over one table, stepping
// through it, and reading, writing and removing the current record.
//
// A cursor belongs to one thread. Every select links it into the list of cursors of
// the thread's transaction context; commit and rollback empty every listed cursor
// (clearSelection), so a selection never outlives the transaction that made it.
// The engine also walks that list when a record changes: a removed record stops
// being current in every cursor of the thread, an updated one is unpacked again.
#pragma once

#include "engine/stdtp.h"
#include "engine/exception.h"
#include "engine/types.h"
#include "engine/sync.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

class dbDatabase;
class dbTableDescriptor;
class dbQuery;
class dbExprNode;

enum dbCursorType {
    dbCursorViewOnly  = 0,
    dbCursorForUpdate = 1
};

// The oids chosen by a select, in the order they were added, kept in blocks of
// 1024 so that adding never moves oids already stored and removing one only
// shifts the rest of its block.
class dbSelection {
  public:
    enum { quantum = 1024 };
    struct segment {
        segment* prev;
        segment* next;
        int4     used;
        oid_t    oids[quantum];
    };

    dbSelection() = default;
    ~dbSelection();
    dbSelection(const dbSelection&) = delete;
    dbSelection& operator=(const dbSelection&) = delete;

    void add(oid_t oid);
    // Appends n oids in their order.
    void addRun(const oid_t* oids, size_t n);
    void clear();
    // Reverses the order of the oids (a descending index walk of an ascending range).
    void reverse();
    // Oids added by selects (or, for a whole table, the rows it had); removeCurrent
    // leaves it.
    nat4 count() const { return added; }
    // Oids actually held (count minus those taken out by removeCurrent).
    size_t held() const;
    // Copies the held oids into dst (room for held()) / back from src, in order.
    void toArray(oid_t* dst) const;
    void fromArray(const oid_t* src);
    // Appends every oid of another selection, emptying it.
    void merge(dbSelection& other);
    // Takes one oid out of a segment, freeing the segment when it becomes empty.
    void removeAt(segment* seg, int pos);

    // The first block and the block of the cursor's current oid (null when none).
    const segment* first() const { return firstSegment; }
    const segment* current() const { return currentSegment; }

  private:
    // The cursors step through the blocks themselves.
    friend class dbAnyCursor;
    friend class tivraAnyCursor;

    void release(segment* seg);

    segment* firstSegment = nullptr;
    segment* lastSegment = nullptr;
    segment* currentSegment = nullptr;
    nat4     added = 0;
    int4     segmentPos = 0;
    segment* spare = nullptr;    // one freed block kept for the next add
};

// The position of an oid in a tivraCursor's sorted oid array, or none. Reading the
// index of a missing oid is an internal error (dbException code 0), so a "not found"
// can never be used as an array index by mistake.
class dbOidIndex {
  public:
    static dbOidIndex none() { return dbOidIndex(); }
    static dbOidIndex at(nat4 pos) { dbOidIndex i; i.found = true; i.pos = pos; return i; }
    bool isFound() const { return found; }
    explicit operator bool() const { return found; }
    nat4 get() const { dbAssert(found); return pos; }
    nat4 operator*() const { return get(); }
    bool operator==(const dbOidIndex& o) const { return found == o.found && (!found || pos == o.pos); }

  private:
    bool found = false;
    nat4 pos = 0;
};

// Verdicts about single records that hold as long as the record does not change, so
// that a list selected again and again after commits looks again only at the records
// changed since: a condition's value for each record (a cursor's select keeps them
// when given, see setConditionVerdicts), or a program's own test. One thread at a
// time uses them, inside its transaction.
class dbRecordVerdicts {
  public:
    enum Verdict : int1 { unknown = -1, no = 0, yes = 1 };

    // Brings the verdicts to the state that the calling thread's lock shows: those of
    // the records changed since the last call are forgotten, every one when the
    // database cannot tell which (another process committed, say, or it is another
    // database).
    void follow(dbDatabase* db);
    Verdict get(oid_t oid) const { return oid < verdicts.size() ? (Verdict)verdicts[oid] : unknown; }
    void set(oid_t oid, bool verdict);
    void clear();

    // ---- For the select: the condition whose values these are. A select binds the
    // first condition it evaluates for a record; one that reads more than the record
    // and the parameters (another record through a reference, the table's ends, a
    // method) is evaluated every time.
    void startSelect() { bound = nullptr; }
    bool serves(const dbExprNode* condition) {
        return condition == bound ? boundPure : bindTo(condition);
    }
    // Of a T-tree node whose items all lie within a search's bounds: the items for
    // which the bound condition holds, when known for exactly these items (null
    // otherwise); and remembering them.
    // A node holds at most 128 items: bit i of the mask is item i.
    struct PassingMask {
        nat8 bits[2] = {0, 0};
        bool has(int i) const { return (bits[i >> 6] >> (i & 63)) & 1; }
        void add(int i) { bits[i >> 6] |= (nat8)1 << (i & 63); }
    };
    const PassingMask* passingItems(oid_t node, const oid_t* items, int count) const;
    void rememberPassingItems(oid_t node, const oid_t* items, int count, const PassingMask& passing);

  private:
    bool bindTo(const dbExprNode* condition);
    void forgetNodeOf(oid_t oid);

    struct NodeItems {
        std::vector<oid_t> items;
        PassingMask passing;
    };
    std::unordered_map<oid_t, NodeItems> nodes;
    std::vector<oid_t> nodeOf;     // by record oid: the node whose items name it, or 0
    std::vector<int1> verdicts;
    const dbDatabase* database = nullptr;
    dbChangePosition position;
    std::vector<oid_t> changed;    // scratch of follow
    const dbExprNode* bound = nullptr;
    bool boundPure = false;
};

class dbAnyCursor : public dbL2List {
  public:
    static constexpr nat4 defaultSelectionLimit = 2000000000;

    dbAnyCursor(dbTableDescriptor* table, dbCursorType type, byte* record);
    ~dbAnyCursor();
    dbAnyCursor(const dbAnyCursor&) = delete;
    dbAnyCursor& operator=(const dbAnyCursor&) = delete;

    // Selects every record of the table; returns the count.
    nat4 select(dbCursorType type);
    // Runs a query (compiled on first use for this table); returns the count, 0 also
    // when the query does not compile.
    nat4 select(dbQuery& query, dbCursorType type, void* paramBlock = nullptr);
    nat4 select(const char* condition, dbCursorType type, void* paramBlock = nullptr);
    // Compiles the query for the cursor's table unless it already is, so that a caller
    // can look at the compiled form (dbCompiledQuery::loadsField) before it selects; a
    // select then does not compile it again. False when it does not compile: the error
    // is reported once, as a select would.
    bool compile(dbQuery& query);
    // Every select by query keeps only the records for which the filter's condition
    // also holds (null: no filter). The filter is compiled on its own and tested on
    // each selected record, so nothing written in the query's text (an `or`, a
    // parenthesis, a comment) can loosen it; its ORDER BY, if any, is not used. A
    // filter that does not compile lets nothing through. The filter must outlive the
    // selects.
    void setFilter(dbQuery* filter) { selectFilter = filter; }

    bool  moveFirst();
    bool  moveNext();
    bool  movePrev();
    byte* loadCurrent();
    void  storeCurrent();
    void  removeCurrent();
    void  deleteSelected();
    // Makes the record current and the only one selected. An oid that is not a live
    // record of the cursor's table (an oid from outside) selects nothing.
    void  setCurrent(dbAnyReference ref);
    void  clearSelection();
    // Empties the selection without touching the thread list (the transaction ended).
    void  resetSelection();
    bool  addToSelection(oid_t oid);
    // Adds n oids in order, as addToSelection does one by one.
    bool  addRunToSelection(const oid_t* oids, size_t n);
    void  startDuplicateCheck();
    // The select's condition is looked up in, and its values kept in, these verdicts
    // (null: none). The caller keeps them to the same query text and parameter
    // values, select after select.
    void  setConditionVerdicts(dbRecordVerdicts* verdicts) { conditionVerdicts = verdicts; }
    dbRecordVerdicts* getConditionVerdicts() const { return conditionVerdicts; }
    bool  isSeen(oid_t oid) const;
    void  markSeen(oid_t oid);
    nat4  selectionCount() const { return selected.count(); }
    // The selected oids in their order: for a select of the whole table, every record
    // along the table's chain (which leaves the first record current, not unpacked).
    std::vector<oid_t> selectedOids();
    // The same into a vector that keeps its memory from one list to the next.
    void selectedOids(std::vector<oid_t>& oids);

    bool  isEmpty() const { return currentOid == 0; }
    bool  isUpdateCursor() const { return cursorType == dbCursorForUpdate; }
    oid_t getOid() const { return currentOid; }
    dbTableDescriptor* getTable() const { return tableDescriptor; }
    dbDatabase* getDatabase() const { return database; }

    // ---- The engine layer: what the select, the record changes and the evaluation
    // of a query read and change of a cursor.

    // The selection a select fills.
    dbSelection& selection() { return selected; }
    const dbSelection& selection() const { return selected; }
    nat4 getSelectionLimit() const { return selectionLimit; }
    // The parameters of the running select (null outside one).
    void* getParameterBlock() const { return parameterBlock; }
    // The select took every record of the table: the chain from first to last with
    // `rows` records.
    void selectWholeTable(oid_t first, oid_t last, nat4 rows);
    // The ends of the table's chain in whole-table mode (0 when it is empty).
    oid_t firstOfTable() const { return tableFirstOid; }
    oid_t lastOfTable() const { return tableLastOid; }
    // A record of the thread was updated: unpacked again when it is current here and
    // the update is not this cursor's own.
    void recordUpdated(oid_t oid);
    // A record of the thread was removed: it stops being current here.
    void recordRemoved(oid_t oid);

    // Pointer correction after the mapping moved: string and array pointers of the
    // current record that point into the old mapping move with it.
    void adjustReferences(size_t oldBase, size_t oldSize, ptrdiff_t shift);

    // Enters the cursor in its thread's list, so that the transaction's end empties it.
    void linkToThread();

  protected:
    void takeDatabaseFromTable();
    // One step along the table chain in whole-table mode: the next (+1) or previous
    // (-1) record of the current one, 0 at the end.
    oid_t stepAlongTable(int direction);
    void beginTransaction();
    // The type the cursor was made with, which a select without one uses.
    dbCursorType initialCursorType() const { return (dbCursorType)initialType; }

  private:
    class UpdateScope;

    dbDatabase*        database;
    dbTableDescriptor* tableDescriptor;
    nat1               cursorType;
    nat1               initialType;
    dbSelection        selected;
    nat1               wholeTable;
    oid_t              tableFirstOid;
    oid_t              tableLastOid;
    oid_t              currentOid;
    byte*              recordBuffer;
    nat4               selectionLimit;
    nat4*              seenBitmap;
    nat4               seenBitmapWords;
    nat1               skipDuplicates;
    nat1               fetchOnMove;
    nat1               afterRemove;
    nat1               inUpdate;
    dbRecordVerdicts*  conditionVerdicts = nullptr;
    dbQuery*           selectFilter = nullptr;
    void*              parameterBlock;
    // Whole-table mode: steps taken in one direction since the walk began, turned or
    // met a removal; more than the table has records means its chain loops.
    nat4               walkSteps;
    int1               walkDirection;

    // The seeking cursor steps through the selection's blocks and the table's chain.
    friend class tivraAnyCursor;
};

// A typed cursor over the table of T, unpacking the current record into its own T.
template <class T>
class dbCursor : public dbAnyCursor {
  public:
    explicit dbCursor(dbCursorType type = dbCursorViewOnly)
        : dbAnyCursor(T::getTableDescriptor(), type, reinterpret_cast<byte*>(&record)) {}

    nat4 select() { return dbAnyCursor::select(initialCursorType()); }
    nat4 select(dbQuery& query, void* paramBlock = nullptr) {
        return dbAnyCursor::select(query, initialCursorType(), paramBlock);
    }
    nat4 select(const char* condition, void* paramBlock = nullptr) {
        return dbAnyCursor::select(condition, initialCursorType(), paramBlock);
    }
    nat4 select(dbQuery& query, dbCursorType type, void* paramBlock = nullptr) {
        return dbAnyCursor::select(query, type, paramBlock);
    }
    nat4 select(dbCursorType type) { return dbAnyCursor::select(type); }

    T* get() {
        if (isEmpty()) throw dbException(0);
        return &record;
    }
    T* operator->() { return get(); }
    T* fetchNext() {
        if (moveNext()) {
            loadCurrent();
            return &record;
        }
        return nullptr;
    }
    T* fetchPrev() {
        if (movePrev()) {
            loadCurrent();
            return &record;
        }
        return nullptr;
    }
    dbReference<T> currentOid() const { return dbReference<T>(getOid()); }
    void update() { storeCurrent(); }
    void remove() { removeCurrent(); }

  private:
    T record;
};

// An untyped cursor that counts the position of the current record in the
// selection and can seek to the n-th selected record.
class tivraAnyCursor : public dbAnyCursor {
  public:
    tivraAnyCursor(dbTableDescriptor* table, dbCursorType type, byte* record)
        : dbAnyCursor(table, type, record), position(0) {}

    bool moveFirst();
    bool moveNext();
    bool movePrev();
    // Makes the n-th (0-based) selected record current, without unpacking it. A
    // negative n, or one past the end, returns false and leaves the cursor as it was.
    bool seekPosition(int n);
    // The 0-based place of the current record in the selection.
    nat4 getPosition() const { return position; }

  protected:
    void restartPosition() { position = 0; }

  private:
    nat4 position;
};

template <class T>
class tivraCursor : public tivraAnyCursor {
  public:
    explicit tivraCursor(dbCursorType type = dbCursorViewOnly)
        : tivraAnyCursor(T::getTableDescriptor(), type, reinterpret_cast<byte*>(&record)) {}
    ~tivraCursor() { delete[] sortedOids; }

    nat4 select() {
        restartPosition();
        return dbAnyCursor::select(initialCursorType());
    }
    nat4 select(const char* condition) {
        restartPosition();
        return dbAnyCursor::select(condition, initialCursorType(), nullptr);
    }
    nat4 select(dbQuery& query) {
        restartPosition();
        return dbAnyCursor::select(query, initialCursorType(), nullptr);
    }

    T* get() {
        if (isEmpty()) throw dbException(0);
        return &record;
    }
    T* operator->() { return get(); }
    dbReference<T> currentOid() const { return dbReference<T>(getOid()); }

    T* fetchNext() {
        if (tivraAnyCursor::moveNext()) {
            loadCurrent();
            return &record;
        }
        return nullptr;
    }
    T* fetchAt(int n) {
        if (seekPosition(n)) {
            loadCurrent();
            return &record;
        }
        return nullptr;
    }

    // Builds the ascending array of the selected oids (unpacking each record on the
    // way) and returns to the first record; false for an empty selection.
    bool sortOids() {
        delete[] sortedOids;
        sortedOids = nullptr;
        sortedCount = 0;
        if (selectionCount() < 1) {
            return false;
        }
        // After removeCurrent the selection holds fewer oids than its count says;
        // only the oids actually stepped through are stored.
        sortedOids = new int4[selectionCount()];
        nat4 n = 0;
        if (tivraAnyCursor::moveFirst()) {
            loadCurrent();
            do {
                if (n < selectionCount()) sortedOids[n++] = (int4)getOid();
            } while (fetchNext() != nullptr);
        }
        sortedCount = n;
        std::sort(sortedOids, sortedOids + n);
        if (tivraAnyCursor::moveFirst()) {
            loadCurrent();
        }
        return true;
    }
    dbOidIndex indexOfOid(oid_t oid) const {
        nat4 l = 0, r = sortedCount;
        int4 key = (int4)oid;
        while (l < r) {
            nat4 m = l + (r - l) / 2;
            if (sortedOids[m] < key) {
                l = m + 1;
            } else {
                r = m;
            }
        }
        if (l < sortedCount && sortedOids[l] == key) {
            return dbOidIndex::at(l);
        }
        return dbOidIndex::none();
    }
    const int4* getSortedOids() const { return sortedOids; }
    nat4 getSortedCount() const { return sortedCount; }

  private:
    T     record;
    int4* sortedOids = nullptr;
    nat4  sortedCount = 0;
};
