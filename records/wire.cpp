/*
 * Encodes each record type as a run of little-endian items with no padding or tags, and decodes it
 * again. Every writer method ends in appendBytes, so one encoder serves both a string buffer and a
 * connection. Every reader method copies through take, which zero-fills past the block and sets an
 * overrun flag. Each record's write and read functions must list the same fields in the same
 * order, because nothing on the wire marks where a field begins. The connection overloads build a
 * writer or a reader around the connection, and each read hands the read position and any overrun
 * back to it, also when a reader throws.
 */
#include "records/wire.h"

#include "engine/exception.h"

#include <bit>
#include <climits>
#include <cstring>

// The protocol is little-endian and so is every machine we build for; the static
// check keeps a port to another one from sending the wrong bytes silently.
static_assert(std::endian::native == std::endian::little, "wire items are little-endian");

void ConnectionWireWriter::appendBytes(const void* data, size_t n) {
    // The connection takes an int4 count, so any size above INT32_MAX (2147483647) is refused here
    // rather than cast into a negative count.
    if (n > (size_t)INT32_MAX) {
        throw dbException(0, "payload item too long");
    }
    connection.appendBytes(data, (int4)n);
}

WireReader::WireReader(WWWconnection& c)
    : WireReader(c.getReplyData(), (size_t)c.getReplyLength(), (size_t)c.getReadPosition()) {}

// These copy the value's native bytes as they are; the static_assert above is what makes those
// bytes the little-endian wire form.
void WireWriter::int16(int2 v) { appendBytes(&v, 2); }
void WireWriter::int32(int4 v) { appendBytes(&v, 4); }
void WireWriter::real4(float v) { appendBytes(&v, 4); }
void WireWriter::real8(double v) { appendBytes(&v, 8); }

void WireWriter::str(const char* text) {
    if (text == nullptr) {
        text = "";
    }
    // The +1 sends the terminator, so "ab" takes 3 bytes and a null pointer or "" takes 1.
    appendBytes(text, std::strlen(text) + 1);
}

void WireWriter::bytes(const dbByteArray& a) {
    int4 n = a.size();
    int32(n);
    // A count of 0 sends only the 4 count bytes; the reader's n == 0 branch relies on there being
    // no payload after it.
    if (n > 0) {
        appendBytes(a.get(), (size_t)n);
    }
}

void WireReader::take(void* dst, size_t n) {
    // The copy is capped at what is left. Example: with 2 bytes remaining and n = 4, it copies 2,
    // zeroes 2, moves position to length and sets ranPast, so position never passes length.
    size_t available = n <= remaining() ? n : remaining();
    if (available < n) {
        ranPast = true;
    }
    std::memcpy(dst, data + position, available);
    std::memset(static_cast<char*>(dst) + available, 0, n - available);
    position += available;
}

int1 WireReader::int8() {
    int1 v;
    take(&v, 1);
    return v;
}

// Past the end of the block these return 0, because take zero-fills what it could not copy.
int2 WireReader::int16() {
    int2 v;
    take(&v, 2);
    return v;
}

int4 WireReader::int32() {
    int4 v;
    take(&v, 4);
    return v;
}

float WireReader::real4() {
    float v;
    take(&v, 4);
    return v;
}

double WireReader::real8() {
    double v;
    take(&v, 8);
    return v;
}

const char* WireReader::str() {
    // Past the end this returns a string literal rather than a pointer into the block; either way
    // the caller gets "" and the overrun is recorded.
    if (position >= length) {
        ranPast = true;
        return "";
    }
    char* text = data + position;
    // The search is bounded by what remains, so it never scans past the block into the extra byte.
    const void* nul = std::memchr(text, 0, length - position);
    if (nul == nullptr) {
        ranPast = true;
        // This uses the writable byte that follows the block to end the text; moving position to
        // length then makes every later item read as 0 or "".
        data[length] = '\0';
        position = length;
    } else {
        // Example: block "ab\0c" from position 0 finds the NUL at 2, returns "ab" and leaves
        // position at 3.
        position = static_cast<const char*>(nul) - data + 1;
    }
    return text;
}

void WireReader::bytes(dbByteArray& a, bool keepOnZero) {
    // If the block has already ended, this returns 0 and take has set ranPast, so the call goes
    // down the count-0 path with the overrun already marked.
    int4 n = int32();
    // Example: with 10 bytes left, a count of 20 lands here; `a` keeps its old contents.
    if (n < 0 || (size_t)n > remaining()) {
        // Nothing after a count that does not fit can be read in step: the rest of the
        // block is taken as cut short, so that the record is refused like one that
        // ended early.
        ranPast = true;
        position = length;
        return;
    }
    if (n == 0) {
        if (!keepOnZero) {
            a.clear();
        }
        return;
    }
    // Here n <= remaining(), so take copies all n bytes and zero-fills none.
    a.resize(n);
    take(a.data(), (size_t)n);
}

// ---- Records, in wire order ----------------------------------------------------

void writeEmployee(const Employee& r, WireWriter& w) {
    // The order here is the wire layout: readEmployee must read the same items in the same
    // sequence, and inserting a field in only one of the two shifts every later field.
    w.str(r.id);
    w.str(r.name);
    w.str(r.password);
    w.str(r.remark);
    w.str(r.email);
    w.str(r.telephone);
    w.ref(r.branch);
    w.int32(r.permission);
    w.int32(r.hdsn);
    w.int8(r.version);
}

void readEmployee(Employee& r, WireReader& in) {
    // Each string field points into the received block, so it stays valid only as long as that
    // block does.
    r.id = in.str();
    r.name = in.str();
    r.password = in.str();
    r.remark = in.str();
    r.email = in.str();
    r.telephone = in.str();
    r.branch = in.ref();
    r.permission = in.int32();
    r.hdsn = in.int32();
    r.version = in.int8();
}

void writeBranch(const Branch& r, WireWriter& w) {
    w.str(r.id);
    w.str(r.name);
    w.ref(r.fPosSetup);
    w.int32(r.exId);
    w.int32(r.printAmount);
    w.int32(r.oid);
    w.int8(r.declen);
    w.int8(r.version);
}

void readBranch(Branch& r, WireReader& in) {
    r.id = in.str();
    r.name = in.str();
    r.fPosSetup = in.ref();
    r.exId = in.int32();
    r.printAmount = in.int32();
    r.oid = in.int32();
    r.declen = in.int8();
    r.version = in.int8();
}

void writeEmpMsg(const EmpMsg& r, WireWriter& w) {
    w.str(r.message);
    w.stamp(r.transDate);
    w.ref(r.from);
    w.ref(r.to);
    w.int8(r.version);
}

void readEmpMsg(EmpMsg& r, WireReader& in) {
    r.message = in.str();
    r.transDate = in.stamp();
    r.from = in.ref();
    r.to = in.ref();
    r.version = in.int8();
}

void writeForeign(const Foreign& r, WireWriter& w) {
    w.ref(r.employee);
    w.str(r.id);
    w.str(r.name);
    w.int32(r.oid);
    w.int8(r.version);
    w.int8(r.divide);
    w.int8(r.isShow);
    w.int8(r.printDec);
    w.bytes(r.image);
}

void readForeign(Foreign& r, WireReader& in) {
    r.employee = in.ref();
    r.id = in.str();
    r.name = in.str();
    r.oid = in.int32();
    r.version = in.int8();
    // Any non-zero byte reads as true, not only 1.
    r.divide = in.int8() != 0;
    r.isShow = in.int8() != 0;
    r.printDec = in.int8();
    // The image comes last and carries its own count, so a short image makes the reader overrun
    // without misplacing any earlier field.
    in.bytes(r.image);
}

void writeBranchExInfo(const BranchExInfo& r, WireWriter& w) {
    w.ref(r.branch);
    // Each BranchExInfo is 44 bytes on the wire: a 4-byte ref, then five 8-byte reals.
    w.real8(r.buy);
    w.real8(r.sell);
    w.real8(r.balance);
    w.real8(r.cost);
    w.real8(r.sold);
}

void readBranchExInfo(BranchExInfo& r, WireReader& in) {
    r.branch = in.ref();
    r.buy = in.real8();
    r.sell = in.real8();
    r.balance = in.real8();
    r.cost = in.real8();
    r.sold = in.real8();
}

void writeForeignAdj(const ForeignAdj& r, WireWriter& w) {
    w.stamp(r.transDate);
    w.ref(r.employee);
    w.ref(r.branch);
    w.ref(r.foreign);
    w.real8(r.amount);
    w.int8(r.cancel);
}

void readForeignAdj(ForeignAdj& r, WireReader& in) {
    r.transDate = in.stamp();
    r.employee = in.ref();
    r.branch = in.ref();
    r.foreign = in.ref();
    r.amount = in.real8();
    r.cancel = in.int8() != 0;
}

void writeExchange(const Exchange& r, WireWriter& w) {
    w.stamp(r.transDate);
    w.ref(r.employee);
    w.ref(r.customer);
    w.ref(r.branch);
    w.ref(r.from);
    w.ref(r.to);
    // The two amounts travel as 4-byte floats, while profit travels as an 8-byte double.
    w.real4(r.fromAmount);
    w.real4(r.toAmount);
    w.real8(r.profit);
    w.int8(r.cancel);
    w.int32(r.id);
}

void readExchange(Exchange& r, WireReader& in) {
    r.transDate = in.stamp();
    r.employee = in.ref();
    r.customer = in.ref();
    r.branch = in.ref();
    r.from = in.ref();
    r.to = in.ref();
    r.fromAmount = in.real4();
    r.toAmount = in.real4();
    r.profit = in.real8();
    r.cancel = in.int8() != 0;
    r.id = in.int32();
}

void writeExInfo(const ExInfo& r, WireWriter& w) {
    w.str(r.name);
    w.str(r.idType);
    w.str(r.id);
    w.str(r.tel);
    w.str(r.address);
}

void readExInfo(ExInfo& r, WireReader& in) {
    r.name = in.str();
    r.idType = in.str();
    r.id = in.str();
    r.tel = in.str();
    r.address = in.str();
}

void writeCustomer(const Customer& r, WireWriter& w) {
    w.str(r.id);
    w.ref(r.category);
    w.str(r.name);
    w.stamp(r.lastUpdate);
    w.ref(r.employee);
    w.str(r.mobile);
    w.str(r.remark);
    w.str(r.telephone);
    w.str(r.fax);
    w.str(r.address1);
    w.str(r.address2);
    w.str(r.address3);
    w.str(r.address4);
    w.str(r.person);
    w.int8(r.sex);
    w.int8(r.version);
}

void readCustomer(Customer& r, WireReader& in) {
    r.id = in.str();
    r.category = in.ref();
    r.name = in.str();
    r.lastUpdate = in.stamp();
    r.employee = in.ref();
    r.mobile = in.str();
    r.remark = in.str();
    r.telephone = in.str();
    r.fax = in.str();
    r.address1 = in.str();
    r.address2 = in.str();
    r.address3 = in.str();
    r.address4 = in.str();
    r.person = in.str();
    r.sex = in.int8();
    r.version = in.int8();
}

void writeCategory(const CustomerCategory& r, WireWriter& w) {
    w.str(r.id);
    w.str(r.name);
    w.int32(r.oid);
    w.int8(r.version);
}

void readCategory(CustomerCategory& r, WireReader& in) {
    r.id = in.str();
    r.name = in.str();
    r.oid = in.int32();
    r.version = in.int8();
}

void writeCustomerFile(const CustomerFile& r, WireWriter& w) {
    w.str(r.name);
    w.ref(r.customer);
    w.stamp(r.transDate);
}

void readCustomerFile(CustomerFile& r, WireReader& in) {
    r.name = in.str();
    r.customer = in.ref();
    r.transDate = in.stamp();
}

void writeFPosSetup(const FPosSetup& r, WireWriter& w) {
    w.str(r.id);
    w.str(r.name);
    w.str(r.chinese);
    w.str(r.english);
    w.str(r.address);
    w.str(r.foot);
    w.str(r.title);
    w.real4(r.pageHeight);
    w.real4(r.pageWidth);
    // Each entry of fposSetupBlocks names members through member pointers; per block this writes
    // 2+2+4 bytes, then a 4-byte count and the font bytes. The reader walks the same table, so its
    // order fixes the wire order.
    for (const FPosSetupBlock& b : fposSetupBlocks) {
        w.int16(r.*b.left);
        w.int16(r.*b.top);
        w.int32(r.*b.color);
        w.bytes(r.*b.font);
    }
    w.int16(r.imageLeft);
    w.int16(r.imageTop);
    w.bytes(r.image);
    w.int32(r.oid);
    w.int8(r.version);
    w.int8(r.printCount);
}

void readFPosSetup(FPosSetup& r, WireReader& in) {
    r.id = in.str();
    r.name = in.str();
    r.chinese = in.str();
    r.english = in.str();
    r.address = in.str();
    r.foot = in.str();
    r.title = in.str();
    r.pageHeight = in.real4();
    r.pageWidth = in.real4();
    for (const FPosSetupBlock& b : fposSetupBlocks) {
        r.*b.left = in.int16();
        r.*b.top = in.int16();
        r.*b.color = in.int32();
        // A layout sent without a font keeps the font the record already holds.
        in.bytes(r.*b.font, true);
    }
    r.imageLeft = in.int16();
    r.imageTop = in.int16();
    // Unlike the fonts, the image is read without keepOnZero, so a count of 0 clears it.
    in.bytes(r.image);
    r.oid = in.int32();
    r.version = in.int8();
    r.printCount = in.int8();
}

void writeForeignWithRates(const Foreign& r, const BranchExInfo* rates, size_t branches,
                           WireWriter& w) {
    writeForeign(r, w);
    // No branch count is written; `rates` must hold `branches` entries, and the reader must be
    // given the same number.
    for (size_t i = 0; i < branches; i++) {
        writeBranchExInfo(rates[i], w);
    }
}

void readForeignWithRates(Foreign& r, BranchExInfo* rates, size_t branches, WireReader& in) {
    readForeign(r, in);
    // If the writer sent fewer blocks, the extra ones read as zeros and the reader is marked
    // overrun.
    for (size_t i = 0; i < branches; i++) {
        readBranchExInfo(rates[i], in);
    }
}

// ---- On a connection -----------------------------------------------------------

namespace {

// Runs a writer on the connection's outgoing payload.
template <class Write>
void writeTo(WWWconnection& c, Write write) {
    // Each call builds a new writer that appends to the connection's outgoing payload after
    // whatever is already there.
    ConnectionWireWriter w(c);
    write(w);
}

// Hands what a reader took back to the connection: its read position, and a read
// past the block.
void endRead(WWWconnection& c, const WireReader& in) {
    // endRead only sets the connection's overrun mark; it never clears one left by earlier reads.
    c.setReadPosition((int4)in.getPosition());
    if (in.overrun()) {
        c.markReadOverrun();
    }
}

// Runs a reader on the connection's received block from its read position, and moves
// that position past what the reader took, also when it throws.
template <class Read>
void readFrom(WWWconnection& c, Read read) {
    WireReader in(c);
    try {
        read(in);
    } catch (...) {
        endRead(c, in);
        throw;
    }
    endRead(c, in);
}

template <class R>
void writeTo(const R& r, WWWconnection& c, void (*write)(const R&, WireWriter&)) {
    // The lambda adapts a record's function pointer to the callable form that the generic writeTo
    // expects.
    writeTo(c, [&](WireWriter& w) { write(r, w); });
}

template <class R>
void readFrom(R& r, WWWconnection& c, void (*read)(R&, WireReader&)) {
    readFrom(c, [&](WireReader& in) { read(r, in); });
}

}  // namespace

// Each record name is overloaded; the parameter type void(*)(const R&, WireWriter&) or void(*)(R&,
// WireReader&) selects the buffer overload rather than this connection one, so these do not call
// themselves.
void writeEmployee(const Employee& r, WWWconnection& c) { writeTo(r, c, writeEmployee); }
void readEmployee(Employee& r, WWWconnection& c) { readFrom(r, c, readEmployee); }
void writeBranch(const Branch& r, WWWconnection& c) { writeTo(r, c, writeBranch); }
void readBranch(Branch& r, WWWconnection& c) { readFrom(r, c, readBranch); }
void writeEmpMsg(const EmpMsg& r, WWWconnection& c) { writeTo(r, c, writeEmpMsg); }
void readEmpMsg(EmpMsg& r, WWWconnection& c) { readFrom(r, c, readEmpMsg); }
void writeForeign(const Foreign& r, WWWconnection& c) { writeTo(r, c, writeForeign); }
void readForeign(Foreign& r, WWWconnection& c) { readFrom(r, c, readForeign); }
void writeBranchExInfo(const BranchExInfo& r, WWWconnection& c) { writeTo(r, c, writeBranchExInfo); }
void readBranchExInfo(BranchExInfo& r, WWWconnection& c) { readFrom(r, c, readBranchExInfo); }
void writeForeignAdj(const ForeignAdj& r, WWWconnection& c) { writeTo(r, c, writeForeignAdj); }
void readForeignAdj(ForeignAdj& r, WWWconnection& c) { readFrom(r, c, readForeignAdj); }
void writeExchange(const Exchange& r, WWWconnection& c) { writeTo(r, c, writeExchange); }
void readExchange(Exchange& r, WWWconnection& c) { readFrom(r, c, readExchange); }
void writeExInfo(const ExInfo& r, WWWconnection& c) { writeTo(r, c, writeExInfo); }
void readExInfo(ExInfo& r, WWWconnection& c) { readFrom(r, c, readExInfo); }
void writeCustomer(const Customer& r, WWWconnection& c) { writeTo(r, c, writeCustomer); }
void readCustomer(Customer& r, WWWconnection& c) { readFrom(r, c, readCustomer); }
void writeCategory(const CustomerCategory& r, WWWconnection& c) { writeTo(r, c, writeCategory); }
void readCategory(CustomerCategory& r, WWWconnection& c) { readFrom(r, c, readCategory); }
void writeCustomerFile(const CustomerFile& r, WWWconnection& c) { writeTo(r, c, writeCustomerFile); }
void readCustomerFile(CustomerFile& r, WWWconnection& c) { readFrom(r, c, readCustomerFile); }
void writeFPosSetup(const FPosSetup& r, WWWconnection& c) { writeTo(r, c, writeFPosSetup); }
void readFPosSetup(FPosSetup& r, WWWconnection& c) { readFrom(r, c, readFPosSetup); }

void writeForeignWithRates(const Foreign& r, const BranchExInfo* rates, size_t branches,
                           WWWconnection& c) {
    // These take a lambda directly, because the extra rates and branches arguments do not fit the
    // single-record function-pointer form.
    writeTo(c, [&](WireWriter& w) { writeForeignWithRates(r, rates, branches, w); });
}

void readForeignWithRates(Foreign& r, BranchExInfo* rates, size_t branches, WWWconnection& c) {
    readFrom(c, [&](WireReader& in) { readForeignWithRates(r, rates, branches, in); });
}
