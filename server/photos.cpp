/*
 * Keeps customer pictures as files named by oid under the photo folder. writePhoto writes into a
 * unique temporary file beside the target, flushes and closes it, renames it over the final path
 * and then syncs the folder. A failed write, flush, close or rename unlinks the temporary file
 * before throwing std::system_error with the first errno seen.
 */
#include "server/photos.h"

#include "records/appdb.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

std::string photoFolder() {
    const std::string& start = appDatabase.startDirectory();
    // An empty start directory yields the relative path "photo", resolved against the process's
    // working directory.
    return start.empty() ? std::string("photo") : start + "/photo";
}

std::string photoPath(oid_t picture) {
    return photoFolder() + "/" + std::to_string(picture) + ".jpg";
}

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Writes all bytes, going on after interrupted or partial writes; 0 or an errno value.
int writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += written;
        length -= (size_t)written;
    }
    return 0;
}

// Makes the rename itself durable.
void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

void writePhoto(oid_t picture, const char* bytes, size_t length) {
    std::string folder = photoFolder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(errno, "cannot make the photo folder " + folder);
    }
    std::string path = photoPath(picture);
    // For picture 42 the pattern ends in "/.42.jpg.XXXXXX"; mkostemp overwrites the six X
    // characters in place, so the name is copied into a writable, null-terminated buffer.
    std::string pattern = folder + "/." + std::to_string(picture) + ".jpg.XXXXXX";
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back('\0');
    // mkostemp creates the file 0600.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(errno, "cannot write the photo " + path);
    }
    int error = writeAll(fd, bytes, length);
    // Each later step runs only while error is still 0, so the first failure's errno is the one
    // reported.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.data(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.data());
        fail(error, "cannot write the photo " + path);
    }
    syncFolder(folder);
}

bool removePhoto(oid_t picture) {
    return ::unlink(photoPath(picture).c_str()) == 0 || errno == ENOENT;
}
