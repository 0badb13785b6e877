// Serving connections: one listening thread accepts TCP connections into a fixed pool
// of connection objects, and each of as many worker threads serves one connection
// from its login to its end.
//
// The request loop (TivraServerApi::serveConnection), for every request:
//   1. read the 4-byte command code (within readTimeout between requests); once its
//      first byte came, the whole request (the rest of the code and its block, every
//      piece of it) must be there within blockTimeout of that byte; no code: end the
//      connection through the end-of-connection handler and COMMIT;
//   2. a code with no handler, or one that needs a login on a connection that has
//      none (every code but the client program and the login): end the connection
//      and ROLL BACK, nothing sent;
//   3. run the handler, COMMIT when its command may change the database (ROLL BACK
//      otherwise), and only then send the reply it collected, so that no client is
//      ever told of a change that is not durable; a reply that cannot be sent (the
//      client took no byte for writeTimeout, or went away) ends the connection.
//      The commit is shared (server/group_commit.h): the request precommits and waits
//      for a round that carries its change, and so does every other reply for the
//      changes that its lock may have seen pending;
//   4. a handler that returns false: end the connection and ROLL BACK;
//   5. anything thrown by a handler or by the commit: ROLL BACK, write one
//      TivraException row, end this connection only.
// The end-of-connection handler is the last entry of the handler table (the logout).
//
// Strangers. A connection that has not logged in never waits for bytes on a worker: it
// waits in the lobby of the listening thread, which reads its next request without
// blocking and hands it to a connection object and a worker only once the request is
// there whole (a login; any other code ends it there, but a download). The worker
// serves that one request and, unless the connection logged in, gives it back to the
// lobby. A download that a stranger asks for (the client program) the lobby sends
// itself, as fast as the stranger takes it, without blocking: it must move bytes within
// the stranger's send time-out (the shorter of blockTimeout and writeTimeout) of the
// last that moved, and be out whole within blockTimeout plus its size at
// downloadLowestRate. So strangers, however many and however slow, cannot keep a
// logged-in client or a login from being served. The lobby ends a stranger that sends
// no code within firstReadTimeout of its accept, whose request is not whole within
// blockTimeout of its first byte, or that has not logged in within loginTimeout of its
// accept (a download under way is sent to its end first); it holds at most
// lobbyCapacity connections, lobbyPerAddress from one address, downloads included, and
// makes room by ending the oldest that have no whole request waiting.
//
// Threads. The pool is fixed when serving starts: no thread or connection object is
// made per client. A logged-in client keeps its connection object and worker until its
// connection ends, as the pool was designed (so maxClient bounds the clients logged in
// and served at once); a whole request that finds every object in use waits in the
// lobby for its turn, however long. Each connection object is used by one thread at a
// time. The pool is never freed while a worker lives: the listening thread joins the
// workers before it lets go.
#pragma once

#include "engine/connection.h"
#include "engine/socket.h"
#include "engine/sync.h"
#include "records/appdb.h"
#include "server/group_commit.h"
#include "records/arena.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Serves the request whose command code was just read; true keeps the connection for
// the next request, false ends it.
typedef bool (*TivraHandler)(WWWconnection& connection);

class FileDownload;

// One row of the command table (serverCommands, server/handlers/handlers.h): the
// handler of a code (null where the protocol assigns none), whether the code is served
// only on a connection that has logged in, and whether its handler may change the
// database (the loop commits after it; after any other it rolls back).
struct ServerCommand {
    TivraHandler handler = nullptr;
    bool needsLogin = true;
    bool changes = false;
    // Whether the code is followed by a block (the lobby reads it before a worker
    // serves the request).
    bool hasBlock = true;
    // For a download that a stranger may ask for: the file it sends, which the lobby
    // sends itself (the handler serves a client that has logged in).
    std::unique_ptr<FileDownload> (*strangerDownload)() = nullptr;
};
constexpr int4 serverCommandCount = 12;

class LobbySocket;

class TivraServerApi {
  public:
    // A new connection gets this long for its first command code.
    static constexpr socket_timeout firstCodeTimeout = std::chrono::seconds(10);
    // A connection that has not logged in this long after it was accepted is ended.
    static constexpr socket_timeout loginTimeLimit = std::chrono::seconds(10);
    // Once the first byte of a request came, the whole request (code and block, every
    // piece of it) must be there this long after, so that a slow sender cannot hold
    // a worker or a place in the lobby.
    static constexpr socket_timeout requestTimeLimit = std::chrono::seconds(10);
    // Connections the kernel holds for the listening thread to accept. The lobby takes
    // every connection off the queue as it comes, so the queue only has to carry a burst
    // that arrives while the listening thread is not running; a queue of a few places
    // made the kernel drop the handshakes beyond them, and their clients (a teller's
    // login among them) tried again only a second or many seconds later.
    static constexpr int listenBacklog = SOMAXCONN;
    // The longest block the lobby reads for a stranger: one piece, far above any
    // login; a stranger announcing more is ended.
    static constexpr int4 lobbyBlockLimit = WWWconnection::pieceSize;
    // Between requests a client has this long to send its next command code.
    static constexpr socket_timeout codeTimeout = std::chrono::seconds(60);
    // Every send to a client gives up when the client has taken no byte for this long,
    // as long as a read may wait, so that a client that stops reading cannot hold a
    // worker for ever.
    static constexpr socket_timeout sendTimeout = WWWconnection::defaultReadTimeout;

    TivraServerApi(tivraDatabase& database, const ServerCommand* commands, int4 handlerCount);
    virtual ~TivraServerApi();
    TivraServerApi(const TivraServerApi&) = delete;
    TivraServerApi& operator=(const TivraServerApi&) = delete;

    // Listens at host:port (the loopback name or an empty host: every local address);
    // a socket left from before is closed first. On failure writes
    // "WWWapi::open: create socket failed: ..." to the standard error stream.
    bool open(const char* address, int backlog);
    // The port listened on (useful after asking for port 0), or 0.
    int localPort();
    // Waits until a connection of the lobby has its next request there whole and gives
    // its socket to the connection (after resetting it); the worker reads that request
    // from the bytes the lobby read. Meanwhile the lobby accepts, reads and ends
    // strangers as the header says. False when an accept failed or was cancelled; a
    // failure the server did not cause is written to the standard error stream.
    bool connect(WWWconnection& connection);
    // Tends the lobby (accepts, reads, ends the late) until something may have changed:
    // for the listening thread while no connection object is free. False as connect.
    bool tendLobby();
    // Wakes the listening thread out of connect or tendLobby (a connection object went
    // free, a stranger came back).
    void wakeLobby();
    // True when the last failed accept may succeed if tried again (descriptors or
    // buffers ran out for a while, a connection went away before it was taken).
    bool acceptFailureIsTransient() const;
    // Wakes a thread waiting in connect; the listening socket closes.
    void cancelAccept();
    // Serves a connection handed over by connect until it ends (then deletes its
    // socket), or, when it has not logged in, for its one request, and then gives it
    // back to the lobby (the connection is left without a socket). Always returns true.
    virtual bool serveConnection(WWWconnection& connection);
    // Wakes the worker of a served connection (its reads fail at once), so that the
    // pool can stop without waiting for the client.
    void shutdownConnection(WWWconnection& connection);

    std::atomic<bool> acceptCanceled{false};
    std::string address;
    tivraDatabase& database;
    // Every commit of the loop goes through it (the group commit of `database`).
    GroupCommit& commits = appCommits;
    const ServerCommand* handlerTable;
    int4 handlerCount;
    std::unique_ptr<posix_socket> listenSocket;
    // Time-outs of the command codes: none until serving starts.
    socket_timeout firstReadTimeout = socket_timeout::forever();
    socket_timeout readTimeout = socket_timeout::forever();
    // Time-out of the sends to a client: none until serving starts.
    socket_timeout writeTimeout = socket_timeout::forever();
    // The login and request time limits: none until serving starts.
    socket_timeout loginTimeout = socket_timeout::forever();
    socket_timeout blockTimeout = socket_timeout::forever();

    // Connections kept in the lobby at most, and from one address (set before
    // serving starts).
    static constexpr size_t defaultLobbyCapacity = 256;
    static constexpr size_t defaultLobbyPerAddress = 64;
    size_t lobbyCapacity = defaultLobbyCapacity;
    size_t lobbyPerAddress = defaultLobbyPerAddress;
    // A stranger's download must be out whole within blockTimeout plus its size at this
    // many bytes a second (set before serving starts): 20 MB in under 11 minutes.
    static constexpr size_t defaultDownloadLowestRate = 32 * 1024;
    size_t downloadLowestRate = defaultDownloadLowestRate;

    // How long a send to a stranger may move no byte: the shorter of the request limit
    // and the send time-out.
    socket_timeout strangerSendTimeout() const;

  private:
    using Lobby = std::vector<std::unique_ptr<LobbySocket>>;

    void closeSocket();
    // Deletes the connection's socket (outside the lock: a closing socket may linger).
    void setSocket(WWWconnection& connection, socket_t* socket);
    // Accepts one connection into the lobby; false when the accept failed.
    bool acceptIntoLobby();
    // Puts a connection into the lobby, making room as the header says.
    void admit(std::unique_ptr<LobbySocket> socket);
    // Takes the strangers the workers gave back into the lobby.
    void takeReturned();
    // Reads what has arrived on every waiting lobby connection, without waiting, and
    // ends those that broke a rule or went away.
    void readLobby();
    // Waits until the listening socket or a waiting lobby connection is ready, the
    // wake-up came or the first lobby deadline passed; accepts when a client waits.
    void waitForLobby();
    // A stranger's connection back to the lobby after its request (the socket leaves
    // the connection), unless its time to log in has passed: then it is ended.
    void returnToLobby(WWWconnection& connection);
    // Runs the end-of-connection handler, commits or rolls back, deletes the socket.
    void endConnection(WWWconnection& connection, bool commit);
    // Rolls back and writes the TivraException row of a failed request (none while the
    // database takes no changes).
    void recordException(int4 command, WWWconnection& connection);

    std::mutex socketMutex;   // the sockets of the connections, against shutdownConnection
    int lastAcceptError = 0;
    // Listening thread only (connect, tendLobby), in accept order.
    Lobby lobby;
    // Strangers given back by the workers, for the listening thread to take.
    std::mutex returnedMutex;
    Lobby returned;
    // The listening descriptor as open() found it: cancelAccept may close the socket
    // under a waiting connect, which then wakes through wakeFd, written by cancelAccept.
    int listenFd = -1;
    int wakeFd = -1;
};

// Failed accepts worth trying again after a short pause.
bool isTransientAcceptError(int error);

// The pool of one serving run: connection objects on a free list and a wait list
// (last in, first out), and the worker threads that serve them.
class TivraQueueManager {
  public:
    // Starts the workers at once; both counts are at least 1.
    TivraQueueManager(TivraServerApi& server, tivraDatabase& database, int threads,
                      int connections);
    // Halts the pool when nothing halted or drained it, and joins the workers.
    ~TivraQueueManager();
    TivraQueueManager(const TivraQueueManager&) = delete;
    TivraQueueManager& operator=(const TivraQueueManager&) = delete;

    // Accepts connections while a connection object is free, until the manager is
    // halted or an accept fails for good (transient failures are retried after a
    // pause), tending the lobby while every connection object is in use. Then the
    // workers finish the connections already handed to them and end.
    void runAcceptLoop();
    // Waits until every worker has ended (after the accept loop has ended).
    void joinWorkers();
    // Stops serving now: cancels the accept, wakes and ends every connection and
    // every worker.
    void halt();

    int4 threadCount() const { return (int4)workers.size(); }

  private:
    static void workerThreadProc(void* manager);
    void runWorker();
    // Under the mutex: the head of a list.
    static WWWconnection* pop(WWWconnection*& list);
    static void push(WWWconnection*& list, WWWconnection* connection);
    // Waits before retrying an accept; false when the manager was halted meanwhile.
    bool pauseAfterAcceptFailure(std::chrono::milliseconds& pause);

    TivraServerApi* server;           // null once halted
    tivraDatabase& database;
    std::vector<std::unique_ptr<WWWconnection>> connections;
    WWWconnection* freeList = nullptr;
    WWWconnection* waitList = nullptr;
    std::vector<WWWconnection*> served;   // taken by a worker, for halt
    dbMutex mutex;
    dbKernelSemaphore work;               // counts connections on the wait list
    std::vector<std::unique_ptr<dbThread>> workers;
    bool accepting = true;                // the accept loop still runs
};

// What the listening thread needs.
struct ServingParameters {
    std::string address;      // host:port to listen at
    int4 maxClient = 1;       // clients served at once: workers and connection objects
    socket_timeout firstReadTimeout = TivraServerApi::firstCodeTimeout;
    socket_timeout readTimeout = TivraServerApi::codeTimeout;
    socket_timeout writeTimeout = TivraServerApi::sendTimeout;
    socket_timeout loginTimeout = TivraServerApi::loginTimeLimit;
    socket_timeout blockTimeout = TivraServerApi::requestTimeLimit;
    // Called on the listening thread once the pool serves, with the port listened on,
    // or with 0 when the socket could not be opened.
    std::function<void(int port)> listening;
};

// The body of the listening thread; takes ownership of a new ServingParameters.
// Opens serverApi (listenBacklog), sets the time-outs, runs a pool of
// maxClient workers and connections until accepting ends (a failed accept that is not
// transient, or haltServing), and then waits for the workers before it frees the pool.
void serverThreadProc(void* parameters);
// Halts the serving run of the listening thread and waits for the thread to end: the
// accept is cancelled and every served connection ended, also when the run has not
// yet built its pool (it halts the pool as soon as it has one). Called with no
// transaction open, since a worker may be waiting for the lock.
void haltServing(dbThread& listeningThread);

// The server's request handling, built on appDatabase and serverCommands.
extern TivraServerApi serverApi;
// Where the insert rules keep the identifiers they generate (used only inside the
// exclusive transaction of a request).
extern tivraBuffer idBuffer;
