// A delete removes a record no other record refers to, or cancels an exchange or adjustment.
#include "server/handlers/handlers.h"
#include "server/handlers/posting.h"

namespace {

// The names served, compared exactly and in this order.
constexpr std::initializer_list<NamedRequest> deleteRequests = {
    {"Exchange", serveCancelRecord<Exchange>},
    {"ForeignAdj", serveCancelRecord<ForeignAdj>},
};

}  // namespace

bool serveDelete(WWWconnection& c) {
    return serveNamedRequest(c, deleteRequests, UnknownName::noReply);
}
