// The files the server keeps beside its database: customer document pictures and the
// automatic backup archives. Every path is built here by the server itself, from a
// record's oid or the backup settings; no name or path a client sends is ever used.
#pragma once

#include "engine/stdtp.h"
#include "records/tables.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <system_error>

// A file the server sends out whole (a download, a picture), opened for reading.
class ServedFile {
  public:
    explicit ServedFile(const std::string& path);
    ~ServedFile();
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    // The size of a regular file of at most `limit` bytes; -1 when the file could not
    // be opened, is no regular file or is larger.
    int4 size(int4 limit = INT32_MAX) const;
    // Reads up to n bytes at the file position; the count read, 0 at the end, -1 on an
    // error.
    ssize_t read(void* buffer, size_t n);

  private:
    int fd;
};

// A file download as it goes out, raw and not framed: the int32 size n, then the file's
// name with its NUL and its n bytes; the size 0 alone when the file cannot be opened or
// is no regular file.
class FileDownload {
  public:
    FileDownload(const std::string& path, const std::string& name);
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    // Copies the next bytes to send, at most n of them, into `buffer`; 0 once all is out.
    // Once the size is out the peer waits for exactly that many bytes: a file that
    // cannot deliver them (it shrank, a read failed) throws std::runtime_error.
    size_t next(char* buffer, size_t n);
    // Every byte it sends, from the size on.
    nat8 total() const { return totalBytes; }

  private:
    ServedFile file;
    std::string head;        // the size and the name
    size_t headSent = 0;
    nat8 fileLeft = 0;
    nat8 totalBytes = 0;
};

// The regular file whole into `bytes`, when it holds at most `limit` bytes; false
// when it cannot be opened or read whole, or is larger.
bool readWholeFile(const std::string& path, int4 limit, std::string& bytes);

// folder + "/" + name; the name alone when the folder is empty.
std::string joinPath(const std::string& folder, const std::string& name);

// The folder of the document pictures, "photo" under the database's start directory.
// Pictures are customer data: writePhoto makes the folder 0700 when it is missing.
std::string photoFolder();
// The picture file of the CustomerFile record `picture`: "<oid>.jpg" in the folder.
std::string photoPath(oid_t picture);
// A picture that could not be put in place (a full or failing disk): none of its bytes
// took the place of the picture of its name, which is whole as it was.
class PictureNotStored : public std::system_error {
  public:
    using std::system_error::system_error;
};
// Writes the bytes as the picture of `picture` (mode 0600), replacing the one there:
// under a temporary name, made durable, then renamed into place, so that a failure
// leaves the old picture whole. Throws PictureNotStored when the picture cannot be
// put in place.
void writePhoto(oid_t picture, const char* bytes, size_t length);
// Removes the picture of `picture`; true when none is left (also when there was none).
bool removePhoto(oid_t picture);

// The slot of the newest automatic backup archive: the one before the slot the next
// backup writes (`lastBackup`), or the last slot of the rotation when the next backup
// starts it again. -1 when the settings name no slot at all.
int newestBackupSlot(const BackupRecord& settings);
// The archive of a slot: "<database name><slot>.tbf" in the backup folder (the `path`
// setting, or the database's start directory when it is empty after trimming).
std::string backupArchiveName(int slot);
std::string backupArchivePath(const BackupRecord& settings, int slot);

// An automatic backup writes its archive outside the database lock and moves the
// rotation on only once the archive is in place. It holds an AutomaticArchiveWriting
// from before it reads the settings until its slot is claimed (or it has failed), and
// the backup download waits for that before it reads the settings: so a download asked
// for meanwhile sends the archive being written once it is whole, and any download
// sends the newest whole archive, never one of a slot that is being written.
class AutomaticArchiveWriting {
  public:
    AutomaticArchiveWriting();
    ~AutomaticArchiveWriting();
    AutomaticArchiveWriting(const AutomaticArchiveWriting&) = delete;
    AutomaticArchiveWriting& operator=(const AutomaticArchiveWriting&) = delete;
};
// Returns once no automatic archive is being written.
void waitForAutomaticArchive();
// How many callers wait in waitForAutomaticArchive now (tests watch it).
int automaticArchiveWaiters();
