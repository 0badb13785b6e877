/*
 * Runs the scripted server. start() listens on loopback and starts one acceptor thread, which
 * accepts connections one after another and serves each to its end on that same thread. Each
 * request is read as a 4-byte code, plus a payload block for login and named commands. It is then
 * recorded and answered by the first matching rule. The mutex guards the rules, recorded requests,
 * serving connection and counters that the test thread also reads and changes. The condition
 * variable wakes waiters when a request is recorded or a connection ends.
 */
#include "fake_server.h"

#include "engine/connection.h"
#include "engine/socket.h"
#include "records/protocol.h"

#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

namespace testing_desk {

namespace {

// The requests that carry a payload block after their code.
bool hasPayload(int4 command) { return command == cmdLogin || commandHasName(command); }

// The payload and the one spare byte after it that a reader may write a terminator into.
std::vector<char> withSpareByte(const std::string& payload) {
    std::vector<char> bytes(payload.begin(), payload.end());
    // The reader sees only payload.size() bytes; this extra byte is room it may overwrite.
    bytes.push_back('\x7F');
    return bytes;
}

}  // namespace

std::string int32Bytes(int4 value) {
    std::string bytes(4, '\0');
    // Byte i holds bits 8i to 8i+7 of the unsigned value; 1 gives 01 00 00 00, and -1 gives four
    // FF bytes.
    for (int i = 0; i < 4; i++) bytes[(size_t)i] = (char)((nat4)value >> (8 * i));
    return bytes;
}

std::string RecordedRequest::name() const {
    if (!commandHasName(command)) return "";
    // strnlen stops at the payload's end, so a name without a terminator takes the whole payload;
    // "Branch", a terminator and arguments give "Branch".
    return std::string(payload.c_str(), strnlen(payload.c_str(), payload.size()));
}

RecordedRequest::Reader::Reader(const std::string& payload)
    : bytes(withSpareByte(payload)), in(bytes.data(), payload.size()) {}

FakeServer::FakeServer() { start(); }

FakeServer::~FakeServer() { kill(); }

std::string FakeServer::address() const { return "127.0.0.1:" + std::to_string(listenPort); }

void FakeServer::connect(WWWconnection& client, socket_timeout readTimeout) {
    auto socket = std::make_unique<posix_socket>(address().c_str());
    if (!socket->connect(1, 0)) throw std::runtime_error("the fake server cannot be reached");
    // The connection keeps only a raw pointer, so the socket is held in clients for the server's
    // lifetime.
    client.setSocket(socket.get());
    client.setReadTimeout(readTimeout);
    clients.push_back(std::move(socket));
}

void FakeServer::start() {
    // The first start asks for listenPort 0; restart asks again for the port read back below.
    listener = std::make_unique<posix_socket>(address().c_str());
    if (!listener->listen(5)) {
        throw std::runtime_error("the fake server cannot listen: " + listener->errorText());
    }
    listenPort = listener->localPort();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared so that a server restarted after kill() serves again.
        killed = false;
    }
    acceptor = std::thread([this, socket = listener.get()] { acceptLoop(socket); });
}

void FakeServer::kill() {
    if (listener == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set first, so a connection accepted while stopping is dropped rather than served.
        killed = true;
        // Not through the socket object, which the serving thread is using.
        if (serving != nullptr) ::shutdown(serving->handle(), SHUT_RDWR);
    }
    listener->abortAccept();
    acceptor.join();
    // With listener null, restart() knows to start again, and a second kill() returns at once.
    listener.reset();
}

void FakeServer::restart() {
    if (listener == nullptr) start();
}

FakeServer& FakeServer::answer(int4 command, const std::string& name, Answer reply) {
    std::lock_guard<std::mutex> lock(mutex);
    rules.push_back({command, name, std::move(reply), false});
    return *this;
}

FakeServer& FakeServer::answerAlways(int4 command, const std::string& name, Answer reply) {
    std::lock_guard<std::mutex> lock(mutex);
    rules.push_back({command, name, std::move(reply), true});
    return *this;
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

bool FakeServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return recorded.size() >= n; });
}

bool FakeServer::waitForIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return serving == nullptr; });
}

int FakeServer::connectionsAccepted() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
}

void FakeServer::acceptLoop(posix_socket* socket) {
    while (true) {
        std::unique_ptr<socket_t> client(socket->accept());
        if (client == nullptr) return;
        int connection = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Checked under the mutex, so kill() cannot miss a connection it must shut down.
            if (killed) return;
            serving = client.get();
            connection = ++accepted;
        }
        serve(*client, connection);
        {
            // Before the socket closes: kill() must never shut down a descriptor that
            // has been closed (and perhaps handed out again).
            std::lock_guard<std::mutex> lock(mutex);
            serving = nullptr;
        }
        client->close();
        changed.notify_all();
    }
}

Answer FakeServer::answerFor(const RecordedRequest& request) {
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if (rule->command != request.command) continue;
        if (!rule->name.empty() && rule->name != request.name()) continue;
        Answer found = rule->answer;
        // A one-time rule is erased when used. An always rule stays, so it hides any later rule
        // matching the same request.
        if (!rule->always) rules.erase(rule);
        return found;
    }
    return Answer::hangUp();
}

void FakeServer::serve(socket_t& socket, int connection) {
    WWWconnection wire;
    wire.setSocket(&socket);
    while (true) {
        char code[4];
        // A short read means the client closed the connection or kill() shut it down.
        if (socket.readData(code, 4, 4) != 4) return;
        RecordedRequest request;
        std::memcpy(&request.command, code, 4);
        request.bytes.assign(code, 4);
        request.connection = connection;
        if (hasPayload(request.command)) {
            if (!wire.receiveReply()) return;
            request.payload.assign(wire.getReplyData(), (size_t)wire.getReplyLength());
            // Rebuilds code, length and payload as one block, even when the payload arrived in
            // pieces.
            request.bytes += int32Bytes(wire.getReplyLength()) + request.payload;
        }
        Answer reply = Answer::hangUp();
        {
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(request);
            // A logout is recorded but consults no rule, so it never uses up an answer.
            if (request.command != cmdLogout) reply = answerFor(request);
        }
        changed.notify_all();
        if (request.command == cmdLogout || reply.kind == Answer::Kind::hangUp) return;
        // Silence sends nothing and waits for the next request on the same connection.
        if (reply.kind == Answer::Kind::silence) continue;
        wire.reset();
        if (!reply.block.empty()) wire.appendBytes(reply.block.data(), (int4)reply.block.size());
        if (!wire.flush()) return;
    }
}

}  // namespace testing_desk
