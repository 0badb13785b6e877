// The database object: one memory-mapped database file shared by threads and processes.
#pragma once

#include "engine/stdtp.h"
#include "engine/exception.h"
#include "engine/types.h"
#include "engine/file.h"
#include "engine/sync.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class dbTableDescriptor;
class dbFieldDescriptor;
class dbAnyCursor;
class dbQuery;
class dbQueryCompiler;
class dbExprNode;
class dbOrderByNode;
class dbSelection;
struct dbKeySearch;
class dbSharedState;     // process-shared part (monitor, file, locks): engine/os.h
class dbMappedFile;
struct dbSharedMonitor;
struct dbAwaitingPlace;
class dbMonitorSection;
struct dbSharedCondition;
class dbRecordOwners;    // table of each live record, per process: engine/record_owners.h

// The lock state of a thread's transaction: the locks it holds and whether its
// commit is in the hands of the delayed-commit thread. One value of each, changed only
// along these transitions (every other is a fault of the engine):
//
//   locks (changed by the owning thread inside the monitor, or by the delayed-commit
//   thread while it commits the context on its behalf):
//     None       --acquireShared-------------------------> Shared
//     None       --acquireExclusive----------------------> Exclusive
//     Shared     --acquireExclusive (upgrade)------------> Exclusive
//     None       --acquireConcurrent---------------------> Concurrent
//     Concurrent --acquireExclusive (dbCommitLock)-------> ConcurrentExclusive
//     any        --releaseLocks--------------------------> None
//   Concurrent is the concurrent-update lock of that access type, whose writers take
//   the exclusive lock only to commit.
//
//   handover (only with a commit delay; under dbDatabase's delayedCommitMutex):
//     Own        --commit hands the transaction over-----> HandedOver
//     HandedOver --the same thread starts a transaction--> Own (it carries it on)
//     HandedOver --detach destroying the context---------> HandedOverThenDestroy
//     HandedOver(ThenDestroy) --the delayed-commit thread
//                committed it----------------------------> Own (or the context is destroyed)
//
// ownersCurrent: the owner map was current while this lock was held, so it stays
// current until the lock is released (engine/record_owners.h); released with the lock.
class dbLockState {
  public:
    enum Locks : nat1 { None, Shared, Exclusive, Concurrent, ConcurrentExclusive };
    enum Handover : nat1 { Own, HandedOver, HandedOverThenDestroy };

    Locks locks() const { return held; }
    bool holdsAny() const { return held != None; }
    bool holdsShared() const { return held == Shared; }
    bool holdsExclusive() const { return held == Exclusive || held == ConcurrentExclusive; }
    bool holdsConcurrent() const { return held == Concurrent || held == ConcurrentExclusive; }
    // Holds a shared or the exclusive lock: it sees a committed state that only it
    // may change.
    bool holdsReadOrWrite() const { return held == Shared || holdsExclusive(); }

    // The lock transitions. The lock functions check theirs before they touch the
    // monitor and make it once the monitor grants it.
    bool mayTakeShared() const { return held == None; }
    bool mayTakeExclusive() const { return held == None || held == Shared || held == Concurrent; }
    bool mayTakeConcurrent() const { return held == None; }
    void takeShared() { held = Shared; }
    void takeExclusive() { held = held == Concurrent ? ConcurrentExclusive : Exclusive; }
    void takeConcurrent() { held = Concurrent; }
    void release() {
        held = None;
        owners = false;
    }

    bool ownersCurrent() const { return owners; }
    void markOwnersCurrent() { owners = true; }

    // The handover transitions.
    bool handedOver() const { return handover != Own; }
    void handOver() { handover = HandedOver; }
    void takeBack() { handover = Own; }
    void destroyWhenCommitted() { handover = HandedOverThenDestroy; }
    // The delayed-commit thread has committed it: true when the context is to be
    // destroyed now.
    bool giveBack() {
        bool destroy = handover == HandedOverThenDestroy;
        handover = Own;
        return destroy;
    }

  private:
    Locks    held = None;
    Handover handover = Own;
    bool     owners = false;
};

// Per-thread transaction state, made by dbDatabase::attach.
class dbDatabaseThreadContext : public dbL2List {
  public:
    dbLockState state;
    nat4 precommitId = 0;      // monitor commit counter at the last precommit
    dbL2List cursors;          // the thread's open cursors
    std::unique_ptr<dbQueryCompiler> compiler;   // made on first compilation
    nat4 threadId = 0;

    dbDatabaseThreadContext();
    ~dbDatabaseThreadContext();
    dbQueryCompiler& getCompiler();
    // Holds any lock: shared, exclusive or concurrent-update.
    bool holdsLock() const { return state.holdsAny(); }
};

// The database object. Its public part is, first, the programs' interface (opening,
// transactions, records) and then the engine layer below it; everything else is the
// engine's own state and machinery, private.
class dbDatabase {
  public:
    enum dbAccessType {
        dbReadOnly         = 0,
        dbAllAccess        = 1,
        dbConcurrentRead   = 2,
        dbConcurrentUpdate = 3
    };
    enum dbLockType {
        dbSharedLock    = 0,
        dbExclusiveLock = 1,
        dbCommitLock    = 2     // exclusive without refreshing the index
    };
    // The classes of reportError (the rule is in engine/engine.h): those marked
    // "writes" only write their line; the others then throw dbException (class).
    enum dbErrorClass {
        NoError                      = 0,    // nothing
        QueryError                   = 1,    // writes
        ArithmeticError              = 2,
        IndexOutOfRangeError         = 3,
        DatabaseOpenError            = 4,    // writes
        FileError                    = 5,
        OutOfMemoryError             = 6,
        Deadlock                     = 7,
        NullReferenceError           = 8,
        LockRevoked                  = 9,
        FileLimitExceeded            = 10,   // nothing
        InconsistentInverseReference = 11,   // writes
        DatabaseReadOnly             = 12
    };
    static_assert((int)dbDatabaseClosing > (int)DatabaseReadOnly
                  && (int)dbFramingFailure > (int)DatabaseReadOnly,
                  "dbException's own codes lie above the error classes");
    enum dbDetachFlags {
        COMMIT          = 1,
        DESTROY_CONTEXT = 2
    };

    static constexpr size_t dbDefaultInitDatabaseSize = 1024 * 1024;
    static constexpr size_t dbDefaultExtensionQuantum = 4 * 1024 * 1024;
    static constexpr size_t dbDefaultInitIndexSize = 64 * 1024;
    static constexpr int    dbMaxParallelSearchThreads = 64;

    dbDatabase(dbAccessType type = dbAllAccess,
               size_t initialFileSize = dbDefaultInitDatabaseSize,
               size_t extensionQuantum = dbDefaultExtensionQuantum,
               size_t initialIndexSize = dbDefaultInitIndexSize,
               int searchThreads = 1);

    // Writes the message of an error class to stderr and throws dbException for the
    // classes that throw (see engine/error.cpp for the table).
    virtual void reportError(int errClass, const char* msg = nullptr, int arg = 0);
    // The same for an error met where no database is at hand (a table bound to none).
    static void reportErrorWithoutDatabase(int errClass, const char* msg = nullptr, int arg = 0);
    virtual ~dbDatabase();

    // ---- Opening and closing --------------------------------------------------
    // Binds this object to the file (NAME.tiv when none is given) and the registered
    // tables to it, a dirty file recovered first: true with the calling thread attached
    // and holding no lock; false (the reason written as error class 4) with nothing of
    // the open left behind. The whole contract is at its definition.
    bool open(const char* name, const char* fileName = nullptr,
              unsigned lockTimeout = dbWaitForever, unsigned commitDelay = 0);
    // Commits the calling thread's transaction, undoes this opener's precommitted work
    // that nobody committed, sends this process's other threads away (a lock wait
    // throws dbDatabaseClosing, every other context is destroyed), marks the file clean
    // unless precommitted work is pending, and gives up all that open made; the object
    // may be opened again. Nothing when not open.
    void close();
    bool isOpen() const { return opened; }
    void setDropMissingFields(bool enabled) { dropMissingFields = enabled; }
    int  getUserCount();
    // Gives the calling thread its own transaction context, holding no lock; nothing
    // when it has one (startTransaction attaches a thread that has none).
    void attach();
    // Ends the calling thread's transaction: COMMIT commits it, else it is precommitted
    // (locks released, changes pending for a later commit or rollback of any opener);
    // DESTROY_CONTEXT then drops the context, once a delayed commit of it is done.
    void detach(int flags = COMMIT | DESTROY_CONTEXT);

    // ---- Transactions ---------------------------------------------------------
    // Gives the calling thread (attaching it) the lock of `type`, waiting as long as a
    // live opener holds a conflicting one (a dead one's locks are taken back), over an
    // index that shows the last commit and any precommitted work: the guarantees are in
    // engine/engine.h. False only when the file cannot be mapped (error class 4 written,
    // locks released); throws class 7 on a second upgrade, class 9 when the lock was
    // revoked, and dbDatabaseClosing once close has begun.
    bool startTransaction(dbLockType type);
    bool lock() { return startTransaction(dbExclusiveLock); }
    // Durable on return, except with a commit delay given to open: then the
    // transaction is handed to the delayed-commit thread and is durable only once
    // that thread has committed it (see the contract in engine/engine.h).
    void commit();
    void precommit();
    void rollback();
    // For commits shared by several threads' transactions (a server's group commit).
    // When on, a thread that takes the exclusive lock while work that this process
    // precommitted is pending keeps a savepoint: its rollback undoes only what it
    // changed under that lock, and the precommitted work stays pending for the next
    // commit. A rollback by a thread that holds no exclusive lock then only releases
    // its lock. A rollback under an exclusive lock taken with nothing pending, or after
    // a failed commit (which had taken all pending work in), undoes everything pending,
    // as it does when this is off (the default).
    void setSavepoints(bool on) { savepoints = on; }
    // For a server that answers a change only once its commit is durable and a read
    // only once what it saw is (its group commit). When on, a commit that a writer of
    // this process waits behind switches in memory, hands the lock to that writer and
    // only then waits for its flushes, so that the next transactions run meanwhile;
    // commit still returns once the switch is durable. Nothing later is written to the
    // file before that (a release to another opener or a reader, or the next commit,
    // waits for it). Should the flushes fail, every commit fails and the database stops
    // taking changes (changesStopped); what was precommitted on the state they did not
    // make durable is dropped (see the commit invariants, viewGenerations).
    void setOverlappedCommits(bool on) { overlappedCommits = on; }
    // How many times work pending in the file was dropped without a commit, by any
    // opener: a rollback that undid everything, a recovery, a release whose writes
    // failed (the disk full), a view given up after a failed flush. Work precommitted
    // before it rose is gone: whoever waits for its commit (a group commit) reads this
    // when it precommits and when the commit is made, under the exclusive lock.
    nat8 viewGenerations() const;
    // 0 while the database takes changes; else the error of the flush that failed, or
    // of the recovery that could not be written (in this opener or another; a lock that
    // meets such a recovery goes on, on the stopped view). After a failed flush the
    // file's pages in memory may hold what the disk does not, and a later flush may
    // leave the disk naming a state that was never whole on it. So the database stops: it writes nothing more to the file
    // and every change from then on fails with error class 12 (a commit that was under
    // way fails with class 5); this opener's view goes back to the last state a flush
    // made durable, so a commit that failed is never seen stored here; reads go on. It
    // lasts until every opener has closed the file; the next open recovers from what
    // the file holds.
    int changesStopped() const { return stopError.load(); }
    // How many threads, of this process or another, wait for the lock (readers, writers,
    // a reader waiting to become the writer): whether the lock's holder keeps anybody
    // waiting. Only a moment's answer.
    int4 threadsAwaitingLock() const;
    // The shared commit counter: raised by every commit, and by every rollback that
    // undid changes, of any process. A thread that holds a lock and has changed
    // nothing yet sees the state that the counter's value stands for, unless a
    // change was precommitted (precommit leaves the counter as it is).
    nat4 commitCounter() const;
    // Precommits since the last commit or rollback of any process (0: no precommitted
    // work pending). With the commit counter it names the state a lock shows.
    nat4 precommitCount() const;

    // ---- Records --------------------------------------------------------------
    template <class T>
    dbReference<T> insert(const T& record) {
        dbReference<T> ref;
        insert(T::getTableDescriptor(), &ref, &record);
        return ref;
    }
    void insert(dbTableDescriptor* table, dbAnyReference* ref, const void* record);
    // Update and remove return false, changing nothing, when the oid is not a live
    // record of the table (an oid from outside: "not found").
    bool update(oid_t oid, dbTableDescriptor* table, const void* record);
    bool remove(dbTableDescriptor* table, oid_t oid);
    void deleteTable(dbTableDescriptor* table);
    // Unpacks a live record of the table into an in-memory record; false when the
    // oid is not one, or the stored record is malformed (its strings and arrays do
    // not lie within it).
    bool fetchRecord(dbTableDescriptor* table, oid_t oid, void* record);

    // The working index entry of an oid, unchanged (position | kind, or the released form).
    offs_t getPos(oid_t oid) const;
    // True when the oid names a live stored record in the running transaction's view.
    bool isLiveRecord(oid_t oid) const;
    // Address of a live record (dbAssert otherwise).
    byte* objectAddress(oid_t oid) const;
    // A live record, or null when the oid is out of range, released, not a record,
    // or (with a table) not a record of that table. Never throws; for outside oids.
    dbRecord* lookupRecord(oid_t oid, dbTableDescriptor* table = nullptr) const;

    // The descriptor bound to this database for a table of the given name, or null.
    dbTableDescriptor* findTable(const char* name) const;
    dbTableDescriptor* getTables() const { return tables; }

    const char* getName() const { return databaseName; }
    const char* getFileName() const { return fileName; }
    dbAccessType getAccessType() const { return accessType; }
    // The access type lets this opener change the database.
    bool isWritable() const { return accessType == dbAllAccess || accessType == dbConcurrentUpdate; }

    // The calling thread's transaction context, or null while it is not attached.
    dbDatabaseThreadContext* getThreadContext() const { return threadContext.get(); }

    // =========================================================================
    // The engine layer: raw objects, indexes and selection, which the engine's own
    // modules build on (indexes, cursors, selection, record owners, checks) and
    // through which tivdb, the fuzz targets and the storage tests make and inspect
    // raw objects. The programs use none of it. Its functions work inside the calling
    // thread's transaction, with the lock they need already taken.
    // =========================================================================

    // ---- Mapping and index views (set by startTransaction; read them only) -------
    byte*      baseAddr = nullptr;          // start of the mapping
    dbHeader*  header = nullptr;            // == (dbHeader*)baseAddr
    offs_t*    index[2] = {nullptr, nullptr};
    size_t     currIndexSize = 0;           // oids in use in the working index

    // ---- Objects ------------------------------------------------------------------
    // Internal object (kind bits masked off).
    byte* get(oid_t oid) const { return baseAddr + (currIndex[oid] & ~dbFlagsMask); }
    // An internal object whose oid was read from the file (an index's own links):
    // checked to be in range, live, of the kind expected and inside the file, since a
    // damaged file may hold any number there (dbAssert otherwise).
    const byte* getInternal(oid_t oid, dbObjKind kind) const;
    // Live record, checked.
    dbRecord* getRow(oid_t oid) const { return (dbRecord*)objectAddress(oid); }
    // A hint: starts loading an object's first bytes and, when `offs` is not 0, the
    // bytes at `offs` in it, so that a search which will read several objects waits
    // for their loads together rather than one after another. Reads nothing it cannot
    // check first.
    void prefetchObject(oid_t oid, int offs = 0) const {
        if (oid == 0 || oid >= currIndexSize) {
            return;
        }
        offs_t e = currIndex[oid];
        size_t pos = e & ~dbFlagsMask;
        if ((e & dbFreeHandleFlag) != 0 || pos + (size_t)offs + 8 > (size_t)(nat4)header->size) {
            return;
        }
        __builtin_prefetch(baseAddr + pos);
        if (offs != 0) {
            __builtin_prefetch(baseAddr + pos + offs);
        }
    }
    // The running transaction has not touched this oid: both index copies agree.
    bool isCommittedCopy(oid_t oid) const;
    // Sets a working index entry and marks its index page dirty.
    void setPos(oid_t oid, offs_t pos);
    // Notes bytes of the mapping that the running transaction changed. The mapping is
    // private to the opener: only what is noted reaches the file (and every other
    // opener) when the writer flushes or lets go of its lock (dbMappedFile::publish).
    // The functions above note what they change; whoever writes through an address
    // of the mapping on its own notes it here.
    void markWritten(const void* addr, size_t size);

    // ---- Space and identifiers ------------------------------------------------------
    // allocate's contract is at its definition (engine/alloc.cpp).
    offs_t allocate(offs_t size, oid_t oid = 0);
    // `committedMayUse` false: the caller knows the place is none of the committed
    // state's (a copy made since the last commit).
    void   free(offs_t pos, offs_t size, bool committedMayUse = true);
    oid_t  allocateIds(int n = 1);
    void   freeIds(oid_t oid, int n = 1);
    oid_t  allocateInternal(dbObjKind kind);
    void   freeInternal(oid_t oid);
    // A private copy of a committed object (the object itself once it is one).
    byte*  getInternalForUpdate(oid_t oid);
    dbRecord* getRecordForUpdate(oid_t oid);
    // Frees a record's space (protecting a committed copy) and releases its oid.
    void   freeRecord(oid_t oid);

    // ---- Transactions and the file ---------------------------------------------------
    void beginTransaction(dbLockType type) { startTransaction(type); }
    // Hooks set by the cursor module. cursorTransactionEnded is called for every
    // cursor of a thread whose transaction ends (after it was unlinked from the
    // thread's list); cursorsRemapped is called for the calling thread's cursors when
    // the mapping moved (it never does while the database is open, but the
    // correction stays callable).
    static void (*cursorTransactionEnded)(dbL2List* cursorLink);
    static void (*cursorsRemapped)(dbL2List* cursorLink, size_t oldBase, size_t size,
                                   ptrdiff_t shift);
    // The process-shared state (engine/os.h): the file, the monitor and this opener's
    // slot; its monitor's counters are read inside a dbMonitorSection.
    std::unique_ptr<dbSharedState> shared;
    dbSharedMonitor* monitor() const;
    // Names of the points where tests may end or hold the process (dbOsEnv::crashPoint).
    static constexpr const char* crashAfterFirstFlush = "commit.afterFirstFlush";
    static constexpr const char* crashAfterSwitch = "commit.afterSwitch";
    static constexpr const char* crashAfterCommit = "commit.afterSecondFlush";
    // A writer has handed the lock to another writer of its opener, its changes not
    // yet written to the file; inside the monitor, before that writer can take it up.
    static constexpr const char* crashAfterHandOver = "lock.handedWithinOpener";
    // The delayed-commit thread has given a committed context back.
    static constexpr const char* crashAfterDelayedCommit = "delayedCommit.givenBack";
    // File growth: the file is grown and the header says so; other processes are not
    // told yet (the mapping version is raised next).
    static constexpr const char* crashInGrowth = "extend.afterGrowth";

    // ---- Inverse references ---------------------------------------------------------
    // Adds ref to / takes it out of the inverse field fd of the record target.
    void  insertInverseReference(dbFieldDescriptor* fd, oid_t target, oid_t ref);
    void  removeInverseReference(dbFieldDescriptor* fd, oid_t target, oid_t ref);

    // ---- Indexes --------------------------------------------------------------------
    oid_t createHashTable(size_t nRows);
    void  hashInsert(oid_t head, oid_t rowId, int type, int size, int offs, size_t nRows);
    void  hashRemove(oid_t head, oid_t rowId, int type, int size, int offs);
    bool  hashFind(oid_t head, dbKeySearch& sc);
    void  hashPurge(oid_t head);
    void  hashDrop(oid_t head);

    oid_t createTree();
    void  treeInsert(oid_t root, oid_t rowId, int type, int size,
                     int (*comparator)(const void*, const void*, size_t), int offs);
    void  treeRemove(oid_t root, oid_t rowId, int type, int size,
                     int (*comparator)(const void*, const void*, size_t), int offs);
    bool  treeFind(oid_t root, dbKeySearch& sc);
    bool  treeTraverseForward(oid_t root, dbAnyCursor* cursor, dbExprNode* condition);
    bool  treeTraverseBackward(oid_t root, dbAnyCursor* cursor, dbExprNode* condition);
    void  treePurge(oid_t root);
    void  treeDrop(oid_t root);

    // ---- Changed records (kept by the owner map, engine/record_owners.h) -----------
    // The records whose content changed between the state of position `from` and what
    // the calling thread's lock shows, its own changes included; false when this
    // process cannot tell. changePosition names the state the lock shows (the last
    // commit and the precommits this process followed since), for a later call.
    bool changedRecordsSince(const dbChangePosition& from, std::vector<oid_t>& changed);
    dbChangePosition changePosition();

    // ---- Selection ------------------------------------------------------------------
    bool evaluateCondition(dbExprNode* condition, oid_t oid, dbTable* tableRow,
                           dbAnyCursor* cursor);
    // The same without the cursor's kept verdicts, with the parameters at the block
    // (null: at their own addresses).
    bool evaluateFilter(dbExprNode* condition, oid_t oid, dbTable* tableRow, const void* parameterBlock);
    void sortSelection(dbSelection& selection, dbOrderByNode* order);
    void sortSelection(dbSelection& selection, dbOrderByNode* order, const void* parameterBlock);

    // ---- Pages written by commits (engine/commit_pages.cpp) ---------------------------
    // What the commits of this opener wrote, counted while switched on: the file pages
    // each commit's flushes write back, by what they hold. A page that holds
    // things of several kinds counts once, under the first of them in this order.
    struct dbCommitPageCounts {
        enum Kind {
            Header,          // the header page, which both flushes write
            IndexChanged,    // working index pages with entries this commit changed
            IndexCarried,    // index pages the last commit copied into this working index
            Bitmap,          // private copies of bitmap pages
            HashBucket,      // private copies of hash bucket pages
            TreeNode,        // private copies and new T-tree nodes
            TableRow,        // private copies of table definition rows
            Record,          // new records and private copies of records
            SmallObject,     // hash items and heads, T-tree roots
            TailLink,        // a committed last record whose next link an append wrote
            KindCount
        };
        static const char* kindName(int kind);
        nat8 commits = 0;
        nat8 pages[KindCount] = {};
        nat8 total() const;
    };
    // Switching it on starts the counts anew; switched while no thread commits.
    void setCommitPageCounting(bool on);
    const dbCommitPageCounts& commitPageCounts() const { return pageCounts; }

    // ---- Settings the storage tests steer -------------------------------------------
    int          searchThreads;               // threads of a select's parallel search
    size_t       currRBitmapOffs = 0;         // where the next small allocation looks first

  private:
    // The engine's own classes that work on a database's state directly.
    friend struct dbImageView;         // engine/ttree.h: the working state as an image
    friend class dbAnyCursor;          // engine/cursor.h: its selects

    // ---- Working index (set by startTransaction) -----------------------------------
    offs_t*    currIndex = nullptr;         // working index of this transaction
    size_t     committedIndexSize = 0;

    // ---- Space and private copies (engine/alloc.cpp) ---------------------------------
    void   markIndexPageDirty(oid_t oid);
    // Sets the bitmap bits of `count` quanta from `quantum` on.
    void   markQuantaUsed(size_t quantum, size_t count);
    // Moves an object to pos (size bytes found there) and points its entry at it.
    void   moveObject(oid_t oid, offs_t pos, offs_t size);
    dbRecord* reallocateRecord(oid_t oid, size_t newSize);
    void   markModified();
    void   extend(offs_t neededSize);

    // ---- Transactions and the file ---------------------------------------------------
    void recover();
    int publishChanges(bool inMonitor = false);
    void notePublished();
    void followPublished();
    nat4 publishSeen = 0;            // the monitor's publish counter as this opener last knew it
    dbMappedFile& file() const;
    // Makes the whole mapping durable (what this opener changed written, then fdatasync);
    // a failure is reported as error class 5 and throws.
    void flushFile();
    // Returns once no commit's flushes are in flight (an overlapped commit's): 0, or
    // the error of such flushes that failed (the database has stopped taking changes).
    int flushesSettled();
    void initializeLayout(size_t indexCapacity);
    // The transaction of the context ends: its cursors are emptied.
    static void endCursors(dbDatabaseThreadContext* ctx);
    // Counts a thread among the process's lock waiters while it waits (database.cpp).
    struct LockWaitScope;

    // ---- Records (engine/record.cpp) --------------------------------------------------
    // Allocates a record of the table with header {size, 0, table's lastRow} and
    // appends it to the table's chain; returns its oid.
    oid_t allocateRow(oid_t tableId, size_t size);
    // Unlinks a record from its table's chain and frees it.
    void  freeRow(oid_t tableId, oid_t oid);
    // Brings the calling thread's cursors in step after a change of a record.
    void  reloadCursorsOn(oid_t oid, const dbAnyCursor* except = nullptr);
    void  forgetCursorsOn(oid_t oid);
    // The table of each live record (engine/record_owners.h).
    dbRecordOwners& owners() const;
    // Drops the owner map.
    void  forgetRecordOwners();
    // Gives up what open made (tables bound to the file, mapping, monitor, owner map):
    // close and a failed open end with it.
    void  dropOpenState();

    // ---- Selection (engine/select.cpp) ------------------------------------------------
    // A cursor's select of the records that meet the query, and of every record.
    void select(dbAnyCursor* cursor, dbQuery& query);
    void selectAll(dbAnyCursor* cursor);
    // Compiles the query for the table (under the query's mutex, with the calling
    // thread's compiler) unless it already is; false when it does not compile.
    bool compileQuery(dbQuery& query, dbTableDescriptor* table);
    // Keeps, in their order, the cursor's selected records for which the filter holds.
    void filterSelection(dbAnyCursor* cursor, dbQuery& filter);
    int  compareRecords(oid_t a, oid_t b, dbOrderByNode* order);
    // Tests every record with searchThreads threads (the select's parallel search).
    void parallelScan(dbAnyCursor* cursor, dbExprNode* condition, dbOrderByNode* order);

    // ---- Schema (engine/schema.cpp) ----------------------------------------------------
    bool loadScheme(bool initializer);
    void convertTable(dbTableDescriptor* table, oid_t tableId);
    void linkTable(dbTableDescriptor* table, oid_t tableId);
    void unlinkTable(dbTableDescriptor* table);

    // ---- Configuration ----------------------------------------------------------------
    dbAccessType accessType;
    size_t       initialFileSize;
    size_t       extensionQuantum;
    size_t       initialIndexSize;
    unsigned     lockTimeout = dbWaitForever;
    unsigned     commitDelay = 0;
    bool         dropMissingFields = false;
    bool         savepoints = false;
    bool         overlappedCommits = false;
    // An overlapped commit's flushes, run by its thread after the lock was handed on.
    std::mutex              inFlightMutex;
    std::condition_variable inFlightDone;
    bool                    flushesInFlight = false;
    // After such flushes failed: this opener's view built on a state that may not be
    // in the file; every commit fails.
    std::atomic<int>        inFlightFailure{0};
    // The stop after a failed flush (changesStopped): its error, the root that the last
    // flush made durable, and whether this opener's view went back to it.
    std::atomic<int>        stopError{0};
    int                     stoppedRoot = 0;
    bool                    viewKept = false;
    // Inside the monitor: while an overlapped commit's flushes are in flight, a writer
    // of this opener that ends with nobody waiting leaves the exclusive lock with the
    // opener (parked) instead of writing its pages and letting it go, and the next
    // writer of the opener takes it up from there; the commit's thread lets go of a lock
    // still parked once its flushes are done.
    bool                    lending = false;
    bool                    parked = false;
    bool         opened = false;
    // The running transaction changed something. Set by the writer's allocations
    // without the monitor, read by other threads' commits and detaches: atomic.
    std::atomic<bool> modified{false};

    char*        databaseName = nullptr;   // owned
    char*        fileName = nullptr;       // owned

    dbTableDescriptor* tables = nullptr;   // bound tables, linked by nextDbTable

    dbThreadContext<dbDatabaseThreadContext> threadContext;
    dbL2List     threadContextList;
    dbMutex      threadContextListMutex;
    dbThreadPool threadPool;

    // ---- Allocator state (process-local) ------------------------------------------
    struct dbLocation {
        offs_t      pos;
        offs_t      size;
        dbLocation* next;
    };
    // A place found but not yet marked in the bitmap, on the reserved list while it is
    // being marked (engine/alloc.cpp).
    class ReservedPlace;
    oid_t       currRBitmapPage = dbBitmapId;   // quantum cursor (with currRBitmapOffs)
    oid_t       currPBitmapPage = dbBitmapId;   // page cursor
    size_t      currPBitmapOffs = 0;
    dbLocation* reservedChain = nullptr;
    int4*       bitmapPageAvailableSpace = nullptr;   // dbFirstUserId entries
    // The oid past the last bitmap page, as last found: a hint that lastBitmapPageEnd
    // checks at its edge before it trusts it (the pages grow and shrink at the end only).
    oid_t       bitmapPagesEndHint = 0;
    oid_t       lastBitmapPageEnd();
    // Forgets what this process knew of the bitmap pages' free space (stale once
    // another process committed or changes were undone); `restart` also sends both
    // searches back to the first bitmap page.
    void        forgetFreeSpace(bool restart = false);
    void        forgetPageSpace(oid_t page, size_t firstByte, bool pageSized);

    // ---- Bitmap pages, changed in place (engine/alloc.cpp, A2 and A4) ---------------
    struct dbPlace {
        offs_t pos;
        offs_t size;
    };
    // The content of each bitmap page before this transaction first changed it.
    std::unordered_map<oid_t, std::unique_ptr<byte[]>> bitmapBefore;
    // Places of the committed state this transaction released: cleared after its switch.
    std::vector<dbPlace> releasedAtCommit;
    // Bitmap pages changed after the last commit's switch: the next flush writes them.
    std::vector<oid_t> bitmapPagesAfterSwitch;
    byte* bitmapPageForUpdate(oid_t page);
    void  noteBitmapChange();
    // Uncommitted bitmap changes were made by another opener too (monitor section or
    // write lock held).
    bool  bitmapChangedElsewhere() const;
    // Clears the bits of a place that nothing uses any more; the bitmap pages it
    // changed go on `pages` when given.
    void  clearReleasedPlace(offs_t pos, offs_t size, std::vector<oid_t>* pages = nullptr);
    // Before the first flush: clears the waiting places that lie on bitmap pages this
    // transaction changed (written by this commit anyway); returns their list entries.
    std::vector<nat4> clearWaitingOnChangedPages();
    void  releaseFullestSegment();
    // After the switch: the applied entries leave the list, the transaction's released
    // places join it, and the list is brought within its bounds.
    void  settleReleasedPlaces(const std::vector<nat4>& applied);
    // Clears every waiting place (a writer closing the file).
    void  clearAllWaiting();
    // Puts back the bitmap pages as they were before the transaction, or rebuilds the
    // bitmap from the committed state when this process does not hold all the changes.
    void  undoBitmapChanges(bool rebuild);
    // Makes the bitmap mark exactly what the committed state uses (recovery).
    void  rebuildBitmap();
    void  forgetBitmapChanges();
    bool  liesInFile(const dbAwaitingPlace& a) const;

    // ---- Savepoints (engine/savepoint.cpp) --------------------------------------------
    // What a lock taken over precommitted work needs to undo its own changes alone: the
    // working root as it was, and each index and bitmap page before the lock first
    // changed it. Objects that were there when it began are copied before they change,
    // as committed ones are (A1), and their places are freed only when the savepoint
    // ends with its changes kept.
    struct dbSavepoint {
        bool active = false;
        const dbDatabaseThreadContext* owner = nullptr;
        dbIndexRoot root{};
        size_t indexSize = 0;
        // Index pages by file position, in the order they were saved.
        struct SavedIndexPage {
            size_t pos;
            size_t count;
            std::unique_ptr<offs_t[]> entries;
        };
        std::vector<SavedIndexPage> indexPages;
        // The saved copy of each page of the index area in use, by page number;
        // forgotten when the index moves to a larger area.
        std::unordered_map<size_t, size_t> indexPageOf;
        std::unordered_map<oid_t, std::unique_ptr<byte[]>> bitmapPages;
        std::vector<oid_t> bitmapBeforeAdded;
        size_t releasedAtCommitSize = 0;
        std::vector<dbPlace> freedAtRelease;
        bool awaitingSaved = false;
        std::vector<std::pair<nat4, nat4>> awaiting;
        int4 bitmapChangedBy = 0;
    };
    dbSavepoint savepoint;
    bool        changedUnderLock = false;   // markModified since the exclusive lock was taken
    void  beginSavepoint(dbDatabaseThreadContext* ctx);
    // The savepoint ends with its changes kept: the places it held back are freed.
    void  releaseSavepoint();
    void  rollbackToSavepoint();
    void  rollbackEverything(dbDatabaseThreadContext* ctx);
    // Forgets the savepoint without freeing what it held back (everything was undone).
    void  dropSavepoint();
    // The owner map follows this process's precommits and their commit (with savepoints).
    void  followPrecommitInOwners(const dbDatabaseThreadContext* ctx, nat4 precommits);
    void  followCommitInOwners(nat4 precommits, nat4 counter, int4 root);
    // The owner map undoes what the savepoint's lock changed.
    void  rollBackOwnersToSavepoint(const dbDatabaseThreadContext* ctx);
    // Before an index entry of `oid` (in the index in use) changes.
    void  saveIndexPage(oid_t oid);
    // The working index moved to a larger area.
    void  indexMoved();
    // Before a bitmap page changes in place.
    void  saveBitmapPage(oid_t page);
    // Before noteBitmapChange empties the list of places awaiting release.
    void  saveAwaitingPlaces();
    // An object that must be copied before it changes: committed, or there before the
    // savepoint began.
    bool  mustCopy(oid_t oid) const;
    // A bitmap page as it was when the savepoint began (null: no savepoint, or no such
    // page then), to tell which of its quanta were marked.
    const byte* bitmapAtSavepoint(oid_t page) const;
    // Sets every table's last record's next link to 0 in the given index.
    void  endTailLinks(const offs_t* index, size_t count);

    // ---- Commit page counts (engine/commit_pages.cpp) ---------------------------------
    bool               pageCounting = false;
    dbCommitPageCounts pageCounts;
    // Positions of the index pages the last commit copied into the next working index:
    // the next commit's flush writes them.
    std::vector<offs_t> carriedIndexPages;
    // Counts the pages the running commit is about to flush (c committed, w working).
    void countCommitPages(int c, int w);

    // ---- Record updates in progress ------------------------------------------------
    oid_t  updatedRecordId = 0;
    struct dbRemovedRecord {
        oid_t oid;
        dbRemovedRecord* next;
    };
    dbRemovedRecord* removedRecords = nullptr;
    oid_t  deletingTableId = 0;       // table being emptied by deleteTable
    mutable std::shared_ptr<dbRecordOwners> recordOwners;
    mutable std::once_flag recordOwnersOnce;

    // ---- Process-shared state -------------------------------------------------------
    int          mappedVersion = 0;       // mapping version this process follows
    nat4         lastSeenCommit = 0;      // commit counter when the free-run table was valid
    std::atomic<bool> closing{false};
    int          lockWaiters = 0;         // threads of this process inside a lock wait
    dbMutex      lockWaitMutex;
    size_t       newFileIndexCapacity = 0;

    // ---- Delayed commit ----------------------------------------------------------------
    dbThread     delayedCommitThread;
    dbKernelEvent delayedCommitStart;     // a transaction was handed over
    dbKernelEvent delayedCommitNow;       // cut the delay short
    dbMutex      delayedCommitMutex;
    // Held by the delayed-commit thread from taking a context until it gives it back,
    // so that the context's own thread can wait for that commit to end.
    dbMutex      delayedCommitRunning;
    dbDatabaseThreadContext* delayedCommitContext = nullptr;
    unsigned     currentCommitDelay = 0;  // seconds
    nat8         delayedCommitWaitStart = 0;
    bool         stopDelayedCommitThread = false;

    // The steps of open and loadScheme (engine/database.cpp, engine/schema.cpp); those
    // returning text give null, or the reason the open fails.
    void startSettings(const char* name, const char* file, unsigned timeout, unsigned delay);
    const char* joinSharedState();
    const char* mapAsInitializer(const dbFileGeometry& geometry);
    const char* takeOverFile(const dbFileGeometry& geometry);
    dbTableDescriptor* descriptorToBind(dbTableDescriptor* registered);
    oid_t findStoredTable(const char* name, oid_t first, int nTables, oid_t& cursor);
    const char* bindStoredTable(dbTableDescriptor* desc, oid_t found, bool initializer);
    const char* addTableDefinition(dbTableDescriptor* desc);
    const char* reconcileIndexes(dbTableDescriptor* desc, bool initializer, bool createdNow);
    bool openFailed();
    // Gives the context's locks back. With onlyWithinOpener, only when the exclusive
    // lock goes straight to another writer of this opener: false, and nothing given
    // back, otherwise.
    bool releaseLocks(dbDatabaseThreadContext* ctx, bool onlyWithinOpener = false);
    void acquireExclusive(dbDatabaseThreadContext* ctx);
    void acquireShared(dbDatabaseThreadContext* ctx);
    void acquireConcurrent(dbDatabaseThreadContext* ctx);
    void waitForLock(dbSharedCondition* cond, nat4 wakeBits = ~0u);
    bool handsOverWithinOpener(const dbDatabaseThreadContext* ctx) const;
    bool mayLend(const dbDatabaseThreadContext* ctx) const;
    bool mayTakeLent() const;
    bool holdsLockFor(const dbDatabaseThreadContext* ctx, dbLockType type) const;
    bool followMapping(dbDatabaseThreadContext* ctx, dbMonitorSection& section);
    void refreshIndex();
    bool changesToEnd(const dbDatabaseThreadContext* ctx) const;
    // Commit's phases (engine/database.cpp, each names the invariants it keeps).
    void commitNow(dbDatabaseThreadContext* ctx);
    void reserveNextWorkingIndex(int c, int w);
    bool enterCommit(int w);
    std::vector<nat4> freeBeforeSwitch(int c, int w, bool rebuild);
    bool flushAndSwitch(int c, int w);
    void commitOverlapped(dbDatabaseThreadContext* ctx, int c, int w, bool rebuild,
                          const std::vector<nat4>& clearedWaiting);
    int flushInFlight(size_t size, const std::vector<byte>& headerImage, int c);
    // Publishes [from, to) and syncs the file; a failed sync stops changes (durable: the
    // root the disk may still name as committed).
    int syncFile(size_t from, size_t to, int durable);
    void stopChanges(int rc, int durable, bool inMonitor = false);
    // Inside the monitor: takes up a stop that another opener made.
    void followStop();
    // The view goes back to the stopped root, in memory only (caller in the monitor).
    void keepStoppedView();
    // Before recovery overwrites the working root's index area: the header that names
    // the committed root, as the file holds it, is made durable (R1). 0, or the error.
    int headerDurableBeforeRecovery();
    // R1 and the recovery, written to the file: 0, or the error (inside the monitor).
    int recoverInFile();
    // Inside the monitor: pending work was dropped (viewGenerations).
    void noteDropped();
    void betweenFlushes();
    void commitFailed(int c, int rc);
    void prepareNextWorkingRoot(int c, int w);
    void settleBitmap(bool rebuild, const std::vector<nat4>& clearedWaiting);
    void publishCommit(int w);
    // Close's steps.
    void endDelayedCommitThread();
    void takeClosingLock(bool writable);
    void clearWaitingOnClose();
    void sendLockWaitersAway();
    void destroyOtherContexts(dbDatabaseThreadContext* keep);
    void markCleanOnClose(bool writable);
    void restoreTailLinks();
    void copyDirtyPages(offs_t* dst, const offs_t* src, size_t count, bool clear);
    bool pageIsDirty(size_t page) const;
    // The index pages below `pages` whose dirty mark is set, in order: a commit looks at
    // these few rather than asking for each page of the index.
    std::vector<nat4> dirtyPagesBelow(size_t pages) const;
    // Clears the marks of the index pages of handed-out oids; `whole`: every mark
    // (recovery, where a dead writer may have marked pages this process never saw).
    void clearDirtyPages(bool whole = false);
    void freeReplacedVersions(int c, int w);
    void destroyContext(dbDatabaseThreadContext* ctx);
    offs_t objectSize(offs_t entry) const;
    // Frees an object's place and its oid.
    void releaseObject(oid_t oid, offs_t pos, offs_t size);
    static void delayedCommitProc(void* arg);
    void delayedCommit();
    bool stopWithNothingPending();
};

// Calls f(i) for every i in [from, to) where a[i] and b[i] differ. A commit compares a
// working index page with the committed one where only a few entries changed: equal
// stretches are passed over a block at a time.
template <class F>
void dbForEachDifference(const offs_t* a, const offs_t* b, size_t from, size_t to, F&& f) {
    constexpr size_t block = 64;
    size_t i = from;
    while (i < to) {
        size_t end = std::min(to, (i + block) & ~(block - 1));
        if (std::memcmp(a + i, b + i, (end - i) * sizeof(offs_t)) != 0) {
            for (; i < end; i++) {
                if (a[i] != b[i]) {
                    f(i);
                }
            }
        }
        i = end;
    }
}
