// Record types over which the query tests compile and evaluate conditions.
#pragma once

#include "stored_record.h"

// The record that every reference in the other query types points to; it has no key, so no index.
struct QtOwner {
    const char* id;
    const char* name;
    int4 rank;
    dbArray<int4> scores;
    TYPE_DESCRIPTOR(QtOwner, FIELD(id), FIELD(name), FIELD(rank), FIELD(scores));
};

// Every kind of field a condition can name.
struct QtItem {
    int4 number;
    real8 price;
    const char* name;
    bool active;
    // A single reference to an owner, beside owners, which holds an array of them.
    dbReference<QtOwner> owner;
    dbArray<dbReference<QtOwner>> owners;
    // The only field of QtItem declared as a key, and it is INDEXED.
    dbDateTime when;
    int1 level;
    int2 shortValue;
    db_int8 big;
    real4 ratio;
    dbArray<int4> values;
    dbArray<const char*> tags;
    dbArray<dbDateTime> dates;
    TYPE_DESCRIPTOR(QtItem, FIELD(number), FIELD(price), FIELD(name), FIELD(active), FIELD(owner),
                    FIELD(owners), KEY(when, INDEXED), FIELD(level), FIELD(shortValue), FIELD(big),
                    FIELD(ratio), FIELD(values), FIELD(tags), FIELD(dates));
};

// The field names that the programs' conditions use.
struct QtProgram {
    // An ordinary stored int4 field named oid, separate from the record's own object id.
    int4 oid;
    const char* id;
    const char* name;
    dbReference<QtOwner> branch;
    dbReference<QtOwner> from;
    dbReference<QtOwner> to;
    bool cancel;
    const char* message;
    dbReference<QtOwner> customer;
    dbReference<QtOwner> foreign;
    const char* mobile;
    const char* telephone;
    dbReference<QtOwner> category;
    dbReference<QtOwner> fPosSetup;
    const char* formName;
    const char* fieldName;
    bool isShow;
    dbDateTime transDate;
    dbArray<dbReference<QtOwner>> branchExInfos;
    // id is a HASHED key and transDate an INDEXED one; every other field is plain.
    TYPE_DESCRIPTOR(QtProgram, FIELD(oid), KEY(id, HASHED), FIELD(name), FIELD(branch), FIELD(from), FIELD(to),
                    FIELD(cancel), FIELD(message), FIELD(customer), FIELD(foreign), FIELD(mobile),
                    FIELD(telephone), FIELD(category), FIELD(fPosSetup), FIELD(formName), FIELD(fieldName),
                    FIELD(isShow), KEY(transDate, INDEXED), FIELD(branchExInfos));
};

// The fields of the programs' tables whose `id` is a number.
struct QtNumbered {
    dbDateTime transDate;
    dbReference<QtOwner> from;
    dbReference<QtOwner> to;
    dbReference<QtOwner> branch;
    int4 oid;
    bool cancel;
    // Unlike in QtProgram, id here is an int4 rather than a string, and it carries no key.
    int4 id;
    dbReference<QtOwner> customer;
    dbReference<QtOwner> foreign;
    const char* message;
    // transDate is the only key, INDEXED, and comes first in the description.
    TYPE_DESCRIPTOR(QtNumbered, KEY(transDate, INDEXED), FIELD(from), FIELD(to), FIELD(branch), FIELD(oid),
                    FIELD(cancel), FIELD(id), FIELD(customer), FIELD(foreign), FIELD(message));
};

// The tables for one test.
struct QueryTables {
    // One table per record type, so a test that declares QueryTables gets all four.
    dbRegisteredTable<QtOwner> owner;
    dbRegisteredTable<QtItem> item;
    dbRegisteredTable<QtProgram> program;
    dbRegisteredTable<QtNumbered> numbered;
};
