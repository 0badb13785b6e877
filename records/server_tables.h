// Tables that only KestoServer declares.
#pragma once

#include "records/tables.h"

// The server's settings; the first record is used.
struct ServerSetup {
    int4 port = 0;            // TCP port on every local address
    bool autoStart = false;   // start serving when the program starts
    int4 maxCount = 0;        // rows per page of the paged list replies
    int4 maxClient = 0;       // clients served at the same time
    TYPE_DESCRIPTOR(ServerSetup,
        FIELD(port), FIELD(autoStart), FIELD(maxCount), FIELD(maxClient));
};

// Data-upgrade level and company name; the first record is used.
struct AboutConfig {
    const char* regName = "";  // company name sent with a successful login
    int2 version = 0;          // data-upgrade level
    TYPE_DESCRIPTOR(AboutConfig,
        FIELD(regName), FIELD(version));
};

// One record per request that ended in an exception.
struct TivraException {
    dbDateTime transDate;
    int4 command = 0;
    const char* errMsg = "";   // the name at the start of the payload, or ""
    dbByteArray errBuf;        // the request bytes the handler had read
    TYPE_DESCRIPTOR(TivraException,
        FIELD(transDate), FIELD(command), FIELD(errMsg), FIELD(errBuf));
};

struct FShItem {
    int4 amount = 0;
    int4 price = 0;
    dbReference<Foreign> foreign;
    real8 cost = 0;
    TYPE_DESCRIPTOR(FShItem,
        FIELD(amount), FIELD(price), FIELD(foreign), FIELD(cost));
};

struct FShift {
    dbDateTime transDate;
    dbArray<dbReference<FShItem>> items;
    dbReference<Employee> employee;
    dbReference<Branch> from;
    dbReference<Branch> to;
    int4 oid = 0;
    bool cancel = false;
    TYPE_DESCRIPTOR(FShift,
        KEY(transDate, INDEXED), FIELD(items), FIELD(employee), FIELD(from), FIELD(to),
        FIELD(oid), FIELD(cancel));
};

struct FSoldItem {
    int4 amount = 0;
    int4 price = 0;
    dbReference<Foreign> foreign;
    real8 cost = 0;
    TYPE_DESCRIPTOR(FSoldItem,
        FIELD(amount), FIELD(price), FIELD(foreign), FIELD(cost));
};

struct FSold {
    dbDateTime transDate;
    dbArray<dbReference<FSoldItem>> items;
    dbReference<Employee> employee;
    dbReference<Branch> from;
    int4 oid = 0;
    bool cancel = false;
    TYPE_DESCRIPTOR(FSold,
        KEY(transDate, INDEXED), FIELD(items), FIELD(employee), FIELD(from), FIELD(oid),
        FIELD(cancel));
};

// Settings of a new server database.
constexpr int4 defaultServerPort = 8001;
constexpr bool defaultAutoStart = true;
constexpr int4 defaultListMaxCount = 25;
constexpr int4 defaultMaxClient = 2;
