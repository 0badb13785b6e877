/*
 * Runs a loopback server on its own thread that accepts one connection at a time, reads each
 * request's command and payload, records it and answers with the next queued step. The test thread
 * queues steps and reads the records, and the server thread takes them, both under one mutex.
 * Client sockets are made by connect and kept until the destructor shuts them down. Serving ends
 * when accept fails or stopping is set.
 */
#include "scripted_server.h"

#include "records/protocol.h"

#include <stdexcept>

namespace testing_desk {

namespace {

// The payload and the one spare byte after it that a reader may write a terminator into.
std::vector<char> withSpareByte(const std::string& payload) {
    std::vector<char> bytes(payload.begin(), payload.end());
    // The extra byte lies past the length given to the reader, so a terminator written there
    // leaves the payload untouched.
    bytes.push_back('\x7F');
    return bytes;
}

}  // namespace

ScriptedRequest::Reader::Reader(const std::string& payload)
    : bytes(withSpareByte(payload)), in(bytes.data(), payload.size()) {}

std::string ScriptedRequest::name() const {
    // A fresh reader starts at the payload's start, so earlier reads do not matter.
    Reader r = reader();
    return r->str();
}

// Port 0 lets the system choose a free port, which port() reads back.
ScriptedServer::ScriptedServer() : listener("127.0.0.1:0") {
    if (!listener.listen(5)) throw std::runtime_error("fake server: listen failed: " + listener.errorText());
    thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before the hang-up, so serve sees it after its connection ends and returns instead
        // of accepting again.
        stopping = true;
    }
    // Hanging up on the client side ends the connection being served: a socket is used by
    // one thread only, and these belong to this one.
    for (auto& client : clients) client->shutdown();
    // Wakes serve if it is waiting in accept; accept then returns null and the thread ends.
    listener.abortAccept();
    thread.join();
}

void ScriptedServer::connect(WWWconnection& client, socket_timeout readTimeout) {
    auto socket = std::make_unique<posix_socket>(("127.0.0.1:" + std::to_string(port())).c_str());
    if (!socket->connect(1, 0)) throw std::runtime_error("fake server: connect failed");
    client.setSocket(socket.get());
    client.setReadTimeout(readTimeout);
    // The client holds only a raw pointer, so the socket is kept here for the server's lifetime.
    clients.push_back(std::move(socket));
}

void ScriptedServer::reply(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Step::Reply, std::move(bytes)});
}

void ScriptedServer::replyInt(int32_t status) {
    BufferWireWriter w;
    w.int32(status);
    reply(w.out);
}

void ScriptedServer::silence() {
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Step::Silence, {}});
}

void ScriptedServer::hangUp() {
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Step::HangUp, {}});
}

std::vector<ScriptedRequest> ScriptedServer::requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return served;
}

size_t ScriptedServer::pendingSteps() {
    std::lock_guard<std::mutex> lock(mutex);
    return script.size();
}

void ScriptedServer::serve() {
    for (;;) {
        // Null when accept was aborted or failed, which ends the thread.
        std::unique_ptr<socket_t> accepted(listener.accept());
        if (!accepted) return;
        WWWconnection connection;
        connection.setSocket(accepted.get());
        connection.setReadTimeout(socket_timeout::forever());
        while (serveOne(connection)) {
        }
        accepted->close();
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
    }
}

bool ScriptedServer::serveOne(WWWconnection& connection) {
    int32_t command = 0;
    // A failed read of the four-byte command means the client hung up.
    if (!connection.readExact(&command, sizeof command)) return false;
    ScriptedRequest request;
    request.command = command;
    // Logout sends no payload block, so only its command is recorded.
    if (command != cmdLogout) {
        if (!connection.receiveReply()) return false;
        request.payload.assign(connection.getReplyData(), static_cast<size_t>(connection.getReplyLength()));
    }
    // Silence by default: with an empty script the request is recorded, nothing is sent and the
    // connection stays open.
    Step step{Step::Silence, {}};
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before answering, so requests() lists it even if the reply cannot be sent.
        served.push_back(std::move(request));
        if (!script.empty()) {
            step = std::move(script.front());
            script.pop_front();
        }
    }
    switch (step.kind) {
    case Step::Reply:
        // Clears the connection's buffer before the scripted bytes are added; flush's result
        // decides whether serving goes on.
        connection.reset();
        connection.appendBytes(step.bytes.data(), static_cast<int4>(step.bytes.size()));
        return connection.flush();
    case Step::Silence:
        return true;
    case Step::HangUp:
        // Returning false makes serve close this socket and wait for the next connection.
        return false;
    }
    return false;
}

}  // namespace testing_desk
