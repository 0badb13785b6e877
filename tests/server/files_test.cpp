/*
 * Tests the picture files. photoPath places a picture as <oid>.jpg in the photo folder under the
 * database folder. writePhoto replaces the picture whole with mode 0600 and leaves the folder's
 * mode as it was, and removePhoto reports true even when nothing is there. FailingFileSystem fails
 * the write, sync or rename step through the installed BackupFileSystem. Each failure must throw
 * and leave the old picture as the folder's only entry.
 */
#include "support/server_support.h"

#include "server/backup/file_system.h"
#include "server/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>

namespace {

using namespace server_test;
namespace fs = std::filesystem;

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission, setuid, setgid and sticky bits, and gives 0 when stat fails, which neither
// mode checked here equals.
mode_t modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

size_t entriesIn(const std::string& folder) {
    return (size_t)std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

TEST(Photos, APictureIsReplacedWholeAndRemoved) {
    TestDatabase db;
    EXPECT_EQ(photoPath(8279), db.folder() + "/photo/8279.jpg");
    // A folder the operator made keeps its mode.
    ASSERT_EQ(mkdir(photoFolder().c_str(), 0750), 0);
    // chmod sets the mode exactly, since the mode given to mkdir is reduced by the process umask.
    ASSERT_EQ(chmod(photoFolder().c_str(), 0750), 0);

    writePhoto(8279, "first picture", 13);
    writePhoto(8279, "second", 6);
    EXPECT_EQ(fileText(photoPath(8279)), "second");
    EXPECT_EQ(modeOf(photoPath(8279)), 0600u);
    EXPECT_EQ(modeOf(photoFolder()), 0750u);
    // A single entry shows that the second write replaced the file rather than leaving another one
    // beside it.
    EXPECT_EQ(entriesIn(photoFolder()), 1u);

    EXPECT_TRUE(removePhoto(8279));
    EXPECT_FALSE(fs::exists(photoPath(8279)));
    EXPECT_TRUE(removePhoto(8279));   // nothing left to remove
}

// Fails one step of writing a file.
class FailingFileSystem : public BackupFileSystem {
  public:
    enum Step { atWrite, atSync, atRename } failing;
    // Installs itself when built and uninstalls itself when destroyed, so each failure lasts only
    // one round of the loop in the test below.
    explicit FailingFileSystem(Step step) : failing(step) { install(this); }
    ~FailingFileSystem() override { install(nullptr); }

    // Returns an errno value instead of calling the base class when this is the failing step; the
    // other steps go on to the base class.
    int write(int fd, const void* data, size_t size) override {
        return failing == atWrite ? ENOSPC : BackupFileSystem::write(fd, data, size);
    }
    int sync(int fd) override { return failing == atSync ? EIO : BackupFileSystem::sync(fd); }
    int rename(const std::string& from, const std::string& to) override {
        return failing == atRename ? EIO : BackupFileSystem::rename(from, to);
    }
};

TEST(Photos, APictureThatCannotBeWrittenWholeLeavesTheOldOne) {
    TestDatabase db;
    writePhoto(12, "old", 3);
    for (FailingFileSystem::Step step : {FailingFileSystem::atWrite, FailingFileSystem::atSync, FailingFileSystem::atRename}) {
        SCOPED_TRACE(step);
        FailingFileSystem failing(step);
        EXPECT_THROW(writePhoto(12, "new picture", 11), std::system_error);
        EXPECT_EQ(fileText(photoPath(12)), "old");
        EXPECT_EQ(entriesIn(photoFolder()), 1u);   // no temporary file left
    }
}

}  // namespace
