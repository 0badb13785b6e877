/*
 * Reads the archive laid out in archive_format.h, either from a file or from bytes in memory, one
 * volume at a time. Each volume is read through an Input, which is swapped out when a member
 * carries on in the next volume. start opens volume 1 and reads the header; walk then reads member
 * names and dates, hands each member to a MemberVisitor and decodes its segments with segment,
 * inflating compressed chunks into a buffer that is kept between chunks. Every low-level read goes
 * through read, which tracks the offset in the current volume for where(). Each failure is
 * recorded on the owning TBackupFile before false is returned.
 */
#include "server/backup/archive_reader.h"

#include "server/backup/archive_format.h"
#include "server/backup/file_system.h"

#include <cstring>

// One volume's bytes.
class ArchiveReader::Input {
  public:
    virtual ~Input() = default;
    // Up to size bytes; *got is 0 at the end. False with the reason on an error.
    virtual bool read(char* buffer, size_t size, size_t* got, std::string* reason) = 0;
};

class ArchiveReader::MemoryInput : public ArchiveReader::Input {
  public:
    explicit MemoryInput(std::string_view bytes) : bytes(bytes) {}
    // Never fails; once at the end it copies nothing and reports *got as 0, which read() treats as
    // the volume ending early.
    bool read(char* buffer, size_t size, size_t* got, std::string*) override {
        *got = std::min(size, bytes.size() - position);
        std::memcpy(buffer, bytes.data() + position, *got);
        position += *got;
        return true;
    }

  private:
    std::string_view bytes;
    size_t position = 0;
};

class ArchiveReader::FileInput : public ArchiveReader::Input {
  public:
    ~FileInput() override {
        if (fd >= 0) {
            BackupFileSystem::current()->close(fd);
        }
    }
    int open(const std::string& path) { return BackupFileSystem::current()->openRead(path, &fd); }
    // Serves requests from a 64 KiB buffer that is refilled when used up, so the format's many
    // 4-byte reads cost few file reads; it loops until size bytes are copied or the file ends, and
    // near the end it returns fewer.
    bool read(char* buffer, size_t size, size_t* got, std::string* reason) override {
        *got = 0;
        while (*got < size) {
            if (start == end) {
                size_t n = 0;
                int err = BackupFileSystem::current()->read(fd, data, sizeof data, &n);
                if (err != 0) {
                    *reason = std::strerror(err);
                    return false;
                }
                if (n == 0) {
                    return true;
                }
                start = 0;
                end = n;
            }
            // Bounded both by what is still owed to the caller and by what is left in the buffer.
            size_t k = std::min(size - *got, end - start);
            std::memcpy(buffer + *got, data + start, k);
            start += k;
            *got += k;
        }
        return true;
    }

  private:
    int fd = -1;
    char data[65536];
    size_t start = 0;
    size_t end = 0;
};

ArchiveReader::ArchiveReader(TBackupFile& owner, const std::string& archiveName)
    : owner(owner), archiveName(archiveName), fromStream(false) {}

ArchiveReader::ArchiveReader(TBackupFile& owner, std::string_view stream)
    : owner(owner), stream(stream), fromStream(true) {}

ArchiveReader::~ArchiveReader() {
    if (zsReady) {
        inflateEnd(&zs);
    }
}

bool ArchiveReader::start(ArchiveHeader* header, int headerCode) {
    currentVolume = 1;
    volumeOffset = 0;
    if (fromStream) {
        volumeFileName = "stream";
        input = std::make_unique<MemoryInput>(stream);
    } else {
        volumeFileName = archiveName;
        auto file = std::make_unique<FileInput>();
        if (int err = file->open(archiveName); err != 0) {
            owner.fail(beReadArchive, archiveName + ": " + std::strerror(err));
            return false;
        }
        input = std::move(file);
    }
    // Fields are read in the order the writer emits them: title, total, then file count.
    if (!readText(&header->title, "the title") || !readInt(&header->totalSourceBytes, "the header") ||
        !readInt(&header->fileCount, "the header")) {
        owner.recode(headerCode);
        return false;
    }
    // The total is taken as unsigned 32 bits, so a header total that wrapped in the writer's
    // uint32 sum is not read back as negative.
    owner.totalBytes = uint32_t(header->totalSourceBytes);
    return true;
}

std::string ArchiveReader::where() const {
    return volumeFileName + " at byte " + std::to_string(volumeOffset);
}

// A short read is an error, and only a complete read advances volumeOffset, so where() names the
// offset at which the failed item began.
bool ArchiveReader::read(void* buffer, size_t size, const char* what) {
    std::string reason;
    size_t got = 0;
    if (!input->read(static_cast<char*>(buffer), size, &got, &reason)) {
        owner.fail(beReadArchive, where() + ": " + reason);
        return false;
    }
    if (got < size) {
        owner.fail(beReadArchive, where() + ": the volume ends inside " + what);
        return false;
    }
    volumeOffset += int64_t(size);
    return true;
}

bool ArchiveReader::readInt(int32_t* value, const char* what) {
    unsigned char bytes[4];
    if (!read(bytes, 4, what)) {
        return false;
    }
    *value = archive::getInt(bytes);
    return true;
}

bool ArchiveReader::readText(std::string* text, const char* what) {
    int32_t length;
    if (!readInt(&length, what)) {
        return false;
    }
    // Negative lengths and lengths over maxTextLength are refused before the string is allocated,
    // so a damaged length cannot request a huge buffer.
    if (length < 0 || length > archive::maxTextLength) {
        owner.fail(beArchiveType, where() + ": " + what + " of " + std::to_string(length) + " bytes");
        return false;
    }
    text->assign(size_t(length), '\0');
    return read(text->data(), size_t(length), what);
}

// Each chunk is a separate zlib stream, so the inflater is created once and reset before every
// later chunk. The whole chunk must inflate in one Z_FINISH call into the chunkSize buffer and use
// up every input byte; any other outcome becomes one of the error texts below.
bool ArchiveReader::inflateChunk(const char* bytes, size_t size, size_t* produced) {
    if (!zsReady) {
        if (inflateInit(&zs) != Z_OK) {
            owner.fail(beCompression, "zlib cannot start");
            return false;
        }
        zsReady = true;
    } else {
        inflateReset(&zs);
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    zs.avail_in = uInt(size);
    zs.next_out = reinterpret_cast<Bytef*>(inflated.get());
    zs.avail_out = uInt(archive::chunkSize);
    int rc = inflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END && zs.avail_in == 0) {
        *produced = archive::chunkSize - zs.avail_out;
        return true;
    }
    std::string why;
    if (rc == Z_STREAM_END) {
        why = "bytes follow the end of a compressed chunk";
    } else if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
        why = "a compressed chunk inflates past " + std::to_string(archive::chunkSize) + " bytes";
    } else if (rc == Z_BUF_ERROR) {
        why = "a compressed chunk is cut short";
    } else {
        why = std::string("a compressed chunk is damaged") + (zs.msg != nullptr ? std::string(" (") + zs.msg + ")" : "");
    }
    owner.fail(beCompression, where() + ": " + why);
    return false;
}

// Both buffers are allocated on first use and kept for the reader's life. Chunks are always read
// so the position stays right, but with a null visitor (a skipped member, or a continuation of one
// not being written) they are neither inflated nor counted.
bool ArchiveReader::segment(MemberVisitor* visitor) {
    if (!chunk) {
        chunk = std::make_unique<char[]>(archive::chunkSize);
        inflated = std::make_unique<char[]>(archive::chunkSize);
    }
    char mark[4];
    if (!read(mark, 4, "a segment's mark")) {
        return false;
    }
    if (std::memcmp(mark, archive::segmentMark, 4) != 0) {
        owner.fail(beArchiveType, where() + ": a segment does not begin with \"EC2\"");
        return false;
    }
    while (true) {
        int32_t n;
        if (!readInt(&n, "a chunk's length")) {
            return false;
        }
        // A zero length ends the segment, so a segment with no chunks, as an empty file has, is
        // valid.
        if (n == 0) {
            return true;
        }
        // -INT32_MIN does not fit an int32.
        int64_t length = n > 0 ? int64_t(n) : -int64_t(n);
        // Neither form of chunk may exceed chunkSize, so a larger length is refused before it can
        // overrun the fixed buffer.
        if (length > int64_t(archive::chunkSize)) {
            owner.fail(beArchiveType, where() + ": a chunk length of " + std::to_string(n));
            return false;
        }
        if (!read(chunk.get(), size_t(length), "a chunk")) {
            return false;
        }
        if (visitor == nullptr) {
            continue;
        }
        const char* source = chunk.get();
        size_t size = size_t(length);
        if (n > 0) {
            if (!inflateChunk(chunk.get(), size_t(length), &size)) {
                return false;
            }
            source = inflated.get();
        }
        if (!visitor->data(source, size)) {
            return false;
        }
        // Counts source bytes, meaning the inflated size for compressed chunks, which is the same
        // unit as the header total that start stores; a false answer from progress stops the read.
        owner.bytesDone += int64_t(size);
        if (!owner.progress(owner.percentDone())) {
            return false;
        }
    }
}

// With an OnNeedDisk handler the operator is asked until the volume file exists, and a false
// answer gives up; without a handler, a missing volume is an error at once.
bool ArchiveReader::nextVolume(int volume) {
    if (fromStream) {
        owner.fail(beReadArchive, "an archive in memory has no volume " + std::to_string(volume));
        return false;
    }
    std::string name = archive::volumeName(archiveName, volume);
    BackupFileSystem* fs = BackupFileSystem::current();
    BackupFileSystem::FileInfo info;
    if (owner.OnNeedDisk) {
        // The operator changes the disk and answers; ask again while the file is missing.
        do {
            if (!owner.needDisk(volume)) {
                return false;
            }
            fs->info(name, &info);
        } while (!info.exists);
    } else {
        fs->info(name, &info);
        if (!info.exists) {
            owner.fail(beReadArchive, "volume " + std::to_string(volume) + " (" + name + ") is missing");
            return false;
        }
    }
    // Destroying the old FileInput closes the previous volume before the next is opened.
    input.reset();
    auto file = std::make_unique<FileInput>();
    if (int err = file->open(name); err != 0) {
        owner.fail(beReadArchive, name + ": " + std::strerror(err));
        return false;
    }
    input = std::move(file);
    volumeFileName = name;
    volumeOffset = 0;
    // walk checks each volume-end name against currentVolume + 1, so this must follow the change
    // of volume.
    currentVolume = volume;
    owner.currentVolume = volume;
    return true;
}

// inMember runs from a member's name to the next name or the archive end; writing records whether
// the visitor took the member with Write. abandon lets the visitor undo a member it was writing
// whenever the walk stops with false inside one.
bool ArchiveReader::walk(MemberVisitor& visitor) {
    bool inMember = false;
    bool writing = false;
    auto abandon = [&] {
        if (inMember && writing) {
            visitor.abandon();
        }
        return false;
    };
    while (true) {
        // Checked before each name length is read, so a stop takes effect between members or at a
        // volume end.
        if (!owner.running) {
            return abandon();
        }
        int32_t length;
        if (!readInt(&length, "a member's name length")) {
            return abandon();
        }
        if (length == 0) {
            break;
        }
        if (length < 0) {
            continue;       // a negative length names no member: step over it
        }
        if (length > archive::maxTextLength) {
            owner.fail(beArchiveType, where() + ": a member name of " + std::to_string(length) + " bytes");
            return abandon();
        }
        std::string name(size_t(length), '\0');
        if (!read(name.data(), name.size(), "a member's name")) {
            return abandon();
        }
        // A volume-end member is recognised by its prefix, and its exact text must then carry the
        // next number, so "NEXT:DISK004" at the end of volume 2 is an error rather than a member.
        if (name.compare(0, archive::nextDiskName.size(), archive::nextDiskName) == 0) {
            if (!inMember) {
                owner.fail(beArchiveType, where() + ": a volume end before any member");
                return false;
            }
            int next = currentVolume + 1;
            if (name != archive::nextDiskMember(next) || next > archive::maxVolumes) {
                owner.fail(beArchiveType, where() + ": volume " + std::to_string(currentVolume) +
                                              " ends with \"" + name + "\"");
                return abandon();
            }
            // The continuation segment reaches the visitor only when the member was taken with
            // Write.
            if (!nextVolume(next) || !segment(writing ? &visitor : nullptr)) {
                return abandon();
            }
            continue;
        }
        // A new real name closes the previous member, which may have spanned volumes; a visitor
        // that sets finished in end() stops the walk here with success.
        if (inMember) {
            inMember = false;
            if (!visitor.end()) {
                return false;
            }
            if (visitor.finished) {
                return true;
            }
        }
        int32_t fileDate;
        if (!readInt(&fileDate, "a member's date")) {
            // Nothing to abandon here: the previous member is already ended and the new one not
            // yet begun.
            return false;
        }
        owner.currentFile = name;
        MemberVisitor::Take take = visitor.begin(name, fileDate);
        // The member was never begun, so a Fail needs no abandon.
        if (take == MemberVisitor::Fail) {
            return false;
        }
        inMember = true;
        writing = take == MemberVisitor::Write;
        if (!segment(writing ? &visitor : nullptr)) {
            return abandon();
        }
    }
    // The last member is ended only at the end marker; walked() decides the result unless end()
    // already finished the walk.
    if (inMember && !visitor.end()) {
        return false;
    }
    return visitor.finished || visitor.walked();
}
