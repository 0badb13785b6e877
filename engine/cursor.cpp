/*
 * Keeps a cursor's selected record oids in a doubly linked chain of fixed-size segments
 * (dbSelection), and moves a cursor (dbAnyCursor) either over that chain or, in whole-table mode,
 * along the table rows' own next/prev links. A select empties the selection, lets the database
 * fill it through addToSelection, addRunToSelection or selectWholeTable, then places the cursor on
 * the first record and fetches it when fetchOnMove is set. The position is shared state:
 * currentOid together with the selection's currentSegment/segmentPos, or with
 * walkSteps/walkDirection during a table walk. A namespace-scope object installs callbacks through
 * which the transaction code resets and remaps cursors it knows only as list nodes. tivraAnyCursor
 * also keeps an ordinal position in step with each move.
 */
#include "engine/cursor.h"
#include "engine/database.h"
#include "engine/class.h"
#include "engine/query.h"

#include <algorithm>
#include <cstring>
#include <vector>

// ---- dbSelection -------------------------------------------------------------------

void dbSelection::add(oid_t oid) {
    // Appends to the tail segment while it has room; when there is no segment or the tail is full,
    // it takes the spare segment if there is one, or allocates a new one, and links it after the
    // tail.
    segment* seg = lastSegment;
    if (seg == nullptr || seg->used == quantum) {
        if (spare != nullptr) {
            seg = spare;
            spare = nullptr;
        } else {
            seg = new segment;
        }
        // A reused spare still holds the links and count it had, so all three are set again.
        seg->prev = lastSegment;
        seg->next = nullptr;
        seg->used = 0;
        if (lastSegment != nullptr) {
            lastSegment->next = seg;
        } else {
            firstSegment = seg;
        }
        lastSegment = seg;
    }
    seg->oids[seg->used++] = oid;
    added += 1;
}

// Copies into the tail segment in bulk; when there is no tail or it is full, one add opens a new
// segment and the next turn copies the rest in bulk. With 3 free slots and n = 10, it copies 3,
// adds 1, then copies 6 if the new segment has room for them.
void dbSelection::addRun(const oid_t* oids, size_t n) {
    while (n > 0) {
        segment* seg = lastSegment;
        if (seg == nullptr || seg->used == quantum) {
            add(*oids++);
            n -= 1;
            continue;
        }
        size_t part = std::min(n, (size_t)(quantum - seg->used));
        std::memcpy(&seg->oids[seg->used], oids, part * sizeof(oid_t));
        seg->used += (int4)part;
        added += (nat4)part;
        oids += part;
        n -= part;
    }
}

// Every segment goes through release, so the first one freed becomes the spare (if none was kept)
// and the rest are deleted; the walking position is emptied along with the chain.
void dbSelection::clear() {
    segment* seg = firstSegment;
    while (seg != nullptr) {
        segment* next = seg->next;
        release(seg);
        seg = next;
    }
    firstSegment = lastSegment = currentSegment = nullptr;
    added = 0;
    segmentPos = 0;
}

// A cursor that selects again and again (one record at a time, say) keeps one block
// instead of freeing and allocating 4 KiB on every select.
void dbSelection::release(segment* seg) {
    // At most one spare segment is ever kept.
    if (spare == nullptr) {
        spare = seg;
    } else {
        delete seg;
    }
}

// clear may have just handed a segment to spare, so spare is deleted after it.
dbSelection::~dbSelection() {
    clear();
    delete spare;
}

// Counts the oids actually stored by walking the chain. In whole-table mode no segments exist, so
// this is 0 even though added holds the row count.
size_t dbSelection::held() const {
    size_t n = 0;
    for (segment* seg = firstSegment; seg != nullptr; seg = seg->next) n += (size_t)seg->used;
    return n;
}

// dst must have room for held() oids; segments are copied in chain order.
void dbSelection::toArray(oid_t* dst) const {
    for (segment* seg = firstSegment; seg != nullptr; seg = seg->next) {
        std::memcpy(dst, seg->oids, (size_t)seg->used * sizeof(oid_t));
        dst += seg->used;
    }
}

// Overwrites the stored oids in place, keeping each segment's count; src must supply held() oids.
void dbSelection::fromArray(const oid_t* src) {
    for (segment* seg = firstSegment; seg != nullptr; seg = seg->next) {
        std::memcpy(seg->oids, src, (size_t)seg->used * sizeof(oid_t));
        src += seg->used;
    }
}

// f walks forward from the front and b backward from the back, for held()/2 swaps. With two
// segments holding 3 and 2 oids, swaps = 2 and one run swaps first[0] with second[1] and first[1]
// with second[0], leaving first[2] as the middle. An empty selection gives zero swaps, so the null
// front is never touched.
void dbSelection::reverse() {
    // In place, from both ends: a long selection is not copied (nor its memory
    // touched anew) twice.
    segment* front = firstSegment;
    segment* back = lastSegment;
    int f = 0;
    int b = back != nullptr ? back->used - 1 : -1;
    size_t swaps = held() / 2;
    while (swaps > 0) {
        // Skips over segments whose oids are used up before taking the next run.
        while (f >= front->used) {
            front = front->next;
            f = 0;
        }
        while (b < 0) {
            back = back->prev;
            b = back->used - 1;
        }
        // A run ends at whichever comes first: the remaining swaps, the end of the front segment
        // or the start of the back segment.
        size_t run = std::min({swaps, (size_t)(front->used - f), (size_t)b + 1});
        for (size_t k = 0; k < run; k++) std::swap(front->oids[f + k], back->oids[b - k]);
        f += (int)run;
        b -= (int)run;
        swaps -= run;
    }
}

// Appends the other selection's oids one at a time, in order and without any duplicate check, then
// empties it; its freed first segment may become its spare.
void dbSelection::merge(dbSelection& other) {
    for (segment* seg = other.firstSegment; seg != nullptr; seg = seg->next) {
        for (int i = 0; i < seg->used; i++) add(seg->oids[i]);
    }
    other.clear();
}

// Closes the gap by moving the later oids down one place. A segment left empty is unlinked and
// released, and currentSegment is cleared if it pointed there, so the caller has to place the
// cursor again.
void dbSelection::removeAt(segment* seg, int pos) {
    std::memmove(&seg->oids[pos], &seg->oids[pos + 1], (size_t)(seg->used - pos - 1) * sizeof(oid_t));
    seg->used -= 1;
    if (seg->used == 0) {
        if (seg->prev != nullptr) {
            seg->prev->next = seg->next;
        } else {
            firstSegment = seg->next;
        }
        if (seg->next != nullptr) {
            seg->next->prev = seg->prev;
        } else {
            lastSegment = seg->prev;
        }
        if (currentSegment == seg) currentSegment = nullptr;
        release(seg);
    }
}

// ---- dbAnyCursor -------------------------------------------------------------------

namespace {

// The transaction code empties the cursors of a thread whose transaction ends, and
// corrects their records' pointers should the mapping move; it knows cursors only
// as list nodes.
struct CursorHooks {
    // Runs during static initialization of this file and sets the database's callbacks. Each
    // lambda casts the list link back to the cursor, which works because a cursor links itself
    // into the thread's list (linkToThread).
    CursorHooks() {
        dbDatabase::cursorTransactionEnded = [](dbL2List* link) {
            static_cast<dbAnyCursor*>(link)->resetSelection();
        };
        dbDatabase::cursorsRemapped = [](dbL2List* link, size_t oldBase, size_t size, ptrdiff_t shift) {
            static_cast<dbAnyCursor*>(link)->adjustReferences(oldBase, size, shift);
        };
    }
} cursorHooks;

}  // namespace

// Marks the cursor's own update or removal while it runs, so that the engine does
// not unpack the cursor's record again under the caller.
class dbAnyCursor::UpdateScope {
  public:
    // Raises inUpdate for the scope's lifetime and lowers it even when the update or removal
    // throws; recordUpdated skips the refetch while the flag is set.
    explicit UpdateScope(dbAnyCursor* cursor) : cursor(cursor) { cursor->inUpdate = 1; }
    ~UpdateScope() { cursor->inUpdate = 0; }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;

  private:
    dbAnyCursor* cursor;
};

// A table cloned for every database gives no database here; takeDatabaseFromTable chooses one
// later.
dbAnyCursor::dbAnyCursor(dbTableDescriptor* table, dbCursorType type, byte* record)
    : database(nullptr),
      tableDescriptor(table),
      cursorType((nat1)type),
      initialType((nat1)type),
      wholeTable(0),
      tableFirstOid(0),
      tableLastOid(0),
      currentOid(0),
      recordBuffer(record),
      selectionLimit(defaultSelectionLimit),
      seenBitmap(nullptr),
      seenBitmapWords(0),
      skipDuplicates(0),
      fetchOnMove(1),
      afterRemove(0),
      inUpdate(0),
      parameterBlock(nullptr),
      walkSteps(0),
      walkDirection(0) {
    if (table != nullptr && table->db != dbTableDescriptor::cloneForEveryDatabase) {
        database = table->db;
    }
}

// Unlinks from the thread's cursor list, so the transaction callbacks never reach a destroyed
// cursor.
dbAnyCursor::~dbAnyCursor() {
    selected.clear();
    delete[] seenBitmap;
    unlink();
}

// With no database yet, it takes the table's own, which must be a specific database. If the
// descriptor belongs to another database, it is swapped for this database's table of the same
// name, which must exist.
void dbAnyCursor::takeDatabaseFromTable() {
    if (database == nullptr) {
        dbAssert(tableDescriptor != nullptr && tableDescriptor->db != nullptr
                 && tableDescriptor->db != dbTableDescriptor::cloneForEveryDatabase);
        database = tableDescriptor->db;
    }
    if (tableDescriptor->db != database) {
        dbTableDescriptor* own = database->findTable(tableDescriptor->name);
        dbAssert(own != nullptr);
        tableDescriptor = own;
    }
}

// The database is bound first, then the cursor leaves the thread's list, then its selection and
// state are reset.
void dbAnyCursor::clearSelection() {
    takeDatabaseFromTable();
    unlink();
    resetSelection();
}

// Also reached from the transaction-end callback; it leaves the thread link and the seen bitmap's
// memory in place.
void dbAnyCursor::resetSelection() {
    selected.clear();
    wholeTable = 0;
    skipDuplicates = 0;
    currentOid = 0;
    inUpdate = 0;
    afterRemove = 0;
}

// Update cursors take the exclusive lock and all others the shared one.
void dbAnyCursor::beginTransaction() {
    database->beginTransaction(cursorType == dbCursorForUpdate ? dbDatabase::dbExclusiveLock
                                                               : dbDatabase::dbSharedLock);
}

// Unlinks first, so the cursor is never in two lists at once.
void dbAnyCursor::linkToThread() {
    dbDatabaseThreadContext* ctx = database->getThreadContext();
    dbAssert(ctx != nullptr);
    unlink();
    ctx->cursors.link(this);
}

nat4 dbAnyCursor::select(dbCursorType type) {
    cursorType = (nat1)type;
    clearSelection();
    database->selectAll(this);
    if (moveFirst() && fetchOnMove) {
        loadCurrent();
    }
    return selected.count();
}

nat4 dbAnyCursor::select(dbQuery& query, dbCursorType type, void* paramBlock) {
    cursorType = (nat1)type;
    clearSelection();
    // Clears parameterBlock even if select or the filter throws; the assignment after them covers
    // the normal path before the first record is loaded.
    struct ParameterScope {
        dbAnyCursor* cursor;
        ~ParameterScope() { cursor->parameterBlock = nullptr; }
    } scope{this};
    parameterBlock = paramBlock;
    database->select(this, query);
    if (selectFilter != nullptr) {
        database->filterSelection(this, *selectFilter);
    }
    parameterBlock = nullptr;
    if (moveFirst() && fetchOnMove) {
        loadCurrent();
    }
    return selected.count();
}

bool dbAnyCursor::compile(dbQuery& query) {
    takeDatabaseFromTable();
    return database->compileQuery(query, tableDescriptor);
}

// The query is built from the text and lives only for this call.
nat4 dbAnyCursor::select(const char* condition, dbCursorType type, void* paramBlock) {
    dbQuery query(condition);
    return select(query, type, paramBlock);
}

// In whole-table mode it starts at the table's first oid and restarts the loop count; otherwise it
// uses the first segment, and an empty selection gives currentOid 0 and false.
bool dbAnyCursor::moveFirst() {
    afterRemove = 0;
    if (wholeTable) {
        currentOid = tableFirstOid;
        walkSteps = 0;
    } else {
        selected.currentSegment = selected.firstSegment;
        selected.segmentPos = 0;
        currentOid = selected.firstSegment != nullptr ? selected.firstSegment->oids[0] : 0;
    }
    return currentOid != 0;
}

// Steps within the current segment or to the first oid of the next; at the end it returns false
// and leaves the position as it was.
bool dbAnyCursor::moveNext() {
    afterRemove = 0;
    if (wholeTable) {
        oid_t next = stepAlongTable(1);
        if (next == 0) return false;
        currentOid = next;
        return true;
    }
    dbSelection::segment* seg = selected.currentSegment;
    if (seg == nullptr) return false;
    int pos = selected.segmentPos + 1;
    if (pos >= seg->used) {
        if (seg->next == nullptr) return false;
        seg = seg->next;
        pos = 0;
    }
    selected.currentSegment = seg;
    selected.segmentPos = pos;
    currentOid = seg->oids[pos];
    return true;
}

// Mirrors moveNext: steps back within the segment or to the last oid of the previous one.
bool dbAnyCursor::movePrev() {
    afterRemove = 0;
    if (wholeTable) {
        oid_t prev = stepAlongTable(-1);
        if (prev == 0) return false;
        currentOid = prev;
        return true;
    }
    dbSelection::segment* seg = selected.currentSegment;
    if (seg == nullptr) return false;
    int pos = selected.segmentPos - 1;
    if (pos < 0) {
        if (seg->prev == nullptr) return false;
        seg = seg->prev;
        pos = seg->used - 1;
    }
    selected.currentSegment = seg;
    selected.segmentPos = pos;
    currentOid = seg->oids[pos];
    return true;
}

// A sound chain holds exactly as many records as its table row counts (R1), so a
// walk that goes on in one direction past that many steps is caught in a loop of a
// damaged chain: an internal error, instead of stepping forever. The count restarts
// when the walk turns and when records of the table are removed; records inserted
// meanwhile raise the table's count.
oid_t dbAnyCursor::stepAlongTable(int direction) {
    // At either end of the chain it returns 0 without touching the step count. With nRows = 3, two
    // steps forward give walkSteps 1 and 2, both below 3; a third step the same way could only
    // come from a chain that loops, and it fails the assert.
    if (currentOid == 0) return 0;
    const dbRecord* rec = database->getRow(currentOid);
    oid_t to = (oid_t)(direction > 0 ? rec->next : rec->prev);
    if (to == 0) return 0;
    if (direction != walkDirection) {
        walkDirection = (int1)direction;
        walkSteps = 0;
    }
    // The table row is read on every step, so rows inserted during the walk raise the limit.
    const dbTable* table = (const dbTable*)database->getRow(tableDescriptor->tableId);
    dbAssert(++walkSteps < (nat4)std::max<int4>(table->nRows, 1));
    return to;
}

// With a buffer it fetches the record into it; without one it only asserts that the record exists,
// and it returns the buffer, null or not.
byte* dbAnyCursor::loadCurrent() {
    dbAssert(currentOid != 0);
    if (recordBuffer != nullptr) {
        dbAssert(database->fetchRecord(tableDescriptor, currentOid, recordBuffer));
    } else {
        dbAssert(database->lookupRecord(currentOid, tableDescriptor) != nullptr);
    }
    return recordBuffer;
}

// The scope keeps this cursor's own update from triggering a refetch into a buffer that already
// holds the new data.
void dbAnyCursor::storeCurrent() {
    dbAssert(cursorType == dbCursorForUpdate && currentOid != 0);
    UpdateScope scope(this);
    dbAssert(database->update(currentOid, tableDescriptor, recordBuffer));
}

// The next position is worked out before the record is removed. In a table walk it moves to the
// next row; if there is none and the removed row was the first, it was the only row and the cursor
// empties; otherwise it was the last, and the previous row becomes current and last.
void dbAnyCursor::removeCurrent() {
    dbAssert(cursorType == dbCursorForUpdate && currentOid != 0);
    oid_t removed = currentOid;
    UpdateScope scope(this);
    if (wholeTable) {
        walkSteps = 0;
        dbRecord* rec = database->getRow(removed);
        oid_t next = rec->next;
        oid_t prev = rec->prev;
        if (next != 0) {
            currentOid = next;
            if (removed == tableFirstOid) tableFirstOid = next;
        } else if (removed == tableFirstOid) {
            currentOid = tableFirstOid = tableLastOid = 0;
        } else {
            currentOid = tableLastOid = prev;
        }
    } else if (selected.currentSegment != nullptr) {
        dbSelection::segment* seg = selected.currentSegment;
        int pos = selected.segmentPos;
        // The segment is released by removeAt, so its neighbours are saved first.
        if (seg->used == 1) {
            dbSelection::segment* next = seg->next;
            dbSelection::segment* prev = seg->prev;
            selected.removeAt(seg, pos);
            if (next != nullptr) {
                selected.currentSegment = next;
                selected.segmentPos = 0;
                currentOid = next->oids[0];
            } else if (prev != nullptr) {
                selected.currentSegment = prev;
                selected.segmentPos = prev->used - 1;
                currentOid = prev->oids[prev->used - 1];
            } else {
                selected.currentSegment = nullptr;
                selected.segmentPos = 0;
                currentOid = 0;
            }
        } else {
            selected.removeAt(seg, pos);
            // After the shift, pos holds the oid that followed the removed one; if the removed oid
            // was last in its segment, the cursor steps back one.
            if (pos < seg->used) {
                currentOid = seg->oids[pos];
            } else {
                selected.segmentPos = pos - 1;
                currentOid = seg->oids[pos - 1];
            }
        }
    } else {
        currentOid = 0;
    }
    database->remove(tableDescriptor, removed);
    afterRemove = 1;
    inUpdate = 0;
    // The new current record is fetched only when one remains and a buffer exists.
    if (currentOid != 0 && recordBuffer != nullptr) {
        loadCurrent();
    }
}

void dbAnyCursor::deleteSelected() {
    dbAssert(cursorType == dbCursorForUpdate);
    // A whole-table cursor removes the table's contents in one call and then empties itself.
    if (wholeTable) {
        database->deleteTable(tableDescriptor);
        clearSelection();
        return;
    }
    // With no stored oids, only the current record, if any, is removed.
    if (selected.firstSegment == nullptr) {
        if (currentOid != 0) {
            database->remove(tableDescriptor, currentOid);
            currentOid = 0;
        }
        return;
    }
    // Removing forgets the removed oids in this thread's cursors, this one
    // included; the selection itself is walked from a copy.
    std::vector<oid_t> oids(selected.held());
    selected.toArray(oids.data());
    for (oid_t oid : oids) {
        database->remove(tableDescriptor, oid);
    }
    clearSelection();
}

// An oid of 0 throws. The cursor begins a transaction and joins the thread's list before the
// lookup, so when the record is missing it stays linked with currentOid 0.
void dbAnyCursor::setCurrent(dbAnyReference ref) {
    afterRemove = 0;
    if (ref.getOid() == 0) {
        throw dbException(0);
    }
    clearSelection();
    beginTransaction();
    linkToThread();
    // One lookup serves both the check and the fetch (what loadCurrent would do).
    const dbRecord* rec = database->lookupRecord(ref.getOid(), tableDescriptor);
    if (rec == nullptr) {
        return;
    }
    currentOid = ref.getOid();
    addToSelection(currentOid);
    selected.currentSegment = selected.firstSegment;
    selected.segmentPos = 0;
    if (fetchOnMove && recordBuffer != nullptr) {
        dbAssert(tableDescriptor->fetchIfWellFormed(recordBuffer, (const byte*)rec));
    }
}

// Returns false to tell the filler to stop. With a limit of 2, the second oid is added and the
// call returns false; a duplicate is skipped and returns true.
bool dbAnyCursor::addToSelection(oid_t oid) {
    if (selected.count() >= selectionLimit) return false;
    if (skipDuplicates) {
        if (isSeen(oid)) return true;
        markSeen(oid);
    }
    selected.add(oid);
    return selected.count() < selectionLimit;
}

// The bulk copy is used only without duplicate checking and when the whole run stays below the
// limit. With a count of 5, n = 3 and a limit of 8, 5 + 3 >= 8 sends every oid through
// addToSelection, and the third one returns false.
bool dbAnyCursor::addRunToSelection(const oid_t* oids, size_t n) {
    if (skipDuplicates || (size_t)selected.count() + n >= selectionLimit) {
        for (size_t i = 0; i < n; i++) {
            if (!addToSelection(oids[i])) return false;
        }
        return true;
    }
    selected.addRun(oids, n);
    return true;
}

// No oids are stored; added takes the table's row count, and moves follow the table chain between
// first and last.
void dbAnyCursor::selectWholeTable(oid_t first, oid_t last, nat4 rows) {
    tableFirstOid = first;
    tableLastOid = last;
    selected.added = rows;
    wholeTable = 1;
    linkToThread();
}

std::vector<oid_t> dbAnyCursor::selectedOids() {
    std::vector<oid_t> oids;
    selectedOids(oids);
    return oids;
}

void dbAnyCursor::selectedOids(std::vector<oid_t>& oids) {
    // A vector that grows to the exact count is replaced by a new block at every list
    // that has one record more than the last (a new exchange): at a million records,
    // 4 MB of memory the process never touched, faulted in page by page. Room for an
    // eighth more lets the same block serve while the list grows.
    size_t count = wholeTable ? selected.count() : selected.held();
    // clear keeps the capacity, so a vector reused across calls keeps its block.
    oids.clear();
    if (oids.capacity() < count) {
        oids.reserve(count + count / 8);
    }
    if (wholeTable) {
        // The selection holds none: the table chain has them.
        if (moveFirst()) {
            do {
                oids.push_back(currentOid);
            } while (moveNext());
        }
    } else {
        oids.resize(count);
        selected.toArray(oids.data());
    }
}

// Refetches when the current record was changed elsewhere, but not during this cursor's own
// update.
void dbAnyCursor::recordUpdated(oid_t oid) {
    if (currentOid == oid && recordBuffer != nullptr && !inUpdate) {
        dbAssert(database->fetchRecord(tableDescriptor, oid, recordBuffer));
    }
}

void dbAnyCursor::recordRemoved(oid_t oid) {
    if (currentOid == oid) currentOid = 0;
    // walkSteps restarts because the table now holds fewer rows.
    walkSteps = 0;    // a table walking past fewer records is no loop
}

void dbAnyCursor::startDuplicateCheck() {
    // A limit below 2 allows no duplicates, so no bitmap is set up.
    if (skipDuplicates || selectionLimit < 2) return;
    skipDuplicates = 1;
    // One bit per oid, up to currIndexSize: 100 oids need (100 + 31) / 32 = 4 words, or 128 bits.
    // A bitmap large enough is reused and zeroed on every call.
    nat4 words = (nat4)((database->currIndexSize + 31) / 32);
    if (words > seenBitmapWords) {
        delete[] seenBitmap;
        seenBitmap = new nat4[words];
        seenBitmapWords = words;
    }
    std::memset(seenBitmap, 0, (size_t)words * sizeof(nat4));
}

bool dbAnyCursor::isSeen(oid_t oid) const {
    // Oids beyond the bitmap count as unseen, and markSeen ignores them, so they are never
    // filtered as duplicates.
    if (seenBitmap == nullptr || oid / 32 >= seenBitmapWords) return false;
    return (seenBitmap[oid / 32] & (1u << (oid % 32))) != 0;
}

void dbAnyCursor::markSeen(oid_t oid) {
    if (seenBitmap == nullptr || oid / 32 >= seenBitmapWords) return;
    seenBitmap[oid / 32] |= 1u << (oid % 32);
}

void dbAnyCursor::adjustReferences(size_t oldBase, size_t oldSize, ptrdiff_t shift) {
    // Only a record held in the buffer has references to shift.
    if (currentOid != 0 && recordBuffer != nullptr) {
        tableDescriptor->adjustReferences(recordBuffer, oldBase, oldSize, shift);
    }
}

// ---- tivraAnyCursor ----------------------------------------------------------------

bool tivraAnyCursor::moveFirst() {
    // position is 0 even when the cursor is empty.
    position = 0;
    return dbAnyCursor::moveFirst();
}

bool tivraAnyCursor::moveNext() {
    if (dbAnyCursor::moveNext()) {
        position += 1;
        return true;
    }
    return false;
}

bool tivraAnyCursor::movePrev() {
    if (dbAnyCursor::movePrev()) {
        position -= 1;
        return true;
    }
    return false;
}

bool tivraAnyCursor::seekPosition(int n) {
    if (n < 0) return false;
    // A table walk has no index, so the seek steps one row at a time from the current position,
    // forward or back.
    if (wholeTable) {
        oid_t savedOid = currentOid;
        nat4 savedPosition = position;
        // The steps of a seek that fails are taken back, count included: else a
        // walk on from the old place would count them twice and take a sound chain
        // for a looping one.
        nat4 savedSteps = walkSteps;
        int1 savedDirection = walkDirection;
        nat4 target = (nat4)n;
        bool ok = true;
        while (ok && position < target) ok = moveNext();
        while (ok && position > target) ok = movePrev();
        if (!ok) {
            currentOid = savedOid;
            position = savedPosition;
            walkSteps = savedSteps;
            walkDirection = savedDirection;
        }
        return ok;
    }
    // Skips whole segments by their counts. With segments of 4 and 4 oids, n = 6 leaves rest = 2
    // in the second segment; n = 8 runs off the chain and returns false, leaving the position
    // unchanged.
    nat4 rest = (nat4)n;
    dbSelection::segment* seg = selected.firstSegment;
    while (seg != nullptr && rest >= (nat4)seg->used) {
        rest -= (nat4)seg->used;
        seg = seg->next;
    }
    if (seg == nullptr) return false;
    afterRemove = 0;
    selected.currentSegment = seg;
    selected.segmentPos = (int4)rest;
    currentOid = seg->oids[rest];
    position = (nat4)n;
    return true;
}
