#include "change_support.h"

namespace server_test {

void writeForeignWithStoredRates(const Foreign& currency, WireWriter& w) {
    writeForeign(currency, w);
    dbCursor<BranchExInfo> rates;
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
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
    picture.transDate = dbDateTime(stamp);
    return addRecord(picture);
}

std::string deletePayload(const char* table, int4 oid) {
    Payload p;
    p.str(table);
    p.int32(oid);
    return p.out;
}

}  // namespace server_test
