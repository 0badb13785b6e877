// An insert stores one new record under its table's rule and replies with the new oid.
#include "server/handlers/handlers.h"

namespace {

// The names served, compared exactly and in this order.
constexpr std::initializer_list<NamedRequest> insertRequests = {
};

}  // namespace

bool serveInsert(WWWconnection& c) {
    return serveNamedRequest(c, insertRequests, UnknownName::noReply);
}
