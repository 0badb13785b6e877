/*
 * Builds the payloads that the update and delete tests send. Most helpers append fields one at a
 * time onto a Payload and return it, so calls can be chained. writeForeignWithStoredRates reads
 * from the database, so it needs an open transaction. ProcessWithBranches::insert puts the table
 * name first, lets the caller's lambda add the record's items, sends the insert and reads back the
 * reply's first int32.
 */
#include "change_support.h"

namespace server_test {

void writeForeignWithStoredRates(const Foreign& currency, WireWriter& w) {
    writeForeign(currency, w);
    dbCursor<BranchExInfo> rates;
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
        // A rate block that cannot be found throws rather than being skipped, because a skipped
        // block would send fewer blocks than the currency's array claims.
        if (!findRecord(rates, (int4)currency.branchExInfos[i].getOid())) {
            throw std::runtime_error("a rate block of the currency is missing");
        }
        writeBranchExInfo(*rates.get(), w);
    }
}

oid_t addPicture(oid_t customer, const char* name, int4 stamp) {
    CustomerFile picture;
    picture.customer = customer;
    picture.name = name;
    // With the header's default stamp of -1, the record is given dbDateTime(-1).
    picture.transDate = dbDateTime(stamp);
    return addRecord(picture);
}

std::string deletePayload(const char* table, int4 oid) {
    Payload p;
    p.str(table);
    p.int32(oid);
    return p.out;
}

Payload& branchItems(Payload& p, const std::string& id, const std::string& name, int4 exId, int4 oid,
                     int1 version) {
    ints(strs(p, {id, name}), {0, exId, 0, oid});   // fPosSetup, exId, printAmount, oid
    p.int8(2);                                      // declen
    p.int8(version);
    return p;
}

Payload& employeeItems(Payload& p, const std::string& id, const std::string& name, int4 branch, int4 permission,
                       int1 version) {
    ints(strs(p, {id, name, defaultAdminPassword, "", "", ""}), {branch, permission, 0});
    p.int8(version);
    return p;
}

Payload& currencyItems(Payload& p, const std::string& id, const std::string& name, int4 oid, int1 version) {
    // The layout is a leading 0 (employee), id, name, oid, then four int8 flags, then an int32
    // image length of 0.
    ints(strs(ints(p, {0}), {id, name}), {oid});
    for (int1 item : {version, int1(0), int1(1), int1(2)}) {   // version, divide, isShow, printDec
        p.int8(item);
    }
    return ints(p, {0});   // image: no bytes
}

Payload& rateBlock(Payload& p, int4 branch, double buy, double sell, double balance, double cost, double sold) {
    return reals(ints(p, {branch}), {buy, sell, balance, cost, sold});
}

Payload named(const std::string& name, int4 oid) {
    Payload p;
    ints(strs(p, {name}), {oid});
    return p;
}

int4 ProcessWithBranches::insert(const std::string& table, const std::function<void(Payload&)>& items) {
    Payload p;
    strs(p, {table});
    items(p);
    Reply reply = client.request(cmdInsert, p.out);
    // A reply shorter than 4 bytes, or none at all, gives 0. Otherwise the first int32 is the new
    // oid or a status such as failed.
    return reply.bytes.size() >= 4 ? reply.reader().int32() : 0;
}

}  // namespace server_test
