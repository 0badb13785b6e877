/*
 * Runs the built tivdb tool through the shell to create a server and a client database from their
 * schemas, then compares the tables it lists with the program's registered table names and runs
 * its consistency check on each file. runTool gathers the tool's combined output and exit status,
 * and listedTables picks the table names out of that output. A schema name that is neither must
 * fail with status 2 and leave no file behind. The test is skipped when the tool is not built.
 */
#include "records/registration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string tivdb = std::string(KESTO_BINARY_DIR) + "/tools/tivdb";

int runTool(const std::string& args, const std::string& dir, std::string* out) {
    // The directory and the tool path are single-quoted so that spaces in them survive the shell;
    // stderr is merged into stdout so that an error shows in the assertion message.
    std::string cmd = "cd '" + dir + "' && '" + tivdb + "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    // A child that did not exit normally, for example one killed by a signal, reports 128, which
    // never equals the 0 or 2 the test expects.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// The table names of `tivdb tables`, in the order of the file's definition rows.
std::vector<std::string> listedTables(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A prefix test: only lines that begin with "table " name a table, and indented or other
        // lines are skipped.
        if (line.rfind("table ", 0) == 0) {
            // Drops the six characters of "table "; the first word after them is the name.
            std::istringstream words(line.substr(6));
            std::string name;
            words >> name;
            names.push_back(name);
        }
    }
    return names;
}

TEST(TivdbSchema, CreatesEachProgramsTables) {
    if (access(tivdb.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "tivdb is not built";
    }
    char tmpl[] = "/tmp/kesto-schema-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    struct {
        const char* schema;
        KestoProgram program;
    } cases[] = {{"server", KestoProgram::server}, {"client", KestoProgram::client}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.schema);
        std::string out;
        std::string name = std::string("Schema_") + c.schema;
        ASSERT_EQ(runTool(std::string("create --schema ") + c.schema + " " + name, dir, &out), 0)
            << out;
        out.clear();
        ASSERT_EQ(runTool("tables " + name + ".tiv", dir, &out), 0) << out;
        std::vector<std::string> listed = listedTables(out);
        std::vector<std::string> expected;
        for (const char* t : tableNames(c.program)) expected.push_back(t);
        // Both lists are sorted because the listing follows the file's rows, not the order of
        // tableNames.
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << out;
        out.clear();
        EXPECT_EQ(runTool("check " + name + ".tiv", dir, &out), 0) << out;
    }
    std::string out;
    // "desk" is no known schema, so the tool must refuse it with status 2 and create nothing.
    EXPECT_EQ(runTool("create --schema desk X", dir, &out), 2);
    EXPECT_FALSE(std::filesystem::exists(dir + "/X.tiv"));
    std::filesystem::remove_all(dir);
}

}  // namespace
