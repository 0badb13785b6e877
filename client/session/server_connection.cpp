/*
 * Implements the shared connection. A request goes on the wire whole after the buffer is reset,
 * and a reply is copied into a ReplyBytes block that the Reply and every record taken from it
 * share. Any failure drops the socket and yields a reply that reads replyFailed. The awaiting
 * flag, set only inside awaitReply, makes connect, drop, send and call refuse while a slow reply
 * is pending.
 */
#include "client/session/server_connection.h"

#include "records/gbk.h"

#include <cstring>

std::string wireText(const QString& text) { return toGbk(text.toStdString()); }

QString windowText(const char* gbk) {
    return QString::fromStdString(fromGbk(gbk != nullptr ? gbk : ""));
}

ReplyBytes::ReplyBytes(const char* data, size_t length) {
    bytes.reserve(length + 1);
    if (length > 0) bytes.assign(data, data + length);
    // The trailing NUL lets a string item at the very end of the block stop there; length() leaves
    // it out.
    bytes.push_back('\0');
}

const char* ReplyBytes::keep(std::string_view text) {
    // Each text gets its own allocation, so pointers already returned stay valid when kept grows.
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    kept.push_back(std::move(copy));
    return kept.back().get();
}

// The member in reads the shared block, so it relies on bytes being declared, and thus built,
// before it.
Reply::Reply(Outcome outcome, const char* data, size_t length)
    : how(outcome),
      bytes(std::make_shared<ReplyBytes>(data, length)),
      in(bytes->data(), bytes->length()) {}

Reply Reply::failed(Outcome outcome) {
    // What the connection leaves in place of a reply it could not receive.
    BufferWireWriter stand;
    stand.int32(replyFailed);
    stand.str(disconnectedText);
    return Reply(outcome, stand.out.data(), stand.out.size());
}

ServerConnection::ServerConnection() = default;

ServerConnection::~ServerConnection() { drop(); }

void ServerConnection::setConnectRetry(int n, socket_timeout pause) {
    attempts = n;
    delay = pause;
}

void ServerConnection::setReadTimeout(socket_timeout timeout) {
    readTimeout = timeout;
    wire.setReadTimeout(timeout);
}

bool ServerConnection::connect(const std::string& address) {
    if (awaiting) return false;
    drop();
    auto fresh = std::make_unique<posix_socket>(address.c_str());
    // The new socket replaces the field only on success; the earlier drop means a failure leaves
    // no socket.
    if (!fresh->connect(attempts, delay)) return false;
    socket = std::move(fresh);
    wire.setSocket(socket.get());
    return true;
}

void ServerConnection::drop() {
    if (awaiting) return;
    wire.setSocket(nullptr);
    wire.reset();
    socket.reset();
}

bool ServerConnection::put(const Request& request) {
    if (socket == nullptr) return false;
    // Nothing else is ever left in the buffer: the request goes on it whole, here.
    wire.reset();
    if (!request.payload().empty()) {
        wire.appendBytes(request.payload().data(), (int4)request.payload().size());
    }
    if (wire.sendRequest(request.command())) return true;
    drop();
    return false;
}

bool ServerConnection::send(const Request& request) { return !awaiting && put(request); }

ReplyWait::Outcome ServerConnection::awaitReply(ReplyWait& wait) {
    using clock = std::chrono::steady_clock;
    // As long as a blocking receive would have waited for the reply's length.
    clock::time_point deadline = readTimeout.isForever()
                                     ? clock::time_point::max()
                                     : clock::now() + readTimeout.duration();
    // Done clears the flag on every return, including an exception from waitForReply, so later
    // calls are not refused as busy.
    awaiting = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{awaiting};
    return wait.waitForReply(socket->handle(), deadline);
}

Reply ServerConnection::call(const Request& request, ReplyWait* wait) {
    // Checked before put, so a timer's call sends nothing while another reply is pending.
    if (awaiting) return Reply::failed(Reply::Outcome::busy);
    if (!put(request)) return Reply::failed(Reply::Outcome::sendFailed);
    if (wait != nullptr) {
        ReplyWait::Outcome waited = awaitReply(*wait);
        if (waited != ReplyWait::Outcome::arrived) {
            // The request stays unanswered on the wire: only a new socket is in step.
            drop();
            return Reply::failed(waited == ReplyWait::Outcome::gaveUp ? Reply::Outcome::gaveUp
                                                                      : Reply::Outcome::waitTimedOut);
        }
    }
    if (!wire.receiveReply()) {
        drop();
        return Reply::failed(Reply::Outcome::receiveFailed);
    }
    return Reply(Reply::Outcome::received, wire.getReplyData(), (size_t)wire.getReplyLength());
}

int4 statusOf(Reply& reply) {
    int4 status = reply.int32();
    return reply.reader().overrun() ? static_cast<int4>(replyFailed) : status;
}
