// The engine's only door to the operating system.
//
// Every file, mapping, flush, lock, shared-memory and clock call of the engine goes
// through dbOsEnv, so that tests can install an environment that injects I/O errors,
// ends the process at named crash points or simulates a power loss. Nothing else in
// engine/ calls these system services directly.
#pragma once

#include "engine/stdtp.h"

#include <atomic>
#include <pthread.h>
#include <string>
#include <vector>
#include <sys/types.h>

class dbOsEnv {
  public:
    virtual ~dbOsEnv() = default;

    // Files. Functions returning int give 0 on success or an errno value.
    virtual int openFile(const char* path, bool writable, bool create, int* fd);
    virtual void closeFile(int fd);
    virtual int fileSize(int fd, nat8* size);
    virtual int fileIdentity(int fd, nat8* device, nat8* inode);
    // Grows the file to newSize with real blocks (posix_fallocate), so that a full
    // disk is an error here and never a SIGBUS on a later write through the mapping,
    // and writes zeros over the new part, so that later commits' writes there change
    // no allocation metadata.
    virtual int growFile(int fd, nat8 oldSize, nat8 newSize);
    virtual int touchFile(int fd);          // sets the last-write time to now

    // Mappings. reserve() takes an address range with no access; mapFile() maps a
    // part of a file over it at a fixed address, privately: what this process writes
    // there stays its own until it is written to the file (writeAt) and the page is
    // handed back to the file (dropPrivatePages).
    virtual void* reserve(size_t size);
    virtual void release(void* addr, size_t size);
    virtual int mapFile(void* addr, size_t size, int fd, nat8 offset, bool writable);
    // Reads [0, size) of the file into the page cache a page at a time (one folio
    // each, as mapFile's faults make them), in large reads; with dropFirst, what the
    // cache held of the file is dropped first (pages another reader read ahead into
    // large folios). Only a hint: errors are ignored.
    virtual void cacheFile(int fd, nat8 size, bool dropFirst);
    // Changes the access of a mapped range.
    virtual int protect(void* addr, size_t size, bool writable);
    // Writes size bytes at offset of the file (the whole of them, or an errno value).
    virtual int writeAt(int fd, const void* data, size_t size, nat8 offset);
    // Drops this process's own copies of the pages of a mapped range: they show the
    // file again.
    virtual int dropPrivatePages(void* addr, size_t size);
    // Makes what was written to the file at fd durable with the file's size and
    // allocation (fdatasync). [from, to) of the mapping at base is the part the engine
    // meant to make durable, all of it written to the file before the call (tests that
    // simulate the disk look at it).
    virtual int flush(int fd, void* base, size_t from, size_t to);

    // Open-file-description locks on single bytes of a file (dropped by the kernel
    // when the descriptor is closed or its process dies).
    enum LockType { Unlock, Shared, Exclusive };
    virtual int lockByte(int fd, nat8 byte, LockType type, bool wait);
    // True when another open file description holds a lock on the byte.
    virtual bool isByteLocked(int fd, nat8 byte);

    // Named shared memory.
    virtual void* openSharedMemory(const char* name, size_t size, bool create, int* err);
    // Maps an existing segment read-only, to look at it from outside.
    virtual const void* viewSharedMemory(const char* name, size_t size, int* err);
    virtual void closeSharedMemory(void* addr, size_t size);
    virtual void removeSharedMemory(const char* name);

    virtual nat8 monotonicMillis();
    virtual int processId();

    // Called at the named points of commit and recovery; the default does nothing.
    // Tests end the process here to simulate a crash.
    virtual void crashPoint(const char* name);

    // The environment in force; tests install their own (null restores the default).
    static dbOsEnv* current();
    static void install(dbOsEnv* env);
};

// The database file and its mapping. The address range for the largest file is
// reserved once, so the mapping never moves while the file grows.
class dbMappedFile {
  public:
    dbMappedFile() = default;
    ~dbMappedFile() { close(); }
    dbMappedFile(const dbMappedFile&) = delete;
    dbMappedFile& operator=(const dbMappedFile&) = delete;

    int open(const char* path, bool writable, bool create);
    // Maps [0, size) of the file, growing the file first when it is shorter, and
    // reads it into the page cache (dbOsEnv::cacheFile; `alone`: nobody else has the
    // file open, so what the cache held of it may be dropped first).
    int map(size_t size, bool alone = false);
    // Grows the file and the mapping in place to newSize (never shrinks).
    int extend(size_t newSize);
    int flush() { return flush(mappedSize); }
    // Opens the mapping of a read-only opener for writing while it repairs what a
    // dead writer left (and closes it again).
    int allowWrites(bool allow);
    int flush(size_t size) { return flush(0, size); }
    // Makes [from, to) durable (within the mapping): publishes it, then syncs the file.
    // When `syncFailed` is given, it tells whether the sync failed (rather than a write).
    int flush(size_t from, size_t to, bool* syncFailed = nullptr);
    // After a flush failed: nothing more is written to the file (publish, flush and
    // growth return the error), and the private copies of pages are kept whoever else
    // writes (dropOwnPages does nothing), since the file's pages can no longer be trusted
    // to show what the disk holds. dropAllPrivate still drops them.
    void stopWrites(int error) { stopped = error; }
    // The mapping is private: a writer's changes reach the file, and so every other
    // opener, only through publish. markWritten notes the pages that this process
    // changed; publish writes those in [from, to) to the file. A published page stays
    // this process's own copy (equal to the file) until dropOwnPages, which the engine
    // calls before it reads once another opener has written, and which publish calls
    // itself when the copies grow many. Writing a page through the mapping without
    // marking it is a fault of the engine: its change would never reach the file
    // (KESTO_CHECK_PUBLISH=1 makes every publish of the whole mapping look for such
    // pages and abort).
    void markWritten(size_t pos, size_t size);
    int  publish(size_t from, size_t to);
    void dropOwnPages();
    // Forgets the marks and drops every private page: the mapping shows the file.
    void dropAllPrivate();
    nat8 realSize();
    void close();

    byte*  base = nullptr;
    size_t mappedSize = 0;
    int    fd = -1;
    bool   writable = false;
    nat8   device = 0;
    nat8   inode = 0;

  private:
    struct PageSet {
        std::vector<nat4> list;
        std::vector<nat8> bits;           // the same pages, one bit each
        bool add(size_t page);            // false when it was there
        bool has(size_t page) const;
        void clear();
    };
    // Published copies kept beyond this many are dropped (256 MiB). Reads of the kept
    // copies cost no more than reads of the file's pages (a bulk load's lookups ran 25
    // to 40% slower through the file's pages once its copies of 256 MiB were dropped).
    static constexpr size_t ownPagesLimit = 65536;
    void checkPrivatePagesKnown();
    void checkOwnPagesUnchanged();
    size_t  reserved = 0;
    std::atomic<int> stopped{0};
    std::string filePath;                 // as opened, made absolute
    int     readFaultSlot = -1;           // its entry among the mapped files (dbCatchReadFaults)
    PageSet writtenPages;                 // marked, not yet published
    PageSet ownPages;                     // published, still private copies
};

// ---------------------------------------------------------------------------
// A read of a mapped file that the disk fails.
//
// A page of a mapping that the kernel cannot read in (the disk failed the read, or the
// file was cut shorter under the mapping) raises SIGBUS in the thread that touched it,
// and the process ends without a word. A program that wants it said installs the
// handler once with dbCatchReadFaults. A SIGBUS at an address of a mapped database
// file then makes every mapped file refuse any further write (dbMappedFile::stopWrites),
// writes the line prepared for that file to the error stream, and ends the process at
// once with dbReadFaultExitStatus: no destructor, no commit, nothing more written to
// the file. Any other SIGBUS goes on to the handler that was in place before (the
// default one, or a sanitizer's).
//
// A signal handler may only do async-signal-safe work, so each file's line is made when
// the file is mapped (with the report in force then; installing a report makes the
// lines of the files mapped already again), and the handler only copies it out.
// ---------------------------------------------------------------------------

constexpr int dbReadFaultExitStatus = 74;   // EX_IOERR of sysexits.h: an I/O error on a file

struct dbReadFaultReport {
    // The line for the file at `path` (without the line end), as the program says it.
    // None: an English line of the engine.
    std::string (*line)(const std::string& path) = nullptr;
    // Writes what goes in front of each line (the program's time stamp, say) into
    // `buffer` and returns its length. Runs in the signal handler: async-signal-safe
    // work only. None: nothing in front.
    size_t (*prefix)(char* buffer, size_t size) = nullptr;
};

// Installs the SIGBUS handler (the first call) and the report. False when the handler
// could not be installed.
bool dbCatchReadFaults(const dbReadFaultReport& report);
// The line that a read fault of the file at `path` writes now (without the prefix).
std::string dbReadFaultLine(const std::string& path);

// The name of the monitor segment of the database file with this identity.
std::string dbMonitorSegmentName(nat8 device, nat8 inode);

// Removes the monitor segments of the database files in a folder that is about to be
// deleted, and whose databases nobody uses any more (the caller's promise): a process
// that ended without closing its database, such as a test's crashed child, leaves its
// segment behind, and once the file is gone no later open would remove it.
void dbRemoveMonitorSegments(const std::string& folder);

// ---------------------------------------------------------------------------
// The shared monitor: lock counters and the dirty-index-page bitmap of one database
// file, in a shared-memory segment named after the file's identity (device and
// inode), never after the bare database name, so two databases called alike in
// different folders share nothing.
//
// Every opener (a dbDatabase that has the file open) owns a slot. The slot records
// what that opener's threads hold or wait for, and a lock on the slot's byte of the
// database file proves that the opener is alive: the kernel drops it when the
// process dies. What a dead opener held is taken back only then, never because a
// holder is slow.
// ---------------------------------------------------------------------------

constexpr int    dbMaxOpeners = 1024;
constexpr int    dbMaxQueuedWriters = 1024;        // writers waiting in line, all openers
constexpr size_t dbDirtyPageBitmapSize = 524288;   // one bit per 1024 index entries
// Segments of another build are told apart by their size or, where a build changed
// only what a field means or filled the tail's padding, by this number.
constexpr nat4   dbMonitorMagic = 0x4B4D4F35;      // "KMO5"

struct dbOpenerSlot {
    int4 inUse;
    int4 pid;
    int4 readers;           // shared locks held by this opener's threads
    int4 writer;            // 1 when one of its threads holds the exclusive lock
    int4 waitingReaders;
    int4 waitingWriters;    // its writers in the queue, and its upgrading reader
    int4 upgrading;
    int4 concurrent;        // holds the concurrent-update lock
    int4 grantedReaders;    // shared locks handed to its waiting readers, not yet taken up
};

constexpr int    dbMaxAwaitingPlaces = 8192;       // released places whose bits are still set

// A place that a committed transaction released and whose bits are still set.
struct dbAwaitingPlace {
    nat4 pos;
    nat4 size;
};

// A writer waiting in line for the exclusive lock.
struct dbQueuedWriter {
    int4 slot;
    nat4 ticket;
};

// A condition that threads of several processes wait on inside the monitor. It is
// only a counter that every wake raises: a waiter that dies leaves nothing behind in
// it. (A process-shared pthread condition keeps count of its waiters, and one killed
// while waiting can make every later broadcast wait for it for ever.)
struct dbSharedCondition {
    nat4 sequence;
};

struct dbSharedMonitor {
    nat4 magic;                     // dbMonitorMagic, once the layout below is made
    nat4 layoutSize;
    pthread_mutex_t mutex;          // the monitor's critical section (robust)
    dbSharedCondition writersCond;    // waiting writers
    dbSharedCondition readersCond;    // waiting readers
    dbSharedCondition upgradeCond;    // a reader waiting to become the writer
    dbSharedCondition backupCond;     // backupsInProgress dropped to 0
    dbSharedCondition concurrentCond; // the concurrent-update lock was released

    int4 readerCount;
    int4 writerCount;
    int4 waitingReaders;
    int4 waitingWriters;
    int4 upgradePending;
    int4 delayedCommitWaiters;
    int4 backupsInProgress;
    int4 precommitted;              // precommits since the last commit or rollback
    int4 currentRoot;
    int4 commitInProgress;
    nat4 commitCounter;
    nat4 lastRecoveryTicks;
    int4 mappingVersion;
    int4 openCount;
    nat4 exclusiveOwner;            // system-wide thread id of the writer
    int4 writerSlot;                // slot of the writer's opener, -1 when none
    int4 concurrentLocked;
    int4 needRecovery;              // a writer died: undo its changes before use
    // Handover (see the comment on dbSharedState::grantWaiters): writers wait in a
    // line of tickets; a release hands the lock to the first of them, or to all the
    // waiting readers, before anybody else can take it.
    nat4 nextTicket;
    nat4 grantedTicket;             // the writer handed the lock, until it takes it up; 0 none
    int4 grantedSlot;
    nat4 readerGrants;              // raised by every handover to the waiting readers
    // The ticket the next writer would have got when the first of the readers waiting
    // now asked: writers from this ticket on queued after them, and wait for them.
    nat4 readersQueuedAt;
    int4 queueHead;
    int4 queueLength;
    dbQueuedWriter queue[dbMaxQueuedWriters];
    dbOpenerSlot slots[dbMaxOpeners];
    nat4 dirtyIndexPages[dbDirtyPageBitmapSize / 4];
    // Bitmap pages are changed in place (engine/alloc.cpp): by which opener the
    // changes not yet committed were made (its slot + 1), 0 when there are none, -1
    // when by several (a precommitted transaction that another opener carried on).
    int4 bitmapChangedBy;
    // Places that committed transactions released, whose bits are still set: a later
    // writer clears them with its own changes to their bitmap page. In ascending order
    // of position.
    nat4 awaitingCount;
    // The bytes of those places, kept as the list changes: a commit weighs them
    // against the list's bound without summing thousands of entries.
    nat8 awaitingBytes;
    dbAwaitingPlace awaiting[dbMaxAwaitingPlaces];
    // Raised by every opener that wrote its changes to the file (a writer letting go
    // of its lock, a recovery): another opener's private copies of pages are stale
    // once it moved (dbMappedFile::dropOwnPages).
    nat4 publishCounter;
    // The opener (its slot + 1) whose writer handed the lock to another writer of its
    // own without writing its changes to the file (they share the mapping); 0 when the
    // file holds every change of the writers before the holder. Should that opener die
    // before a release writes them, the file's working state lacks some of them and
    // is recovered, even when the lock was only handed to the dead opener.
    int4 unpublishedBy;
    // Raised whenever work pending in the file is dropped without a commit: a rollback
    // of everything, a recovery, a release whose writes failed, a view given up after a
    // failed flush (dbDatabase::viewGenerations).
    nat4 pendingDropped;
    // The error of a flush that failed in an opener, 0 when none: from then on the page
    // cache may hold what the disk does not, so no opener takes changes until every one
    // has closed the file (dbDatabase::changesStopped).
    int4 changesStopped;
};

// The monitor of a database file seen from outside, without joining it (no slot, no
// lock, read-only), for tools that show who has the file open. Empty when nobody has
// it open (whatever segment a killed opener left behind), or the segment is of another
// layout (a program of another build).
class dbMonitorView {
  public:
    explicit dbMonitorView(const char* path);
    ~dbMonitorView();
    dbMonitorView(const dbMonitorView&) = delete;
    dbMonitorView& operator=(const dbMonitorView&) = delete;

    // The monitor, or null. Its counters change under the viewer: a snapshot.
    const dbSharedMonitor* get() const { return monitor; }

  private:
    const dbSharedMonitor* monitor = nullptr;
};

class dbSharedState {
  public:
    dbSharedState() = default;
    ~dbSharedState() { detach(); }
    dbSharedState(const dbSharedState&) = delete;
    dbSharedState& operator=(const dbSharedState&) = delete;

    enum AttachResult { Attached, FileFailed, StartupFailed, MonitorFailed };
    // Opens the file and joins (or, when alone, creates) its monitor. Returns with the
    // startup lock held; the caller ends the startup with endStartup().
    AttachResult attach(const char* path, bool create, int* err);
    void endStartup();
    // Leaves the monitor (the last opener removes the segment) and closes the file.
    void detach();

    // The monitor's critical section (entered through dbMonitorSection). A holder that
    // died inside it is detected and the counters rebuilt from the slots.
    void enter();
    void leave();
    // Waits on a monitor condition (inside the critical section, which it leaves
    // while waiting) at most msec ms; false on time-out. A wake-up may come without a
    // change: callers look at the monitor again. A waiter that only one kind of wake
    // concerns gives its bits (those of wake below); all bits: every wake.
    bool wait(dbSharedCondition* cond, unsigned msec, nat4 bits = ~0u);
    // Wakes the threads waiting on cond (inside the critical section) whose bits meet
    // `bits`: every one of them by default.
    void wake(dbSharedCondition* cond, nat4 bits = ~0u);
    // The bits of a writer waiting with its ticket in the writers' line (0: none yet),
    // woken when the lock is handed to that ticket, where a handover to another ticket
    // would wake it for nothing.
    static nat4 writerWakeBits(nat4 ticket) { return ticket == 0 ? ~0u : 1u << (ticket % 32); }
    // Wakes every thread waiting for a lock, so that it looks at the monitor again.
    void wakeLockWaiters();

    // Inside the critical section: takes back what dead openers held (and hands it to
    // the waiters). Returns true when something was taken back. A dead writer sets
    // needRecovery.
    bool reapDeadOpeners();
    bool isOpenerAlive(int slotNo);

    // Lock handover, inside the critical section. A writer that finds the lock taken
    // queues with a ticket; a reader that finds a writer holding or waiting waits with
    // the other waiting readers. Once the lock is free, grantWaiters hands it to the
    // first queued writer when that one queued before the waiting readers asked, else
    // to every waiting reader at once (an upgrading reader aside, who goes first). The
    // release itself makes them holders, so the releasing thread (or any newcomer)
    // cannot take the lock again ahead of them.
    nat4 enqueueWriter();                 // the ticket; 0 when the line is full
    void enqueueReader();                 // this opener's thread starts waiting to read
    bool dequeueWriter(nat4 ticket);      // leaves the line; false when not in it
    void grantWaiters();
    // A queued writer whose ticket was granted becomes the holder.
    bool takeWriterGrant(nat4 ticket, nat4 threadId);
    // Whether the free lock would go next to the first writer in line, and that writer
    // is this opener's.
    bool nextHolderIsMine() const;
    // A waiting reader of this opener takes up a shared lock handed to its opener.
    bool takeReaderGrant();

    dbOpenerSlot& mine() { return monitor->slots[slot]; }

    dbMappedFile     file;
    dbSharedMonitor* monitor = nullptr;
    int              slot = -1;
    bool             initializer = false;
    bool             startupHeld = false;

  private:
    void initMonitor();
    void recoverOwnerDeath();
    void rebuildCounters();
    void removeQueueEntry(int index);
    char segmentName[64] = {0};
};

// The monitor's critical section for a scope: entered on construction and left
// however the scope ends, an exception included. Code that must run outside it in the
// middle of the scope (an error report, a call that enters the monitor itself) leaves
// with unlock() and comes back with lock().
class dbMonitorSection {
  public:
    explicit dbMonitorSection(dbSharedState& state) : state(state) { state.enter(); }
    ~dbMonitorSection() {
        if (held) state.leave();
    }
    dbMonitorSection(const dbMonitorSection&) = delete;
    dbMonitorSection& operator=(const dbMonitorSection&) = delete;

    void unlock() {
        state.leave();
        held = false;
    }
    void lock() {
        state.enter();
        held = true;
    }

  private:
    dbSharedState& state;
    bool held = true;
};
