// Loopback connections for socket and framing tests: a listener on a free port of
// 127.0.0.1, connected socket pairs, and raw descriptors for peers that must control
// every byte on the wire.
#pragma once

#include "engine/socket.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace loopback {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at a port the system picks.
class Listener {
  public:
    explicit Listener(int backlog = 5);
    int port() { return socket.localPort(); }
    std::string address() { return "127.0.0.1:" + std::to_string(port()); }
    // Connects a client (which the kernel queues at once) and accepts it.
    std::unique_ptr<socket_t> connectClient();
    std::unique_ptr<socket_t> accept() { return std::unique_ptr<socket_t>(socket.accept()); }

    posix_socket socket;
};

struct Pair {
    std::unique_ptr<socket_t> client;
    std::unique_ptr<socket_t> server;
};
Pair connectedPair();

// Raw descriptors.
int rawConnect(int port);
void rawSendAll(int fd, const void* data, size_t n);
void rawSendInt(int fd, int32_t value);
// Receives exactly n bytes within the time-out; false when they did not all arrive.
bool rawRecvAll(int fd, void* data, size_t n, std::chrono::milliseconds timeout = 5s);
// True when no byte arrives for the given time.
bool rawNothingArrives(int fd, std::chrono::milliseconds wait);

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace loopback
