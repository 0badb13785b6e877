/*
 * Models one database file as a disk that can fail on demand and be cut at any moment, passing
 * calls on any other file straight to the base environment. For the modelled file, each write,
 * flush or growth is first counted and checked against the armed fault. A write is then recorded
 * as one new version per sector it touches in pending; a flush copies each sector's newest version
 * into durable; a growth only raises the current length. cut rebuilds the file from durable plus a
 * chosen version of each pending sector. One mutex guards all the state, and takeUp, modelled,
 * fault and noteWrite expect it held.
 */
#include "engine/disk_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

// Snapshotting counts makes nth count from this call: with 5 writes already made and nth 2, the
// 7th write fails.
void dbDiskModel::arm(const Fault& fault) {
    std::lock_guard<std::mutex> guard(mutex);
    armed = fault;
    isArmed = true;
    std::copy(std::begin(counts), std::end(counts), std::begin(armedAt));
}

void dbDiskModel::disarm() {
    std::lock_guard<std::mutex> guard(mutex);
    isArmed = false;
}

int dbDiskModel::calls(Operation operation) const {
    std::lock_guard<std::mutex> guard(mutex);
    return counts[operation];
}

int dbDiskModel::failures() const {
    std::lock_guard<std::mutex> guard(mutex);
    return failed;
}

// The file is opened before locking and closed once read; if open fails, nothing changes.
void dbDiskModel::watch(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    takeUp(fd);
    ::close(fd);
}

// A short or failed read stops the loop and leaves zeros in the rest of durable. Pending is
// cleared so versions noted for an earlier file never reach this one.
void dbDiskModel::takeUp(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return;
    }
    watching = true;
    device = (nat8)st.st_dev;
    inode = (nat8)st.st_ino;
    durable.assign((size_t)st.st_size, 0);
    size_t got = 0;
    while (got < durable.size()) {
        ssize_t n = pread(fd, durable.data() + got, durable.size() - got, (off_t)got);
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    currentSize = durable.size();
    pending.clear();
}

// Device and inode are compared rather than fd, so another descriptor of the same file is still
// modelled.
bool dbDiskModel::modelled(int fd) {
    if (!watching) {
        takeUp(fd);
        return watching;
    }
    struct stat st;
    return fstat(fd, &st) == 0 && (nat8)st.st_dev == device && (nat8)st.st_ino == inode;
}

int dbDiskModel::fault(Operation operation) {
    // Calls are counted even while disarmed. Example: armedAt 3, counts becomes 5, so n is 2; with
    // nth 2 this call fails, and with fromThen each later one fails too.
    int n = ++counts[operation] - armedAt[operation];
    if (isArmed && armed.operation == operation && (n == armed.nth || (armed.fromThen && n > armed.nth))) {
        failed += 1;
        return armed.error;
    }
    return 0;
}

void dbDiskModel::noteWrite(const byte* data, size_t size, nat8 offset) {
    // Splits the range at sector boundaries. Example: offset 500, size 30 gives 12 bytes to sector
    // 0 (500 to 511), then 18 to sector 1 (512 to 529).
    for (size_t at = (size_t)offset; at < offset + size;) {
        size_t sector = at / sectorSize;
        size_t start = sector * sectorSize;
        size_t n = std::min(start + sectorSize, (size_t)offset + size) - at;
        std::vector<Version>& versions = pending[sector];
        Version v;
        // A write of part of a sector keeps the rest as the newest version holds it.
        if (!versions.empty()) {
            // Only the bytes are copied, so the new version is not dropped even if the one it
            // copies was, and a later flush can make it durable.
            v.bytes = versions.back().bytes;
        } else {
            v.bytes.fill(0);
            if (start < durable.size()) {
                std::memcpy(v.bytes.data(), durable.data() + start, std::min(sectorSize, durable.size() - start));
            }
        }
        std::memcpy(v.bytes.data() + (at - start), data + (at - (size_t)offset), n);
        versions.push_back(v);
        at += n;
    }
    // The current length only grows here.
    currentSize = std::max(currentSize, (size_t)(offset + size));
}

int dbDiskModel::writeAt(int fd, const void* data, size_t size, nat8 offset) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!modelled(fd)) {
            return dbOsEnv::writeAt(fd, data, size, offset);
        }
        if (int rc = fault(Write); rc != 0) {
            return rc;
        }
    }
    // Written outside the mutex, as a real write runs beside the others; noted after it,
    // so that a flush noting it first would only find the newer version later.
    int rc = dbOsEnv::writeAt(fd, data, size, offset);
    // Only a write that succeeded is noted; a faulted one returned above without writing.
    if (rc == 0) {
        std::lock_guard<std::mutex> guard(mutex);
        noteWrite((const byte*)data, size, offset);
    }
    return rc;
}

int dbDiskModel::flush(int fd, void* base, size_t from, size_t to) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!modelled(fd)) {
        return dbOsEnv::flush(fd, base, from, to);
    }
    if (int rc = fault(Flush); rc != 0) {
        // Dropped versions are kept, not erased, so a cut may still show them.
        for (auto& [sector, versions] : pending) {
            for (Version& v : versions) {
                v.dropped = true;
            }
        }
        return rc;
    }
    // fdatasync is not needed for the model, and would only slow the runs down: the
    // real file is what the page cache holds, and the model is the disk.
    durable.resize(currentSize, 0);
    for (auto it = pending.begin(); it != pending.end();) {
        std::vector<Version>& versions = it->second;
        if (versions.back().dropped) {
            ++it;    // the page was taken as written: no later flush writes it
            continue;
        }
        size_t start = it->first * sectorSize;
        // The last sector is copied only up to the durable length.
        if (start < durable.size()) {
            std::memcpy(durable.data() + start, versions.back().bytes.data(),
                        std::min(sectorSize, durable.size() - start));
        }
        it = pending.erase(it);
    }
    return 0;
}

int dbDiskModel::growFile(int fd, nat8 oldSize, nat8 newSize) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!modelled(fd)) {
        return dbOsEnv::growFile(fd, oldSize, newSize);
    }
    if (int rc = fault(Growth); rc != 0) {
        return rc;
    }
    int rc = dbOsEnv::growFile(fd, oldSize, newSize);
    if (rc == 0) {
        // The new part holds zeros, as every sector past the durable length does in a
        // cut: only the length is new.
        currentSize = std::max(currentSize, (size_t)newSize);
    }
    return rc;
}

std::vector<byte> dbDiskModel::cut(unsigned seed) const {
    std::mt19937 random(seed);
    // The first draw picks the length; each later draw picks one sector's version.
    bool grown = random() % 2 == 0;
    return cut([&](size_t, size_t versions) { return (size_t)(random() % versions); }, grown);
}

std::vector<byte> dbDiskModel::cut(const std::function<size_t(size_t, size_t)>& choose, bool grown) const {
    std::lock_guard<std::mutex> guard(mutex);
    // Zero-filled, so a grown tail reads as zeros wherever no pending version covers it.
    std::vector<byte> image(grown ? std::max(currentSize, durable.size()) : durable.size(), 0);
    std::memcpy(image.data(), durable.data(), std::min(image.size(), durable.size()));
    std::vector<size_t> sectors;
    for (const auto& entry : pending) {
        sectors.push_back(entry.first);
    }
    // In order, so that a seed draws the same image every time.
    std::sort(sectors.begin(), sectors.end());
    for (size_t sector : sectors) {
        size_t start = sector * sectorSize;
        // An ungrown cut skips sectors wholly past the durable length, losing those writes.
        if (start >= image.size()) {
            continue;
        }
        const std::vector<Version>& versions = pending.at(sector);
        // choose sees one more choice than there are versions, 0 being durable. Example: 2
        // versions, choose sees 3; a pick of 2 copies versions[1], the newest, and a pick of 5 is
        // clamped to 2.
        size_t pick = std::min(choose(sector, versions.size() + 1), versions.size());
        if (pick > 0) {
            std::memcpy(image.data() + start, versions[pick - 1].bytes.data(),
                        std::min(sectorSize, image.size() - start));
        }
    }
    return image;
}

std::vector<byte> dbDiskModel::durableImage() const {
    std::lock_guard<std::mutex> guard(mutex);
    // Returns a copy taken under the mutex.
    return durable;
}
