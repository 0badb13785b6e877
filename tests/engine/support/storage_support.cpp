/*
 * Supports the storage tests with a temporary folder, raw records written straight into the
 * database image, whole-file reads and writes, and forked children. FaultEnv and PowerLossEnv
 * stand in for the flush and growth calls. FaultEnv counts flushes and fails them or ends the
 * process on demand. PowerLossEnv keeps what earlier flushes made durable and writes a torn image
 * at a chosen flush. Channel carries integers from child to parent, which killWriterAtRandom uses.
 */
#include "storage_support.h"

#include "engine/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <random>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace storage_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kesto-storage-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder; on failure the
    // template path is kept as it stands.
    char* made = mkdtemp(buf.data());
    dir = made != nullptr ? made : tmpl;
}

TempDir::~TempDir() {
    // Monitor segments tied to the folder go first, then the folder with everything in it; errors
    // from remove_all are ignored.
    dbRemoveMonitorSegments(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool openTableless(dbDatabase& db, const std::string& path, unsigned timeout) {
    NoRegisteredTables none;
    return db.open("test", path.c_str(), timeout);
}

oid_t addRaw(dbDatabase& db, const std::string& text) {
    // The header plus the text and its terminating zero: for "abc" that is sizeof(dbRecord) + 4
    // bytes.
    size_t size = sizeof(dbRecord) + text.size() + 1;
    oid_t oid = db.allocateIds(1);
    offs_t pos = db.allocate((offs_t)size);
    db.setPos(oid, pos);
    dbRecord* rec = (dbRecord*)(db.baseAddr + pos);
    rec->size = (int4)size;
    rec->next = 0;
    rec->prev = 0;
    std::memcpy(rec + 1, text.c_str(), text.size() + 1);
    return oid;
}

std::string readRaw(dbDatabase& db, oid_t oid) {
    if (!db.isLiveRecord(oid)) {
        return "<none>";
    }
    dbRecord* rec = db.getRow(oid);
    return std::string((const char*)(rec + 1));
}

oid_t createWithOneRaw(const std::string& path, const std::string& text) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    if (!openTableless(*db, path)) {
        return 0;
    }
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t oid = addRaw(*db, text);
    db->commit();
    db->close();
    return oid;
}

void replaceRaw(dbDatabase& db, oid_t oid, const char* text) {
    db.startTransaction(dbDatabase::dbExclusiveLock);
    // Writes the new text over the copy obtained for update, just after the record header, where
    // addRaw placed it.
    std::strcpy((char*)(db.getRecordForUpdate(oid) + 1), text);
    db.commit();
}

std::vector<byte> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<byte>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

int FaultEnv::flush(int fd, void* base, size_t from, size_t to) {
    flushes++;
    // -1 never fails. A value n above 0 lets n more flushes through and fails the next one, which
    // resets it to -1. With 2, the third flush returns EIO.
    int left = failFlushAfter.load();
    if (left == 0) {
        failFlushAfter = -1;
        return EIO;
    }
    if (left > 0) {
        failFlushAfter = left - 1;
    }
    return dbOsEnv::flush(fd, base, from, to);
}

int FaultEnv::growFile(int fd, nat8 oldSize, nat8 newSize) {
    if (growError != 0) {
        return growError;
    }
    return dbOsEnv::growFile(fd, oldSize, newSize);
}

void FaultEnv::crashPoint(const char* name) {
    if (!crashAt.empty() && crashAt == name) {
        _exit(77);
    }
}

int runChild(const std::function<int()>& fn) {
    return waitChild(startChild(fn));
}

bool waitFor(const std::function<bool()>& condition) {
    // At most 1000 waits of 5 ms, about five seconds; the condition is then evaluated once more
    // for the result.
    for (int i = 0; i < 1000 && !condition(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

static int monitorCount(dbDatabase& db, int4 dbSharedMonitor::*counter) {
    db.shared->enter();
    int n = db.monitor()->*counter;
    db.shared->leave();
    return n;
}

int waitingWriters(dbDatabase& db) { return monitorCount(db, &dbSharedMonitor::waitingWriters); }
int waitingReaders(dbDatabase& db) { return monitorCount(db, &dbSharedMonitor::waitingReaders); }

Channel::Channel() {
    if (pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
    }
}

Channel::~Channel() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
}

void Channel::send(int value) {
    if (write(fds[1], &value, sizeof value) != sizeof value) {
        std::perror("Channel::send");
    }
}

bool Channel::receive(int* value, int msec) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, msec) <= 0) {
        return false;
    }
    return read(fds[0], value, sizeof *value) == sizeof *value;
}

void Channel::closeWrite() {
    if (fds[1] >= 0) {
        close(fds[1]);
        fds[1] = -1;
    }
}

int startChild(const std::function<int()>& fn) {
    // Flushing stdio first keeps buffered output from being written by both parent and child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        // fn's result becomes the exit status, and an exception gives 99. _exit ends the child
        // without running the exit handlers copied from the parent.
        try {
            rc = fn();
        } catch (...) {
            rc = 99;
        }
        _exit(rc);
    }
    return pid;
}

int waitChild(int pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        // Death by a signal maps to 128 plus its number: SIGKILL, 9, gives 137.
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int killWriterAtRandom(std::mt19937& rng, int none,
                       const std::function<void(const std::function<void(int)>& acknowledge)>& writer) {
    Channel committed;
    int pid = startChild([&] {
        writer([&](int i) { committed.send(i); });
        return 0;
    });
    // Closing the parent's copy of the write end leaves only the child's, so the pipe reaches end
    // of file once the child is dead.
    committed.closeWrite();
    // rng() % 40 gives 0 to 39, so the wait is 5 to 44 ms; a draw of 83 waits 8 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    kill(pid, SIGKILL);
    EXPECT_EQ(waitChild(pid), 128 + SIGKILL);
    // Acknowledgements may arrive out of order from several threads, so the largest value wins. A
    // 0 ms receive stops at the first empty poll.
    int last = none, v = 0;
    while (committed.receive(&v, 0)) last = std::max(last, v);
    return last;
}

std::vector<CrashCase> commitCrashCases() {
    return {
        {"", false},
        {dbDatabase::crashAfterFirstFlush, false},
        // The switch is made in the writer's private mapping: it reaches the file,
        // and any other opener, only with the flush that follows.
        {dbDatabase::crashAfterSwitch, false},
        {dbDatabase::crashAfterCommit, true},
    };
}

std::vector<std::string> checkFile(const std::string& path) {
    std::vector<byte> f = readFile(path);
    return dbCheckImage(f.data(), f.size());
}

int PowerLossEnv::flush(int fd, void*, size_t from, size_t to) {
    // Only the simulated disk counts: the real file is what was written to it, and is
    // never read again but here.
    // The file may grow meanwhile: a writer of the process works on while a commit's
    // flushes are in flight.
    std::lock_guard<std::mutex> guard(mutex);
    flushCount++;
    // The length read covers both the durable length and any growth recorded by growFile.
    fileSize = std::max(fileSize, disk.size());
    std::vector<byte> written(fileSize, 0);
    ssize_t got = pread(fd, written.data(), written.size(), 0);
    if (got < 0) {
        return errno;
    }
    const byte* mem = written.data();
    if (flushCount == crashAtFlush) {
        // A fixed seed gives the same torn image for the same seed and flush number.
        std::mt19937 rng(seed);
        if (rng() & 1) {
            disk.resize(fileSize, 0);      // the growth reached the disk
        }
        for (size_t at = 0; at < disk.size(); at += sectorSize) {
            size_t n = std::min(sectorSize, disk.size() - at);
            // Only sectors that differ from the durable copy are candidates, and each is copied on
            // a coin flip.
            if (std::memcmp(disk.data() + at, mem + at, n) != 0 && (rng() & 1)) {
                std::memcpy(disk.data() + at, mem + at, n);
            }
        }
        writeFile(imagePath, disk);
        _exit(77);
    }
    // The flushed range is durable, and the file's length with it (as fdatasync);
    // the rest only as far as it reached the disk before.
    disk.resize(fileSize, 0);
    to = std::min(to, fileSize);
    if (from < to) {
        std::memcpy(disk.data() + from, mem + from, to - from);
    }
    return 0;
}

int PowerLossEnv::growFile(int fd, nat8 oldSize, nat8 newSize) {
    std::lock_guard<std::mutex> guard(mutex);
    // fileSize never shrinks: it becomes the largest of its previous value, the durable length and
    // the new size.
    fileSize = std::max(fileSize, std::max(disk.size(), (size_t)newSize));
    return dbOsEnv::growFile(fd, oldSize, newSize);
}

}  // namespace storage_test
