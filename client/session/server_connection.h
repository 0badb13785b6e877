// How every window of the client reaches the server: the one connection of the program
// (owned by the main window and handed to each window it opens), requests built whole
// before the first byte goes on it, and replies copied out of it the moment they arrive.
//
// Why whole requests and copied replies: the connection and its buffers are shared by
// every window and by the main window's message poll, whose timer may fire while any
// modal window (or message box) is up. A request is therefore collected in its own
// Request object, where converting and checking a window's input can fail or show a
// dialog without leaving half a request in the shared buffer; call() then puts it on the
// connection and receives the reply in one step. The reply is copied into a Reply at
// once, so that a later request (the poll's, say) cannot overwrite what a window is
// still reading, and a record read from a reply keeps its strings alive for as long as
// it lives (Owned<T>).
//
// Failures: a failed send and a failed receive both drop the socket, since after either
// the byte stream is out of step (after a time-out a late reply would be read as the
// answer to the next request). The reply of a failed call reads as replyFailed followed
// by "Server disconnected.", so a window that only looks at the status takes its
// refusal path; sendFailed() and receiveFailed() tell the two apart where it matters.
//
// A reply that may be long in coming (the login's: the server answers it only once one of
// its places is free) is waited for through a ReplyWait, which keeps the windows alive
// meanwhile. The request is then on the wire whole and its reply not read yet, so for that
// time the connection takes no other request and keeps its socket: a timer's call fails at
// once as `busy`, without a byte sent or read, and connect, drop and send do nothing.
//
//     Request request(cmdGet, "Branch");
//     request.int32(branchOidAt(combo->itemIndex()));
//     Reply reply = connection->call(request);
//     if (reply.int32() == replyFailed) return;
//     Owned<Branch> branch = reply.record(readBranch);
#pragma once

#include "engine/connection.h"
#include "engine/exception.h"
#include "engine/socket.h"
#include "records/protocol.h"
#include "records/wire.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A window's text as it travels (GBK); throws GbkError for text GBK cannot hold.
std::string wireText(const QString& text);
// A text that came from the server (GBK) for a window.
QString windowText(const char* gbk);

// One request, collected whole before it is sent: the command code and the payload that
// follows it (empty for logout). The WireWriter items and the record writers of
// records/wire.h append to it.
class Request : public WireWriter {
  public:
    explicit Request(int4 command) : code(command) {}
    // A request of codes 5 to 10: the table or special name comes first.
    Request(int4 command, const char* name) : code(command) { str(name); }

    void appendBytes(const void* data, size_t n) override {
        bytesOut.append(static_cast<const char*>(data), n);
    }
    // A window's text as a string item (GBK); throws GbkError, appending nothing.
    void text(const QString& value) { str(wireText(value).c_str()); }

    int4 command() const { return code; }
    const std::string& payload() const { return bytesOut; }

  private:
    int4 code;
    std::string bytesOut;
};

// The bytes of one reply, shared by the Reply that read them and every record taken
// from it, and the texts that the program put into such records itself.
class ReplyBytes {
  public:
    explicit ReplyBytes(const char* data, size_t length);
    char* data() { return bytes.data(); }
    size_t length() const { return bytes.size() - 1; }
    // A copy of text that lives as long as these bytes.
    const char* keep(std::string_view text);

  private:
    std::vector<char> bytes;                       // the block, then one NUL
    std::vector<std::unique_ptr<char[]>> kept;
};

// A record whose string fields stay valid for as long as it (or a copy of it) lives:
// they point into the reply it was read from, which it keeps, or into texts given to
// keep(). Byte arrays are owned by the record itself.
template <class T>
class Owned {
  public:
    Owned() : texts(std::make_shared<ReplyBytes>(nullptr, 0)) {}
    Owned(T record, std::shared_ptr<ReplyBytes> bytes)
        : value(std::move(record)), texts(std::move(bytes)) {}

    T& operator*() { return value; }
    const T& operator*() const { return value; }
    T* operator->() { return &value; }
    const T* operator->() const { return &value; }

    // For string fields that the program sets: `employee->password = employee.keep(text)`.
    const char* keep(std::string_view text) { return texts->keep(text); }

  private:
    T value{};
    std::shared_ptr<ReplyBytes> texts;
};

// One reply, copied out of the connection when it arrived, read in order.
class Reply {
  public:
    // waitTimedOut, gaveUp: a reply awaited through a ReplyWait that did not come within
    // the read time-out, or that the user stopped waiting for. busy: the connection was
    // awaiting another reply, and this request was not sent.
    enum class Outcome { received, sendFailed, receiveFailed, waitTimedOut, gaveUp, busy };

    // A reply that was received whole (data, length), or the stand-in of a failed call.
    Reply(Outcome outcome, const char* data, size_t length);
    static Reply failed(Outcome outcome);

    Outcome outcome() const { return how; }
    bool received() const { return how == Outcome::received; }
    bool sendFailed() const { return how == Outcome::sendFailed; }
    bool receiveFailed() const {
        return how == Outcome::receiveFailed || how == Outcome::waitTimedOut;
    }

    int1 int8() { return in.int8(); }
    int2 int16() { return in.int16(); }
    int4 int32() { return in.int32(); }
    double real8() { return in.real8(); }
    // A string item in place (GBK), valid while this reply or a record from it lives.
    const char* str() { return in.str(); }
    std::string string() { return in.str(); }
    // A string item for a window.
    QString text() { return windowText(in.str()); }

    // Reads one record with its reader from records/wire.h.
    template <class T>
    Owned<T> record(void (*read)(T&, WireReader&)) {
        T value{};
        read(value, in);
        return Owned<T>(std::move(value), bytes);
    }

    // The items not read yet; a loop over rows stops when the reply has ended, whatever
    // count it announced.
    size_t remaining() const { return in.remaining(); }
    bool atEnd() const { return in.remaining() == 0; }
    WireReader& reader() { return in; }

  private:
    Outcome how;
    std::shared_ptr<ReplyBytes> bytes;
    WireReader in;
};

// How a caller spends the time until the first byte of a slow reply arrives. A login
// that the server cannot take yet (every place in use) is connected and sent, and the
// server holds it unanswered until a place frees: the only sign of it is that no answer
// comes.
class ReplyWait {
  public:
    enum class Outcome { arrived, gaveUp, timedOut };
    virtual ~ReplyWait() = default;
    // Returns `arrived` once `socket` has something to read (or its peer closed it),
    // `gaveUp` when the user stopped waiting, `timedOut` once `deadline` has passed.
    virtual Outcome waitForReply(int socket, std::chrono::steady_clock::time_point deadline) = 0;
};

// The client's one connection to the server, with the socket it owns.
class ServerConnection {
  public:
    // What a login attempt and a reconnect pass to the connect: attempts and the pause
    // between them (only a refused connection is tried again).
    static constexpr int connectAttempts = 5;
    static constexpr int connectDelaySeconds = 5;

    ServerConnection();
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    bool hasSocket() const { return socket != nullptr; }
    // A new socket for host:port, replacing any; false, and no socket, when it does not
    // connect (false alone while a reply is awaited).
    bool connect(const std::string& address);
    // Closes and frees the socket; whatever was left in the outgoing buffer goes too.
    // Nothing while a reply is awaited.
    void drop();

    // Sends a request that has no reply (logout); false, and the socket dropped, when it
    // could not be sent (false alone while a reply is awaited).
    bool send(const Request& request);
    // Sends a request and receives its reply. Without a socket, the call fails as a
    // failed send. With `wait`, the wait for the reply's first byte goes through it (the
    // read time-out counted from the send); a wait that times out or is given up drops
    // the socket.
    Reply call(const Request& request, ReplyWait* wait = nullptr);
    // A call is waiting for its reply through a ReplyWait.
    bool awaitingReply() const { return awaiting; }

    // Tests shorten the waits.
    void setConnectRetry(int attempts, socket_timeout delay);
    void setReadTimeout(socket_timeout timeout);

  private:
    bool put(const Request& request);
    ReplyWait::Outcome awaitReply(ReplyWait& wait);

    WWWconnection wire;
    std::unique_ptr<posix_socket> socket;
    int attempts = connectAttempts;
    socket_timeout delay = socket_timeout(connectDelaySeconds);
    socket_timeout readTimeout = WWWconnection::defaultReadTimeout;
    bool awaiting = false;
};

// The status at the start of a reply; a reply too short to hold one reads as replyFailed,
// never as the oid 0 of an insert.
int4 statusOf(Reply& reply);
inline int4 statusOf(Reply&& reply) { return statusOf(reply); }

// Get `table` by oid (or by the argument the table's get takes): the record when the
// server answered replyOk with the whole record; nothing for a refusal, a lost reply or a
// record cut short.
template <class T>
std::optional<Owned<T>> fetchRecord(ServerConnection& connection, const char* table, int4 oid,
                                    void (*read)(T&, WireReader&)) {
    Request request(cmdGet, table);
    request.int32(oid);
    Reply reply = connection.call(request);
    if (statusOf(reply) != replyOk) return std::nullopt;
    try {
        Owned<T> record = reply.record(read);
        if (reply.reader().overrun()) return std::nullopt;
        return record;
    } catch (const dbException&) {
        return std::nullopt;   // a byte count that does not fit the reply
    }
}
