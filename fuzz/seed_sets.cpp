#include "fuzz/seeds.h"

#include "engine/connection.h"
#include "records/wire.h"

#include <cstdint>

namespace {

std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = char(uint32_t(v) >> (8 * i));
    return s;
}

std::string block(const std::string& payload) { return le32(int32_t(payload.size())) + payload; }

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + 7) >> 3);
    return s;
}

// Framing: one byte of settings (bit 0: the peer's stream ends in an error rather than
// a time-out; bit 1: acknowledgements fail after bits 5-7 writes; bits 2-4: the block
// cap), then the peer's bytes.
std::vector<Seed> framingSeeds() {
    const std::string request = std::string("Exchange\0", 9) + le32(8279) + std::string("abc\0", 4);
    const std::string big = pattern(WWWconnection::pieceSize + 4465);
    return {
        {"one-block", std::string(1, '\0') + block(request)},
        {"two-blocks", std::string(1, '\0') + block(request) + block(le32(-1))},
        {"pieces", std::string(1, '\0') + block(big)},
        {"piece-ack-fails", std::string(1, char(2)) + block(big)},
        {"length-zero", std::string(1, '\0') + le32(0)},
        {"length-negative", std::string(1, '\0') + le32(-70000) + pattern(16)},
        {"over-cap", std::string(1, char(3 << 2)) + block(pattern(8))},
        {"short-block", std::string(1, '\0') + le32(100) + pattern(10)},
        {"short-block-error", std::string(1, char(1)) + le32(100) + pattern(10)},
        {"short-length", std::string(1, '\0') + std::string("\x05\x00", 2)},
        {"string-without-nul", std::string(1, '\0') + block("abc")},
    };
}

template <class R>
std::string written(void (*write)(const R&, WireWriter&), const R& r) {
    BufferWireWriter w;
    write(r, w);
    return w.out;
}

Seed wireSeed(const char* name, int choice, const std::string& payload) {
    return {name, std::string(1, char(choice)) + payload};
}

std::vector<Seed> wireSeeds() {
    static const int1 font[] = {1, 2, 3, 4, 5};
    static const int1 jpeg[] = {-1, -40, -1, -32, 0, 16};

    Employee employee;
    employee.id = "ADMIN";
    employee.name = "\xb9\xdc\xc0\xed";   // GBK text
    employee.password = "RUVAK";
    employee.branch = 8200;
    employee.permission = 0x1FFFF;
    employee.version = 3;

    Branch branch;
    branch.id = "01";
    branch.name = "Central";
    branch.exId = 1234;
    branch.declen = 2;

    EmpMsg message;
    message.message = "line one\r\nline two";
    message.transDate = dbDateTime(1700000000);
    message.from = 8200;

    Foreign foreign;
    foreign.id = "USD";
    foreign.name = "US Dollar";
    foreign.image.assign(jpeg, int(sizeof jpeg));
    foreign.divide = true;
    foreign.printDec = 2;

    BranchExInfo rate;
    rate.branch = 8201;
    rate.buy = 7.75;
    rate.sell = 7.85;
    rate.balance = 10000;

    ForeignAdj adjustment;
    adjustment.transDate = dbDateTime(1700000000);
    adjustment.amount = -250.5;
    adjustment.foreign = 8300;

    Exchange exchange;
    exchange.transDate = dbDateTime(1700000000);
    exchange.from = 8300;
    exchange.to = 8301;
    exchange.fromAmount = 100;
    exchange.toAmount = 775;
    exchange.id = 42;

    ExInfo info;
    info.name = "Chan Tai Man";
    info.idType = "HKID";
    info.id = "A123456(7)";

    Customer customer;
    customer.id = "C0001";
    customer.name = "Chan";
    customer.address1 = "1 Queen's Road";
    customer.sex = 1;

    CustomerCategory category;
    category.id = "VIP";
    category.name = "Very important";

    CustomerFile file;
    file.name = "passport";
    file.customer = 8400;

    FPosSetup layout;
    layout.id = "R1";
    layout.name = "Receipt";
    layout.chinese = "\xb6\xd2\xb4\xab";
    layout.pageWidth = 80;
    layout.chineseFont.assign(font, int(sizeof font));
    layout.image.assign(jpeg, int(sizeof jpeg));
    layout.printCount = 2;

    BufferWireWriter withRates;
    BranchExInfo rates[2] = {rate, rate};
    writeForeignWithRates(foreign, rates, 2, withRates);

    std::string foreignBytes = written(writeForeign, foreign);
    std::string layoutBytes = written(writeFPosSetup, layout);
    return {
        wireSeed("employee", 0, written(writeEmployee, employee)),
        wireSeed("branch", 1, written(writeBranch, branch)),
        wireSeed("empmsg", 2, written(writeEmpMsg, message)),
        wireSeed("foreign", 3, foreignBytes),
        wireSeed("foreign-short-image", 3, foreignBytes.substr(0, foreignBytes.size() - 3)),
        wireSeed("branchexinfo", 4, written(writeBranchExInfo, rate)),
        wireSeed("foreignadj", 5, written(writeForeignAdj, adjustment)),
        wireSeed("exchange-reply", 6, written(writeExchange, exchange) + le32(8400) + le32(1700000001)),
        wireSeed("exinfo", 7, written(writeExInfo, info)),
        wireSeed("customer", 8, written(writeCustomer, customer)),
        wireSeed("category", 9, written(writeCategory, category)),
        wireSeed("customerfile", 10, written(writeCustomerFile, file)),
        wireSeed("fpossetup", 11, layoutBytes),
        wireSeed("fpossetup-truncated", 11, layoutBytes.substr(0, layoutBytes.size() / 2)),
        wireSeed("foreign-with-2-rates", 12 + 14 * 2, withRates.out),
        wireSeed("employee-unterminated", 0, "ADMIN"),
    };
}

} // namespace

std::vector<SeedSet> allSeeds() {
    return {
        {"framing", framingSeeds()},
        {"wire", wireSeeds()},
    };
}
