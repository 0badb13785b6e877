#include "engine/support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

Listener::Listener(int backlog) : socket("127.0.0.1:0") {
    if (!socket.listen(backlog)) {
        throw std::runtime_error("listen failed: " + socket.errorText());
    }
}

std::unique_ptr<socket_t> Listener::connectClient() {
    auto client = std::make_unique<posix_socket>(address().c_str());
    if (!client->connect(1, 0)) {
        throw std::runtime_error("connect failed: " + client->errorText());
    }
    return client;
}

Pair connectedPair() {
    Listener listener;
    Pair pair;
    // Connect comes before accept so that accept finds a connection already queued.
    pair.client = listener.connectClient();
    pair.server = listener.accept();
    if (!pair.server) {
        throw std::runtime_error("accept failed");
    }
    return pair;
}

int rawConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("raw connect failed");
    }
    int on = 1;
    // Turns off Nagle batching so each small write goes out at once; the result is not checked.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void rawSendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail here instead of raising SIGPIPE.
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("raw send failed");
        }
        p += sent;
        n -= size_t(sent);
    }
}

void rawSendInt(int fd, int32_t value) {
    unsigned char b[4];
    // Least significant byte first: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; i++) b[i] = (unsigned char)(uint32_t(value) >> (8 * i));
    rawSendAll(fd, b, 4);
}

bool rawRecvAll(int fd, void* data, size_t n, std::chrono::milliseconds timeout) {
    char* p = static_cast<char*>(data);
    auto deadline = Clock::now() + timeout;
    while (n > 0) {
        // The time left is recomputed on every pass, so several partial reads share one deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, int(left.count())) <= 0) {
            return false;
        }
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool rawNothingArrives(int fd, std::chrono::milliseconds wait) {
    pollfd pfd {fd, POLLIN, 0};
    return ::poll(&pfd, 1, int(wait.count())) == 0;
}

} // namespace loopback
