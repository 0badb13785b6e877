// Consistency check of a database file's committed state (used by tivdb check, by the
// server's restore and by the crash tests).
#pragma once

#include "engine/stdtp.h"

#include <functional>
#include <string>
#include <vector>

// What a check went through, for a report on a sound file.
struct dbCheckCounts {
    size_t tables = 0;       // table definitions (the Metatable's own rows)
    size_t records = 0;      // records in the tables' chains
    size_t indexes = 0;      // hash indexes and T-trees checked against their tables
    size_t freeBytes = 0;    // space that no object uses and the bitmap shows free
    // Space that no object uses and the bitmap still marks, in a file that was not
    // closed: places released by commits whose bitmap pages had not been cleared yet,
    // and space taken by a transaction that never committed. The writers clear it as
    // they go and when they close the file; the next open after a crash reclaims it.
    size_t unreleasedBytes = 0;
    size_t fileBytes = 0;    // the image checked
};

// Checks the committed state of the file image [base, base + size): header, index,
// bitmap accounting (every live object's quanta marked, no two objects overlapping,
// nothing marked that no object uses unless the file is still open or was not closed),
// the chain of released oids, and every table's
// record chain against its row count. Returns one line per problem; empty when clean.
// With `counts`, also sets what it went through (no indexes: dbCheckIndexes does them).
std::vector<std::string> dbCheckImage(const byte* base, size_t size, dbCheckCounts* counts = nullptr);

// dbCheckImage, then every index against its table's records (dbCheckIndexes).
std::vector<std::string> dbCheckImageAndIndexes(const byte* base, size_t size,
                                                dbCheckCounts* counts = nullptr);

// The live objects of an index of `count` entries in the image [base, base + size),
// as the check claims them and as a recovery marks them in the bitmap: `place` gets
// each object's oid, position and length; `bad` each live entry that names no place
// wholly inside the image (`outside`: its length reaches past the end).
void dbForEachLiveObject(const byte* base, size_t size, const offs_t* index, size_t count,
                         const std::function<void(oid_t oid, size_t pos, size_t bytes)>& place,
                         const std::function<void(oid_t oid, offs_t entry, bool outside)>& bad);

// dbCheckImageAndIndexes on a database file that nobody has open (a copy about to
// replace the database, say), mapped read-only as the engine maps its databases. A
// file that cannot be opened, read or mapped is one problem that says why.
std::vector<std::string> dbCheckFile(const std::string& path, dbCheckCounts* counts = nullptr);

class dbDatabase;
// The same checks on the committed state of an open database, under a shared lock
// that the calling thread takes and gives up again (so no writer is half-way, and the
// mapping covers the whole file). False, with nothing checked, when the lock could not
// be taken with the file mapped (the open database could not be followed).
bool dbCheckOpenDatabase(dbDatabase& db, std::vector<std::string>& problems,
                         dbCheckCounts* counts = nullptr);
