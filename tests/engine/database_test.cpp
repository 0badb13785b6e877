#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>

using namespace storage_test;

namespace {

TEST(DatabaseOpen, CreatesOpensAndClosesAgain) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    EXPECT_FALSE(db->isOpen());
    ASSERT_TRUE(openTableless(*db, dir.file("a.tiv")));
    EXPECT_TRUE(db->isOpen());
    EXPECT_EQ(db->getUserCount(), 1);
    db->close();
    EXPECT_FALSE(db->isOpen());
    ASSERT_TRUE(openTableless(*db, dir.file("a.tiv")));     // the object opens again
    EXPECT_EQ(db->getUserCount(), 1);
    db->close();
}

TEST(DatabaseOpen, DefaultFileNameIsTheNameWithTiv) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        NoRegisteredTables none;
        dbDatabase db;
        EXPECT_TRUE(db.open("KestoNet"));
        EXPECT_STREQ(db.getFileName(), "KestoNet.tiv");
        db.close();
    }
    EXPECT_EQ(access((dir.path() + "/KestoNet.tiv").c_str(), F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);
}

struct BadFile {
    const char* what;
    std::function<void(std::vector<byte>&)> damage;
    const char* message;
};

// A damaged file fails to open with a clear message, never a crash, and the failed
// open leaves nothing behind that blocks the next open.
TEST(DatabaseOpen, DamagedFilesFailWithAClearMessage) {
    TempDir dir;
    std::string good = dir.file("good.tiv");
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, good));
        db->close();
    }
    const std::vector<byte> original = readFile(good);
    auto setInt = [](std::vector<byte>& f, size_t pos, int4 v) { std::memcpy(&f[pos], &v, 4); };
    const BadFile cases[] = {
        {"root index", [&](auto& f) { setInt(f, 4, 2); },
         "Database file was corrupted: invalid root index\n"},
        {"size differs", [&](auto& f) { setInt(f, 0, 2097152); },
         "Database file was corrupted: file size in header differs from actual file size\n"},
        {"truncated", [&](auto& f) { f.resize(600000); },
         "Database file was corrupted: file size in header differs from actual file size\n"},
        {"index outside", [&](auto& f) { setInt(f, 16, 0x7FFFFFF0); },
         "Database file was corrupted: invalid object index\n"},
        {"used count", [&](auto& f) { setInt(f, 32, 0x10000000); },
         "Database file was corrupted: invalid object index\n"},
        {"tiny", [&](auto& f) { f.resize(100); },
         "Database file was corrupted: invalid file size\n"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<byte> bytes = original;
        c.damage(bytes);
        std::string path = dir.file("bad.tiv");
        writeFile(path, bytes);
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(openTableless(*db, path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FALSE(db->isOpen());
        writeFile(path, original);
        EXPECT_TRUE(openTableless(*db, path));      // nothing stale is left
        db->close();
    }
}

TEST(DatabaseOpen, DirtyFileRecoversButNotReadOnly) {
    TempDir dir;
    std::string path = dir.file("dirty.tiv");
    int rc = runChild([&] {
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        if (!openTableless(*db, path)) return 1;
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "committed");
        db->commit();
        db->startTransaction(dbDatabase::dbExclusiveLock);
        addRaw(*db, "lost");
        _exit(0);   // dies mid-transaction
    });
    ASSERT_EQ(rc, 0);
    {
        std::unique_ptr<dbDatabase> db(newProgramDatabase(dbDatabase::dbReadOnly));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(openTableless(*db, path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Can not open dirty file in read only moode\n");
    }
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(readRaw(*db, 8194), "committed");
    EXPECT_FALSE(db->isLiveRecord(8195));
    db->commit();
    db->close();
}

TEST(DatabaseOpen, MissingFileFailsForReadOnly) {
    TempDir dir;
    std::unique_ptr<dbDatabase> db(newProgramDatabase(dbDatabase::dbReadOnly));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openTableless(*db, dir.file("none.tiv")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create database file\n");
}

}  // namespace
