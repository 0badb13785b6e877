// TCP sockets: the client connects to host:port with a bounded number of attempts,
// the server listens and accepts, and both move bytes with optional time-outs.
//
// Every operation reports success or failure and keeps an error code: 0, one of the
// layer's own codes below, or a system errno value. errorMessage() turns it into text.
// A read that times out is not an error: it returns the short count and the socket
// stays valid; the caller decides what a short read means.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

// Makes a broken connection an error return instead of a SIGPIPE that ends the process.
// Both programs call it first thing in main(); the socket layer also calls it from a
// start-up object, so that any program that links the layer is covered. Sends also pass
// MSG_NOSIGNAL, so even a later handler change cannot bring the signal back for them.
void ignoreBrokenPipe();

// A time-out of a socket operation. Written as whole seconds (60, 180) where the
// protocol fixes them, or as any chrono duration where a test needs a short one;
// a negative value means no limit.
class socket_timeout {
  public:
    constexpr socket_timeout(int seconds)
        : ms(seconds < 0 ? -1 : std::int64_t(seconds) * 1000) {}
    template <class Rep, class Period>
    constexpr socket_timeout(std::chrono::duration<Rep, Period> d)
        : ms(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) {
        if (ms < 0) ms = -1;
    }
    static constexpr socket_timeout forever() { return socket_timeout(-1); }

    constexpr bool isForever() const { return ms < 0; }
    constexpr std::chrono::milliseconds duration() const { return std::chrono::milliseconds(ms); }

  private:
    std::int64_t ms;
};

class socket_t {
  public:
    enum State { ss_open = 0, ss_shutdown = 1, ss_close = 2 };

    // The layer's own error codes; any other non-zero code is an errno value.
    enum Error {
        ok = 0,
        not_opened = -1,            // "socket not opened"
        bad_address = -2,           // "bad address"
        connection_failed = -3,     // "exceed limit of attempts of connection to server"
        broken_pipe = -4,           // "connection is broken"
        invalid_access_mode = -5,   // "invalid access mode"
        text_too_long = -6          // "text does not fit the buffer" (readText)
    };

    // Receives one byte per receive into buf until a NUL has been received and stored.
    // A text that does not fit size bytes with its NUL fails with text_too_long.
    // A time-out that passes first gives false without an error.
    virtual bool readText(char* buf, size_t size, socket_timeout timeout = socket_timeout::forever()) = 0;
    // Sends the text and its NUL.
    virtual bool writeText(const char* text) = 0;
    // Reads at least min and at most max bytes. Returns the count read, which is short
    // of min when the time-out passed first (no error set), or -1 on an error.
    virtual int readData(void* buf, size_t min, size_t max,
                         socket_timeout timeout = socket_timeout::forever()) = 0;
    virtual bool writeData(const void* data, size_t size) = 0;
    virtual bool isValid() = 0;
    // The text of the kept error code, cut to size (with its NUL).
    virtual void errorMessage(char* buf, size_t size) = 0;
    // A new connected socket that the caller deletes, or null.
    virtual socket_t* accept() = 0;
    // Wakes a thread that waits in accept() on this socket (it returns null) and closes
    // the socket once no thread is inside accept() any more.
    virtual bool abortAccept() = 0;
    virtual bool shutdown() = 0;
    virtual bool close() = 0;
    // The peer's dotted IPv4 address as a new text that the caller frees with delete[],
    // or null.
    virtual char* peerAddress() = 0;
    virtual int handle() = 0;
    virtual ~socket_t() = default;

    State getState() const { return state; }
    // errorMessage() as a string, for logs and tests.
    std::string errorText();

  protected:
    State state = ss_close;
};

// A socket over one POSIX TCP socket descriptor.
class posix_socket : public socket_t {
  public:
    // A connect stops waiting for a silent host after this long.
    static constexpr socket_timeout defaultConnectTimeout = std::chrono::seconds(20);

    // A socket for the address text host:port; it opens with connect() or listen().
    explicit posix_socket(const char* address);
    // A socket over an accepted, connected descriptor (open).
    explicit posix_socket(int fd);
    ~posix_socket() override;
    posix_socket(const posix_socket&) = delete;
    posix_socket& operator=(const posix_socket&) = delete;

    // Client side: up to maxAttempts passes over the host's addresses, with delay
    // between passes; only a refused connection is tried again.
    bool connect(int maxAttempts, socket_timeout delay);
    // Server side: listens on the address's port; an empty host or the loopback name
    // (in any letter case) takes connections on every local address.
    bool listen(int backlog);

    // How long one connect attempt waits for the host to answer.
    void setConnectTimeout(socket_timeout t) { connectTimeout = t; }
    // The local port (after listen, useful when the address asked for port 0), or 0.
    int localPort();
    int getError() const { return errcode; }

    bool readText(char* buf, size_t size, socket_timeout timeout = socket_timeout::forever()) override;
    bool writeText(const char* text) override;
    int readData(void* buf, size_t min, size_t max,
                 socket_timeout timeout = socket_timeout::forever()) override;
    bool writeData(const void* data, size_t size) override;
    bool isValid() override { return errcode == ok; }
    void errorMessage(char* buf, size_t size) override;
    socket_t* accept() override;
    bool abortAccept() override;
    bool shutdown() override;
    bool close() override;
    char* peerAddress() override;
    int handle() override { return fd; }

  private:
    // Waits until fd is readable; 1 readable, 0 the deadline passed, -1 error (kept).
    int waitReadable(std::chrono::steady_clock::time_point deadline, bool forever);
    // One receive of at most size bytes once fd is readable: the count, 0 when the
    // deadline passed first, -1 on an error (kept; a peer that closed is broken_pipe).
    ssize_t receive(void* dst, size_t size, std::chrono::steady_clock::time_point deadline,
                    bool forever);
    bool connectOne(const void* addr, int& sysError);
    bool closeDescriptors();

    int            fd = -1;
    int            errcode = ok;
    std::string    address;          // host:port; empty for an accepted socket
    socket_timeout connectTimeout = defaultConnectTimeout;

    // Listening sockets only: accept() waits on the socket and on wakeFd, which
    // abortAccept() signals; close waits until no thread is inside accept().
    int                     wakeFd = -1;
    std::mutex              acceptMutex;
    std::condition_variable acceptDone;
    int                     acceptors = 0;
    bool                    aborting = false;
};
