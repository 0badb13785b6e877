// Opening and closing, per-thread transaction contexts, locks, commit, rollback,
// recovery and the delayed commit.
//
// Commit invariants (with c = header.curr, the committed root, and w = 1 - c):
//  C1. Between transactions both roots' index areas hold equal entries for every oid
//      below the committed count: the working index starts as a copy of the
//      committed one.
//  C2. The working root's index area is the committed root's shadow area, so
//      recovery always knows where the working index lives.
//  C3. Every working-index entry that changed since the last commit lies in an index
//      page whose bit is set in the monitor's dirty-page bitmap; commit and rollback
//      copy only those pages.
//  C4. Everything the new state needs is flushed before header.curr switches, and
//      the switch is flushed before commit returns (the switch is the commit).
//  C5. The exclusive lock is held until the commit is durable, so no transaction
//      ever sees a state that a failed flush then takes back; except precommitted
//      work, which every later lock sees before any commit (with savepoints, a
//      server's requests share commits that way: none of them is answered before the
//      commit that carries it is durable, and a failed one fails them all), and an
//      overlapped commit's new state (C8).
//  C6. While a thread holds a lock, nobody but that thread (when it is the writer)
//      changes the committed state, the mapping or the index roots: a reader shares
//      only with readers, and the writer excludes everybody. So a thread holding a
//      sufficient lock starts nothing anew (startTransaction's fast path).
//  C7. Each opener's mapping is private. Every page a writer changes is marked
//      (markWritten) and written to the file by the flushes and, before the lock
//      leaves the opener, by releaseLocks: other openers see a writer's changes only
//      then, and the switch (C4) only once the second flush has written the header
//      page. A release that hands the lock straight to another writer of the same
//      opener (same mapping) leaves the pages to that writer's release or commit; the
//      monitor names the opener meanwhile (unpublishedBy), so that its death makes the
//      survivors recover the working state even when it died before taking the lock.
//      Pages written stay the writer's own copies, equal to the file; an opener drops
//      its copies before it reads once another opener has written (the monitor's
//      publish counter).
//  C8. Overlapped commits (setOverlappedCommits): a commit whose lock can go to a
//      writer of its own opener, waiting or yet to come, writes the new state's pages,
//      switches header.curr in memory (the header page kept aside as the switch must
//      write it) and makes the next working root, then hands the lock on (or leaves it
//      with the opener, lent) before it flushes; the flushes and the switch follow as
//      C4 says, and commit returns once they are done. Until then nothing reaches the
//      file but these flushes: the lock leaves the opener, and the next commit begins,
//      only after them (flushesSettled), since the old root's index area, which the
//      next transaction works in, is still the durable committed one. So a death
//      leaves the old or the new state in the file (C4), and only writers of this
//      opener see the new state before it is durable. Should the flushes fail, the
//      database stops (C10): every commit fails, and the next release gives the view
//      built on them up; what was precommitted on that view is gone, as a rollback would
//      have undone it (viewGenerations tells).
//  C9. Work pending in the file that is dropped without a commit (a rollback of
//      everything, a recovery, a release whose writes failed and whose pages were
//      dropped) raises the monitor's pendingDropped, so that whoever waits for the
//      commit of precommitted work learns that it is gone, whatever path dropped it.
//  C10. A flush that fails (a sync, or any write of the switch), or a recovery that
//      cannot be written (R1), stops the database taking changes: the page cache may
//      show what the disk does not hold, and a later sync would not write it again. From then on this opener writes nothing to the
//      file, so nothing the disk may still name as committed is overwritten; its next
//      release drops its private pages and takes the last root that a flush made
//      durable, recovered in memory, as its view, so the failed commit is never seen
//      stored by it; every change fails. A failed write elsewhere (a commit's pages, a
//      release, a growth) stops nothing: what it wrote is nowhere committed.
//  R1. Before a recovery overwrites the working root's index area, the header that
//      names the committed root is written as the recovery reads it and synced, so that
//      a header the page cache holds but the disk may not (a writer killed between its
//      switch and that switch's sync, or a failed sync) cannot leave the disk naming the
//      area being overwritten. A recovery that cannot be written (that header, or the
//      repair itself: a full disk) stops the database as a failed flush does (C10): the
//      lock goes on with the stopped view, nobody works on the half-repaired state the
//      file holds, and a restart recovers from what the disk holds.
#include "engine/database.h"
#include "engine/class.h"
#include "engine/os.h"

#include "engine/compiler.h"   // the context owns its thread's query compiler

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

void (*dbDatabase::cursorTransactionEnded)(dbL2List*) = nullptr;
void (*dbDatabase::cursorsRemapped)(dbL2List*, size_t, size_t, ptrdiff_t) = nullptr;

// ---------------------------------------------------------------------------
// Thread contexts
// ---------------------------------------------------------------------------

dbDatabaseThreadContext::dbDatabaseThreadContext() : threadId(dbThread::getCurrentThreadId()) {}

dbDatabaseThreadContext::~dbDatabaseThreadContext() = default;

void dbDatabase::endCursors(dbDatabaseThreadContext* ctx) {
    while (!ctx->cursors.isEmpty()) {
        dbL2List* cursor = ctx->cursors.next;
        cursor->unlink();
        if (dbDatabase::cursorTransactionEnded != nullptr) {
            dbDatabase::cursorTransactionEnded(cursor);
        }
    }
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

dbDatabase::dbDatabase(dbAccessType type, size_t initialFileSize, size_t extensionQuantum,
                       size_t initialIndexSize, int searchThreads)
    : searchThreads(searchThreads), accessType(type), initialFileSize(initialFileSize),
      extensionQuantum(extensionQuantum), initialIndexSize(initialIndexSize) {
    if (this->searchThreads == 0) {
        this->searchThreads = (int)dbThread::numberOfProcessors();
    }
    if (this->searchThreads > dbMaxParallelSearchThreads) {
        this->searchThreads = dbMaxParallelSearchThreads;
    }
    bitmapPageAvailableSpace = new int4[dbFirstUserId];
    forgetFreeSpace();
}

dbDatabase::~dbDatabase() {
    if (opened) {
        try {
            close();
        } catch (const dbException&) {
            // Nothing can be reported from a destructor; the file stays dirty and the
            // next open recovers it.
        }
    }
    delete[] bitmapPageAvailableSpace;
    delete[] databaseName;
    delete[] fileName;
}

dbMappedFile& dbDatabase::file() const { return shared->file; }
dbSharedMonitor* dbDatabase::monitor() const { return shared->monitor; }

void dbDatabase::flushFile() {
    int rc = flushesSettled();
    if (rc == 0) {
        rc = syncFile(0, header != nullptr ? (size_t)(nat4)header->size : file().mappedSize,
                      header != nullptr ? header->curr : 0);
    }
    if (rc != 0) {
        reportError(FileError, "Failed to flush database file", rc);
    }
}

// The committed Metatable row and bitmap pages lie inside the file: checked before
// recovery or the schema check reads them.
static bool committedObjectsInside(const dbHeader* h, size_t fileSize) {
    const offs_t* idx = (const offs_t*)((const byte*)h + h->root[h->curr].index);
    offs_t meta = idx[dbMetaTableId];
    if ((meta & (dbFreeHandleFlag | dbFlagsMask)) != 0 || meta < dbPageSize
        || (size_t)meta + sizeof(dbTable) > fileSize
        || (size_t)meta + (size_t)(nat4)((const dbRecord*)((const byte*)h + meta))->size > fileSize) {
        return false;
    }
    for (oid_t p = dbBitmapId; p < dbFirstUserId; p++) {
        offs_t e = idx[p];
        if (e & dbFreeHandleFlag) {
            break;
        }
        if ((e & dbFlagsMask) != dbPageKind || (size_t)(e & ~dbFlagsMask) + dbPageSize > fileSize) {
            return false;
        }
    }
    return !(idx[dbBitmapId] & dbFreeHandleFlag);
}

// The working root that starts a transaction over the committed root c (invariants
// C1 and C2): its index lives in c's shadow area and its shadow is c's index.
static dbIndexRoot mirroredRoot(const dbIndexRoot& c) {
    dbIndexRoot w;
    w.index = c.shadowIndex;
    w.shadowIndex = c.index;
    w.indexSize = c.shadowIndexSize;
    w.shadowIndexSize = c.indexSize;
    w.indexUsed = c.indexUsed;
    w.freeList = c.freeList;
    return w;
}

// Between transactions the working root mirrors the committed one (invariants C1
// and C2); a clean file where it does not is damaged.
static bool workingRootMatches(const dbHeader* h) {
    const dbIndexRoot& c = h->root[h->curr];
    const dbIndexRoot& w = h->root[1 - h->curr];
    if (w.index != c.shadowIndex || w.indexSize != c.shadowIndexSize || w.indexUsed != c.indexUsed
        || w.freeList != c.freeList) {
        return false;
    }
    const byte* base = (const byte*)h;
    return std::memcmp(base + c.index, base + w.index, (size_t)c.indexUsed * sizeof(offs_t)) == 0;
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

// Opens the file `file` (NAME.tiv when null) and binds the registered tables to it.
// Guarantees on true: the file is mapped (the initialiser) or will be at the first
// lock, it holds a sound committed state (a dirty file was recovered first), every
// registered table is bound, and the opening thread is attached with no lock held.
// On false (the reason written to stderr as error class 4) or an exception out of the
// schema check, nothing of the open stays behind (openFailed). May change the file:
// a new file is laid out, a dirty one recovered, tables added or converted and
// indexes created or dropped (each under the exclusive lock, committed).
bool dbDatabase::open(const char* name, const char* file, unsigned timeout, unsigned delay) {
    if (opened) {
        close();
    }
    startSettings(name, file, timeout, delay);
    const char* problem = joinSharedState();
    if (problem != nullptr) {
        reportError(DatabaseOpenError, problem);
        return openFailed();
    }

    dbFileGeometry geometry = dbComputeGeometry(initialFileSize, initialIndexSize);
    newFileIndexCapacity = geometry.indexCapacity;
    forgetFreeSpace(true);
    reservedChain = nullptr;
    tables = nullptr;
    modified = false;
    opened = true;    // so that the schema check's transaction runs
    attach();

    try {
        if (shared->initializer) {
            problem = mapAsInitializer(geometry);
            if (problem == nullptr) {
                problem = takeOverFile(geometry);
            }
            if (problem != nullptr) {
                reportError(DatabaseOpenError, problem);
                return openFailed();
            }
            refreshIndex();
            lastSeenCommit = monitor()->commitCounter;
            if (!loadScheme(true)) {
                return openFailed();
            }
            shared->endStartup();
        } else {
            // The initialiser has finished (it held the startup lock until then); the
            // file is mapped by the first lock.
            shared->endStartup();
            mappedVersion = 0;
            if (!loadScheme(false)) {
                return openFailed();
            }
        }
    } catch (...) {
        openFailed();
        throw;
    }

    if (commitDelay != 0) {
        delayedCommitStart.open();
        delayedCommitNow.open();
        delayedCommitThread.create(delayedCommitProc, this);
    }
    return true;
}

// The open's settings and names; the delayed-commit state starts anew.
void dbDatabase::startSettings(const char* name, const char* file, unsigned timeout, unsigned delay) {
    lockTimeout = timeout;
    commitDelay = delay;
    currentCommitDelay = delay;
    delayedCommitContext = nullptr;
    stopDelayedCommitThread = false;
    closing = false;
    inFlightFailure = 0;
    stopError = 0;
    stoppedRoot = 0;
    viewKept = false;
    delete[] databaseName;
    delete[] fileName;
    databaseName = dbCopyText(name);
    if (file != nullptr) {
        fileName = dbCopyText(file);
    } else {
        size_t n = std::strlen(name);
        fileName = new char[n + 5];
        std::memcpy(fileName, name, n);
        std::memcpy(fileName + n, ".tiv", 5);
    }
}

// Opens the file and joins its monitor (the startup lock held until endStartup). Null,
// or why it failed.
const char* dbDatabase::joinSharedState() {
    bool writable = isWritable();
    shared = std::make_unique<dbSharedState>();
    int err = 0;
    switch (shared->attach(fileName, writable, &err)) {
      case dbSharedState::Attached:
        break;
      case dbSharedState::FileFailed:
        return "Failed to create database file";
      case dbSharedState::StartupFailed:
        return "Failed to start database initialization";
      case dbSharedState::MonitorFailed:
        return "Failed to open database monitor";
    }
    shared->file.writable = writable;
    {
        // The slot may have been a dead opener's, still named as the maker of bitmap
        // changes it precommitted: they are not this opener's to undo from its own saved
        // pages, so whoever ends them makes the bitmap anew.
        dbMonitorSection section(*shared);
        if (monitor()->bitmapChangedBy == shared->slot + 1) {
            monitor()->bitmapChangedBy = -1;
        }
    }
    return nullptr;
}

// The initialiser maps the whole file (a new one at the geometry's size) and starts
// the mapping versions at 1. Null, or why the file cannot be opened.
const char* dbDatabase::mapAsInitializer(const dbFileGeometry& geometry) {
    bool writable = isWritable();
    nat8 real = shared->file.realSize();
    if (real == 0 && !writable) {
        return "Can not open uninitialized file in read only mode";
    }
    if (real > dbMaxFileSize || (real != 0 && real < dbPageSize)) {
        return "Database file was corrupted: invalid file size";
    }
    size_t mapSize = real == 0 ? geometry.fileSize : (size_t)real;
    if (shared->file.map(mapSize, true) != 0) {
        return "Failed to create database file";
    }
    if (writable) {
        dbOsEnv::current()->touchFile(shared->file.fd);
    }
    baseAddr = shared->file.base;
    header = (dbHeader*)baseAddr;
    mappedVersion = monitor()->mappingVersion = 1;
    return nullptr;
}

// The initialiser checks the mapped file's header and committed objects and recovers a
// dirty file, or lays out a new one; the monitor then names the committed root. Null,
// or why the file cannot be opened.
const char* dbDatabase::takeOverFile(const dbFileGeometry& geometry) {
    bool writable = isWritable();
    dbSharedMonitor* m = monitor();
    if ((nat4)header->curr > 1) {
        return "Database file was corrupted: invalid root index";
    }
    if (header->initialized != 1) {
        if (!writable) {
            return "Can not open uninitialized file in read only mode";
        }
        if (shared->file.extend(geometry.fileSize) != 0) {
            return "Failed to create database file";
        }
        initializeLayout(geometry.indexCapacity);
        m->currentRoot = 0;
        return nullptr;
    }
    const char* problem = dbValidateHeader(header, shared->file.realSize(), header->dirty == 0);
    if (problem != nullptr) {
        return problem;
    }
    if (!committedObjectsInside(header, (size_t)shared->file.realSize())
        || (!header->dirty && !workingRootMatches(header))) {
        return "Database file was corrupted: invalid object index";
    }
    m->currentRoot = header->curr;
    if (header->dirty) {
        if (!writable) {
            // "moode": the system's own text, kept as it is.
            return "Can not open dirty file in read only moode";
        }
        if (headerDurableBeforeRecovery() != 0) {
            return "Failed to recover database file";
        }
        recover();
        if (publishChanges() != 0) {
            return "Failed to recover database file";
        }
        notePublished();
    }
    return nullptr;
}

// Undoes a failed open: nothing it created stays behind (no startup lock, no slot,
// no monitor segment of a database nobody else has open).
bool dbDatabase::openFailed() {
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr) {
        if (shared && shared->monitor != nullptr && ctx->state.holdsAny()) {
            releaseLocks(ctx);
        }
    }
    threadContext.renew();
    {
        dbCriticalSection cs(threadContextListMutex);
        while (!threadContextList.isEmpty()) {
            auto* c = (dbDatabaseThreadContext*)threadContextList.next;
            c->unlink();
            delete c;
        }
    }
    dropOpenState();
    modified = false;
    return false;
}

// What open made and close or a failed open gives up: the tables' binding to this
// file, the mapping and monitor, and the owner map built over them.
void dbDatabase::dropOpenState() {
    for (dbTableDescriptor* t = tables; t != nullptr;) {
        dbTableDescriptor* next = t->nextDbTable;
        unlinkTable(t);
        t = next;
    }
    tables = nullptr;
    shared.reset();
    baseAddr = nullptr;
    header = nullptr;
    currIndex = nullptr;
    index[0] = index[1] = nullptr;
    opened = false;
    forgetRecordOwners();
}

// Closes in steps: the delayed-commit thread ends, the calling thread's transaction is
// committed, and under the closing lock the file is settled, every other thread of
// this process is sent away and the file is marked clean when nothing is pending,
// before what open made is given up.
void dbDatabase::close() {
    if (!opened) {
        return;
    }
    endDelayedCommitThread();
    try {
        commit();
    } catch (const dbException&) {
        // The disk refused the commit (C10): its work is undone as the caller's rollback
        // would undo it, and the file is closed all the same, since destructors close.
        rollback();
    }
    bool writable = isWritable();
    takeClosingLock(writable);
    if (writable) {
        clearWaitingOnClose();
    }
    dbDatabaseThreadContext* ctx = threadContext.get();
    sendLockWaitersAway();
    destroyOtherContexts(ctx);
    markCleanOnClose(writable);
    releaseLocks(ctx);
    destroyContext(ctx);
    // Threads whose contexts were destroyed above must not find them again.
    threadContext.renew();
    dropOpenState();
    closing = false;
}

// A transaction handed over is committed before the thread ends (stopWithNothingPending).
void dbDatabase::endDelayedCommitThread() {
    if (commitDelay == 0 || !delayedCommitThread.isRunning()) {
        return;
    }
    {
        dbCriticalSection cs(delayedCommitMutex);
        stopDelayedCommitThread = true;
    }
    delayedCommitStart.signal();
    delayedCommitNow.signal();
    delayedCommitThread.join();
    delayedCommitStart.close();
    delayedCommitNow.close();
}

// Other threads of this process may still be inside a transaction: the exclusive
// lock waits until they end theirs. A read-only opener can only wait for the writers.
void dbDatabase::takeClosingLock(bool writable) {
    startTransaction(writable ? dbExclusiveLock : dbSharedLock);
    if (modified && writable) {
        // A precommitted change nobody committed. Taken back before closing starts,
        // since a transaction can no longer begin once it has.
        rollbackEverything(threadContext.get());
        startTransaction(dbExclusiveLock);
    }
}

// Places released by committed transactions are cleared before the file is marked
// clean: the list lives only as long as the monitor. Not while another opener's
// precommitted work has changed bitmap pages: its rollback puts back those pages as
// they were before, places still marked, so the places stay on the list for whoever
// closes after it (or for the recovery, should it die). Under the exclusive lock.
void dbDatabase::clearWaitingOnClose() {
    if (monitor()->bitmapChangedBy == 0) {
        clearAllWaiting();
    }
}

// Threads of this process waiting for a lock find `closing` set and leave with
// dbDatabaseClosing, before the monitor they wait in goes. They are woken again every
// millisecond until none is left, which also reaches a thread that counted itself a
// waiter just before closing was set and has not yet looked at the monitor.
void dbDatabase::sendLockWaitersAway() {
    {
        dbCriticalSection cs(lockWaitMutex);
        closing = true;
    }
    while (true) {
        {
            dbMonitorSection section(*shared);
            shared->wakeLockWaiters();
        }
        {
            dbCriticalSection cs(lockWaitMutex);
            if (lockWaiters == 0) {
                break;
            }
        }
        usleep(1000);
    }
}

// The contexts of threads that never detached (their cursors emptied first); the
// closing thread's own context `keep` stays until its locks are released.
void dbDatabase::destroyOtherContexts(dbDatabaseThreadContext* keep) {
    dbCriticalSection cs(threadContextListMutex);
    dbL2List* l = threadContextList.next;
    while (l != &threadContextList) {
        auto* c = (dbDatabaseThreadContext*)l;
        l = l->next;
        if (c != keep) {
            endCursors(c);
            c->unlink();
            delete c;
        }
    }
}

// A writer marks the file clean once everything is on disk, unless precommitted work
// is pending (the working root then does not mirror the committed one, which open
// refuses in a clean file); a file left dirty is recovered by the next open.
void dbDatabase::markCleanOnClose(bool writable) {
    bool clean;
    {
        dbMonitorSection section(*shared);
        clean = writable && header->dirty && monitor()->precommitted == 0;
    }
    if (clean && flushesSettled() == 0 && stopError == 0) {
        if (syncFile(0, (size_t)(nat4)header->size, header->curr) == 0) {
            header->dirty = 0;
            syncFile(0, dbPageSize, header->curr);
        }
    }
}

int dbDatabase::getUserCount() {
    if (!opened) {
        return 0;
    }
    dbMonitorSection section(*shared);
    shared->reapDeadOpeners();
    return monitor()->openCount;
}

void dbDatabase::attach() {
    if (threadContext.get() == nullptr) {
        auto* ctx = new dbDatabaseThreadContext();
        {
            dbCriticalSection cs(threadContextListMutex);
            threadContextList.link(ctx);
        }
        threadContext.set(ctx);
    }
}

void dbDatabase::destroyContext(dbDatabaseThreadContext* ctx) {
    {
        dbCriticalSection cs(threadContextListMutex);
        ctx->unlink();
    }
    delete ctx;
}

void dbDatabase::detach(int flags) {
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx == nullptr) {
        return;
    }
    if (opened) {
        if (flags & COMMIT) {
            commit();
        } else {
            precommit();
        }
    }
    if (flags & DESTROY_CONTEXT) {
        bool pending = false;
        {
            dbCriticalSection cs(delayedCommitMutex);
            if (ctx->state.handedOver()) {
                ctx->state.destroyWhenCommitted();
                pending = true;
            }
        }
        if (!pending) {
            destroyContext(ctx);
        }
        threadContext.set(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

void dbDatabase::waitForLock(dbSharedCondition* cond, nat4 wakeBits) {
    if (commitDelay != 0) {
        delayedCommitNow.signal();    // a pending delayed commit ends now
    }
    unsigned period = lockTimeout == 0 ? 1 : std::min<unsigned>(lockTimeout, 1000);
    if (!shared->wait(cond, period, wakeBits)) {
        // Only a holder whose process is gone loses its locks; a slow one is waited for.
        dbSharedMonitor* m = monitor();
        m->lastRecoveryTicks = (nat4)dbOsEnv::current()->monotonicMillis();
        shared->reapDeadOpeners();
    }
}

int4 dbDatabase::threadsAwaitingLock() const {
    if (!shared) {
        return 0;
    }
    dbMonitorSection section(*shared);
    const dbSharedMonitor* m = monitor();
    // A queued writer counts among waitingWriters, and so does a reader waiting to
    // upgrade.
    return m->waitingReaders + m->waitingWriters;
}

// Counts this thread among the process's lock waiters while it waits, so that close
// never tears the monitor down under it.
struct dbDatabase::LockWaitScope {
    dbDatabase& db;
    explicit LockWaitScope(dbDatabase& d) : db(d) {
        dbCriticalSection cs(db.lockWaitMutex);
        db.lockWaiters += 1;
    }
    ~LockWaitScope() {
        dbCriticalSection cs(db.lockWaitMutex);
        db.lockWaiters -= 1;
    }
    LockWaitScope(const LockWaitScope&) = delete;
    LockWaitScope& operator=(const LockWaitScope&) = delete;
};

// Locks are handed over in order (dbSharedState::grantWaiters): a writer that finds
// the lock taken, or others already waiting, queues with a ticket and waits until a
// release hands the lock to it; a reader that finds a writer holding or waiting waits
// until a release lets every waiting reader in at once, which happens as soon as the
// writers queued before it are done. Nobody can take a released lock ahead of those
// it was handed to, not even the thread that released it. A reader upgrading to the
// exclusive lock goes first (it already holds a share).
void dbDatabase::acquireExclusive(dbDatabaseThreadContext* ctx) {
    dbAssert(ctx->state.mayTakeExclusive());
    dbSharedMonitor* m = monitor();
    LockWaitScope scope(*this);
    dbMonitorSection section(*shared);
    dbOpenerSlot& slot = shared->mine();
    if (ctx->state.holdsShared()) {
        if (m->writerCount == 0 && m->readerCount == 1) {
            m->readerCount = 0;
            slot.readers -= 1;
        } else if (m->upgradePending) {
            section.unlock();
            reportError(Deadlock, "Deadlock is caused by upgrading shared locks to exclusive");
            return;
        } else {
            m->upgradePending = 1;
            slot.upgrading = 1;
            m->waitingWriters += 1;
            slot.waitingWriters += 1;
            while (!(m->writerCount == 0 && m->readerCount <= 1) && !closing) {
                waitForLock(&m->upgradeCond);
            }
            m->upgradePending = 0;
            slot.upgrading = 0;
            m->waitingWriters -= 1;
            slot.waitingWriters -= 1;
            if (closing) {
                shared->grantWaiters();
                throw dbException(dbDatabaseClosing);
            }
            m->readerCount -= 1;
            slot.readers -= 1;
        }
    } else if (mayTakeLent()) {
        parked = false;
        m->exclusiveOwner = ctx->threadId;
        ctx->state.takeExclusive();
        return;
    } else if (m->writerCount != 0 || m->readerCount != 0 || m->queueLength != 0
               || m->waitingReaders != 0) {
        nat4 ticket = 0;
        while (!shared->takeWriterGrant(ticket, ctx->threadId)) {
            if (closing) {
                if (ticket != 0) {
                    shared->dequeueWriter(ticket);
                    shared->grantWaiters();
                }
                throw dbException(dbDatabaseClosing);
            }
            if (ticket == 0) {
                ticket = shared->enqueueWriter();    // 0 again while the line is full
            }
            shared->grantWaiters();                  // the lock may be free (a holder died)
            if (ticket != 0 && m->grantedTicket == ticket) {
                continue;
            }
            waitForLock(&m->writersCond, dbSharedState::writerWakeBits(ticket));
        }
        ctx->state.takeExclusive();
        return;
    }
    m->writerCount = 1;
    slot.writer = 1;
    m->writerSlot = shared->slot;
    m->exclusiveOwner = ctx->threadId;
    ctx->state.takeExclusive();
}

void dbDatabase::acquireShared(dbDatabaseThreadContext* ctx) {
    dbAssert(ctx->state.mayTakeShared());
    dbSharedMonitor* m = monitor();
    LockWaitScope scope(*this);
    dbMonitorSection section(*shared);
    dbOpenerSlot& slot = shared->mine();
    if (m->writerCount != 0 || m->waitingWriters != 0) {
        shared->enqueueReader();
        nat4 handovers = m->readerGrants;
        while (true) {
            // A handover to the readers lets in those that waited before it; one that
            // found no share for this opener (its maker died midway) was not for us.
            if (m->readerGrants != handovers) {
                if (shared->takeReaderGrant()) {
                    break;
                }
                handovers = m->readerGrants;
            }
            if (closing) {
                m->waitingReaders -= 1;
                slot.waitingReaders -= 1;
                shared->grantWaiters();
                throw dbException(dbDatabaseClosing);
            }
            shared->grantWaiters();
            if (m->readerGrants != handovers) {
                continue;
            }
            waitForLock(&m->readersCond);
        }
        ctx->state.takeShared();
        return;
    }
    m->readerCount += 1;
    slot.readers += 1;
    ctx->state.takeShared();
}

void dbDatabase::acquireConcurrent(dbDatabaseThreadContext* ctx) {
    dbAssert(ctx->state.mayTakeConcurrent());
    dbSharedMonitor* m = monitor();
    LockWaitScope scope(*this);
    dbMonitorSection section(*shared);
    while (m->concurrentLocked && !closing) {
        waitForLock(&m->concurrentCond);
    }
    if (closing) {
        throw dbException(dbDatabaseClosing);
    }
    m->concurrentLocked = 1;
    shared->mine().concurrent = 1;
    ctx->state.takeConcurrent();
}

bool dbDatabase::releaseLocks(dbDatabaseThreadContext* ctx, bool onlyWithinOpener) {
    endCursors(ctx);
    if (ctx->state.holdsExclusive() && savepoint.active && savepoint.owner == ctx) {
        // The lock ends without a commit or rollback: its changes stay pending, as a
        // precommit's do.
        releaseSavepoint();
    }
    bool wrote = ctx->state.holdsExclusive() || ctx->state.holdsConcurrent();
    dbSharedMonitor* m = monitor();
    dbMonitorSection section(*shared);
    // Before anybody else may look: what this writer changed goes from its private
    // mapping to the file, where every opener sees it. A writer of this opener next in
    // line looks through the same mapping: the pages wait for the release that hands
    // the lock out of this opener, or for the commit, so that the pages that every
    // request of a round changes (index, bitmap, tree nodes) are written once.
    bool keptInOpener = wrote && handsOverWithinOpener(ctx);
    if (!keptInOpener && mayLend(ctx)) {
        // Left with the opener until the commit's flushes are done, or until the next
        // writer of the opener takes it up (acquireExclusive).
        m->unpublishedBy = shared->slot + 1;
        m->exclusiveOwner = 0;
        parked = true;
        ctx->state.release();
        return true;
    }
    if (onlyWithinOpener && !keptInOpener) {
        return false;
    }
    if (keptInOpener) {
        m->unpublishedBy = shared->slot + 1;
    } else if (wrote) {
        section.unlock();
        bool published = publishChanges() == 0;
        section.lock();
        notePublished();
        if (m->unpublishedBy == shared->slot + 1) {
            m->unpublishedBy = 0;
        }
        if (!published) {
            m->needRecovery = 1;
        }
    }
    dbOpenerSlot& slot = shared->mine();
    if (ctx->state.holdsExclusive()) {
        m->writerCount = 0;
        slot.writer = 0;
        m->writerSlot = -1;
        m->exclusiveOwner = 0;
    }
    if (ctx->state.holdsShared()) {
        m->readerCount -= 1;
        slot.readers -= 1;
        if (m->upgradePending) {
            shared->wake(&m->upgradeCond);
        }
    }
    if (ctx->state.holdsConcurrent()) {
        m->concurrentLocked = 0;
        slot.concurrent = 0;
        shared->wake(&m->concurrentCond);
    }
    // Cleared before leaving: once the lock is handed on, close may be the one that
    // gets it, and it destroys the contexts of the other threads.
    ctx->state.release();
    shared->grantWaiters();
    if (keptInOpener) {
        dbOsEnv::current()->crashPoint(crashAfterHandOver);
    }
    return true;
}

// Inside the monitor, the lock about to be released: it goes next to a writer of this
// opener, with nothing between (no reader, no upgrade, no closing or recovery).
bool dbDatabase::handsOverWithinOpener(const dbDatabaseThreadContext* ctx) const {
    const dbSharedMonitor* m = monitor();
    return ctx->state.holdsExclusive() && !ctx->state.holdsShared() && !ctx->state.holdsConcurrent()
           && commitDelay == 0 && accessType != dbConcurrentUpdate && !closing && !m->needRecovery
           && m->exclusiveOwner == ctx->threadId && m->writerSlot == shared->slot
           && m->upgradePending == 0 && inFlightFailure == 0 && stopError == 0
           && shared->nextHolderIsMine();
}

// Inside the monitor, the exclusive lock about to be released with nobody of this
// opener next in line, while an overlapped commit's flushes are in flight: nobody else
// waits either, so the lock may stay with the opener.
bool dbDatabase::mayLend(const dbDatabaseThreadContext* ctx) const {
    const dbSharedMonitor* m = monitor();
    return lending && !parked && ctx->state.holdsExclusive() && !ctx->state.holdsShared()
           && !ctx->state.holdsConcurrent() && !closing && !m->needRecovery
           && m->exclusiveOwner == ctx->threadId && m->writerSlot == shared->slot
           && m->upgradePending == 0 && m->queueLength == 0 && m->waitingReaders == 0
           && inFlightFailure == 0 && stopError == 0;
}

// Inside the monitor: a writer of this opener may take up the parked lock (nobody of
// another opener, nor a reader, waits ahead of it).
bool dbDatabase::mayTakeLent() const {
    const dbSharedMonitor* m = monitor();
    return parked && !closing && !m->needRecovery && m->writerSlot == shared->slot
           && m->exclusiveOwner == 0 && m->upgradePending == 0 && m->queueLength == 0
           && m->waitingReaders == 0;
}

// Maps the file at the version the monitor names (the first time, or after another
// process grew it) and undoes a dead writer's changes. Inside the monitor's section,
// which it leaves to report an error; false, with the section left and the context's
// locks given up, when the first mapping fails.
bool dbDatabase::followMapping(dbDatabaseThreadContext* ctx, dbMonitorSection& section) {
    dbSharedMonitor* m = monitor();
    if (mappedVersion != m->mappingVersion) {
        dbMappedFile& f = file();
        nat8 real = f.realSize();
        bool first = f.base == nullptr;
        int rc = real < dbPageSize || real > dbMaxFileSize ? EINVAL
                 : first ? f.map((size_t)real) : f.extend((size_t)real);
        if (rc == 0) {
            baseAddr = f.base;
            header = (dbHeader*)baseAddr;
            if ((nat8)(nat4)header->size > f.mappedSize && !m->needRecovery) {
                rc = EINVAL;
            }
        }
        if (rc != 0) {
            section.unlock();
            if (first) {
                reportError(DatabaseOpenError, "Failed to open database file");
                releaseLocks(ctx);
                return false;
            }
            reportError(FileError, "Failed to reopen database file", rc);
            section.lock();    // only a handler that does not throw comes back here
        }
        mappedVersion = m->mappingVersion;
    }
    if (m->needRecovery) {
        // Whoever gets the next lock undoes the dead writer's changes first, even a
        // read-only opener (its descriptor is writable whenever the file allows it).
        bool readOnly = !file().writable;
        int rc = readOnly ? file().allowWrites(true) : 0;
        if (rc != 0) {
            section.unlock();
            releaseLocks(ctx);
            reportError(FileError, "Failed to recover database file", rc);
            section.lock();    // only a handler that does not throw comes back here
        }
        followStop();
        if (stopError == 0) {
            // The mapping shows the file from here: a copy this opener kept of a page
            // may be older than what the dead writer wrote.
            file().dropOwnPages();
            int committed = header->curr;
            if (int failed = recoverInFile(); failed != 0) {
                // The header or the repair could not be written (a full disk, a failing
                // one): the file holds a working state half repaired, which nobody may
                // work on, and what reached the disk nobody can tell. The database
                // stops (C10, R1) rather than refuse the lock: a lock refused here would
                // reach whoever cannot take a refusal (a close, a destructor).
                stopChanges(failed, committed, true);
            }
        }
        if (stopError != 0) {
            // Nothing is written any more: the view goes back to the stopped root, and
            // the file is left for an opener after the stop to recover.
            keepStoppedView();
        }
        if (readOnly) {
            file().allowWrites(false);
        }
    }
    return true;
}

// R1, then the recovery, written to the file (inside the monitor). 0, or the error of a
// write or sync that failed.
int dbDatabase::recoverInFile() {
    int rc = headerDurableBeforeRecovery();
    if (rc != 0) {
        return rc;
    }
    recover();
    // What recovery repaired is every opener's: written to the file as a writer's
    // changes are when it lets go of its lock.
    rc = publishChanges(true);
    notePublished();
    monitor()->needRecovery = rc == 0 ? 0 : 1;
    return rc;
}

// Writes what this opener changed to the file (dbMappedFile::publish). 0, or the error
// when that failed: the file no longer shows what this opener's view does, so its private pages
// are dropped, and the caller has the next lock of any opener repair the working state
// from the committed one, as after a writer's death; the work pending is gone (C9).
// Once the database has stopped (C10) nothing is written: the view goes back to the
// stopped root the first time, and stays this opener's own.
int dbDatabase::publishChanges(bool inMonitor) {
    dbMappedFile& f = file();
    int rc = flushesSettled();
    if (rc == 0 && stopError == 0) {
        rc = f.publish(0, f.mappedSize);
        if (rc == 0) {
            return 0;
        }
    }
    if (stopError != 0) {
        if (inMonitor) {
            keepStoppedView();
        } else {
            dbMonitorSection section(*shared);
            keepStoppedView();
        }
        return 0;
    }
    // The work pending is gone: said here, as no caller can throw it at anybody.
    char buf[257];
    std::fprintf(stderr, "Failed to write database file: %.256s\n", strerror_r(rc, buf, sizeof buf));
    std::fflush(stderr);
    f.dropAllPrivate();
    if (inMonitor) {
        noteDropped();
    } else {
        dbMonitorSection section(*shared);
        noteDropped();
    }
    return rc;
}

void dbDatabase::noteDropped() {
    __atomic_add_fetch(&monitor()->pendingDropped, 1, __ATOMIC_RELEASE);
}

nat8 dbDatabase::viewGenerations() const {
    return shared && shared->monitor != nullptr
               ? __atomic_load_n(&shared->monitor->pendingDropped, __ATOMIC_ACQUIRE) : 0;
}

int dbDatabase::syncFile(size_t from, size_t to, int durable) {
    bool syncFailed = false;
    int rc = file().flush(from, to, &syncFailed);
    if (syncFailed) {
        stopChanges(rc, durable);
    }
    return rc;
}

// C10. The first failure stops; its root is the one the disk may still name.
void dbDatabase::stopChanges(int rc, int durable, bool inMonitor) {
    int none = 0;
    if (!stopError.compare_exchange_strong(none, rc)) {
        return;
    }
    stoppedRoot = durable;
    file().stopWrites(rc);
    if (inMonitor) {
        monitor()->changesStopped = rc;
    } else {
        dbMonitorSection section(*shared);
        monitor()->changesStopped = rc;
    }
    char buf[257];
    std::fprintf(stderr, "Database file stopped taking changes after a failed write or flush: %.256s\n",
                 strerror_r(rc, buf, sizeof buf));
    std::fflush(stderr);
}

// Another opener's flush failed: the disk names the root that the monitor does (its
// commit's switch is never taken up by others before it is durable, C8).
void dbDatabase::followStop() {
    int rc = monitor()->changesStopped;
    int none = 0;
    if (rc != 0 && stopError.compare_exchange_strong(none, rc)) {
        stoppedRoot = monitor()->currentRoot;
        file().stopWrites(rc);
    }
}

// C10: the view goes back to what the file holds at the stopped root, whose pages
// nobody has written since a flush made them durable (C2, F4), and the working state is
// made anew from it in this opener's private pages, never written.
void dbDatabase::keepStoppedView() {
    if (viewKept) {
        return;
    }
    viewKept = true;
    file().dropAllPrivate();
    header->curr = stoppedRoot;
    recover();
}

int dbDatabase::headerDurableBeforeRecovery() {
    dbOsEnv* env = dbOsEnv::current();
    dbMappedFile& f = file();
    int rc = env->writeAt(f.fd, baseAddr, dbPageSize, 0);
    if (rc != 0) {
        return rc;
    }
    return env->flush(f.fd, baseAddr, 0, dbPageSize);
}

int dbDatabase::flushesSettled() {
    std::unique_lock<std::mutex> lock(inFlightMutex);
    inFlightDone.wait(lock, [this] { return !flushesInFlight; });
    return inFlightFailure;
}

// Inside the monitor, after this opener wrote to the file.
void dbDatabase::notePublished() {
    dbSharedMonitor* m = monitor();
    bool othersWrote = m->publishCounter != publishSeen;
    m->publishCounter += 1;
    publishSeen = m->publishCounter;
    if (othersWrote) {
        // Cannot be while this opener held a lock that excludes writers, but costs
        // nothing to be sure of.
        file().dropOwnPages();
    }
}

// Inside the monitor, before a lock's holder reads: once another opener wrote to the
// file, this opener's private copies of pages may be stale.
void dbDatabase::followPublished() {
    dbSharedMonitor* m = monitor();
    if (m->publishCounter != publishSeen) {
        file().dropOwnPages();
        publishSeen = m->publishCounter;
    }
}

// Another thread of this process may read through the view meanwhile (a reader beside
// a reader, C6): then nothing has changed, and only what differs is written.
void dbDatabase::refreshIndex() {
    auto update = [](auto& field, auto value) {
        if (field != value) {
            field = value;
        }
    };
    dbSharedMonitor* m = monitor();
    offs_t* roots[2] = {(offs_t*)(baseAddr + header->root[0].index), (offs_t*)(baseAddr + header->root[1].index)};
    update(index[0], roots[0]);
    update(index[1], roots[1]);
    int c = m->currentRoot;
    int cur = accessType == dbConcurrentRead ? c : 1 - c;
    update(currIndex, roots[cur]);
    update(currIndexSize, (size_t)header->root[cur].indexUsed);
    update(committedIndexSize, (size_t)header->root[c].indexUsed);
}

// A thread that already holds a lock that covers the request needs neither the
// monitor nor a fresh index: under a held lock only the holder itself can change the
// committed state, the mapping or the index roots (invariant C6), and it keeps this
// process's view in step as it does so. Not with a commit delay (a pending delayed
// commit is taken back on the slow path) nor with the concurrent-update access type.
bool dbDatabase::holdsLockFor(const dbDatabaseThreadContext* ctx, dbLockType type) const {
    if (commitDelay != 0 || accessType == dbConcurrentUpdate) {
        return false;
    }
    switch (type) {
      case dbSharedLock:
        return ctx->state.holdsReadOrWrite();
      case dbExclusiveLock:
        // A writer whose lock was revoked goes the slow way, which reports it.
        return ctx->state.holdsExclusive()
               && __atomic_load_n(&monitor()->exclusiveOwner, __ATOMIC_RELAXED) == ctx->threadId;
      default:
        return false;
    }
}

bool dbDatabase::startTransaction(dbLockType type) {
    dbAssert(opened);
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr && holdsLockFor(ctx, type)) {
        return true;
    }
    attach();
    ctx = threadContext.get();
    dbAssert(!closing || ctx->state.holdsReadOrWrite());
    dbSharedMonitor* m = monitor();
    bool heldExclusive = ctx->state.holdsExclusive();

    if (commitDelay != 0 && type != dbCommitLock) {
        bool beingCommitted = false;
        {
            dbCriticalSection cs(delayedCommitMutex);
            {
                dbMonitorSection section(*shared);
                m->delayedCommitWaiters += 1;
            }
            if (delayedCommitContext == ctx) {
                // This thread's previous transaction is still pending: it simply goes on.
                delayedCommitContext = nullptr;
                ctx->state.takeBack();
                nat8 waited = (dbOsEnv::current()->monotonicMillis() - delayedCommitWaitStart) / 1000;
                currentCommitDelay = waited >= currentCommitDelay ? 0
                                     : currentCommitDelay - (unsigned)waited;
                delayedCommitNow.signal();
            } else {
                beingCommitted = ctx->state.handedOver();
            }
        }
        if (beingCommitted) {
            // The delayed-commit thread is committing this thread's previous transaction
            // with this very context (its locks and thread id): wait until it is done.
            dbCriticalSection done(delayedCommitRunning);
        }
    }

    if (accessType != dbConcurrentUpdate || type == dbCommitLock) {
        if (type != dbSharedLock) {
            if (!ctx->state.holdsExclusive()) {
                dbAssert(isWritable());
                acquireExclusive(ctx);
            } else if (m->exclusiveOwner != ctx->threadId) {
                reportError(LockRevoked, "Lock is revoked by some other client");
            }
        } else if (!ctx->state.holdsReadOrWrite()) {
            acquireShared(ctx);
        }
    } else if (!ctx->state.holdsConcurrent()) {
        acquireConcurrent(ctx);
    }
    if (type == dbCommitLock) {
        return true;
    }
    if (commitDelay != 0) {
        dbCriticalSection cs(delayedCommitMutex);
        dbMonitorSection section(*shared);
        m->delayedCommitWaiters -= 1;
    }

    dbMonitorSection section(*shared);
    followPublished();
    followStop();
    if (!followMapping(ctx, section)) {
        return false;
    }
    refreshIndex();
    if (ctx->state.holdsExclusive() && lastSeenCommit != m->commitCounter) {
        // Other processes committed: what this process knew of free space is stale,
        // and so are the bitmap changes of a transaction it precommitted, which has
        // ended (their commit carried it, or a rollback undid it).
        forgetFreeSpace();
        forgetBitmapChanges();
        modified = false;
        lastSeenCommit = m->commitCounter;
    }
    if (ctx->state.holdsExclusive() && !heldExclusive) {
        changedUnderLock = false;
        if (savepoints && modified && m->precommitted != 0) {
            beginSavepoint(ctx);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Dirty index pages
// ---------------------------------------------------------------------------

void dbDatabase::markIndexPageDirty(oid_t oid) {
    if (savepoint.active) {
        saveIndexPage(oid);
    }
    monitor()->dirtyIndexPages[oid >> 15] |= 1u << ((oid >> dbHandlesPerPageBits) & 31);
    markWritten(currIndex + oid, sizeof(offs_t));
}

bool dbDatabase::pageIsDirty(size_t page) const {
    return (monitor()->dirtyIndexPages[page >> 5] >> (page & 31)) & 1;
}

std::vector<nat4> dbDatabase::dirtyPagesBelow(size_t pages) const {
    const nat4* words = monitor()->dirtyIndexPages;
    size_t wordCount = std::min((pages + 31) / 32, sizeof monitor()->dirtyIndexPages / sizeof words[0]);
    std::vector<nat4> dirty;
    for (size_t w = 0; w < wordCount; w++) {
        for (nat4 bits = words[w]; bits != 0; bits &= bits - 1) {
            size_t page = w * 32 + (size_t)__builtin_ctz(bits);
            if (page < pages) {
                dirty.push_back((nat4)page);
            }
        }
    }
    return dirty;
}

void dbDatabase::clearDirtyPages(bool whole) {
    // Only pages of oids below the used counts are ever marked: a commit clears the
    // few words that cover them rather than the whole 512 KiB bitmap. Clearing too
    // little could only leave a mark standing, which makes a later commit copy an
    // unchanged page; it never loses a change.
    size_t words = sizeof monitor()->dirtyIndexPages / sizeof monitor()->dirtyIndexPages[0];
    if (!whole) {
        size_t used = std::max({currIndexSize, (size_t)(nat4)header->root[0].indexUsed,
                                (size_t)(nat4)header->root[1].indexUsed});
        words = std::min(words, used / (32 * dbHandlesPerPage) + 1);
    }
    std::memset(monitor()->dirtyIndexPages, 0, words * sizeof monitor()->dirtyIndexPages[0]);
}

// Copies the dirty pages of the first `count` entries from src to dst, and always
// the last partial page.
void dbDatabase::copyDirtyPages(offs_t* dst, const offs_t* src, size_t count, bool clear) {
    size_t fullPages = count / dbHandlesPerPage;
    for (size_t p : dirtyPagesBelow(fullPages)) {
        std::memcpy(dst + p * dbHandlesPerPage, src + p * dbHandlesPerPage, dbHandlesPerPage * sizeof(offs_t));
        markWritten(dst + p * dbHandlesPerPage, dbHandlesPerPage * sizeof(offs_t));
    }
    size_t tail = fullPages * dbHandlesPerPage;
    if (tail < count) {
        std::memcpy(dst + tail, src + tail, (count - tail) * sizeof(offs_t));
        markWritten(dst + tail, (count - tail) * sizeof(offs_t));
    }
    if (clear) {
        clearDirtyPages();
    }
}

offs_t dbDatabase::objectSize(offs_t entry) const {
    offs_t kind = entry & dbFlagsMask;
    if (kind != dbRecordKind) {
        return dbInternalObjectSize[kind];
    }
    return (offs_t)((dbRecord*)(baseAddr + (entry & ~dbFlagsMask)))->size;
}

// Frees the committed versions of every object that the transaction replaced or
// deleted (their bitmap pages were made private when that happened).
void dbDatabase::freeReplacedVersions(int c, int w) {
    const offs_t* committed = index[c];
    const offs_t* working = index[w];
    size_t fullPages = committedIndexSize / dbHandlesPerPage;
    auto release = [&](size_t oid) {
        offs_t old = committed[oid];
        if (!(old & dbFreeHandleFlag)) {
            free(old & ~dbFlagsMask, objectSize(old));
        }
    };
    for (size_t p : dirtyPagesBelow(fullPages)) {
        dbForEachDifference(committed, working, p * dbHandlesPerPage, (p + 1) * dbHandlesPerPage, release);
    }
    dbForEachDifference(committed, working, fullPages * dbHandlesPerPage, committedIndexSize, release);
}

// ---------------------------------------------------------------------------
// Commit, precommit, rollback
// ---------------------------------------------------------------------------

// Inside the monitor: this process made changes that the context's commit or
// rollback ends: it holds the lock they were made under, or they were precommitted
// and nobody has committed since.
bool dbDatabase::changesToEnd(const dbDatabaseThreadContext* ctx) const {
    const dbSharedMonitor* m = monitor();
    return modified && (m->precommitted || ctx->state.holdsExclusive() || ctx->state.holdsConcurrent()
                        || m->commitCounter == ctx->precommitId);
}

void dbDatabase::commit() {
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx == nullptr || ctx->state.handedOver() || !opened) {
        return;
    }
    dbSharedMonitor* m = monitor();
    if (ctx->state.holdsExclusive() && m->exclusiveOwner != ctx->threadId) {
        reportError(LockRevoked, "Lock is revoked by some other client");
    }
    bool something;
    {
        dbMonitorSection section(*shared);
        something = !m->commitInProgress && changesToEnd(ctx);
    }
    if (!something) {
        if (ctx->state.holdsAny()) {
            releaseLocks(ctx);
        }
        return;
    }
    if (!ctx->state.holdsExclusive()) {
        startTransaction(ctx->state.holdsConcurrent() ? dbCommitLock : dbExclusiveLock);
    }
    if (savepoint.active && savepoint.owner == ctx) {    // the exclusive lock is held here
        // The commit takes everything pending, the precommitted work included.
        releaseSavepoint();
    }
    if (commitDelay != 0 && delayedCommitThread.isRunning()) {
        dbCriticalSection cs(delayedCommitMutex);
        delayedCommitContext = ctx;
        ctx->state.handOver();
        delayedCommitStart.signal();
        return;
    }
    commitNow(ctx);
}

// Commits the calling thread's transaction, which holds the exclusive lock, in phases
// (c = the committed root, w = the working root that the switch makes the committed
// one). A failed flush leaves the transaction uncommitted, its lock held (C5), and
// reports error class 5; the caller rolls back.
void dbDatabase::commitNow(dbDatabaseThreadContext* ctx) {
    if (int rc = flushesSettled(); rc != 0 || stopError != 0) {
        // The last commit's flushes failed after the lock went on: this transaction
        // began on a state that may not be in the file. It fails too, and its rollback
        // gives the view up (publishChanges).
        reportError(FileError, "Failed to flush database file", rc != 0 ? rc : stopError.load());
        return;
    }
    int c = header->curr;
    int w = 1 - c;
    reserveNextWorkingIndex(c, w);
    bool rebuild = enterCommit(w);
    std::vector<nat4> clearedWaiting = freeBeforeSwitch(c, w, rebuild);
    if (overlappedCommits && accessType != dbConcurrentUpdate) {
        bool lend;
        {
            dbMonitorSection section(*shared);
            lend = monitor()->backupsInProgress == 0;
            if (lend) {
                lending = true;
                lend = handsOverWithinOpener(ctx) || mayLend(ctx);
                lending = lend;
            }
        }
        if (lend) {
            commitOverlapped(ctx, c, w, rebuild, clearedWaiting);
            return;
        }
    }
    if (!flushAndSwitch(c, w)) {
        return;
    }
    prepareNextWorkingRoot(c, w);
    settleBitmap(rebuild, clearedWaiting);
    publishCommit(w);
    releaseLocks(ctx);
}

// Keeps C2 across the switch: root c becomes the working root and takes root w's
// shadow area as its index, so when the working index outgrew the committed one that
// area must have the new capacity. Root c's old index area is freed; its bits stay
// marked until the switch is on disk (A2).
void dbDatabase::reserveNextWorkingIndex(int c, int w) {
    dbIndexRoot* roots = header->root;
    if (roots[c].indexSize < roots[w].indexSize) {
        offs_t area = allocate((offs_t)roots[w].indexSize * sizeof(offs_t));
        roots[w].shadowIndex = (int4)area;
        roots[w].shadowIndexSize = roots[w].indexSize;
        free((offs_t)roots[c].index, (offs_t)roots[c].indexSize * sizeof(offs_t));
    }
}

// Under the monitor: the commit is in progress, and with the concurrent-update access
// type the monitor names the new root already. Returns whether another opener made some
// of the uncommitted bitmap changes (A2): the bitmap is then made anew after the switch.
bool dbDatabase::enterCommit(int w) {
    dbSharedMonitor* m = monitor();
    // Readers of other openers take up the new root as soon as the monitor names it,
    // before the first flush: it must be in the file by then.
    bool published = accessType != dbConcurrentUpdate || publishChanges() == 0;
    dbMonitorSection section(*shared);
    if (!published) {
        m->needRecovery = 1;
        section.unlock();
        reportError(FileError, "Failed to write database file");
    }
    m->commitInProgress = 1;
    if (accessType == dbConcurrentUpdate) {
        m->currentRoot = w;
    }
    return bitmapChangedElsewhere();
}

// Frees the committed versions that the transaction replaced, found through the dirty
// index pages alone (C3); their bits stay marked until the switch is on disk (A2, F3).
// Waiting places on bitmap pages that this commit writes anyway are cleared with them
// (A4); their list entries are returned. Counts the pages the flushes will write.
std::vector<nat4> dbDatabase::freeBeforeSwitch(int c, int w, bool rebuild) {
    freeReplacedVersions(c, w);
    std::vector<nat4> clearedWaiting;
    if (!rebuild) {
        clearedWaiting = clearWaitingOnChangedPages();
    }
    if (pageCounting) {
        countCommitPages(c, w);
    }
    return clearedWaiting;
}

// C4 and F5: everything the new state needs is flushed, then header.curr switches to w
// and is flushed; that switch is the commit. The first flush leaves out the header page:
// the working root's fields in it matter only once the switch names that root, and both
// go to disk with the second flush, in the page's first sector, so the page is written
// once. False when a flush failed: the old root stays committed, the monitor is put
// back, and the failure is reported (error class 5); the lock stays held (C5).
bool dbDatabase::flushAndSwitch(int c, int w) {
    dbOsEnv* env = dbOsEnv::current();
    int rc = syncFile(dbPageSize, (size_t)(nat4)header->size, c);
    if (rc == 0) {
        betweenFlushes();
        header->curr = w;
        env->crashPoint(crashAfterSwitch);
        rc = file().flush(dbPageSize);
        if (rc != 0) {
            // Whether the switch reached the file, or the disk, nobody can tell (C10).
            header->curr = c;
            stopChanges(rc, c);
        }
    }
    if (rc != 0) {
        commitFailed(c, rc);
        return false;
    }
    env->crashPoint(crashAfterCommit);
    return true;
}

// After a commit's first flush, before its switch: a backup that copies the file ends
// first, so that it never copies a switch without what the switch names.
void dbDatabase::betweenFlushes() {
    dbOsEnv::current()->crashPoint(crashAfterFirstFlush);
    dbSharedMonitor* m = monitor();
    dbMonitorSection section(*shared);
    while (m->backupsInProgress > 0) {
        shared->wait(&m->backupCond, 1000);
    }
}

// The new state may not be on disk: the transaction fails and keeps its lock; the
// caller rolls back. Never retried as if the flush had worked.
void dbDatabase::commitFailed(int c, int rc) {
    {
        dbMonitorSection section(*shared);
        monitor()->commitInProgress = 0;
        if (accessType == dbConcurrentUpdate) {
            monitor()->currentRoot = c;
        }
    }
    reportError(FileError, "Failed to flush database file", rc);
}

// C4 and C8 for a commit that another writer of this opener may take the lock from
// while it flushes: the new state is written (not yet flushed) and switched to in
// memory, with the header page kept aside as the switch must write it; the lock goes
// to a writer of this opener waiting next, or stays with the opener for the next one
// to come (lent), and the flushes and the switch follow as flushAndSwitch makes them,
// without the lock. A lock still lent once they are done is let go as any writer's
// release lets it go. Should the lock not be lent after all (another opener's writer
// or a reader came to wait meanwhile), the flushes are made before it is let go.
// Durable on return, or the failure reported with no lock held.
void dbDatabase::commitOverlapped(dbDatabaseThreadContext* ctx, int c, int w, bool rebuild,
                                  const std::vector<nat4>& clearedWaiting) {
    size_t size = (size_t)(nat4)header->size;
    int rc = file().publish(dbPageSize, size);
    if (rc != 0) {
        {
            dbMonitorSection section(*shared);
            lending = false;
        }
        commitFailed(c, rc);
        return;
    }
    header->curr = w;
    std::vector<byte> headerImage(baseAddr, baseAddr + dbPageSize);
    {
        std::lock_guard<std::mutex> guard(inFlightMutex);
        flushesInFlight = true;
    }
    prepareNextWorkingRoot(c, w);
    settleBitmap(rebuild, clearedWaiting);
    publishCommit(w);
    bool released = releaseLocks(ctx, true);
    rc = flushInFlight(size, headerImage, c);
    bool takeBack;
    {
        dbMonitorSection section(*shared);
        lending = false;
        takeBack = parked;
        if (parked) {
            parked = false;
            monitor()->exclusiveOwner = ctx->threadId;
            ctx->state.takeExclusive();
        }
    }
    {
        std::lock_guard<std::mutex> guard(inFlightMutex);
        flushesInFlight = false;
    }
    inFlightDone.notify_all();
    if (takeBack || !released) {
        // After failed flushes its release gives this opener's view up (publishChanges).
        releaseLocks(ctx);
    }
    if (rc != 0) {
        reportError(FileError, "Failed to flush database file", rc);
    }
}

// The flushes of an overlapped commit, as flushAndSwitch makes them: what the new
// state needs, then the switch, from the header page kept aside at the switch.
// Another thread of this opener may hold the lock meanwhile; nothing it changes
// reaches the file before these are done (flushesSettled). A failure stops the
// database (C10), with root c as the one the disk may still name.
int dbDatabase::flushInFlight(size_t size, const std::vector<byte>& headerImage, int c) {
    dbOsEnv* env = dbOsEnv::current();
    dbMappedFile& f = file();
    int rc = env->flush(f.fd, nullptr, dbPageSize, size);
    if (rc == 0) {
        betweenFlushes();
        env->crashPoint(crashAfterSwitch);
        rc = env->writeAt(f.fd, headerImage.data(), dbPageSize, 0);
        if (rc == 0) {
            rc = env->flush(f.fd, nullptr, 0, dbPageSize);
        }
    }
    if (rc != 0) {
        stopChanges(rc, c);
        inFlightFailure = rc;
    } else {
        env->crashPoint(crashAfterCommit);
    }
    return rc;
}

// Makes root c, the old committed root, the next working root: a copy of the new
// committed index (C1) in the new committed root's shadow area (C2), with the dirty
// marks cleared once their pages are copied (C3).
void dbDatabase::prepareNextWorkingRoot(int c, int w) {
    dbIndexRoot* roots = header->root;
    roots[c].indexUsed = (int4)currIndexSize;
    roots[c].freeList = roots[w].freeList;
    if (roots[c].indexSize == roots[w].indexSize) {
        copyDirtyPages(index[c], index[w], currIndexSize, true);
    } else {
        roots[c].index = roots[w].shadowIndex;
        roots[c].indexSize = roots[w].shadowIndexSize;
        roots[c].shadowIndex = roots[w].index;
        roots[c].shadowIndexSize = roots[w].indexSize;
        std::memcpy(baseAddr + roots[c].index, index[w], currIndexSize * sizeof(offs_t));
        markWritten(baseAddr + roots[c].index, currIndexSize * sizeof(offs_t));
        clearDirtyPages();
    }
    index[0] = (offs_t*)(baseAddr + roots[0].index);
    index[1] = (offs_t*)(baseAddr + roots[1].index);
}

// The switch is on disk: what the transaction released may be cleared now (A2), the
// places cleared before the switch leave the waiting list and the transaction's own
// join it (A4). When another opener made some of the changes, the released places are
// not all known here, so the bitmap is made anew from the state just committed (F3).
void dbDatabase::settleBitmap(bool rebuild, const std::vector<nat4>& clearedWaiting) {
    if (rebuild) {
        rebuildBitmap();
    } else {
        settleReleasedPlaces(clearedWaiting);
    }
    forgetBitmapChanges();
    monitor()->bitmapChangedBy = 0;
}

// Under the monitor: nothing is pending any more (no precommitted work either), the
// monitor names root w as committed, and the raised commit counter tells every
// opener that the committed state changed.
void dbDatabase::publishCommit(int w) {
    dbSharedMonitor* m = monitor();
    if (savepoints && m->precommitted != 0) {
        followCommitInOwners(m->precommitted, m->commitCounter + 1, w);
    }
    dbMonitorSection section(*shared);
    modified = false;
    m->precommitted = 0;
    m->commitInProgress = 0;
    if (accessType != dbConcurrentUpdate) {
        m->currentRoot = w;
    }
    m->commitCounter += 1;
    lastSeenCommit = m->commitCounter;
    // The flushes wrote to the file: other openers drop their copies of its pages before
    // they next read, even should this opener die before a release of its own says so
    // (the lock may go on to another writer of this opener first).
    notePublished();
}

// The changes stay in the working index and the bitmap pages, where every opener's
// next lock sees them, until a commit of any opener carries them or a rollback undoes
// them. The monitor counts the precommits since the last commit or rollback: while the
// count is above 0 no close marks the file clean (its working root no longer mirrors
// the committed one), and it tells the other openers' owner maps that what a lock
// shows has changed although the commit counter has not. It is raised only by the
// writer, so it never changes under another thread's lock.
void dbDatabase::precommit() {
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx == nullptr || !opened) {
        return;
    }
    dbAssert(accessType != dbConcurrentUpdate);
    if (ctx->state.holdsReadOrWrite()) {
        // With savepoints every change under this lock went through markModified (an
        // object there before the lock is always copied first), so a lock that changed
        // nothing adds no step.
        bool changes = ctx->state.holdsExclusive() && (savepoints ? changedUnderLock : modified.load());
        if (ctx->state.holdsExclusive() && savepoint.active && savepoint.owner == ctx) {
            releaseSavepoint();
        }
        nat4 precommits;
        {
            dbMonitorSection section(*shared);
            ctx->precommitId = monitor()->commitCounter;
            if (changes) {
                monitor()->precommitted += 1;
            }
            precommits = monitor()->precommitted;
        }
        if (changes) {
            if (savepoints) {
                // The owner map keeps what this lock changed as a step of its own.
                followPrecommitInOwners(ctx, precommits);
            } else {
                // This process's owner map took the changes for a transaction that a
                // commit or rollback of its own ends; whoever ends them now, it is made
                // anew.
                forgetRecordOwners();
            }
        }
        changedUnderLock = false;
        releaseLocks(ctx);
    }
}

nat4 dbDatabase::precommitCount() const {
    return (nat4)__atomic_load_n(&monitor()->precommitted, __ATOMIC_ACQUIRE);
}

void dbDatabase::rollback() {
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx == nullptr || !opened) {
        return;
    }
    // The savepoint belongs to the exclusive lock's holder: nobody else reads it.
    if (ctx->state.holdsExclusive() && savepoint.active && savepoint.owner == ctx) {
        rollbackToSavepoint();
        releaseLocks(ctx);
        return;
    }
    if (savepoints && !ctx->state.holdsExclusive()) {
        // Pending work is other transactions' (this thread's own was precommitted or
        // committed): the next commit takes it.
        if (ctx->state.holdsAny()) {
            releaseLocks(ctx);
        }
        return;
    }
    rollbackEverything(ctx);
}

// Undoes every change since the last commit, precommitted work included.
void dbDatabase::rollbackEverything(dbDatabaseThreadContext* ctx) {
    dbSharedMonitor* m = monitor();
    bool something;
    {
        dbMonitorSection section(*shared);
        something = changesToEnd(ctx);
    }
    if (something) {
        if (!ctx->state.holdsExclusive()) {
            startTransaction(ctx->state.holdsConcurrent() ? dbCommitLock : dbExclusiveLock);
        }
        dropSavepoint();
        int c = header->curr;
        int w = 1 - c;
        dbIndexRoot* roots = header->root;
        bool rebuild;
        {
            dbMonitorSection section(*shared);
            rebuild = bitmapChangedElsewhere();
        }
        forgetFreeSpace(true);
        offs_t* committed = (offs_t*)(baseAddr + roots[c].index);
        offs_t* shadow = (offs_t*)(baseAddr + roots[c].shadowIndex);
        size_t count = (size_t)roots[c].indexUsed;
        if (roots[w].index == roots[c].shadowIndex) {
            copyDirtyPages(shadow, committed, count, false);
        } else {
            std::memcpy(shadow, committed, count * sizeof(offs_t));
            markWritten(shadow, count * sizeof(offs_t));
        }
        roots[w] = mirroredRoot(roots[c]);
        clearDirtyPages();
        index[0] = (offs_t*)(baseAddr + roots[0].index);
        index[1] = (offs_t*)(baseAddr + roots[1].index);
        currIndex = index[w];
        currIndexSize = committedIndexSize = count;
        undoBitmapChanges(rebuild);
        {
            dbMonitorSection section(*shared);
            modified = false;
            m->precommitted = 0;
            m->commitCounter += 1;
            lastSeenCommit = m->commitCounter;
            noteDropped();
        }
        restoreTailLinks();
    }
    if (ctx->state.holdsAny()) {
        releaseLocks(ctx);
    }
}

// ---------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------

// Rebuilds the working root from the committed one: used for a file left dirty and
// after a writer died. Runs inside the monitor lock or during the initialiser's open;
// raises the commit counter and the mapping version, as a commit and a growth do.
void dbDatabase::recover() {
    dbMappedFile& f = file();
    nat8 real = f.realSize();
    if (real > f.mappedSize && real <= dbMaxFileSize) {
        f.extend((size_t)real);
    }
    int c = header->curr;
    int w = 1 - c;
    dbIndexRoot* roots = header->root;
    header->size = (int4)std::min<nat8>(real, f.mappedSize);
    roots[w] = mirroredRoot(roots[c]);
    offs_t* committed = (offs_t*)(baseAddr + roots[c].index);
    offs_t* working = (offs_t*)(baseAddr + roots[w].index);
    size_t count = (size_t)roots[c].indexUsed;
    for (size_t i = 0; i < count; i++) {
        if (working[i] != committed[i]) {
            working[i] = committed[i];
            markWritten(working + i, sizeof(offs_t));
        }
    }
    clearDirtyPages(true);
    dbSharedMonitor* m = monitor();
    m->currentRoot = c;
    m->precommitted = 0;
    m->commitInProgress = 0;
    noteDropped();
    // Every other process sees a recovery as it sees a commit. The committed state
    // may have changed under them (a writer that died after its root switch had not
    // raised the counter yet), so what they keep per process (owner maps, free space)
    // is stale; and the file may have grown (a writer that died inside file growth
    // had not raised the mapping version yet), so their mappings may be short.
    m->commitCounter += 1;
    lastSeenCommit = m->commitCounter;
    m->mappingVersion += 1;
    mappedVersion = m->mappingVersion;
    modified = false;
    index[0] = (offs_t*)(baseAddr + roots[0].index);
    index[1] = (offs_t*)(baseAddr + roots[1].index);
    currIndex = index[w];
    currIndexSize = committedIndexSize = count;
    // A dead writer's bitmap changes and the places waiting for release (kept in the
    // monitor, or lost with the processes) leave marks that nothing uses.
    rebuildBitmap();
    forgetBitmapChanges();
    m->bitmapChangedBy = 0;
    restoreTailLinks();
}

// Appending a record writes the previous last record's next link in place; after a
// rollback or a recovery the last record of each table must end its chain again.
void dbDatabase::restoreTailLinks() {
    endTailLinks((offs_t*)(baseAddr + header->root[header->curr].index),
                 (size_t)(nat4)header->root[header->curr].indexUsed);
}

void dbDatabase::endTailLinks(const offs_t* committed, size_t count) {
    if (count <= (size_t)dbMetaTableId) {
        return;
    }
    size_t size = (size_t)(nat4)header->size;
    auto record = [&](oid_t oid) -> dbRecord* {
        if (oid == 0 || oid >= count) {
            return nullptr;
        }
        offs_t pos = committed[oid];
        if ((pos & (dbFreeHandleFlag | dbFlagsMask)) != 0 || pos == 0
            || (size_t)pos + sizeof(dbTable) > size) {
            return nullptr;
        }
        return (dbRecord*)(baseAddr + pos);
    };
    dbTable* meta = (dbTable*)record(dbMetaTableId);
    if (meta == nullptr) {
        return;
    }
    auto fixTail = [&](const dbTable* t) {
        dbRecord* last = record((oid_t)t->lastRow);
        if (last != nullptr && last->next != 0) {
            last->next = 0;
            markWritten(&last->next, sizeof last->next);
        }
    };
    fixTail(meta);
    oid_t oid = (oid_t)meta->firstRow;
    for (size_t steps = 0; oid != 0 && steps < count; steps++) {
        dbTable* t = (dbTable*)record(oid);
        if (t == nullptr) {
            break;
        }
        fixTail(t);
        oid = (oid_t)t->next;
    }
}

// ---------------------------------------------------------------------------
// Delayed commit
// ---------------------------------------------------------------------------

void dbDatabase::delayedCommitProc(void* arg) { static_cast<dbDatabase*>(arg)->delayedCommit(); }

// Close stops the delayed-commit thread, but only once it has no transaction in hand:
// one handed over while it was committing the last is committed first, not lost.
bool dbDatabase::stopWithNothingPending() {
    dbCriticalSection cs(delayedCommitMutex);
    return stopDelayedCommitThread && delayedCommitContext == nullptr;
}

void dbDatabase::delayedCommit() {
    while (true) {
        delayedCommitStart.wait(dbWaitForever - 1);
        delayedCommitStart.reset();
        if (stopWithNothingPending()) {
            return;
        }
        bool nobodyEntering;
        {
            dbMonitorSection section(*shared);
            nobodyEntering = monitor()->delayedCommitWaiters == 0;
        }
        unsigned delay = 0;
        {
            dbCriticalSection cs(delayedCommitMutex);
            if (nobodyEntering && !stopDelayedCommitThread) {
                delayedCommitWaitStart = dbOsEnv::current()->monotonicMillis();
                delay = currentCommitDelay;
            }
        }
        if (delay != 0) {
            delayedCommitNow.wait(delay * 1000);
        }
        delayedCommitNow.reset();
        dbDatabaseThreadContext* ctx;
        bool remove = false;
        {
            dbCriticalSection running(delayedCommitRunning);
            {
                dbCriticalSection cs(delayedCommitMutex);
                ctx = delayedCommitContext;
                delayedCommitContext = nullptr;
                currentCommitDelay = commitDelay;
            }
            if (ctx != nullptr) {
                threadContext.set(ctx);
                nat4 owner = ctx->threadId;
                {
                    dbMonitorSection section(*shared);
                    ctx->threadId = dbThread::getCurrentThreadId();
                    monitor()->exclusiveOwner = ctx->threadId;
                }
                try {
                    commitNow(ctx);
                } catch (dbException&) {
                    rollback();
                }
                threadContext.set(nullptr);
                ctx->threadId = owner;
                dbCriticalSection cs(delayedCommitMutex);
                remove = ctx->state.giveBack();
            }
        }
        if (remove) {
            destroyContext(ctx);
        }
        if (ctx != nullptr) {
            dbOsEnv::current()->crashPoint(crashAfterDelayedCommit);
        }
        if (stopWithNothingPending()) {
            return;
        }
    }
}
