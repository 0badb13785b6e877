// A get reads one record by oid, or a special read, and replies with a status and the record.
#include "server/handlers/handlers.h"

namespace {

// The names served, compared exactly and in this order.
constexpr std::initializer_list<NamedRequest> getRequests = {
};

}  // namespace

bool serveGet(WWWconnection& c) {
    return serveNamedRequest(c, getRequests, UnknownName::noReply);
}
