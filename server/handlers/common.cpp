#include "server/handlers/handlers.h"

#include <bit>
#include <cstdint>
#include <cstring>

bool serveNamedRequest(WWWconnection& c, NamedRequestTable table, UnknownName unknown,
                       TivraHandler refuse) {
    if (!receiveRequest(c)) {
        return false;
    }
    const char* name = c.readString();
    for (const NamedRequest& entry : table) {
        if (std::strcmp(entry.name, name) != 0) {
            continue;
        }
        // The whole request is in: the lock can be taken without waiting for the client,
        // and a leader of the group commit may wait for this request to end its change.
        ChangeUnderWay underWay(appCommits);
        if (!loadRequester(c)) {
            return false;
        }
        if (!currentRequester().mayHold(entry.rights)) {
            return (entry.refuse != nullptr ? entry.refuse : refuse)(c);
        }
        return entry.serve(c);
    }
    if (unknown == UnknownName::emptyString) {
        c.appendString("");
    }
    return true;
}

// The protocol's integers are little-endian, like every machine we build for.
static_assert(std::endian::native == std::endian::little, "int32 items are little-endian");

int4 readInt32(WWWconnection& c) {
    int4 value = 0;
    c.readBytes(&value, 4);
    return value;
}

void appendInt32(WWWconnection& c, int4 value) {
    c.appendBytes(&value, 4);
}

const char* readBytesInPlace(WWWconnection& c, int4 n) {
    int4 position = c.getReadPosition();
    if (n < 0 || n > c.getReplyLength() - position) {
        c.markReadOverrun();
        return nullptr;
    }
    c.setReadPosition(position + n);
    return c.getReplyData() + position;
}

// The oid is kept in the user data pointer itself: nothing to allocate or free, and
// no connection can be left holding a dangling employee.
int4 loggedInEmployee(const WWWconnection& c) {
    return (int4)(intptr_t)c.getUserData();
}

void setLoggedInEmployee(WWWconnection& c, int4 employee) {
    c.setUserData((void*)(intptr_t)employee);
}

namespace {
thread_local Requester requester;
}

bool loadRequester(WWWconnection& c) {
    requester = Requester{};
    int4 oid = loggedInEmployee(c);
    if (oid == 0) {
        return false;
    }
    appDatabase.lock();
    dbCursor<Employee> employee;
    if (!findRecord(employee, oid) || !hasRight(employee->permission, rightLogin)) {
        return false;
    }
    requester.oid = oid;
    requester.permission = employee->permission;
    requester.branch = (int4)employee->branch.getOid();
    return true;
}

const Requester& currentRequester() { return requester; }

bool findRecord(dbAnyCursor& cursor, int4 oid) {
    if (oid <= 0) {
        cursor.clearSelection();
        return false;
    }
    cursor.setCurrent(dbAnyReference((oid_t)oid));
    return !cursor.isEmpty();
}
