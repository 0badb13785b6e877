/*
 * Runs the server's start-up against appDatabase. openServerDatabase claims and opens the file.
 * startUpDatabase then works in one exclusive transaction: it applies the command line, reads or
 * creates the settings through readStartUpSettings, hands them to the caller's settled callback,
 * stores the company name and runs the data upgrade before committing. readStartUpSettings is
 * where listMaxCount is set and the client-limit line is logged, for both a stored and a new
 * database. startServing launches the listening thread, which reports its real port through
 * portListenedAt for listeningPort to read.
 */
#include "server/startup.h"

#include "engine/cursor.h"
#include "engine/query.h"
#include "records/appdb.h"
#include "records/tables.h"
#include "server/handlers/handlers.h"
#include "server/log.h"
#include "server/serving.h"
#include "server/transaction.h"
#include "server/upgrade.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>

// Starts at the compiled default so list replies have a page size before any settings are read;
// readStartUpSettings overwrites it with the stored maxCount.
std::atomic<int4> listMaxCount{defaultListMaxCount};

namespace {

// Written by the listening thread's callback and read by listeningPort from other threads, hence
// atomic; 0 means no socket is open yet, or opening it failed.
std::atomic<int4> portListenedAt{0};

// Builds the administrator row with all rights and hdsn 0 and stores it under its own object id;
// createServerDefaults calls it only when no Employee with adminId exists, so a rerun does not add
// a second one.
void insertAdministrator() {
    Employee admin;
    admin.id = adminId;
    admin.name = adminName;
    admin.password = defaultAdminPassword;
    admin.permission = allRights;
    admin.hdsn = 0;
    storeWithOid(admin);
}

// Shared by the stored-settings and new-database paths so both log the same client-limit text.
std::string clientLimitLine(int4 maxClient) {
    return "最多支援 " + std::to_string(maxClient) + " 个客户端同一时间连线.";
}

}  // namespace

// Takes the first ServerSetup row the cursor selects; a database with none yields nullopt, which
// readStartUpSettings treats as a new database.
std::optional<ServerSettings> readServerSettings() {
    dbCursor<ServerSetup> setups;
    if (setups.select() == 0) {
        return std::nullopt;
    }
    return ServerSettings{setups->port, setups->autoStart, setups->maxCount, setups->maxClient};
}

// Called here only from readStartUpSettings after readServerSettings found no ServerSetup row,
// which is why the row is inserted without a check while the administrator is checked first.
void createServerDefaults(const ServerSettings& settings) {
    if (!isStoredWithId<Employee>(adminId)) {
        insertAdministrator();
    }
    ServerSetup setup;
    setup.port = settings.port;
    setup.autoStart = settings.autoStart;
    setup.maxCount = settings.maxCount;
    setup.maxClient = settings.maxClient;
    appDatabase.insert(setup);
}

// A stored row supplies everything, and serving starts only if its autoStart is set; no row means
// a new database, which gets the given defaults written, always starts serving and is marked
// newDatabase for the caller.
StartUpSettings readStartUpSettings(const ServerSettings& defaults) {
    StartUpSettings out;
    std::optional<ServerSettings> stored = readServerSettings();
    if (stored) {
        out.settings = *stored;
        // Set before the settled callback can start serving, so the first list reply already uses
        // the stored page size.
        listMaxCount = stored->maxCount;
        serverLog(clientLimitLine(stored->maxClient));
        out.startServing = stored->autoStart;
        if (!stored->autoStart) {
            serverLog("你现在可以按 [伺服器设定] 钮设定和开始伺服器.");
        }
    } else {
        out.settings = defaults;
        out.newDatabase = true;
        createServerDefaults(out.settings);
        serverLog(clientLimitLine(out.settings.maxClient));
        serverLog("你可以按 [伺服器设定] 钮设定伺服器.");
        out.startServing = true;
    }
    return out;
}

// Locks appDatabase for the read and commits durably afterwards, so defaults created on a new
// database are on disk before the settings are returned.
StartUpSettings startUpSettings() {
    appDatabase.lock();
    StartUpSettings out = readStartUpSettings();
    commitDurably(appDatabase, appCommits);
    return out;
}

ServerDatabaseOpening openServerDatabase(int& claimFd) {
    appDatabase.setDropMissingFields(true);
    // Requests share commits: one that refuses while others' changes wait for theirs
    // must undo only its own.
    appDatabase.setSavepoints(true);
    // No reply leaves before the commit that carries what it saw is durable: the next
    // requests may run while a commit flushes.
    appDatabase.setOverlappedCommits(true);
    // The claim comes before the open so that a file held by another process ends as inUse without
    // the database being opened; only the claimed outcome goes on.
    switch (claimDatabaseFile(serverDatabaseName, claimFd)) {
    case DatabaseClaim::claimed:
        break;
    case DatabaseClaim::inUse:
        return ServerDatabaseOpening::inUse;
    case DatabaseClaim::failed:
        return ServerDatabaseOpening::failed;
    }
    if (!openProgramDatabase(appDatabase, serverDatabaseName)) {
        return ServerDatabaseOpening::failed;
    }
    // A count of 2 or more means another opener shares the database; it is closed again and
    // reported like a file held elsewhere.
    if (appDatabase.getUserCount() >= 2) {
        appDatabase.close();
        return ServerDatabaseOpening::inUse;
    }
    // Ends the transaction the open left, so the start-up's own ScopedTransaction can begin
    // afresh.
    commitDurably(appDatabase, appCommits);
    return ServerDatabaseOpening::opened;
}

StartUpSettings startUpDatabase(const ServerSettings& defaults, const CommandLineSettings& commandLine,
                                const std::function<void(const StartUpSettings&)>& settled) {
    // If any later step throws, this object's destructor rolls back the command-line change, the
    // new defaults and the upgrade together.
    ScopedTransaction transaction;
    ServerSettings newDatabase = defaults;
    // The command-line limit goes into the defaults for a database without ServerSetup, and into
    // the first existing row otherwise, so readStartUpSettings reports it either way; e.g. 20 on a
    // new database makes the created row store 20.
    if (commandLine.maxClient) {
        newDatabase.maxClient = *commandLine.maxClient;
        dbCursor<ServerSetup> setups(dbCursorForUpdate);
        if (setups.select() > 0) {
            setups->maxClient = *commandLine.maxClient;
            setups.update();
        }
    }
    StartUpSettings startUp = readStartUpSettings(newDatabase);
    // Still inside the exclusive transaction, so requests started by the callback wait for the
    // lock until the upgraded data is committed.
    settled(startUp);
    if (commandLine.company) {
        storeCompanyName(*commandLine.company);
    }
    upgradeDatabase();
    transaction.commit();
    return startUp;
}

// From the interfaces themselves rather than the host name, which Debian resolves to a
// loopback address that no client could reach. A machine with only a loopback address
// (no network yet, a private network namespace) is served to itself alone: its loopback
// addresses are listed then, so that the line says so rather than nothing.
std::string hostAddressList() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return "";
    }
    std::string list;
    std::string loopback;
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
            // A failed conversion stops the walk and returns what was gathered so far; interfaces
            // is still freed below.
            break;
        }
        std::string& into = (i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : list;
        into += (into.empty() ? "" : " OR ") + std::string(text);
    }
    freeifaddrs(interfaces);
    return list.empty() ? loopback : list;
}

void startServing(dbThread& listeningThread, int4 port, int4 maxClient) {
    auto* parameters = new ServingParameters;
    parameters->address = "localhost:" + std::to_string(port);
    parameters->maxClient = maxClient;
    // Reset before the thread starts so that listeningPort does not report the port of an earlier
    // run.
    portListenedAt = 0;
    parameters->listening = [](int listened) {
        portListenedAt = listened;
        if (listened != 0) std::fprintf(stderr, "KestoServer: listening at port %d\n", listened);
    };
    listeningThread.create(serverThreadProc, parameters);
    std::string addresses = hostAddressList();
    // The client download page lies on this server's own web site.
    std::string site = addresses.empty() ? "localhost" : addresses.substr(0, addresses.find(' '));
    serverLog("伺服器已开启, 你可以用客户端输入以下网站址连接这个伺服器:");
    serverLog(addresses);
    serverLog("客户端系统可以在 http://" + site + "/KestoNet/KestoNet.htm 下载. ");
}

int4 listeningPort() {
    return portListenedAt;
}
