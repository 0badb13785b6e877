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
// serves through serveNamedRequest. The tables are declared below.
// Login. Only codes 0 and 1 are served before a login; every other code reaches its
// handler only on a connection that has logged in (loggedInEmployee is not 0), as the
// rows of serverCommands say.
// Rights. The server never trusts the client to hide a button. Every request served
// by name (and the backup download) reads the employee's stored record afresh, under
// the request's lock: an employee that is gone or lost rightLogin has its connection
// ended, and a right taken away counts from the very next request. Each name row says
// which rights may send it (any one of them; openToAll: every logged-in employee);
// the right is the union of the rights of the client windows that send the request,
// and what every window needs stays open. A request its sender may not make gets the
// refusal of its shape (replyFailed; the empty list or report), changes nothing and
// keeps the connection. Rules that depend on the record go on inside the handlers
// (currentRequester):
//   - an employee bound to a branch acts, cancels and lists at that branch only
//     (exchanges, adjustments, their identity sheets, reports);
//   - an Employee record goes whole only to the employee itself and to holders of
//     rightEmployee; anyone else gets it with an empty password and hdsn 0, and a list
//     whose compiled condition or order reads password or hdsn (through any
//     reference too) lists nothing for them;
//   - an employee without rightEmployee may update its own record, and there only the
//     password;
//   - messages are read, changed and deleted only by those they belong to.
//
// The rights table (code, name: rights, any of which suffices; "all": every employee
// logged in):
//   2  backup download                      rightEmployee
//   5  Branch                               rightExchange, rightExchangeRecord, rightBranch
//   5  Customer, CustomerCategory,          all
//      CustomerFile, FPosSetup, ForeignRate
//   5  BranchExInfo                         rightExchange, rightExchangeRecord
//   5  Employee                             all (secrets as above)
//   5  EmpMsg, EmpMsgCheck                  all (own messages, own count)
//   5  Exchange                             rightExchangeRecord (own branch)
//   5  ExInfo                               rightExchange, rightExchangeRecord (own branch)
//   5  Foreign                              rightForeignSetup
//   5  ForeignAdj                           rightForeignAdj (own branch)
//   6  Branch                               rightBranch
//   6  Customer, CustomerCategory,          all
//      CustomerFile, EmpMsg
//   6  Employee                             rightEmployee
//   6  Exchange, ExInfo                     rightExchange (own branch)
//   6  Foreign                              rightForeignSetup
//   6  ForeignAdj                           rightForeignSetup, rightForeignAdj (own branch)
//   6  FPosSetup                            rightReceiptSetup
//   7  Branch                               rightBranch
//   7  Customer, CustomerCategory,          all
//      CustomerFile, EmpMsg
//   7  Employee                             all (without rightEmployee: own password only)
//   7  Foreign                              rightForeignSetup
//   7  FPosSetup                            rightReceiptSetup
//   8  Branch                               rightBranch
//   8  Customer, CustomerCategory,          all
//      CustomerFile, EmpMsg
//   8  Employee                             rightEmployee
//   8  Exchange (cancel)                    rightExchange, rightExchangeRecord (own branch)
//   8  Foreign                              rightForeignSetup
//   8  ForeignAdj (cancel)                  rightForeignAdj (own branch)
//   8  FPosSetup                            rightReceiptSetup
//   9  Branch, Customer, CustomerCategory,  all
//      CustomerFile, Foreign
//   9  Employee                             all (ids, branches and names: the message picker)
//   9  EmpMsg                               all (own messages)
//   9  Exchange                             rightExchange, rightExchangeRecord (own branch)
//   9  ForeignAdj                           rightForeignAdj (own branch)
//   9  FPosSetup                            rightReceiptSetup, rightBranch
//  10  B_BUY_SELL_SUM, B_BUY_SELL           rightBranchReport (own branch)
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
#include "records/tables.h"
#include "server/files.h"
#include "server/serving.h"
#include "server/transaction.h"

#include <memory>
#include <span>

// ---- The handlers of serverCommands, by command code ----------------------------

extern const ServerCommand serverCommands[serverCommandCount];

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

// The client program as a stranger's download, which the lobby sends (server/serving.h).
std::unique_ptr<FileDownload> clientProgramDownload();

// ---- Requests served by name ------------------------------------------------------

// The rights that may send a request, as permission bits: the sender must hold at
// least one of them; openToAll for every logged-in employee.
using RequiredRights = int4;
constexpr RequiredRights openToAll = 0;
constexpr RequiredRights needs(EmployeeRight right) { return (RequiredRights)1 << right; }

// A table or special request name, the function that serves it and the rights that
// may send it. The function is called right after the name was read, inside the
// request's lock, and follows the contract above. A request its sender may not make
// gets `refuse` (null: the refusal of the table, see serveNamedRequest).
struct NamedRequest {
    const char* name;
    TivraHandler serve;
    RequiredRights rights;
    TivraHandler refuse = nullptr;
};
using NamedRequestTable = std::span<const NamedRequest>;

// The name tables, in the order their names are compared.
extern const NamedRequestTable getRequests;      // 5
extern const NamedRequestTable insertRequests;   // 6
extern const NamedRequestTable updateRequests;   // 7
extern const NamedRequestTable deleteRequests;   // 8
extern const NamedRequestTable listRequests;     // 9
extern const NamedRequestTable reportRequests;   // 10

// What a name that the table does not hold gets.
enum class UnknownName {
    noReply,       // get, insert, update, delete, report
    emptyString,   // list
};

// Receives the request, reads its name, finds the first entry of `table` whose name is
// exactly that name, takes the lock, reads the sender's record (currentRequester) and
// runs the entry when the sender may make the request, else its refusal (`refuse`
// when the entry has none). False when the request did not arrive whole, or the
// sender is gone or may no longer log in (the connection ends).
bool serveNamedRequest(WWWconnection& c, NamedRequestTable table, UnknownName unknown,
                       TivraHandler refuse);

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

// The refusal of a request that has no status: nothing is sent.
inline bool refuseWithoutReply(WWWconnection&) { return true; }
// The refusal of a request answered by strings: one empty string.
inline bool refuseWithEmptyString(WWWconnection& c) {
    c.appendString("");
    return true;
}

// ---- The logged-in employee of a connection -----------------------------------------

// The oid of the employee logged in on the connection, or 0.
int4 loggedInEmployee(const WWWconnection& c);
// Remembers the employee on the connection (0 forgets it).
void setLoggedInEmployee(WWWconnection& c, int4 employee);

// The sender of the request being served, as its stored record stood when the request
// began.
struct Requester {
    int4 oid = 0;
    int4 permission = 0;
    int4 branch = 0;   // the home branch; 0: none, the employee works at every branch

    bool holds(EmployeeRight right) const { return hasRight(permission, right); }
    bool mayHold(RequiredRights rights) const { return rights == openToAll || (permission & rights) != 0; }
    // Whether the employee may act at (and see the trading of) the branch.
    bool worksAt(int4 branchOid) const { return branch == 0 || branch == branchOid; }
    // Whether the employee may read an employee's password and disk serial.
    bool readsSecretsOf(int4 employee) const { return employee == oid || holds(rightEmployee); }
};
// Reads the connection's employee under the lock (taking it when not held) into
// currentRequester; false when none is logged in, or it is gone or has lost
// rightLogin.
bool loadRequester(WWWconnection& c);
const Requester& currentRequester();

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
