/*
 * Keeps a dbDatabase on a file in a temporary folder for the data tests. The constructor opens it,
 * the destructor closes it, and reopen commits, closes and opens the same file again. checkTable
 * walks a table's records, then each hashed and tree index, over the working image and gathers
 * problems as text. fieldOf finds a field by its long name.
 */
#include "data_support.h"

#include <gtest/gtest.h>

namespace data_test {

TestDb::TestDb(int searchThreads)
    : db(dbDatabase::dbAllAccess, dbDatabase::dbDefaultInitDatabaseSize,
         dbDatabase::dbDefaultExtensionQuantum, dbDatabase::dbDefaultInitIndexSize, searchThreads) {
    file = dir.file("data.tiv");
    open();
}

TestDb::~TestDb() { close(); }

void TestDb::open() {
    // Set before every open, so the open inside reopen applies it as well.
    db.setDropMissingFields(true);
    if (!db.open("data", file.c_str())) {
        ADD_FAILURE() << "cannot open " << file;
    }
}

void TestDb::close() {
    // Only an open database is closed, so the destructor after a failed open or an explicit close
    // does nothing.
    if (db.isOpen()) db.close();
}

void TestDb::reopen() {
    db.commit();
    close();
    open();
}

std::vector<std::string> checkTable(dbDatabase& db, dbTableDescriptor* table) {
    std::vector<std::string> problems;
    db.beginTransaction(dbDatabase::dbSharedLock);
    dbImageView view = dbImageView::working(&db);
    dbTableRecords(view, table->tableId, problems);
    for (dbFieldDescriptor* fd = table->hashedFields; fd != nullptr; fd = fd->nextHashedField) {
        dbIndexCheckTarget t{table->tableId, fd->longName, fd->type, (int)fd->storedSize,
                             fd->storedOffset, fd->comparator};
        dbCheckHashIndex(view, fd->hashTable, t, problems);
    }
    for (dbFieldDescriptor* fd = table->indexedFields; fd != nullptr; fd = fd->nextIndexedField) {
        dbIndexCheckTarget t{table->tableId, fd->longName, fd->type, (int)fd->storedSize,
                             fd->storedOffset, fd->comparator};
        dbCheckTreeIndex(view, fd->tTree, t, problems);
    }
    return problems;
}

dbFieldDescriptor* fieldOf(dbTableDescriptor* table, const char* longName) {
    dbFieldDescriptor* fd = table->find(longName);
    if (fd == nullptr) ADD_FAILURE() << "no field " << longName;
    return fd;
}

}  // namespace data_test
