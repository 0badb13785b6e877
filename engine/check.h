// Consistency check of a database file's committed state (used by tivdb check and
// by the crash tests).
#pragma once

#include "engine/stdtp.h"

#include <string>
#include <vector>

// Checks the committed state of the file image [base, base + size): header, index,
// bitmap accounting (every live object's quanta marked, no two objects overlapping,
// nothing marked that no object uses), the chain of released oids, and every table's
// record chain against its row count. Returns one line per problem; empty when clean.
std::vector<std::string> dbCheckImage(const byte* base, size_t size);

// dbCheckImage, then every index against its table's records (dbCheckIndexes).
std::vector<std::string> dbCheckImageAndIndexes(const byte* base, size_t size);

class dbDatabase;
// The same checks on the committed state of an open database, under a shared lock
// that the calling thread takes and gives up again (so no writer is half-way, and the
// mapping covers the whole file). False, with nothing checked, when the lock could not
// be taken with the file mapped (the open database could not be followed).
bool dbCheckOpenDatabase(dbDatabase& db, std::vector<std::string>& problems);
