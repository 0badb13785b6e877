#include "client/receipt/fpossetup_requests.h"

#include "client/session/server_connection.h"
#include "engine/exception.h"
#include "records/gbk.h"
#include "records/protocol.h"
#include "records/wire.h"

namespace {

constexpr const char* tableName = "FPosSetup";
// The least a list row takes: its oid and two empty texts.
constexpr size_t leastRowSize = 4 + 1 + 1;

Request layoutRequest(int4 command) { return Request(command, tableName); }

Request layoutRequest(int4 command, int32_t oid) {
    Request request(command, tableName);
    request.int32(oid);
    return request;
}

}  // namespace

std::vector<FPosSetupRequests::Entry> FPosSetupRequests::list() {
    Reply reply = connection.call(layoutRequest(cmdList));
    std::vector<Entry> entries;
    if (!reply.received()) return entries;
    WireReader& in = reply.reader();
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
    return entries;
}

int32_t FPosSetupRequests::get(int32_t oid, ReceiptLayout& layout) {
    Reply reply = connection.call(layoutRequest(cmdGet, oid));
    int32_t status = reply.int32();
    if (reply.reader().overrun()) return replyFailed;
    if (status != replyOk) return status;
    FPosSetup record;
    try {
        readFPosSetup(record, reply.reader());
    } catch (const dbException&) {
        return replyFailed;   // a byte count that does not fit the reply
    }
    // A record cut short is not loaded: the window keeps what it shows.
    if (reply.reader().overrun()) return replyFailed;
    fromFPosSetup(record, layout);
    return status;
}

int32_t FPosSetupRequests::insert(const FPosSetup& record) {
    Request request = layoutRequest(cmdInsert);
    writeFPosSetup(record, request);
    return statusOf(connection.call(request));
}

int32_t FPosSetupRequests::update(int32_t oid, const FPosSetup& record) {
    Request request = layoutRequest(cmdUpdate, oid);
    writeFPosSetup(record, request);
    return statusOf(connection.call(request));
}

int32_t FPosSetupRequests::remove(int32_t oid) {
    return statusOf(connection.call(layoutRequest(cmdDelete, oid)));
}
