// What the TivraException table keeps of a request that ended in an exception.
#pragma once

#include "engine/stdtp.h"

#include <string>

// Neither field of a TivraException row grows past this, whatever the request held.
constexpr size_t failedRequestKeptBytes = 4096;

struct FailedRequest {
    std::string errMsg;   // the printable text at the start of the body (the name)
    std::string errBuf;   // the body bytes the handler had read, passwords masked
};

// Describes the body of a request (length bytes, of which the handler had read the
// first readPosition). The name is cut at its first byte that is not printable ASCII;
// the password of a login or of an Employee insert or update is masked with '*'
// before the read part is kept.
FailedRequest describeFailedRequest(int4 command, const char* body, int4 length,
                                    int4 readPosition);
