// Start-up of KestoServer that needs no window: the opening of the database, its
// settings, the defaults of a new one, the data upgrade, and the start of serving with
// its log lines. The server window's start-up (TServerForm::FormShow) runs these in
// order and shows what failed.
#pragma once

#include "engine/stdtp.h"
#include "engine/sync.h"
#include "records/protocol.h"
#include "records/server_tables.h"
#include "server/command_line.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

constexpr const char* adminName = "Adminstrator";

// Rows per page of the paged list replies: ServerSetup.maxCount, in force for the
// next list request once the settings change it.
extern std::atomic<int4> listMaxCount;

struct ServerSettings {
    int4 port = defaultServerPort;
    bool autoStart = defaultAutoStart;
    int4 maxCount = defaultListMaxCount;
    int4 maxClient = defaultMaxClient;
};

// The first ServerSetup record, if any. Inside the caller's transaction.
std::optional<ServerSettings> readServerSettings();

// The defaults of a new database, inside the caller's transaction: the administrator
// (id "ADMIN", all rights, the built-in password, no disk binding), unless an employee
// with that id exists already, and one ServerSetup record with the settings given.
void createServerDefaults(const ServerSettings& settings = {});

struct StartUpSettings {
    ServerSettings settings;
    bool startServing = false;
    bool newDatabase = false;   // the defaults were created just now
};

// Reads the settings (or, on a new database, creates the defaults given), sets
// listMaxCount and logs the start-up lines, inside the caller's transaction.
// startServing tells whether the settings ask to serve now.
StartUpSettings readStartUpSettings(const ServerSettings& defaults = {});
// The same in a transaction of its own, committed.
StartUpSettings startUpSettings();

// How opening the server's database ended.
enum class ServerDatabaseOpening {
    opened,
    inUse,    // another program has the file, or another opener the database
    failed,
};

// Opens the server's database in the current directory for this process alone: claims
// the file (claimFd then holds the claim, which the caller releases whatever the
// result), opens it as the programs do and ends the open's transaction. A database
// that another opener has open too is closed again and inUse.
ServerDatabaseOpening openServerDatabase(int& claimFd);

// The start-up's database work, in one exclusive transaction of its own, committed:
// what the command line sets (the number of clients into ServerSetup, or into the
// defaults of a new database), the settings read (a new database gets the defaults
// given), `settled` called with them (where the caller starts serving, so that no
// request runs before the upgrade is committed), the command line's company name, then
// the data upgrade.
StartUpSettings startUpDatabase(const ServerSettings& defaults, const CommandLineSettings& commandLine,
                                const std::function<void(const StartUpSettings&)>& settled);

// This machine's IPv4 addresses other than the loopback ones, joined with " OR "; its
// loopback ones when it has no other (what was gathered before a failure; "" when the
// look-up fails).
std::string hostAddressList();

// Starts the listening thread on every local address at the port, serving maxClient
// clients at a time, and logs the server's address lines. Once it listens, the thread
// writes "KestoServer: listening at port N" to the error stream: port 0 asks the system
// for a free port, and that line says which one it gave.
void startServing(dbThread& listeningThread, int4 port, int4 maxClient);
// The port that the serving run started last listens at; 0 until its socket is open, and
// when it could not be opened.
int4 listeningPort();
