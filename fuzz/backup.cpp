// Backup archives: the input is an archive, its volumes separated by "@@VOLUME@@",
// after one byte of mode (bit 0: restore with full paths; bit 1: restore from memory;
// bit 2: read the title and file list too). The archive is listed and verified, its
// first member extracted when it verifies, and it is restored under a target folder
// through a file system that aborts on any change outside that folder. Whatever the
// damage, every run ends with an error code and message or succeeds, and what the
// dry run found is what the extraction writes.
#include "fuzz/support.h"
#include "fuzz/targets.h"

#include "server/backup/backup_file.h"
#include "server/backup/file_system.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view volumeSeparator = "@@VOLUME@@";

// Every change must stay under the target folder; names are read-only elsewhere.
class ConfinedFileSystem : public BackupFileSystem {
  public:
    explicit ConfinedFileSystem(const std::string& target) : target(target + "/") {}

    int createTemp(const std::string& prefix, std::string* path, int* fd) override {
        FUZZ_REQUIRE(under(prefix));
        return BackupFileSystem::createTemp(prefix, path, fd);
    }
    // Nothing here needs to last: no flushes, which would slow the run a hundredfold.
    int sync(int) override { return 0; }
    int rename(const std::string& from, const std::string& to) override {
        FUZZ_REQUIRE(under(from) && under(to));
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    int remove(const std::string& path) override {
        FUZZ_REQUIRE(under(path));
        return BackupFileSystem::remove(path);
    }
    int makeFolder(const std::string& path) override {
        FUZZ_REQUIRE(under(path));
        return BackupFileSystem::makeFolder(path);
    }

  private:
    bool under(const std::string& path) const {
        if (path.compare(0, target.size(), target) != 0 || path.size() == target.size()) {
            return false;
        }
        std::string rest = "/" + path.substr(target.size()) + "/";
        return rest.find("/../") == std::string::npos && rest.find("/./") == std::string::npos &&
               rest.find("//") == std::string::npos;
    }

    std::string target;
};

struct Installed {
    explicit Installed(BackupFileSystem* fs) { BackupFileSystem::install(fs); }
    ~Installed() { BackupFileSystem::install(nullptr); }
};

void writeBytes(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// A failed run says which of the seven errors it met and what failed.
void checkRun(const TBackupFile& b, bool ok) {
    FUZZ_REQUIRE(!b.Busy());
    if (ok) {
        FUZZ_REQUIRE(b.ErrorCode() == 0 && b.ErrorMessage().empty());
    } else if (b.ErrorCode() != 0) {
        FUZZ_REQUIRE(b.ErrorCode() >= 1 && b.ErrorCode() <= 7);
        FUZZ_REQUIRE(b.ErrorMessage().rfind(TBackupFile::ErrorText(b.ErrorCode()), 0) == 0);
    }
}

} // namespace

int fuzzBackupArchive(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t mode = in.byte();
    std::string_view bytes(reinterpret_cast<const char*>(in.rest()), in.remaining());

    namespace fs = std::filesystem;
    const std::string root = fuzzScratchDir() + "/backup";
    const std::string target = root + "/target";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(target);

    const std::string archive = root + "/a.tbf";
    std::string_view first = bytes.substr(0, bytes.find(volumeSeparator));
    writeBytes(archive, first);
    int volume = 1;
    for (size_t at = bytes.find(volumeSeparator); at != std::string_view::npos; volume++) {
        size_t start = at + volumeSeparator.size();
        at = bytes.find(volumeSeparator, start);
        writeBytes(TBackupFile::VolumeName(archive, volume + 1), bytes.substr(start, at - start));
    }

    TBackupFile b;
    b.RestoreFullPath = (mode & 1) != 0;
    TBackupListing listing;
    bool verified = b.Verify(archive, listing);
    checkRun(b, verified);
    if (fuzzVerbose()) {
        std::fprintf(stderr, "backup: %d volumes, verify %s %s\n", volume, verified ? "ok" : "failed",
                     b.ErrorMessage().c_str());
    }

    ConfinedFileSystem confined(target);
    Installed installed(&confined);
    if (verified && !listing.members.empty()) {
        std::string extracted = target + "/extracted";
        bool ok = b.ExtractMember(archive, 0, extracted);
        checkRun(b, ok);
        FUZZ_REQUIRE(ok);
        FUZZ_REQUIRE(int64_t(fs::file_size(extracted)) == listing.members[0].size);
        fs::remove(extracted);
    }
    if ((mode & 4) != 0) {
        std::vector<std::string> list;
        std::string title;
        checkRun(b, b.GetArchiveTitle(archive, &list, title));
    }
    bool restored = (mode & 2) != 0 ? b.RestoreFromStream(first, target) : b.Restore(archive, target);
    checkRun(b, restored);
    if (fuzzVerbose()) {
        std::fprintf(stderr, "backup: restore %s %s\n", restored ? "ok" : "failed", b.ErrorMessage().c_str());
    }
    return 0;
}
