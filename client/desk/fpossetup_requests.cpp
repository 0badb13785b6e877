#include "client/desk/fpossetup_requests.h"

#include "engine/connection.h"
#include "engine/exception.h"
#include "records/gbk.h"
#include "records/protocol.h"
#include "records/wire.h"

#include <cstring>

namespace {

constexpr const char* tableName = "FPosSetup";
// The least a list row takes: its oid and two empty texts.
constexpr size_t leastRowSize = 4 + 1 + 1;

}  // namespace

void FPosSetupRequests::begin(std::optional<int32_t> oid) {
    connection.reset();
    connection.appendString(tableName);
    if (oid) ConnectionWireWriter(connection).int32(*oid);
}

bool FPosSetupRequests::exchange(int32_t command) {
    if (connection.sendRequest(command)) return connection.receiveReply();
    // Nothing came back: the reply reads as a refusal, never as what an earlier one said.
    connection.reset();
    int32_t failed = replyFailed;
    std::memcpy(connection.reserveReply(sizeof failed), &failed, sizeof failed);
    connection.setReadPosition(0);
    return false;
}

int32_t FPosSetupRequests::status() {
    int32_t value = 0;
    connection.readBytes(&value, sizeof value);
    // A reply too short to hold its status is no answer, never the oid 0 of an insert.
    return connection.readOverrun() ? replyFailed : value;
}

std::vector<FPosSetupRequests::Entry> FPosSetupRequests::list() {
    begin();
    std::vector<Entry> entries;
    if (!exchange(cmdList)) return entries;
    WireReader in(connection);
    int32_t n = in.int32();
    // A count beyond what the reply can hold is the reply's fault: read what is there.
    for (int32_t i = 0; i < n && in.remaining() >= leastRowSize; i++) {
        Entry e;
        e.oid = in.int32();
        e.id = fromGbk(in.str());
        e.name = fromGbk(in.str());
        if (in.overrun()) break;   // a row cut short is no row
        entries.push_back(std::move(e));
    }
    connection.setReadPosition(static_cast<int4>(in.getPosition()));
    return entries;
}

int32_t FPosSetupRequests::get(int32_t oid, ReceiptLayout& layout) {
    begin(oid);
    exchange(cmdGet);
    int32_t reply = status();
    if (reply != replyOk) return reply;
    FPosSetup record;
    try {
        readFPosSetup(record, connection);
    } catch (const dbException&) {
        return replyFailed;   // a byte count that does not fit the reply
    }
    // A record cut short is not loaded: the window keeps what it shows.
    if (connection.readOverrun()) return replyFailed;
    fromFPosSetup(record, layout);
    return reply;
}

int32_t FPosSetupRequests::insert(const FPosSetup& record) {
    begin();
    writeFPosSetup(record, connection);
    exchange(cmdInsert);
    return status();
}

int32_t FPosSetupRequests::update(int32_t oid, const FPosSetup& record) {
    begin(oid);
    writeFPosSetup(record, connection);
    exchange(cmdUpdate);
    return status();
}

int32_t FPosSetupRequests::remove(int32_t oid) {
    begin(oid);
    exchange(cmdDelete);
    return status();
}
