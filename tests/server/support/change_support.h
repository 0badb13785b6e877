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

}  // namespace server_test
