/*
 * Compares the tables each program registers with the engine against a hand-written fixture.
 * loadGolden reads the fixture into each program's table order and each table's field lines.
 * describe writes an engine field descriptor in the same line form, and the first test checks
 * registration order, field lines and the list from tableNames against it. The second test checks
 * that only one program's tables can be registered at a time, and that releasing the registration
 * takes them off the engine's global chain.
 */
#include "records/registration.h"

#include "engine/class.h"
#include "records/server_tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fixture: tables written out by hand, and each program's table order.
struct Golden {
    // Program name to table names, in registration order.
    std::map<std::string, std::vector<std::string>> programs;
    // Table name to its field lines, with the indentation removed.
    std::map<std::string, std::vector<std::string>> tables;   // field lines
};

// An unindented line starting with "program" or "table" opens a section; any other unindented line
// clears both, so its indented lines go under the empty table name. Indented lines are word lists
// for a program and field lines for a table.
Golden loadGolden() {
    Golden g;
    std::ifstream file(std::filesystem::path(KESTO_TEST_DATA_DIR).parent_path() / "records" /
                       "data" / "schema.txt");
    // A missing file only fails this check; the empty fixture then fails the table count that
    // follows.
    EXPECT_TRUE(file.good());
    std::string line, program, table;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (line[0] != ' ') {
            std::string name;
            words >> name;
            program = first == "program" ? name : "";
            table = first == "table" ? name : "";
            continue;
        }
        if (!program.empty()) {
            // w is cleared before each read, so a failed read leaves it empty and ends the loop.
            for (std::string w = first; !w.empty(); w.clear(), words >> w) {
                g.programs[program].push_back(w);
            }
        } else {
            std::string rest;
            std::getline(words, rest);
            // rest keeps the spacing after the first word as written, so fixture lines must use
            // the same single spaces as describe.
            g.tables[table].push_back(first + rest);
        }
    }
    return g;
}

std::string refName(dbFieldDescriptor* fd) {
    dbTableDescriptor* table = fd->getRefTable();
    return table != nullptr ? table->name : "(unresolved)";
}

// A field with both index kinds reads " hash ttree", in that order.
std::string indexWord(int indexType) {
    std::string s;
    if (indexType & dbFieldDescriptor::HASHED) s += " hash";
    if (indexType & dbFieldDescriptor::INDEXED) s += " ttree";
    return s;
}

// One field as a fixture line.
std::string describe(dbFieldDescriptor* fd) {
    std::string line = fd->name;
    switch (fd->type) {
    case dbField_tpBool: return line + " bool" + indexWord(fd->indexType);
    case dbField_tpInt1: return line + " int1" + indexWord(fd->indexType);
    case dbField_tpInt2: return line + " int2" + indexWord(fd->indexType);
    case dbField_tpInt4: return line + " int4" + indexWord(fd->indexType);
    case dbField_tpReal4: return line + " real4" + indexWord(fd->indexType);
    case dbField_tpReal8: return line + " real8" + indexWord(fd->indexType);
    case dbField_tpString: return line + " string" + indexWord(fd->indexType);
    case dbField_tpReference:
        return line + " ref " + refName(fd) + indexWord(fd->indexType);
    case dbField_tpArray: {
        dbFieldDescriptor* element = fd->components;
        // An array of int1 is raw bytes.
        if (element->type == dbField_tpInt1) return line + " bytes";
        if (element->type == dbField_tpReference) return line + " refs " + refName(element);
        return line + " array of type " + std::to_string(element->type);
    }
    // A structure whose first component is an int4 named "stamp" is a date, and its index is the
    // stamp's.
    case dbField_tpStructure: {
        const dbFieldDescriptor* stamp = fd->components;
        if (std::string(stamp->name) == "stamp" && stamp->type == dbField_tpInt4) {
            return line + " date" + indexWord(stamp->indexType);
        }
        return line + " structure";
    }
    default:
        return line + " type " + std::to_string(fd->type);
    }
}

// Columns form a ring: the walk starts at columns and stops on returning to it, and expects at
// least one column.
std::vector<std::string> describe(const dbTableDescriptor* table) {
    std::vector<std::string> lines;
    dbFieldDescriptor* fd = table->columns;
    do {
        lines.push_back(describe(fd));
        fd = fd->next;
    } while (fd != table->columns);
    return lines;
}

// A misspelt or reordered field would make the engine drop a stored column when the
// database is next opened, so every registration must match the fixture exactly.
TEST(Schema, RegistrationsMatchTheFixture) {
    Golden golden = loadGolden();
    // Counts the distinct tables of both programs together, 19 for the client and 24 for the
    // server.
    ASSERT_EQ(golden.tables.size(), 26u);

    struct {
        KestoProgram program;
        const char* name;
        size_t count;
    } programs[] = {{KestoProgram::client, "KestoClient", 19}, {KestoProgram::server, "KestoServer", 24}};
    for (auto& p : programs) {
        SCOPED_TRACE(p.name);
        auto registration = registerTables(p.program);
        const std::vector<dbTableDescriptor*>& tables = registration->tables();
        ASSERT_EQ(tables.size(), p.count);
        std::vector<std::string> names;
        for (const dbTableDescriptor* t : tables) {
            names.push_back(t->name);
            SCOPED_TRACE(t->name);
            EXPECT_EQ(describe(t), golden.tables[t->name]);
            // Registration alone attaches no table to a database.
            EXPECT_EQ(t->db, nullptr);
        }
        EXPECT_EQ(names, golden.programs[p.name]);
        std::vector<std::string> listed;
        for (const char* n : tableNames(p.program)) listed.push_back(n);
        EXPECT_EQ(listed, names);
        if (p.program == KestoProgram::client) {
            // These two tables belong to the server only, so the client leaves their descriptors
            // unset.
            EXPECT_EQ(ServerSetup::getTableDescriptor(), nullptr);
            EXPECT_EQ(TivraException::getTableDescriptor(), nullptr);
        }
    }
}

// A registration holds its tables on the chain for as long as it lives. A second registration
// while one is alive throws, and the chain count returns to its earlier value once the first is
// released.
TEST(Schema, OneProgramsTablesAtATime) {
    auto countChain = [] {
        size_t n = 0;
        for (dbTableDescriptor* t = dbTableDescriptor::chain; t != nullptr; t = t->next) n++;
        return n;
    };
    size_t before = countChain();
    {
        auto server = registerTables(KestoProgram::server);
        EXPECT_EQ(countChain(), before + 24);
        EXPECT_THROW(registerTables(KestoProgram::client), std::logic_error);
        EXPECT_NE(ServerSetup::getTableDescriptor(), nullptr);
    }
    EXPECT_EQ(countChain(), before);
    EXPECT_EQ(ServerSetup::getTableDescriptor(), nullptr);
    auto client = registerTables(KestoProgram::client);
    EXPECT_EQ(countChain(), before + 19);
}

}  // namespace
