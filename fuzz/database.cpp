// Database open of mutated files: the fixture database with the input's patches
// applied is opened, read whole through every table chain and index, and (when the
// first byte asks for it) changed and committed, then closed. Whatever the damage,
// the open either fails with a message or the database behaves; an internal check
// may raise dbException, which the programs handle by rolling back.
#include "fuzz/fixture.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"

#include <cstdio>

namespace {

void change(dbDatabase& db) {
    FuzzItem added{};
    added.number = 4242;
    added.name = "added";
    added.when = dbDateTime(1700000000);
    db.insert(added);
    dbCursor<FuzzItem> items(dbCursorForUpdate);
    if (items.select("number between 0 and 20") > 0) {
        items->price += 1;
        items->name = "changed";
        items.update();
        if (items.fetchNext() != nullptr) items.remove();
    }
    // Owners stay: items refer to them, and a dangling reference is damage.
    dbCursor<FuzzOwner> owners(dbCursorForUpdate);
    if (owners.select("id='O1'") > 0) {
        owners->rank += 1;
        owners.update();
    }
}

} // namespace

int fuzzDatabaseOpen(const uint8_t* data, size_t size) {
    const std::vector<uint8_t>& fixture = fixtureImage();   // made before the tables below
    (void)fixture;
    FixtureTables tables;
    FuzzInput in(data, size);
    uint8_t mode = in.byte();
    std::string path = fuzzScratchDir() + "/open.tiv";
    writeImage(path, mutatedImage(in.rest(), in.remaining()));

    QuietDatabase db((mode & 2) != 0 ? dbDatabase::dbReadOnly : dbDatabase::dbAllAccess);
    db.setDropMissingFields(true);
    bool opened = false;
    try {
        opened = db.open("fuzz-open", path.c_str());
    } catch (const dbException&) {
    }
    if (!opened) {
        if (fuzzVerbose()) std::fprintf(stderr, "open: refused\n");
        return 0;
    }
    try {
        size_t seen = readEverything(db);
        if (fuzzVerbose()) std::fprintf(stderr, "open: opened, %zu records read\n", seen);
        db.commit();
        if ((mode & 3) == 1) {
            change(db);
            db.commit();
            readEverything(db);
            db.commit();
        }
    } catch (const dbException& e) {
        if (fuzzVerbose()) std::fprintf(stderr, "open: %s\n", e.what());
        db.rollback();
    }
    db.close();
    return 0;
}
