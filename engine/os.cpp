#include "engine/os.h"
#include "engine/file.h"
#include "engine/exception.h"
#include "engine/read_faults.h"
#include "engine/sync.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

// ---------------------------------------------------------------------------
// Default environment: the real system calls.
// ---------------------------------------------------------------------------

int dbOsEnv::openFile(const char* path, bool writable, bool create, int* fd) {
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (create) {
        flags |= O_CREAT;
    }
    // Database files hold customer data: readable by their owner only.
    int f = ::open(path, flags, 0600);
    if (f < 0) {
        return errno;
    }
    *fd = f;
    return 0;
}

void dbOsEnv::closeFile(int fd) { ::close(fd); }

int dbOsEnv::fileSize(int fd, nat8* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    *size = (nat8)st.st_size;
    return 0;
}

int dbOsEnv::fileIdentity(int fd, nat8* device, nat8* inode) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    *device = (nat8)st.st_dev;
    *inode = (nat8)st.st_ino;
    return 0;
}

int dbOsEnv::growFile(int fd, nat8 oldSize, nat8 newSize) {
    if (newSize <= oldSize) {
        return 0;
    }
    int rc = posix_fallocate(fd, (off_t)oldSize, (off_t)(newSize - oldSize));
    if (rc == EOPNOTSUPP || rc == ENOSYS) {
        // File systems without allocation support: extend with a hole.
        rc = ftruncate(fd, (off_t)newSize) == 0 ? 0 : errno;
    }
    if (rc != 0) {
        return rc;
    }
    // The blocks that posix_fallocate reserves are unwritten: the first write of each
    // page changes the file's extent tree, and every fdatasync after such a write waits
    // for that metadata besides the data (on ext4 two more synchronous writes, for most
    // commits while they fill the new space). Zeros written now cost one sequential
    // write at the next flush. A page a call, so that the page cache holds single-page
    // folios here too (see publish).
    static const byte zeros[dbPageSize] = {};
    for (nat8 at = oldSize; at < newSize;) {
        size_t n = (size_t)std::min<nat8>(dbPageSize - at % dbPageSize, newSize - at);
        ssize_t done = pwrite(fd, zeros, n, (off_t)at);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return done < 0 ? errno : EIO;
        }
        at += (nat8)done;
    }
    return 0;
}

int dbOsEnv::touchFile(int fd) { return futimens(fd, nullptr) == 0 ? 0 : errno; }

void* dbOsEnv::reserve(size_t size) {
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void dbOsEnv::release(void* addr, size_t size) { munmap(addr, size); }

int dbOsEnv::mapFile(void* addr, size_t size, int fd, nat8 offset, bool writable) {
    // Private: writing a page of a shared file mapping makes the kernel write-protect
    // it again at every flush (a TLB shootdown across the CPUs, costly above all in a
    // virtual machine) and fault at the next write. A private page is the writer's own
    // until the engine writes it to the file, which costs a copy.
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void* p = mmap(addr, size, prot, MAP_PRIVATE | MAP_FIXED, fd, (off_t)offset);
    if (p == MAP_FAILED) {
        return errno;
    }
    // A flush writes every dirty page back whole as the page cache holds it, and the
    // cache reads a mapping ahead into folios of up to hundreds of KiB: one changed
    // page would then cost the write of the whole folio. Without read-ahead every page
    // is cached on its own, so a commit writes only the pages it changed (cacheFile
    // reads the file in beforehand, so that reads do not go a page at a time). A hint:
    // the mapping works the same without it.
    madvise(p, size, MADV_RANDOM);
    return 0;
}

void dbOsEnv::cacheFile(int fd, nat8 size, bool dropFirst) {
    if (dropFirst) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    // Reads through a descriptor advised of random access read what they ask for and
    // no more, into folios of one page each.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    constexpr size_t chunk = 1 << 20;
    std::vector<byte> buffer(chunk);
    for (nat8 pos = 0; pos < size;) {
        ssize_t n = pread(fd, buffer.data(), (size_t)std::min<nat8>(chunk, size - pos), (off_t)pos);
        if (n <= 0) {
            break;
        }
        pos += (nat8)n;
    }
}

int dbOsEnv::protect(void* addr, size_t size, bool writable) {
    return mprotect(addr, size, PROT_READ | (writable ? PROT_WRITE : 0)) == 0 ? 0 : errno;
}

int dbOsEnv::writeAt(int fd, const void* data, size_t size, nat8 offset) {
    const byte* p = (const byte*)data;
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, (off_t)offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        p += n;
        size -= (size_t)n;
        offset += (nat8)n;
    }
    return 0;
}

int dbOsEnv::dropPrivatePages(void* addr, size_t size) {
    if (madvise(addr, size, MADV_DONTNEED) != 0) {
        return errno;
    }
    // The pages were mapped before: mapped again at once, in one call, rather than
    // through a fault each at the next reads. Only a hint (Linux 5.14 and later).
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
    madvise(addr, size, MADV_POPULATE_READ);
    return 0;
}

int dbOsEnv::flush(int fd, void*, size_t, size_t) {
    // The engine wrote everything to the file beforehand (the mapping is private, so
    // nothing is left in it for msync to write back).
    return fdatasync(fd) == 0 ? 0 : errno;
}

int dbOsEnv::lockByte(int fd, nat8 byte, LockType type, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type == Exclusive ? F_WRLCK : type == Shared ? F_RDLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)byte;
    fl.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

bool dbOsEnv::isByteLocked(int fd, nat8 byte) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        return true;    // cannot tell: presume alive
    }
    return fl.l_type != F_UNLCK;
}

void* dbOsEnv::openSharedMemory(const char* name, size_t size, bool create, int* err) {
    int fd = shm_open(name, create ? (O_RDWR | O_CREAT | O_EXCL) : O_RDWR, 0600);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    if (create && ftruncate(fd, (off_t)size) != 0) {
        *err = errno;
        ::close(fd);
        shm_unlink(name);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (size_t)st.st_size < size) {
        *err = EINVAL;
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *err = errno;
        return nullptr;
    }
    return p;
}

const void* dbOsEnv::viewSharedMemory(const char* name, size_t size, int* err) {
    int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (size_t)st.st_size < size) {
        *err = EINVAL;
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *err = errno;
        return nullptr;
    }
    return p;
}

void dbOsEnv::closeSharedMemory(void* addr, size_t size) { munmap(addr, size); }

void dbOsEnv::removeSharedMemory(const char* name) { shm_unlink(name); }

nat8 dbOsEnv::monotonicMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (nat8)ts.tv_sec * 1000 + (nat8)ts.tv_nsec / 1000000;
}

int dbOsEnv::processId() { return (int)getpid(); }

void dbOsEnv::crashPoint(const char*) {}

static dbOsEnv defaultEnv;
static std::atomic<dbOsEnv*> installedEnv{&defaultEnv};

dbOsEnv* dbOsEnv::current() { return installedEnv.load(std::memory_order_acquire); }

void dbOsEnv::install(dbOsEnv* env) {
    installedEnv.store(env != nullptr ? env : &defaultEnv, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// dbMappedFile
// ---------------------------------------------------------------------------

int dbMappedFile::open(const char* path, bool wantWrite, bool create) {
    close();
    dbOsEnv* env = dbOsEnv::current();
    // The descriptor is opened for writing whenever the file allows it, even for a
    // read-only database: exclusive byte locks need a writable descriptor.
    int rc = env->openFile(path, true, create, &fd);
    if (rc != 0 && !wantWrite && !create && (rc == EACCES || rc == EROFS)) {
        rc = env->openFile(path, false, false, &fd);
    }
    if (rc != 0) {
        fd = -1;
        return rc;
    }
    writable = wantWrite;
    filePath = path;
    char folder[4096];
    if (path[0] != '/' && getcwd(folder, sizeof folder) != nullptr) {
        filePath = std::string(folder) + "/" + path;
    }
    rc = env->fileIdentity(fd, &device, &inode);
    if (rc != 0) {
        close();
    }
    return rc;
}

nat8 dbMappedFile::realSize() {
    nat8 size = 0;
    if (fd >= 0 && dbOsEnv::current()->fileSize(fd, &size) != 0) {
        size = 0;
    }
    return size;
}

int dbMappedFile::map(size_t size, bool alone) {
    dbOsEnv* env = dbOsEnv::current();
    if (size > dbMaxFileSize || size == 0) {
        return EFBIG;
    }
    if (base == nullptr) {
        reserved = dbMaxFileSize;
        base = (byte*)env->reserve(reserved);
        if (base == nullptr) {
            reserved = 0;
            return ENOMEM;
        }
        mappedSize = 0;
        readFaultSlot = dbEnterMappedFile(base, reserved, filePath, &stopped);
    }
    int rc = extend(size);
    if (rc == 0) {
        env->cacheFile(fd, size, alone);
    }
    return rc;
}

int dbMappedFile::extend(size_t newSize) {
    dbOsEnv* env = dbOsEnv::current();
    if (newSize <= mappedSize) {
        return 0;
    }
    if (newSize > reserved) {
        return EFBIG;
    }
    nat8 real = 0;
    int rc = env->fileSize(fd, &real);
    if (rc != 0) {
        return rc;
    }
    if (real < newSize) {
        if (!writable) {
            return EINVAL;
        }
        if (stopped != 0) {
            return stopped;
        }
        rc = env->growFile(fd, real, newSize);
        if (rc != 0) {
            return rc;
        }
    }
    // Map only whole pages past what is mapped; the mapped prefix stays in place. A
    // partial last page is mapped again: what this process changed in it goes to the
    // file first, or the new mapping would lose it.
    size_t from = mappedSize & ~(size_t)(dbPageSize - 1);
    if (from < mappedSize) {
        rc = publish(from, mappedSize);
        if (rc != 0) {
            return rc;
        }
    }
    rc = env->mapFile(base + from, newSize - from, fd, from, writable);
    if (rc != 0) {
        return rc;
    }
    mappedSize = newSize;
    return 0;
}

int dbMappedFile::allowWrites(bool allow) {
    if (base == nullptr || mappedSize == 0) {
        return 0;
    }
    return dbOsEnv::current()->protect(base, mappedSize, allow);
}

int dbMappedFile::flush(size_t from, size_t to, bool* syncFailed) {
    if (syncFailed != nullptr) {
        *syncFailed = false;
    }
    if (fd < 0 || !writable) {
        return 0;
    }
    to = to < mappedSize ? to : mappedSize;
    from = from < to ? from : to;
    int rc = publish(from, to);
    if (rc != 0) {
        return rc;
    }
    rc = dbOsEnv::current()->flush(fd, base, from, to);
    if (rc != 0 && syncFailed != nullptr) {
        *syncFailed = true;
    }
    return rc;
}

namespace {

// The pagemap scan of Linux 6.7 and later (linux/fs.h), declared here for older
// headers.
struct PageRegion {
    nat8 start, end, categories;
};
struct PageScanArg {
    nat8 size, flags, start, end, walkEnd, vec, vecLen, maxPages;
    nat8 categoryInverted, categoryMask, categoryAnyofMask, returnMask;
};
constexpr unsigned long pageScanRequest = _IOWR('f', 16, PageScanArg);
constexpr nat8 pageIsFile = 1 << 2, pageIsPresent = 1 << 3, pageIsSwapped = 1 << 4;

bool checkPublishWanted() {
    static const bool wanted = [] {
        const char* v = std::getenv("KESTO_CHECK_PUBLISH");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return wanted;
}

}  // namespace

// With KESTO_CHECK_PUBLISH=1 (the test suite and the crash loops): once everything
// marked is published, every page of the mapping that is this process's own copy must be
// one that it published. A page the engine changed without marking it is reported and
// the process aborts, since its change would silently never reach the file. Kernels
// without the scan skip this part.
void dbMappedFile::checkPrivatePagesKnown() {
    if (!checkPublishWanted() || base == nullptr || mappedSize == 0) {
        return;
    }
    // Opened at each check: a descriptor kept from before a fork would show the page
    // tables of the parent.
    int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    nat8 start = (nat8)(uintptr_t)base;
    nat8 end = start + ((mappedSize + dbPageSize - 1) & ~(size_t)(dbPageSize - 1));
    while (pagemap >= 0 && start < end) {
        PageRegion found[64];
        PageScanArg arg{};
        arg.size = sizeof arg;
        arg.start = start;
        arg.end = end;
        arg.vec = (nat8)(uintptr_t)found;
        arg.vecLen = 64;
        arg.categoryInverted = pageIsFile;
        arg.categoryMask = pageIsFile;
        arg.categoryAnyofMask = pageIsPresent | pageIsSwapped;
        arg.returnMask = pageIsFile | pageIsPresent | pageIsSwapped;
        long n = ioctl(pagemap, pageScanRequest, &arg);
        if (n < 0) {
            break;
        }
        for (long i = 0; i < n; i++) {
            for (nat8 at = found[i].start; at < found[i].end; at += dbPageSize) {
                size_t page = (size_t)(at - (nat8)(uintptr_t)base) / dbPageSize;
                if (!ownPages.has(page)) {
                    std::vector<byte> inFile(dbPageSize);
                    size_t n = std::min((size_t)dbPageSize, mappedSize - page * dbPageSize);
                    bool same = pread(fd, inFile.data(), n, (off_t)(page * dbPageSize)) == (ssize_t)n
                                && std::memcmp(inFile.data(), base + page * dbPageSize, n) == 0;
                    std::fprintf(stderr, "KESTO_CHECK_PUBLISH: the page at file offset %zu was "
                                 "changed through the mapping and never published (%s the file)\n",
                                 page * (size_t)dbPageSize, same ? "equal to" : "unlike");
                    std::abort();
                }
            }
        }
        if (n < 64 || arg.walkEnd <= start) {
            break;
        }
        start = arg.walkEnd;
    }
    if (pagemap >= 0) {
        ::close(pagemap);
    }
    checkOwnPagesUnchanged();
}

// With KESTO_CHECK_PUBLISH=1: every copy kept must still be what the file holds, unless
// it is marked again. A page changed without a mark would otherwise go unseen, and its
// change would be lost when the copy is dropped.
void dbMappedFile::checkOwnPagesUnchanged() {
    if (!checkPublishWanted()) {
        return;
    }
    std::vector<byte> inFile(dbPageSize);
    for (nat4 page : ownPages.list) {
        size_t at = (size_t)page * dbPageSize;
        if (writtenPages.has(page) || at >= mappedSize) {
            continue;
        }
        size_t n = std::min((size_t)dbPageSize, mappedSize - at);
        if (pread(fd, inFile.data(), n, (off_t)at) == (ssize_t)n && std::memcmp(inFile.data(), base + at, n) != 0) {
            std::fprintf(stderr, "KESTO_CHECK_PUBLISH: the page at file offset %zu was changed "
                         "through the mapping after it was published, and not marked again\n", at);
            std::abort();
        }
    }
}

bool dbMappedFile::PageSet::add(size_t page) {
    if (bits.empty()) {
        bits.assign(((size_t)dbMaxFileSize / dbPageSize + 63) / 64, 0);
    }
    nat8& word = bits[page >> 6];
    nat8 bit = (nat8)1 << (page & 63);
    if (word & bit) {
        return false;
    }
    word |= bit;
    list.push_back((nat4)page);
    return true;
}

bool dbMappedFile::PageSet::has(size_t page) const {
    return !bits.empty() && (bits[page >> 6] >> (page & 63)) & 1;
}

void dbMappedFile::PageSet::clear() {
    for (nat4 page : list) {
        bits[page >> 6] &= ~((nat8)1 << (page & 63));
    }
    list.clear();
}

void dbMappedFile::dropOwnPages() {
    if (stopped != 0) {
        return;
    }
    // A page changed again since it was published keeps its copy: the change is not in
    // the file yet.
    std::vector<nat4> drop, keep;
    for (nat4 page : ownPages.list) {
        (writtenPages.has(page) ? keep : drop).push_back(page);
    }
    std::sort(drop.begin(), drop.end());
    dbOsEnv* env = dbOsEnv::current();
    size_t i = 0;
    while (i < drop.size()) {
        size_t j = i + 1;
        while (j < drop.size() && drop[j] == drop[j - 1] + 1) {
            j++;
        }
        env->dropPrivatePages(base + (size_t)drop[i] * dbPageSize, (j - i) * dbPageSize);
        i = j;
    }
    ownPages.clear();
    for (nat4 page : keep) {
        ownPages.add(page);
    }
}

void dbMappedFile::dropAllPrivate() {
    writtenPages.clear();
    ownPages.clear();
    if (base != nullptr && mappedSize != 0) {
        dbOsEnv::current()->dropPrivatePages(base, (mappedSize + dbPageSize - 1) & ~(size_t)(dbPageSize - 1));
    }
}

void dbMappedFile::markWritten(size_t pos, size_t size) {
    if (size == 0) {
        return;
    }
    size_t last = std::min((pos + size - 1) / dbPageSize, (size_t)dbMaxFileSize / dbPageSize - 1);
    for (size_t page = pos / dbPageSize; page <= last; page++) {
        writtenPages.add(page);
    }
}

int dbMappedFile::publish(size_t from, size_t to) {
    if (stopped != 0) {
        return stopped;
    }
    if (mappedSize != 0) {
        // The header page changes with almost everything a writer does: it counts as
        // changed at every publish rather than being marked at every change (and a
        // publish that leaves it out keeps it marked for the next).
        markWritten(0, 1);
    }
    dbOsEnv* env = dbOsEnv::current();
    to = std::min(to, mappedSize);
    std::vector<nat4> left;
    int rc = 0;
    for (nat4 page : writtenPages.list) {
        size_t at = (size_t)page * dbPageSize;
        if (rc != 0 || at < (from & ~(size_t)(dbPageSize - 1)) || at >= to) {
            left.push_back(page);
            continue;
        }
        // A page a call: the page cache makes a folio as large as the write for a
        // page it does not hold, and a later change of one page in it would have the
        // whole folio written at every flush.
        rc = env->writeAt(fd, base + at, std::min((size_t)dbPageSize, mappedSize - at), at);
        if (rc != 0) {
            left.push_back(page);
            continue;
        }
        // The page stays this process's own copy, equal to the file now: the next
        // change of it costs no fault. It is dropped once another opener writes.
        ownPages.add(page);
    }
    writtenPages.clear();
    for (nat4 page : left) {
        writtenPages.add(page);
    }
    if (ownPages.list.size() > ownPagesLimit) {
        checkOwnPagesUnchanged();
        dropOwnPages();
    }
    if (rc == 0 && from == 0 && to >= mappedSize && writtenPages.list.empty()) {
        checkPrivatePagesKnown();
    }
    return rc;
}

void dbMappedFile::close() {
    dbOsEnv* env = dbOsEnv::current();
    stopped = 0;
    writtenPages.clear();
    ownPages.clear();
    dbLeaveMappedFile(readFaultSlot);
    readFaultSlot = -1;
    if (base != nullptr) {
        env->release(base, reserved);
        base = nullptr;
        reserved = 0;
        mappedSize = 0;
    }
    if (fd >= 0) {
        env->closeFile(fd);
        fd = -1;
    }
}

// ---------------------------------------------------------------------------
// dbSharedState
// ---------------------------------------------------------------------------

std::string dbMonitorSegmentName(nat8 device, nat8 inode) {
    char name[64];
    std::snprintf(name, sizeof name, "/kesto.%llx.%llx", (unsigned long long)device,
                  (unsigned long long)inode);
    return name;
}

void dbRemoveMonitorSegments(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            dbOsEnv::current()->removeSharedMemory(
                dbMonitorSegmentName((nat8)st.st_dev, (nat8)st.st_ino).c_str());
        }
    }
    closedir(d);
}

// Lock bytes live far past any possible end of the database file, so they never
// touch its contents.
static constexpr nat8 startupLockByte = (nat8)1 << 40;
static constexpr nat8 presenceLockByte = startupLockByte + 1;
static constexpr nat8 slotLockBase = startupLockByte + 64;

// A segment that another build made (another layout) is never used.
static bool isOurMonitor(const dbSharedMonitor* m) {
    return m->magic == dbMonitorMagic && m->layoutSize == sizeof(dbSharedMonitor);
}

dbMonitorView::dbMonitorView(const char* path) {
    dbOsEnv* env = dbOsEnv::current();
    int fd = -1;
    nat8 device = 0, inode = 0;
    if (env->openFile(path, false, false, &fd) != 0) {
        return;
    }
    int rc = env->fileIdentity(fd, &device, &inode);
    // A segment is only the file's own while an opener holds the presence byte: one that
    // a killed process left stays behind, and may even carry the identity of a file since
    // deleted whose inode this one reuses.
    bool opened = rc == 0 && env->isByteLocked(fd, presenceLockByte);
    env->closeFile(fd);    // its own description: the openers' byte locks stay
    if (!opened) {
        return;
    }
    int err = 0;
    auto* m = (const dbSharedMonitor*)env->viewSharedMemory(
        dbMonitorSegmentName(device, inode).c_str(), sizeof(dbSharedMonitor), &err);
    if (m != nullptr && !isOurMonitor(m)) {
        env->closeSharedMemory((void*)m, sizeof(dbSharedMonitor));
        m = nullptr;
    }
    monitor = m;
}

dbMonitorView::~dbMonitorView() {
    if (monitor != nullptr) {
        dbOsEnv::current()->closeSharedMemory((void*)monitor, sizeof(dbSharedMonitor));
    }
}


dbSharedState::AttachResult dbSharedState::attach(const char* path, bool create, int* err) {
    dbOsEnv* env = dbOsEnv::current();
    *err = 0;
    int rc = file.open(path, create, create);
    if (rc != 0) {
        *err = rc;
        return FileFailed;
    }
    rc = env->lockByte(file.fd, startupLockByte, dbOsEnv::Exclusive, true);
    if (rc != 0) {
        *err = rc;
        file.close();
        return StartupFailed;
    }
    startupHeld = true;
    std::snprintf(segmentName, sizeof segmentName, "%s",
                  dbMonitorSegmentName(file.device, file.inode).c_str());

    // Alone when nobody else holds the presence byte: then whatever a crashed
    // process left in the segment is stale, and the monitor is made anew.
    initializer = env->lockByte(file.fd, presenceLockByte, dbOsEnv::Exclusive, false) == 0;
    if (initializer) {
        env->removeSharedMemory(segmentName);
        monitor = (dbSharedMonitor*)env->openSharedMemory(segmentName, sizeof(dbSharedMonitor),
                                                          true, err);
        if (monitor != nullptr) {
            initMonitor();
        }
    } else {
        monitor = (dbSharedMonitor*)env->openSharedMemory(segmentName, sizeof(dbSharedMonitor),
                                                          false, err);
        if (monitor != nullptr && !isOurMonitor(monitor)) {
            env->closeSharedMemory(monitor, sizeof(dbSharedMonitor));
            monitor = nullptr;
            *err = EINVAL;
        }
    }
    if (monitor == nullptr
        || env->lockByte(file.fd, presenceLockByte, dbOsEnv::Shared, true) != 0) {
        if (*err == 0) {
            *err = EINVAL;
        }
        detach();
        return MonitorFailed;
    }

    // Take a slot whose byte nobody holds.
    {
        dbMonitorSection section(*this);
        reapDeadOpeners();
        for (int i = 0; i < dbMaxOpeners; i++) {
            if (monitor->slots[i].inUse == 0
                && env->lockByte(file.fd, slotLockBase + i, dbOsEnv::Exclusive, false) == 0) {
                slot = i;
                std::memset(&monitor->slots[i], 0, sizeof(dbOpenerSlot));
                monitor->slots[i].inUse = 1;
                monitor->slots[i].pid = env->processId();
                monitor->openCount += 1;
                break;
            }
        }
    }
    if (slot < 0) {
        *err = EMFILE;
        detach();
        return MonitorFailed;
    }
    return Attached;
}

void dbSharedState::endStartup() {
    if (startupHeld) {
        dbOsEnv::current()->lockByte(file.fd, startupLockByte, dbOsEnv::Unlock, false);
        startupHeld = false;
    }
}

void dbSharedState::detach() {
    dbOsEnv* env = dbOsEnv::current();
    if (file.fd >= 0 && !startupHeld) {
        env->lockByte(file.fd, startupLockByte, dbOsEnv::Exclusive, true);
        startupHeld = true;
    }
    if (monitor != nullptr) {
        if (slot >= 0) {
            {
                dbMonitorSection section(*this);
                std::memset(&monitor->slots[slot], 0, sizeof(dbOpenerSlot));
                // Whatever the slot still counted (nothing, normally) goes with it.
                rebuildCounters();
                grantWaiters();
            }
            env->lockByte(file.fd, slotLockBase + slot, dbOsEnv::Unlock, false);
            slot = -1;
        }
        // The last opener out removes the segment.
        env->lockByte(file.fd, presenceLockByte, dbOsEnv::Unlock, false);
        bool alone = env->lockByte(file.fd, presenceLockByte, dbOsEnv::Exclusive, false) == 0;
        env->closeSharedMemory(monitor, sizeof(dbSharedMonitor));
        monitor = nullptr;
        if (alone) {
            env->removeSharedMemory(segmentName);
        }
    }
    endStartup();
    file.close();   // drops every byte lock of this descriptor
    initializer = false;
}

void dbSharedState::initMonitor() {
    std::memset(monitor, 0, sizeof(dbSharedMonitor));
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&monitor->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    monitor->mappingVersion = 1;
    monitor->commitCounter = 1;
    monitor->writerSlot = -1;
    monitor->nextTicket = 1;
    monitor->grantedSlot = -1;
    monitor->layoutSize = sizeof(dbSharedMonitor);
    monitor->magic = dbMonitorMagic;
}

void dbSharedState::enter() {
    int rc = pthread_mutex_lock(&monitor->mutex);
    if (rc == EOWNERDEAD) {
        recoverOwnerDeath();
    } else {
        dbFatalAssert(rc == 0, "sync", __LINE__);
    }
}

// A process died inside the critical section, whose ownership has just passed to this
// thread: its counter updates may be half done. The slots and the writers' line say
// who holds and who waits; rebuild the totals from them.
void dbSharedState::recoverOwnerDeath() {
    pthread_mutex_consistent(&monitor->mutex);
    reapDeadOpeners();
    rebuildCounters();
    grantWaiters();
}

void dbSharedState::leave() { pthread_mutex_unlock(&monitor->mutex); }

// The sequence is read inside the critical section and every wake raises it there, so
// a wake between leaving and sleeping makes the futex return at once: none is lost.
// The futex is not private: the monitor is shared memory of several processes.
bool dbSharedState::wait(dbSharedCondition* cond, unsigned msec, nat4 bits) {
    nat4 seen = __atomic_load_n(&cond->sequence, __ATOMIC_RELAXED);
    leave();
    // The bitset wait takes its time-out as a point of the monotonic clock.
    timespec until = dbMonotonicDeadline(msec);
    long rc = syscall(SYS_futex, &cond->sequence, FUTEX_WAIT_BITSET, seen, &until, nullptr, bits);
    bool timedOut = rc != 0 && errno == ETIMEDOUT;
    enter();
    return !timedOut;
}

void dbSharedState::wake(dbSharedCondition* cond, nat4 bits) {
    __atomic_add_fetch(&cond->sequence, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &cond->sequence, FUTEX_WAKE_BITSET, INT32_MAX, nullptr, nullptr, bits);
}

bool dbSharedState::isOpenerAlive(int slotNo) {
    if (slotNo == slot) {
        return true;
    }
    return dbOsEnv::current()->isByteLocked(file.fd, slotLockBase + slotNo);
}

bool dbSharedState::reapDeadOpeners() {
    bool reaped = false;
    for (int i = 0; i < dbMaxOpeners; i++) {
        dbOpenerSlot& s = monitor->slots[i];
        if (s.inUse == 0 || isOpenerAlive(i)) {
            continue;
        }
        reaped = true;
        if (s.upgrading) {
            monitor->upgradePending = 0;
        }
        // A lock handed to a dead opener's writer that it never took up changed
        // nothing: it simply goes to the next in line (unless the writer before it was
        // of the same opener and left its changes unwritten).
        bool handedHere = monitor->grantedTicket != 0 && monitor->grantedSlot == i;
        if (handedHere) {
            monitor->grantedTicket = 0;
            monitor->grantedSlot = -1;
        }
        bool unpublished = monitor->unpublishedBy == i + 1;
        if (unpublished) {
            monitor->unpublishedBy = 0;
        }
        if (s.writer || (monitor->writerSlot == i && !handedHere) || unpublished) {
            monitor->writerCount = 0;
            monitor->exclusiveOwner = 0;
            monitor->writerSlot = -1;
            monitor->commitInProgress = 0;
            monitor->needRecovery = 1;
        }
        if (s.concurrent) {
            monitor->concurrentLocked = 0;
            monitor->needRecovery = 1;
        }
        std::memset(&s, 0, sizeof s);
    }
    if (reaped) {
        // The dead openers' queued writers leave the line with their slots.
        rebuildCounters();
        grantWaiters();
        wakeLockWaiters();
    }
    return reaped;
}

void dbSharedState::wakeLockWaiters() {
    wake(&monitor->writersCond);
    wake(&monitor->readersCond);
    wake(&monitor->upgradeCond);
    wake(&monitor->concurrentCond);
}

// The totals are sums over the slots and the writers' line; the slots themselves are
// each changed in one step, so they stay right when a process dies midway.
void dbSharedState::rebuildCounters() {
    dbSharedMonitor* m = monitor;
    if (m->queueLength < 0 || m->queueLength > dbMaxQueuedWriters || m->queueHead < 0
        || m->queueHead >= dbMaxQueuedWriters) {
        m->queueHead = 0;
        m->queueLength = 0;
    }
    for (int k = 0; k < m->queueLength;) {
        int slotNo = m->queue[(m->queueHead + k) % dbMaxQueuedWriters].slot;
        if (slotNo < 0 || slotNo >= dbMaxOpeners || m->slots[slotNo].inUse == 0) {
            removeQueueEntry(k);
        } else {
            k += 1;
        }
    }
    if (m->grantedTicket != 0
        && (m->grantedSlot < 0 || m->grantedSlot >= dbMaxOpeners || m->slots[m->grantedSlot].inUse == 0)) {
        m->grantedTicket = 0;
        m->grantedSlot = -1;
    }
    int readers = 0, writers = 0, wr = 0, up = 0, open = 0, conc = 0;
    int writerSlot = -1;
    for (int i = 0; i < dbMaxOpeners; i++) {
        dbOpenerSlot& s = m->slots[i];
        if (s.inUse == 0) {
            continue;
        }
        open += 1;
        readers += s.readers + s.grantedReaders;
        writers += s.writer;
        wr += s.waitingReaders;
        up += s.upgrading;
        conc += s.concurrent;
        s.waitingWriters = s.upgrading;
        if (s.writer) {
            writerSlot = i;
        }
    }
    for (int k = 0; k < m->queueLength; k++) {
        m->slots[m->queue[(m->queueHead + k) % dbMaxQueuedWriters].slot].waitingWriters += 1;
    }
    if (writers != 0) {
        m->grantedTicket = 0;    // somebody holds it already: a half-done handover is void
        m->grantedSlot = -1;
    } else if (m->grantedTicket != 0) {
        writers = 1;
        writerSlot = m->grantedSlot;
    }
    m->readerCount = readers;
    m->writerCount = writers;
    m->waitingReaders = wr;
    m->waitingWriters = m->queueLength + up;
    m->upgradePending = up;
    m->openCount = open;
    m->concurrentLocked = conc;
    m->writerSlot = writerSlot;
    if (writers == 0 || m->grantedTicket != 0) {
        m->exclusiveOwner = 0;
    }
}

// Takes the k-th writer out of the line, keeping the order of the others.
void dbSharedState::removeQueueEntry(int k) {
    dbSharedMonitor* m = monitor;
    if (k == 0) {
        m->queueHead = (m->queueHead + 1) % dbMaxQueuedWriters;
    } else {
        for (int j = k; j + 1 < m->queueLength; j++) {
            m->queue[(m->queueHead + j) % dbMaxQueuedWriters] =
                m->queue[(m->queueHead + j + 1) % dbMaxQueuedWriters];
        }
    }
    m->queueLength -= 1;
}

nat4 dbSharedState::enqueueWriter() {
    dbSharedMonitor* m = monitor;
    if (m->queueLength >= dbMaxQueuedWriters) {
        return 0;
    }
    nat4 ticket = m->nextTicket++;
    if (ticket == 0) {
        ticket = m->nextTicket++;
    }
    m->queue[(m->queueHead + m->queueLength) % dbMaxQueuedWriters] = dbQueuedWriter{slot, ticket};
    m->queueLength += 1;
    mine().waitingWriters += 1;
    m->waitingWriters += 1;
    return ticket;
}

bool dbSharedState::dequeueWriter(nat4 ticket) {
    dbSharedMonitor* m = monitor;
    for (int k = 0; k < m->queueLength; k++) {
        dbQueuedWriter& w = m->queue[(m->queueHead + k) % dbMaxQueuedWriters];
        if (w.ticket == ticket && w.slot == slot) {
            removeQueueEntry(k);
            mine().waitingWriters -= 1;
            m->waitingWriters -= 1;
            return true;
        }
    }
    return false;
}

void dbSharedState::enqueueReader() {
    dbSharedMonitor* m = monitor;
    if (m->waitingReaders == 0) {
        m->readersQueuedAt = m->nextTicket;
    }
    m->waitingReaders += 1;
    mine().waitingReaders += 1;
}

// Tickets wrap around: the order is that of their distance.
static bool readersGoFirst(const dbSharedMonitor* m) {
    return m->waitingReaders > 0 && m->upgradePending == 0
           && (m->queueLength == 0 || (int4)(m->queue[m->queueHead].ticket - m->readersQueuedAt) >= 0);
}

// The handover rule. A free lock goes to the first writer in line when it queued
// before the waiting readers asked (it becomes the holder here; it takes the lock up
// when it wakes); otherwise every waiting reader goes in at once (each opener's
// waiting readers become its granted ones), unless a reader waits to upgrade. So a
// reader waits at most for the writers that were queued when it asked, and a writer
// for those before it and at most one group of readers. Called wherever the lock may
// have become free: on every release, after dead openers were reaped and after the
// counters were rebuilt.
void dbSharedState::grantWaiters() {
    dbSharedMonitor* m = monitor;
    if (m->writerCount != 0) {
        return;
    }
    bool readersFirst = readersGoFirst(m);
    if (m->readerCount == 0 && m->queueLength > 0 && !readersFirst) {
        dbQueuedWriter w = m->queue[m->queueHead];
        // Ticket first: should this process die midway, the waiter still finds its
        // grant (and takes itself out of the line).
        m->grantedTicket = w.ticket;
        m->grantedSlot = w.slot;
        m->writerCount = 1;
        m->writerSlot = w.slot;
        m->exclusiveOwner = 0;
        removeQueueEntry(0);
        m->slots[w.slot].waitingWriters -= 1;
        m->waitingWriters -= 1;
        // Only the writer handed the lock: the others would wake, fight over the
        // monitor with it and sleep again, at every handover.
        wake(&m->writersCond, writerWakeBits(w.ticket));
        return;
    }
    if (readersFirst) {
        m->readerGrants += 1;
        for (int i = 0; i < dbMaxOpeners; i++) {
            dbOpenerSlot& s = m->slots[i];
            if (s.inUse != 0 && s.waitingReaders > 0) {
                s.grantedReaders += s.waitingReaders;
                s.waitingReaders = 0;
            }
        }
        m->readerCount += m->waitingReaders;
        m->waitingReaders = 0;
        wake(&m->readersCond);
    }
}

bool dbSharedState::nextHolderIsMine() const {
    const dbSharedMonitor* m = monitor;
    return m->readerCount == 0 && m->queueLength > 0 && !readersGoFirst(m)
           && m->queue[m->queueHead].slot == slot;
}

bool dbSharedState::takeWriterGrant(nat4 ticket, nat4 threadId) {
    dbSharedMonitor* m = monitor;
    if (ticket == 0 || m->grantedTicket != ticket || m->grantedSlot != slot) {
        return false;
    }
    dequeueWriter(ticket);   // only when the handover was cut short
    mine().writer = 1;
    m->grantedTicket = 0;
    m->grantedSlot = -1;
    m->writerCount = 1;
    m->writerSlot = slot;
    m->exclusiveOwner = threadId;
    return true;
}

bool dbSharedState::takeReaderGrant() {
    dbOpenerSlot& s = mine();
    if (s.grantedReaders <= 0) {
        return false;
    }
    s.grantedReaders -= 1;
    s.readers += 1;
    return true;
}
