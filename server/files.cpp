/*
 * Gives the server read access to the files it sends and places the files it keeps. ServedFile
 * owns a read-only descriptor; FileDownload puts a head of the size and name before the file's
 * bytes and hands both out in pieces through next; readWholeFile loads a file in one go. Paths of
 * pictures and backup archives are derived from the database's directory, a record's oid and the
 * backup settings. One process-wide gate counts the automatic archives being written, and
 * waitForAutomaticArchive blocks until that count is zero.
 */
#include "server/files.h"

#include "records/appdb.h"
#include "records/gbk.h"
#include "server/backup/file_system.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// Without waiting: a FIFO put under a served name would block the open until a writer
// came. The reads of a regular file are not affected.
ServedFile::ServedFile(const std::string& path)
    : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}

ServedFile::~ServedFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

int4 ServedFile::size(int4 limit) const {
    struct stat info;
    // fstat on the open descriptor checks the same file that will be read, even if the path is
    // replaced meanwhile.
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > limit) {
        return -1;
    }
    return (int4)info.st_size;
}

ssize_t ServedFile::read(void* buffer, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, n);
        // Only an interrupted read is retried; data, end of file (0) and other errors go back to
        // the caller.
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

FileDownload::FileDownload(const std::string& path, const std::string& name) : file(path) {
    int4 size = file.size();
    // A failed size of -1 goes out as 0, so the peer gets the size 0 with no name. The bytes go
    // lowest first: 300 is sent as 2C 01 00 00.
    nat4 encoded = (nat4)std::max<int4>(size, 0);
    for (int i = 0; i < 4; i++) {
        head += (char)(nat1)(encoded >> (8 * i));
    }
    if (size >= 0) {
        // One byte past the size copies the NUL that c_str ends with.
        head.append(name.c_str(), name.size() + 1);
        fileLeft = (nat8)size;
    }
    totalBytes = head.size() + fileLeft;
}

size_t FileDownload::next(char* buffer, size_t n) {
    // A small `n` spreads the head over several calls before any file byte goes out.
    if (headSent < head.size()) {
        size_t part = std::min(n, head.size() - headSent);
        std::memcpy(buffer, head.data() + headSent, part);
        headSent += part;
        return part;
    }
    if (fileLeft == 0 || n == 0) {
        return 0;
    }
    ssize_t got = file.read(buffer, (size_t)std::min<nat8>(n, fileLeft));
    // A read of 0 here means the file ended before fileLeft reached zero.
    if (got <= 0) {
        throw std::runtime_error("the download's file could not be read whole");
    }
    fileLeft -= (nat8)got;
    return (size_t)got;
}

bool readWholeFile(const std::string& path, int4 limit, std::string& bytes) {
    ServedFile file(path);
    int4 size = file.size(limit);
    if (size < 0) {
        return false;
    }
    bytes.resize((size_t)size);
    // read may return fewer bytes than asked, so the loop reads until the buffer is full.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t got = file.read(bytes.data() + done, bytes.size() - done);
        if (got <= 0) {
            return false;
        }
        done += (size_t)got;
    }
    return true;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string photoFolder() {
    return joinPath(appDatabase.startDirectory(), "photo");
}

std::string photoPath(oid_t picture) {
    return joinPath(photoFolder(), std::to_string(picture) + ".jpg");
}

void writePhoto(oid_t picture, const char* bytes, size_t length) {
    std::string path = photoPath(picture);
    // Each step runs only if the one before succeeded, and the first error code is the one thrown.
    int error = BackupFileSystem::current()->makeFolder(photoFolder());
    PlacedFile file;
    if (error == 0) {
        error = file.create(path);
    }
    if (error == 0) {
        error = file.write(bytes, length);
    }
    if (error == 0) {
        error = file.flush();
    }
    if (error == 0) {
        error = file.place();
    }
    if (error != 0) {
        throw PictureNotStored(error, std::generic_category(), "cannot write the picture " + path);
    }
}

bool removePhoto(oid_t picture) {
    int error = BackupFileSystem::current()->remove(photoPath(picture));
    // ENOENT counts as success, so removing a picture twice is not an error.
    return error == 0 || error == ENOENT;
}

int newestBackupSlot(const BackupRecord& settings) {
    // With lastBackup 3 the slot is 2. With lastBackup 0 and totalBackup 5 it is 4. With both 0 it
    // is -1.
    int slot = settings.lastBackup > 0 ? settings.lastBackup - 1 : settings.totalBackup - 1;
    return slot >= 0 ? slot : -1;
}

std::string backupArchiveName(int slot) {
    return appDatabase.openedName() + std::to_string(slot) + ".tbf";
}

// The setting is stored as GBK like every text of the database; file names are UTF-8.
std::string backupArchivePath(const BackupRecord& settings, int slot) {
    const char* path = settings.path != nullptr ? settings.path : "";
    // Blankness is checked on the stored GBK text, and only a non-blank path is converted to
    // UTF-8.
    std::string folder = trimmedPath(path).empty() ? appDatabase.startDirectory() : fromGbk(path);
    return joinPath(folder, backupArchiveName(slot));
}

namespace {

struct ArchiveGate {
    std::mutex mutex;
    std::condition_variable done;
    // The number of AutomaticArchiveWriting objects alive now.
    int writing = 0;
    int waiters = 0;
};

ArchiveGate& archiveGate() {
    // A function-local static is built once, on first use, even when threads race to it.
    static ArchiveGate gate;
    return gate;
}

}  // namespace

AutomaticArchiveWriting::AutomaticArchiveWriting() {
    std::lock_guard<std::mutex> hold(archiveGate().mutex);
    archiveGate().writing++;
}

AutomaticArchiveWriting::~AutomaticArchiveWriting() {
    ArchiveGate& gate = archiveGate();
    {
        std::lock_guard<std::mutex> hold(gate.mutex);
        gate.writing--;
    }
    // The notify comes after the mutex is released, and all waiters are woken. Each waiter
    // rechecks the count under the mutex, so it goes back to waiting if another writer has
    // started.
    gate.done.notify_all();
}

void waitForAutomaticArchive() {
    ArchiveGate& gate = archiveGate();
    std::unique_lock<std::mutex> hold(gate.mutex);
    gate.waiters++;
    // The predicate covers spurious wakeups. With two writers overlapping, the wait lasts until
    // both have ended.
    gate.done.wait(hold, [&] { return gate.writing == 0; });
    gate.waiters--;
}

int automaticArchiveWaiters() {
    std::lock_guard<std::mutex> hold(archiveGate().mutex);
    return archiveGate().waiters;
}
