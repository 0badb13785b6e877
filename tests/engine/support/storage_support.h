// Helpers of the storage tests: a temporary folder, a database without registered
// tables, raw objects, and a fault-injecting operating-system environment.
#pragma once

#include "engine/engine.h"
#include "engine/os.h"

#include <atomic>
#include <cstdio>
#include <functional>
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
class NoRegisteredTables {
  public:
    NoRegisteredTables() : saved(dbTableDescriptor::chain) { dbTableDescriptor::chain = nullptr; }
    ~NoRegisteredTables() { dbTableDescriptor::chain = saved; }
  private:
    dbTableDescriptor* saved;
};

// The programs' construction parameters.
inline dbDatabase* newProgramDatabase(dbDatabase::dbAccessType type = dbDatabase::dbAllAccess) {
    return new dbDatabase(type, 1048576, 4194304, 65536, 1);
}

// Opens a table-less database at path (lock waits wake every 20 ms).
bool openTableless(dbDatabase& db, const std::string& path, unsigned timeout = 20);

// A raw record holding text, made inside the running exclusive transaction.
oid_t addRaw(dbDatabase& db, const std::string& text);
std::string readRaw(dbDatabase& db, oid_t oid);

std::vector<byte> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<byte>& bytes);

// Counts flushes and injects errors; install with dbOsEnv::install.
class FaultEnv : public dbOsEnv {
  public:
    std::atomic<int> flushes{0};
    std::atomic<int> failFlushAfter{-1};    // fail the flush after this many more
    std::atomic<int> growError{0};          // errno returned by growFile
    std::string crashAt;                    // crash point that ends the process
    int flush(int fd, void* addr, size_t size) override;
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

}  // namespace storage_test
