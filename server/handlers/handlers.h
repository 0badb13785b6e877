// The request handlers of KestoServer and what every one of them may rely on.
//
// THE CONTRACT
//
// A handler serves one request on one connection; the request loop (server/serving.h)
// has read its command code and calls it through serverCommands. It returns true to
// keep the connection for the next request, false to end it.
//
// Reading. A handler first reads its whole request: receiveRequest, then the name and
// the values in order (readInt32, the connection's readString, the record readers of
// records/wire.h). Strings read point into the connection's block and stay valid only
// until the next request on that connection; what must outlive it is copied. A request
// that ran past its block (requestCutShort: an item missing, a string without its NUL,
// a byte count beyond the block) is refused: nothing is stored and, where the reply
// begins with a status, the reply is replyFailed. A handler never acts on values read
// past the block.
//
// Transactions. All database work of a handler runs in one RequestTransaction (the
// exclusive lock), begun once the request is read; so requests run one after another
// and with the window's own database work.
//   1. A changing handler calls keep() once its change is complete; the loop then
//      commits after the handler returns and only after that sends the reply. A client
//      is never told of a change that is not durable.
//   2. A refusal simply returns without keep(): the transaction rolls back when it
//      goes out of scope, before the loop sends the refusal.
//   3. A handler that must move file bytes outside the lock (pictures, downloads)
//      commits its records first with commit().
// Outside oids. An oid from a request is checked before use: findRecord and
// isRecordOf take any int32 (0, negative, out of range, released, of another table)
// and say "not found" for every wrong one, never throwing; the handler replies as the
// protocol answers a missing record.
// Failures. Nothing escapes a handler except what the loop turns into a
// TivraException row: an exception of any kind (bad_alloc included) rolls the request
// back, is recorded with the bytes read so far (passwords masked), and ends that
// connection only. Handlers do not catch exceptions to hide them.
// Replies. A handler appends its reply to the connection's outgoing payload
// (appendInt32, the connection's appendString, the record writers); the loop sends it.
// Only the two file downloads write straight to the socket. A name a table request
// does not serve gets no reply at all (the list request: one empty string).
// Names. Each table request (get, insert, update, delete, list, report) keeps in its
// own file one table of NamedRequest, in the fixed order its names are compared, and
// serves through serveNamedRequest.
// Login. Codes 2 and 5 to 10 reach their handler only on a connection that has logged
// in (loggedInEmployee is not 0); the employee's rights are the client's to enforce.
// Shared state. The database is appDatabase; idBuffer keeps generated identifiers
// (server/serving.h), listMaxCount the page size (server/startup.h), loginRegistry the
// logged-in list (server/logins.h); all are used inside the request's transaction or
// under their own lock, never through the window.
// Text. Strings in records and on the wire are GBK bytes; the log (serverLog) is UTF-8
// and never receives a password.
#pragma once

#include "engine/cursor.h"
#include "engine/query.h"
#include "records/appdb.h"
#include "records/protocol.h"
#include "server/serving.h"
#include "server/transaction.h"

#include <initializer_list>

// ---- The handlers of serverCommands, by command code ----------------------------

bool serveClientProgram(WWWconnection& c);   // 0: the client program file, raw
bool serveLogin(WWWconnection& c);           // 1
bool serveBackupFile(WWWconnection& c);      // 2: the newest backup archive, raw
bool serveGet(WWWconnection& c);             // 5
bool serveInsert(WWWconnection& c);          // 6
bool serveUpdate(WWWconnection& c);          // 7
bool serveDelete(WWWconnection& c);          // 8
bool serveList(WWWconnection& c);            // 9
bool serveReport(WWWconnection& c);          // 10
bool serveLogout(WWWconnection& c);          // 11, also the end of every connection

// ---- Requests served by name ------------------------------------------------------

// A table or special request name and the function that serves it. The function is
// called right after the name was read and follows the contract above.
struct NamedRequest {
    const char* name;
    TivraHandler serve;
};

// What a name that the table does not hold gets.
enum class UnknownName {
    noReply,       // get, insert, update, delete, report
    emptyString,   // list
};

// Receives the request, reads its name and runs the first entry of `table` whose
// name is exactly that name. False when the request did not arrive whole.
bool serveNamedRequest(WWWconnection& c, std::initializer_list<NamedRequest> table,
                       UnknownName unknown);

// ---- Reading and replying ---------------------------------------------------------

// Receives the request body; false when it did not arrive whole (the connection is
// then out of step and the handler returns false).
inline bool receiveRequest(WWWconnection& c) { return c.receiveReply(); }
// The next int32 of the request (0 past its end, which marks the request cut short).
int4 readInt32(WWWconnection& c);
void appendInt32(WWWconnection& c, int4 value);
// The next n bytes of the request in place (valid until the next request on the
// connection); null, with the request marked cut short, when n is below 0 or fewer
// bytes remain.
const char* readBytesInPlace(WWWconnection& c, int4 n);
// True when a read of this request ran past its block.
inline bool requestCutShort(const WWWconnection& c) { return c.readOverrun(); }
// Replies replyFailed and keeps the connection: `return refuseRequest(c);`.
inline bool refuseRequest(WWWconnection& c) {
    appendInt32(c, replyFailed);
    return true;
}

// ---- The logged-in employee of a connection -----------------------------------------

// The oid of the employee logged in on the connection, or 0.
int4 loggedInEmployee(const WWWconnection& c);
// Remembers the employee on the connection (0 forgets it).
void setLoggedInEmployee(WWWconnection& c, int4 employee);

// ---- Transactions and outside oids ----------------------------------------------------

// The exclusive transaction of one request (server/transaction.h): keep() once the
// change is complete, commit() before file bytes move outside the lock.
using RequestTransaction = ScopedTransaction;

// Stores a new record and writes its oid into its own `oid` field, both stored and in
// the buffer; returns the oid. Inside a transaction.
template <class T>
int4 storeWithOid(T& record) {
    dbReference<T> stored = appDatabase.insert(record);
    record.oid = (int4)stored.getOid();
    dbCursor<T> cursor(dbCursorForUpdate);
    cursor.setCurrent(stored);
    cursor->oid = record.oid;
    cursor.update();
    return record.oid;
}

// Makes the record `oid` of the cursor's table current. False, with nothing current,
// when oid is not a live record of that table. Inside a RequestTransaction.
bool findRecord(dbAnyCursor& cursor, int4 oid);

// True when oid is a live record of T's table. Inside a RequestTransaction.
template <class T>
bool isRecordOf(int4 oid) {
    return oid > 0 && appDatabase.lookupRecord((oid_t)oid, T::getTableDescriptor()) != nullptr;
}

// True when a record of T has the id, compared as a bound value. Inside a transaction.
template <class T>
bool isStoredWithId(const char* id) {
    dbQuery byId;
    byId.appendText("id=").appendStringParameter(id);
    dbCursor<T> records;
    return records.select(byId) > 0;
}

// True when a reference read from a request is null or names a live record of its
// table. Inside a RequestTransaction.
template <class T>
bool isNullOrRecordOf(const dbReference<T>& reference) {
    return reference.isNull() || isRecordOf<T>((int4)reference.getOid());
}
