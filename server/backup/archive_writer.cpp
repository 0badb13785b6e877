// Backup: writing an archive, volume by volume.
#include "server/backup/archive_format.h"
#include "server/backup/backup_file.h"
#include "server/backup/file_system.h"

#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <zlib.h>

// run drives the whole write. measure checks every source, writeFileList may put a generated list
// member first, and the header and each file then go through put, which appends either to the
// memory stream or to the open volume file. A full volume is ended with a volume-end member and
// placed, and the next one is opened; failed() cleans up when any step returns false. sourceIds
// holds the device and inode of each source so that no volume is created over one of them.
class ArchiveWriter {
  public:
    // Into the archive file (and its further volumes), or into memory when stream is given.
    ArchiveWriter(TBackupFile& owner, const std::string& archiveName, std::string* stream)
        : owner(owner), archiveName(archiveName), stream(stream), fs(BackupFileSystem::current()) {}

    // The generated file list exists only for the writer's life and is removed whether or not the
    // run succeeded.
    ~ArchiveWriter() {
        if (zsReady) {
            deflateEnd(&zs);
        }
        if (!fileListPath.empty()) {
            fs->remove(fileListPath);
        }
    }

    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // True when the whole archive was written and put in place.
    bool run(std::vector<TBackupSource> files);

  private:
    // Sizes and dates are measured before anything is written, so the header's total and the file
    // list can precede the data.
    struct Source {
        TBackupSource given;
        int64_t size = 0;
        int32_t fileDate = 0;
    };

    bool measure(const std::vector<TBackupSource>& files, std::vector<Source>* sources);
    bool writeFileList(std::vector<Source>* sources);
    bool archiveFile(const Source& source);
    bool readChunk(int fd, const std::string& path, size_t* got);
    bool writeChunk(size_t size);
    bool room() const;

    bool openVolume(int volume);
    bool closeVolume();
    void failed();
    bool put(const void* data, size_t size);
    bool putInt(int32_t value);
    bool putText(const std::string& text);
    bool fail(const std::string& detail);
    std::string outcome() const;

    TBackupFile& owner;
    std::string archiveName;
    std::string* stream;
    BackupFileSystem* fs;
    std::set<std::pair<uint64_t, uint64_t>> sourceIds;
    bool archiveExisted = false;
    std::string fileListPath;

    // volumesPlaced counts volumes flushed and put in place; outcome() and failed() both depend on
    // it.
    int volume = 0;
    PlacedFile volumeFile;
    int64_t position = 0;       // bytes in the open volume
    int volumesPlaced = 0;

    z_stream zs{};
    bool zsReady = false;
    std::unique_ptr<char[]> source = std::make_unique<char[]>(archive::chunkSize);
    std::unique_ptr<char[]> packed = std::make_unique<char[]>(archive::chunkSize);
};

// The outcome is appended to every write error, so the message tells what is left on disk.
bool ArchiveWriter::fail(const std::string& detail) {
    owner.fail(beWriteArchive, detail + outcome());
    return false;
}

// Nothing is added for a memory stream; with no volume placed, the text depends on whether volume
// 1's name existed when it was opened, and after that it counts placed volumes, e.g. "volumes 1 to
// 2" when the third one fails.
std::string ArchiveWriter::outcome() const {
    if (stream != nullptr) {
        return "";
    }
    if (volumesPlaced == 0) {
        return archiveExisted ? "; the previous archive is kept" : "; no archive was written";
    }
    return "; the archive is incomplete (volumes 1 to " + std::to_string(volumesPlaced) + " were written)";
}

// position is per volume and drives room(), while bytesWritten adds up across all volumes of the
// run.
bool ArchiveWriter::put(const void* data, size_t size) {
    if (stream != nullptr) {
        stream->append(static_cast<const char*>(data), size);
    } else if (int err = volumeFile.write(data, size); err != 0) {
        return fail(volumeFile.path() + ": " + std::strerror(err));
    }
    position += int64_t(size);
    owner.bytesWritten += int64_t(size);
    return true;
}

bool ArchiveWriter::putInt(int32_t value) {
    std::string bytes;
    archive::putInt(bytes, value);
    return put(bytes.data(), 4);
}

// A text is its length followed by its bytes, with no terminator.
bool ArchiveWriter::putText(const std::string& text) {
    return putInt(int32_t(text.size())) && put(text.data(), text.size());
}

// For a memory stream only the counters change, and it stays one volume because room() never
// reports it full. For files, volume 1 is the archive name itself and later volumes take
// volumeName; whether volume 1 already existed is remembered for outcome().
bool ArchiveWriter::openVolume(int number) {
    volume = number;
    owner.currentVolume = number;
    position = 0;
    if (stream != nullptr) {
        return true;
    }
    std::string name = number == 1 ? archiveName : archive::volumeName(archiveName, number);
    BackupFileSystem::FileInfo info;
    fs->info(name, &info);
    if (number == 1) {
        archiveExisted = info.exists;
    }
    // Matching device and inode catches an archive that is one of the sources under another path,
    // before create touches it.
    if (info.exists && sourceIds.count({info.device, info.inode}) != 0) {
        return fail(name + " is one of the files being archived");
    }
    if (int err = volumeFile.create(name); err != 0) {
        return fail(name + ": " + std::strerror(err));
    }
    return true;
}

bool ArchiveWriter::closeVolume() {
    if (stream != nullptr) {
        return true;
    }
    // A volume counts as placed only after both flush and place succeed; the first error is the
    // one reported.
    int err = volumeFile.flush();
    if (err == 0) {
        err = volumeFile.place();
    }
    if (err != 0) {
        return fail(volumeFile.path() + ": " + std::strerror(err));
    }
    volumesPlaced++;
    return true;
}

void ArchiveWriter::failed() {
    volumeFile.discard();
    // The last volume written names the next; a file of that name left from an older
    // archive must not pass for its continuation.
    if (stream == nullptr && volumesPlaced > 0) {
        fs->remove(archive::volumeName(archiveName, volumesPlaced + 1));
    }
}

// MaxSize 0 means no limit. Otherwise a chunk starts only while volumeRoom bytes remain: with
// MaxSize 100000, chunks start below position 83516, leaving space for a full stored chunk, its
// length, the segment end and the volume-end member.
bool ArchiveWriter::room() const {
    if (stream != nullptr || owner.MaxSize == 0) {
        return true;
    }
    return position < int64_t(owner.MaxSize) - archive::volumeRoom;
}

// Every source must be an existing regular file before anything is written, and the first one that
// is not ends the run. An empty member name falls back to the path, and a given fileDate overrides
// the file's modification time.
bool ArchiveWriter::measure(const std::vector<TBackupSource>& files, std::vector<Source>* sources) {
    for (const TBackupSource& file : files) {
        BackupFileSystem::FileInfo info;
        int err = fs->info(file.path, &info);
        if (err != 0 || !info.regular) {
            owner.fail(beReadFile, file.path + ": " + (err != 0 ? std::strerror(err) : info.exists
                                                                                      ? "not a file"
                                                                                      : "no such file"));
            return false;
        }
        Source s;
        s.given = file;
        if (s.given.memberName.empty()) {
            s.given.memberName = file.path;
        }
        s.size = info.size;
        s.fileDate = file.fileDate ? *file.fileDate : archive::fatDateTime(info.modified);
        sourceIds.insert({info.device, info.inode});
        sources->push_back(s);
        // totalBytes adds full 64-bit sizes, unlike the header's 32-bit total.
        owner.totalBytes += info.size;
    }
    return true;
}

// One line per source, "name TAB fileDate=size" ending in CR LF. It is written to a temp file so
// archiveFile can read it like any other source, and it is inserted first so it becomes the
// archive's first member.
bool ArchiveWriter::writeFileList(std::vector<Source>* sources) {
    std::string text;
    for (const Source& s : *sources) {
        text += s.given.memberName + "\t" + std::to_string(s.fileDate) + "=" + std::to_string(s.size) + "\r\n";
    }
    int listFd = -1;
    int err = fs->createTemp(fs->tempFolder() + "FID", &fileListPath, &listFd);
    if (err == 0) {
        err = fs->write(listFd, text.data(), text.size());
        int closeErr = fs->close(listFd);
        if (err == 0) {
            err = closeErr;
        }
    }
    BackupFileSystem::FileInfo info;
    if (err == 0) {
        err = fs->info(fileListPath, &info);
    }
    if (err != 0) {
        owner.fail(beFileIdFile, fs->tempFolder() + ": " + std::strerror(err));
        return false;
    }
    Source list;
    list.given.path = fileListPath;
    list.given.memberName = std::string(archive::fileListName);
    list.size = int64_t(text.size());
    // The date is that of the temp file itself, read back after it was closed.
    list.fileDate = archive::fatDateTime(info.modified);
    sources->insert(sources->begin(), list);
    owner.totalBytes += list.size;
    return true;
}

// Keeps reading until a full chunk is buffered or the file ends, so only a file's last chunk can
// be short; *got 0 means the file is used up.
bool ArchiveWriter::readChunk(int file, const std::string& path, size_t* got) {
    *got = 0;
    while (*got < archive::chunkSize) {
        size_t n = 0;
        if (int err = fs->read(file, source.get() + *got, archive::chunkSize - *got, &n); err != 0) {
            owner.fail(beReadFile, path + ": " + std::strerror(err));
            return false;
        }
        if (n == 0) {
            break;
        }
        *got += n;
    }
    return true;
}

// The reset makes every chunk a complete zlib stream of its own, as the reader's per-chunk inflate
// expects. The compressed form must fit in chunkSize; data that would grow are stored with a
// negative length, e.g. 16384 incompressible bytes go out as -16384 followed by the raw bytes.
bool ArchiveWriter::writeChunk(size_t size) {
    deflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(source.get());
    zs.avail_in = uInt(size);
    zs.next_out = reinterpret_cast<Bytef*>(packed.get());
    zs.avail_out = uInt(archive::chunkSize);
    int rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
        size_t n = archive::chunkSize - zs.avail_out;
        return putInt(int32_t(n)) && put(packed.get(), n);
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
        // It does not fit the buffer compressed: stored as it is.
        return putInt(-int32_t(size)) && put(source.get(), size);
    }
    owner.fail(beCompression, "zlib error " + std::to_string(rc) + " compressing " + owner.currentFile);
    return false;
}

// Name and date are written once, then one segment for each volume the file reaches. Each pass
// writes the mark, adds chunks while room() allows, ends the segment with 0 and, if data remain,
// writes the volume-end member, places the volume, asks for the next disk and opens it. pending
// keeps a chunk that was read but not written across the change, so no bytes are lost.
bool ArchiveWriter::archiveFile(const Source& s) {
    owner.currentFile = s.given.memberName;
    if (!putText(s.given.memberName) || !putInt(s.fileDate)) {
        return false;
    }
    int file = -1;
    if (int err = fs->openRead(s.given.path, &file); err != 0) {
        owner.fail(beReadFile, s.given.path + ": " + std::strerror(err));
        return false;
    }
    size_t pending = 0;     // source bytes read but not yet written
    bool done = false;
    bool continued = false;
    bool ok = true;
    while (ok) {
        ok = put(archive::segmentMark, 4);
        // A new volume that cannot take one chunk would be followed by another for ever.
        if (ok && continued && !room()) {
            ok = fail("a volume of " + std::to_string(owner.MaxSize) + " bytes has no room for a chunk");
        }
        while (ok && owner.running) {
            if (pending == 0) {
                ok = readChunk(file, s.given.path, &pending);
                // A read error or the file's end leaves the chunk loop; done marks only the clean
                // end.
                if (!ok || pending == 0) {
                    done = ok;
                    break;
                }
            }
            // Room is checked after reading, so a chunk that no longer fits waits in pending for
            // the next volume.
            if (!room()) {
                break;
            }
            ok = writeChunk(pending);
            owner.bytesDone += int64_t(pending);
            pending = 0;
            ok = ok && owner.progress(owner.percentDone());
        }
        // Every segment ends with a zero length, however the chunk loop ended.
        ok = ok && putInt(0);
        if (!ok || done || !owner.running) {
            break;
        }
        // The volume is full and bytes of the file remain.
        int next = volume + 1;
        if (next > archive::maxVolumes) {
            fail("an archive holds at most " + std::to_string(archive::maxVolumes) + " volumes");
            break;
        }
        ok = putText(archive::nextDiskMember(next)) && closeVolume() && owner.needDisk(next) && openVolume(next);
        continued = true;
    }
    fs->close(file);
    // Only a file whose data were read through to the end counts as done.
    owner.filesDone += ok && done ? 1 : 0;
    return ok && done;
}

// Order matters. Sources are measured before the header so its total and count are known, the
// count is taken before the list member is added so it covers only the given files, and the
// compressor is started once and reused for every chunk.
bool ArchiveWriter::run(std::vector<TBackupSource> files) {
    std::vector<Source> sources;
    if (!owner.progress(0) || !measure(files, &sources)) {
        return false;
    }
    int32_t count = int32_t(sources.size());
    if (owner.SaveFileID && !writeFileList(&sources)) {
        return false;
    }
    // The header's total adds the low 32 bits of every size.
    uint32_t total = 0;
    for (const Source& s : sources) {
        total += uint32_t(s.size);
    }
    // CompressionLevel indexes this table: 0 gives zlib level 1, 1 gives 0 (stored), 2 gives
    // zlib's default and 3 gives level 9.
    static const int levels[] = {1, 0, Z_DEFAULT_COMPRESSION, 9};
    if (deflateInit(&zs, levels[owner.CompressionLevel]) != Z_OK) {
        owner.fail(beCompression, "zlib cannot start");
        return false;
    }
    zsReady = true;
    bool ok = openVolume(1) && putText(owner.BackupTitle) && putInt(int32_t(total)) && putInt(count);
    for (size_t i = 0; ok && i < sources.size(); i++) {
        ok = archiveFile(sources[i]);
    }
    // The end marker is written and the last volume placed only when every file was written and
    // the run was not stopped.
    ok = ok && owner.running && putInt(0) && closeVolume();
    if (!ok) {
        failed();
    }
    return ok;
}

bool TBackupFile::Backup(const std::vector<TBackupSource>& files, const std::string& archiveName) {
    if (!beginRun()) {
        return false;
    }
    // The temporary writer is destroyed at the end of this statement, so its temp file list is
    // gone before endRun.
    bool ok = ArchiveWriter(*this, archiveName, nullptr).run(files);
    endRun(true);
    return ok;
}

namespace {

std::vector<TBackupSource> sourcesOf(const std::vector<std::string>& paths) {
    std::vector<TBackupSource> sources;
    for (const std::string& path : paths) {
        sources.push_back({path, "", std::nullopt});
    }
    return sources;
}

} // namespace

// FileList expands the list first; any missing entry fails the run before anything is opened,
// naming the first one.
bool TBackupFile::Backup(const std::vector<std::string>& list, const std::string& archiveName) {
    std::vector<std::string> missing;
    std::vector<std::string> files = FileList(list, archiveName, &missing);
    if (missing.empty()) {
        return Backup(sourcesOf(files), archiveName);
    }
    return failRun(beReadFile, missing.front() + ": no such file");
}

bool TBackupFile::BackupToStream(const std::vector<TBackupSource>& files, std::string& stream) {
    if (!beginRun()) {
        return false;
    }
    std::string written;
    // The archive is built in a local string and swapped into stream only on success, so a failed
    // run leaves the caller's stream unchanged.
    bool ok = ArchiveWriter(*this, "", &written).run(files);
    if (ok) {
        stream.swap(written);
    }
    endRun(true);
    return ok;
}

bool TBackupFile::BackupToStream(const std::vector<std::string>& list, std::string& stream) {
    std::vector<std::string> missing;
    std::vector<std::string> files = FileList(list, "", &missing);
    if (missing.empty()) {
        return BackupToStream(sourcesOf(files), stream);
    }
    return failRun(beReadFile, missing.front() + ": no such file");
}
