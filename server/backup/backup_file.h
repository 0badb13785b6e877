// TBackupFile: writes and reads the server's backup archives (format in
// server/backup/archive_format.h). No widgets: what a window would show goes to the
// events, and the error of a run is kept for the caller to show once the database
// lock is released.
//
// What every run guarantees:
//  1. An archive volume is written under a temporary name (mode 0600) beside its
//     final name, flushed, and renamed over it only when complete: a run that fails
//     or is stopped in the first volume leaves the previous archive as it was.
//  2. A restored or extracted file is written the same way: a failed member leaves
//     the file it would have replaced untouched.
//  3. An archive is outside input. Every length in it is checked before anything is
//     read or allocated, every chunk inflates into at most 16384 bytes, a volume
//     end must name the next volume, and a member is written only under the target
//     (its bare file name, or its path without drive and root, never "." or "..").
//     A broken archive ends the run with error 3, 5 or 6 and a message saying
//     where; nothing in it can crash, hang or redirect the run.
//  4. Every file operation goes through BackupFileSystem::current().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Linux files carry no archive attribute: bmIncremental selects every file, as if
// each had it set, and SetArchiveFlag clears nothing.
enum TBackupMode { bmAll, bmIncremental };
// zlib levels 1, 0, zlib's default and 9.
enum TCompressionLevel { clFastest, clNone, clDefault, clMax };
// Which members a restore writes: always; when the target does not exist; unless the
// target exists and is as new as the member or newer; when it exists; when it exists
// and is older.
enum TRestoreMode { rmAll, rmNoOverwrite, rmNewer, rmExisting, rmExistingNewer };

// The error code of a run, with the texts of ErrorText.
enum TBackupError {
    beNone = 0,
    beReadFile = 1,
    beOverwriteFile = 2,
    beReadArchive = 3,
    beWriteArchive = 4,
    beArchiveType = 5,
    beCompression = 6,
    beFileIdFile = 7,
};

// After every chunk, and with 0 at the start and 100 at the end of a run; setting
// Continue to false stops the run.
using TProgressEvent = std::function<void(const std::string& filename, int percent, bool& Continue)>;
// The next volume is needed (diskId is its number); Continue false stops the run. A
// restore asks again while the volume's file does not exist, so a handler that is no
// user must give up by itself.
using TNeedDiskEvent = std::function<void(int diskId, bool& Continue)>;
// Before a member is restored: the handler may change the file it goes to or refuse it.
using TRestoreFileEvent = std::function<void(std::string& filename, int32_t fileDate, bool& doRestore)>;
// After a member's data was written and flushed (under its temporary name), before
// its date is set and it takes the file's place.
using TFileRestoredEvent = std::function<void(const std::string& filename)>;
// The error of a run, once at its end: the code and its message.
using TBackupErrorEvent = std::function<void(int error, const std::string& errString)>;

// A file to archive under a name and date of the caller's choosing, as when the
// database is archived from a copy taken under the lock.
struct TBackupSource {
    std::string path;                   // the file read
    std::string memberName;             // the name stored; empty: path
    std::optional<int32_t> fileDate;    // packed FAT date stored; none: the file's own
};

// One member as an archive holds it.
struct TBackupMember {
    std::string name;
    int32_t fileDate = 0;
    int64_t size = 0;           // source bytes, over every volume
    int firstVolume = 1;
    int lastVolume = 1;
};

struct TBackupListing {
    std::string title;
    int32_t totalSourceBytes = 0;   // as the header says
    int32_t fileCount = 0;          // as the header says
    int volumes = 0;                // volumes read
    std::vector<TBackupMember> members;     // in archive order, "FILE:LIST" included
};

class TBackupFile {
  public:
    static constexpr const char* Version = "5.10";

    // Settings.
    std::string BackupTitle = "Backup Tivra";
    TBackupMode BackupMode = bmAll;
    TCompressionLevel CompressionLevel = clFastest;
    TRestoreMode RestoreMode = rmAll;
    // Size limit of one volume in bytes; 0 = a single file without limit. A restore
    // ignores it. The OnNeedDisk handler may change it for the next volume.
    int32_t MaxSize = 0;
    bool SetArchiveFlag = true;
    bool RestoreFullPath = false;
    // Add a first member "FILE:LIST" listing every archived file.
    bool SaveFileID = false;

    TProgressEvent OnProgress;
    TNeedDiskEvent OnNeedDisk;
    TRestoreFileEvent OnRestoreFile;
    TFileRestoredEvent OnFileRestored;
    TBackupErrorEvent OnError;

    // Archives every file that the entries name into archiveName; true when the whole
    // archive was written. An entry is a file or a mask ('*', '?') in a folder; an
    // entry ending in " /s" also takes the mask in every sub-folder. A plain file
    // name that names no file is error 1, as is a file that cannot be read.
    bool Backup(const std::vector<std::string>& list, const std::string& archiveName);
    // The same for files given one by one; every one must exist.
    bool Backup(const std::vector<TBackupSource>& files, const std::string& archiveName);
    // The same into memory, in one volume; the stream is left as it was on failure.
    bool BackupToStream(const std::vector<std::string>& list, std::string& stream);
    bool BackupToStream(const std::vector<TBackupSource>& files, std::string& stream);

    // Restores every member under targetFolder (empty: the current folder) as
    // RestoreMode and RestoreFullPath say; true when no error occurred and the run was
    // not stopped. False at once, without an error, when the archive does not exist.
    bool Restore(const std::string& archiveName, const std::string& targetFolder);
    bool RestoreFromStream(std::string_view stream, const std::string& targetFolder);

    // Reads the header's title and, when list is given and the first member is
    // "FILE:LIST", that member's lines into it. An archive that cannot be opened is
    // error 3, one that cannot be read error 5.
    bool GetArchiveTitle(const std::string& archiveName, std::vector<std::string>* list, std::string& title);
    bool GetArchiveTitleFromStream(std::string_view stream, std::vector<std::string>* list, std::string& title);

    // A dry run of the whole archive: reads every volume (asking for each as a restore
    // does), inflates every chunk, writes nothing, and lists the members with their
    // sizes. True when the archive is whole and sound.
    bool Verify(const std::string& archiveName, TBackupListing& listing);
    // Writes member number `member` (its place in Verify's list) to targetPath, dated
    // as archived, whatever its stored name; the rest of the archive is not read.
    bool ExtractMember(const std::string& archiveName, size_t member, const std::string& targetPath);

    // 100 - round(bytes written / total source bytes * 100) of the last backup.
    int CompressionRate() const;
    bool Busy() const { return busy; }
    // The current run ends after its current chunk.
    void Stop() { running = false; }

    // Run state of the current or last run.
    int ErrorCode() const { return errorCode; }
    // The code's text and what failed, or "" without error.
    const std::string& ErrorMessage() const { return errorMessage; }
    int64_t TotalBytes() const { return totalBytes; }
    int64_t BytesDone() const { return bytesDone; }
    int64_t BytesWritten() const { return bytesWritten; }
    int FilesDone() const { return filesDone; }
    const std::string& CurrentFile() const { return currentFile; }
    int CurrentVolume() const { return currentVolume; }

    // "Cannot read file", ... for codes 1 to 7; "" for any other.
    static const char* ErrorText(int code);
    // The question to ask for a volume when the caller has its own box.
    static std::string NeedDiskPrompt(int diskId);
    // The file name of volume n (n >= 2) of an archive.
    static std::string VolumeName(const std::string& archiveName, int volume);
    // The files that Backup's entries name, in archive order; entries that name no
    // file go to *missing when it is given.
    static std::vector<std::string> FileList(const std::vector<std::string>& list, const std::string& archiveName,
                                             std::vector<std::string>* missing = nullptr);

  private:
    friend class ArchiveWriter;
    friend class ArchiveReader;
    friend class TargetFile;
    friend class RestoreVisitor;
    friend class ExtractVisitor;

    bool beginRun();
    // Ends the run: reports 100 when asked and hands the error to OnError.
    void endRun(bool reportEnd);
    // Keeps the first error of the run and stops it.
    void fail(int code, const std::string& detail);
    // A run that fails before it starts; false.
    bool failRun(int code, const std::string& detail);
    // Gives the run's error another code, keeping what it says failed.
    void recode(int code);
    // Reports progress of the current file; false when the run was stopped.
    bool progress(int percent);
    int percentDone() const;
    // Asks for a volume: OnNeedDisk, or yes without a handler.
    bool needDisk(int volume);
    bool restore(class ArchiveReader& reader, const std::string& targetFolder);
    // Reads the header and walks the members; ends the run.
    bool walkRun(class ArchiveReader& reader, class MemberVisitor& visitor, struct ArchiveHeader* header);
    bool getArchiveTitle(class ArchiveReader& reader, std::vector<std::string>* list, std::string& title);

    bool busy = false;
    std::atomic<bool> running{false};
    int errorCode = 0;
    std::string errorMessage;
    int64_t totalBytes = 0;
    int64_t bytesDone = 0;
    int64_t bytesWritten = 0;
    int filesDone = 0;
    std::string currentFile;
    int currentVolume = 0;
};
