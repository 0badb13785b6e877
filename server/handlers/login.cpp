// Login and logout: which employee a connection serves.
#include "server/handlers/handlers.h"

#include "records/gbk.h"
#include "records/server_tables.h"
#include "records/wire.h"
#include "server/log.h"
#include "server/login_guard.h"
#include "server/logins.h"

#include <cstring>
#include <string>

namespace {

// Right to log in, the exact password, and the disk the employee is bound to (if any).
bool loginAccepted(const Employee& employee, const char* password, int4 diskSerial) {
    return hasRight(employee.permission, rightLogin) &&
           std::strcmp(employee.password, password) == 0 &&
           (employee.hdsn == 0 || employee.hdsn == diskSerial);
}

std::string peerAddressOf(const WWWconnection& c) {
    const char* address = c.getPeerAddress();
    return address != nullptr ? address : "";
}

// The log line of a refused login of a known id; the id is the client's, so it is
// shown without control characters.
void logRefusal(const char* id, const WWWconnection& c) {
    serverLogDated(dateTimeText(dbDateTime::now().stamp) + " 登入失败: " + printableText(fromGbk(id)) +
                   " IP: " + peerAddressOf(c));
}

// A failed attempt; the log says once when a lock begins.
void countFailure(const char* id, const WWWconnection& c) {
    if (loginGuard.failed(id, peerAddressOf(c))) {
        serverLogDated(dateTimeText(dbDateTime::now().stamp) + " 登入锁定: " + printableText(fromGbk(id)) +
                       " IP: " + peerAddressOf(c));
    }
}

void rememberLogin(WWWconnection& c, int4 oid, const Employee& employee) {
    LoginRow row;
    row.connection = &c;
    row.employee = oid;
    row.id = employee.id;
    row.name = employee.name;
    row.address = peerAddressOf(c);
    row.loginTime = dbDateTime::now().stamp;
    loginRegistry.add(std::move(row));
    setLoggedInEmployee(c, oid);
}

}  // namespace

// Request: int32 protocol version, int32 disk serial, id, password.
// Reply: replyVersionMismatch, or replyFailed, or the employee's oid, the Employee and,
// when the database has an AboutConfig record, the company name.
bool serveLogin(WWWconnection& c) {
    if (!receiveRequest(c)) {
        return false;
    }
    // Another version learns nothing else, and takes no lock.
    if (readInt32(c) != clientVersion) {
        appendInt32(c, replyVersionMismatch);
        return true;
    }
    int4 diskSerial = readInt32(c);
    const char* id = c.readString();
    const char* password = c.readString();
    // While the id is locked out at this address, no password is even compared.
    if (requestCutShort(c) || !loginGuard.mayTry(id, peerAddressOf(c))) {
        appendInt32(c, replyFailed);
        return true;
    }

    RequestTransaction transaction;
    dbQuery byId;
    byId.appendText("id=").appendStringParameter(id);
    dbCursor<Employee> employees;
    if (employees.select(byId) == 0) {
        countFailure(id, c);
        appendInt32(c, replyFailed);
        return true;
    }
    const Employee& employee = *employees.get();
    if (!loginAccepted(employee, password, diskSerial)) {
        logRefusal(id, c);
        countFailure(id, c);
        appendInt32(c, replyFailed);
        return true;
    }
    loginGuard.succeeded(id, peerAddressOf(c));
    int4 oid = (int4)employees.currentOid().getOid();
    rememberLogin(c, oid, employee);
    appendInt32(c, oid);
    writeEmployee(employee, c);
    dbCursor<AboutConfig> about;
    if (about.select() > 0) {
        c.appendString(about->regName);
    }
    return true;
}

// Forgets the connection's employee and its row of the login list. A connection that
// had logged in is ended (false); one that had not stays open.
bool serveLogout(WWWconnection& c) {
    if (loggedInEmployee(c) == 0) {
        return true;
    }
    setLoggedInEmployee(c, 0);
    loginRegistry.remove(&c);
    return false;
}
