// A list replies with the rows of one table as the client's grids show them.
#include "server/handlers/handlers.h"

namespace {

// The names served, compared exactly and in this order.
constexpr std::initializer_list<NamedRequest> listRequests = {
};

}  // namespace

bool serveList(WWWconnection& c) {
    return serveNamedRequest(c, listRequests, UnknownName::emptyString);
}
