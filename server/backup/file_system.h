// The backup archives' only door to the file system.
//
// Every file that an archive run reads, creates, renames or removes goes through
// BackupFileSystem, so that tests can install one that fills the disk after so many
// bytes, fails a read or a rename, and the fuzz target one that checks where a
// restore writes. Nothing else in server/backup/ calls these system services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class BackupFileSystem {
  public:
    virtual ~BackupFileSystem() = default;

    struct FileInfo {
        bool exists = false;
        bool regular = false;       // of the file a symbolic link leads to, if any
        bool directory = false;
        bool symlink = false;       // the name itself is a symbolic link
        int64_t size = 0;
        int64_t modified = 0;       // seconds since 1970
        uint64_t device = 0;
        uint64_t inode = 0;
    };

    // Functions returning int give 0 on success or an errno value.

    // A name that does not exist gives 0 with exists false.
    virtual int info(const std::string& path, FileInfo* out);
    // The names in a folder, without "." and "..".
    virtual int listFolder(const std::string& folder, std::vector<std::string>* names);

    virtual int openRead(const std::string& path, int* fd);
    // Up to size bytes; *got is 0 at the end of the file.
    virtual int read(int fd, void* buffer, size_t size, size_t* got);

    // A new file of mode 0600 whose name is `prefix` followed by six random
    // characters, created exclusively and open for writing.
    virtual int createTemp(const std::string& prefix, std::string* path, int* fd);
    // Writes all of data or fails.
    virtual int write(int fd, const void* data, size_t size);
    // Makes what was written durable.
    virtual int sync(int fd);
    virtual int setModified(int fd, int64_t time);
    virtual int close(int fd);
    // Replaces `to` by `from` in one step and makes the change of folder durable.
    virtual int rename(const std::string& from, const std::string& to);
    virtual int remove(const std::string& path);
    // One folder level, mode 0700; an existing folder is no error.
    virtual int makeFolder(const std::string& path);
    // The bytes that an unprivileged writer may still put on the file system of path.
    virtual int freeSpace(const std::string& path, int64_t* bytes);
    // The folder for short-lived files ($TMPDIR, else /tmp), ending in '/'.
    virtual std::string tempFolder();

    // The file system in force; tests install their own (null restores the default).
    static BackupFileSystem* current();
    static void install(BackupFileSystem* fileSystem);
};

// A file written under a temporary name beside its place and put there only once
// whole, so that a failure never leaves half a file where a good one was. Functions
// returning int give 0 or an errno value; a failed one leaves the file to discard().
class PlacedFile {
  public:
    PlacedFile() = default;
    ~PlacedFile() { discard(); }
    PlacedFile(const PlacedFile&) = delete;
    PlacedFile& operator=(const PlacedFile&) = delete;

    int create(const std::string& path);
    int write(const void* data, size_t size);
    // Makes what was written durable.
    int flush();
    // Dates the file (when modified >= 0), closes it and renames it over its path.
    int place(int64_t modified = -1);
    // Closes and removes the temporary file, if any.
    void discard();

    const std::string& path() const { return finalPath; }

  private:
    std::string finalPath;
    std::string tempPath;
    int fd = -1;
};

// The folder part of a path: "." for a bare name, "/" for a name at the root.
std::string folderOf(const std::string& path);
// A path or a mask as typed, without the blanks and control characters at its ends.
std::string trimmedPath(std::string_view text);
