/*
 * Relays bytes on one worker thread. The constructor opens the listener and a wake pipe, run()
 * polls them and every live pair, accept() gives each new client its own server socket, and pass()
 * copies one chunk across, recording what the client sent. The mutex guards the pairs' recorded
 * bytes and ended flags, which sent() and waitForEnd() read from the test thread. end() signals
 * the condition variable.
 */
#include "byte_relay.h"

#include "engine/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_desk {

namespace {

// A socket connected to 127.0.0.1:port, or -1.
int connectTo(int port) {
    // SOCK_CLOEXEC keeps this socket out of any program a test starts with exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ByteRelay::ByteRelay(int serverPort) : serverPort(serverPort) {
    listener = std::make_unique<posix_socket>("127.0.0.1:0");
    // Port 0 lets the system pick a free port, read back by localPort(); the pipe only serves to
    // wake the worker's poll.
    if (!listener->listen(5) || ::pipe2(wake, O_CLOEXEC) != 0) {
        throw std::runtime_error("the relay cannot listen: " + listener->errorText());
    }
    listenPort = listener->localPort();
    worker = std::thread([this] { run(); });
}

ByteRelay::~ByteRelay() {
    char stop = 1;
    // If the write fails, the worker could stay blocked in poll and join() would hang, so the
    // program is stopped instead.
    if (::write(wake[1], &stop, 1) != 1) std::terminate();
    worker.join();
    // Pairs are ended only after join(), so no pass() is still using their sockets.
    for (auto& pair : pairs) end(*pair);
    ::close(wake[0]);
    ::close(wake[1]);
    listener->close();
}

std::string ByteRelay::sent(int connection) const {
    std::lock_guard<std::mutex> guard(mutex);
    if (connection < 1 || (size_t)connection > pairs.size()) return std::string();
    return pairs[(size_t)connection - 1]->sent;
}

bool ByteRelay::waitForEnd(int connection) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return connection >= 1 && (size_t)connection <= pairs.size() &&
               pairs[(size_t)connection - 1]->ended;
    });
}

void ByteRelay::run() {
    for (;;) {
        // Only this thread adds pairs and changes their sockets.
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener->handle(), POLLIN, 0}};
        std::vector<std::pair<Pair*, bool>> sides;
        for (auto& pair : pairs) {
            if (pair->ended) continue;
            fds.push_back({pair->client, POLLIN, 0});
            sides.emplace_back(pair.get(), true);
            fds.push_back({pair->server, POLLIN, 0});
            sides.emplace_back(pair.get(), false);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake pipe ends the thread, even an error.
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) accept();
        for (size_t i = 0; i < sides.size(); i++) {
            auto [pair, fromClient] = sides[i];
            // A pair that an earlier pass() in this round already ended has closed sockets and is
            // skipped.
            if (fds[i + 2].revents != 0 && !pair->ended) pass(*pair, fromClient);
        }
    }
}

void ByteRelay::accept() {
    int client = ::accept4(listener->handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    auto pair = std::make_unique<Pair>();
    pair->client = client;
    pair->server = connectTo(serverPort);
    {
        std::lock_guard<std::mutex> guard(mutex);
        pairs.push_back(std::move(pair));
    }
    // No server to pass to: the client finds the connection closed at once.
    if (pairs.back()->server < 0) end(*pairs.back());
}

void ByteRelay::pass(Pair& pair, bool fromClient) {
    char buffer[65536];
    int from = fromClient ? pair.client : pair.server;
    int to = fromClient ? pair.server : pair.client;
    ssize_t count = ::recv(from, buffer, sizeof buffer, 0);
    // Zero means the peer closed and a negative count means a failure; either ends the pair, which
    // closes the other side too.
    if (count <= 0) {
        end(pair);
        return;
    }
    if (fromClient) {
        std::lock_guard<std::mutex> guard(mutex);
        pair.sent.append(buffer, (size_t)count);
    }
    // send() may take only part of the chunk, so the rest is sent again; MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    for (ssize_t done = 0; done < count;) {
        ssize_t written = ::send(to, buffer + done, (size_t)(count - done), MSG_NOSIGNAL);
        if (written <= 0) {
            end(pair);
            return;
        }
        done += written;
    }
}

void ByteRelay::end(Pair& pair) {
    std::lock_guard<std::mutex> guard(mutex);
    // A second call returns here, so each descriptor is closed once.
    if (pair.ended) return;
    for (int fd : {pair.client, pair.server}) {
        if (fd >= 0) ::close(fd);
    }
    pair.ended = true;
    changed.notify_all();
}

}  // namespace testing_desk
