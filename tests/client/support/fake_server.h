// A scripted stand-in for KestoServer, for the window tests: it listens on 127.0.0.1 at
// a free port, records every request exactly as it arrived, and answers each one as the
// test's rules say. It serves one connection at a time, as a server with one worker.
//
//     FakeServer server;
//     BufferWireWriter login;
//     login.int32(7);
//     writeEmployee(employee, login);
//     server.answer(cmdLogin, "", Answer::reply(login.out));
//     server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
//     ... the window talks to server.address() ...
//     EXPECT_EQ(server.requests()[0].bytes, expectedLoginBytes);
//
// A window that takes a bare connection rather than an address is given one by connect().
// Rules are tried in the order they were added; the first that matches a request's
// command (and its name, for a rule with one) answers it and, unless it is an `always`
// rule, is used up. A request that no rule answers is answered by hanging up, so that a
// test that forgot a reply fails at once instead of waiting for the client's time-out.
// A logout (code 11) gets no reply and ends the connection, as the server does.
#pragma once

#include "engine/socket.h"
#include "engine/stdtp.h"
#include "records/wire.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WWWconnection;

namespace testing_desk {

using namespace std::chrono_literals;

struct RecordedRequest {
    int4 command = 0;
    // The payload block after the code ("" when none travelled).
    std::string payload;
    // Code, length and payload as they arrived (the code alone for a request without
    // payload; a payload that came in 64 KiB pieces joined, without the acknowledgements).
    std::string bytes;
    // 1 for the first connection the server accepted, 2 for the next, ...
    int connection = 0;
    // The table or special name at the start of the payload of codes 5 to 10, else "".
    std::string name() const;

    // Reads the payload from its start (a copy, with the spare byte a reader needs).
    class Reader {
      public:
        explicit Reader(const std::string& payload);
        WireReader& operator*() { return in; }
        WireReader* operator->() { return &in; }

      private:
        std::vector<char> bytes;
        WireReader in;
    };
    Reader reader() const { return Reader(payload); }
};

class Answer {
  public:
    enum class Kind { reply, silence, hangUp };
    // A reply block (nothing travels for an empty one).
    static Answer reply(std::string block) { return Answer(Kind::reply, std::move(block)); }
    // No reply: the client's receive runs into its time-out.
    static Answer silence() { return Answer(Kind::silence, {}); }
    // The connection is closed without a reply, as when the server dies.
    static Answer hangUp() { return Answer(Kind::hangUp, {}); }

    Kind kind;
    std::string block;

  private:
    Answer(Kind kind, std::string block) : kind(kind), block(std::move(block)) {}
};

// Little-endian int32 bytes, for replies and expected requests.
std::string int32Bytes(int4 value);

class FakeServer {
  public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return listenPort; }
    std::string address() const;
    // Connects `client` to this server; the socket lives as long as the server.
    void connect(WWWconnection& client, socket_timeout readTimeout = std::chrono::seconds(5));

    // The next request of `command` (and `name`, unless it is "") gets `answer`.
    FakeServer& answer(int4 command, const std::string& name, Answer answer);
    // Every such request gets `answer`.
    FakeServer& answerAlways(int4 command, const std::string& name, Answer answer);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least n requests have arrived (or the time-out, a safety net only).
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout = 5s) const;
    // Waits until the connection being served has ended (the client closed it).
    bool waitForIdle(std::chrono::milliseconds timeout = 5s) const;
    int connectionsAccepted() const;

    // As if the server process died: the connection being served is closed and nothing
    // listens on the port any more, so that connecting is refused.
    void kill();
    // Listens on the same port again.
    void restart();

  private:
    struct Rule {
        int4 command;
        std::string name;
        Answer answer;
        bool always;
    };

    void start();
    void acceptLoop(posix_socket* listener);
    void serve(socket_t& socket, int connection);
    Answer answerFor(const RecordedRequest& request);

    int listenPort = 0;
    std::unique_ptr<posix_socket> listener;
    std::thread acceptor;
    std::vector<std::unique_ptr<socket_t>> clients;   // made by connect(), on the test's thread

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Rule> rules;
    std::vector<RecordedRequest> recorded;
    socket_t* serving = nullptr;   // the connection being served, under mutex
    int accepted = 0;
    bool killed = false;
};

}  // namespace testing_desk
