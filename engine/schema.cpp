// Binding the registered record types to the table definitions stored in the file
// when a database is opened.
#include "engine/database.h"
#include "engine/class.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const dbField* storedFields(const dbTable* t) {
    return (const dbField*)((const byte*)t + t->fields.offs);
}

// Only a scalar field of the record itself holds an index. A structure's index flags
// only say which of its components are indexed; arrays and array elements have none.
bool canHoldIndex(const dbFieldDescriptor* fd) {
    return fd->type != dbField_tpStructure && fd->type != dbField_tpArray
           && fd->method == nullptr && !(fd->attr & dbFieldDescriptor::ComponentOfArray);
}

// Puts a field on its table's hashed or T-tree list unless it is there already, so
// that inserts, updates and removes keep an index that the file holds in force.
void keepOnIndexLists(dbTableDescriptor* desc, dbFieldDescriptor* fd) {
    if (fd->indexType & dbFieldDescriptor::HASHED) {
        bool listed = false;
        for (dbFieldDescriptor* f = desc->hashedFields; f != nullptr; f = f->nextHashedField) {
            listed |= f == fd;
        }
        if (!listed) {
            fd->nextHashedField = desc->hashedFields;
            desc->hashedFields = fd;
        }
    }
    if (fd->indexType & dbFieldDescriptor::INDEXED) {
        bool listed = false;
        for (dbFieldDescriptor* f = desc->indexedFields; f != nullptr; f = f->nextIndexedField) {
            listed |= f == fd;
        }
        if (!listed) {
            fd->nextIndexedField = desc->indexedFields;
            desc->indexedFields = fd;
        }
    }
}

// Takes a field off its table's hashed and/or T-tree list.
void leaveIndexLists(dbTableDescriptor* desc, dbFieldDescriptor* fd, int which) {
    if (which & dbFieldDescriptor::HASHED) {
        for (dbFieldDescriptor** link = &desc->hashedFields; *link != nullptr; link = &(*link)->nextHashedField) {
            if (*link == fd) {
                *link = fd->nextHashedField;
                fd->nextHashedField = nullptr;
                break;
            }
        }
    }
    if (which & dbFieldDescriptor::INDEXED) {
        for (dbFieldDescriptor** link = &desc->indexedFields; *link != nullptr;
             link = &(*link)->nextIndexedField) {
            if (*link == fd) {
                *link = fd->nextIndexedField;
                fd->nextIndexedField = nullptr;
                break;
            }
        }
    }
}

}  // namespace

dbTableDescriptor* dbDatabase::findTable(const char* name) const {
    for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextDbTable) {
        if (std::strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return nullptr;
}

void dbDatabase::linkTable(dbTableDescriptor* table, oid_t tableId) {
    table->tableId = tableId;
    table->nextDbTable = tables;
    tables = table;
    if (!table->fixedDatabase) {
        table->db = this;
    }
}

void dbDatabase::unlinkTable(dbTableDescriptor* table) {
    table->tableId = 0;
    if (table->cloneOf != nullptr) {
        delete table;
    } else if (!table->fixedDatabase) {
        table->db = nullptr;
    }
}

// Rewrites a table whose stored definition differs from its record type: every
// record in the new layout (unless only the definition changed), then the definition
// row. Runs inside the initialiser's exclusive transaction, so a crash leaves the old
// committed state.
void dbDatabase::convertTable(dbTableDescriptor* desc, oid_t tableId) {
    markModified();
    const dbTable* t = (const dbTable*)getRow(tableId);
    bool onlyDefinition = desc->match(t, dropMissingFields);
    int4 nRows = t->nRows;
    oid_t firstRow = (oid_t)t->firstRow, lastRow = (oid_t)t->lastRow;

    // Stored indexes that the match did not carry over are destroyed; loadScheme then
    // builds the declared ones anew from the converted records.
    std::vector<std::pair<oid_t, bool>> dropped;
    const dbField* sf = storedFields(t);
    for (int4 i = 0; i < t->fields.size; i++, sf++) {
        oid_t stored[2] = {(oid_t)sf->hashTable, (oid_t)sf->tTree};
        for (int k = 0; k < 2; k++) {
            if (stored[k] == 0) {
                continue;
            }
            bool kept = false;
            for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextField) {
                if ((k == 0 ? fd->hashTable : fd->tTree) == stored[k]) {
                    kept = true;
                }
            }
            if (!kept) {
                dropped.emplace_back(stored[k], k == 1);
            }
        }
    }

    if (!onlyDefinition && nRows != 0) {
        std::vector<byte> old;
        size_t steps = 0, limit = std::min((size_t)(nat4)nRows, currIndexSize);
        for (oid_t oid = firstRow; oid != 0;) {
            // A chain holds its table's row count of records: a damaged one that
            // loops is an internal error, not an open that never ends.
            dbAssert(++steps <= limit);
            const dbRecord* rec = getRow(oid);
            old.assign((const byte*)rec, (const byte*)rec + rec->size);
            size_t newSize = desc->calculateNewRecordSize(old.data());
            dbRecord* dst = reallocateRecord(oid, newSize);
            dbRecord head = *dst;
            desc->convertRecord((byte*)dst, old.data(), newSize);
            dst->next = head.next;
            dst->prev = head.prev;
            oid = oid == lastRow ? 0 : (oid_t)head.next;
        }
    }
    for (auto& [index, isTree] : dropped) {
        if (isTree) {
            treeDrop(index);
        } else {
            hashDrop(index);
        }
    }
    dbTable* row = (dbTable*)reallocateRecord(tableId, desc->definitionRowSize());
    dbRecord head = *row;
    desc->storeInDatabase(row);
    row->size = head.size;
    row->next = head.next;
    row->prev = head.prev;
    row->nRows = nRows;
    row->firstRow = (int4)firstRow;
    row->lastRow = (int4)lastRow;
}

// Binds every registered table to its definition row inside one transaction of its
// own (exclusive for a writable opener, shared otherwise), which it commits. The
// initialiser (`initializer`) may rewrite the file: it adds missing tables, converts
// changed ones (convertTable) and creates or drops indexes as declared; another
// opener may only add tables (with their indexes), and a read-only one changes
// nothing. Indexes the file holds stay in force whatever a record type declares.
// Guarantees on true: every registered table is bound (tableId, this database) with
// its index oids, clones refer to clones, inverse references are checked. On false
// (the reason written as error class 4) the transaction was rolled back; the tables
// bound so far stay linked for dropOpenState. Internal errors (a damaged definition,
// an impossible conversion) throw dbException(0) with the transaction open.
bool dbDatabase::loadScheme(bool initializer) {
    bool writable = isWritable();
    if (!startTransaction(writable ? dbExclusiveLock : dbSharedLock)) {
        return false;
    }
    const dbTable* meta = (const dbTable*)getRow(dbMetaTableId);
    oid_t first = (oid_t)meta->firstRow;
    int nTables = meta->nRows;
    oid_t cursor = first;

    for (dbTableDescriptor* registered = dbTableDescriptor::chain; registered != nullptr;
         registered = registered->next) {
        dbTableDescriptor* desc = descriptorToBind(registered);
        if (desc == nullptr) {
            continue;
        }
        oid_t found = findStoredTable(desc->name, first, nTables, cursor);
        const char* problem = found != 0 ? bindStoredTable(desc, found, initializer)
                                         : addTableDefinition(desc);
        if (problem == nullptr && writable) {
            problem = reconcileIndexes(desc, initializer, found == 0);
        }
        if (problem != nullptr) {
            reportError(DatabaseOpenError, problem);
            rollback();
            return false;
        }
    }

    // Clones refer to the clones bound to this database; then the inverse references.
    for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextDbTable) {
        if (t->cloneOf != nullptr) {
            for (dbFieldDescriptor* fd = t->firstField; fd != nullptr; fd = fd->nextField) {
                if (fd->refTable != nullptr) {
                    dbTableDescriptor* bound = findTable(fd->refTable->name);
                    if (bound != nullptr) {
                        fd->refTable = bound;
                    }
                }
            }
        }
    }
    for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextDbTable) {
        t->checkRelationship();
    }
    commit();
    return true;
}

// The descriptor of a registered table that this database binds, with what another
// file bound to it forgotten: the registered one, or its clone for this database when
// it is registered for every database; null for a table of another database.
dbTableDescriptor* dbDatabase::descriptorToBind(dbTableDescriptor* registered) {
    dbTableDescriptor* desc = registered;
    if (desc->db != nullptr && desc->db != this
        && desc->db != dbTableDescriptor::cloneForEveryDatabase) {
        return nullptr;
    }
    if (desc->db == dbTableDescriptor::cloneForEveryDatabase) {
        desc = desc->clone();
    }
    for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextField) {
        fd->hashTable = 0;
        fd->tTree = 0;
        fd->attr &= ~dbFieldDescriptor::Updated;
        // What another file held in force is not declared for this one.
        if (fd->indexTypeFromFile != 0) {
            fd->indexType &= ~fd->indexTypeFromFile;
            leaveIndexLists(desc, fd, fd->indexTypeFromFile);
            fd->indexTypeFromFile = 0;
        }
    }
    return desc;
}

// The definition row named `name` among the nTables rows of the Metatable chain from
// `first`, looked up from `cursor` on (where the previous table was found, which it
// moves), wrapping round once; 0 when there is none.
oid_t dbDatabase::findStoredTable(const char* name, oid_t first, int nTables, oid_t& cursor) {
    for (int steps = 0; steps < nTables && cursor != 0; steps++) {
        const dbTable* t = (const dbTable*)getRow(cursor);
        const char* stored = dbStoredTableName(t);
        if (stored != nullptr && std::strcmp(stored, name) == 0) {
            return cursor;
        }
        cursor = t->next != 0 ? (oid_t)t->next : first;
    }
    return 0;
}

// Binds a table to its stored definition row `found`, converting the table when its
// record type changed (the initialiser only), and keeps in force the indexes that the
// row holds. Null, or why the open fails.
const char* dbDatabase::bindStoredTable(dbTableDescriptor* desc, oid_t found, bool initializer) {
    const dbTable* t = (const dbTable*)getRow(found);
    if (!dbTableDescriptor::isValidDefinitionRow(t)) {
        return "Database file was corrupted: invalid table definition";
    }
    if (!desc->equal(t)) {
        if (!initializer) {
            return "Incompatible class definition in application";
        }
        dbAssert(isWritable());
        convertTable(desc, found);
        linkTable(desc, found);
    } else {
        linkTable(desc, found);
        const dbField* sf = storedFields(t);
        for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextField, sf++) {
            fd->hashTable = (oid_t)sf->hashTable;
            fd->tTree = (oid_t)sf->tTree;
        }
    }
    // Indexes stored in the file stay in force whatever the record type says.
    for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextField) {
        if (!canHoldIndex(fd)) {
            continue;
        }
        int inForce = fd->tTree != 0      ? dbFieldDescriptor::INDEXED
                      : fd->hashTable != 0 ? dbFieldDescriptor::HASHED
                                           : 0;
        fd->indexTypeFromFile |= inForce & ~fd->indexType;
        fd->indexType |= inForce;
        keepOnIndexLists(desc, fd);
    }
    return nullptr;
}

// Adds the definition row of a table the file does not hold yet, a record of the
// Metatable appended like any other, and binds the table to it. Null, or why not.
const char* dbDatabase::addTableDefinition(dbTableDescriptor* desc) {
    if (!isWritable()) {
        return "New table definition can not be added to read only database";
    }
    size_t size = desc->definitionRowSize();
    oid_t oid = allocateRow(dbMetaTableId, size);
    dbTable* row = (dbTable*)getRow(oid);
    dbRecord head = *row;
    std::memset(row, 0, size);
    desc->storeInDatabase(row);
    row->next = head.next;
    row->prev = head.prev;
    linkTable(desc, oid);
    return nullptr;
}

// Makes a bound table's indexes those it declares (or holds in force): creates the
// missing ones, fills them from every record, drops the others, and writes the new
// index oids into its definition row. Only the initialiser, or any writable opener for
// a table it added (`createdNow`), may change them. Null, or why not.
const char* dbDatabase::reconcileIndexes(dbTableDescriptor* desc, bool initializer, bool createdNow) {
    bool changed = false;
    const dbTable* t = (const dbTable*)getRow(desc->tableId);
    size_t nRows = (size_t)t->nRows;
    // Only the indexes made here are filled: a field may already hold the other kind
    // of index, which has its entries.
    std::vector<dbFieldDescriptor*> newHashes, newTrees;
    for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextField) {
        bool indexable = canHoldIndex(fd);
        bool wantHash = indexable && (fd->indexType & dbFieldDescriptor::HASHED) != 0;
        bool wantTree = indexable && (fd->indexType & dbFieldDescriptor::INDEXED) != 0;
        if ((wantHash && fd->hashTable == 0) || (wantTree && fd->tTree == 0)
            || (!wantHash && fd->hashTable != 0) || (!wantTree && fd->tTree != 0)) {
            if (!initializer && !createdNow) {
                return "Failed to alter indices with active applications";
            }
            changed = true;
        }
        if (wantHash && fd->hashTable == 0) {
            fd->hashTable = createHashTable(nRows);
            newHashes.push_back(fd);
        } else if (!wantHash && fd->hashTable != 0) {
            hashDrop(fd->hashTable);
            fd->hashTable = 0;
        }
        if (wantTree && fd->tTree == 0) {
            fd->tTree = createTree();
            newTrees.push_back(fd);
        } else if (!wantTree && fd->tTree != 0) {
            treeDrop(fd->tTree);
            fd->tTree = 0;
        }
    }
    if (!changed) {
        return nullptr;
    }
    // Fill the new indexes from every record of the table.
    oid_t rec = (oid_t)t->firstRow;
    size_t steps = 0, limit = std::min((size_t)(nat4)t->nRows, currIndexSize);
    while (rec != 0) {
        dbAssert(++steps <= limit);    // a damaged chain may loop
        for (dbFieldDescriptor* fd : newHashes) {
            hashInsert(fd->hashTable, rec, fd->type, (int)fd->storedSize, fd->storedOffset, nRows);
        }
        for (dbFieldDescriptor* fd : newTrees) {
            treeInsert(fd->tTree, rec, fd->type, (int)fd->storedSize, fd->comparator,
                       fd->storedOffset);
        }
        rec = (oid_t)getRow(rec)->next;
    }
    dbTable* row = (dbTable*)getRecordForUpdate(desc->tableId);
    dbField* sf = (dbField*)((byte*)row + row->fields.offs);
    for (dbFieldDescriptor* fd = desc->firstField; fd != nullptr; fd = fd->nextField, sf++) {
        sf->hashTable = (int4)fd->hashTable;
        sf->tTree = (int4)fd->tTree;
        fd->attr &= ~dbFieldDescriptor::Updated;
    }
    return nullptr;
}
