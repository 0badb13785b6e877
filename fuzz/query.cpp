// Query compile and evaluate: the input is a condition over the fixture's FuzzItem
// table (or, when the first byte is odd, FuzzOwner), written as text with parameters
// between the text elements. A parameter is a marker byte and its value:
//   \x01 int4 (4 bytes)   \x02 string (up to a NUL)   \x03 real8 (8 bytes)
//   \x04 reference to a FuzzOwner (4 bytes)   \x05 bool (1 byte)   \x06 int8 (8 bytes)
//   \x07 ends a text element without a parameter
// The query is compiled and run twice (the second run reuses the compiled form and
// reads the parameters again); every selected record is fetched.
#include "fuzz/fixture.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"

#include <cstdio>
#include <deque>

// The query target's own types, registered for good while its database stays open.
namespace query_tables {
#include "fuzz/fixture_tables.inc"
}  // namespace query_tables

REGISTER_OWNED(query_tables::FuzzOwner)
REGISTER_OWNED(query_tables::FuzzItem)

namespace {

// A copy of the fixture, opened once with the target's own tables and closed at exit
// (an open left behind would keep its shared monitor segment for good).
struct QueryDatabase {
    dbRegisteredTable<query_tables::FuzzOwner> owners;
    dbRegisteredTable<query_tables::FuzzItem> items;
    QuietDatabase db;

    QueryDatabase() {
        std::string path = fuzzScratchDir() + "/query.tiv";
        writeImage(path, fixtureImage());
        db.setDropMissingFields(true);
        FUZZ_REQUIRE(db.open("fuzz-query", path.c_str()));
    }
    ~QueryDatabase() { db.close(); }
};

dbDatabase& fixtureDatabase() {
    fixtureImage();     // made first: its tables and folder outlive this database
    static QueryDatabase q;
    return q.db;
}

// The values that parameters point at; a deque keeps their addresses.
struct Parameters {
    std::deque<int4> ints;
    std::deque<db_int8> longs;
    std::deque<real8> reals;
    std::deque<bool> bools;
    std::deque<std::string> strings;
    std::deque<const char*> stringPointers;
    std::deque<dbReference<query_tables::FuzzOwner>> references;
};

void build(dbQuery& query, Parameters& p, FuzzInput& in) {
    std::string text;
    auto flush = [&] {
        if (!text.empty()) {
            p.strings.push_back(text);
            query.append(dbQueryElement::qExpression, p.strings.back().c_str());
            text.clear();
        }
    };
    while (!in.empty()) {
        uint8_t b = in.byte();
        if (b == 0 || b > 7) {
            if (b != 0) text.push_back(char(b));
            continue;
        }
        flush();
        switch (b) {
          case 1:
            p.ints.push_back(int4(in.u32()));
            query.append(dbQueryElement::qVarInt4, &p.ints.back());
            break;
          case 2: {
            std::string s;
            for (uint8_t c = in.byte(); c != 0 && s.size() < 256; c = in.byte()) s.push_back(char(c));
            p.strings.push_back(s);
            p.stringPointers.push_back(p.strings.back().c_str());
            query.append(dbQueryElement::qVarStringPtr, &p.stringPointers.back());
            break;
          }
          case 3: {
            uint64_t bits = in.u64();
            real8 v;
            std::memcpy(&v, &bits, sizeof v);
            p.reals.push_back(v);
            query.append(dbQueryElement::qVarReal8, &p.reals.back());
            break;
          }
          case 4:
            p.references.push_back(dbReference<query_tables::FuzzOwner>(oid_t(in.u32())));
            query.append(dbQueryElement::qVarReference, &p.references.back(),
                         query_tables::FuzzOwner::getTableDescriptor());
            break;
          case 5:
            p.bools.push_back((in.byte() & 1) != 0);
            query.append(dbQueryElement::qVarBool, &p.bools.back());
            break;
          case 6:
            p.longs.push_back(db_int8(in.u64()));
            query.append(dbQueryElement::qVarInt8, &p.longs.back());
            break;
          default:
            break;      // 7: the text element just ends
        }
    }
    flush();
}

template <class T>
void run(dbQuery& query) {
    for (int pass = 0; pass < 2; pass++) {
        dbCursor<T> cursor;
        size_t n = cursor.select(query);
        if (fuzzVerbose()) std::fprintf(stderr, "query: %zu selected\n", n);
        size_t seen = 0;
        if (n > 0) {
            for (T* r = cursor.get(); r != nullptr && seen <= n; r = cursor.fetchNext()) seen++;
            FUZZ_REQUIRE(seen == n);
        }
    }
}

} // namespace

int fuzzQuery(const uint8_t* data, size_t size) {
    dbDatabase& db = fixtureDatabase();
    FuzzInput in(data, size);
    bool owners = (in.byte() & 1) != 0;
    dbQuery query;
    Parameters parameters;
    build(query, parameters, in);
    try {
        if (owners) run<query_tables::FuzzOwner>(query);
        else run<query_tables::FuzzItem>(query);
    } catch (const dbException&) {
        // An error while a condition is evaluated (a division by zero, an index out of
        // range, a null reference) leaves the select by exception.
    }
    db.commit();
    return 0;
}
