// The requests of the client's session with the server, without windows: the login
// (at start-up and at a reconnect), the logged-in employee, the branch list, the
// message poll, the logout, and the updater that a protocol version mismatch starts.
#pragma once

#include "client/session/server_connection.h"

#include <QString>

#include <string>
#include <vector>

// Command 1: protocol version, disk serial, identifier and password (GBK, as typed).
Request loginRequest(int4 diskSerial, const std::string& id, const std::string& password);
// Command 11, the 4 code bytes alone; it has no reply.
Request logoutRequest();

struct LoginResult {
    // gaveUp, timedOut: the reply was awaited through a ReplyWait and the user stopped
    // waiting, or it did not come within the read time-out.
    enum Outcome { connectFailed, sendFailed, versionMismatch, refused, accepted, gaveUp, timedOut };
    Outcome outcome = connectFailed;
    int4 employeeOid = 0;
    QString companyName;   // "" when the reply ends after the Employee record
};

// Connects a new socket to `address` and sends the login. Every outcome but `accepted`
// leaves the connection without a socket. A reply that could not be received counts as
// a refusal, as every failed receive reads replyFailed. With `wait`, the reply is awaited
// through it (see ReplyWait).
LoginResult logIn(ServerConnection& connection, const std::string& address, int4 diskSerial,
                  const std::string& id, const std::string& password, ReplyWait* wait = nullptr);

// Get "Employee" by oid: false when refused; else `employee` holds it (oid set).
bool fetchEmployee(ServerConnection& connection, int4 oid, Owned<Employee>& employee);

struct BranchRow {
    int4 oid = 0;
    QString name;
};
// List "Branch": the rows in the server's order (none when the reply is lost).
std::vector<BranchRow> fetchBranchList(ServerConnection& connection);

// Get "EmpMsgCheck": the number of new messages for the employee (a bare count, which
// reads replyFailed when the reply was lost).
struct MessageCheck {
    Reply::Outcome outcome = Reply::Outcome::received;
    int4 count = 0;
};
MessageCheck checkMessages(ServerConnection& connection, int4 employeeOid);

// The absolute value of a volume serial number, as it is sent at login (INT32_MIN, which
// has none, stays as it is).
int4 loginDiskSerial(int32_t volumeSerial);

// The updater, started from the start directory on a protocol version mismatch.
constexpr const char* updaterFileName = "TivUpdate.exe";
enum class UpdaterStart { started, missing, refused };
// Starts the updater directly (never through a shell) when it is a regular file that we
// may execute and that nobody but its owner may change; `refused` when it is there but
// not such a file, or it would not start.
UpdaterStart startUpdater(const QString& startDirectory);
constexpr const char* updaterRefusedText = "TivUpdate.exe 不能执行 (档案不安全或不能启动).";
