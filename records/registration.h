// Registration of each program's tables with the engine. A program registers its
// tables once, before its main window opens and before its database is opened, so that
// the database it opens holds all of them, used or not; the registration lasts until
// the returned object is destroyed at program end.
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
// alive at a time: two programs' tables never share a process.
std::unique_ptr<TableRegistration> registerTables(KestoProgram program);

// The names of the program's tables in registration order.
std::vector<const char*> tableNames(KestoProgram program);
