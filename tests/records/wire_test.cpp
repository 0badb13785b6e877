/*
 * Tests the record wire format. Each record writer's output is compared byte for byte with a
 * hand-packed Bytes image. The matching reader then runs over that image inside a Block, which
 * limits a WireReader to those bytes and keeps a spare non-NUL byte behind them. Fields the wire
 * does not carry are pre-filled before a read to show the reader leaves them alone, and carried
 * fields are pre-filled with other values to show they are replaced. The cases() fixtures drive
 * both the exact-layout test and a test that cuts every record at every length. Further tests
 * cover zero-count byte arrays, reads past the end, bad byte counts, random blocks, and a
 * WWWconnection whose writers and readers share its buffers and read position.
 */
#include "records/wire.h"

#include "engine/exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Expected bytes, packed here byte by byte rather than through the code under test.
struct Bytes {
    // The packed image, built up by appending in call order so the builder calls read in wire
    // order.
    std::string b;
    // Appends the low n bytes of v, least significant first: le(0x1234, 2) appends 34 then 12.
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) b += (char)((v >> (8 * i)) & 0xFF);
        return *this;
    }
    // The casts keep only the width's low bits, so negatives become two's complement: i8(-128)
    // appends 0x80, and i32(-1) appends ff ff ff ff.
    Bytes& i8(int v) { return le((uint8_t)v, 1); }
    Bytes& i16(int v) { return le((uint16_t)v, 2); }
    Bytes& i32(int64_t v) { return le((uint32_t)v, 4); }
    // bit_cast keeps the exact IEEE bit pattern, so the expected bytes match those of the value
    // without any rounding through an integer.
    Bytes& f32(float v) { return le(std::bit_cast<uint32_t>(v), 4); }
    Bytes& f64(double v) { return le(std::bit_cast<uint64_t>(v), 8); }
    // A string travels as its bytes followed by one NUL, so "" takes exactly one byte.
    Bytes& s(const std::string& text) { b += text; b += '\0'; return *this; }
    // A byte array travels as a 4-byte little-endian count and then its bytes, with no terminator:
    // raw("JPG") is 03 00 00 00 followed by "JPG".
    Bytes& raw(const std::string& data) { i32((int64_t)data.size()); b += data; return *this; }
};

// Two lowercase digits per byte, high nibble first (0x7F gives "7f"), so a failed comparison shows
// readable bytes instead of raw control characters.
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

dbByteArray byteArray(const std::string& s) {
    // The length is narrowed to int to match the dbByteArray constructor used here.
    return dbByteArray(reinterpret_cast<const int1*>(s.data()), (int)s.size());
}

std::string asString(const dbByteArray& a) {
    // Builds the string from get() and size(), so embedded NULs are kept and an empty array yields
    // "".
    return std::string(reinterpret_cast<const char*>(a.get()), (size_t)a.size());
}

// A received block: its bytes and the spare byte after them.
struct Block {
    // The bytes are copied so the reader never sees the caller's string storage.
    explicit Block(const std::string& bytes) : data(bytes.begin(), bytes.end()) {
        data.push_back('\x7F');   // not a NUL: a reader must not rely on it being one
    }
    // The reader's length excludes the spare byte, which therefore lies just past the end the
    // reader is allowed to touch.
    WireReader reader() { return WireReader(data.data(), data.size() - 1); }
    std::vector<char> data;
};

// Runs one record writer into a fresh BufferWireWriter and returns everything it appended.
template <class T>
std::string written(const T& record, void (*write)(const T&, WireWriter&)) {
    BufferWireWriter w;
    write(record, w);
    return w.out;
}

// ---- One fixture per record type --------------------------------------------

struct Case {
    const char* name;
    // Built by running the real writer on the fixture record, so it can be compared with the
    // hand-packed expected bytes.
    std::string write;                     // the fixture record, written
    std::string expected;                  // its bytes, packed by hand
    // Reads the bytes into a pre-filled record and checks it.
    std::function<void(WireReader&)> readAndCheck;
};

// Each fixture sets its record's off-wire fields (often oid) as well, so the expected bytes, which
// leave them out, show that the writer skips them.
std::vector<Case> cases() {
    std::vector<Case> c;

    c.push_back({"Employee",
        [] {
            Employee e;
            e.id = "E01"; e.name = "\xB3\xC2\xB4\xF3"; e.password = "PW"; e.remark = "";
            e.email = "a@b.hk"; e.telephone = "2345"; e.branch = 7; e.permission = 0x3FF;
            // version -128 is the smallest signed byte and goes out as the single byte 0x80. oid
            // and messageDate are set but have no place in the expected bytes.
            e.hdsn = -5; e.version = -128; e.oid = 41; e.messageDate = dbDateTime(1000);
            return written(e, writeEmployee);
        }(),
        Bytes().s("E01").s("\xB3\xC2\xB4\xF3").s("PW").s("").s("a@b.hk").s("2345")
            .i32(7).i32(0x3FF).i32(-5).i8(-128).b,
        [](WireReader& in) {
            Employee e;
            // oid and messageDate are not on the wire and must survive the read, while the stale
            // id must be replaced.
            e.oid = 99; e.messageDate = dbDateTime(1234); e.id = "old";
            readEmployee(e, in);
            EXPECT_STREQ(e.id, "E01"); EXPECT_STREQ(e.name, "\xB3\xC2\xB4\xF3");
            EXPECT_STREQ(e.password, "PW"); EXPECT_STREQ(e.remark, "");
            EXPECT_STREQ(e.email, "a@b.hk"); EXPECT_STREQ(e.telephone, "2345");
            EXPECT_EQ(e.branch.getOid(), 7u); EXPECT_EQ(e.permission, 0x3FF);
            EXPECT_EQ(e.hdsn, -5); EXPECT_EQ(e.version, -128);
            EXPECT_EQ(e.oid, 99); EXPECT_EQ(e.messageDate.stamp, 1234);
        }});

    c.push_back({"Branch",
        [] {
            Branch b;
            b.id = "B1"; b.name = "Main"; b.exId = 110500001; b.printAmount = 8000;
            // The unset receipt-layout reference is written as oid 0 in third place, after the two
            // strings and before exId.
            b.oid = 12; b.declen = 2; b.version = 127;   // no receipt layout: ref 0
            return written(b, writeBranch);
        }(),
        Bytes().s("B1").s("Main").i32(0).i32(110500001).i32(8000).i32(12).i8(2).i8(127).b,
        [](WireReader& in) {
            Branch b;
            // The preset reference must be overwritten with the 0 from the wire, not kept.
            b.fPosSetup = 55;
            readBranch(b, in);
            EXPECT_STREQ(b.id, "B1"); EXPECT_STREQ(b.name, "Main");
            EXPECT_EQ(b.fPosSetup.getOid(), 0u); EXPECT_EQ(b.exId, 110500001);
            EXPECT_EQ(b.printAmount, 8000); EXPECT_EQ(b.oid, 12);
            EXPECT_EQ(b.declen, 2); EXPECT_EQ(b.version, 127);
        }});

    c.push_back({"EmpMsg",
        [] {
            EmpMsg m;
            m.message = "hello"; m.transDate = dbDateTime(1700000000); m.from = 3; m.to = 0;
            m.version = 1; m.oid = 77;
            return written(m, writeEmpMsg);
        }(),
        Bytes().s("hello").i32(1700000000).i32(3).i32(0).i8(1).b,
        [](WireReader& in) {
            EmpMsg m;
            // to is on the wire and must drop from 9 to 0, while oid is not on the wire and stays
            // 5.
            m.oid = 5; m.to = 9;
            readEmpMsg(m, in);
            EXPECT_STREQ(m.message, "hello"); EXPECT_EQ(m.transDate.stamp, 1700000000);
            EXPECT_EQ(m.from.getOid(), 3u); EXPECT_EQ(m.to.getOid(), 0u);
            EXPECT_EQ(m.version, 1); EXPECT_EQ(m.oid, 5);
        }});

    c.push_back({"Foreign",
        [] {
            Foreign f;
            f.employee = 4; f.id = "01"; f.name = "RMB"; f.oid = 21; f.version = 3;
            f.divide = true; f.isShow = false; f.printDec = 4; f.image = byteArray("JPG");
            // branchExInfos is not written by writeForeign: the expected bytes end with the image.
            f.branchExInfos.append(dbReference<BranchExInfo>(8));
            return written(f, writeForeign);
        }(),
        Bytes().i32(4).s("01").s("RMB").i32(21).i8(3).i8(1).i8(0).i8(4).raw("JPG").b,
        [](WireReader& in) {
            Foreign f;
            // The preset list must come through the read untouched, and isShow must change from
            // true to the false on the wire.
            f.branchExInfos.append(dbReference<BranchExInfo>(31));
            f.isShow = true;
            readForeign(f, in);
            EXPECT_EQ(f.employee.getOid(), 4u); EXPECT_STREQ(f.id, "01");
            EXPECT_STREQ(f.name, "RMB"); EXPECT_EQ(f.oid, 21); EXPECT_EQ(f.version, 3);
            EXPECT_TRUE(f.divide); EXPECT_FALSE(f.isShow); EXPECT_EQ(f.printDec, 4);
            // isOwned confirms the read image holds its own copy of the bytes and does not refer
            // to the block's storage.
            EXPECT_EQ(asString(f.image), "JPG"); EXPECT_TRUE(f.image.isOwned());
            ASSERT_EQ(f.branchExInfos.size(), 1);
            EXPECT_EQ(f.branchExInfos[0].getOid(), 31u);
        }});

    c.push_back({"BranchExInfo",
        [] {
            BranchExInfo x;
            // Doubles travel bit for bit, so the exact EXPECT_EQ comparisons below hold even for
            // values like 0.9123.
            x.branch = 2; x.buy = 0.9123; x.sell = 0.9456; x.balance = -10.5; x.cost = 1e6;
            x.sold = 0.93;
            return written(x, writeBranchExInfo);
        }(),
        Bytes().i32(2).f64(0.9123).f64(0.9456).f64(-10.5).f64(1e6).f64(0.93).b,
        [](WireReader& in) {
            BranchExInfo x;
            readBranchExInfo(x, in);
            EXPECT_EQ(x.branch.getOid(), 2u); EXPECT_EQ(x.buy, 0.9123); EXPECT_EQ(x.sell, 0.9456);
            EXPECT_EQ(x.balance, -10.5); EXPECT_EQ(x.cost, 1e6); EXPECT_EQ(x.sold, 0.93);
        }});

    c.push_back({"ForeignAdj",
        [] {
            ForeignAdj a;
            // A stamp of -1 is written as the 32-bit pattern ff ff ff ff and must read back as -1.
            a.transDate = dbDateTime(-1); a.employee = 1; a.branch = 2; a.foreign = 3;
            a.amount = -250.25; a.cancel = true; a.oid = 8;
            return written(a, writeForeignAdj);
        }(),
        Bytes().i32(-1).i32(1).i32(2).i32(3).f64(-250.25).i8(1).b,
        [](WireReader& in) {
            ForeignAdj a;
            a.oid = 66;
            readForeignAdj(a, in);
            EXPECT_EQ(a.transDate.stamp, -1); EXPECT_EQ(a.employee.getOid(), 1u);
            EXPECT_EQ(a.branch.getOid(), 2u); EXPECT_EQ(a.foreign.getOid(), 3u);
            EXPECT_EQ(a.amount, -250.25); EXPECT_TRUE(a.cancel); EXPECT_EQ(a.oid, 66);
        }});

    c.push_back({"Exchange",
        [] {
            Exchange x;
            x.transDate = dbDateTime(1600000000); x.employee = 1; x.customer = 0; x.branch = 2;
            // fromAmount and toAmount are 4-byte floats and profit an 8-byte double. oid and info
            // are not written.
            x.from = 3; x.to = 4; x.fromAmount = 1000.5f; x.toAmount = 7.25f; x.profit = 12.75;
            x.cancel = false; x.id = 110500002; x.oid = 9; x.info = 10;
            return written(x, writeExchange);
        }(),
        Bytes().i32(1600000000).i32(1).i32(0).i32(2).i32(3).i32(4).f32(1000.5f).f32(7.25f)
            .f64(12.75).i8(0).i32(110500002).b,
        [](WireReader& in) {
            Exchange x;
            // cancel is preset to true so the read must replace it with the false on the wire. oid
            // and info are not on the wire and must keep 44 and 45.
            x.oid = 44; x.info = 45; x.cancel = true;
            readExchange(x, in);
            EXPECT_EQ(x.transDate.stamp, 1600000000); EXPECT_EQ(x.employee.getOid(), 1u);
            EXPECT_EQ(x.customer.getOid(), 0u); EXPECT_EQ(x.branch.getOid(), 2u);
            EXPECT_EQ(x.from.getOid(), 3u); EXPECT_EQ(x.to.getOid(), 4u);
            EXPECT_EQ(x.fromAmount, 1000.5f); EXPECT_EQ(x.toAmount, 7.25f);
            EXPECT_EQ(x.profit, 12.75); EXPECT_FALSE(x.cancel); EXPECT_EQ(x.id, 110500002);
            EXPECT_EQ(x.oid, 44); EXPECT_EQ(x.info.getOid(), 45u);
        }});

    c.push_back({"ExInfo",
        [] {
            ExInfo x;
            x.name = "N"; x.idType = "HKID"; x.id = "A123"; x.tel = ""; x.address = "Road 1";
            return written(x, writeExInfo);
        }(),
        Bytes().s("N").s("HKID").s("A123").s("").s("Road 1").b,
        [](WireReader& in) {
            ExInfo x;
            readExInfo(x, in);
            EXPECT_STREQ(x.name, "N"); EXPECT_STREQ(x.idType, "HKID"); EXPECT_STREQ(x.id, "A123");
            EXPECT_STREQ(x.tel, ""); EXPECT_STREQ(x.address, "Road 1");
        }});

    c.push_back({"Customer",
        [] {
            Customer x;
            x.id = "C9"; x.category = 6; x.name = "Lee"; x.lastUpdate = dbDateTime(86400);
            x.employee = 2; x.mobile = "m"; x.remark = "r"; x.telephone = "t"; x.fax = "f";
            x.address1 = "a1"; x.address2 = "a2"; x.address3 = "a3"; x.address4 = "a4";
            // version -1 goes out as the single byte ff.
            x.person = "P1"; x.sex = 1; x.version = -1; x.oid = 5;
            return written(x, writeCustomer);
        }(),
        Bytes().s("C9").i32(6).s("Lee").i32(86400).i32(2).s("m").s("r").s("t").s("f")
            .s("a1").s("a2").s("a3").s("a4").s("P1").i8(1).i8(-1).b,
        [](WireReader& in) {
            Customer x;
            x.oid = 123;
            readCustomer(x, in);
            EXPECT_STREQ(x.id, "C9"); EXPECT_EQ(x.category.getOid(), 6u); EXPECT_STREQ(x.name, "Lee");
            EXPECT_EQ(x.lastUpdate.stamp, 86400); EXPECT_EQ(x.employee.getOid(), 2u);
            EXPECT_STREQ(x.mobile, "m"); EXPECT_STREQ(x.remark, "r"); EXPECT_STREQ(x.telephone, "t");
            EXPECT_STREQ(x.fax, "f"); EXPECT_STREQ(x.address1, "a1"); EXPECT_STREQ(x.address2, "a2");
            EXPECT_STREQ(x.address3, "a3"); EXPECT_STREQ(x.address4, "a4");
            EXPECT_STREQ(x.person, "P1"); EXPECT_EQ(x.sex, 1); EXPECT_EQ(x.version, -1);
            EXPECT_EQ(x.oid, 123);
        }});

    c.push_back({"CustomerCategory",
        [] {
            CustomerCategory x;
            x.id = "VIP"; x.name = "V"; x.oid = 17; x.version = 0;
            return written(x, writeCategory);
        }(),
        Bytes().s("VIP").s("V").i32(17).i8(0).b,
        [](WireReader& in) {
            CustomerCategory x;
            // The preset version 9 must be replaced by the 0 on the wire. oid is carried here,
            // unlike for most records.
            x.version = 9;
            readCategory(x, in);
            EXPECT_STREQ(x.id, "VIP"); EXPECT_STREQ(x.name, "V"); EXPECT_EQ(x.oid, 17);
            EXPECT_EQ(x.version, 0);
        }});

    c.push_back({"CustomerFile",
        [] {
            CustomerFile x;
            x.name = "passport"; x.customer = 5; x.transDate = dbDateTime(99); x.oid = 3;
            return written(x, writeCustomerFile);
        }(),
        Bytes().s("passport").i32(5).i32(99).b,
        [](WireReader& in) {
            CustomerFile x;
            x.oid = 71;
            readCustomerFile(x, in);
            EXPECT_STREQ(x.name, "passport"); EXPECT_EQ(x.customer.getOid(), 5u);
            EXPECT_EQ(x.transDate.stamp, 99); EXPECT_EQ(x.oid, 71);
        }});

    c.push_back({"FPosSetup",
        [] {
            FPosSetup x;
            // Seven strings and two floats come first. Each of the six text blocks then carries a
            // 2-byte left, a 2-byte top, a 4-byte color and a font array. The image's left and top
            // and the image array follow, and last come oid, version and printCount.
            x.id = "R1"; x.name = "Std"; x.chinese = "c"; x.english = "e"; x.address = "a";
            x.foot = "f"; x.title = "t"; x.pageHeight = 150.5f; x.pageWidth = 80.0f;
            x.chineseLeft = 1; x.chineseTop = 2; x.chineseColor = 3; x.chineseFont = byteArray("F1");
            x.englishLeft = 4; x.englishTop = 5; x.englishColor = 6;
            x.addressLeft = 7; x.addressTop = 8; x.addressColor = 9;
            x.footLeft = 10; x.footTop = 11; x.footColor = 12;
            x.titleLeft = 13; x.titleTop = 14; x.titleColor = 15; x.titleFont = byteArray("F5");
            // tableLeft is negative, to check that the 2-byte signed field keeps its sign: -16
            // goes out as f0 ff.
            x.tableLeft = -16; x.tableTop = 17; x.tableColor = 0x00FF00FF;
            x.imageLeft = 18; x.imageTop = 19; x.image = byteArray("LOGO");
            x.oid = 30; x.version = 2; x.printCount = 1;
            return written(x, writeFPosSetup);
        }(),
        Bytes().s("R1").s("Std").s("c").s("e").s("a").s("f").s("t").f32(150.5f).f32(80.0f)
            .i16(1).i16(2).i32(3).raw("F1")
            .i16(4).i16(5).i32(6).raw("")
            .i16(7).i16(8).i32(9).raw("")
            .i16(10).i16(11).i32(12).raw("")
            .i16(13).i16(14).i32(15).raw("F5")
            .i16(-16).i16(17).i32(0x00FF00FF).raw("")
            .i16(18).i16(19).raw("LOGO").i32(30).i8(2).i8(1).b,
        [](WireReader& in) {
            FPosSetup x;
            // The wire carries a zero-count englishFont, so this preset font must survive the
            // read.
            x.englishFont = byteArray("keep");
            readFPosSetup(x, in);
            EXPECT_STREQ(x.id, "R1"); EXPECT_STREQ(x.name, "Std"); EXPECT_STREQ(x.chinese, "c");
            EXPECT_STREQ(x.english, "e"); EXPECT_STREQ(x.address, "a"); EXPECT_STREQ(x.foot, "f");
            EXPECT_STREQ(x.title, "t"); EXPECT_EQ(x.pageHeight, 150.5f); EXPECT_EQ(x.pageWidth, 80.0f);
            EXPECT_EQ(x.chineseLeft, 1); EXPECT_EQ(x.chineseTop, 2); EXPECT_EQ(x.chineseColor, 3);
            EXPECT_EQ(asString(x.chineseFont), "F1");
            EXPECT_EQ(x.englishLeft, 4); EXPECT_EQ(asString(x.englishFont), "keep");
            EXPECT_EQ(x.addressTop, 8); EXPECT_EQ(x.footColor, 12);
            EXPECT_EQ(x.titleLeft, 13); EXPECT_EQ(asString(x.titleFont), "F5");
            EXPECT_EQ(x.tableLeft, -16); EXPECT_EQ(x.tableColor, 0x00FF00FF);
            EXPECT_EQ(x.imageLeft, 18); EXPECT_EQ(x.imageTop, 19); EXPECT_EQ(asString(x.image), "LOGO");
            EXPECT_EQ(x.oid, 30); EXPECT_EQ(x.version, 2); EXPECT_EQ(x.printCount, 1);
        }});

    return c;
}

// One plain reader per record type, named as in cases().
std::vector<std::pair<std::string, std::function<void(WireReader&)>>> namedReaders() {
    return {
        {"Employee", [](WireReader& in) { Employee r; readEmployee(r, in); }},
        {"Branch", [](WireReader& in) { Branch r; readBranch(r, in); }},
        {"EmpMsg", [](WireReader& in) { EmpMsg r; readEmpMsg(r, in); }},
        {"Foreign", [](WireReader& in) { Foreign r; readForeign(r, in); }},
        {"BranchExInfo", [](WireReader& in) { BranchExInfo r; readBranchExInfo(r, in); }},
        {"ForeignAdj", [](WireReader& in) { ForeignAdj r; readForeignAdj(r, in); }},
        {"Exchange", [](WireReader& in) { Exchange r; readExchange(r, in); }},
        {"ExInfo", [](WireReader& in) { ExInfo r; readExInfo(r, in); }},
        {"Customer", [](WireReader& in) { Customer r; readCustomer(r, in); }},
        {"CustomerCategory", [](WireReader& in) { CustomerCategory r; readCategory(r, in); }},
        {"CustomerFile", [](WireReader& in) { CustomerFile r; readCustomerFile(r, in); }},
        {"FPosSetup", [](WireReader& in) { FPosSetup r; readFPosSetup(r, in); }},
        {"ForeignWithRates",
         [](WireReader& in) { Foreign r; BranchExInfo b[3]; readForeignWithRates(r, b, 3, in); }},
    };
}

TEST(Wire, EachRecordTravelsInItsWireOrder) {
    // Each case checks the writer against the hand-packed bytes, then reads the hand-packed bytes
    // and requires that they are consumed exactly, with no overrun.
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(c.write), hex(c.expected));
        Block block(c.expected);
        WireReader in = block.reader();
        c.readAndCheck(in);
        // remaining() of 0 together with no overrun means the reader used exactly the record's
        // bytes, no fewer and no more.
        EXPECT_EQ(in.remaining(), 0u);
        EXPECT_FALSE(in.overrun());
    }
}

// Every block shorter than a whole record marks the read as overrun, whichever item it
// cuts; the whole record does not.
TEST(Wire, EveryShortRecordMarksTheOverrun) {
    // Readers are looked up by case name, so ForeignWithRates, which has no case, runs only in the
    // random-block test.
    auto readers = namedReaders();
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto reader = std::find_if(readers.begin(), readers.end(),
                                   [&](const auto& r) { return r.first == c.name; });
        ASSERT_NE(reader, readers.end());
        // n runs through every prefix length, including 0 and the full size. Only n equal to the
        // full size is a whole record and must leave the overrun mark clear.
        for (size_t n = 0; n <= c.expected.size(); n++) {
            Block block(c.expected.substr(0, n));
            WireReader in = block.reader();
            // A cut read may throw dbException. It is swallowed, because the overrun mark is
            // checked either way.
            try {
                reader->second(in);
            } catch (const dbException&) {
            }
            EXPECT_EQ(in.overrun(), n < c.expected.size()) << n << " bytes";
        }
    }
}

TEST(Wire, EmptyRecordsStillCarryEveryItem) {
    Employee e;
    // A default Employee still writes all ten items: six one-byte empty strings, three zero ints
    // and a zero byte, 22 bytes in all.
    EXPECT_EQ(hex(written(e, writeEmployee)),
              hex(Bytes().s("").s("").s("").s("").s("").s("").i32(0).i32(0).i32(0).i8(0).b));
    e.id = nullptr;   // a string never set is written as ""
    EXPECT_EQ(written(e, writeEmployee).substr(0, 1), std::string(1, '\0'));
}

TEST(Wire, ZeroCountFontsKeepAndZeroCountImagesClear) {
    // Default fields give six zero-count font arrays and a zero-count image on the wire.
    FPosSetup sent;   // six empty fonts and no logo
    std::string bytes = written(sent, writeFPosSetup);
    FPosSetup target;
    // Member pointers let the same loop preset and then check all six font fields.
    dbByteArray FPosSetup::*fonts[] = {&FPosSetup::chineseFont, &FPosSetup::englishFont,
                                       &FPosSetup::addressFont, &FPosSetup::footFont,
                                       &FPosSetup::titleFont, &FPosSetup::tableFont};
    for (auto font : fonts) target.*font = byteArray("font");
    target.image = byteArray("old logo");
    Block block(bytes);
    WireReader in = block.reader();
    readFPosSetup(target, in);
    for (auto font : fonts) EXPECT_EQ(asString(target.*font), "font");
    // Unlike the fonts, a zero-count image replaces the old logo with an empty, null array.
    EXPECT_EQ(target.image.size(), 0);
    EXPECT_EQ(target.image.get(), nullptr);

    Foreign currency;
    currency.image = byteArray("old flag");
    // A default Foreign also writes a zero-count image, which must clear the preset flag.
    Block foreignBlock(written(Foreign(), writeForeign));
    WireReader fin = foreignBlock.reader();
    readForeign(currency, fin);
    EXPECT_EQ(currency.image.size(), 0);
    EXPECT_EQ(currency.image.get(), nullptr);
}

TEST(Wire, CurrencyTravelsWithItsBranchBlocks) {
    Foreign f;
    f.id = "USD"; f.name = "US"; f.oid = 2;
    BranchExInfo rates[3];
    // Branch oids 10 to 12 and distinct rates per block, so a block read into the wrong slot would
    // fail.
    for (int i = 0; i < 3; i++) {
        rates[i].branch = 10 + i;
        rates[i].buy = 7.7 + i;
        rates[i].sell = 7.8 + i;
        rates[i].balance = 100.0 * i;
        rates[i].cost = 770.0 * i;
        rates[i].sold = 7.75 + i;
    }
    BufferWireWriter w;
    writeForeignWithRates(f, rates, 3, w);
    std::string foreignOnly = written(f, writeForeign);
    // Each branch block is a 4-byte reference plus five 8-byte doubles, 44 bytes, so three blocks
    // add 132 bytes after the plain Foreign record.
    ASSERT_EQ(w.out.size(), foreignOnly.size() + 132);

    Block block(w.out);
    WireReader in = block.reader();
    Foreign g;
    BranchExInfo back[3];
    readForeignWithRates(g, back, 3, in);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_STREQ(g.id, "USD");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(back[i].branch.getOid(), 10u + i);
        EXPECT_EQ(back[i].buy, rates[i].buy);
        EXPECT_EQ(back[i].sell, rates[i].sell);
        EXPECT_EQ(back[i].balance, rates[i].balance);
        EXPECT_EQ(back[i].cost, rates[i].cost);
        EXPECT_EQ(back[i].sold, rates[i].sold);
    }
}

TEST(Wire, ReadersStopAtTheEndOfTheBlock) {
    // A string without its NUL ends at the block's end; what follows reads as 0 / "".
    Block block(std::string("E0") + "");
    // The data is "E0" plus the spare. resize drops the spare and push_back restores it, and the
    // reader is then given an explicit length of 2.
    block.data.resize(2);
    block.data.push_back('\x7F');
    WireReader in(block.data.data(), 2);
    Employee e;
    e.oid = 5;
    // id ends at the block's end without a NUL. Every later item finds no bytes and reads as "" or
    // 0, while the off-wire oid keeps 5.
    readEmployee(e, in);
    EXPECT_STREQ(e.id, "E0");
    EXPECT_STREQ(e.name, "");
    EXPECT_EQ(e.branch.getOid(), 0u);
    EXPECT_EQ(e.permission, 0);
    EXPECT_EQ(e.version, 0);
    EXPECT_EQ(e.oid, 5);
    EXPECT_TRUE(in.overrun());
    // Only the first byte is checked: the read must not have written into the block.
    EXPECT_EQ(block.data[0], 'E');   // the block's own bytes are unchanged

    // A value cut in the middle: its missing bytes are 0.
    Block cut(Bytes().i8(0x34).i8(0x12).b);
    WireReader cin = cut.reader();
    EXPECT_EQ(cin.int32(), 0x1234);
    // With nothing left, a double reads as 0.0 and a string as "".
    EXPECT_EQ(cin.real8(), 0.0);
    EXPECT_STREQ(cin.str(), "");
}

TEST(Wire, ByteCountsOutsideTheBlockCutTheRecordShort) {
    // Each count is either negative or larger than the bytes after it: 5 with only 4 following,
    // and 0x7FFFFFFF with none.
    struct {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"negative", Bytes().i32(-1).b},
        {"beyond the block", Bytes().i32(5).b + "abcd"},
        {"huge", Bytes().i32(0x7FFFFFFF).b},
    };
    for (auto& c : bad) {
        Block block(c.bytes);
        WireReader in = block.reader();
        dbByteArray a = byteArray("keep");
        // A count that does not fit marks the overrun, moves the reader to the end of the block,
        // and leaves the destination array's contents as they were.
        in.bytes(a);
        EXPECT_TRUE(in.overrun()) << c.what;
        EXPECT_EQ(in.remaining(), 0u) << c.what;
        EXPECT_EQ(asString(a), "keep") << c.what;
    }
    // Exactly what remains is fine.
    Block exact(Bytes().raw("abcd").b);
    WireReader in = exact.reader();
    dbByteArray a;
    in.bytes(a);
    EXPECT_EQ(asString(a), "abcd");
}

// Every reader over random blocks: none reads or writes outside the block and its
// spare byte (run under -DKESTO_SANITIZE=address,undefined to check that), and none
// throws anything but dbException. KESTO_WIRE_FUZZ_ROUNDS makes the loop longer.
TEST(Wire, RandomBlocksNeverEscapeTheirBuffer) {
    const char* env = std::getenv("KESTO_WIRE_FUZZ_ROUNDS");
    // atol yields 0 for text that is not a number, which runs no rounds. The fixed seed makes
    // every run draw the same blocks.
    long rounds = env != nullptr ? std::atol(env) : 2000;
    std::mt19937 random(20240601);
    std::vector<std::function<void(WireReader&)>> readers;
    for (auto& named : namedReaders()) readers.push_back(named.second);
    for (long round = 0; round < rounds; round++) {
        // Block sizes run from 0 to 95 bytes.
        size_t n = random() % 96;
        // An exact-size heap block, so that the sanitizer sees any byte past it.
        std::unique_ptr<char[]> data(new char[n + 1]);
        for (size_t i = 0; i < n; i++) {
            // Mostly small bytes, so that counts are often small and in range.
            uint32_t r = random();
            // One byte in four is a full byte taken from bits 8 and up. The rest are 0 to 3, so
            // many 4-byte counts come out small. For example r = 0x1235 has low bits 1 and gives
            // 0x12 % 4 = 2.
            data[i] = (char)((r & 3) == 0 ? r >> 8 : (r >> 8) % 4);
        }
        // The spare byte sits inside the n + 1 allocation but past the reader's length n. The
        // allocation ends right after it, so the sanitizer flags any access beyond the spare.
        data[n] = 'X';
        for (auto& read : readers) {
            // Each reader starts at position 0 of the same block.
            WireReader in(data.get(), n);
            try {
                read(in);
            } catch (const dbException&) {
            }
            // Whatever the read did, the reader's position must not pass the end of its block.
            ASSERT_LE(in.getPosition(), n);
        }
    }
}

}  // namespace

namespace {

// Puts bytes into a connection's incoming block, as a receive would.
void receive(WWWconnection& c, const std::string& bytes) {
    // The reset happens before the block is reserved, so nothing from an earlier use remains.
    // reserveReply returns a buffer sized exactly to the bytes, and the read position restarts at
    // 0 for the next record read.
    c.reset();
    char* buffer = c.reserveReply((nat4)bytes.size());
    std::memcpy(buffer, bytes.data(), bytes.size());
    c.setReadPosition(0);
}

TEST(Wire, ConnectionReadersAndWritersShareOnePosition) {
    WWWconnection c;
    Employee e;
    e.id = "E1";
    e.version = 7;
    CustomerCategory cat;
    cat.id = "K";
    cat.oid = 3;
    // Writers append to the connection's request data in call order, so the two records must equal
    // their separate BufferWireWriter images joined end to end.
    writeEmployee(e, c);
    writeCategory(cat, c);
    std::string sent(c.getRequestData(), (size_t)c.getRequestLength());
    EXPECT_EQ(sent, written(e, writeEmployee) + written(cat, writeCategory));

    // std::string("tail", 5) includes the NUL, so the trailing five bytes form one complete string
    // for readString.
    receive(c, sent + std::string("tail", 5));
    Employee e2;
    CustomerCategory cat2;
    // Each reader starts where the previous one stopped, on the connection's single read position.
    readEmployee(e2, c);
    readCategory(cat2, c);
    EXPECT_STREQ(e2.id, "E1");
    EXPECT_EQ(e2.version, 7);
    EXPECT_STREQ(cat2.id, "K");
    EXPECT_EQ(cat2.oid, 3);
    EXPECT_STREQ(c.readString(), "tail");   // the connection's own reads go on from there
    EXPECT_FALSE(c.readOverrun());

    // A record cut short leaves the connection's overrun mark, as its own reads do.
    receive(c, written(e, writeEmployee).substr(0, 6));
    readEmployee(e2, c);
    EXPECT_TRUE(c.readOverrun());

    // A byte count that does not fit cuts the record short at the end of the block.
    std::string bad = Bytes().i32(9).s("01").s("N").i32(1).i8(0).i8(0).i8(0).i8(0).i32(1000).b + "after";
    receive(c, bad);
    Foreign f;
    readForeign(f, c);
    // The failed count leaves the read position at the end of the whole block, past "after".
    EXPECT_EQ((size_t)c.getReadPosition(), bad.size());
    EXPECT_TRUE(c.readOverrun());
}

}  // namespace
