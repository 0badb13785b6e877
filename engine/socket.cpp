/*
 * Implements the TCP socket layer over POSIX descriptors, for IPv4 only. A client posix_socket
 * splits its host:port text, resolves the host and tries each address with a bounded non-blocking
 * connect, then switches the descriptor back to blocking. A server socket binds and listens, and
 * accept() hands each accepted descriptor to a new open posix_socket. Reads wait in poll until a
 * steady-clock deadline fixed at the start of the call, so one time-out covers the whole read;
 * writes loop on blocking sends. On a listening socket, accept() and close() share acceptMutex,
 * acceptors and an eventfd, so a close wakes every waiting acceptor and frees the descriptors only
 * after the last one has left.
 */
#include "engine/socket.h"
#include "engine/stdtp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using std::chrono::steady_clock;

// Installs SIG_IGN for SIGPIPE for the whole process; a failure is only reported on stderr with
// errno, and the program goes on.
void ignoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPIPE, &action, nullptr) != 0) {
        std::fprintf(stderr, "Failed to initialize sockets: %d\n", errno);
    }
}

namespace {

// Runs when the program starts, like any socket library's start-up.
struct SocketLayerStartup {
    SocketLayerStartup() { ignoreBrokenPipe(); }
} socketLayerStartup;

// The longest host part that splitAddress accepts, measured as the offset of the first ':'.
constexpr size_t maxHostLength = 255;
constexpr int acceptedLingerSeconds = 10;
// 1048576 bytes, requested as SO_SNDBUF in accept(); the result of that request is not checked.
constexpr int listenSendBufferSize = 1048576;

struct SplitAddress {
    std::string host;
    uint16_t    port = 0;
};

// host:port, host being everything before the first ':'. The port must be a decimal
// number that fits 16 bits, nothing else: a port text that only starts with digits
// would connect somewhere the user did not name.
bool splitAddress(const std::string& address, SplitAddress& out) {
    // Examples: "db:8080" gives host "db" and port 8080; ":0" gives an empty host and port 0;
    // "a:b:80" fails because the port text "b:80" holds non-digits; "db:65536" fails the range
    // check.
    size_t colon = address.find(':');
    if (colon == std::string::npos || colon > maxHostLength) {
        return false;
    }
    std::string port = address.substr(colon + 1);
    // At most five digits keeps value at or below 99999, so the sum cannot overflow before the
    // range check below.
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    out.host = address.substr(0, colon);
    out.port = uint16_t(value);
    return true;
}

bool isLoopbackName(const std::string& host) {
    return strcasecmp(host.c_str(), "localhost") == 0;
}

// The IPv4 addresses of a host in the resolver's order; empty when it has none.
std::vector<sockaddr_in> resolve(const std::string& host, uint16_t port) {
    std::vector<sockaddr_in> result;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // No service is passed, so the port is written into each copy afterwards; a resolver failure
    // of any kind yields the empty vector.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
        return result;
    }
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            // Copied with memcpy rather than cast, and only when ai_addrlen covers a full
            // sockaddr_in.
            std::memcpy(&sin, a->ai_addr, sizeof sin);
            sin.sin_port = htons(port);
            result.push_back(sin);
        }
    }
    freeaddrinfo(list);
    return result;
}

// Remaining time in whole milliseconds, rounded up so that 0.4 ms left becomes 1 rather than a
// zero-length poll that would report a time-out early; a passed deadline gives 0, and a very far
// one is clamped to INT_MAX.
int pollMilliseconds(steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > INT_MAX ? INT_MAX : int(left.count());
}

steady_clock::time_point deadlineAfter(socket_timeout t) {
    return t.isForever() ? steady_clock::time_point::max() : steady_clock::now() + t.duration();
}

} // namespace

// Formats through errorMessage into a 256-byte buffer, so longer texts are cut to 255 characters.
std::string socket_t::errorText() {
    char text[256];
    errorMessage(text, sizeof text);
    return text;
}

// A null address becomes the empty text, which has no ':' and so makes connect() and listen() fail
// with bad_address.
posix_socket::posix_socket(const char* address) : address(address != nullptr ? address : "") {}

// wakeFd stays -1, so accept() on an accepted socket fails with EINVAL.
posix_socket::posix_socket(int fd) : fd(fd) { state = ss_open; }

posix_socket::~posix_socket() { close(); }

bool posix_socket::connectOne(const void* addr, int& sysError) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        sysError = errno;
        return false;
    }
    // The connect runs non-blocking so that a host that never answers costs at most
    // connectTimeout, not the minutes of the system's SYN retries.
    int rc = ::connect(s, static_cast<const sockaddr*>(addr), sizeof(sockaddr_in));
    // On a non-blocking socket an interrupted connect keeps going, so EINTR is handled like
    // EINPROGRESS: both wait for writability below.
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
        auto deadline = deadlineAfter(connectTimeout);
        pollfd p {s, POLLOUT, 0};
        for (;;) {
            // After EINTR the loop recomputes the remaining time from the fixed deadline, so
            // interruptions do not lengthen the wait.
            int ready = ::poll(&p, 1, connectTimeout.isForever() ? -1 : pollMilliseconds(deadline));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                err = errno;
            } else if (ready == 0) {
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof err;
                // Writability only says that the attempt ended; SO_ERROR holds its outcome, 0 on
                // success or an errno such as ECONNREFUSED.
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
            break;
        }
    }
    if (err == 0) {
        // The descriptor goes back to blocking because writeData's send loop and reads without a
        // time-out rely on blocking calls; TCP_NODELAY sends small writes, such as writeText's
        // single bytes, without delay.
        int flags = fcntl(s, F_GETFL);
        int on = 1;
        if (flags < 0 || fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0
            || setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            err = errno;
        }
    }
    // Any failure closes the descriptor here, so fd is only ever set to a connected socket.
    if (err != 0) {
        ::close(s);
        sysError = err;
        return false;
    }
    fd = s;
    return true;
}

bool posix_socket::connect(int maxAttempts, socket_timeout delay) {
    // Only a closed socket may connect; an open or shut-down one gives invalid_access_mode.
    if (state != ss_close) {
        errcode = invalid_access_mode;
        return false;
    }
    SplitAddress split;
    if (!splitAddress(address, split)) {
        errcode = bad_address;
        return false;
    }
    // An empty host names this machine.
    std::vector<sockaddr_in> addresses = resolve(split.host.empty() ? "127.0.0.1" : split.host, split.port);
    if (addresses.empty()) {
        errcode = bad_address;
        return false;
    }
    for (;;) {
        for (const sockaddr_in& a : addresses) {
            int sysError = 0;
            if (connectOne(&a, sysError)) {
                errcode = ok;
                state = ss_open;
                return true;
            }
            // Any error other than a refusal ends the call at once with that errno kept, even when
            // later addresses are still untried.
            errcode = sysError;
            if (sysError != ECONNREFUSED) {
                return false;
            }
        }
        // Every address refused: the server may be starting, so try again later.
        if (--maxAttempts <= 0) {
            errcode = connection_failed;
            return false;
        }
        // A forever delay means no sleep: the next pass starts at once.
        if (!delay.isForever()) {
            std::this_thread::sleep_for(delay.duration());
        }
    }
}

bool posix_socket::listen(int backlog) {
    if (state != ss_close) {
        errcode = invalid_access_mode;
        return false;
    }
    SplitAddress split;
    if (!splitAddress(address, split)) {
        errcode = bad_address;
        return false;
    }
    sockaddr_in bindAddress {};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(split.port);
    if (split.host.empty() || isLoopbackName(split.host)) {
        bindAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        std::vector<sockaddr_in> addresses = resolve(split.host, split.port);
        if (addresses.empty()) {
            errcode = bad_address;
            return false;
        }
        // Only the first resolved address is bound.
        bindAddress = addresses.front();
    }
    // Non-blocking, so that accept() never blocks on a connection that went away
    // between the wake-up and the accept call; accept() waits in poll instead.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        errcode = errno;
        return false;
    }
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) != 0
        || ::listen(s, backlog) != 0) {
        errcode = errno;
        ::close(s);
        return false;
    }
    // The eventfd is the wake-up channel that close() signals.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        errcode = errno;
        ::close(s);
        return false;
    }
    // Published under acceptMutex so that accept() and close(), which read these fields under the
    // same lock, see them together; aborting is cleared so that a socket closed by abortAccept can
    // listen again.
    std::lock_guard<std::mutex> guard(acceptMutex);
    fd = s;
    wakeFd = wake;
    aborting = false;
    state = ss_open;
    errcode = ok;
    return true;
}

// Reads the bound port from the descriptor, so after asking for port 0 it reports the port the
// system chose; 0 without a descriptor or on failure.
int posix_socket::localPort() {
    sockaddr_in local {};
    socklen_t len = sizeof local;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

socket_t* posix_socket::accept() {
    {
        std::lock_guard<std::mutex> guard(acceptMutex);
        if (state != ss_open || aborting) {
            errcode = not_opened;
            return nullptr;
        }
        if (wakeFd < 0) {
            errcode = EINVAL;      // not a listening socket
            return nullptr;
        }
        // Counted under the lock so that close() knows to wake this thread and to wait until it
        // leaves before closing fd and wakeFd.
        acceptors += 1;
    }
    int result = -1;
    int err = 0;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // No time limit: only a connection, the wake-up or an error ends the wait.
        int ready = ::poll(p, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        // Checked before the listening socket, so an abort wins even when a connection is pending.
        // The eventfd is never read, so its counter stays non-zero and every thread waiting here
        // wakes.
        if (p[1].revents != 0) {
            err = not_opened;      // abortAccept: the socket is being closed
            break;
        }
        // Without SOCK_NONBLOCK the accepted socket is blocking, as readData and writeData expect.
        int s = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            // The connection went away before we took it, or nothing was there.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR
                || errno == EPROTO) {
                continue;
            }
            err = errno;
            break;
        }
        // With linger on, closing the accepted socket waits up to 10 seconds for unsent data to go
        // out instead of returning at once.
        linger lg {1, acceptedLingerSeconds};
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0
            || setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            err = errno;
            ::close(s);
            break;
        }
        int sendBuffer = listenSendBufferSize;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        result = s;
        break;
    }
    // errcode and the count change under the lock, and notify_all wakes a close() that waits for
    // acceptors to reach 0. The caller owns and deletes the new socket.
    std::lock_guard<std::mutex> guard(acceptMutex);
    errcode = err;
    acceptors -= 1;
    acceptDone.notify_all();
    return result < 0 ? nullptr : new posix_socket(result);
}

// close() itself performs the wake-up and waits for the acceptors.
bool posix_socket::abortAccept() {
    return close();
}

// With no limit it returns 1 without polling, and the blocking recv in receive() does the waiting.
int posix_socket::waitReadable(steady_clock::time_point deadline, bool forever) {
    if (forever) {
        return 1;
    }
    pollfd p {fd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&p, 1, pollMilliseconds(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            errcode = errno;
            return -1;
        }
        return ready > 0 ? 1 : 0;
    }
}

ssize_t posix_socket::receive(void* dst, size_t size, steady_clock::time_point deadline, bool forever) {
    for (;;) {
        int ready = waitReadable(deadline, forever);
        if (ready <= 0) {
            return ready;
        }
        // With a deadline, MSG_DONTWAIT keeps recv from blocking past it when the data that poll
        // reported is gone; EAGAIN then goes back to poll.
        ssize_t n = ::recv(fd, dst, size, forever ? 0 : MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || (!forever && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                continue;
            }
            errcode = errno;
            return -1;
        }
        // 0 bytes from recv means the peer closed. This is an error, unlike the 0 that
        // waitReadable returns when the deadline passes.
        if (n == 0) {
            errcode = broken_pipe;
            return -1;
        }
        return n;
    }
}

int posix_socket::readData(void* buf, size_t min, size_t max, socket_timeout timeout) {
    if (state != ss_open) {
        errcode = not_opened;
        return -1;
    }
    // Clamped so that the count always fits the int return value.
    if (max > size_t(INT_MAX)) {
        max = INT_MAX;
    }
    if (min > max) {
        min = max;
    }
    // max 0 returns 0 without touching the descriptor.
    if (max == 0) {
        return 0;
    }
    // One deadline for the whole call: with a 5 s time-out, a first chunk that arrives after 3 s
    // leaves 2 s for the rest.
    auto deadline = deadlineAfter(timeout);
    char* dst = static_cast<char*>(buf);
    size_t count = 0;
    for (;;) {
        ssize_t n = receive(dst + count, max - count, deadline, timeout.isForever());
        if (n < 0) {
            return -1;
        }
        // The deadline passed: the bytes read so far are returned, possibly fewer than min, with
        // no error set.
        if (n == 0) {
            return int(count);
        }
        count += size_t(n);
        // Example: min 4, max 16; receives of 3 and then 10 bytes return 13. With min 0 the call
        // returns after the first receive.
        if (count >= min) {
            return int(count);
        }
    }
}

bool posix_socket::writeData(const void* data, size_t size) {
    if (state != ss_open) {
        errcode = not_opened;
        return false;
    }
    const char* src = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error here; a partial send advances src
        // and the loop sends the rest.
        ssize_t n = ::send(fd, src, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            errcode = errno;
            return false;
        }
        if (n == 0) {
            errcode = broken_pipe;
            return false;
        }
        src += n;
        size -= size_t(n);
    }
    return true;
}

bool posix_socket::writeText(const char* text) {
    // One byte per send, NUL included, as the peers of this text exchange expect.
    do {
        // The loop condition tests the byte just sent, so "ab" takes three sends: 'a', 'b' and the
        // NUL; an empty text sends only the NUL.
        if (!writeData(text, 1)) {
            return false;
        }
    } while (*text++ != '\0');
    return true;
}

bool posix_socket::readText(char* buf, size_t size, socket_timeout timeout) {
    if (state != ss_open) {
        errcode = not_opened;
        return false;
    }
    auto deadline = deadlineAfter(timeout);
    size_t count = 0;
    for (;;) {
        char c;
        // A time-out returns false with errcode unchanged, since receive() sets nothing when it
        // returns 0; the bytes already stored stay in buf without a NUL.
        if (receive(&c, 1, deadline, timeout.isForever()) <= 0) {
            return false;
        }
        // Checked after the byte is consumed: with size 3, "ab" and its NUL fit, while for "abc"
        // the fourth byte fails and is gone from the stream.
        if (count >= size) {
            errcode = text_too_long;
            return false;
        }
        buf[count++] = c;
        if (c == '\0') {
            return true;
        }
    }
}

// Only an open socket is shut down. The state moves to ss_shutdown even when the call fails, so
// later reads and writes give not_opened, and the descriptor stays open until close(). In any
// other state the call succeeds with ok.
bool posix_socket::shutdown() {
    if (state == ss_open) {
        state = ss_shutdown;
        if (::shutdown(fd, SHUT_RDWR) != 0) {
            errcode = errno;
            return false;
        }
    }
    errcode = ok;
    return true;
}

// Errors from closing wakeFd are ignored; fd is set to -1 even when its close fails, and errcode
// keeps that errno.
bool posix_socket::closeDescriptors() {
    int err = 0;
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
    if (fd >= 0 && ::close(fd) != 0) {
        err = errno;
    }
    fd = -1;
    errcode = err;
    return err == 0;
}

bool posix_socket::close() {
    std::unique_lock<std::mutex> guard(acceptMutex);
    if (wakeFd >= 0 && acceptors > 0) {
        // Closing the descriptor would not wake a thread blocked on it, and a
        // descriptor number closed under a waiting thread may be reused at once;
        // so wake the waiters and close only when the last one has left.
        aborting = true;
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
        // wait releases acceptMutex while it sleeps, which lets each accept() take the lock to
        // decrement acceptors.
        acceptDone.wait(guard, [this] { return acceptors == 0; });
    }
    // A second close, or the destructor after a close, returns true without touching the
    // descriptors.
    if (state == ss_close) {
        return true;
    }
    state = ss_close;
    return closeDescriptors();
}

// The text comes from dbCopyText, so the caller frees it with delete[].
char* posix_socket::peerAddress() {
    if (state != ss_open) {
        errcode = not_opened;
        return nullptr;
    }
    sockaddr_in peer {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        errcode = errno;
        return nullptr;
    }
    if (peer.sin_family != AF_INET) {
        errcode = EAFNOSUPPORT;
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) {
        errcode = errno;
        return nullptr;
    }
    return dbCopyText(text);
}

void posix_socket::errorMessage(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return;
    }
    const char* text = nullptr;
    switch (errcode) {
      case ok: text = "ok"; break;
      case not_opened: text = "socket not opened"; break;
      case bad_address: text = "bad address"; break;
      case connection_failed: text = "exceed limit of attempts of connection to server"; break;
      case broken_pipe: text = "connection is broken"; break;
      case invalid_access_mode: text = "invalid access mode"; break;
      case text_too_long: text = "text does not fit the buffer"; break;
      default:
        // Positive codes are errno values; strerrordesc_np may return null for an unknown one,
        // which falls through to the numeric text.
        if (errcode > 0) {
            text = strerrordesc_np(errcode);
        }
        break;
    }
    if (text != nullptr) {
        std::snprintf(buf, size, "%s", text);
    } else {
        // A negative code outside the layer's list prints as unsigned: -7 shows as 4294967289.
        // snprintf cuts any text to size - 1 characters plus the NUL.
        std::snprintf(buf, size, "unknown error code %u", unsigned(errcode));
    }
}
