// The one database object of each program, and the rules for where its file lies.
#pragma once

#include "engine/database.h"

#include <string>

// Names the programs open their database under (the file is NAME.tiv).
constexpr const char* serverDatabaseName = "KestoNet";
constexpr const char* clientDatabaseName = "TivPropertyClient";

// Construction parameters of both programs' database object.
constexpr size_t appDatabaseInitialSize = 1048576;
constexpr size_t appDatabaseExtensionQuantum = 4194304;
constexpr size_t appDatabaseInitialIndexSize = 65536;
constexpr int appDatabaseSearchThreads = 1;

class tivraDatabase : public dbDatabase {
  public:
    tivraDatabase(dbAccessType type, size_t initialFileSize, size_t extensionQuantum,
                  size_t initialIndexSize, int searchThreads);

    // Opens NAME.tiv in the current directory (or fileName when given). When the start
    // directory is still empty it becomes the current directory, which must lie on a
    // local or removable disk or a RAM file system: on a network or optical file
    // system nothing is opened and false is returned without a message (the caller
    // shows its own; refusal() says why). A start directory set beforehand (the
    // client's main window sets it) is taken as it is.
    bool open(const char* name, const char* fileName = nullptr,
              unsigned lockTimeout = dbWaitForever, unsigned commitDelay = 0);

    // The directory the program's own files lie under: help pages, photos, backups.
    const std::string& startDirectory() const { return startDir; }
    void setStartDirectory(std::string directory) { startDir = std::move(directory); }
    // The name given to the last open.
    const std::string& openedName() const { return name; }
    // Why the last open refused the start directory ("" when it did not).
    const std::string& refusal() const { return refusalReason; }

  private:
    std::string startDir;
    std::string name;
    std::string refusalReason;
};

// Opens a program's database the way both programs do: columns that the program no
// longer declares are dropped, no lock time-out, no commit delay.
bool openProgramDatabase(tivraDatabase& db, const char* name);

// How a claim on a program's database file ended.
enum class DatabaseClaim { claimed, inUse, failed };

// Locks NAME.tiv (made when missing) as a whole for this process. The lock is the
// kernel's own, not one of the engine's byte locks, so it goes however the process
// ends, and a second program started on the same folder is refused at once. When
// claimed, fd is the open file that holds the lock: closing it lets go.
DatabaseClaim claimDatabaseFile(const char* name, int& fd);

// The program's one database object, constructed (not opened) before any window.
extern tivraDatabase appDatabase;
