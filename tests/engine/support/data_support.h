// Helpers of the record, index, cursor and select tests: a database in a temporary
// folder with the registered record types, and the structural checks of a table.
#pragma once

#include "engine/engine.h"
#include "engine/record_macros.h"
#include "engine/ttree.h"
#include "storage_support.h"

#include <string>
#include <vector>

namespace data_test {

class TestDb {
  public:
    explicit TestDb(int searchThreads = 1);
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;

    void open();
    void close();
    // Commits, closes and opens the file again.
    void reopen();
    const std::string& path() const { return file; }

    dbDatabase db;

  private:
    storage_test::TempDir dir;
    std::string file;
};

// Chain and index problems of a table (empty when sound).
std::vector<std::string> checkTable(dbDatabase& db, dbTableDescriptor* table);

// The field of a table by its long name (asserts it exists).
dbFieldDescriptor* fieldOf(dbTableDescriptor* table, const char* longName);

}  // namespace data_test
