/*
 * Exercises posix_socket over loopback TCP, covering address parsing, connect retries and
 * time-outs, reads and writes, text messages, accepts, listening addresses and SIGPIPE handling.
 * Each test builds sockets directly or through the loopback helpers (Listener, connectedPair,
 * Clock, secondsSince), then checks the return value, getError, errorText, getState and handle
 * after each call. Time-outs are checked with lower and upper elapsed-time bounds that leave slack
 * for the scheduler. Failure cases check both the error text and whether the socket is still valid
 * afterwards.
 */
#include "engine/engine.h"
#include "engine/support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace loopback;

namespace {

// A port on 127.0.0.1 that is bound but not listening: connections to it are refused
// until listen() is called on fd.
struct RefusingPort {
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The zeroed sockaddr leaves sin_port at 0, so the kernel picks a free port, and
        // getsockname reads it back.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    int fd;
    int port;
};

TEST(Socket, BadAddressFailsBeforeAnySocketIsMade) {
    const std::string longHost(256, 'a');
    // Each entry is malformed in a different way: no port, an empty port, a service name, trailing
    // characters, a space, a negative port, a port over 65535, and an IPv6 literal with bare
    // colons. A 256-character host is added below.
    const char* cases[] = {
        "localhost", "localhost:", "localhost:http", "localhost:12a", "localhost: 80",
        "localhost:-1", "localhost:65536", "localhost:123456", "::1:80",
    };
    std::vector<std::string> addresses(std::begin(cases), std::end(cases));
    addresses.push_back(longHost + ":80");
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        posix_socket connecting(address.c_str());
        EXPECT_FALSE(connecting.connect(5, 10));
        EXPECT_EQ(connecting.getError(), socket_t::bad_address);
        EXPECT_EQ(connecting.errorText(), "bad address");
        // A handle of -1 shows that parsing failed before any socket was made.
        EXPECT_EQ(connecting.handle(), -1);

        posix_socket listening(address.c_str());
        EXPECT_FALSE(listening.listen(5));
        EXPECT_EQ(listening.getError(), socket_t::bad_address);
        EXPECT_EQ(listening.handle(), -1);
    }
    // The text is cut to the caller's buffer.
    posix_socket cut("nocolon");
    EXPECT_FALSE(cut.connect(1, 0));
    char text[5];
    // A five-byte buffer holds four characters plus the NUL, so "bad address" is cut to "bad ".
    cut.errorMessage(text, sizeof text);
    EXPECT_STREQ(text, "bad ");
}

TEST(Socket, RefusedConnectIsRetriedUntilTheLimit) {
    RefusingPort refusing;
    posix_socket s(refusing.address().c_str());
    auto start = Clock::now();
    // Three attempts 50 ms apart sleep twice, about 0.1 s; the lower bound of 0.095 leaves slack
    // for timer rounding.
    EXPECT_FALSE(s.connect(3, 50ms));
    double elapsed = secondsSince(start);
    EXPECT_EQ(s.getError(), socket_t::connection_failed);
    EXPECT_EQ(s.errorText(), "exceed limit of attempts of connection to server");
    EXPECT_GE(elapsed, 0.095);   // three passes, two sleeps between them
    EXPECT_LT(elapsed, 1.0);
    EXPECT_EQ(s.getState(), socket_t::ss_close);
}

TEST(Socket, RefusedConnectSucceedsOnceTheServerListens) {
    RefusingPort refusing;
    std::thread server([&] {
        std::this_thread::sleep_for(60ms);
        ::listen(refusing.fd, 1);
    });
    posix_socket s(refusing.address().c_str());
    // Fifty attempts 20 ms apart give about a second. The server starts listening after 60 ms, so
    // a later attempt gets through.
    bool connected = s.connect(50, 20ms);
    server.join();
    EXPECT_TRUE(connected) << s.errorText();
    EXPECT_TRUE(s.isValid());
    EXPECT_EQ(s.getState(), socket_t::ss_open);
}

// A full accept queue makes the kernel drop further SYNs, so the host looks silent.
// The connect must give up after its own time-out, and must not retry: only a
// refusal is retried.
TEST(Socket, ConnectToSilentHostTimesOutWithoutRetry) {
    Listener listener(0);
    std::vector<std::unique_ptr<posix_socket>> clients;
    bool timedOut = false;
    for (int i = 0; i < 5 && !timedOut; i++) {
        // Clients are kept in the vector so that their connections stay queued and the accept
        // queue stays full for the next client.
        auto client = std::make_unique<posix_socket>(listener.address().c_str());
        client->setConnectTimeout(150ms);
        auto start = Clock::now();
        bool connected = client->connect(3, 1);
        double elapsed = secondsSince(start);
        if (!connected) {
            EXPECT_EQ(client->getError(), ETIMEDOUT);
            EXPECT_EQ(client->errorText(), "Connection timed out");
            // The second argument of connect(3, 1) is a one-second pause between attempts, so
            // finishing under 0.9 s proves there was no retry. The 0.14 s lower bound shows the
            // 150 ms time-out was waited out.
            EXPECT_LT(elapsed, 0.9);    // one pass: no sleep of 1 s, no second attempt
            EXPECT_GE(elapsed, 0.14);
            timedOut = true;
        }
        clients.push_back(std::move(client));
    }
    EXPECT_TRUE(timedOut);
}

TEST(Socket, ReadTimeOutReturnsShortCountAndKeepsSocketValid) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.server->writeData("ab", 2));
    char buf[4];
    auto start = Clock::now();
    // Only two of the four bytes arrive, so the read waits the 100 ms and then returns the short
    // count. The time-out is not an error: the text stays "ok" and the socket stays valid.
    EXPECT_EQ(pair.client->readData(buf, 4, 4, 100ms), 2);
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.09);
    EXPECT_LT(elapsed, 1.0);
    EXPECT_TRUE(pair.client->isValid());
    EXPECT_EQ(pair.client->errorText(), "ok");
    // The socket still works after the time-out.
    ASSERT_TRUE(pair.server->writeData("cd", 2));
    EXPECT_EQ(pair.client->readData(buf, 2, 4, 1), 2);
    EXPECT_EQ(std::memcmp(buf, "cd", 2), 0);
}

// A peer that keeps sending a byte now and then must not stretch the wait: the
// time-out counts from the start of the read.
TEST(Socket, ReadTimeOutCountsFromStartOfRead) {
    Pair pair = connectedPair();
    std::atomic<bool> stop {false};
    std::thread dribbler([&] {
        // Sends one byte every 20 ms until told to stop or a write fails, about 8 bytes in 150 ms,
        // far short of 1000.
        while (!stop) {
            if (!pair.server->writeData("x", 1)) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    char buf[1000];
    auto start = Clock::now();
    int got = pair.client->readData(buf, sizeof buf, sizeof buf, 150ms);
    double elapsed = secondsSince(start);
    stop = true;
    dribbler.join();
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 1000);
    // If each byte restarted the 150 ms wait, the read would run until 1000 bytes came, about 20
    // s.
    EXPECT_LT(elapsed, 0.6);
}

TEST(Socket, PeerClosedIsBrokenConnection) {
    Pair pair = connectedPair();
    // Destroying the server end closes it, so the client read sees end of stream.
    pair.server.reset();
    char buf[4];
    EXPECT_EQ(pair.client->readData(buf, 4, 4, 1), -1);
    EXPECT_EQ(pair.client->errorText(), "connection is broken");
    EXPECT_FALSE(pair.client->isValid());
    char text[8];
    EXPECT_FALSE(pair.client->readText(text, sizeof text, 1));
    EXPECT_EQ(pair.client->errorText(), "connection is broken");
}

TEST(Socket, ClosedSocketRefusesOperations) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.client->close());
    // A second close also reports success.
    EXPECT_TRUE(pair.client->close());
    char buf[4];
    EXPECT_EQ(pair.client->readData(buf, 1, 4, 1), -1);
    EXPECT_EQ(pair.client->errorText(), "socket not opened");
    EXPECT_FALSE(pair.client->writeData("a", 1));
    EXPECT_EQ(pair.client->peerAddress(), nullptr);
    EXPECT_EQ(pair.client->accept(), nullptr);
    // After shutdown the server refuses writes with the same "socket not opened" text as a closed
    // socket.
    EXPECT_TRUE(pair.server->shutdown());
    EXPECT_EQ(pair.server->getState(), socket_t::ss_shutdown);
    EXPECT_FALSE(pair.server->writeData("a", 1));
    EXPECT_EQ(pair.server->errorText(), "socket not opened");
}

TEST(Socket, TextsTravelWithTheirNul) {
    Pair pair = connectedPair();
    ASSERT_TRUE(pair.client->writeText("hello"));
    // "much too long" is 13 characters plus its NUL, which exceeds the 8-byte buffer that the
    // second readText gets, so that read fails. "hello" with its NUL fits.
    ASSERT_TRUE(pair.client->writeText("much too long"));
    char text[8];
    ASSERT_TRUE(pair.server->readText(text, sizeof text, 1));
    EXPECT_STREQ(text, "hello");
    EXPECT_FALSE(pair.server->readText(text, sizeof text, 1));
    EXPECT_EQ(pair.server->errorText(), "text does not fit the buffer");

    // Nothing more arrives: the time-out gives false without an error.
    Pair quiet = connectedPair();
    EXPECT_FALSE(quiet.server->readText(text, sizeof text, 50ms));
    EXPECT_TRUE(quiet.server->isValid());
}

TEST(Socket, AbortAcceptWakesBlockedAccept) {
    Listener listener;
    std::atomic<bool> returned {false};
    socket_t* accepted = reinterpret_cast<socket_t*>(1);
    std::thread acceptor([&] {
        accepted = listener.socket.accept();
        returned = true;
    });
    // Gives the acceptor time to block inside accept before the abort.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    auto start = Clock::now();
    EXPECT_TRUE(listener.socket.abortAccept());
    EXPECT_LT(secondsSince(start), 1.0);
    acceptor.join();
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(listener.socket.getState(), socket_t::ss_close);
    EXPECT_EQ(listener.socket.handle(), -1);
    EXPECT_EQ(listener.socket.accept(), nullptr);
    EXPECT_EQ(listener.socket.errorText(), "socket not opened");
}

TEST(Socket, AcceptedConnectionsAreUsableBothWays) {
    Listener listener;
    auto client = listener.connectClient();
    auto server = listener.accept();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->getState(), socket_t::ss_open);
    ASSERT_TRUE(client->writeData("ping", 4));
    char buf[4];
    ASSERT_EQ(server->readData(buf, 4, 4, 1), 4);
    EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);

    char* peer = server->peerAddress();
    ASSERT_NE(peer, nullptr);
    EXPECT_STREQ(peer, "127.0.0.1");
    // peerAddress returns an array the caller frees with delete[].
    delete[] peer;
    peer = client->peerAddress();
    ASSERT_NE(peer, nullptr);
    EXPECT_STREQ(peer, "127.0.0.1");
    delete[] peer;
}

TEST(Socket, EmptyHostOrLoopbackNameListensOnEveryAddress) {
    struct Case {
        const char* address;
        const char* bound;
    } cases[] = {
        {":0", "0.0.0.0"},
        {"localhost:0", "0.0.0.0"},
        {"LOCALHOST:0", "0.0.0.0"},
        {"LocalHost:0", "0.0.0.0"},
        {"127.0.0.1:0", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        posix_socket s(c.address);
        ASSERT_TRUE(s.listen(5)) << s.errorText();
        sockaddr_in local {};
        socklen_t len = sizeof local;
        ASSERT_EQ(getsockname(s.handle(), reinterpret_cast<sockaddr*>(&local), &len), 0);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &local.sin_addr, text, sizeof text), c.bound);
        // And it takes a connection on the loopback address.
        posix_socket client(("127.0.0.1:" + std::to_string(s.localPort())).c_str());
        ASSERT_TRUE(client.connect(1, 0)) << client.errorText();
        std::unique_ptr<socket_t> accepted(s.accept());
        EXPECT_NE(accepted, nullptr);
    }
}

TEST(Socket, BrokenPipeIsIgnoredFromStart) {
    struct sigaction current {};
    // Only reads the current SIGPIPE disposition. Ignoring must already be in place before any
    // test changes it.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// Even with SIGPIPE back at its default action (a program that changed it later),
// writing to a connection whose peer has gone must fail, not end the process.
TEST(SocketDeathTest, WriteToClosedPeerDoesNotRaiseSigpipe) {
    // The threadsafe style runs the child from the start of the binary, so the signal reset stays
    // in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            Pair pair = connectedPair();
            pair.server.reset();
            std::vector<char> data(65536, 'x');
            bool failed = false;
            for (int i = 0; i < 1000 && !failed; i++) {
                // The first writes can fill kernel buffers before the peer's reset arrives, so
                // writing repeats up to 1000 times until one fails. A kill by SIGPIPE would end
                // the child without exit code 0, and exit code 3 covers a write that never failed
                // or a state that was no longer ss_open.
                failed = !pair.client->writeData(data.data(), data.size());
            }
            std::exit(failed && pair.client->getState() == socket_t::ss_open ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
