// Helpers of the storage tests: a temporary folder, a database without registered
// tables, raw objects, and a fault-injecting operating-system environment.
#pragma once

#include "engine/engine.h"
#include "engine/os.h"
#include "records/appdb.h"    // the programs' construction parameters (constants only)

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace storage_test {

// A fresh folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
  private:
    std::string dir;
};

// Hides the record types that other test files register, so that a database opened
// in its scope has no tables.
using NoRegisteredTables = dbRegistrationScope;

// The programs' construction parameters.
inline dbDatabase* newProgramDatabase(dbDatabase::dbAccessType type = dbDatabase::dbAllAccess) {
    return new dbDatabase(type, appDatabaseInitialSize, appDatabaseExtensionQuantum,
                          appDatabaseInitialIndexSize, appDatabaseSearchThreads);
}

// Opens a table-less database at path (lock waits wake every 20 ms).
bool openTableless(dbDatabase& db, const std::string& path, unsigned timeout = 20);

// A raw record holding text, made inside the running exclusive transaction.
oid_t addRaw(dbDatabase& db, const std::string& text);
std::string readRaw(dbDatabase& db, oid_t oid);
// Makes the file at path holding one committed raw record, `text`, and closes it;
// the record's oid (0 when the file could not be opened).
oid_t createWithOneRaw(const std::string& path, const std::string& text = "committed");
// Rewrites a raw record in a transaction of its own and commits: the commit releases
// the record's old place.
void replaceRaw(dbDatabase& db, oid_t oid, const char* text);

std::vector<byte> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<byte>& bytes);

// Counts flushes and injects errors; install with dbOsEnv::install.
class FaultEnv : public dbOsEnv {
  public:
    std::atomic<int> flushes{0};
    std::atomic<int> failFlushAfter{-1};    // fail the flush after this many more
    std::atomic<int> growError{0};          // errno returned by growFile
    std::string crashAt;                    // crash point that ends the process
    int flush(int fd, void* base, size_t from, size_t to) override;
    int growFile(int fd, nat8 oldSize, nat8 newSize) override;
    void crashPoint(const char* name) override;
};

// Installs an environment for the scope of a test.
class EnvScope {
  public:
    explicit EnvScope(dbOsEnv* env) { dbOsEnv::install(env); }
    ~EnvScope() { dbOsEnv::install(nullptr); }
};

// Runs fn in a child process; returns its exit status (or 128 + signal).
int runChild(const std::function<int()>& fn);

// Polls the condition every 5 ms for at most 5 s; its last value.
bool waitFor(const std::function<bool()>& condition);

// Threads of every opener waiting for the exclusive or the shared lock of the
// database's file, read inside the monitor's critical section.
int waitingWriters(dbDatabase& db);
int waitingReaders(dbDatabase& db);

// A one-way pipe for handshakes between a parent and a forked child.
class Channel {
  public:
    Channel();
    ~Channel();
    void send(int value);
    // Waits at most msec for a value; false on time-out or end of file.
    bool receive(int* value, int msec = 10000);
    void closeWrite();
  private:
    int fds[2];
};

// Forks fn; returns the child's pid (fn's result is its exit status).
int startChild(const std::function<int()>& fn);
// Waits for a child; its exit status, or 128 + signal.
int waitChild(int pid);

// Forks a writer that commits until it is killed with SIGKILL after a random 5 to 44
// ms; `writer` runs in the child and calls acknowledge(i) after each commit i returned
// (from any of its threads). Returns the newest commit acknowledged, or `none` when there
// was none.
int killWriterAtRandom(std::mt19937& rng, int none,
                       const std::function<void(const std::function<void(int)>& acknowledge)>& writer);

// Where a writer dies in its commit ("": before it commits, with its changes made)
// and whether its transaction survives that death.
struct CrashCase {
    const char* point;
    bool newStateSurvives;
};
std::vector<CrashCase> commitCrashCases();

// Problems that the checker finds in the file at path.
std::vector<std::string> checkFile(const std::string& path);

// Simulates a power loss. The "disk" is what the flushes made durable (the range
// flushed and the file's length); at the flush
// numbered crashAtFlush (never, when it is below 1) the power fails while it is under
// way: of every 512-byte sector written since the last flush, any subset has reached
// the disk (so a 4 KiB page may be torn), and the file's growth since then may or may
// not have. The image is written to imagePath and the process ends (status 77).
class PowerLossEnv : public dbOsEnv {
  public:
    PowerLossEnv(unsigned seed, int crashAtFlush, std::string imagePath)
        : seed(seed), crashAtFlush(crashAtFlush), imagePath(std::move(imagePath)) {}
    static constexpr size_t sectorSize = 512;
    int flush(int fd, void* base, size_t from, size_t to) override;
    int growFile(int fd, nat8 oldSize, nat8 newSize) override;
    std::vector<byte> disk;      // durable bytes (set to the file's bytes before use)
    int flushCount = 0;
  private:
    unsigned seed;
    int crashAtFlush;
    std::string imagePath;
    size_t fileSize = 0;         // the file's length now; disk.size() is the durable one
    std::mutex mutex;
};

}  // namespace storage_test
