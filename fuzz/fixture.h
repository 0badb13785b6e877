// The fixture database of the query, open and check targets: two tables with every
// kind of field a condition can name, indexes of each kind, and a few dozen records.
#pragma once

#include "engine/engine.h"
#include "fuzz/support.h"

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fixture_tables.inc"

// The fixture tables, registered for the life of this object as the only tables of
// the databases opened meanwhile: every open starts from the declared index flags,
// whatever an earlier (damaged) file made the schema check add to a descriptor.
class FixtureTables {
  public:
    FixtureTables();
    ~FixtureTables();
    FixtureTables(const FixtureTables&) = delete;
    FixtureTables& operator=(const FixtureTables&) = delete;

  private:
    dbRegistrationScope scope;
    dbRegisteredTable<FuzzOwner>* owners;
    dbRegisteredTable<FuzzItem>* items;
};

// A database whose errors are raised as the engine raises them but not written to
// stderr: fuzzing meets thousands of them.
class QuietDatabase : public dbDatabase {
  public:
    explicit QuietDatabase(dbAccessType access = dbAllAccess);
    void reportError(int errClass, const char* msg = nullptr, int arg = 0) override;
};

// The fixture database: made once per process in the scratch folder; its file image.
const std::vector<uint8_t>& fixtureImage();

// Writes a file image to `path`; a failure is a fault of the fuzz run itself (abort).
void writeImage(const std::string& path, const std::vector<uint8_t>& image);

// Applies the patches that an input describes to a copy of the fixture image. Each
// patch picks an area (the header, the committed or the working object index, a live
// object, anywhere) and writes bytes, a telling 32-bit value or a flipped byte there,
// or cuts the file short.
std::vector<uint8_t> mutatedImage(const uint8_t* data, size_t size);

// Reads every record of both tables, through the whole-table chains and through each
// index, and returns how many records it saw. Runs in the calling thread's transaction.
size_t readEverything(dbDatabase& db);
