// A stand-in for KestoServer in window tests. It listens on a free port of 127.0.0.1,
// serves one connection at a time, records every request (command code and payload bytes)
// and answers each with the next scripted step: a reply block, silence, or hanging up.
// A request that finds the script empty gets no reply; window tests therefore give their
// connection a short read time-out (connect() does).
#pragma once

#include "engine/connection.h"
#include "engine/socket.h"
#include "records/wire.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_desk {

struct ScriptedRequest {
    int32_t command = 0;
    std::string payload;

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
    // The table or request name that begins a named request's payload.
    std::string name() const;
};

class ScriptedServer {
  public:
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() { return listener.localPort(); }

    // Connects `client` to this server; the socket lives as long as the server.
    void connect(WWWconnection& client,
                 socket_timeout readTimeout = std::chrono::seconds(5));

    // Script steps, taken one per request in order.
    void reply(std::string bytes);
    void replyInt(int32_t status);
    void silence();
    void hangUp();

    // The requests served so far.
    std::vector<ScriptedRequest> requests();
    size_t pendingSteps();

  private:
    struct Step {
        enum Kind { Reply, Silence, HangUp } kind;
        std::string bytes;
    };
    void serve();
    bool serveOne(WWWconnection& connection);

    posix_socket listener;
    std::vector<std::unique_ptr<socket_t>> clients;   // used by the test's thread only
    std::mutex mutex;
    std::deque<Step> script;
    std::vector<ScriptedRequest> served;
    bool stopping = false;
    std::thread thread;
};

}  // namespace testing_desk
