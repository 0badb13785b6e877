#include "support/server_support.h"

#include "server/handlers/handlers.h"
#include "engine/os.h"
#include "server/logins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
#include <netinet/in.h>
#include <new>
#include <stdexcept>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using namespace server_test;

// serverCommands with some entries replaced; it must outlive the server using it.
struct HandlerTable {
    std::array<ServerCommand, serverCommandCount> entries;
    HandlerTable() { std::copy(serverCommands, serverCommands + serverCommandCount, entries.begin()); }
    HandlerTable& with(int4 code, TivraHandler handler) {
        entries[(size_t)code].handler = handler;
        return *this;
    }
    const ServerCommand* get() const { return entries.data(); }
};

// How the throwing handler fails.
enum class Failure { runtimeError, badAlloc, engineError, notAnException };
Failure failure = Failure::runtimeError;

// Reads "name", int32, stores a Branch, then fails.
bool insertThenThrow(WWWconnection& c) {
    if (!receiveRequest(c)) {
        return false;
    }
    c.readString();
    readInt32(c);
    RequestTransaction transaction;
    addBranch({.id = "999", .name = "half done"});
    transaction.keep();
    switch (failure) {
    case Failure::runtimeError: throw std::runtime_error("rule failed");
    case Failure::badAlloc: throw std::bad_alloc();
    case Failure::engineError: throw dbException(0);
    case Failure::notAnException: throw 42;
    }
    return true;
}

// Reads "Employee", int32 oid and an Employee record, then fails.
bool readEmployeeThenThrow(WWWconnection& c) {
    if (!receiveRequest(c)) {
        return false;
    }
    c.readString();
    readInt32(c);
    Employee e;
    readEmployee(e, c);
    throw std::runtime_error("after reading an employee");
}

// Stores a Branch and replies with its oid.
bool insertAndAcknowledge(WWWconnection& c) {
    if (!receiveRequest(c)) {
        return false;
    }
    RequestTransaction transaction;
    oid_t oid = addBranch({.id = "201", .name = "acknowledged"});
    transaction.keep();
    appendInt32(c, (int4)oid);
    return true;
}

std::string versionProbe() { return loginPayload("", "", 0, 37); }

int4 statusOf(Reply reply) { return reply.received ? reply.reader().int32() : 0; }

// Sockets a test opened, closed when it ends however it ends.
struct OpenSockets {
    std::vector<int> fds;
    OpenSockets() = default;
    OpenSockets(const OpenSockets&) = delete;
    OpenSockets& operator=(const OpenSockets&) = delete;
    ~OpenSockets() {
        for (int fd : fds) close(fd);
    }
};

// One of serverApi's settings, set for a test and put back after it.
template <class T>
class Setting {
  public:
    Setting(T& setting, T value) : setting(setting), saved(setting) { setting = value; }
    ~Setting() { setting = saved; }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

  private:
    T& setting;
    T saved;
};

// A client program of `bytes` beside the server's database; a file of holes, so that
// even a large one takes no disk.
void placeClientProgram(const std::string& folder, size_t bytes) {
    std::string path = folder + "/KestoClient.exe";
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, bytes);
}

// What a download of the client program sends before the file: the size and the name.
constexpr size_t programHeaderBytes = 4 + sizeof "KestoClient.exe";

// Reads at most n bytes that arrive within `wait`: the count, 0 when none came, -1 once
// the server has ended the connection.
long readSome(int fd, size_t n, std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, (int)wait.count()) <= 0) {
        return 0;
    }
    std::vector<char> bytes(n);
    ssize_t got = ::recv(fd, bytes.data(), n, 0);
    return got > 0 ? got : -1;
}

// A stranger that asks for the client program and takes it a block at a time with a
// pause after each, until the server ends the connection or the stranger is destroyed.
// Its receive buffer is kept small, as a hostile stranger's would be, so that the system
// cannot take the program off the server's hands.
class SlowDownloader {
  public:
    SlowDownloader(int port, size_t block, std::chrono::milliseconds pause) : client(port) {
        int receiveBuffer = 64 << 10;
        (void)setsockopt(client.connection().getSocket()->handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                         sizeof receiveBuffer);
        EXPECT_TRUE(client.send(cmdClientProgram));
        reader = std::jthread([this, block, pause](std::stop_token stop) {
            int fd = client.connection().getSocket()->handle();
            std::mutex mutex;
            std::condition_variable_any paused;
            while (!stop.stop_requested()) {
                long got = readSome(fd, block, 1000ms);
                if (got < 0) {
                    ended = true;
                    return;
                }
                received += (size_t)got;
                std::unique_lock<std::mutex> lock(mutex);
                paused.wait_for(lock, stop, pause, [] { return false; });
            }
        });
    }
    size_t bytes() const { return received; }
    bool endedByServer() const { return ended; }

  private:
    TestClient client;
    std::atomic<size_t> received{0};
    std::atomic<bool> ended{false};
    std::jthread reader;   // stopped and joined first, before the client closes
};

TEST(Serving, UnassignedCodesEndTheConnectionWithNothingSentOrStored) {
    TestServer server;
    for (int4 code : {12, -1, 3, 4, 1000000}) {
        SCOPED_TRACE(code);
        TestClient client(server.port());
        ASSERT_GT(client.login(), 0);
        // The server may close before the payload is through: the send may fail.
        client.send(code, "Branch");
        EXPECT_EQ(client.readRaw(1, 3s), "");
        EXPECT_TRUE(client.closedByServer());
        // The end-of-connection handler ran: the login row is gone.
        EXPECT_TRUE(waitFor([] { return loginRegistry.count() == 0; }));
    }
    server.transaction([] {
        EXPECT_EQ(countRecords<TivraException>(), 0u);
        EXPECT_EQ(countRecords<Branch>(), 0u);
    });
}

TEST(Serving, TableRequestsAndTheBackupNeedALogin) {
    TestServer server;
    for (int4 code : {2, 5, 6, 7, 8, 9, 10}) {
        SCOPED_TRACE(code);
        TestClient client(server.port());
        client.send(code, "Branch");
        EXPECT_TRUE(client.closedByServer());
    }
    // The client program download and the login need none; a logout before a login
    // ends the connection like any other code.
    TestClient client(server.port());
    ASSERT_TRUE(client.send(cmdClientProgram));
    EXPECT_EQ(client.readRaw(4), std::string(4, '\0'));
    EXPECT_EQ(statusOf(client.request(cmdLogin, versionProbe())), replyVersionMismatch);
    ASSERT_TRUE(client.send(cmdLogout));
    EXPECT_TRUE(client.closedByServer());
}

// Two logged-in clients hold both workers; a third is served once one of them leaves.
TEST(Serving, AThirdClientIsServedOnlyWhenOneOfTwoLeaves) {
    TestServer server({.maxClient = 2});
    TestClient first(server.port()), second(server.port());
    ASSERT_GT(first.login(), 0);
    ASSERT_GT(second.login(), 0);

    TestClient third(server.port());
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.send(cmdLogin, versionProbe()));
    EXPECT_FALSE(third.receive(500ms).received);

    first.close();
    Reply reply = third.receive(5s);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.reader().int32(), replyVersionMismatch);
    EXPECT_TRUE(second.request(cmdLogin, versionProbe()).received);
}

// A stranger holds a worker for no longer than one request: two connections that only
// ask (and never log in) leave both workers to a third.
TEST(Serving, AStrangerHoldsAWorkerForOneRequestOnly) {
    TestServer server({.maxClient = 2});
    TestClient first(server.port()), second(server.port());
    ASSERT_TRUE(first.request(cmdLogin, versionProbe()).received);
    ASSERT_TRUE(second.request(cmdLogin, versionProbe()).received);
    TestClient third(server.port());
    EXPECT_GT(third.login(), 0);
    // The two are still served, each for its next request.
    EXPECT_EQ(statusOf(first.request(cmdLogin, versionProbe())), replyVersionMismatch);
    EXPECT_GT(second.login(), 0);
}

TEST(Serving, ASilentNewConnectionIsDroppedAfterTheFirstCodeTimeOut) {
    TestServer server({.firstReadTimeout = 300ms, .readTimeout = 60s});
    TestClient silent(server.port());
    EXPECT_TRUE(silent.closedByServer(5s));

    // Once a request came, the longer time-out of the later codes holds.
    TestClient busy(server.port());
    ASSERT_GT(busy.login(), 0);
    EXPECT_FALSE(busy.closedByServer(900ms));
    EXPECT_EQ(loginRegistry.count(), 1u);
}

// A connection that sent its request while the only connection object was busy keeps
// its place, however long past the first-code time-out of a silent one it waits.
TEST(Serving, ARequestThatCameWhileThePoolWasBusyWaitsForItsTurn) {
    TestServer server({.maxClient = 1, .firstReadTimeout = 400ms, .readTimeout = 60s});
    TestClient holder(server.port());
    ASSERT_GT(holder.login(), 0);
    TestClient waiting(server.port());
    ASSERT_TRUE(waiting.connected());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(waiting.send(cmdLogin, versionProbe()));
    EXPECT_FALSE(waiting.receive(900ms).received);
    holder.close();
    EXPECT_EQ(statusOf(waiting.receive(5s)), replyVersionMismatch);
}

// One limit runs from the first byte of a request to its last: a request whose code
// comes slowly has only what is left of it for its block, both for a stranger (read in
// the lobby) and for a client that has logged in (read by its worker).
TEST(Serving, ARequestMustBeWholeWithinOneLimitOfItsFirstByte) {
    for (bool loggedIn : {false, true}) {
        SCOPED_TRACE(loggedIn ? "logged in" : "stranger");
        TestServer server({.maxClient = 2, .blockTimeout = 800ms});
        TestClient client(server.port());
        if (loggedIn) {
            ASSERT_GT(client.login(), 0);
        }
        Payload request;
        request.int32(cmdLogin);
        request.int32((int4)versionProbe().size());
        std::string bytes = request.out + versionProbe();
        // The code over 450 ms, the block right after it: whole at about 900 ms, past
        // the limit, though its block alone took a moment.
        for (size_t i = 0; i < 4; i++) {
            ASSERT_TRUE(client.connection().getSocket()->writeData(&bytes[i], 1));
            std::this_thread::sleep_for(150ms);
        }
        std::this_thread::sleep_for(450ms);
        (void)client.connection().getSocket()->writeData(bytes.data() + 4, bytes.size() - 4);
        EXPECT_FALSE(client.receive(1s).received);
        EXPECT_TRUE(client.closedByServer(2s));
    }
}

// Strangers cannot keep a counter from logging in: with two workers, a connection
// that sends only logout codes, one that stays silent, one that sends its login body
// slowly and one that only downloads, each is ended within the time limits, while a
// counter beside them logs in.
TEST(Serving, StrangersThatNeverLogInHoldNoWorker) {
    TestServer server({.maxClient = 2, .firstReadTimeout = 300ms, .readTimeout = 60s, .loginTimeout = 300ms,
                       .blockTimeout = 300ms});
    TestClient logoutOnly(server.port());
    ASSERT_TRUE(logoutOnly.send(cmdLogout));
    TestClient silent(server.port());
    TestClient slowBody(server.port());
    Payload start;
    ints(start, {cmdLogin, 100, clientVersion});
    ASSERT_TRUE(slowBody.connection().getSocket()->writeData(start.out.data(), start.out.size()));
    // The downloader asks again and again, every code sent before the last answer came.
    TestClient downloader(server.port());
    int asked = 0;
    std::thread asking([&downloader, &asked] {
        for (; asked < 300 && downloader.send(cmdClientProgram); asked++) {
            std::this_thread::sleep_for(10ms);
        }
    });

    TestClient counter(server.port());
    EXPECT_GT(counter.login(), 0);
    EXPECT_TRUE(logoutOnly.closedByServer(5s));
    EXPECT_TRUE(slowBody.closedByServer(5s));
    EXPECT_TRUE(silent.closedByServer(5s));
    asking.join();
    EXPECT_LT(asked, 300) << "the downloader was served past its time to log in";
    // Logged in, the counter is held to the longer time-out between requests only.
    EXPECT_FALSE(counter.closedByServer(900ms));
    EXPECT_GT(statusOf(counter.request(cmdLogin, loginPayload("ADMIN", defaultAdminPassword))), 0);
}

// A stranger that asks for the client program and takes none of it holds no worker:
// the counter behind it logs in on the only one.
TEST(Serving, AStrangerThatStopsTakingItsDownloadHoldsNoWorker) {
    TestServer server({.maxClient = 1, .loginTimeout = 300ms, .blockTimeout = 300ms});
    std::ofstream(server.folder() + "/KestoClient.exe", std::ios::binary) << std::string(32 << 20, 'p');
    TestClient stranger(server.port());
    ASSERT_TRUE(stranger.send(cmdClientProgram));
    TestClient counter(server.port());
    EXPECT_GT(counter.login(), 0);
}

// A stranger's download is sent by the lobby, not by a worker, and must be whole within
// the request limit plus its size at the lowest rate: a stranger that takes it steadily
// but more slowly than that is ended part of the way, although it never stops reading
// for as long as a send may move nothing.
TEST(Serving, AStrangersDownloadMustBeWholeWithinItsTimeAtTheLowestRate) {
    Setting lowestRate(serverApi.downloadLowestRate, (size_t)16 << 20);
    TestServer server({.blockTimeout = 1s});
    constexpr size_t program = 32u << 20;   // 1 s + 2 s at the lowest rate
    placeClientProgram(server.folder(), program);
    SlowDownloader steady(server.port(), 64 << 10, 10ms);
    EXPECT_TRUE(waitFor([&] { return steady.endedByServer(); }));
    EXPECT_GT(steady.bytes(), programHeaderBytes);
    EXPECT_LT(steady.bytes(), program + programHeaderBytes);
}

// Downloads in the lobby take the room of their address like any stranger there: with
// room for two from one address, a third connection pushes out the oldest download
// (which then ends short), and the other download goes on to its end.
TEST(Serving, DownloadsTakeTheLobbysRoomOfTheirAddress) {
    Setting perAddress(serverApi.lobbyPerAddress, (size_t)2);
    TestServer server({.maxClient = 2, .blockTimeout = 60s});
    constexpr size_t program = 32u << 20;
    placeClientProgram(server.folder(), program);
    TestClient first(server.port()), second(server.port());
    for (TestClient* stranger : {&first, &second}) {
        ASSERT_TRUE(stranger->send(cmdClientProgram));
        ASSERT_EQ(stranger->readRaw(programHeaderBytes).size(), programHeaderBytes);
    }
    TestClient counter(server.port());
    EXPECT_GT(counter.login(), 0);
    auto drain = [](TestClient& client) {
        size_t total = 0;
        for (long got; (got = readSome(client.connection().getSocket()->handle(), 1 << 20, 10000ms)) > 0;) {
            total += (size_t)got;
            if (total == program) {
                break;
            }
        }
        return total;
    };
    EXPECT_LT(drain(first), program);
    EXPECT_TRUE(first.closedByServer());
    EXPECT_EQ(drain(second), program);
}

TEST(Serving, AClientSilentBetweenRequestsIsLoggedOutAndDropped) {
    TestServer server({.firstReadTimeout = 60s, .readTimeout = 300ms});
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    EXPECT_EQ(loginRegistry.count(), 1u);
    EXPECT_TRUE(client.closedByServer(5s));
    EXPECT_TRUE(waitFor([] { return loginRegistry.count() == 0; }));
}

TEST(Serving, AHandlerThatThrowsLeavesOnlyAnExceptionRow) {
    HandlerTable handlers;
    handlers.with(cmdInsert, insertThenThrow);
    TestServer server({.handlers = handlers.get()});
    TestClient bystander(server.port());
    ASSERT_GT(bystander.login(), 0);

    int4 rows = 0;
    for (Failure kind : {Failure::runtimeError, Failure::badAlloc, Failure::engineError,
                         Failure::notAnException}) {
        SCOPED_TRACE((int)kind);
        failure = kind;
        TestClient client(server.port());
        ASSERT_GT(client.login(), 0);
        Payload payload;
        payload.str("Branch");
        payload.int32(7);
        payload.str("never read");
        int4 before = dbDateTime::now().stamp;
        ASSERT_TRUE(client.send(cmdInsert, payload.out));
        EXPECT_EQ(client.readRaw(1, 3s), "");
        EXPECT_TRUE(client.closedByServer());
        rows += 1;

        server.transaction([&] {
            EXPECT_EQ(countRecords<Branch>(), 0u);
            dbCursor<TivraException> exceptions;
            ASSERT_EQ(exceptions.select(), (nat4)rows);
            for (int i = 1; i < rows; i++) {
                exceptions.fetchNext();
            }
            EXPECT_EQ(exceptions->command, cmdInsert);
            EXPECT_STREQ(exceptions->errMsg, "Branch");
            std::string read((const char*)exceptions->errBuf.get(), (size_t)exceptions->errBuf.size());
            EXPECT_EQ(read, std::string("Branch\0\7\0\0\0", 11));
            EXPECT_GE(exceptions->transDate.stamp, before);
            EXPECT_LE(exceptions->transDate.stamp, dbDateTime::now().stamp);
        });
        // Only that connection ended.
        EXPECT_TRUE(waitFor([] { return loginRegistry.count() == 1; }));
        EXPECT_EQ(statusOf(bystander.request(cmdLogin, versionProbe())), replyVersionMismatch);
    }
}

TEST(Serving, AnExceptionRowHoldsNoPassword) {
    HandlerTable handlers;
    handlers.with(cmdUpdate, readEmployeeThenThrow);
    TestServer server({.handlers = handlers.get()});
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    Employee employee;
    employee.id = "TELLER";
    employee.name = "Teller";
    employee.password = "SECRET";
    Payload payload;
    payload.str("Employee");
    payload.int32(12);
    writeEmployee(employee, payload);
    ASSERT_TRUE(client.send(cmdUpdate, payload.out));
    EXPECT_TRUE(client.closedByServer());

    server.transaction([] {
        dbCursor<TivraException> exceptions;
        ASSERT_EQ(exceptions.select(), 1u);
        std::string read((const char*)exceptions->errBuf.get(), (size_t)exceptions->errBuf.size());
        EXPECT_EQ(read.find("SECRET"), std::string::npos);
        EXPECT_NE(read.find(std::string("Teller\0******\0", 14)), std::string::npos);
    });
}

TEST(Serving, ALogoutEndsTheConnectionWithOrWithoutALogin) {
    TestServer server;
    TestClient anonymous(server.port());
    ASSERT_TRUE(anonymous.send(cmdLogout));
    EXPECT_TRUE(anonymous.closedByServer());

    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    ASSERT_TRUE(client.send(cmdLogout));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(waitFor([] { return loginRegistry.count() == 0; }));
}

// Serving stopped right after it started, before the listening thread has built its pool
// (a window closed at once): the halt is kept for the pool, and the thread ends.
TEST(Serving, AHaltBeforeThePoolIsBuiltStillEndsServing) {
    TestDatabase db;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        dbThread listening;
        auto* parameters = new ServingParameters;
        parameters->address = "localhost:0";
        parameters->maxClient = 2;
        listening.create(serverThreadProc, parameters);
        std::promise<void> halted;
        std::future<void> done = halted.get_future();
        std::thread stopper([&] {
            haltServing(listening);
            halted.set_value();
        });
        if (done.wait_for(120s) != std::future_status::ready) {
            stopper.detach();
            FAIL() << "serving never ended";
        }
        stopper.join();
    }
}

TEST(Serving, TransientAcceptErrorsAreTheOnlyOnesRetried) {
    for (int error : {EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        EXPECT_TRUE(isTransientAcceptError(error)) << error;
    }
    for (int error : {0, EBADF, EINVAL, ENOTSOCK, (int)socket_t::not_opened}) {
        EXPECT_FALSE(isTransientAcceptError(error)) << error;
    }
}

// ---- With a second process ------------------------------------------------------------------

// A pipe that carries one int from a forked child to its parent.
class PortPipe {
  public:
    PortPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~PortPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send(int value) { (void)!write(fds[1], &value, sizeof value); }
    int receive() {
        int value = 0;
        return read(fds[0], &value, sizeof value) == (ssize_t)sizeof value ? value : 0;
    }

  private:
    int fds[2] = {-1, -1};
};

// Forks a child that serves until it is killed; `prepare` runs in it once serving.
template <class Prepare>
pid_t forkServer(PortPipe& port, const TestServerOptions& options, Prepare prepare) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        try {
            TestServer server(options);
            prepare();
            port.send(server.port());
            for (;;) {
                pause();
            }
        } catch (...) {
        }
        _exit(99);
    }
    return pid;
}

void killServer(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A forked server that is killed however the test ends.
struct ServerChild {
    explicit ServerChild(pid_t pid) : pid(pid) {}
    ~ServerChild() { killServer(pid); }
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;
    pid_t pid;
};

// Gives a faulty order (reply before commit) the time to show: the commit waits
// between flushing the changed objects and making them the committed state.
class SlowCommit : public dbOsEnv {
  public:
    void crashPoint(const char* name) override {
        if (std::string(name) == dbDatabase::crashAfterFirstFlush) {
            std::this_thread::sleep_for(300ms);
        }
    }
};

TEST(ServingProcess, AnAcknowledgedChangeSurvivesAKillRightAfterTheReply) {
    TempFolder folder;
    HandlerTable handlers;
    handlers.with(cmdInsert, insertAndAcknowledge);
    PortPipe port;
    static SlowCommit slowCommit;
    pid_t child = forkServer(port, {.folder = folder.path(), .handlers = handlers.get()},
                             [] { dbOsEnv::install(&slowCommit); });
    int serverPort = port.receive();
    ASSERT_GT(serverPort, 0);
    TestClient client(serverPort);
    ASSERT_GT(client.login(), 0);
    Reply ack = client.request(cmdInsert, "Branch");
    killServer(child);
    ASSERT_TRUE(ack.received);
    int4 oid = ack.reader().int32();

    TestDatabase reopened(false, folder.path());
    reopened.transaction([&] {
        dbCursor<Branch> branches;
        ASSERT_TRUE(findRecord(branches, oid));
        EXPECT_STREQ(branches->name, "acknowledged");
    });
}

// With every descriptor in use the accept fails (EMFILE); once one is free again the
// waiting client is taken, instead of the server never accepting again.
TEST(ServingProcess, AcceptingResumesWhenDescriptorsAreFreeAgain) {
    PortPipe port;
    pid_t child = forkServer(port, {.maxClient = 3}, [] {
        std::vector<int> spare;
        for (int fd = dup(0); fd >= 0; fd = dup(0)) {
            spare.push_back(fd);
            if (spare.size() > 4096) {
                break;
            }
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = (rlim_t)spare.back() + 1;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Exactly three descriptors are left for the clients. The first client's leaves
        // two, which a sanitizer's runtime takes for a moment (a pipe) when it first
        // checks a new kind of object; a later check finds it known.
        for (int i = 0; i < 3; i++) {
            close(spare.back());
            spare.pop_back();
        }
    });
    int serverPort = port.receive();
    ASSERT_GT(serverPort, 0);

    TestClient earlier(serverPort);
    EXPECT_EQ(statusOf(earlier.request(cmdLogin, versionProbe())), replyVersionMismatch);
    TestClient another(serverPort);
    EXPECT_EQ(statusOf(another.request(cmdLogin, versionProbe())), replyVersionMismatch);
    TestClient first(serverPort);
    EXPECT_EQ(statusOf(first.request(cmdLogin, versionProbe())), replyVersionMismatch);
    TestClient second(serverPort);
    ASSERT_TRUE(second.send(cmdLogin, versionProbe()));
    EXPECT_FALSE(second.receive(300ms).received);
    first.close();
    EXPECT_EQ(statusOf(second.receive(5s)), replyVersionMismatch);
    killServer(child);
}


// Serving that cannot make its wake-up descriptor leaves no socket listening that no
// thread would ever accept on. In a child, where only the two descriptors the listening
// socket needs are left: both must be free again after the failed open.
TEST(ServingProcess, AServerThatCannotMakeItsWakeUpLeavesNothingListening) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TivraServerApi api(appDatabase, serverCommands, serverCommandCount);
        std::vector<int> spare;
        for (int fd = dup(0); fd >= 0 && spare.size() <= 4096; fd = dup(0)) {
            spare.push_back(fd);
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = (rlim_t)spare.back() + 1;
        setrlimit(RLIMIT_NOFILE, &limit);
        close(spare.back());
        close(spare[spare.size() - 2]);
        bool opened = api.open("localhost:0", 5);
        int freed = 0;
        while (freed < 3 && dup(0) >= 0) {
            freed++;
        }
        _exit(!opened && freed == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A connection begun without waiting for it to be accepted; -1 when no socket is left.
int openSilently(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Two workers, beside a client that sends a byte at a time and never finishes its
// request (it waits in the lobby) and a client that asks for a large download and never
// reads it (the lobby sends it until the send to it gives up). A client that behaves is
// served; and then again while a hundred connections wait without a request.
TEST(ServingProcess, ABehavedClientIsServedBesideSlowDeafAndSilentOnes) {
    TempFolder folder;
    {
        std::ofstream program(folder.path() + "/KestoClient.exe", std::ios::binary);
        std::string block(1 << 20, 'K');
        for (int i = 0; i < 32; i++) {
            program << block;
        }
    }
    PortPipe port;
    ServerChild child(forkServer(port,
                                 {.folder = folder.path(), .maxClient = 2, .firstReadTimeout = 1s,
                                  .readTimeout = 60s, .writeTimeout = 300ms},
                                 [] {}));
    int serverPort = port.receive();
    ASSERT_GT(serverPort, 0);

    // Announces a login of 1000 bytes and sends it one byte at a time.
    TestClient slow(serverPort);
    ASSERT_TRUE(slow.connected());
    std::atomic<bool> done{false};
    std::atomic<bool> refused{false};   // a send failed: the server ended the connection
    std::jthread trickle([&] {
        Payload start;
        start.int32(cmdLogin);
        start.int32(1000);
        std::string bytes = start.out + std::string(1000, 'x');
        for (size_t i = 0; i < bytes.size() && !done; i++) {
            if (!slow.connection().getSocket()->writeData(&bytes[i], 1)) {
                refused = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    struct Stop {
        std::atomic<bool>& done;
        ~Stop() { done = true; }
    } stop{done};
    std::this_thread::sleep_for(300ms);
    TestClient deaf(serverPort);
    ASSERT_TRUE(deaf.send(cmdClientProgram));
    std::this_thread::sleep_for(100ms);

    {
        // Well before the 10 s that closing the deaf one's socket would linger.
        TestClient behaved(serverPort);
        ASSERT_TRUE(behaved.connected());
        EXPECT_GT(statusOf(behaved.request(cmdLogin, loginPayload(adminId, defaultAdminPassword), 5s)), 0);
    }
    // The deaf one's connection ended with part of the download, once the send to it
    // had moved nothing for the send time-out.
    std::this_thread::sleep_for(1s);
    size_t received = 0;
    for (std::string got; !(got = deaf.readRaw(1 << 20, 1s)).empty();) {
        received += got.size();
    }
    EXPECT_LT(received, (size_t)32 << 20);
    EXPECT_TRUE(deaf.closedByServer(1s));

    OpenSockets silentOpen;
    std::vector<int>& silent = silentOpen.fds;
    for (int i = 0; i < 100; i++) {
        int fd = openSilently(serverPort);
        if (fd >= 0) {
            silent.push_back(fd);
        }
    }
    EXPECT_EQ(silent.size(), 100u);
    TestClient behaved(serverPort);
    ASSERT_TRUE(behaved.connected());
    EXPECT_GT(statusOf(behaved.request(cmdLogin, loginPayload(adminId, defaultAdminPassword), 5s)), 0);
    // The slow one is ended too, while it still sends: to make room for the hundred from
    // its address, or at the latest when its request has not come whole in the time a
    // request has. Its socket is read only once its sender is done with it.
    EXPECT_TRUE(waitFor([&] { return refused.load(); }, 12s));
    done = true;
    trickle.join();
    EXPECT_TRUE(slow.closedByServer(1s));
}

// A burst of connections that comes while the listening thread cannot take them (the
// program stopped here; a busy machine in a shop) waits in the kernel's queue, each with
// the first byte it sent taken: none has its handshake dropped, its bytes then waiting
// for a retry that comes a second or many seconds later. A queue of a few places made a
// login among such a burst wait for seconds. Once the program runs again, ADMIN is served.
TEST(KestoServerProcess, ABurstOfConnectionsWaitsInTheQueueWhileTheServerIsBusy) {
    ServerProcess server;
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server.pid()};
    constexpr int burst = 100;
    OpenSockets socketsOpen;
    std::vector<int>& sockets = socketsOpen.fds;
    for (int i = 0; i < burst; i++) {
        int fd = openSilently(server.port());
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
    }
    // A connection in the queue has its bytes acknowledged by the kernel, whether or not
    // the program has taken it yet; one whose handshake was dropped has them waiting.
    std::vector<bool> sent(burst, false);
    auto taken = [&] {
        int count = 0;
        for (int i = 0; i < burst; i++) {
            pollfd p{sockets[i], POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (!sent[i] && poll(&p, 1, 0) == 1 &&
                getsockopt(sockets[i], SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                char code = 1;
                sent[i] = send(sockets[i], &code, 1, MSG_NOSIGNAL) == 1;
            }
            int waiting = 1;
            count += sent[i] && ioctl(sockets[i], SIOCOUTQ, &waiting) == 0 && waiting == 0 ? 1 : 0;
        }
        return count;
    };
    waitFor([&] { return taken() == burst; }, 20s);
    EXPECT_EQ(taken(), burst);
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    TestClient admin(server.port());
    ASSERT_TRUE(admin.connected());
    EXPECT_GT(statusOf(admin.request(cmdLogin, loginPayload(adminId, defaultAdminPassword), 60s)), 0);
}

// The real program with its two workers, beset by strangers as a hostile network would:
// twenty sockets that each send one byte and connect again whenever the server ends
// them, others that send whole logins with wrong passwords again and again, and others
// that drip a login a byte at a time. A counter that logged in before is served
// throughout, and ADMIN logs in promptly, again and again.
TEST(KestoServerProcess, StrangersOnManySocketsNeverKeepALoginWaiting) {
    ServerProcess server;
    TestClient counter(server.port());
    ASSERT_GT(counter.login(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> strangerConnections{0};
    std::vector<std::jthread> strangers;
    // One byte, then wait (at most 15 s) until the server ends the connection.
    for (int i = 0; i < 20; i++) {
        strangers.emplace_back([&] {
            while (!stop) {
                int fd = openSilently(server.port());
                if (fd < 0) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                strangerConnections++;
                pollfd writable{fd, POLLOUT, 0};
                (void)::poll(&writable, 1, 1000);
                (void)!::send(fd, "\x01", 1, MSG_NOSIGNAL);
                for (int waited = 0; waited < 150 && !stop; waited++) {
                    pollfd closed{fd, POLLIN, 0};
                    char byte;
                    if (::poll(&closed, 1, 100) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                        break;
                    }
                }
                ::close(fd);
            }
        });
    }
    // Whole logins with wrong passwords, for ids that do not exist, back to back.
    for (int i = 0; i < 4; i++) {
        strangers.emplace_back([&, i] {
            while (!stop) {
                TestClient guesser(server.port());
                for (int guess = 0; guess < 50 && !stop && guesser.connected(); guess++) {
                    if (!guesser.request(cmdLogin, loginPayload("NOBODY" + std::to_string(i), "GUESS"), 2s).received) {
                        break;
                    }
                }
            }
        });
    }
    // A login announced whole and sent a byte every 100 ms.
    for (int i = 0; i < 4; i++) {
        strangers.emplace_back([&] {
            while (!stop) {
                TestClient dripper(server.port());
                Payload start;
                ints(start, {cmdLogin, 1000});
                std::string bytes = start.out + std::string(1000, 'x');
                for (size_t at = 0; at < bytes.size() && !stop; at++) {
                    if (!dripper.connection().getSocket()->writeData(&bytes[at], 1)) {
                        break;
                    }
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
    }
    struct Stop {
        std::atomic<bool>& stop;
        std::vector<std::jthread>& threads;
        ~Stop() {
            stop = true;
            threads.clear();
        }
    } stopping{stop, strangers};
    std::this_thread::sleep_for(1500ms);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto asked = std::chrono::steady_clock::now();
        TestClient admin(server.port());
        ASSERT_TRUE(admin.connected());
        // Well below the ten seconds each stranger could hold a worker for.
        EXPECT_GT(statusOf(admin.request(cmdLogin, loginPayload(adminId, defaultAdminPassword), 5s)), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
        EXPECT_EQ(statusOf(counter.request(cmdLogin, versionProbe(), 5s)), replyVersionMismatch);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GE(strangerConnections.load(), 20);
}

// Strangers that take the client program slowly, but often enough that a send never
// waits long, hold no worker: on a new database (two clients served at once, or four as
// `--clients 4` sets) with a program of 20 MB, as many strangers as workers read it
// while ADMIN logs in again and again, and they read on meanwhile.
TEST(KestoServerProcess, StrangersReadingTheClientProgramSlowlyKeepNoLoginWaiting) {
    for (int clients : {2, 4}) {
        SCOPED_TRACE(clients);
        ServerProcess server({.maxClient = clients});
        placeClientProgram(server.folder(), 20u << 20);
        std::vector<std::unique_ptr<SlowDownloader>> strangers;
        for (int i = 0; i < clients; i++) {
            strangers.push_back(std::make_unique<SlowDownloader>(server.port(), 8192, 100ms));
        }
        // Every one of them is being served its download.
        EXPECT_TRUE(waitFor([&] {
            return std::all_of(strangers.begin(), strangers.end(),
                               [](const auto& s) { return s->bytes() > programHeaderBytes; });
        }));
        std::vector<size_t> before;
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            TestClient admin(server.port());
            ASSERT_TRUE(admin.connected());
            EXPECT_GT(statusOf(admin.request(cmdLogin, loginPayload(adminId, defaultAdminPassword), 30s)), 0);
        }
        for (const auto& stranger : strangers) {
            before.push_back(stranger->bytes());
        }
        EXPECT_TRUE(waitFor([&] {
            for (size_t i = 0; i < strangers.size(); i++) {
                if (strangers[i]->bytes() <= before[i]) return false;
            }
            return true;
        }));
        for (const auto& stranger : strangers) {
            EXPECT_FALSE(stranger->endedByServer());
            EXPECT_LT(stranger->bytes(), (size_t)20 << 20);
        }
    }
}

// Whether the server has closed a connection opened with openSilently.
bool closedByServer(int fd) {
    char byte = 0;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections that never speak cannot hold more than the lobby's room: each one past it
// pushes out the oldest silent one, and a client that behaves is served all the same.
// A small lobby, so that every connection is taken in the order it was opened.
TEST(Serving, AFullLobbyDropsItsOldestSilentConnections) {
    Setting capacity(serverApi.lobbyCapacity, (size_t)3);
    TestServer server({.maxClient = 2, .firstReadTimeout = 60s});
    OpenSockets silentOpen;
    std::vector<int>& silent = silentOpen.fds;
    for (int i = 0; i < 5; i++) {
        int fd = openSilently(server.port());
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    EXPECT_TRUE(waitFor([&] { return closedByServer(silent[0]) && closedByServer(silent[1]); }));
    // The behaved client takes one more place before it speaks, pushing out the third.
    TestClient behaved(server.port());
    EXPECT_GT(behaved.login(), 0);
    EXPECT_TRUE(waitFor([&] { return closedByServer(silent[2]); }));
    EXPECT_FALSE(closedByServer(silent[3]));
    EXPECT_FALSE(closedByServer(silent[4]));
}

}  // namespace
