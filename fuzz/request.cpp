// Request handling: one logged-in connection of the server's request loop, fed by a
// script instead of a socket, against the fixture database. An input is one request
// (or, raw, any bytes after the login). Whatever it holds, the server must not crash
// or hang; no handler may fail on it (the handlers refuse bad input), except that a
// list condition the client wrote may fail while it is evaluated (a division by
// zero), which ends the connection with an exception row by design; the database
// must stay exactly as it was unless a change was accepted; whatever changed, the
// stock of every branch must stay what its exchanges and adjustments add up to and
// the file must stay consistent; and the login must be forgotten when the connection
// ends.
#include "fuzz/request.h"

#include "fuzz/scripted_peer.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"

#include "engine/check.h"
#include "engine/ttree.h"
#include "records/server_tables.h"
#include "server/files.h"
#include "server/handlers/posting.h"
#include "server/logins.h"
#include "server/login_guard.h"
#include "server/serving.h"
#include "server/startup.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace server_test;

namespace {

std::string folder() { return fuzzScratchDir() + "/request"; }
std::string databaseFile() { return folder() + "/KestoNet.tiv"; }

void openDatabase() {
    appDatabase.setStartDirectory(folder());
    appDatabase.setDropMissingFields(true);
    if (!appDatabase.open(serverDatabaseName, databaseFile().c_str())) {
        std::fprintf(stderr, "request fuzz: the fixture database cannot be opened\n");
        std::abort();
    }
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) {
        std::fprintf(stderr, "request fuzz: cannot write %s\n", path.c_str());
        std::abort();
    }
}

const std::string fixturePicture("\xff\xd8\xff\xe0\x00\x10JFIF\x00\xff\xd9", 14);

// An exchange of the teller's at the main branch, to the customer.
Exchange tellersExchange(const RequestFixture& f, oid_t from, float fromAmount, oid_t to, float toAmount) {
    return exchangeOf({.from = from, .to = to, .fromAmount = fromAmount, .toAmount = toAmount,
                       .employee = f.teller, .branch = f.main, .customer = f.customer});
}

// Cancels a stored posting under its cancel rule, as a delete request does.
template <class T>
void cancelStored(oid_t oid, bool (*reverse)(T&, int4), oid_t requester) {
    dbCursor<T> record(dbCursorForUpdate);
    record.setCurrent(dbReference<T>(oid));
    if (!reverse(*record.get(), (int4)requester)) {
        std::abort();
    }
    record->cancel = true;
    record.update();
}

// The administrator's password in the fixture: long enough that no reply holds it by
// chance, so that one that does has read it.
constexpr const char* adminPasswordOfTheFixture = "Q7ZKX9VT2LMW4HRB";

void fill(RequestFixture& f) {
    createServerDefaults();
    dbCursor<Employee> admin(dbCursorForUpdate);
    admin.select("id='ADMIN'");
    f.admin = admin.currentOid().getOid();
    admin->password = adminPasswordOfTheFixture;
    admin.update();
    FPosSetup layout;
    layout.id = "01";
    layout.name = "Receipt";
    f.layout = addRecord(layout);
    // Before any branch: no rate or stock block anywhere.
    f.jpy = addCurrency({.id = "20", .name = "JPY", .buy = 0.056, .sell = 0.06, .sold = 0.058});
    f.main = addBranch({.id = "101", .name = "Main", .exId = 110500001});
    f.north = addBranch({.id = "102", .name = "North", .exId = 120500001});
    f.teller = addEmployee({.id = "TELLER", .password = "PASS", .branch = f.main});
    f.clerk = addEmployee({.id = "CLERK", .password = "PASS", .permission = rightBits[rightLogin], .branch = f.north});
    f.cashier = addEmployee({.id = "CASHIER", .password = "PASS",
                             .permission = rightBits[rightLogin] | rightBits[rightExchange], .branch = f.north});
    f.hkd = addCurrency({.id = "0", .name = "HKD", .balance = 100000});
    f.usd = addCurrency({.id = "10", .name = "USD", .buy = 7.70, .sell = 7.85, .sold = 7.78, .balance = 5000});
    f.rmb = addCurrency({.id = "01", .name = "RMB", .buy = 1.25, .sell = 1.15, .sold = 1.2, .balance = 20000, .divide = true});
    f.category = addCategory("01", "Regular");
    f.customer = addCustomer({.id = "C001", .name = "Chan", .person = "A123456(7)", .mobile = "91234567", .category = f.category});
    f.otherCustomer = addCustomer({.id = "C002", .name = "O'Brien", .category = f.category});
    CustomerFile picture;
    picture.customer = f.customer;
    picture.name = "passport";
    f.picture = addRecord(picture);
    writePhoto(f.picture, fixturePicture.data(), fixturePicture.size());
    f.message = addMessage({.from = f.teller, .text = "rates changed\r\nsee the board"});
    addMessage({.from = f.admin, .to = f.teller, .text = "hello"});
    addAboutConfig("Kesto Money Changer");
    BackupRecord backup;
    backup.lastBackup = 1;
    backup.totalBackup = 3;
    addRecord(backup);
    writeFile(folder() + "/KestoNet0.tbf", "an archive");
    writeFile(folder() + "/KestoClient.exe", "a program");
    f.opening = stockBalances();

    for (Exchange e : {tellersExchange(f, f.usd, 100, f.hkd, 770), tellersExchange(f, f.hkd, 1570, f.usd, 200),
                       tellersExchange(f, f.rmb, 600, f.hkd, 480), tellersExchange(f, f.jpy, 10000, f.hkd, 560)}) {
        if (!postExchange(e, (int4)f.teller)) {
            std::abort();
        }
        f.exchanges.push_back(addRecord(e));
    }
    ExInfo sheet;
    sheet.name = "Chan Tai Man";
    dbCursor<Exchange> first(dbCursorForUpdate);
    first.setCurrent(dbReference<Exchange>(f.exchanges.front()));
    first->info = appDatabase.insert(sheet);
    first.update();
    cancelStored<Exchange>(f.exchanges.back(), reverseExchange, f.teller);

    for (double amount : {500.0, -300.0}) {
        ForeignAdj a = adjustmentOf({.foreign = f.usd, .amount = amount, .employee = f.teller, .branch = f.main});
        if (!postForeignAdj(a, (int4)f.teller)) {
            std::abort();
        }
        f.adjustments.push_back(addRecord(a));
    }
    cancelStored<ForeignAdj>(f.adjustments.back(), reverseForeignAdj, f.teller);
}

// The fixture's file and what it holds, made once; the database stays open between
// inputs and is put back only after an input changed it.
struct Fixture {
    RequestFixture oids;
    std::string image;
    std::string state;

    Fixture() {
        registerServerTables();
        std::filesystem::create_directories(folder());
        openDatabase();
        appDatabase.lock();
        fill(oids);
        appDatabase.commit();
        appDatabase.close();
        std::ifstream in(databaseFile(), std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        openDatabase();
        appDatabase.lock();
        state = databaseState();
        appDatabase.commit();
    }
    ~Fixture() { appDatabase.close(); }

    void restore() {
        appDatabase.close();
        writeFile(databaseFile(), image);
        openDatabase();
    }
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

// The failures of the handlers of one input: how many, and how many of them were
// a list condition that failed while it was evaluated.
struct Failures {
    int all = 0;
    int conditions = 0;
} failures;

bool isEvaluationError(int errorClass) {
    return errorClass == dbDatabase::ArithmeticError || errorClass == dbDatabase::IndexOutOfRangeError ||
           errorClass == dbDatabase::NullReferenceError;
}

// serverCommands, each entry counting the failures of its handler.
template <int4 code>
bool observed(WWWconnection& c) {
    try {
        return serverCommands[code].handler(c);
    } catch (const dbException& e) {
        failures.all++;
        failures.conditions += code == cmdList && isEvaluationError(e.getErrCode()) ? 1 : 0;
        throw;
    } catch (...) {
        failures.all++;
        throw;
    }
}

template <int4... codes>
std::array<ServerCommand, serverCommandCount> observedTable(std::integer_sequence<int4, codes...>) {
    return {ServerCommand{serverCommands[codes].handler != nullptr ? observed<codes> : nullptr,
                          serverCommands[codes].needsLogin, serverCommands[codes].changes,
                          serverCommands[codes].hasBlock}...};
}

const char* passwordOf(const RequestFixture& f, oid_t employee) {
    return employee == f.admin ? adminPasswordOfTheFixture : "PASS";
}

const char* idOf(const RequestFixture& f, oid_t employee) {
    return employee == f.admin ? adminId : employee == f.teller ? "TELLER" : employee == f.clerk ? "CLERK" : "CASHIER";
}

// What an employee of few rights may never change, whatever it sends: the other
// employees, currencies, receipt layouts, adjustments and backup settings; for the
// clerk (log in only) also every branch, rate, stock and exchange; for the cashier
// (exchanges at the north branch) what belongs to the main branch. As row bytes, in
// a transaction.
std::string untouchable(const RequestFixture& f, oid_t employee) {
    bool clerk = employee == f.clerk;
    auto atMain = [&](dbTableDescriptor* table, oid_t oid) -> bool {
        if (table == Branch::getTableDescriptor()) return oid == f.main;
        if (table == BranchExInfo::getTableDescriptor()) {
            dbCursor<BranchExInfo> r;
            return findRecord(r, (int4)oid) && r->branch.getOid() == f.main;
        }
        dbCursor<Exchange> r;
        return findRecord(r, (int4)oid) && r->branch.getOid() == f.main;
    };
    std::string out;
    for (dbTableDescriptor* table = appDatabase.getTables(); table != nullptr; table = table->nextDbTable) {
        bool trading = table == Branch::getTableDescriptor() || table == BranchExInfo::getTableDescriptor() ||
                       table == Exchange::getTableDescriptor();
        bool always = table == Employee::getTableDescriptor() || table == Foreign::getTableDescriptor() ||
                      table == FPosSetup::getTableDescriptor() || table == ForeignAdj::getTableDescriptor() ||
                      table == BackupRecord::getTableDescriptor() || (clerk && table == ExInfo::getTableDescriptor());
        if (!always && !trading) continue;
        out += table->name;
        std::vector<byte> record(table->appSize);
        dbAnyCursor records(table, dbCursorViewOnly, record.data());
        if (records.select(dbCursorViewOnly) == 0) continue;
        do {
            oid_t oid = records.getOid();
            if ((table == Employee::getTableDescriptor() && oid == employee) ||
                (trading && !clerk && !atMain(table, oid))) {
                continue;
            }
            // The record's own bytes, not its links in the table's chain: a record added
            // anywhere in the table moves the last one's `next`.
            const dbRecord* row = appDatabase.getRow(oid);
            out.append(reinterpret_cast<const char*>(&oid), sizeof oid);
            out.append(reinterpret_cast<const char*>(&row->size), sizeof row->size);
            out.append(reinterpret_cast<const char*>(row) + sizeof(dbRecord), (size_t)row->size - sizeof(dbRecord));
        } while (records.moveNext());
    }
    return out;
}

// What one request is let change: an accepted insert, update or delete (a status
// of replyOk or an oid), and the message list, which moves its employee's messageDate.
bool mayChange(int4 code, const std::string& payload, const std::string& reply) {
    int4 status = replyFailed;
    if (reply.size() >= 8) {
        std::memcpy(&status, reply.data() + 4, 4);
    }
    if (code == cmdInsert || code == cmdUpdate || code == cmdDelete) {
        return status >= replyOk;
    }
    return code == cmdList && std::strcmp(payload.c_str(), "EmpMsg") == 0 && reply.size() > 8;
}

// True when every file in the picture folder is the picture of a stored CustomerFile
// (no picture outlives its record, no temporary is left). In a transaction.
bool everyPictureHasItsRecord() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(photoFolder(), error)) {
        std::string name = entry.path().filename().string();
        oid_t oid = (oid_t)std::strtoul(name.c_str(), nullptr, 10);
        if (name != std::to_string(oid) + ".jpg" || !isRecordOf<CustomerFile>((int4)oid)) {
            return false;
        }
    }
    return true;
}

// The picture folder as the fixture has it: the one picture, whatever an input did.
void restorePictures(const RequestFixture& f, const std::string& picture) {
    std::error_code error;
    std::filesystem::remove_all(photoFolder(), error);
    writePhoto(f.picture, picture.data(), picture.size());
}

} // namespace

const RequestFixture& requestFixture() { return fixture().oids; }

int fuzzRequest(const uint8_t* data, size_t size) {
    Fixture& f = fixture();
    FuzzInput in(data, size);
    uint8_t settings = in.byte();
    oid_t employee = (settings & 3) == requestAsTeller   ? f.oids.teller
                     : (settings & 3) == requestAsClerk  ? f.oids.clerk
                     : (settings & 3) == requestAsCashier ? f.oids.cashier
                                                         : f.oids.admin;

    std::string stream = framedBlock(loginPayload(idOf(f.oids, employee), passwordOf(f.oids, employee)));
    stream.insert(0, "\1\0\0\0", 4);
    bool raw = (settings & requestRaw) != 0;
    int4 code = 0;
    std::string payload;
    if (raw) {
        stream.append(reinterpret_cast<const char*>(in.rest()), in.remaining());
    } else {
        code = in.byte() % serverCommandCount;
        payload.assign(reinterpret_cast<const char*>(in.rest()), in.remaining());
        BufferWireWriter w;
        w.int32(code);
        stream += w.out + (payload.empty() ? "" : framedBlock(payload));
    }

    // A request of the clerk or the cashier (a raw stream may log in as another).
    bool fewRights = (employee == f.oids.clerk || employee == f.oids.cashier) && !raw && code != cmdLogin;
    std::string guarded;
    if (fewRights) {
        appDatabase.lock();
        guarded = untouchable(f.oids, employee);
        appDatabase.commit();
    }

    std::string sent;
    auto* peer = new ScriptedPeer(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), false, -1, &sent);
    WWWconnection connection;
    connection.setSocket(peer);
    static const std::array<ServerCommand, serverCommandCount> handlers =
        observedTable(std::make_integer_sequence<int4, serverCommandCount>());
    serverApi.handlerTable = handlers.data();
    failures = {};
    // Each input is a session of its own: wrong passwords an earlier input sent must not
    // lock this one's login out, as they would on a server that runs on.
    loginGuard.clear();
    serverApi.serveConnection(connection);   // deletes the peer when the connection ends
    serverApi.handlerTable = serverCommands;

    // The login was answered with the employee's oid, and forgotten at the end.
    int4 loggedIn = 0;
    if (sent.size() >= 8) {
        std::memcpy(&loggedIn, sent.data() + 4, 4);
    }
    FUZZ_REQUIRE(loggedIn == (int4)employee);
    FUZZ_REQUIRE(loginRegistry.count() == 0);
    int4 loginReply = 0;
    std::memcpy(&loginReply, sent.data(), 4);
    FUZZ_REQUIRE(loginReply > 0 && sent.size() >= 4 + (size_t)loginReply);
    std::string reply = sent.substr(4 + (size_t)loginReply);

    appDatabase.lock();
    std::string state = databaseState();
    bool changed = state != f.state;
    FUZZ_REQUIRE(failures.all == failures.conditions);
    FUZZ_REQUIRE(countRecords<TivraException>() == (nat4)failures.all);
    if (!raw && failures.all == 0) {
        FUZZ_REQUIRE(!changed || mayChange(code, payload, reply));
    }
    // Only postings and their cancels move a stock; a new branch or currency starts
    // with none.
    if (changed) {
        FUZZ_REQUIRE(stockInvariantViolations(f.oids.opening).empty());
        FUZZ_REQUIRE(dbCheckImageAndIndexes(appDatabase.baseAddr, (size_t)(nat4)appDatabase.header->size).empty());
    }
    FUZZ_REQUIRE(everyPictureHasItsRecord());
    if (fewRights) {
        // Nothing beyond its rights changed, and no password it may not read came back.
        FUZZ_REQUIRE(untouchable(f.oids, employee) == guarded);
        FUZZ_REQUIRE(sent.find(adminPasswordOfTheFixture) == std::string::npos);
    }
    appDatabase.commit();
    if (fuzzVerbose()) {
        std::fprintf(stderr, "request: code %d %s, %zu reply bytes %s%s\n", (int)code,
                     raw ? "(raw)" : payload.c_str(), reply.size(), hex(reply.substr(0, 8)).c_str(),
                     changed ? ", changed" : "");
    }
    if (changed) {
        f.restore();
    }
    std::string picture;
    if (!readWholeFile(photoPath(f.oids.picture), 1024, picture) || picture != fixturePicture ||
        std::distance(std::filesystem::directory_iterator(photoFolder()), std::filesystem::directory_iterator()) != 1) {
        restorePictures(f.oids, fixturePicture);
    }
    return 0;
}
