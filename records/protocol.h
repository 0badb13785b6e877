// What KestoClient and KestoServer agree on besides the record wire form: the
// protocol version, the command codes that open every request, the names that pick
// a table or a special request, and the statuses that open most replies.
//
// Reply conventions:
//   - login, get, insert, update and delete replies begin with an int32 status;
//     a successful login answers the employee's oid instead of replyOk, an insert the
//     new record's oid (the "ExInfo" insert answers replyOk); callers therefore take
//     any value of replyOk or more as success;
//   - a get reply with replyOk is followed by the record;
//   - list replies have no status: they begin with their row count (or, for the paged
//     lists, the total of matching records); report replies are rows of strings ended
//     by an empty string; "EmpMsgCheck" answers a bare int32 count; a "CustomerFile"
//     get answers an int32 size (0 or less: no picture) and the JPEG bytes; logout has
//     no reply;
//   - a name a handler does not serve gets no reply from get, insert, update, delete
//     and report (the client's receive times out and reads replyFailed), and one empty
//     string from list;
//   - a reply that could not be received reads as replyFailed followed by the text
//     "Server disconnected.", so no record is ever read after replyFailed.
#pragma once

#include "engine/connection.h"
#include "engine/stdtp.h"

// First item of every login request; a login with any other number gets
// replyVersionMismatch and the client starts its updater.
constexpr int4 clientVersion = 38;

// int32, the first four bytes of every request. 3 and 4 are not assigned.
enum TivraCommand : int4 {
    cmdClientProgram = 0,   // send the client program file (not sent by KestoClient)
    cmdLogin = 1,
    cmdBackupFile = 2,      // send the newest backup archive (not sent by KestoClient)
    cmdGet = 5,             // one record by oid, or a special read
    cmdInsert = 6,
    cmdUpdate = 7,
    cmdDelete = 8,          // delete, or cancel an exchange or an adjustment
    cmdList = 9,
    cmdReport = 10,
    cmdLogout = 11,         // no reply
};
constexpr int4 cmdFirst = cmdClientProgram;
constexpr int4 cmdLast = cmdLogout;

// True for the codes that the protocol assigns (0 to 2 and 5 to 11).
constexpr bool isAssignedCommand(int4 code) {
    return (code >= cmdClientProgram && code <= cmdBackupFile) ||
           (code >= cmdGet && code <= cmdLogout);
}

// True for the requests whose payload begins with a table or special name.
constexpr bool commandHasName(int4 code) { return code >= cmdGet && code <= cmdReport; }

// int32 status at the start of the login, get, insert, update and delete replies.
enum TivraReply : int4 {
    replyOk = -1,
    // refused, not found, login refused, or connection lost (the connection's own)
    replyFailed = WWWconnection::failedReplyStatus,
    replyVersionMismatch = -3,  // record changed since it was read; another protocol version
    replyNotFound = -4,         // update of a record that no longer exists
};

// Text that a failed receive leaves after replyFailed in place of a reply.
constexpr const char* disconnectedText = WWWconnection::failedReplyText;

// The built-in administrator: a new server database has it, with the password of the
// build setting, and a client's first start offers both in its login dialog.
constexpr const char* adminId = "ADMIN";
constexpr const char* defaultAdminPassword = KESTO_DEFAULT_ADMIN_PASSWORD;

// Names of special requests (codes 5 and 10), beside the table names.
constexpr const char* requestEmpMsgCheck = "EmpMsgCheck";   // get: count of new messages
constexpr const char* requestForeignRate = "ForeignRate";   // get: next rate board currency
constexpr const char* reportBuySellSum = "B_BUY_SELL_SUM";  // report: summary
constexpr const char* reportBuySell = "B_BUY_SELL";         // report: detail
