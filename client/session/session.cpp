/*
 * Carries out the client's session steps over a ServerConnection. logIn connects, sends the login
 * request (optionally through a ReplyWait) and maps the reply's outcome and status to a
 * LoginResult. After that the employee, the branch list and the message count are each fetched by
 * one call. It also derives the disk serial sent with the login and starts the updater program
 * from the start directory.
 */
#include "client/session/session.h"

#include "ui/platform.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

Request loginRequest(int4 diskSerial, const std::string& id, const std::string& password) {
    Request request(cmdLogin);
    request.int32(clientVersion);
    request.int32(diskSerial);
    request.str(id.c_str());
    request.str(password.c_str());
    return request;
}

Request logoutRequest() { return Request(cmdLogout); }

LoginResult logIn(ServerConnection& connection, const std::string& address, int4 diskSerial,
                  const std::string& id, const std::string& password, ReplyWait* wait) {
    LoginResult result;
    if (!connection.connect(address)) {
        result.outcome = LoginResult::connectFailed;
        return result;
    }
    Reply reply = connection.call(loginRequest(diskSerial, id, password), wait);
    switch (reply.outcome()) {
    case Reply::Outcome::sendFailed:
    case Reply::Outcome::busy:
        result.outcome = LoginResult::sendFailed;
        return result;
    case Reply::Outcome::gaveUp:
        result.outcome = LoginResult::gaveUp;
        return result;
    case Reply::Outcome::waitTimedOut:
        result.outcome = LoginResult::timedOut;
        return result;
    case Reply::Outcome::received:
    // A failed receive reads as replyFailed, so below it ends as refused, with the socket dropped.
    case Reply::Outcome::receiveFailed:
        break;
    }
    // On acceptance the status is the employee's oid rather than a code.
    int4 status = reply.int32();
    if (status == replyVersionMismatch || status == replyFailed) {
        connection.drop();
        result.outcome = status == replyFailed ? LoginResult::refused : LoginResult::versionMismatch;
        return result;
    }
    // The Employee record of the login reply is not used: the client asks for it again.
    reply.record(readEmployee);
    result.outcome = LoginResult::accepted;
    result.employeeOid = status;
    result.companyName = reply.text();
    return result;
}

bool fetchEmployee(ServerConnection& connection, int4 oid, Owned<Employee>& employee) {
    std::optional<Owned<Employee>> fetched = fetchRecord(connection, "Employee", oid, readEmployee);
    if (!fetched) return false;
    employee = std::move(*fetched);
    // The oid does not travel inside the record; the login reply gave it.
    employee->oid = oid;
    return true;
}

std::vector<BranchRow> fetchBranchList(ServerConnection& connection) {
    Reply reply = connection.call(Request(cmdList, "Branch"));
    int4 count = reply.int32();
    std::vector<BranchRow> rows;
    // Stops at the announced count or at the reply's end, whichever comes first, so a short reply
    // yields fewer rows.
    for (int4 i = 0; i < count && !reply.atEnd(); i++) {
        BranchRow row;
        row.oid = reply.int32();
        reply.str();   // the branch's identifier
        row.name = reply.text();
        rows.push_back(std::move(row));
    }
    return rows;
}

MessageCheck checkMessages(ServerConnection& connection, int4 employeeOid) {
    Request request(cmdGet, requestEmpMsgCheck);
    request.int32(employeeOid);
    Reply reply = connection.call(request);
    MessageCheck check;
    // The outcome is kept so a caller can tell a failed call, whose count reads as replyFailed,
    // from a real count.
    check.outcome = reply.outcome();
    check.count = reply.int32();
    return check;
}

int4 loginDiskSerial(int32_t volumeSerial) {
    // Negative serials are made positive, so -5 becomes 5; INT32_MIN is returned unchanged because
    // its negation does not fit in int32.
    if (volumeSerial >= 0 || volumeSerial == INT32_MIN) return volumeSerial;
    return -volumeSerial;
}

UpdaterStart startUpdater(const QString& startDirectory) {
    QString path = QDir(startDirectory).filePath(updaterFileName);
    QByteArray local = QFile::encodeName(path);
    struct stat info;
    if (stat(local.constData(), &info) != 0) return UpdaterStart::missing;
    // A program that another user could have replaced is not run on their behalf.
    bool safe = S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                access(local.constData(), X_OK) == 0;
    // For example, mode 0755 passes the write check and 0775 does not; a failed start is reported
    // as refused, the same as an unsafe file.
    if (!safe || !ui::platform().startProgram(path, {}, startDirectory)) {
        return UpdaterStart::refused;
    }
    return UpdaterStart::started;
}
