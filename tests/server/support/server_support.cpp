/*
 * Builds the fixtures that the server tests rely on: temporary folders, the global appDatabase
 * opened in one of them, the server's listening thread run in-process, a client that speaks the
 * protocol over a socket, helpers that insert records, and a launcher for the built KestoServer
 * executable. The in-process pieces share the global appDatabase and serverApi, so a TestServer
 * installs its handler table and puts serverCommands back on every way out. ServerProcess first
 * prepares the database in this process and closes it, then forks the program on the same folder,
 * reads its port from server.log, and reaps it through kill, close or waitForEnd, which also feed
 * its SanitizerLogs.
 */
#include "server_support.h"

#include "engine/os.h"
#include "records/registration.h"
#include "server/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace server_test {

// ---- Folders and the database ---------------------------------------------------------

TempFolder::TempFolder() {
    // mkdtemp replaces the trailing XXXXXX; it needs a writable, null-terminated array, hence the
    // copy into buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-server-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* made = mkdtemp(buffer.data());
    // mkdtemp returns null on failure, and dir then keeps the pattern as written.
    dir = made != nullptr ? made : pattern;
}

TempFolder::~TempFolder() {
    // A folder that a caller handed in is neither cleaned nor removed.
    if (!owned) {
        return;
    }
    dbRemoveMonitorSegments(dir);
    std::error_code ignored;
    // Errors are swallowed so that the destructor never throws.
    std::filesystem::remove_all(dir, ignored);
}

void registerServerTables() {
    // A static local is initialized only on the first call, so TestDatabase and ServerProcess can
    // both call this without registering the tables twice; the registration lives until the
    // program exits.
    static std::unique_ptr<TableRegistration> tables = registerTables(KestoProgram::server);
}

TestDatabase::TestDatabase(bool withDefaults, const std::string& existingFolder)
    : temp(existingFolder.empty() ? TempFolder() : TempFolder(existingFolder)) {
    registerServerTables();
    appDatabase.setStartDirectory(folder());
    appDatabase.setDropMissingFields(true);
    appDatabase.setSavepoints(true);   // as the server opens it
    appDatabase.setOverlappedCommits(true);
    // When this throws the destructor does not run, but the already built temp member is
    // destroyed, so the folder is still removed.
    if (!appDatabase.open(serverDatabaseName, file().c_str())) {
        throw std::runtime_error("the test database cannot be opened in " + folder());
    }
    if (withDefaults) {
        // The defaults are committed before any test code runs, so every later transaction sees
        // them.
        transaction([] { createServerDefaults(); });
    }
}

TestDatabase::~TestDatabase() {
    appDatabase.close();
    // Cleared so that a later database or ServerProcess does not start from this folder.
    appDatabase.setStartDirectory("");
}

// ---- The server in-process --------------------------------------------------------------

TestServer::TestServer(const TestServerOptions& options) : TestDatabase(true, options.folder) {
    // serverApi is global: the table is swapped in before the thread starts and is restored both
    // on failure and in the destructor.
    serverApi.handlerTable = options.handlers;
    auto* parameters = new ServingParameters;
    // Port 0 lets the system choose a free port, which comes back through the listening callback.
    parameters->address = "localhost:0";
    parameters->maxClient = options.maxClient;
    parameters->firstReadTimeout = options.firstReadTimeout;
    parameters->readTimeout = options.readTimeout;
    parameters->writeTimeout = options.writeTimeout;
    parameters->loginTimeout = options.loginTimeout;
    parameters->blockTimeout = options.blockTimeout;
    std::promise<int> port;
    std::future<int> listening = port.get_future();
    // The callback captures the local promise by reference; the constructor waits on the future
    // just below, while port is still alive.
    parameters->listening = [&port](int p) { port.set_value(p); };
    listeningThread.create(serverThreadProc, parameters);
    // Blocks until the server thread reports its port; 0 stands for a failure to listen.
    listenPort = listening.get();
    if (listenPort == 0) {
        // A throwing constructor gets no destructor call, so the thread is joined and the handler
        // table restored here by hand; the TestDatabase base is still destroyed.
        listeningThread.join();
        serverApi.handlerTable = serverCommands;
        throw std::runtime_error("the test server cannot listen");
    }
}

TestServer::~TestServer() {
    stop();
    serverApi.handlerTable = serverCommands;
}

void TestServer::stop() {
    // Safe to call twice: the destructor calls it again after a test has already stopped the
    // server.
    if (!listeningThread.isRunning()) {
        return;
    }
    haltServing(listeningThread);
}

// ---- The client ---------------------------------------------------------------------------

std::string loginPayload(const std::string& id, const std::string& password, int4 diskSerial,
                         int4 version) {
    // The login payload is written in this order: version, disk serial, id, password.
    Payload p;
    p.int32(version);
    p.int32(diskSerial);
    p.str(id.c_str());
    p.str(password.c_str());
    return p.out;
}

TestClient::TestClient(int port)
    : socket(std::make_unique<posix_socket>(("127.0.0.1:" + std::to_string(port)).c_str())) {
    // A failed connect is recorded rather than thrown, and the socket is handed to conn either
    // way; callers check connected().
    isConnected = socket->connect(1, 0);
    conn.setSocket(socket.get());
}

bool TestClient::send(int4 code, const std::string& payload) {
    // The buffer is reset first, so each request carries only this payload.
    conn.reset();
    conn.appendBytes(payload.data(), (int4)payload.size());
    return conn.sendRequest(code);
}

Reply TestClient::receive(socket_timeout wait) {
    conn.setReadTimeout(wait);
    Reply reply;
    reply.received = conn.receiveReply();
    if (reply.received) {
        // Copied into the Reply, which owns its bytes from then on.
        reply.bytes.assign(conn.getReplyData(), (size_t)conn.getReplyLength());
    }
    return reply;
}

int4 TestClient::login(const std::string& id, const std::string& password, int4 diskSerial) {
    Reply reply = request(cmdLogin, loginPayload(id, password, diskSerial));
    // Without a reply, replyFailed is returned and nothing is read.
    return reply.received ? reply.reader().int32() : replyFailed;
}

std::string TestClient::readRaw(size_t n, socket_timeout wait) {
    std::string bytes(n, '\0');
    // Asks for at least n and at most n bytes; a result of zero or less leaves an empty string.
    int got = socket->readData(bytes.data(), n, n, wait);
    bytes.resize(got > 0 ? (size_t)got : 0);
    return bytes;
}

bool TestClient::closedByServer(socket_timeout wait) {
    char byte;
    // Only a negative result counts as closed; a byte that arrives means the connection was still
    // open.
    return socket->readData(&byte, 1, 1, wait) < 0;
}

void TestClient::close() {
    socket->close();
}

// ---- Fixture records ------------------------------------------------------------------------

oid_t addBranch(const BranchFields& fields) {
    Branch b;
    b.id = fields.id.c_str();
    b.name = fields.name.c_str();
    b.declen = fields.declen;
    b.exId = fields.exId;
    b.printAmount = fields.printAmount;
    return addRecord(b);
}

oid_t addEmployee(const EmployeeFields& fields) {
    Employee e;
    e.id = fields.id.c_str();
    e.name = fields.name.c_str();
    e.password = fields.password.c_str();
    e.permission = fields.permission;
    e.branch = fields.branch;
    e.hdsn = fields.hdsn;
    return addRecord(e);
}

oid_t adminOid() {
    dbCursor<Employee> admin;
    // select returns the number of matches; the first match's oid is returned, and 0 when there is
    // none.
    return admin.select("id='ADMIN'") > 0 ? admin.currentOid().getOid() : 0;
}

oid_t addCurrency(const CurrencyFields& fields) {
    std::vector<dbReference<BranchExInfo>> rates;
    dbCursor<Branch> branches;
    // One BranchExInfo is inserted per stored branch before the Foreign record, so the references
    // it stores already exist; with no branches the array stays empty.
    if (branches.select() > 0) {
        do {
            BranchExInfo info;
            info.branch = branches.currentOid();
            info.buy = fields.buy;
            info.sell = fields.sell;
            info.sold = fields.sold;
            info.balance = fields.balance;
            rates.push_back(appDatabase.insert(info));
        } while (branches.fetchNext() != nullptr);
    }
    Foreign f;
    f.id = fields.id.c_str();
    f.name = fields.name.c_str();
    f.divide = fields.divide;
    f.isShow = fields.isShow;
    f.printDec = fields.printDec;
    f.employee = fields.employee;
    f.branchExInfos.assign(rates.data(), (int)rates.size());
    return addRecord(f);
}

Exchange exchangeOf(const ExchangeFields& fields) {
    Exchange e;
    e.transDate = dbDateTime(fields.stamp);
    e.from = fields.from;
    e.to = fields.to;
    e.fromAmount = fields.fromAmount;
    e.toAmount = fields.toAmount;
    e.employee = fields.employee;
    e.branch = fields.branch;
    e.cancel = fields.cancel;
    e.id = fields.id;
    e.profit = fields.profit;
    e.customer = fields.customer;
    return e;
}

// Built by exchangeOf, so a stored exchange and one posted through a request are made from the
// same fields.
oid_t addExchange(const ExchangeFields& fields) { return addRecord(exchangeOf(fields)); }

ForeignAdj adjustmentOf(const AdjustmentFields& fields) {
    ForeignAdj a;
    a.transDate = dbDateTime(fields.stamp);
    a.foreign = fields.foreign;
    a.amount = fields.amount;
    a.employee = fields.employee;
    a.branch = fields.branch;
    a.cancel = fields.cancel;
    return a;
}

oid_t addAdjustment(const AdjustmentFields& fields) { return addRecord(adjustmentOf(fields)); }

oid_t addCustomer(const CustomerFields& fields) {
    Customer c;
    c.id = fields.id.c_str();
    c.name = fields.name.c_str();
    c.person = fields.person.c_str();
    c.mobile = fields.mobile.c_str();
    c.category = fields.category;
    return addRecord(c);
}

oid_t addCategory(const std::string& id, const std::string& name) {
    CustomerCategory c;
    c.id = id.c_str();
    c.name = name.c_str();
    return addRecord(c);
}

oid_t addMessage(const MessageFields& fields) {
    EmpMsg m;
    m.transDate = dbDateTime(fields.stamp);
    m.from = fields.from;
    m.to = fields.to;
    m.message = fields.text.c_str();
    return addRecord(m);
}

oid_t addAboutConfig(const std::string& regName, int2 version) {
    AboutConfig about;
    about.regName = regName.c_str();
    about.version = version;
    // Inserted directly rather than through addRecord, so no oid field is written back.
    return appDatabase.insert(about).getOid();
}

std::string databaseState() {
    std::string out;
    for (dbTableDescriptor* table = appDatabase.getTables(); table != nullptr; table = table->nextDbTable) {
        out += table->name;
        out += '\n';
        // A buffer of the table's application size for the cursor to fetch into; the dump itself
        // reads the raw stored rows.
        std::vector<byte> record(table->appSize);
        dbAnyCursor records(table, dbCursorViewOnly, record.data());
        // An empty table contributes only its name and a newline.
        if (records.select(dbCursorViewOnly) == 0) {
            continue;
        }
        do {
            oid_t oid = records.getOid();
            const dbRecord* row = appDatabase.getRow(oid);
            // The raw oid bytes are followed by the row's stored bytes (row->size of them), so any
            // change to a record, an oid or a table's row count changes the string.
            out.append(reinterpret_cast<const char*>(&oid), sizeof oid);
            out.append(reinterpret_cast<const char*>(row), (size_t)row->size);
        } while (records.moveNext());
    }
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        // High nibble first: byte 0xFD becomes "FD".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    // The condition is checked before each sleep and once more after the loop, so a condition that
    // turns true right at the deadline still returns true, and a zero duration still evaluates it.
    for (auto end = std::chrono::steady_clock::now() + within;
         !condition() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// ---- The log ----------------------------------------------------------------------------------

struct LogCapture::State {
    // mutable, so the const lines() can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state(std::make_shared<State>()) {
    // The listener holds its own shared_ptr, so State lives as long as the installed listener
    // does, not only as long as this object.
    setServerLogListener([s = state](const std::string& line) {
        std::lock_guard<std::mutex> guard(s->mutex);
        s->lines.push_back(line);
    });
}

LogCapture::~LogCapture() {
    setServerLogListener(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    // Returns a copy taken under the lock, so the caller never reads while the listener appends.
    return state->lines;
}

// ---- The real program ---------------------------------------------------------------------

bool mapsFile(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // The name must be the whole last path component: "libfoo.so" matches ".../lib/libfoo.so"
        // but not ".../libxlibfoo.so".
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
            line[line.size() - name.size() - 1] == '/') {
            return true;
        }
    }
    return false;
}

int freePort() {
    // Binding port 0 makes the system pick a port; the probe closes when it goes out of scope, so
    // another process can take the port afterwards.
    posix_socket probe("localhost:0");
    if (!probe.listen(1)) {
        return 0;
    }
    return probe.localPort();
}

std::string serverProgram() {
    return std::string(KESTO_BINARY_DIR) + "/server/KestoServer";
}

namespace {

// Starts KestoServer in the folder with the environment given, its error stream appended
// to server.log there.
pid_t spawnServer(const std::string& folder, std::vector<std::string> environment) {
    // Strings and the envp array are built before fork, so the child only makes plain system calls
    // between fork and exec.
    std::string program = serverProgram();
    std::string logFile = folder + "/server.log";
    std::vector<char*> envp = environmentPointers(environment);
    // Flushes the parent's stdio buffers, so the child cannot write the same buffered output a
    // second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Opened in append mode, so the output of successive runs accumulates in the same
        // server.log, which replaces the child's stderr through dup2.
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (chdir(folder.c_str()) != 0 || log < 0 || dup2(log, 2) < 0) {
            // Status 120 marks a failure to set up the child and 121 a failed exec; _exit skips
            // the parent's exit handlers and stdio buffers.
            _exit(120);
        }
        // execle passes envp instead of environ, so the child receives the sanitizer log_path
        // options.
        execle(program.c_str(), program.c_str(), (char*)nullptr, envp.data());
        _exit(121);
    }
    return pid;
}

int statusOf(int status) {
    // A signal maps to 128 + its number, e.g. SIGKILL (9) gives 137; a normal exit keeps its code.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// True when a login with another protocol version gets its -3 from the port.
bool answersAt(int port) {
    TestClient client(port);
    if (!client.connected() || !client.send(cmdLogin, loginPayload("", "", 0, 0))) {
        return false;
    }
    Reply reply = client.receive(2s);
    // The server counts as serving only when it answers a login with version 0 with exactly 4
    // bytes that read replyVersionMismatch.
    return reply.received && reply.bytes.size() == 4 && reply.reader().int32() == replyVersionMismatch;
}

}  // namespace

int listenedPortInLog(const std::string& log) {
    static const std::string line = "KestoServer: listening at port ";
    // rfind takes the last such line in the text it is given.
    size_t at = log.rfind(line);
    if (at == std::string::npos) {
        return 0;
    }
    int port = 0;
    // Reads digits until one is missing or the value reaches 65536: "43210" gives 43210, while
    // "99999" stops at 99999, so 0 is returned.
    for (size_t i = at + line.size(); i < log.size() && log[i] >= '0' && log[i] <= '9' && port < 65536; i++) {
        port = port * 10 + (log[i] - '0');
    }
    return port < 65536 ? port : 0;
}

// The server asks the system for a free port, so that no other test can take the port
// between a probe and the server's bind.
ServerProcess::ServerProcess(const ServerProcessOptions& options) : options(options) {
    // If this throws, the members are still destroyed: the SanitizerLogs destructor checks for
    // reports and the folder is removed.
    if (!prepare() || !start()) {
        throw std::runtime_error("KestoServer did not start in " + folder() + ": " + log());
    }
}

ServerProcess::~ServerProcess() {
    close();
}

bool ServerProcess::prepare() {
    registerServerTables();
    appDatabase.setStartDirectory(folder());
    appDatabase.setDropMissingFields(true);
    std::string file = folder() + "/KestoNet.tiv";
    if (!appDatabase.open(serverDatabaseName, file.c_str())) {
        return false;
    }
    // lock opens the transaction that commit ends, so fill runs with no transaction open.
    appDatabase.lock();
    ServerSettings settings;
    // Port 0 in the stored settings makes the program ask the system for a port.
    settings.port = 0;
    settings.maxClient = options.maxClient;
    createServerDefaults(settings);
    appDatabase.commit();
    if (options.fill) {
        options.fill();
    }
    // Closed and the start directory cleared, so this process no longer holds the database when
    // the child opens it.
    appDatabase.close();
    appDatabase.setStartDirectory("");
    return true;
}

bool ServerProcess::start() {
    // A child that is still running is never started a second time.
    if (child >= 0) {
        return false;
    }
    // Only log text written after this point is searched, so a port line from an earlier run is
    // ignored.
    size_t logStart = log().size();
    child = spawnServer(folder(), sanitizerLogs.environment());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG polls without blocking; a child that has ended before it answered counts as a
        // failed start.
        if (waitpid(child, &status, WNOHANG) == child) {
            child = -1;        // it ended: it failed
            return false;
        }
        int port = listenedPortInLog(log().substr(logStart));
        // A port line alone is not enough; the server must also answer there.
        if (port != 0 && answersAt(port)) {
            listenPort = port;
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    // After 60 seconds the child is killed and reaped through kill().
    kill(SIGKILL);
    return false;
}

int ServerProcess::kill(int signal) {
    if (child < 0) {
        return -1;
    }
    ::kill(child, signal);
    int status = 0;
    // A blocking wait reaps the child, so no zombie is left and child can be reset.
    waitpid(child, &status, 0);
    child = -1;
    return statusOf(status);
}

int ServerProcess::close(std::chrono::seconds limit) {
    if (child < 0) {
        return -1;
    }
    ::kill(child, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(SIGKILL);
            // The status -1 makes checkEnd report that the program did not end and was killed,
            // followed by the whole log.
            sanitizerLogs.checkEnd("KestoServer", -1, "its error stream:\n" + log());
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    child = -1;
    // Any status other than 0 fails the test through checkEnd, together with the log.
    sanitizerLogs.checkEnd("KestoServer", statusOf(status), "its error stream:\n" + log());
    return statusOf(status);
}

int ServerProcess::waitForEnd(std::chrono::seconds limit) {
    if (child < 0) {
        return -1;
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(SIGKILL);
            // Uses check rather than checkEnd, so a nonzero status alone does not fail the test;
            // only sanitizer reports do.
            sanitizerLogs.check();
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    child = -1;
    sanitizerLogs.check();
    return statusOf(status);
}

std::string ServerProcess::log() const {
    // Reads the whole file on each call; a missing file gives an empty string.
    std::ifstream in(folder() + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int runServerToEnd(const std::string& folder, std::chrono::seconds limit) {
    // A local SanitizerLogs, whose destructor checks for reports when the function returns, so
    // reports from this run fail the test even though the exit status is only returned.
    SanitizerLogs sanitizerLogs;
    pid_t pid = spawnServer(folder, sanitizerLogs.environment());
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            // Returns -1 after the kill; the reaped status is not converted.
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return statusOf(status);
}

}  // namespace server_test
