// Record wire readers: the first byte picks a reader (and, for a currency with its
// rates, the number of branches); the rest is the received block. Every reader runs
// twice, on a bare block and on a connection's received block, and what it read is
// written back and read again.
#include "fuzz/support.h"
#include "fuzz/targets.h"

#include "engine/connection.h"
#include "records/wire.h"

#include <string>
#include <vector>

namespace {

// Strings of a record read from a block point into it (or are the empty text).
bool inside(const char* text, const char* base, size_t length) {
    if (*text == '\0') {
        return true;
    }
    return text >= base && text + std::strlen(text) <= base + length;
}

template <class R>
struct Reader {
    void (*read)(R&, WireReader&);
    void (*write)(const R&, WireWriter&);
    void (*readOnConnection)(R&, WWWconnection&);
    // Writing what was read and reading it back gives the same record. Not so for an
    // Exchange: its reply carries the customer and date a second time at the end.
    bool symmetric;
};

template <class R>
void checkStrings(const R&, const char*, size_t) {}

void checkStrings(const Employee& r, const char* b, size_t n) {
    for (const char* s : {r.id, r.name, r.password, r.remark, r.email, r.telephone})
        FUZZ_REQUIRE(inside(s, b, n));
}
void checkStrings(const Customer& r, const char* b, size_t n) {
    for (const char* s : {r.id, r.name, r.address1, r.address2, r.address3, r.address4, r.person,
                          r.telephone, r.fax, r.mobile, r.remark})
        FUZZ_REQUIRE(inside(s, b, n));
}
void checkStrings(const FPosSetup& r, const char* b, size_t n) {
    for (const char* s : {r.id, r.name, r.chinese, r.english, r.address, r.foot, r.title})
        FUZZ_REQUIRE(inside(s, b, n));
}

template <class R>
std::string writeOut(const Reader<R>& reader, const R& r) {
    BufferWireWriter w;
    reader.write(r, w);
    return w.out;
}

template <class R>
void run(const Reader<R>& reader, const uint8_t* data, size_t size) {
    // A bare block, with the one writable byte after it that the reader may use.
    std::vector<char> block(data, data + size);
    block.push_back('\0');
    R record;
    WireReader in(block.data(), size);
    reader.read(record, in);
    FUZZ_REQUIRE(in.getPosition() <= size);
    checkStrings(record, block.data(), size);
    std::string first = writeOut(reader, record);

    // The same bytes as a connection's received block.
    WWWconnection c;
    std::memcpy(c.reserveReply(nat4(size)), data, size);
    c.setReadPosition(0);
    R onConnection;
    reader.readOnConnection(onConnection, c);
    FUZZ_REQUIRE(c.getReadPosition() == int4(in.getPosition()));
    FUZZ_REQUIRE(writeOut(reader, onConnection) == first);

    if (reader.symmetric) {
        std::vector<char> again(first.begin(), first.end());
        again.push_back('\0');
        R reread;
        WireReader in2(again.data(), first.size());
        reader.read(reread, in2);
        FUZZ_REQUIRE(in2.remaining() == 0);
        FUZZ_REQUIRE(writeOut(reader, reread) == first);
    }
}

constexpr size_t maxBranches = 8;

void runForeignWithRates(size_t branches, const uint8_t* data, size_t size) {
    std::vector<char> block(data, data + size);
    block.push_back('\0');
    Foreign r;
    BranchExInfo rates[maxBranches];
    WireReader in(block.data(), size);
    readForeignWithRates(r, rates, branches, in);
    FUZZ_REQUIRE(in.getPosition() <= size);
    BufferWireWriter first;
    writeForeignWithRates(r, rates, branches, first);

    WWWconnection c;
    std::memcpy(c.reserveReply(nat4(size)), data, size);
    c.setReadPosition(0);
    Foreign r2;
    BranchExInfo rates2[maxBranches];
    readForeignWithRates(r2, rates2, branches, c);
    FUZZ_REQUIRE(c.getReadPosition() == int4(in.getPosition()));
    BufferWireWriter second;
    writeForeignWithRates(r2, rates2, branches, second);
    FUZZ_REQUIRE(first.out == second.out);
}

} // namespace

int fuzzWireReaders(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t choice = in.byte();
    const uint8_t* block = in.rest();
    size_t n = in.remaining();
    switch (choice % 14) {
    case 0: run<Employee>({readEmployee, writeEmployee, readEmployee, true}, block, n); break;
    case 1: run<Branch>({readBranch, writeBranch, readBranch, true}, block, n); break;
    case 2: run<EmpMsg>({readEmpMsg, writeEmpMsg, readEmpMsg, true}, block, n); break;
    case 3: run<Foreign>({readForeign, writeForeign, readForeign, true}, block, n); break;
    case 4: run<BranchExInfo>({readBranchExInfo, writeBranchExInfo, readBranchExInfo, true}, block, n); break;
    case 5: run<ForeignAdj>({readForeignAdj, writeForeignAdj, readForeignAdj, true}, block, n); break;
    case 6: run<Exchange>({readExchange, writeExchange, readExchange, false}, block, n); break;
    case 7: run<ExInfo>({readExInfo, writeExInfo, readExInfo, true}, block, n); break;
    case 8: run<Customer>({readCustomer, writeCustomer, readCustomer, true}, block, n); break;
    case 9: run<CustomerCategory>({readCategory, writeCategory, readCategory, true}, block, n); break;
    case 10: run<CustomerFile>({readCustomerFile, writeCustomerFile, readCustomerFile, true}, block, n); break;
    case 11: run<FPosSetup>({readFPosSetup, writeFPosSetup, readFPosSetup, true}, block, n); break;
    default: runForeignWithRates((choice / 14) % (maxBranches + 1), block, n); break;
    }
    return 0;
}
