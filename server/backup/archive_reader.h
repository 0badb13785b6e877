// Reading an archive member by member, for the restore, the dry run, the extraction
// and the title. Internal to server/backup/.
#pragma once

#include "server/backup/backup_file.h"

#include <memory>
#include <string>
#include <string_view>
#include <zlib.h>

// What a walk does with each member.
class MemberVisitor {
  public:
    enum Take { Write, Skip, Fail };
    virtual ~MemberVisitor() = default;
    // A member begins. Write: its source bytes go to data(); Skip: its chunks are
    // stepped over; Fail: the visitor has set the run's error.
    virtual Take begin(const std::string& name, int32_t fileDate) = 0;
    // The next source bytes of a member taken with Write; false: error set.
    virtual bool data(const char* bytes, size_t size) = 0;
    // The member's last segment was read; false: error set. Setting finished ends
    // the walk here with success.
    virtual bool end() = 0;
    // The walk failed or was stopped inside a member taken with Write.
    virtual void abandon() {}
    // The walk reached the archive's end without being finished; false: error set.
    virtual bool walked() { return true; }

    bool finished = false;
};

struct ArchiveHeader {
    std::string title;
    int32_t totalSourceBytes = 0;
    int32_t fileCount = 0;
};

class ArchiveReader {
  public:
    ArchiveReader(TBackupFile& owner, const std::string& archiveName);
    ArchiveReader(TBackupFile& owner, std::string_view stream);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Opens volume 1 (error 3 when it cannot be) and reads the header (error
    // headerCode when it is cut short or impossible); the run's total is the header's.
    bool start(ArchiveHeader* header, int headerCode);
    // Reads every member after the header, with the volumes they continue in; false
    // when the run failed (error set) or was stopped.
    bool walk(MemberVisitor& visitor);
    // Decodes one segment at the current place (the "FILE:LIST" member of the title).
    bool segment(MemberVisitor* visitor);
    // Exactly size bytes; error 3 when the volume ends before them.
    bool read(void* buffer, size_t size, const char* what);
    bool readInt(int32_t* value, const char* what);
    bool readText(std::string* text, const char* what);

    const std::string& volumeFile() const { return volumeFileName; }
    int volume() const { return currentVolume; }

  private:
    class Input;
    class FileInput;
    class MemoryInput;

    bool nextVolume(int volume);
    bool inflateChunk(const char* bytes, size_t size, size_t* produced);
    std::string where() const;

    TBackupFile& owner;
    std::string archiveName;
    std::string_view stream;
    bool fromStream;
    std::unique_ptr<Input> input;
    std::string volumeFileName;
    int currentVolume = 1;
    int64_t volumeOffset = 0;
    z_stream zs{};
    bool zsReady = false;
    std::unique_ptr<char[]> chunk;      // a chunk as stored
    std::unique_ptr<char[]> inflated;   // its source bytes
};
