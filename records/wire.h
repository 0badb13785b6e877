// The wire form of the records: the order and encoding in which each record travels
// inside a request or a reply. Both programs use the same writers and readers.
//
// Items, back to back with no padding, tags or record length, little-endian:
//   int8 (also bool and int1 fields) 1 byte; int16 2; int32 4; real4 4; real8 8;
//   str: the GBK bytes and one NUL ("" is a single NUL);
//   ref: int32 oid (0 = none); stamp: int32 seconds since 1970 (-1 = no date);
//   bytes: int32 count n, then n bytes.
//
// Writers only read the record. Readers fill an existing record: fields that do not
// travel keep their values; string fields point into the received block (no copy:
// valid until the next receive on that block); byte arrays are copied into storage
// the record owns.
//
// Readers never read past the received block: a string without its NUL ends at the
// end of the block, items past the end read as 0 or "", and a byte count below 0 or
// beyond what remains takes the rest of the block as cut short. Each of these marks
// the reader as overrun, like the connection's own reads, so that a handler refuses a
// short request with one check after reading it.
#pragma once

#include "engine/connection.h"
#include "records/local_tables.h"
#include "records/server_tables.h"
#include "records/tables.h"

#include <string>

// Appends items to an outgoing payload.
class WireWriter {
  public:
    virtual ~WireWriter() = default;
    virtual void appendBytes(const void* data, size_t n) = 0;

    void int8(int1 v) { appendBytes(&v, 1); }
    void int16(int2 v);
    void int32(int4 v);
    void real4(float v);
    void real8(double v);
    void str(const char* text);
    void ref(const dbAnyReference& r) { int32((int4)r.getOid()); }
    void stamp(const dbDateTime& d) { int32(d.stamp); }
    void bytes(const dbByteArray& a);
};

// A writer that collects the payload in a string.
class BufferWireWriter : public WireWriter {
  public:
    void appendBytes(const void* data, size_t n) override {
        out.append(static_cast<const char*>(data), n);
    }
    std::string out;
};

// A writer that appends to a connection's outgoing payload.
class ConnectionWireWriter : public WireWriter {
  public:
    explicit ConnectionWireWriter(WWWconnection& c) : connection(c) {}
    void appendBytes(const void* data, size_t n) override;

  private:
    WWWconnection& connection;
};

// Reads items from a received block. The block must be followed by one writable
// byte (data[length]), which a string without its NUL gets as its terminator; the
// block's own bytes are never changed.
class WireReader {
  public:
    WireReader(char* data, size_t length, size_t position = 0)
        : data(data), length(length), position(position < length ? position : length) {}
    // The block a connection received, from its read position.
    explicit WireReader(WWWconnection& c);

    int1 int8();
    int2 int16();
    int4 int32();
    float real4();
    double real8();
    // The text in place; "" past the end.
    const char* str();
    oid_t ref() { return (oid_t)int32(); }
    dbDateTime stamp() { return dbDateTime(int32()); }
    // Reads a count and that many bytes into `a` (owned copy). Count 0 clears `a`,
    // or keeps it when keepOnZero is set. Past the end of the block: count 0. A count
    // below 0 or beyond what remains leaves `a` as it was, marks the overrun and ends
    // the reading of the block.
    void bytes(dbByteArray& a, bool keepOnZero = false);

    size_t getPosition() const { return position; }
    size_t remaining() const { return length - position; }
    // True when a read ran past the block: an item cut short or missing, a string
    // without its NUL, a byte count beyond what remains.
    bool overrun() const { return ranPast; }

  private:
    // Copies n bytes at the read position into dst, zero where the block has ended.
    void take(void* dst, size_t n);

    char*  data;
    size_t length;
    size_t position;
    bool   ranPast = false;
};

void writeEmployee(const Employee& r, WireWriter& w);
void readEmployee(Employee& r, WireReader& in);
void writeBranch(const Branch& r, WireWriter& w);
void readBranch(Branch& r, WireReader& in);
void writeEmpMsg(const EmpMsg& r, WireWriter& w);
void readEmpMsg(EmpMsg& r, WireReader& in);
void writeForeign(const Foreign& r, WireWriter& w);
void readForeign(Foreign& r, WireReader& in);
void writeBranchExInfo(const BranchExInfo& r, WireWriter& w);
void readBranchExInfo(BranchExInfo& r, WireReader& in);
void writeForeignAdj(const ForeignAdj& r, WireWriter& w);
void readForeignAdj(ForeignAdj& r, WireReader& in);
void writeExchange(const Exchange& r, WireWriter& w);
void readExchange(Exchange& r, WireReader& in);
void writeExInfo(const ExInfo& r, WireWriter& w);
void readExInfo(ExInfo& r, WireReader& in);
void writeCustomer(const Customer& r, WireWriter& w);
void readCustomer(Customer& r, WireReader& in);
void writeCategory(const CustomerCategory& r, WireWriter& w);
void readCategory(CustomerCategory& r, WireReader& in);
void writeCustomerFile(const CustomerFile& r, WireWriter& w);
void readCustomerFile(CustomerFile& r, WireReader& in);
void writeFPosSetup(const FPosSetup& r, WireWriter& w);
void readFPosSetup(FPosSetup& r, WireReader& in);

// A currency travels with one BranchExInfo block per branch right after it, with no
// count: the reader must know how many branches the writer had.
void writeForeignWithRates(const Foreign& r, const BranchExInfo* rates, size_t branches,
                           WireWriter& w);
void readForeignWithRates(Foreign& r, BranchExInfo* rates, size_t branches, WireReader& in);

// The same on a connection: writers append to its outgoing payload, readers take
// from its received block at its read position and move that position on (also when
// they throw, so that the bytes read so far are known); a read past the block leaves
// the connection's readOverrun() set.
void writeEmployee(const Employee& r, WWWconnection& c);
void readEmployee(Employee& r, WWWconnection& c);
void writeBranch(const Branch& r, WWWconnection& c);
void readBranch(Branch& r, WWWconnection& c);
void writeEmpMsg(const EmpMsg& r, WWWconnection& c);
void readEmpMsg(EmpMsg& r, WWWconnection& c);
void writeForeign(const Foreign& r, WWWconnection& c);
void readForeign(Foreign& r, WWWconnection& c);
void writeBranchExInfo(const BranchExInfo& r, WWWconnection& c);
void readBranchExInfo(BranchExInfo& r, WWWconnection& c);
void writeForeignAdj(const ForeignAdj& r, WWWconnection& c);
void readForeignAdj(ForeignAdj& r, WWWconnection& c);
void writeExchange(const Exchange& r, WWWconnection& c);
void readExchange(Exchange& r, WWWconnection& c);
void writeExInfo(const ExInfo& r, WWWconnection& c);
void readExInfo(ExInfo& r, WWWconnection& c);
void writeCustomer(const Customer& r, WWWconnection& c);
void readCustomer(Customer& r, WWWconnection& c);
void writeCategory(const CustomerCategory& r, WWWconnection& c);
void readCategory(CustomerCategory& r, WWWconnection& c);
void writeCustomerFile(const CustomerFile& r, WWWconnection& c);
void readCustomerFile(CustomerFile& r, WWWconnection& c);
void writeFPosSetup(const FPosSetup& r, WWWconnection& c);
void readFPosSetup(FPosSetup& r, WWWconnection& c);
void writeForeignWithRates(const Foreign& r, const BranchExInfo* rates, size_t branches,
                           WWWconnection& c);
void readForeignWithRates(Foreign& r, BranchExInfo* rates, size_t branches, WWWconnection& c);
