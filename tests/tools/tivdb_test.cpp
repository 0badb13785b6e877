#include "engine/engine.h"
#include "engine/record_macros.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string tivdb = std::string(KESTO_BINARY_DIR) + "/tools/tivdb";

struct ToolRun {
    int status;
    std::string out;
};

// Runs tivdb in dir, after the shell commands in `before` (such as a ulimit); `out`
// holds what it wrote to stdout and, unless `stdoutOnly`, to stderr.
ToolRun run(const std::string& args, const std::string& dir = ".", const std::string& before = "",
            bool stdoutOnly = false) {
    std::string cmd = "cd '" + dir + "' && " + before + "'" + tivdb + "' " + args
                      + (stdoutOnly ? " 2>/dev/null" : " 2>&1");
    ToolRun r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return r;
}

class Tivdb : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        if (access(tivdb.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "tivdb is not built";
        }
        char tmpl[] = "/tmp/kesto-tivdb-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::vector<char> bytes(const std::string& file) {
        std::ifstream in(dir + "/" + file, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
    }
    void write(const std::string& file, const std::vector<char>& b) {
        std::ofstream(dir + "/" + file, std::ios::binary).write(b.data(), (std::streamsize)b.size());
    }
};

TEST_F(Tivdb, CreateInfoTablesObjectAndCheckOnANewFile) {
    ASSERT_EQ(run("create Kesto", dir).status, 0);
    EXPECT_EQ(bytes("Kesto.tiv").size(), 1048576u);

    ToolRun info = run("info Kesto.tiv", dir);
    EXPECT_EQ(info.status, 0);
    for (const char* line : {"fileSize=1048576\n", "currentRoot=0\n", "dirty=0\n", "initialized=1\n",
                             "root0.indexOffset=4096\n", "root1.indexOffset=266240\n",
                             "root0.usedIdCount=8194\n", "versionMinor=86\n", "openCount=0\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    }
    ToolRun tables = run("tables Kesto.tiv", dir);
    EXPECT_EQ(tables.status, 0);
    EXPECT_EQ(tables.out, "");
    ToolRun object = run("object Kesto.tiv 1", dir);
    EXPECT_EQ(object.status, 0);
    EXPECT_NE(object.out.find("kind=record\nposition=536576\nsize=985\n"), std::string::npos)
        << object.out;
    EXPECT_NE(object.out.find("Metatable"), std::string::npos);
    ToolRun released = run("object Kesto.tiv 0", dir);
    EXPECT_NE(released.out.find("state=released"), std::string::npos);
    // The header page, both index areas, the Metatable row and two bitmap pages are used.
    ToolRun check = run("check Kesto.tiv", dir);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "checked 0 tables, 0 records, 0 indexes and the free space (511008 of 1048576"
                         " bytes free): consistent\n");
}

// A request for help is no error: every command with what it does, on stdout. A
// command line that is none of the commands is one: the usage on stderr, status 2.
TEST_F(Tivdb, HelpListsEveryCommandOnStdout) {
    for (const char* ask : {"--help", "-h", "help"}) {
        ToolRun help = run(ask, dir, "", true);
        EXPECT_EQ(help.status, 0) << ask;
        for (const char* line : {"\n  create NAME ", "\n  create --schema server|client NAME ",
                                 "\n  info FILE ", "\n  tables FILE ", "\n  object FILE OID ",
                                 "\n  check FILE ", "\n  --help "}) {
            EXPECT_NE(help.out.find(line), std::string::npos) << ask << ": " << line << help.out;
        }
    }
    for (const char* wrong : {"", "bogus", "check", "info a b"}) {
        ToolRun r = run(wrong, dir, "", true);
        EXPECT_EQ(r.status, 2) << wrong;
        EXPECT_EQ(r.out, "") << wrong;
        EXPECT_EQ(run(wrong, dir).out.rfind("usage: tivdb ", 0), 0u) << wrong;
    }
}

TEST_F(Tivdb, CheckFlagsDamageAndNothingCrashesOnGarbage) {
    ASSERT_EQ(run("create Kesto", dir).status, 0);
    std::vector<char> f = bytes("Kesto.tiv");
    // Clear the first bit of the Metatable row in the second bitmap page.
    std::vector<char> cleared = f;
    size_t q = 536576 / 16 - 32768;
    cleared[532480 + q / 8] &= (char)~(1 << (q % 8));
    write("cleared.tiv", cleared);
    ToolRun check = run("check cleared.tiv", dir);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "quantum at 536576 of object 1 is not marked in the bitmap\n");

    std::vector<char> garbage(5000, '\x5a');
    write("garbage.tiv", garbage);
    for (const char* cmd : {"info", "tables", "check"}) {
        ToolRun r = run(std::string(cmd) + " garbage.tiv", dir);
        EXPECT_LT(r.status, 128) << cmd;
        EXPECT_NE(r.status, 0) << cmd;
    }
    ToolRun r = run("object garbage.tiv 1", dir);
    EXPECT_LT(r.status, 128);
    EXPECT_EQ(run("bogus", dir).status, 2);
}

// A read that fails (here: of a directory, which opens but does not read) is said so,
// instead of checking the part read so far as if the file were that short.
TEST_F(Tivdb, AFileThatCannotBeReadIsSaidSo) {
    std::string folder = dir + "/folder.tiv";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || st.st_size == 0) {
        GTEST_SKIP() << "directories report no size here";
    }
    for (const char* cmd : {"info", "check"}) {
        ToolRun r = run(std::string(cmd) + " folder.tiv", dir);
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_NE(r.out.find("tivdb: cannot read folder.tiv: "), std::string::npos) << r.out;
    }
}

TEST_F(Tivdb, CheckAndInfoOnADatabaseAnotherProcessHasOpen) {
    ASSERT_EQ(run("create Kesto", dir).status, 0);
    std::string path = dir + "/Kesto.tiv";
    auto db = std::make_unique<dbDatabase>();
    {
        dbRegistrationScope noTables;
        ASSERT_TRUE(db->open("Kesto", path.c_str()));
    }
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t oid = db->allocateIds(1);
    offs_t pos = db->allocate(32);
    db->setPos(oid, pos);
    ((dbRecord*)(db->baseAddr + pos))->size = 32;
    db->commit();
    ToolRun info = run("info Kesto.tiv", dir);
    EXPECT_NE(info.out.find("openCount=1\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("dirty=1\n"), std::string::npos);
    ToolRun check = run("check Kesto.tiv", dir);
    EXPECT_EQ(check.status, 0) << check.out;
    db->close();
}

struct Teller {
    const char* code;
    int4 branch;
    TYPE_DESCRIPTOR(Teller, FIELD(code), KEY(branch, INDEXED));
};

// A file with the one table Teller, at dir/name.
void makeTellerFile(const std::string& path) {
    dbRegistrationScope tellerOnly;
    auto teller = std::make_unique<dbTableDescriptor>("Teller", nullptr, sizeof(Teller),
                                                      &Teller::describeFields);
    dbDatabase db;
    EXPECT_TRUE(db.open("tables", path.c_str()));
    db.close();
    teller.reset();
}

int4 intAt(const std::vector<char>& f, size_t pos) {
    int4 v;
    std::memcpy(&v, f.data() + pos, 4);
    return v;
}

void setIntAt(std::vector<char>& f, size_t pos, int4 v) { std::memcpy(f.data() + pos, &v, 4); }

// The position of an oid's object in the committed state of a file image.
size_t positionOf(const std::vector<char>& f, oid_t oid) {
    int4 curr = intAt(f, 4);
    size_t index = (size_t)intAt(f, 16 + 24 * (size_t)curr);
    return (size_t)intAt(f, index + 4 * oid) & ~(size_t)7;
}

TEST_F(Tivdb, TablesListsDefinitionRowsWithTheirFields) {
    std::string path = dir + "/tables.tiv";
    makeTellerFile(path);
    ToolRun tables = run("tables tables.tiv", dir);
    EXPECT_EQ(tables.status, 0);
    EXPECT_EQ(tables.out.rfind("table Teller oid=8194 rows=0 fixedSize=24 columns=2 fields=2 first=0 last=0\n"
                               "  code type=7 offset=12 size=8 hash=0 tree=0\n"
                               "  branch type=3 offset=20 size=4 hash=0 tree=", 0), 0u) << tables.out;
    EXPECT_EQ(run("check tables.tiv", dir).status, 0);
}

// Damaged files are read as they are, never through a misaligned or unchecked place:
// field rows at an odd offset of their definition row, and object indexes off the
// 16-byte grid (under -DKESTO_SANITIZE=address,undefined both were reported).
TEST_F(Tivdb, FieldRowsAndIndexesAtOddPlacesAreReadSafely) {
    makeTellerFile(dir + "/odd.tiv");
    std::vector<char> f = bytes("odd.tiv");
    std::vector<char> oddFields = f;
    setIntAt(oddFields, positionOf(f, 8194) + 24, 49);        // the row's fields offset
    write("fields.tiv", oddFields);
    ToolRun tables = run("tables fields.tiv", dir);
    EXPECT_EQ(tables.status, 0) << tables.out;
    EXPECT_EQ(tables.out.rfind("table Teller oid=8194 ", 0), 0u) << tables.out;

    std::vector<char> oddIndex = f;
    setIntAt(oddIndex, 16, intAt(f, 16) + 2);                // root 0's index
    setIntAt(oddIndex, 40, intAt(f, 40) + 2);                // root 1's index
    write("index.tiv", oddIndex);
    ToolRun check = run("check index.tiv", dir);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "Database file was corrupted: invalid object index\n");
}

// A process killed with the file open leaves its monitor segment behind, counting an
// opener; a file that reuses the identity (here: rewritten in place, damaged) is not
// taken for an open one, so check reports the damage once, from the file alone.
TEST_F(Tivdb, ASegmentLeftByAKilledOpenerIsNotTakenForALiveOne) {
    const std::string path = dir + "/left.tiv";
    makeTellerFile(path);
    std::vector<char> f = bytes("left.tiv");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dbRegistrationScope noTables;
        dbDatabase db;
        if (db.open("left", path.c_str())) raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not open the file";

    std::vector<char> damaged = f;
    setIntAt(damaged, 16, intAt(f, 16) + 2);
    setIntAt(damaged, 40, intAt(f, 40) + 2);
    write("left.tiv", damaged);
    ToolRun check = run("check left.tiv", dir);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "Database file was corrupted: invalid object index\n");
    EXPECT_NE(run("info left.tiv", dir).out.find("openCount=0\n"), std::string::npos);
}

// info, tables and object read what they show: on a 1.5 GB file they run in far less
// memory than the file (a whole-file read would need it all).
TEST_F(Tivdb, CommandsThatShowAPartReadOnlyThatPart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#else
    makeTellerFile(dir + "/big.tiv");
    ASSERT_EQ(truncate((dir + "/big.tiv").c_str(), 1536LL << 20), 0);   // sparse
    const std::string limit = "ulimit -v 262144 && ";    // 256 MB of address space
    ToolRun info = run("info big.tiv", dir, limit);
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("realSize=1610612736\n"), std::string::npos) << info.out;
    ToolRun tables = run("tables big.tiv", dir, limit);
    EXPECT_EQ(tables.status, 0) << tables.out;
    EXPECT_EQ(tables.out.rfind("table Teller oid=8194 ", 0), 0u) << tables.out;
    ToolRun object = run("object big.tiv 8194", dir, limit);
    EXPECT_EQ(object.status, 0) << object.out;
    EXPECT_NE(object.out.find("Teller"), std::string::npos) << object.out;
#endif
}

struct Indexed {
    const char* tag;
    int4 key;
    TYPE_DESCRIPTOR(Indexed, KEY(tag, HASHED), KEY(key, INDEXED));
};

}  // namespace

REGISTER_OWNED(Indexed)

namespace {

TEST_F(Tivdb, CheckFollowsEveryHashIndexAndTtreeOfTheTables) {
    std::string path = dir + "/idx.tiv";
    offs_t nodePos = 0;
    {
        dbRegisteredTable<Indexed> table;
        dbDatabase db;
        ASSERT_TRUE(db.open("idx", path.c_str()));
        for (int4 i = 0; i < 500; i++) {
            Indexed row{i % 3 == 0 ? "a" : "b", (i * 7) % 50};
            db.insert(row);
        }
        db.commit();
        db.beginTransaction(dbDatabase::dbSharedLock);
        oid_t rootNode = *(const oid_t*)db.get(Indexed::getTableDescriptor()->find("key")->tTree);
        nodePos = db.getPos(rootNode) & ~dbFlagsMask;
        db.commit();
        db.close();
    }
    ToolRun sound = run("check idx.tiv", dir);
    EXPECT_EQ(sound.status, 0) << sound.out;
    EXPECT_EQ(sound.out.rfind("checked 1 table, 500 records, 2 indexes and the free space (", 0), 0u)
        << sound.out;
    EXPECT_NE(sound.out.find(" bytes free): consistent\n"), std::string::npos) << sound.out;
    std::vector<char> f = bytes("idx.tiv");
    f[nodePos + 8] = 5;            // the root node's balance
    write("idx.tiv", f);
    ToolRun damaged = run("check idx.tiv", dir);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.out.find("T-tree of Indexed.key"), std::string::npos) << damaged.out;
}

}  // namespace
