// Weak stand-ins for functions of engine modules that have not landed yet, so that
// the records tests link. A real definition in the engine library always wins; none
// of these is reached by a test that uses no tables or indexes.
#include "engine/database.h"
#include "engine/class.h"

#include <cstdlib>

#define PENDING __attribute__((weak))

[[noreturn]] static void pending() { std::abort(); }

PENDING oid_t dbDatabase::createHashTable(size_t) { pending(); }
PENDING void dbDatabase::hashInsert(oid_t, oid_t, int, int, int, size_t) { pending(); }
PENDING void dbDatabase::hashDrop(oid_t) { pending(); }
PENDING oid_t dbDatabase::createTree() { pending(); }
PENDING void dbDatabase::treeInsert(oid_t, oid_t, int, int,
                                    int (*)(const void*, const void*, size_t), int) { pending(); }
PENDING void dbDatabase::treeDrop(oid_t) { pending(); }
