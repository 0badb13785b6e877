// Support of the tests of updates and deletes: their payloads, built from the stored
// records as a client that read them would build them, and their one-int32 answers.
#pragma once

#include "server_support.h"

#include "server/handlers/handlers.h"

#include <functional>
#include <stdexcept>
#include <string>

namespace server_test {

// The status of a reply that is exactly one int32; 0 (no status at all) otherwise.
inline int4 answerOf(Reply reply) {
    return reply.received && reply.bytes.size() == 4 ? reply.reader().int32() : 0;
}

// A currency followed by its stored rate blocks, in the order of its array, as the
// client sends it back after reading it. In the caller's transaction.
void writeForeignWithStoredRates(const Foreign& currency, WireWriter& w);

template <class T>
using RecordWriter = void (*)(const T&, WireWriter&);

// The payload of an update of the stored record `oid` of T's table with `change`
// applied to it, version included, as a client that read it sends it back.
template <class T>
std::string updatePayload(TestDatabase& db, const char* table, oid_t oid, RecordWriter<T> write,
                          const std::function<void(T&)>& change = nullptr) {
    return db.transaction([&] {
        dbCursor<T> stored;
        if (!findRecord(stored, (int4)oid)) {
            throw std::runtime_error(std::string("no such record to update in ") + table);
        }
        T record = *stored.get();
        if (change) {
            change(record);
        }
        Payload p;
        p.str(table);
        p.int32((int4)oid);
        write(record, p);
        return p.out;
    });
}

// A document picture record of the customer (no picture file), in the caller's
// transaction.
oid_t addPicture(oid_t customer, const char* name, int4 stamp = -1);

// The payload of a delete: the name and the oid.
std::string deletePayload(const char* table, int4 oid);

// ---- Requests laid out item by item from the byte layouts (not with the server's
// writers), as a client written from them alone sends them --------------------------------

// A Branch record (no receipt layout, no print amount, 2 decimals).
Payload& branchItems(Payload& p, const std::string& id, const std::string& name, int4 exId, int4 oid,
                     int1 version);
// An Employee record with the built-in administrator password and no disk binding.
Payload& employeeItems(Payload& p, const std::string& id, const std::string& name, int4 branch, int4 permission,
                       int1 version);
// A Foreign record (no employee, not divided, shown, 2 decimals, no image).
Payload& currencyItems(Payload& p, const std::string& id, const std::string& name, int4 oid, int1 version);
// A BranchExInfo record.
Payload& rateBlock(Payload& p, int4 branch, double buy, double sell, double balance, double cost, double sold);
// The name and the oid that open a get, an update or a delete.
Payload named(const std::string& name, int4 oid);

// Replies of one status, as hex(bytes) shows them.
constexpr const char* okHex = "FFFFFFFF";
constexpr const char* failedHex = "FEFFFFFF";
constexpr const char* versionMismatchHex = "FDFFFFFF";
constexpr const char* notFoundHex = "FCFFFFFF";

// The real KestoServer with ADMIN logged in on one connection, and two branches: "Main"
// (id "101") and "Second" (id "102").
struct ProcessWithBranches {
    // The answer to an insert of `table` whose record `items` lays out.
    int4 insert(const std::string& table, const std::function<void(Payload&)>& items);

    ServerProcess server;
    TestClient client{server.port()};
    int4 admin = client.login();
    int4 main = insert("Branch", [](Payload& p) { branchItems(p, "", "Main", 110500001, 0, 0); });
    int4 second = insert("Branch", [](Payload& p) { branchItems(p, "", "Second", 120500001, 0, 0); });
};

}  // namespace server_test
