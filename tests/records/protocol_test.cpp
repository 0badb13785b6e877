#include "records/protocol.h"

#include "engine/connection.h"

#include <gtest/gtest.h>

namespace {

// Callers recognise a lost connection by these two names; the engine's connection, which
// cannot see them, writes its own copy of both into the reply it makes up.
TEST(Protocol, AFailedReceiveReadsAsReplyFailedAndTheDisconnectedText) {
    WWWconnection c;   // no socket: every receive fails
    ASSERT_FALSE(c.receiveReply());
    int4 status = 0;
    c.readBytes(&status, 4);
    EXPECT_EQ(status, replyFailed);
    EXPECT_STREQ(c.readString(), disconnectedText);
    EXPECT_FALSE(c.readOverrun());
}

}  // namespace
