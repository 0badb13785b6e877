#include "client/session/server_connection.h"

#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <functional>

using testing_desk::Answer;
using testing_desk::FakeServer;
using testing_desk::int32Bytes;

namespace {

std::string nameBytes(const char* name) { return std::string(name) + '\0'; }

// The bytes of a request as they travel: code, then length and payload when any.
std::string framed(int4 command, const std::string& payload) {
    return int32Bytes(command) + (payload.empty() ? "" : int32Bytes((int4)payload.size()) + payload);
}

// A wait for a reply that runs `during` in place of waiting and gives its outcome.
class ScriptedWait : public ReplyWait {
  public:
    explicit ScriptedWait(std::function<Outcome()> during) : during(std::move(during)) {}
    Outcome waitForReply(int, std::chrono::steady_clock::time_point until) override {
        deadline = until;
        return during();
    }
    std::chrono::steady_clock::time_point deadline;

  private:
    std::function<Outcome()> during;
};

class Connected : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(connection.connect(server.address())); }
    FakeServer server;
    ServerConnection connection;
};

}  // namespace

// A window may start a request, be interrupted by the poll (whose timer fires inside any
// modal dialog) and finish it later: both travel whole and in order.
TEST_F(Connected, ARequestBuiltWhileAnotherIsSentTravelsWhole) {
    server.answer(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(2)));
    server.answer(cmdGet, "Branch", Answer::reply(int32Bytes(replyFailed)));

    Request branch(cmdGet, "Branch");
    Request poll(cmdGet, "EmpMsgCheck");
    poll.int32(7);
    EXPECT_EQ(connection.call(poll).int32(), 2);
    branch.int32(12);
    EXPECT_EQ(connection.call(branch).int32(), replyFailed);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, framed(cmdGet, nameBytes("EmpMsgCheck") + int32Bytes(7)));
    EXPECT_EQ(requests[1].bytes, framed(cmdGet, nameBytes("Branch") + int32Bytes(12)));
}

TEST_F(Connected, TextThatCannotTravelLeavesNothingBehind) {
    server.answer(cmdList, "Branch", Answer::reply(int32Bytes(0)));
    Request bad(cmdInsert, "Branch");
    EXPECT_THROW(bad.text(QString::fromUtf8("\xF0\x9F\x98\x80")), GbkError);
    connection.call(Request(cmdList, "Branch"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].bytes, framed(cmdList, nameBytes("Branch")));
}

// A reply is copied when it arrives: what a window read from one reply (and the records
// it keeps) survives the next request's reply on the same connection.
TEST_F(Connected, RepliesAndTheirRecordsOutliveTheNextReply) {
    std::string name = toGbk("王小明");
    Employee first = testing_desk::employeeRecord("E1", name.c_str(), 3);
    Employee second = testing_desk::employeeRecord("E2", "LEE", 5);
    server.answer(cmdGet, "Employee", Answer::reply(testing_desk::employeeReply(first)));
    server.answer(cmdGet, "Employee", Answer::reply(testing_desk::employeeReply(second)));

    Reply reply = connection.call(Request(cmdGet, "Employee"));
    ASSERT_EQ(reply.int32(), replyOk);
    Owned<Employee> kept = reply.record(readEmployee);
    Reply other = connection.call(Request(cmdGet, "Employee"));
    other.int32();
    Owned<Employee> later = other.record(readEmployee);
    { Reply dropped = std::move(reply); }

    EXPECT_STREQ(kept->id, "E1");
    EXPECT_EQ(windowText(kept->name), QString::fromUtf8("王小明"));
    EXPECT_EQ(kept->permission, 3);
    EXPECT_STREQ(later->id, "E2");
    Owned<Employee> copy = kept;
    copy->password = copy.keep("NEW");
    kept = later;
    EXPECT_STREQ(copy->id, "E1");
    EXPECT_STREQ(copy->password, "NEW");
}

TEST_F(Connected, AFailedReceiveDropsTheSocketAndReadsAsARefusal) {
    struct Case {
        const char* what;
        Answer answer;
    } cases[] = {{"server hangs up", Answer::hangUp()}, {"no reply in time", Answer::silence()}};
    for (const Case& c : cases) {
        ASSERT_TRUE(connection.connect(server.address())) << c.what;
        connection.setReadTimeout(std::chrono::milliseconds(200));
        server.answer(cmdGet, "Branch", c.answer);
        Reply reply = connection.call(Request(cmdGet, "Branch"));
        EXPECT_TRUE(reply.receiveFailed()) << c.what;
        EXPECT_EQ(reply.int32(), replyFailed) << c.what;
        EXPECT_EQ(reply.string(), disconnectedText) << c.what;
        EXPECT_FALSE(connection.hasSocket()) << c.what;
        // So a late reply can never be read as the answer to the next request.
        size_t sent = server.requests().size();
        Reply next = connection.call(Request(cmdGet, "Branch"));
        EXPECT_TRUE(next.sendFailed()) << c.what;
        EXPECT_EQ(next.int32(), replyFailed) << c.what;
        EXPECT_EQ(server.requests().size(), sent) << c.what;
    }
}

TEST_F(Connected, LogoutIsTheFourCodeBytes) {
    EXPECT_TRUE(connection.send(Request(cmdLogout)));
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests()[0].bytes, std::string("\x0B\0\0\0", 4));
    connection.drop();
    EXPECT_FALSE(connection.send(Request(cmdLogout)));
}

TEST(ServerConnection, ARefusedConnectLeavesNoSocket) {
    int port;
    {
        FakeServer gone;
        port = gone.port();
    }
    ServerConnection connection;
    connection.setConnectRetry(2, 0);
    EXPECT_FALSE(connection.connect("127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(connection.hasSocket());
    EXPECT_FALSE(connection.connect("no port here"));
    EXPECT_TRUE(connection.call(Request(cmdList, "Branch")).sendFailed());
}

// While a reply is awaited (the login's wait for a place, with the windows alive), the
// connection is the awaited reply's alone: a timer's request fails at once as busy and
// sends nothing, and nothing takes the socket away. The wait ends at the read time-out
// counted from the send.
TEST_F(Connected, AnAwaitedReplyKeepsTheConnectionToItself) {
    server.answer(cmdGet, "Branch", Answer::reply(int32Bytes(5)));
    connection.setReadTimeout(std::chrono::seconds(180));
    ScriptedWait wait([this] {
        EXPECT_TRUE(connection.awaitingReply());
        Reply poll = connection.call(Request(cmdGet, "EmpMsgCheck"));
        EXPECT_EQ(poll.outcome(), Reply::Outcome::busy);
        EXPECT_EQ(poll.int32(), replyFailed);
        EXPECT_FALSE(connection.send(Request(cmdLogout)));
        connection.drop();
        EXPECT_FALSE(connection.connect(server.address()));
        EXPECT_TRUE(connection.hasSocket());
        return ReplyWait::Outcome::arrived;
    });
    auto before = std::chrono::steady_clock::now();
    Reply reply = connection.call(Request(cmdGet, "Branch"), &wait);
    auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(reply.received());
    EXPECT_EQ(reply.int32(), 5);
    EXPECT_FALSE(connection.awaitingReply());
    EXPECT_GE(wait.deadline, before + std::chrono::seconds(180));
    EXPECT_LE(wait.deadline, after + std::chrono::seconds(180));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].bytes, framed(cmdGet, nameBytes("Branch")));
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

// A wait given up or timed out leaves the request unanswered on the wire: the socket goes.
TEST_F(Connected, AnAwaitedReplyNotWaitedForToTheEndDropsTheSocket) {
    struct Case {
        ReplyWait::Outcome waited;
        Reply::Outcome outcome;
        bool receiveFailed;
    } cases[] = {{ReplyWait::Outcome::gaveUp, Reply::Outcome::gaveUp, false},
                 {ReplyWait::Outcome::timedOut, Reply::Outcome::waitTimedOut, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(connection.connect(server.address()));
        server.answer(cmdGet, "Branch", Answer::silence());
        ScriptedWait wait([&c] { return c.waited; });
        Reply reply = connection.call(Request(cmdGet, "Branch"), &wait);
        EXPECT_EQ(reply.outcome(), c.outcome);
        EXPECT_EQ(reply.receiveFailed(), c.receiveFailed);
        EXPECT_EQ(reply.int32(), replyFailed);
        EXPECT_FALSE(connection.hasSocket());
        EXPECT_FALSE(connection.awaitingReply());
        EXPECT_TRUE(server.waitForIdle());
    }
}
