/*
 * Defines the program's one database object and checks its start directory before opening. The
 * first open with an empty start directory reads the current directory, and refuses with a reason
 * for refusal() when it cannot be read or unsafeFilesystemOf names its file system. A separate
 * call locks NAME.tiv exclusively.
 */
#include "records/appdb.h"

#include "records/filesystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// The current directory, however long it is; "" when it cannot be read.
std::string currentDirectory() {
    std::vector<char> buffer(256);
    // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles (256, 512,
    // 1024 and on) until the path fits; any other error gives "".
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return "";
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

}  // namespace

tivraDatabase appDatabase(dbDatabase::dbAllAccess, appDatabaseInitialSize,
                          appDatabaseExtensionQuantum, appDatabaseInitialIndexSize,
                          appDatabaseSearchThreads);

tivraDatabase::tivraDatabase(dbAccessType type, size_t initialFileSize, size_t extensionQuantum,
                             size_t initialIndexSize, int searchThreads)
    : dbDatabase(type, initialFileSize, extensionQuantum, initialIndexSize, searchThreads) {}

bool tivraDatabase::open(const char* dbName, const char* fileName, unsigned lockTimeout,
                         unsigned commitDelay) {
    // Cleared first so that refusal() speaks only of this call.
    refusalReason.clear();
    if (startDir.empty()) {
        std::string cwd = currentDirectory();
        if (cwd.empty()) {
            refusalReason = "the current directory cannot be read";
            return false;
        }
        std::string unsafe = unsafeFilesystemOf(cwd);
        if (!unsafe.empty()) {
            refusalReason = "the current directory lies on " + unsafe;
            return false;
        }
        startDir = cwd;
    }
    name = dbName;
    // Without fileName the file is NAME.tiv; for example, KestoNet gives KestoNet.tiv.
    std::string file = fileName != nullptr ? std::string(fileName) : name + ".tiv";
    return dbDatabase::open(dbName, file.c_str(), lockTimeout, commitDelay);
}

bool openProgramDatabase(tivraDatabase& db, const char* name) {
    db.setDropMissingFields(true);
    return db.open(name, nullptr, dbWaitForever, 0);
}

DatabaseClaim claimDatabaseFile(const char* name, int& fd) {
    std::string file = std::string(name) + ".tiv";
    int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0) return DatabaseClaim::failed;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK (inUse) instead of
    // waiting.
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        bool busy = errno == EWOULDBLOCK;
        ::close(opened);
        return busy ? DatabaseClaim::inUse : DatabaseClaim::failed;
    }
    fd = opened;
    return DatabaseClaim::claimed;
}
