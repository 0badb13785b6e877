// Kesto's embedded database engine: the whole public interface.
//
// THE CONTRACT
//
// Files and objects. A database is one file (NAME.tiv) mapped whole into memory.
// Every stored thing is an object named by a 32-bit object identifier (oid); the
// object index turns an oid into a position. The file holds two object indexes: the
// committed one (header.curr) and the working one of the running transaction.
//
// Transactions. A transaction belongs to a thread (each thread that uses a database
// is attached; open attaches the opening thread). It begins with the first operation
// that needs a lock (a cursor's select, an insert, an update, startTransaction) and
// ends with commit or rollback. Locks are shared (many readers) or exclusive (one
// writer) and hold across every thread of every process that has the database open.
//   - From the moment an exclusive transaction starts until it ends, no other thread
//     or process holds any lock on the database; it sees every committed change.
//   - Its changes are made on private copies and are visible to nobody else until
//     commit; rollback discards them all.
//   - precommit (and detach without COMMIT) releases the locks and leaves the changes
//     pending: every lock taken after it sees them, the next commit of any opener
//     makes them durable with its own, and a rollback of any opener discards them,
//     whether or not their maker still lives. No close marks the file clean over them:
//     left pending by everybody, they are undone by the next open. Neither program
//     precommits.
//   - commit is durable when it returns: the changed objects are flushed, then the
//     header's root switch is flushed. A crash at any moment leaves either the
//     previous or the new committed state, never a mixture. The one exception is a
//     database opened with a commit delay (both programs open with none): there
//     commit hands the transaction to the delayed-commit thread and returns at once,
//     still holding the lock. The transaction becomes durable when that thread
//     commits it: once the delay has passed, as soon as another thread of the process
//     waits for a lock, or at close; a crash before then loses it. A transaction that
//     the same thread starts meanwhile carries it on.
//   - The exclusive lock is held until the commit is durable. A commit whose flush
//     fails throws (error class 5) and keeps the lock: the caller rolls back.
//   - A commit with nothing changed does no I/O.
//   - Lock waits have no limit: a live holder is always waited for. A lock held by a
//     process that died is taken back (and its changes undone) by the next waiter; the
//     lock time-out given to open only sets how often a waiter looks for that. Every
//     process sees that recovery as a commit.
//   - Locks are handed over in order, across the threads of all processes: a
//     released lock goes to those waiting for it before anybody else can take it. A
//     reader waits at most for the writer holding the lock and the writers that were
//     queued when it asked (readers that ask while others wait go in with them); a
//     writer waits for the holders, the writers queued before it and at most one
//     group of readers. A thread that ends its transaction and starts another queues
//     behind those already waiting. A reader that upgrades to the exclusive lock goes
//     before every queued writer; two readers upgrading at once deadlock, and the
//     second gets error class 7.
//
// Records. A fetched record borrows from the database: its string pointers, and the
// data of each array whose elements are stored exactly as in memory, point into the
// mapped file. They stay valid while the fetching thread's transaction lasts and the
// record is not changed or removed. The mapping never moves while the database is
// open, so the file can grow without invalidating them.
//
// Cursors. A cursor's selection lives until the transaction that made it ends: commit
// and rollback empty every cursor of the thread. What outlives transactions is a
// dbRecordVerdicts (engine/cursor.h): each record's value of a condition, kept for as
// long as that record does not change, and forgotten whole whenever this process cannot
// tell which records changed (another process's commit, a precommit, a reopen).
//
// Errors. Every error reaches the caller in one of these ways, by its kind:
//   - An error a caller can meet goes through dbDatabase::reportError with its error
//     class (1 to 12, dbDatabase::dbErrorClass), which writes the class's line to
//     stderr (engine/error.cpp holds the texts). Classes 1 (a query that does not
//     compile), 4 (open and schema errors) and 11 (an inverse reference that does not
//     match) only write it: the operation tells the caller by its result (the select
//     finds nothing, open returns false, the binding goes on). Class 10 writes
//     nothing. Every other class then throws dbException with the class as its code.
//   - An internal consistency check that fails (dbAssert: a fault of the engine, or a
//     damaged file, record or cursor that a check caught) throws dbException with code
//     0 (dbInternalError) and no message. The layers above throw code 0 with a message
//     for a request they refuse (records/wire.h).
//   - Three conditions that are neither have codes of their own (engine/exception.h):
//     dbDatabaseClosing, out of a lock wait that another thread's close ended;
//     dbFramingFailure, when WWWconnection cannot frame, send or receive a block whole
//     (its sendRequest, flush and receiveReply catch it and return false); and
//     dbWorkLimitExceeded, out of a select, sort or evaluation once the thread's armed
//     work meter reached its deadline (engine/work_meter.h).
// A dbException leaves the transaction open; the caller rolls back.
//
// Network. socket_t moves bytes over TCP with time-outs; WWWconnection frames
// requests and replies on it. A peer-supplied length is checked against a cap before
// anything is allocated, reads never leave the received block, every exact read waits
// at most its time-out counted from its own start, and a broken connection is an error
// return, never a SIGPIPE.
//
// Outside input. Oids, lengths and query texts that come from outside are checked:
// a wrong oid is "not found", a bad query a compile error, never a crash.
#pragma once

#include "engine/stdtp.h"
#include "engine/exception.h"
#include "engine/types.h"
#include "engine/file.h"
#include "engine/sync.h"
#include "engine/database.h"
#include "engine/class.h"
#include "engine/socket.h"
#include "engine/connection.h"
#include "engine/record_macros.h"
#include "engine/symtab.h"
#include "engine/query.h"
#include "engine/compiler.h"
#include "engine/work_meter.h"
#include "engine/cursor.h"
#include "engine/thread_locks.h"
#include "engine/check.h"
