/*
 * Implements BackupFileSystem on POSIX calls, each returning 0 or the errno of the call that
 * failed. PlacedFile writes through the installed file system into an exclusively created file
 * named after its target, and renames that file over the target when it is placed. current()
 * returns the installed instance, or a static default when none is installed, so tests replace the
 * whole layer with install. folderOf and trimmedPath are the path helpers used by the callers.
 */
#include "server/backup/file_system.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

int BackupFileSystem::info(const std::string& path, FileInfo* out) {
    *out = FileInfo();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // A missing name, or a missing folder in the path, is no error: 0 with exists false.
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    }
    out->exists = true;
    if (S_ISLNK(st.st_mode)) {
        out->symlink = true;
        // After a link, stat describes its target, so device and inode are the target's and a link
        // and its file count as one.
        if (stat(path.c_str(), &st) != 0) {
            return 0;       // a dangling link: exists, but neither file nor folder
        }
    }
    out->regular = S_ISREG(st.st_mode);
    out->directory = S_ISDIR(st.st_mode);
    out->size = st.st_size;
    out->modified = st.st_mtime;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    return 0;
}

int BackupFileSystem::listFolder(const std::string& folder, std::vector<std::string>* names) {
    names->clear();
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        return errno;
    }
    // readdir returns null both at the end and on an error; only an errno set during the loop
    // tells the two apart.
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names->push_back(name);
        }
    }
    int err = errno;
    closedir(dir);
    return err;
}

int BackupFileSystem::openRead(const std::string& path, int* fd) {
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) {
        return errno;
    }
    *fd = f;
    return 0;
}

int BackupFileSystem::read(int fd, void* buffer, size_t size, size_t* got) {
    ssize_t n;
    // A read interrupted by a signal is retried; a short read is returned as it is.
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    *got = size_t(n);
    return 0;
}

int BackupFileSystem::createTemp(const std::string& prefix, std::string* path, int* fd) {
    std::string name = prefix + "XXXXXX";
    int f = mkostemp(name.data(), O_CLOEXEC);     // mode 0600
    if (f < 0) {
        return errno;
    }
    *path = name;
    *fd = f;
    return 0;
}

int BackupFileSystem::write(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    // Loops over partial writes until every byte is out, retrying on EINTR.
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        p += n;
        size -= size_t(n);
    }
    return 0;
}

int BackupFileSystem::sync(int fd) { return fsync(fd) == 0 ? 0 : errno; }

int BackupFileSystem::setModified(int fd, int64_t time) {
    struct timespec times[2];
    // UTIME_OMIT leaves the access time unchanged; only the modification time is set, in whole
    // seconds.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(time);
    times[1].tv_nsec = 0;
    return futimens(fd, times) == 0 ? 0 : errno;
}

int BackupFileSystem::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int BackupFileSystem::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    // The folder is synced so that the new entry is durable; if that fails, the error is returned
    // although the rename has already happened.
    int dir = ::open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return errno;
    }
    int err = fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    return err;
}

int BackupFileSystem::remove(const std::string& path) {
    return unlink(path.c_str()) == 0 ? 0 : errno;
}

int BackupFileSystem::makeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        return 0;
    }
    int err = errno;
    struct stat st;
    // EEXIST counts as success only when the name is a folder; a file in its place returns EEXIST.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return 0;
    }
    return err;
}

int BackupFileSystem::freeSpace(const std::string& path, int64_t* bytes) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0) {
        return errno;
    }
    *bytes = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    return 0;
}

std::string BackupFileSystem::tempFolder() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    // folder cannot be empty here, because an empty TMPDIR falls back to /tmp, so back() is valid.
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

namespace {
BackupFileSystem defaultFileSystem;
BackupFileSystem* installed = nullptr;
} // namespace

BackupFileSystem* BackupFileSystem::current() {
    return installed != nullptr ? installed : &defaultFileSystem;
}

void BackupFileSystem::install(BackupFileSystem* fileSystem) { installed = fileSystem; }

int PlacedFile::create(const std::string& path) {
    // Drops any unfinished temporary file from an earlier create before starting a new one.
    discard();
    finalPath = path;
    // The temporary name is path + "." + six random characters in the same folder, so the later
    // rename stays within one file system.
    return BackupFileSystem::current()->createTemp(path + ".", &tempPath, &fd);
}

int PlacedFile::write(const void* data, size_t size) { return BackupFileSystem::current()->write(fd, data, size); }

int PlacedFile::flush() { return BackupFileSystem::current()->sync(fd); }

int PlacedFile::place(int64_t modified) {
    BackupFileSystem* fs = BackupFileSystem::current();
    if (modified >= 0) {
        // The result of setModified is ignored.
        fs->setModified(fd, modified);      // a file without its date is still whole
    }
    int err = fs->close(fd);
    fd = -1;
    if (err == 0) {
        err = fs->rename(tempPath, finalPath);
    }
    // After a failed close or rename tempPath stays set, so discard() removes the temporary file;
    // fd is already -1.
    if (err == 0) {
        tempPath.clear();
    }
    return err;
}

void PlacedFile::discard() {
    BackupFileSystem* fs = BackupFileSystem::current();
    if (fd >= 0) {
        fs->close(fd);
        fd = -1;
    }
    if (!tempPath.empty()) {
        fs->remove(tempPath);
        tempPath.clear();
    }
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "a/b" gives "a", "/a" gives "/", "a" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string trimmedPath(std::string_view s) {
    size_t start = 0;
    size_t end = s.size();
    // Bytes up to and including space, tabs and newlines among them, are trimmed; comparing as
    // unsigned keeps UTF-8 bytes above 127.
    while (start < end && (unsigned char)s[start] <= ' ') {
        start++;
    }
    while (end > start && (unsigned char)s[end - 1] <= ' ') {
        end--;
    }
    return std::string(s.substr(start, end - start));
}
