#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace storage_test;

namespace {

TEST(OsLayer, ByteLocksBelongToTheirOpenFileDescription) {
    TempDir dir;
    std::string path = dir.file("locks");
    dbOsEnv* env = dbOsEnv::current();
    int a = -1, b = -1;
    ASSERT_EQ(env->openFile(path.c_str(), true, true, &a), 0);
    ASSERT_EQ(env->openFile(path.c_str(), true, false, &b), 0);
    EXPECT_EQ(env->lockByte(a, 1000, dbOsEnv::Exclusive, false), 0);
    EXPECT_FALSE(env->isByteLocked(a, 1000));      // its own lock never conflicts
    EXPECT_TRUE(env->isByteLocked(b, 1000));       // another description sees it
    EXPECT_NE(env->lockByte(b, 1000, dbOsEnv::Shared, false), 0);
    env->closeFile(a);                             // dropped with the descriptor
    EXPECT_FALSE(env->isByteLocked(b, 1000));
    EXPECT_EQ(env->lockByte(b, 1000, dbOsEnv::Exclusive, false), 0);
    env->closeFile(b);
}

TEST(OsLayer, MappingGrowsInPlace) {
    TempDir dir;
    dbMappedFile f;
    ASSERT_EQ(f.open(dir.file("map").c_str(), true, true), 0);
    ASSERT_EQ(f.map(1 << 20), 0);
    byte* base = f.base;
    base[100] = 42;
    f.markWritten(100, 1);
    ASSERT_EQ(f.extend(4 << 20), 0);
    EXPECT_EQ(f.base, base);
    EXPECT_EQ(f.base[100], 42);          // a change not yet published survives the growth
    f.base[(4 << 20) - 1] = 7;
    f.markWritten((4 << 20) - 1, 1);
    EXPECT_EQ(f.realSize(), (nat8)(4 << 20));
    EXPECT_EQ(f.flush(), 0);
    byte seen[2] = {};
    EXPECT_EQ(pread(f.fd, &seen[0], 1, 100), 1);
    EXPECT_EQ(pread(f.fd, &seen[1], 1, (4 << 20) - 1), 1);
    EXPECT_EQ(seen[0], 42);
    EXPECT_EQ(seen[1], 7);
    EXPECT_NE(f.extend((size_t)dbMaxFileSize + 4096), 0);    // never past the cap
}

// Growth writes the new part of the file: allocated but unwritten blocks would make
// later commits' writes there change the file's extent tree at every flush.
TEST(OsLayer, GrowthLeavesNoUnwrittenBlocks) {
    TempDir dir;
    dbOsEnv* env = dbOsEnv::current();
    int fd = -1;
    ASSERT_EQ(env->openFile(dir.file("grow").c_str(), true, true, &fd), 0);
    ASSERT_EQ(env->growFile(fd, 0, 6000), 0);
    ASSERT_EQ(pwrite(fd, "x", 1, 5999), 1);
    ASSERT_EQ(env->growFile(fd, 6000, 1 << 20), 0);    // from inside a page
    nat8 size = 0;
    ASSERT_EQ(env->fileSize(fd, &size), 0);
    EXPECT_EQ(size, (nat8)(1 << 20));
    std::vector<byte> bytes(1 << 20);
    ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    EXPECT_EQ(bytes[5999], 'x');
    bytes[5999] = 0;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), (std::ptrdiff_t)bytes.size());

    constexpr unsigned maxExtents = 64;
    std::vector<nat8> buffer((sizeof(fiemap) + maxExtents * sizeof(fiemap_extent)) / sizeof(nat8) + 1, 0);
    fiemap* map = (fiemap*)buffer.data();
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = maxExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) == 0) {    // tmpfs and the like cannot tell
        for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
            EXPECT_EQ(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN, 0u) << "extent " << i;
        }
    }
    env->closeFile(fd);
}

// The mapping is private: a change is the writer's own until it is published, then
// every other mapping of the file shows it. The writer keeps its copy of the page until
// it drops its own pages, after which a change of the file by somebody else shows.
TEST(OsLayer, ChangesReachOtherMappingsOnlyWhenPublished) {
    TempDir dir;
    std::string path = dir.file("map");
    dbMappedFile writer, reader;
    ASSERT_EQ(writer.open(path.c_str(), true, true), 0);
    ASSERT_EQ(writer.map(1 << 20), 0);
    ASSERT_EQ(reader.open(path.c_str(), false, false), 0);
    ASSERT_EQ(reader.map(1 << 20), 0);
    writer.base[5000] = 1;
    writer.base[9000] = 2;
    writer.markWritten(5000, 1);
    writer.markWritten(9000, 1);
    EXPECT_EQ(reader.base[5000], 0);
    EXPECT_EQ(writer.publish(8192, 1 << 20), 0);      // only the page of 9000
    EXPECT_EQ(reader.base[5000], 0);
    EXPECT_EQ(reader.base[9000], 2);
    EXPECT_EQ(writer.publish(0, 1 << 20), 0);
    EXPECT_EQ(reader.base[5000], 1);
    byte three = 3;
    ASSERT_EQ(pwrite(reader.fd, &three, 1, 9000), 1);
    EXPECT_EQ(writer.base[9000], 2);
    writer.dropOwnPages();
    EXPECT_EQ(writer.base[9000], 3);
    EXPECT_EQ(writer.base[5000], 1);
}

// A process that dies inside the monitor's critical section leaves it usable.
TEST(OsLayerProcess, MonitorSurvivesAHolderDyingInsideIt) {
    TempDir dir;
    std::string path = dir.file("robust.tiv");
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    int rc = runChild([&] {
        std::unique_ptr<dbDatabase> child(newProgramDatabase());
        if (!openTableless(*child, path)) return 3;
        child->shared->enter();
        child->monitor()->readerCount += 5;    // a half-done update
        _exit(0);
    });
    EXPECT_EQ(rc, 0);
    db->startTransaction(dbDatabase::dbExclusiveLock);     // would wait for 5 readers
    EXPECT_EQ(db->monitor()->readerCount, 0);
    addRaw(*db, "after the crash");
    db->commit();
    EXPECT_EQ(db->getUserCount(), 1);
    db->close();
}

// A process that ends without closing its database leaves the monitor segment
// behind; cleaning up the temporary folder removes it.
TEST(OsLayerProcess, TemporaryFolderTakesItsMonitorSegmentsAlong) {
    std::string segment;
    ino_t left = 0;
    {
        TempDir dir;
        std::string path = dir.file("left.tiv");
        int rc = runChild([&] {
            std::unique_ptr<dbDatabase> child(newProgramDatabase());
            if (!openTableless(*child, path)) return 3;
            _exit(0);
        });
        ASSERT_EQ(rc, 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        segment = "/dev/shm" + dbMonitorSegmentName((nat8)st.st_dev, (nat8)st.st_ino);
        ASSERT_EQ(stat(segment.c_str(), &st), 0);
        left = st.st_ino;
    }
    // Gone; or, where another process has since made a file that the file system gave
    // the same identity (the same test run side by side), a segment of its own.
    struct stat st;
    EXPECT_TRUE(stat(segment.c_str(), &st) != 0 || st.st_ino != left);
}

// Two databases with one name in different folders share nothing.
TEST(OsLayer, MonitorIsKeyedByFileIdentityNotName) {
    TempDir a, b;
    std::unique_ptr<dbDatabase> first(newProgramDatabase()), second(newProgramDatabase());
    ASSERT_TRUE(openTableless(*first, a.file("KestoNet.tiv")));
    ASSERT_TRUE(openTableless(*second, b.file("KestoNet.tiv")));
    EXPECT_EQ(first->getUserCount(), 1);
    EXPECT_EQ(second->getUserCount(), 1);
    first->startTransaction(dbDatabase::dbExclusiveLock);
    second->startTransaction(dbDatabase::dbExclusiveLock);   // does not wait
    first->commit();
    second->commit();
}

}  // namespace
