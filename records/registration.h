// Registration of each program's tables with the engine. A program registers its
// tables once, from one place, before its main window opens and before it opens its
// database, so that the database holds all of them, used or not, and new tables are
// always added to a file in the same order. The registration object lives until the
// program ends; destroying it unregisters the tables again.
#pragma once

#include <memory>
#include <vector>

class dbTableDescriptor;

enum class KestoProgram {
    client,   // KestoClient: 19 tables
    server,   // KestoServer: 24 tables
};

class TableRegistration {
  public:
    virtual ~TableRegistration() = default;
    // The program's descriptors in registration order.
    virtual const std::vector<dbTableDescriptor*>& tables() const = 0;
};

// Registers the program's tables in its fixed order. Only one registration may be
// alive in a process at a time (a second one throws std::logic_error): the two
// programs' tables never meet in one database.
std::unique_ptr<TableRegistration> registerTables(KestoProgram program);

// The names of the program's tables in registration order (registers nothing).
std::vector<const char*> tableNames(KestoProgram program);
