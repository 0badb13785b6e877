#include "server/serving.h"

#include "records/server_tables.h"
#include "server/failed_request.h"
#include "server/files.h"
#include "server/handlers/handlers.h"
#include "server/login_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

// Before a login only the client program and the login itself are served: a stranger
// gets nothing else, not even a logout, which would let it stay idle for ever.
const ServerCommand serverCommands[serverCommandCount] = {
    {serveClientProgram, false, false, false, clientProgramDownload},   // 0: a stranger's in the lobby
    {serveLogin, false, false, true},            // 1
    {serveBackupFile, true, false, false},       // 2
    {nullptr, true, false, false},               // 3: not assigned
    {nullptr, true, false, false},               // 4: not assigned
    {serveGet, true, false, true},               // 5
    {serveInsert, true, true, true},             // 6
    {serveUpdate, true, true, true},             // 7
    {serveDelete, true, true, true},             // 8
    {serveList, true, true, true},               // 9: listing messages marks them seen
    {serveReport, true, false, true},            // 10
    {serveLogout, true, false, false},           // 11: also the end of every connection
};

TivraServerApi serverApi(appDatabase, serverCommands, serverCommandCount);
tivraBuffer idBuffer;

namespace {

// The message of the exception being handled, for the error stream.
std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

// Whether the exception being handled is a block that could not go to the client whole
// (a download the client stopped taking): the connection broke, no request failed.
bool connectionBroke() {
    try {
        throw;
    } catch (const dbException& e) {
        return e.getErrCode() == dbFramingFailure;
    } catch (...) {
        return false;
    }
}

using Clock = std::chrono::steady_clock;

socket_timeout until(std::chrono::steady_clock::time_point deadline, socket_timeout timeout);

int4 decodeInt32(const char* bytes) {
    nat4 value = 0;
    for (int i = 0; i < 4; i++) {
        value |= nat4(nat1(bytes[i])) << (8 * i);
    }
    return int4(value);
}

// The code is read straight from the socket, little-endian like every int32 item: its
// first byte within `timeout`, the rest by `deadline`, which is then the first byte's
// time plus `limit` (none: no limit).
bool readCommandCode(WWWconnection& c, int4& code, socket_timeout timeout, socket_timeout limit,
                     Clock::time_point& deadline) {
    socket_t* s = c.getSocket();
    char bytes[4];
    if (s == nullptr) {
        return false;
    }
    int got = s->readData(bytes, 1, 4, timeout);
    deadline = limit.isForever() ? Clock::time_point::max() : Clock::now() + limit.duration();
    if (got < 1) {
        return false;
    }
    if (got < 4) {
        socket_timeout rest = limit.isForever() ? socket_timeout::forever() : until(deadline, limit);
        if (s->readData(bytes + got, 4 - (size_t)got, 4 - (size_t)got, rest) != 4 - got) {
            return false;
        }
    }
    code = decodeInt32(bytes);
    return true;
}

// The shorter of a time-out and the time left until a deadline (none: the time-out).
socket_timeout until(std::chrono::steady_clock::time_point deadline, socket_timeout timeout) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        return timeout;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(0));
    return timeout.isForever() || left < timeout.duration() ? socket_timeout(left) : timeout;
}

// A send that moves no byte for this long fails, instead of waiting for ever.
void setSendTimeout(socket_t& socket, socket_timeout timeout) {
    auto ms = timeout.isForever() ? 0 : timeout.duration().count();   // 0: no limit
    timeval limit{};
    limit.tv_sec = (time_t)(ms / 1000);
    limit.tv_usec = (suseconds_t)(ms % 1000 * 1000);
    (void)setsockopt(socket.handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A socket on which a send or a read failed is closed at once (reset): waiting for a
// peer to take bytes it is not reading would hold the worker for the whole linger.
void closeAtOnceIfFailed(socket_t* socket) {
    if (socket != nullptr && !socket->isValid()) {
        linger now{1, 0};
        (void)setsockopt(socket->handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
}

// How a socket closes when it still holds bytes the peer has not taken: at once, the
// system sending them on after the close (a download sent whole), or reset, dropping
// them (a download cut short). Either way the close does not wait for the peer.
void closeWithoutWaiting(int fd, bool reset) {
    linger how{reset ? 1 : 0, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &how, sizeof how);
}

bool readyToRead(short events) { return (events & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Whether the exception being handled, out of a request that changes, says for certain
// that nothing of the request was stored: a change refused by a database that takes none
// (read-only, or stopped after a failed flush), or a write or growth of the file that
// failed, or work dropped before its commit, while no flush has failed. Once one has,
// the commit that failed may yet be what the disk holds: its outcome is not known. A
// picture that could not be put in place fails its request before anything commits.
bool storedNothing(const tivraDatabase& database) {
    try {
        throw;
    } catch (const dbException& e) {
        return e.getErrCode() == dbDatabase::DatabaseReadOnly
               || (e.getErrCode() == dbDatabase::FileError && database.changesStopped() == 0);
    } catch (const PictureNotStored&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The requests whose replies begin with a status, which a refusal can answer.
bool answersWithStatus(int4 code) { return code == cmdInsert || code == cmdUpdate || code == cmdDelete; }

// Whether the exception being handled is a change refused because the database stopped
// taking changes: the engine wrote its line, and the stop was logged once.
bool refusedByStop(const tivraDatabase& database) {
    try {
        throw;
    } catch (const dbException& e) {
        return e.getErrCode() == dbDatabase::DatabaseReadOnly && database.changesStopped() != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- The lobby's connections ---------------------------------------------------------

// A connection that has not logged in, with what the lobby knows of it: the bytes of its
// next request read so far, which the worker then reads first, before the socket's own;
// or the download the lobby is sending it.
class LobbySocket : public socket_t {
  public:
    LobbySocket(socket_t* accepted, Clock::time_point deadline) : loginDeadline(deadline), inner(accepted) {
        std::unique_ptr<char[]> address(inner->peerAddress());
        peer = address != nullptr ? address.get() : "";
        state = inner->getState();
    }
    // A download cut short is reset: the lobby never waits for a close.
    ~LobbySocket() override {
        if (download != nullptr) {
            closeWithoutWaiting(handle(), true);
        }
    }

    bool readText(char* buf, size_t size, socket_timeout timeout) override {
        size_t n = 0;
        for (; taken < pending.size() && n < size; n++) {
            buf[n] = pending[taken++];
            if (buf[n] == '\0') {
                return true;
            }
        }
        return n < size && inner->readText(buf + n, size - n, timeout);
    }
    bool writeText(const char* text) override { return inner->writeText(text); }
    int readData(void* buf, size_t min, size_t max, socket_timeout timeout) override {
        size_t n = std::min(max, pending.size() - taken);
        std::memcpy(buf, pending.data() + taken, n);
        taken += n;
        if (taken == pending.size()) {
            pending.clear();
            taken = 0;
        }
        if (n >= min && n > 0) {
            return (int)n;
        }
        int more = inner->readData(static_cast<char*>(buf) + n, min - n, max - n, timeout);
        return more < 0 ? (n > 0 ? (int)n : -1) : (int)n + more;
    }
    bool writeData(const void* data, size_t size) override { return inner->writeData(data, size); }
    bool isValid() override { return inner->isValid(); }
    void errorMessage(char* buf, size_t size) override { inner->errorMessage(buf, size); }
    socket_t* accept() override { return nullptr; }
    bool abortAccept() override { return false; }
    bool shutdown() override { return inner->shutdown(); }
    bool close() override { return inner->close(); }
    char* peerAddress() override { return inner->peerAddress(); }
    int handle() override { return inner->handle(); }

    // The lobby's side. The next request is read in steps: its code, then (for a code
    // with a block) the block's length, then the block; a download is then sent.
    enum class Progress { waiting, whole, ended };

    // Starts waiting for the next request, which must begin by `deadline`.
    void awaitRequest(Clock::time_point deadline) {
        pending.clear();
        taken = 0;
        want = 4;
        started = false;
        whole = false;
        waitDeadline = std::min(deadline, loginDeadline);
    }

    // Reads what has come and sends what the socket takes, without waiting.
    Progress read(const TivraServerApi& api) {
        // A few downloads a turn at most, so that one stranger asking again and again
        // cannot keep the lobby from the others.
        for (int turn = 0; turn < downloadsPerTurn; turn++) {
            if (download != nullptr) {
                Progress sent = send();
                if (download != nullptr) {
                    return sent;
                }
                awaitRequest(api.readTimeout.isForever() ? Clock::time_point::max()
                                                         : Clock::now() + api.readTimeout.duration());
            }
            Progress request = readRequest(api);
            if (request != Progress::whole) {
                return request;
            }
            const ServerCommand& command = api.handlerTable[decodeInt32(pending.data())];
            if (command.strangerDownload == nullptr) {
                whole = true;
                return Progress::whole;
            }
            try {
                startDownload(command.strangerDownload(), api);
            } catch (...) {
                return Progress::ended;
            }
        }
        return Progress::waiting;
    }

    // Whether the lobby is sending this connection a download (it waits to write).
    bool sending() const { return download != nullptr; }

    std::string peer;
    Clock::time_point loginDeadline;
    Clock::time_point waitDeadline = Clock::time_point::max();
    bool whole = false;   // the next request is read whole; the worker's turn

  private:
    static constexpr int downloadsPerTurn = 8;
    // The bytes a download moves in one turn at most, for the same reason.
    static constexpr size_t bytesPerTurn = 256 * 1024;
    static constexpr size_t downloadBlock = 16 * 1024;

    // The request's bytes, as they come: whole once every byte is there (and its time
    // to log in has not passed).
    Progress readRequest(const TivraServerApi& api) {
        while (pending.size() < want) {
            char bytes[4096];
            size_t room = std::min(sizeof bytes, want - pending.size());
            ssize_t got = ::recv(handle(), bytes, room, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return Progress::waiting;
            }
            if (got <= 0) {
                return Progress::ended;   // gone, or broken
            }
            if (!started) {
                started = true;
                if (!api.blockTimeout.isForever()) {
                    waitDeadline = std::min(loginDeadline, Clock::now() + api.blockTimeout.duration());
                }
            }
            pending.append(bytes, (size_t)got);
            if (pending.size() == want && !judge(api)) {
                return Progress::ended;
            }
        }
        return Clock::now() <= loginDeadline ? Progress::whole : Progress::ended;
    }

    // With the code, or the block's length, read: how much more the request needs;
    // false when a stranger may not send it.
    bool judge(const TivraServerApi& api) {
        int4 code = decodeInt32(pending.data());
        if (want == 4) {
            if (code < 0 || code >= api.handlerCount || api.handlerTable[code].handler == nullptr ||
                api.handlerTable[code].needsLogin) {
                return false;
            }
            want = api.handlerTable[code].hasBlock ? 8 : 4;
            return true;
        }
        if (want == 8) {
            int4 length = decodeInt32(pending.data() + 4);
            if (length < 1 || length > TivraServerApi::lobbyBlockLimit) {
                return false;
            }
            want = 8 + (size_t)length;
        }
        return true;
    }

    void startDownload(std::unique_ptr<FileDownload> file, const TivraServerApi& api) {
        auto now = Clock::now();
        pending.clear();
        taken = 0;
        stall = api.strangerSendTimeout();
        wholeDeadline = Clock::time_point::max();
        if (!api.blockTimeout.isForever()) {
            auto atLowestRate = std::chrono::duration<double>((double)file->total() /
                                                              (double)std::max<size_t>(api.downloadLowestRate, 1));
            wholeDeadline = now + api.blockTimeout.duration() +
                            std::chrono::ceil<std::chrono::milliseconds>(atLowestRate);
        }
        block = std::make_unique<char[]>(downloadBlock);
        blockLength = blockSent = 0;
        download = std::move(file);
        moved(now);
    }

    // The stranger took bytes at `now`.
    void moved(Clock::time_point now) {
        waitDeadline = stall.isForever() ? wholeDeadline : std::min(wholeDeadline, now + stall.duration());
    }

    // Sends what the socket takes; once all is out, the download is gone.
    Progress send() {
        try {
            for (size_t turn = 0; turn < bytesPerTurn;) {
                if (blockSent == blockLength) {
                    blockLength = download->next(block.get(), downloadBlock);
                    blockSent = 0;
                    if (blockLength == 0) {
                        // What the socket still holds goes out after a close too.
                        closeWithoutWaiting(handle(), false);
                        download.reset();
                        block.reset();
                        return Progress::waiting;
                    }
                }
                ssize_t sent = ::send(handle(), block.get() + blockSent, blockLength - blockSent,
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) {
                    continue;
                }
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    return Progress::waiting;
                }
                if (sent <= 0) {
                    return Progress::ended;
                }
                blockSent += (size_t)sent;
                turn += (size_t)sent;
                moved(Clock::now());
            }
        } catch (...) {
            return Progress::ended;   // the file could not deliver what its size promised
        }
        return Progress::waiting;
    }

    std::unique_ptr<socket_t> inner;
    std::string pending;   // the request's bytes read so far
    size_t taken = 0;      // of them, read by the worker
    size_t want = 4;
    bool started = false;
    // The download being sent, and its block read from the file but not yet all sent.
    std::unique_ptr<FileDownload> download;
    std::unique_ptr<char[]> block;
    size_t blockLength = 0;
    size_t blockSent = 0;
    socket_timeout stall = socket_timeout::forever();
    Clock::time_point wholeDeadline = Clock::time_point::max();
};

bool isTransientAcceptError(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

// ---- TivraServerApi ------------------------------------------------------------------

TivraServerApi::TivraServerApi(tivraDatabase& database, const ServerCommand* commands,
                               int4 handlerCount)
    : database(database), handlerTable(commands), handlerCount(handlerCount) {}

TivraServerApi::~TivraServerApi() { closeSocket(); }

void TivraServerApi::closeSocket() {
    lobby.clear();
    {
        std::lock_guard<std::mutex> guard(returnedMutex);
        returned.clear();
    }
    listenSocket.reset();
    listenFd = -1;
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
    address.clear();
}

bool TivraServerApi::open(const char* listenAddress, int backlog) {
    closeSocket();
    address = listenAddress != nullptr ? listenAddress : "";
    listenSocket = std::make_unique<posix_socket>(address.c_str());
    acceptCanceled = false;
    if (!listenSocket->listen(backlog)) {
        std::fprintf(stderr, "WWWapi::open: create socket failed: %s\n",
                     listenSocket->errorText().c_str());
        return false;
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        std::fprintf(stderr, "WWWapi::open: create socket failed: %s\n", std::strerror(errno));
        closeSocket();   // nothing may be left listening that no thread accepts on
        return false;
    }
    listenFd = listenSocket->handle();
    return true;
}

int TivraServerApi::localPort() {
    return listenSocket != nullptr ? listenSocket->localPort() : 0;
}

void TivraServerApi::setSocket(WWWconnection& connection, socket_t* socket) {
    std::unique_ptr<socket_t> old;
    {
        std::lock_guard<std::mutex> guard(socketMutex);
        old.reset(connection.getSocket());
        connection.setSocket(socket);
    }
    closeAtOnceIfFailed(old.get());
}

bool TivraServerApi::acceptIntoLobby() {
    socket_t* accepted = listenSocket->accept();
    if (accepted == nullptr) {
        // A cancelled accept is closing the socket: its error is not ours to read.
        if (!acceptCanceled) {
            lastAcceptError = listenSocket->getError();
            std::fprintf(stderr, "WWWapi::connect: accept failed: %s\n",
                         listenSocket->errorText().c_str());
        }
        return false;
    }
    auto now = Clock::now();
    auto deadline = [now](socket_timeout timeout) {
        return timeout.isForever() ? Clock::time_point::max() : now + timeout.duration();
    };
    auto socket = std::make_unique<LobbySocket>(accepted, deadline(loginTimeout));
    socket->awaitRequest(deadline(firstReadTimeout));
    admit(std::move(socket));
    return true;
}

void TivraServerApi::admit(std::unique_ptr<LobbySocket> socket) {
    // Room is made by ending the oldest connection that has no whole request waiting:
    // first among those of the same address, then among all. A whole request is never
    // dropped for a newcomer; the newcomer is, when nothing else can go.
    auto waitingOf = [this](const std::string* peer) {
        return std::find_if(lobby.begin(), lobby.end(), [peer](const std::unique_ptr<LobbySocket>& c) {
            return !c->whole && (peer == nullptr || c->peer == *peer);
        });
    };
    size_t fromPeer = (size_t)std::count_if(lobby.begin(), lobby.end(), [&socket](const std::unique_ptr<LobbySocket>& c) {
        return c->peer == socket->peer;
    });
    if (fromPeer >= lobbyPerAddress) {
        auto oldest = waitingOf(&socket->peer);
        if (oldest == lobby.end()) {
            return;
        }
        lobby.erase(oldest);
    }
    if (lobby.size() >= lobbyCapacity) {
        auto oldest = waitingOf(nullptr);
        if (oldest == lobby.end()) {
            return;
        }
        lobby.erase(oldest);
    }
    lobby.push_back(std::move(socket));
}

void TivraServerApi::takeReturned() {
    Lobby back;
    {
        std::lock_guard<std::mutex> guard(returnedMutex);
        back.swap(returned);
    }
    for (auto& socket : back) {
        admit(std::move(socket));
    }
}

void TivraServerApi::readLobby() {
    auto now = Clock::now();
    std::erase_if(lobby, [this, now](const std::unique_ptr<LobbySocket>& c) {
        if (c->whole) {
            return false;
        }
        LobbySocket::Progress progress = c->read(*this);
        return progress == LobbySocket::Progress::ended ||
               (progress == LobbySocket::Progress::waiting && c->waitDeadline <= now);
    });
}

void TivraServerApi::waitForLobby() {
    std::vector<pollfd> waits;
    waits.push_back({listenFd, POLLIN, 0});
    waits.push_back({wakeFd, POLLIN, 0});
    auto first = Clock::time_point::max();
    for (const auto& c : lobby) {
        // A connection whose request is whole waits for a worker, not for bytes.
        if (!c->whole) {
            waits.push_back({c->handle(), short(c->sending() ? POLLOUT : POLLIN), 0});
            first = std::min(first, c->waitDeadline);
        }
    }
    int wait = -1;
    if (first != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
        wait = (int)std::clamp<long long>(left.count(), 0, 60000);
    }
    if (::poll(waits.data(), waits.size(), wait) <= 0) {
        return;
    }
    if (readyToRead(waits[1].revents)) {
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
    }
    if (readyToRead(waits[0].revents) && !acceptCanceled) {
        // A connection is waiting, so the accept does not block: on Linux a
        // connection reset before it is taken is still handed out.
        acceptIntoLobby();
    }
}

bool TivraServerApi::tendLobby() {
    lastAcceptError = 0;
    if (listenSocket == nullptr || acceptCanceled) {
        lobby.clear();
        return false;
    }
    takeReturned();
    readLobby();
    waitForLobby();
    return lastAcceptError == 0;
}

void TivraServerApi::wakeLobby() {
    if (wakeFd >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }
}

bool TivraServerApi::connect(WWWconnection& connection) {
    connection.reset();
    setSocket(connection, nullptr);
    lastAcceptError = 0;
    if (listenSocket == nullptr) {
        lastAcceptError = socket_t::not_opened;
        std::fprintf(stderr, "WWWapi::connect: accept failed: socket not opened\n");
        return false;
    }
    for (;;) {
        if (acceptCanceled) {
            lobby.clear();
            return false;
        }
        takeReturned();
        readLobby();
        // In accept order: the one that waited longest goes first.
        auto ready = std::find_if(lobby.begin(), lobby.end(), [](const std::unique_ptr<LobbySocket>& c) { return c->whole; });
        if (ready != lobby.end()) {
            LobbySocket* socket = ready->release();
            lobby.erase(ready);
            setSendTimeout(*socket, writeTimeout);
            setSocket(connection, socket);
            return true;
        }
        waitForLobby();
        if (lastAcceptError != 0) {
            return false;
        }
    }
}

void TivraServerApi::returnToLobby(WWWconnection& connection) {
    // Only what the lobby handed over goes back to it; any other socket (a peer that a
    // caller gave the loop itself) is ended here.
    if (dynamic_cast<LobbySocket*>(connection.getSocket()) == nullptr) {
        endConnection(connection, false);
        return;
    }
    std::unique_ptr<LobbySocket> socket;
    {
        std::lock_guard<std::mutex> guard(socketMutex);
        socket.reset(static_cast<LobbySocket*>(connection.getSocket()));
        connection.setSocket(nullptr);
    }
    auto now = Clock::now();
    if (socket == nullptr || !socket->isValid() || now >= socket->loginDeadline || acceptCanceled) {
        closeAtOnceIfFailed(socket.get());
        return;
    }
    socket->awaitRequest(readTimeout.isForever() ? Clock::time_point::max() : now + readTimeout.duration());
    {
        std::lock_guard<std::mutex> guard(returnedMutex);
        returned.push_back(std::move(socket));
    }
    wakeLobby();
}

socket_timeout TivraServerApi::strangerSendTimeout() const {
    if (blockTimeout.isForever()) {
        return writeTimeout;
    }
    return writeTimeout.isForever() || blockTimeout.duration() < writeTimeout.duration() ? blockTimeout
                                                                                         : writeTimeout;
}

bool TivraServerApi::acceptFailureIsTransient() const {
    return !acceptCanceled && isTransientAcceptError(lastAcceptError);
}

void TivraServerApi::cancelAccept() {
    acceptCanceled = true;
    wakeLobby();
    if (listenSocket != nullptr) {
        listenSocket->abortAccept();
    }
}

void TivraServerApi::shutdownConnection(WWWconnection& connection) {
    std::lock_guard<std::mutex> guard(socketMutex);
    // Straight on the descriptor: the socket object belongs to the worker reading on
    // it, and the descriptor cannot close meanwhile (a socket is taken off its
    // connection under socketMutex before it is closed).
    if (connection.getSocket() != nullptr) {
        ::shutdown(connection.getSocket()->handle(), SHUT_RDWR);
    }
}

void TivraServerApi::endConnection(WWWconnection& connection, bool commit) {
    try {
        handlerTable[handlerCount - 1].handler(connection);
    } catch (...) {
        std::fprintf(stderr, "KestoServer: ending a connection failed: %s\n",
                     currentExceptionText().c_str());
    }
    try {
        if (commit) {
            commitDurably(database, commits);
        } else {
            database.rollback();
        }
    } catch (...) {
        std::fprintf(stderr, "KestoServer: %s at the end of a connection: %s\n",
                     commit ? "commit" : "rollback", currentExceptionText().c_str());
        try {
            database.rollback();
        } catch (...) {
        }
    }
    setSocket(connection, nullptr);
}

void TivraServerApi::recordException(int4 command, WWWconnection& connection) {
    try {
        database.rollback();
    } catch (...) {
    }
    // A database that stopped taking changes cannot store the record either.
    if (database.changesStopped() != 0) {
        return;
    }
    FailedRequest failed = describeFailedRequest(command, connection.getReplyData(),
                                                 connection.getReplyLength(),
                                                 connection.getReadPosition());
    try {
        database.lock();
        TivraException row;
        row.transDate = dbDateTime::now();
        row.command = command;
        row.errMsg = failed.errMsg.c_str();
        row.errBuf.assign(reinterpret_cast<const int1*>(failed.errBuf.data()),
                          (int)failed.errBuf.size());
        database.insert(row);
        commitDurably(database, commits);
    } catch (...) {
        std::fprintf(stderr, "KestoServer: the failed request %d could not be recorded: %s\n",
                     (int)command, currentExceptionText().c_str());
        try {
            database.rollback();
        } catch (...) {
        }
    }
}

bool TivraServerApi::serveConnection(WWWconnection& connection) {
    if (connection.getSocket() != nullptr) {
        std::unique_ptr<char[]> peer(connection.getSocket()->peerAddress());
        connection.setPeerAddress(peer.get());
    }
    // Until it logs in, a client that stops taking what it asked for (a download)
    // holds its worker no longer than a slow request may.
    bool strangerSends = connection.getSocket() != nullptr && !blockTimeout.isForever() &&
                         (writeTimeout.isForever() || blockTimeout.duration() < writeTimeout.duration());
    if (strangerSends) {
        setSendTimeout(*connection.getSocket(), blockTimeout);
    }
    for (bool first = true;; first = false) {
        connection.reset();
        int4 code = 0;
        bool loggedIn = loggedInEmployee(connection) != 0;
        if (!loggedIn && !first) {
            // A stranger waits for its next request in the lobby, not on a worker.
            returnToLobby(connection);
            return true;
        }
        if (loggedIn && strangerSends && connection.getSocket() != nullptr) {
            setSendTimeout(*connection.getSocket(), writeTimeout);
            strangerSends = false;
        }
        // The lobby read a stranger's request whole; a logged-in client's code comes
        // within the time-out between requests, and the rest of its request, block
        // included, within one limit of the code's first byte.
        Clock::time_point deadline;
        if (!readCommandCode(connection, code, readTimeout, blockTimeout, deadline)) {
            endConnection(connection, true);
            return true;
        }
        connection.setBlockTimeout(blockTimeout.isForever() ? blockTimeout : until(deadline, blockTimeout));
        bool keep = false;
        try {
            if (code < 0 || code >= handlerCount || handlerTable[code].handler == nullptr ||
                (handlerTable[code].needsLogin && loggedInEmployee(connection) == 0)) {
                endConnection(connection, false);
                return true;
            }
            const ServerCommand& command = handlerTable[code];
            {
                RequestUnderWay request(commits);
                keep = command.handler(connection);
                if (command.changes) {
                    commitDurably(database, commits);
                } else {
                    database.rollback();
                    commits.waitUntilSettled(commits.lastTaken());
                }
            }
            // A reply that could not go out leaves the stream out of step, and a client
            // that takes no byte until the send time-out is not reading any more.
            if (!connection.flush()) {
                endConnection(connection, true);
                return true;
            }
        } catch (...) {
            // Like a reply that cannot go out, a broken download only ends the connection.
            if (!connectionBroke()) {
                // While the database takes no changes, every teller's change is refused
                // so: one line each, the engine's.
                if (!refusedByStop(database)) {
                    std::fprintf(stderr, "KestoServer: request %d ended in an exception: %s\n",
                                 (int)code, currentExceptionText().c_str());
                }
                reportChangesStopped(database);
                // A change that the disk refused (full, failing) is refused to the client:
                // it stored nothing, and the teller is told so rather than left to guess.
                bool refuse = answersWithStatus(code) && storedNothing(database);
                recordException(code, connection);
                if (refuse) {
                    connection.reset();
                    appendInt32(connection, replyFailed);
                    if (connection.flush()) {
                        continue;
                    }
                }
            }
            endConnection(connection, false);
            return true;
        }
        if (!keep) {
            endConnection(connection, false);
            return true;
        }
    }
}

// ---- TivraQueueManager ---------------------------------------------------------------

TivraQueueManager::TivraQueueManager(TivraServerApi& server, tivraDatabase& database,
                                     int threads, int connectionCount)
    : server(&server), database(database) {
    work.open();
    connectionCount = std::max(connectionCount, 1);
    for (int i = 0; i < connectionCount; i++) {
        connections.push_back(std::make_unique<WWWconnection>());
    }
    // The first connection at the head of the free list.
    for (int i = connectionCount - 1; i >= 0; i--) {
        push(freeList, connections[(size_t)i].get());
    }
    threads = std::max(threads, 1);
    for (int i = 0; i < threads; i++) {
        workers.push_back(std::make_unique<dbThread>());
    }
    for (int i = threads - 1; i >= 0; i--) {
        workers[(size_t)i]->create(workerThreadProc, this);
    }
}

TivraQueueManager::~TivraQueueManager() {
    halt();
    joinWorkers();
    for (auto& connection : connections) {
        delete connection->getSocket();
        connection->setSocket(nullptr);
    }
}

WWWconnection* TivraQueueManager::pop(WWWconnection*& list) {
    WWWconnection* head = list;
    if (head != nullptr) {
        list = head->next;
        head->next = nullptr;
    }
    return head;
}

void TivraQueueManager::push(WWWconnection*& list, WWWconnection* connection) {
    connection->next = list;
    list = connection;
}

bool TivraQueueManager::pauseAfterAcceptFailure(std::chrono::milliseconds& pause) {
    using namespace std::chrono_literals;
    pause = std::clamp(pause * 2, 10ms, 1000ms);
    mutex.unlock();
    std::this_thread::sleep_for(pause);
    mutex.lock();
    return server != nullptr;
}

void TivraQueueManager::runAcceptLoop() {
    std::chrono::milliseconds pause{0};
    mutex.lock();
    while (server != nullptr) {
        TivraServerApi* api = server;
        WWWconnection* connection = pop(freeList);
        mutex.unlock();
        // With every connection object in use the lobby still accepts and reads, so
        // that a request is whole when an object comes free (a worker wakes it then).
        bool accepted = connection != nullptr ? api->connect(*connection) : api->tendLobby();
        mutex.lock();
        if (!accepted || server == nullptr || connection == nullptr) {
            if (connection != nullptr) {
                push(freeList, connection);
            }
            if (server == nullptr) {
                break;
            }
            if (accepted) {
                continue;
            }
            if (api->acceptFailureIsTransient() && pauseAfterAcceptFailure(pause)) {
                continue;
            }
            break;
        }
        pause = std::chrono::milliseconds{0};
        push(waitList, connection);
        work.signal();
    }
    // The workers serve what was accepted and then end.
    accepting = false;
    work.signal((unsigned)workers.size());
    mutex.unlock();
}

void TivraQueueManager::workerThreadProc(void* manager) {
    static_cast<TivraQueueManager*>(manager)->runWorker();
}

void TivraQueueManager::runWorker() {
    database.attach();
    mutex.lock();
    for (;;) {
        work.wait(mutex);
        if (server == nullptr) {
            break;
        }
        WWWconnection* connection = pop(waitList);
        if (connection == nullptr) {
            if (!accepting) {
                break;
            }
            continue;
        }
        served.push_back(connection);
        TivraServerApi* api = server;
        mutex.unlock();
        bool keepServing = api->serveConnection(*connection);
        mutex.lock();
        served.erase(std::find(served.begin(), served.end(), connection));
        if (!keepServing) {
            halt();
        }
        push(freeList, connection);
        api->wakeLobby();
    }
    mutex.unlock();
    // Each request ended durably; what others left pending is theirs to commit, and a
    // commit here would fail them unseen.
    database.detach(dbDatabase::DESTROY_CONTEXT);
}

void TivraQueueManager::halt() {
    dbCriticalSection guard(mutex);
    TivraServerApi* api = server;
    if (api == nullptr) {
        return;
    }
    server = nullptr;
    api->cancelAccept();
    for (WWWconnection* connection : served) {
        api->shutdownConnection(*connection);
    }
    work.signal((unsigned)workers.size());
}

void TivraQueueManager::joinWorkers() {
    for (auto& worker : workers) {
        worker->join();
    }
}

// ---- The listening thread -------------------------------------------------------------

namespace {

// The pool of the serving run in progress, for haltServing, and a halt that came before
// the run had its pool: the run halts its pool as soon as it has one.
std::mutex runningMutex;
TivraQueueManager* runningManager = nullptr;
bool haltRequested = false;

void setRunningManager(TivraQueueManager* manager) {
    std::lock_guard<std::mutex> guard(runningMutex);
    runningManager = manager;
    if (manager != nullptr && haltRequested) {
        manager->halt();
    }
}

}  // namespace

void serverThreadProc(void* arg) {
    std::unique_ptr<ServingParameters> parameters(static_cast<ServingParameters*>(arg));
    if (!serverApi.open(parameters->address.c_str(), TivraServerApi::listenBacklog)) {
        if (parameters->listening) {
            parameters->listening(0);
        }
        return;
    }
    serverApi.firstReadTimeout = parameters->firstReadTimeout;
    serverApi.readTimeout = parameters->readTimeout;
    serverApi.writeTimeout = parameters->writeTimeout;
    serverApi.loginTimeout = parameters->loginTimeout;
    loginGuard.clear();
    serverApi.blockTimeout = parameters->blockTimeout;
    {
        TivraQueueManager manager(serverApi, serverApi.database, parameters->maxClient,
                                  parameters->maxClient);
        setRunningManager(&manager);
        if (parameters->listening) {
            parameters->listening(serverApi.localPort());
        }
        manager.runAcceptLoop();
        manager.joinWorkers();
        setRunningManager(nullptr);
    }
    commitDurably(serverApi.database, serverApi.commits);
}

void haltServing(dbThread& listeningThread) {
    {
        std::lock_guard<std::mutex> guard(runningMutex);
        haltRequested = true;
        if (runningManager != nullptr) {
            runningManager->halt();
        }
    }
    listeningThread.join();
    std::lock_guard<std::mutex> guard(runningMutex);
    haltRequested = false;
}
