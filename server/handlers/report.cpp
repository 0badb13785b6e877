// A report replies with the rows of a branch report, ended by an empty string.
#include "server/handlers/handlers.h"

namespace {

// The names served, compared exactly and in this order.
constexpr std::initializer_list<NamedRequest> reportRequests = {
};

}  // namespace

bool serveReport(WWWconnection& c) {
    return serveNamedRequest(c, reportRequests, UnknownName::noReply);
}
