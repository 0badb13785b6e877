/*
 * Tests opening the application database: the start directory it records, the file it creates as
 * the name plus .tiv in the current directory, and its refusal when the current directory cannot
 * be examined. Each test runs in a fresh directory of its own, made by the fixture.
 */
#include "records/appdb.h"
#include "engine/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs in a fresh directory and goes back afterwards.
class AppDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = fs::current_path();
        // The process id in the name keeps concurrent test processes apart, and remove_all clears
        // anything an earlier run with the same pid left behind.
        dir = fs::path(::testing::TempDir()) / ("appdb_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, because the process is still working inside it.
        fs::current_path(previous);
        dbRemoveMonitorSegments(dir.string());
        fs::remove_all(dir);
    }
    fs::path previous;
    fs::path dir;
};

TEST_F(AppDatabase, OpensNameDotTivInTheCurrentDirectory) {
    tivraDatabase db(dbDatabase::dbAllAccess, appDatabaseInitialSize, appDatabaseExtensionQuantum,
                     appDatabaseInitialIndexSize, appDatabaseSearchThreads);
    ASSERT_TRUE(openProgramDatabase(db, "KestoTest"));
    EXPECT_EQ(db.startDirectory(), fs::current_path().string());
    EXPECT_EQ(db.openedName(), "KestoTest");
    EXPECT_EQ(db.refusal(), "");
    EXPECT_TRUE(fs::exists(dir / "KestoTest.tiv"));
    db.close();
}

TEST_F(AppDatabase, StartDirectorySetBeforehandIsKept) {
    tivraDatabase db(dbDatabase::dbAllAccess, appDatabaseInitialSize, appDatabaseExtensionQuantum,
                     appDatabaseInitialIndexSize, appDatabaseSearchThreads);
    // The path contains a space and is checked byte for byte; the .tiv file is still created in
    // the current directory, not under this path.
    db.setStartDirectory("/srv/kesto client");
    ASSERT_TRUE(db.open("Local"));
    EXPECT_EQ(db.startDirectory(), "/srv/kesto client");
    EXPECT_TRUE(fs::exists(dir / "Local.tiv"));
    db.close();
}

// A start directory that cannot be examined is refused like one on a network file
// system: open returns false, opens nothing and leaves the start directory empty.
TEST_F(AppDatabase, UnusableStartDirectoryOpensNothing) {
    fs::path gone = dir / "gone";
    fs::create_directories(gone);
    fs::current_path(gone);
    // Removing the directory while it is current leaves a working directory that can no longer be
    // examined.
    fs::remove(gone);
    tivraDatabase db(dbDatabase::dbAllAccess, appDatabaseInitialSize, appDatabaseExtensionQuantum,
                     appDatabaseInitialIndexSize, appDatabaseSearchThreads);
    EXPECT_FALSE(openProgramDatabase(db, "KestoTest"));
    EXPECT_NE(db.refusal(), "");
    EXPECT_EQ(db.startDirectory(), "");
    EXPECT_FALSE(db.isOpen());
    // Back in the test directory, an empty listing shows that no file was created.
    fs::current_path(dir);
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
