// A TCP relay between a client under test and a real server, for the end-to-end tests
// that must see the exact bytes the client sent: it listens on 127.0.0.1 at a free port,
// connects each accepted client to the server's port, passes bytes both ways untouched
// and records what every client sent. Either side closing closes the other, so a server
// that dies is seen by the client as a dead server, and a client that closes after its
// last request has had that request passed on first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class posix_socket;

namespace testing_desk {

class ByteRelay {
  public:
    explicit ByteRelay(int serverPort);
    ~ByteRelay();
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;

    int port() const { return listenPort; }
    // Where the connections accepted from now on are passed to.
    void setServerPort(int port) { serverPort = port; }
    // The bytes the client of connection n (1 for the first one accepted) sent so far.
    std::string sent(int connection) const;
    // Waits until connection n has been accepted and has ended (the time-out is a safety
    // net only); false when it has not.
    bool waitForEnd(int connection) const;

  private:
    struct Pair {
        int client = -1;
        int server = -1;
        std::string sent;
        bool ended = false;
    };

    void run();
    void accept();
    // Moves what is waiting on one side to the other; a side that closed ends the pair.
    void pass(Pair& pair, bool fromClient);
    void end(Pair& pair);

    std::atomic<int> serverPort;
    int listenPort = 0;
    std::unique_ptr<posix_socket> listener;
    int wake[2] = {-1, -1};
    std::thread worker;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::unique_ptr<Pair>> pairs;
};

}  // namespace testing_desk
