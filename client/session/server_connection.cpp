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
    bytes.push_back('\0');
}

const char* ReplyBytes::keep(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    kept.push_back(std::move(copy));
    return kept.back().get();
}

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

bool ServerConnection::connect(const std::string& address) {
    drop();
    auto fresh = std::make_unique<posix_socket>(address.c_str());
    if (!fresh->connect(attempts, delay)) return false;
    socket = std::move(fresh);
    wire.setSocket(socket.get());
    return true;
}

void ServerConnection::drop() {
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

bool ServerConnection::send(const Request& request) { return put(request); }

Reply ServerConnection::call(const Request& request) {
    if (!put(request)) return Reply::failed(Reply::Outcome::sendFailed);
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
