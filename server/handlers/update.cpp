// An update stores a changed record when its version still matches.
#include "server/handlers/handlers.h"

namespace {

// The names served, compared exactly and in this order.
constexpr std::initializer_list<NamedRequest> updateRequests = {
};

}  // namespace

bool serveUpdate(WWWconnection& c) {
    return serveNamedRequest(c, updateRequests, UnknownName::noReply);
}
