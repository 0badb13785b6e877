/*
 * Builds the seed corpora of the fuzz targets and returns them as named sets. Each seed is a name
 * and a byte string whose leading byte or bytes set the target's options, followed by the input
 * itself: framed blocks for framing, serialized records for wire, condition text for query, patch
 * lists for open and check, archives for backup. Some wire and backup seeds come from the real
 * writers (the record write functions, TBackupFile) and others are cut by hand. archiveOf writes
 * scratch files before the backup writer reads them, and the request set needs the request
 * fixture, so allSeeds touches the scratch folder.
 */
#include "fuzz/request.h"
#include "fuzz/seeds.h"
#include "fuzz/support.h"

#include "engine/connection.h"
#include "records/wire.h"
#include "server/backup/backup_file.h"

#include <cstdint>
#include <fstream>

namespace {

// Little-endian int32: le32(8279) gives 0x57, 0x20, 0, 0 and le32(-1) gives four 0xFF bytes. The
// shift works on uint32_t, so negative values split without sign extension.
std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = char(uint32_t(v) >> (8 * i));
    return s;
}

// Deterministic filler: byte i is (i*131+7)>>3 cut to a char, so bytes 0 and 1 are 0 and 17
// (138>>3).
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + 7) >> 3);
    return s;
}

// Framing: one byte of settings (bit 0: the peer's stream ends in an error rather than
// a time-out; bit 1: acknowledgements fail after bits 5-7 writes; bits 2-4: the block
// cap), then the peer's bytes.
std::vector<Seed> framingSeeds() {
    // The explicit lengths keep the NULs: a nine-byte name with its terminator, the int32 8279,
    // then "abc" with its terminator.
    const std::string request = std::string("Exchange\0", 9) + le32(8279) + std::string("abc\0", 4);
    // 4465 bytes more than one piece, so the block has to travel in more than one piece.
    const std::string big = pattern(WWWconnection::pieceSize + 4465);
    // Settings in use: 0 is plain. 2 sets bit 1 with bits 5-7 zero, so the first acknowledgement
    // already fails. 1 ends the stream in an error. 3<<2 puts 3 in the cap field. short-length
    // sends two of the four length bytes, and string-without-nul frames "abc" with no terminator.
    return {
        {"one-block", std::string(1, '\0') + framedBlock(request)},
        {"two-blocks", std::string(1, '\0') + framedBlock(request) + framedBlock(le32(-1))},
        {"pieces", std::string(1, '\0') + framedBlock(big)},
        {"piece-ack-fails", std::string(1, char(2)) + framedBlock(big)},
        {"length-zero", std::string(1, '\0') + le32(0)},
        {"length-negative", std::string(1, '\0') + le32(-70000) + pattern(16)},
        {"over-cap", std::string(1, char(3 << 2)) + framedBlock(pattern(8))},
        {"short-block", std::string(1, '\0') + le32(100) + pattern(10)},
        {"short-block-error", std::string(1, char(1)) + le32(100) + pattern(10)},
        {"short-length", std::string(1, '\0') + std::string("\x05\x00", 2)},
        {"string-without-nul", std::string(1, '\0') + framedBlock("abc")},
    };
}

// Runs a record's writer into a fresh BufferWireWriter and returns only the record's bytes, with
// no table name before them.
template <class R>
std::string written(void (*write)(const R&, WireWriter&), const R& r) {
    BufferWireWriter w;
    write(r, w);
    return w.out;
}

// The first byte picks which record reader the wire target runs; the rest is what that reader
// consumes.
Seed wireSeed(const char* name, int choice, const std::string& payload) {
    return {name, std::string(1, char(choice)) + payload};
}

std::vector<Seed> wireSeeds() {
    // Fixed byte arrays, copied into the records below by assign together with their sizes.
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

    // Two copies of the same rate follow the currency, with the count 2.
    BufferWireWriter withRates;
    BranchExInfo rates[2] = {rate, rate};
    writeForeignWithRates(foreign, rates, 2, withRates);

    // Kept in variables so the short-image and truncated seeds cut the very bytes that the whole
    // seeds carry.
    std::string foreignBytes = written(writeForeign, foreign);
    std::string layoutBytes = written(writeFPosSetup, layout);
    // Choices 0 to 11 give one reader per record type, and 40 gives the currency with two rates.
    // The cut seeds drop the last three bytes or the second half. The exchange reply is followed
    // by two more int32 values, and "ADMIN" is sent without its terminator.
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

// Query: a byte choosing the table (odd: FuzzOwner), then the condition with its
// parameters (see fuzz/query.cpp).
std::vector<Seed> querySeeds() {
    // item and owner differ only in the leading byte, 0 or 1, placed before the condition text.
    auto item = [](const char* name, const std::string& text) { return Seed{name, std::string(1, '\0') + text}; };
    auto owner = [](const char* name, const std::string& text) { return Seed{name, std::string(1, '\1') + text}; };
    // Inline parameters are a tag byte followed by the value. Tag 1 takes an int32. Tag 2 takes a
    // NUL-terminated string: the tag and "item 7" make seven bytes before the NUL. Tag 4 takes an
    // int32 that is compared with a reference.
    const std::string intParam = std::string("\1", 1) + le32(12);
    const std::string stringParam = std::string("\2item 7", 7) + std::string(1, '\0');
    const std::string refParam = std::string("\4", 1) + le32(8194);
    // Beyond the three prepared parameters, the seeds inline tag 5 with one byte, tags 3 and 6
    // with two int32 words each, and a bare 7 byte inside the text. deep-parentheses nests the
    // condition in 200 parentheses on each side.
    return {
        item("all", ""),
        item("order-only", "order by number desc, name"),
        item("hash-literal", "name='item 7'"),
        item("hash-parameter", "name=" + stringParam),
        item("tree-between", "number between 3 and " + intParam),
        item("date-range-ordered", "when.stamp >= 1700100000 and when.stamp < 1700900000 order by when.stamp"),
        item("date-methods", "when.year = 2023 and when.month > 10 or when.dayOfWeek = 3"),
        item("real-index", "ratio > 1.5 order by name desc"),
        item("reference-path", "owner.name = 'owner' and owner.rank > 5"),
        item("reference-parameter", "owner = " + refParam + " or owner is null"),
        item("array-exists", "exists i: (values[i] = 7 and tags[i] like 'r%')"),
        item("array-in", "7 in values and 'red' in tags"),
        item("list-in", "number in (1, 2, 3, -7) and not name in ('item 1', 'x')"),
        item("strings", "lower(name) || upper(tags[0]) like '%EM 1_' escape '\\' and length(name) > 3"),
        item("arithmetic", "abs(number - 10) * 2 ^ 2 / (level + 20) > real(shortValue) / 1000.5"),
        item("integer-real", "integer(price) = 5 and big > 1000000000000"),
        item("current", "current = first or current = last or current = " + refParam),
        item("bool-parameter", "active = " + std::string("\5\1", 2)),
        item("int8-parameter", "big >= " + std::string("\6", 1) + le32(0) + le32(1)),
        item("real-parameter", "price < " + std::string("\3", 1) + le32(0) + le32(0x40240000)),
        item("split-elements", "number >" + std::string("\7", 1) + " 5 order " + std::string("\7", 1) + "by price"),
        item("division-by-zero", "number / (level - level) = 1"),
        item("bad-syntax", "name = 'unterminated"),
        item("deep-parentheses", std::string(200, '(') + "number=1" + std::string(200, ')')),
        item("comment", "number = 1 -- the rest is a comment"),
        item("picture", "length(picture) > 4 and picture[1] = -40"),
        item("dates-array", "exists d: dates[d].stamp > 1600000010"),
        owner("owner-hash", "id = 'O2'"),
        owner("owner-scores", "exists s: scores[s] > 3 order by rank desc"),
    };
}

// Open and check: patches to the fixture file (see fuzz/fixture.h). A patch is an op
// byte (area = op % 6: header, committed index, working index, a live object,
// anywhere, cut; kind = op / 6 % 3: bytes, a telling value, a flipped byte), the place
// and the payload. The open target takes one byte of mode first (1: also change and
// commit; 2: open read-only).
std::string patch(int area, int kind, uint32_t at, const std::string& payload, int objectOffset = 0) {
    // The op byte is area + 6*kind, so patch(3, 1, 9, ...) starts with 9 and patch(5, 0, ...) with
    // 5. The place follows as le32.
    std::string p(1, char(area + 6 * kind));
    p += le32(int32_t(at));
    // Only a live-object patch carries the two-byte little-endian offset into the object.
    if (area == 3) p += std::string{char(objectOffset), char(objectOffset >> 8)};
    // Only raw bytes carry a length byte, and a cut with an empty payload gets length 0. A telling
    // value or a flipped byte is just its one payload byte.
    if (kind == 0) p += std::string(1, char(payload.size()));
    return p + payload;
}

// mode goes before every seed, so the check set, built with an empty mode, has no mode byte.
std::vector<Seed> patchSeeds(const std::string& mode, const std::string& prefix) {
    const std::string valueOne(1, char(1));            // telling value 1
    const std::string valueBig(1, char(16));           // 0xFFFFFFFF
    std::vector<Seed> seeds = {
        {"clean", mode},
        {"dirty", mode + patch(0, 1, 8, valueOne)},
        {"other-root", mode + patch(0, 1, 4, valueOne)},
        {"size-off", mode + patch(0, 1, 0, std::string(1, char(19)))},
        {"index-entry", mode + patch(1, 1, 4 * 8194, valueBig)},
        {"working-index", mode + patch(2, 2, 4 * 8195, std::string(1, char(0x40)))},
        {"record-size", mode + patch(3, 0, 5, std::string("\xff\xff\xff\x7f", 4))},
        {"string-offset", mode + patch(3, 1, 9, std::string(1, char(13)), 16)},
        {"tree-node", mode + patch(3, 2, 30, std::string(1, char(0x11)), 8)},
        // Both roots' index off the grid of their entries (4098).
        {"misaligned-root", mode + patch(0, 0, 16, std::string("\x02\x10\0\0", 4))
                                 + patch(0, 0, 40, std::string("\x02\x10\0\0", 4))},
        {"anywhere", mode + patch(4, 2, 530000, std::string(1, char(0x10)))},
        {"cut", mode + patch(5, 0, 300000, "")},
    };
    // The prefixes keep names apart where two sets feed the same target.
    for (Seed& s : seeds) s.name = prefix + s.name;
    return seeds;
}

// Backup archives: one byte of mode (bit 0: full paths, bit 1: from memory, bit 2: the
// title too), then the archive with its volumes separated by "@@VOLUME@@". Whole
// archives come from the writer; the rest are cut by hand where the writer would not go.
std::string archiveOf(const std::vector<std::pair<std::string, std::string>>& files, bool fileList) {
    // Each member is first written to a scratch file named seed-N, numbered from 0 on every call.
    // A later call therefore overwrites an earlier call's files, but only after that call's
    // archive has been built.
    std::vector<TBackupSource> sources;
    for (const auto& [name, bytes] : files) {
        std::string path = fuzzScratchDir() + "/seed-" + std::to_string(sources.size());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // Each source holds the scratch path, the name stored in the archive, and the constant
        // 0x586F528F, the same value the hand-cut members write.
        sources.push_back({path, name, 0x586F528F});
    }
    TBackupFile b;
    // SaveFileID follows fileList, which only the chunks-and-list seed sets.
    b.SaveFileID = fileList;
    std::string archive;
    b.BackupToStream(sources, archive);
    return archive;
}

std::vector<Seed> backupSeeds() {
    // A counted string: its length as int32, then its bytes.
    auto text = [](const std::string& s) { return le32(int32_t(s.size())) + s; };
    const std::string header = text("Backup Tivra") + le32(7) + le32(2);
    const std::string segment("EC2\0", 4);
    const std::string volume = "@@VOLUME@@";
    // A hand-made member is the name, the constant, the segment mark, the chunks, and a zero
    // int32. In these seeds each chunk is a negative count followed by that many bytes, such as -3
    // then "abc".
    auto member = [&](const std::string& name, const std::string& chunks) {
        return text(name) + le32(0x586F528F) + segment + chunks + le32(0);
    };
    const std::string one = archiveOf({{"C:\\Kesto\\KestoNet.tiv", "0123456789"}}, false);
    // 33000 bytes in all: 3000 of pattern followed by 30000 of 'x'.
    const std::string ledger = pattern(3000) + std::string(30000, 'x');
    // Mode bytes used: 1 for full paths, 2 for from memory, 4 for the title. The volumes seed
    // splits one member's chunks across three volumes; each volume follows a NEXT text and
    // "@@VOLUME@@" and resumes with the segment mark. The last two seeds give a chunk count of
    // INT32_MIN and a stored name containing "..".
    return {
        {"one-member", std::string(1, '\0') + one},
        {"from-memory", std::string(1, char(2)) + one},
        {"chunks-and-list", std::string(1, char(4)) +
                                archiveOf({{"/srv/kesto/a.tiv", ledger}, {"/srv/kesto/b", ""}}, true)},
        {"full-path", std::string(1, char(1)) + header + member("C:\\Kesto\\data\\k.tiv", le32(-3) + "abc") +
                          member("/srv/kesto/x", le32(-1) + "y") + le32(0)},
        {"volumes", std::string(1, '\0') + header + member("k.tiv", le32(-2) + "ab") + text("NEXT:DISK002") +
                        volume + segment + le32(-2) + "cd" + le32(0) + text("NEXT:DISK003") + volume + segment +
                        le32(-1) + "e" + le32(0) + member("after", "") + le32(0)},
        {"chunk-int32-min", std::string(1, '\0') + header + member("k", le32(INT32_MIN)) + le32(0)},
        {"climbing-name", std::string(1, char(1)) + header + member("a\\..\\..\\x", le32(-1) + "z") + le32(0)},
    };
}

} // namespace

// "open" appears twice, once with mode 0 and once with mode 1, told apart by the read- and change-
// name prefixes.
std::vector<SeedSet> allSeeds() {
    return {
        {"framing", framingSeeds()},
        {"wire", wireSeeds()},
        {"query", querySeeds()},
        {"open", patchSeeds(std::string(1, '\0'), "read-")},
        {"open", patchSeeds(std::string(1, '\1'), "change-")},
        {"check", patchSeeds("", "")},
        {"backup", backupSeeds()},
        {"request", requestSeeds()},
    };
}
