#include "engine/engine.h"
#include "engine/support/loopback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace loopback;

namespace {

constexpr int4 cmdInsert = 6;

// Passes every call to a real socket and keeps the size and first byte of each write.
class RecordingSocket : public socket_t {
  public:
    explicit RecordingSocket(socket_t* inner) : inner(inner) { state = ss_open; }

    struct Write {
        size_t size;
        char first;
    };
    std::vector<Write> writes;

    bool readText(char* buf, size_t size, socket_timeout t) override { return inner->readText(buf, size, t); }
    bool writeText(const char* text) override { return inner->writeText(text); }
    int readData(void* buf, size_t min, size_t max, socket_timeout t) override {
        return inner->readData(buf, min, max, t);
    }
    bool writeData(const void* data, size_t size) override {
        writes.push_back({size, size > 0 ? *static_cast<const char*>(data) : '\0'});
        return inner->writeData(data, size);
    }
    bool isValid() override { return inner->isValid(); }
    void errorMessage(char* buf, size_t size) override { inner->errorMessage(buf, size); }
    socket_t* accept() override { return inner->accept(); }
    bool abortAccept() override { return inner->abortAccept(); }
    bool shutdown() override { return inner->shutdown(); }
    bool close() override { return inner->close(); }
    char* peerAddress() override { return inner->peerAddress(); }
    int handle() override { return inner->handle(); }

    // Writes from index `from` on that are acknowledgements (one byte of value 1).
    int acknowledgementsSince(size_t from) const {
        int n = 0;
        for (size_t i = from; i < writes.size(); i++) {
            EXPECT_EQ(writes[i].size, 1u) << "write " << i << " is not an acknowledgement";
            if (writes[i].size == 1 && writes[i].first == 1) n++;
        }
        return n;
    }
    size_t largestWrite() const {
        size_t largest = 0;
        for (const Write& w : writes) largest = std::max(largest, w.size);
        return largest;
    }

  private:
    socket_t* inner;
};

std::vector<char> pattern(size_t n, unsigned seed) {
    std::vector<char> bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = char((i * 131 + seed) >> 3);
    return bytes;
}

int4 readInt(WWWconnection& c) {
    int4 v = 0;
    c.readBytes(&v, sizeof v);
    return v;
}

void expectFailureReply(WWWconnection& c) {
    EXPECT_EQ(readInt(c), -2);
    EXPECT_STREQ(c.readString(), "Server disconnected.");
    EXPECT_FALSE(c.readOverrun());
}

// A request of each size goes from a client to a server thread, which echoes it back
// as its reply. The receiving side acknowledges each piece of a long block.
TEST(Framing, RequestsAndRepliesOfEverySizeTravelWhole) {
    struct Case {
        size_t size;
        int acks;      // acknowledgements the receiver sends for one block
    } cases[] = {
        {0, 0}, {1, 0}, {65535, 0}, {65536, 0}, {65537, 2}, {131072, 2}, {1 << 20, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Pair pair = connectedPair();
        RecordingSocket clientSocket(pair.client.get());
        RecordingSocket serverSocket(pair.server.get());
        const std::vector<char> payload = pattern(c.size, unsigned(c.size));

        int serverAcks = -1;
        std::thread server([&] {
            WWWconnection s;
            s.setSocket(&serverSocket);
            s.setReadTimeout(5);
            s.reset();
            int4 code = 0;
            ASSERT_EQ(serverSocket.readData(&code, 4, 4, 5), 4);
            EXPECT_EQ(code, cmdInsert);
            if (c.size == 0) {
                return;        // a request without payload: nothing to receive or echo
            }
            ASSERT_TRUE(s.receiveReply());
            serverAcks = serverSocket.acknowledgementsSince(0);
            ASSERT_EQ(s.getReplyLength(), int4(c.size));
            std::vector<char> body(c.size);
            s.readBytes(body.data(), nat4(c.size));
            EXPECT_FALSE(s.readOverrun());
            EXPECT_TRUE(body == payload);
            s.appendBytes(body.data(), int4(body.size()));
            EXPECT_TRUE(s.flush());
            EXPECT_EQ(s.getRequestLength(), 0);
        });

        WWWconnection client;
        client.setSocket(&clientSocket);
        client.setReadTimeout(5);
        client.appendBytes(payload.data(), int4(payload.size()));
        EXPECT_TRUE(client.sendRequest(cmdInsert));
        EXPECT_EQ(client.getRequestLength(), 0);
        size_t writesBeforeReply = clientSocket.writes.size();
        if (c.size > 0) {
            EXPECT_TRUE(client.receiveReply());
            std::vector<char> reply(c.size);
            client.readBytes(reply.data(), nat4(c.size));
            EXPECT_TRUE(reply == payload);
            EXPECT_EQ(clientSocket.acknowledgementsSince(writesBeforeReply), c.acks);
        }
        server.join();
        if (c.size == 0) {
            ASSERT_EQ(clientSocket.writes.size(), 1u);     // the code alone
            EXPECT_EQ(clientSocket.writes[0].size, 4u);
        } else {
            EXPECT_EQ(serverAcks, c.acks);
        }
        EXPECT_LE(clientSocket.largestWrite(), 65536u);
        EXPECT_LE(serverSocket.largestWrite(), 65536u);
    }
}

// The bytes on the wire, seen by a peer that speaks the protocol by hand.
TEST(Framing, WireFormOfLongBlocksWithRawPeer) {
    Listener listener;
    int raw = rawConnect(listener.port());
    std::unique_ptr<socket_t> accepted = listener.accept();
    WWWconnection c;
    c.setSocket(accepted.get());
    const std::vector<char> payload = pattern(65537, 7);

    // A request without payload is the 4 code bytes; an empty flush sends nothing.
    ASSERT_TRUE(c.sendRequest(11));
    ASSERT_TRUE(c.flush());
    unsigned char code[4];
    ASSERT_TRUE(rawRecvAll(raw, code, 4));
    EXPECT_EQ(code[0], 11);
    EXPECT_EQ(code[1] | code[2] | code[3], 0);
    EXPECT_TRUE(rawNothingArrives(raw, 30ms));

    // 65537 bytes: code, length, a piece of 65536, wait for the ack, the last byte,
    // wait for the ack.
    std::thread sender([&] {
        c.appendBytes(payload.data(), int4(payload.size()));
        EXPECT_TRUE(c.sendRequest(cmdInsert));
    });
    unsigned char header[8];
    ASSERT_TRUE(rawRecvAll(raw, header, 8));
    const unsigned char expectedHeader[8] = {6, 0, 0, 0, 0x01, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(header, expectedHeader, 8), 0);
    std::vector<char> received(65537);
    ASSERT_TRUE(rawRecvAll(raw, received.data(), 65536));
    EXPECT_TRUE(rawNothingArrives(raw, 50ms)) << "the sender went on without an acknowledgement";
    rawSendAll(raw, "\1", 1);
    ASSERT_TRUE(rawRecvAll(raw, received.data() + 65536, 1));
    rawSendAll(raw, "\x7f", 1);   // the sender does not look at the value
    sender.join();
    EXPECT_TRUE(received == payload);

    // A reply of 65537 bytes from the raw peer: the receiver acknowledges each piece
    // with one byte of value 1.
    std::thread receiver([&] {
        EXPECT_TRUE(c.receiveReply());
    });
    rawSendInt(raw, 65537);
    rawSendAll(raw, payload.data(), 65536);
    char ack = 0;
    ASSERT_TRUE(rawRecvAll(raw, &ack, 1));
    EXPECT_EQ(ack, 1);
    rawSendAll(raw, payload.data() + 65536, 1);
    ack = 0;
    ASSERT_TRUE(rawRecvAll(raw, &ack, 1));
    EXPECT_EQ(ack, 1);
    receiver.join();
    ASSERT_EQ(c.getReplyLength(), 65537);
    std::vector<char> reply(65537);
    c.readBytes(reply.data(), 65537);
    EXPECT_TRUE(reply == payload);
    EXPECT_TRUE(rawNothingArrives(raw, 10ms));
    ::close(raw);
}

// Every way a reply can fail ends the same way: false, quickly, with the made-up
// -2 "Server disconnected." reply, and without a buffer sized by the peer's claim.
TEST(Framing, FailedReceiveGivesDisconnectedReply) {
    struct Case {
        const char* name;
        void (*peer)(int fd);      // what the raw peer sends before it goes quiet
        bool closeAfter;
    } cases[] = {
        {"silent peer", [](int) {}, false},
        {"length then silence", [](int fd) { rawSendInt(fd, 100); }, false},
        {"piece then silence", [](int fd) {
             rawSendInt(fd, 70000);
             rawSendAll(fd, pattern(65536, 1).data(), 65536);
         }, false},
        {"closes before the length", [](int fd) { rawSendAll(fd, "\1\0", 2); }, true},
        {"closes mid-block", [](int fd) {
             rawSendInt(fd, 100);
             rawSendAll(fd, "0123456789", 10);
         }, true},
        {"negative length", [](int fd) { rawSendInt(fd, -1); }, false},
        {"zero length", [](int fd) { rawSendInt(fd, 0); }, false},
        {"huge length", [](int fd) { rawSendInt(fd, 0x7fffffff); }, false},
        {"just over the cap", [](int fd) { rawSendInt(fd, WWWconnection::defaultMaxBlockLength + 1); }, false},
        {"long claim, little data", [](int fd) {
             rawSendInt(fd, 32 << 20);
             rawSendAll(fd, pattern(100000, 2).data(), 100000);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        int raw = rawConnect(listener.port());
        std::unique_ptr<socket_t> accepted = listener.accept();
        WWWconnection conn;
        conn.setSocket(accepted.get());
        conn.setReadTimeout(100ms);

        c.peer(raw);
        if (c.closeAfter) ::close(raw);
        auto start = Clock::now();
        EXPECT_FALSE(conn.receiveReply());
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_LE(conn.getReplyCapacity(), 256u * 1024);
        expectFailureReply(conn);
        if (!c.closeAfter) ::close(raw);
    }
}

TEST(Framing, ReceiveWithoutSocketFails) {
    WWWconnection c;
    EXPECT_FALSE(c.receiveReply());
    expectFailureReply(c);
    c.appendString("x");
    EXPECT_FALSE(c.sendRequest(5));
    EXPECT_FALSE(c.flush());
    EXPECT_EQ(c.getRequestLength(), 2);      // kept for the owner to empty
}

// The framing primitives' failures carry their own code, never an internal error's.
TEST(Framing, PrimitivesFailWithTheFramingCode) {
    WWWconnection c;
    char block[8] = {};
    for (bool write : {true, false}) {
        try {
            write ? c.writeBlock(block, 8) : c.readBlock(block, 8);
            ADD_FAILURE() << (write ? "writeBlock" : "readBlock") << " without a socket";
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), dbFramingFailure);
        }
    }
}

// Reads never leave the block: what does not fit yields 0 or "" and marks the read.
TEST(Framing, ReadsPastTheBlockAreOverruns) {
    struct Case {
        const char* name;
        std::vector<char> block;
        void (*reads)(WWWconnection&);
    } cases[] = {
        {"string then int then nothing", {'a', 'b', '\0', 5, 0, 0, 0}, [](WWWconnection& c) {
             EXPECT_STREQ(c.readString(), "ab");
             EXPECT_EQ(readInt(c), 5);
             EXPECT_FALSE(c.readOverrun());
             EXPECT_EQ(readInt(c), 0);
             EXPECT_TRUE(c.readOverrun());
             EXPECT_STREQ(c.readString(), "");
         }},
        {"string without its NUL", {'a', 'b', 'c'}, [](WWWconnection& c) {
             EXPECT_STREQ(c.readString(), "");
             EXPECT_TRUE(c.readOverrun());
         }},
        {"int cut short", {1, 2}, [](WWWconnection& c) {
             int4 v = 0x55555555;
             EXPECT_EQ(c.readBytes(&v, 4), 0u);
             EXPECT_EQ(v, 0);
             EXPECT_TRUE(c.readOverrun());
             EXPECT_EQ(c.getReadPosition(), 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = connectedPair();
        WWWconnection sender;
        sender.setSocket(pair.server.get());
        sender.appendBytes(c.block.data(), int4(c.block.size()));
        ASSERT_TRUE(sender.flush());
        WWWconnection receiver;
        receiver.setSocket(pair.client.get());
        ASSERT_TRUE(receiver.receiveReply());
        c.reads(receiver);
        receiver.reset();
        EXPECT_FALSE(receiver.readOverrun());
        EXPECT_STREQ(receiver.readString(), "");     // reset leaves nothing to read
    }
}

TEST(Framing, BuffersGrowByDoubling) {
    struct Case {
        std::vector<nat4> appends;
        nat4 capacity;
    } cases[] = {
        {{100}, 4096}, {{4095}, 4096}, {{4096}, 8192}, {{10000}, 10000}, {{4000, 4000}, 8192},
        {{10000, 1}, 20000},
    };
    for (const Case& c : cases) {
        WWWconnection conn;
        for (nat4 n : c.appends) conn.reserveRequest(n);
        EXPECT_EQ(conn.getRequestCapacity(), c.capacity) << c.appends[0];
    }
}

} // namespace
