// Restore, dry run, extraction and title: the walks over an archive's members.
#include "server/backup/archive_format.h"
#include "server/backup/archive_reader.h"
#include "server/backup/file_system.h"

#include <climits>
#include <cstring>
#include <utility>

// A restored file, put in place only once whole.
class TargetFile {
  public:
    explicit TargetFile(TBackupFile& owner) : owner(owner) {}

    // Error 1 when the file cannot be made (its folder is made first when asked).
    bool create(const std::string& path, bool makeFolders) {
        BackupFileSystem* fs = BackupFileSystem::current();
        if (makeFolders) {
            // Each prefix up to a slash becomes a folder in turn; the search starts at 1 so a
            // leading root slash yields no empty folder. "out/a/b.txt" makes "out", then "out/a".
            for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                std::string folder = path.substr(0, slash);
                BackupFileSystem::FileInfo info;
                fs->info(folder, &info);
                // An existing folder, or a link to one, is left as it is; a file in the way makes
                // makeFolder fail with EEXIST.
                int err = info.directory ? 0 : fs->makeFolder(folder);
                if (err != 0) {
                    // A folder or file that cannot be made is reported with code 1 and stops the
                    // run through fail.
                    owner.fail(beReadFile, folder + ": " + std::strerror(err));
                    return false;
                }
            }
        }
        if (int err = file.create(path); err != 0) {
            owner.fail(beReadFile, path + ": " + std::strerror(err));
            return false;
        }
        return true;
    }

    bool write(const char* bytes, size_t size) { return done(file.write(bytes, size)); }

    // Flushes, dates and puts the file in its place; error 2 when that fails.
    bool finish(int32_t fileDate) {
        if (!done(file.flush())) {
            return false;
        }
        // The handler gets the final path, though the data still sits under the temporary name
        // until place renames it.
        if (owner.OnFileRestored) {
            owner.OnFileRestored(file.path());
        }
        // -1 is the value for which place sets no date.
        int64_t time = -1;
        archive::fatToTime(fileDate, &time);
        return done(file.place(time));
    }

    void discard() { file.discard(); }

  private:
    // Any nonzero errno becomes error 2 and the temporary file is removed, so the target keeps its
    // old content.
    bool done(int err) {
        if (err == 0) {
            return true;
        }
        owner.fail(beOverwriteFile, file.path() + ": " + std::strerror(err) + "; the file there is unchanged");
        file.discard();
        return false;
    }

    TBackupFile& owner;
    PlacedFile file;
};

class RestoreVisitor : public MemberVisitor {
  public:
    RestoreVisitor(TBackupFile& owner, const std::string& folder) : owner(owner), folder(folder), file(owner) {}

    Take begin(const std::string& name, int32_t fileDate) override {
        if (name == archive::fileListName) {
            return Skip;
        }
        std::string target = archive::restoreTarget(folder, name, owner.RestoreFullPath);
        // An empty target means the member's name gives no place under the folder; this ends the
        // whole run with error 5 rather than skipping the member.
        if (target.empty()) {
            owner.fail(beArchiveType, "the member \"" + name + "\" names no file that can be restored under " +
                                          (folder.empty() ? "the current folder" : folder));
            return Fail;
        }
        if (!wanted(target, fileDate)) {
            return Skip;
        }
        bool doRestore = true;
        if (owner.OnRestoreFile) {
            owner.OnRestoreFile(target, fileDate, doRestore);
        }
        if (!doRestore) {
            return Skip;
        }
        if (!file.create(target, true)) {
            return Fail;
        }
        // date holds noMember except between a Write and its end, so end knows whether a file is
        // open.
        date = fileDate;
        return Write;
    }

    bool data(const char* bytes, size_t size) override { return file.write(bytes, size); }

    bool end() override {
        if (date == noMember) {
            return true;
        }
        // The member is counted before finish, so one that fails in finish is counted as well.
        owner.filesDone++;
        // std::exchange resets date, so the end of a later skipped member does nothing.
        return file.finish(int32_t(std::exchange(date, noMember)));
    }

    void abandon() override { file.discard(); }

  private:
    static constexpr int64_t noMember = INT64_MIN;

    bool wanted(const std::string& target, int32_t fileDate) {
        BackupFileSystem::FileInfo info;
        BackupFileSystem::current()->info(target, &info);
        // Packed dates order as unsigned numbers: year, month, day, hour, ...
        bool older = info.exists && uint32_t(archive::fatDateTime(info.modified)) < uint32_t(fileDate);
        switch (owner.RestoreMode) {
        case rmAll:
            return true;
        case rmNoOverwrite:
            return !info.exists;
        case rmNewer:
            return !info.exists || older;
        case rmExisting:
            return info.exists;
        case rmExistingNewer:
            return older;
        }
        // Reached only for a RestoreMode value outside the enum.
        return false;
    }

    TBackupFile& owner;
    std::string folder;
    TargetFile file;
    int64_t date = noMember;
};

bool TBackupFile::restore(ArchiveReader& reader, const std::string& targetFolder) {
    std::string folder = targetFolder;
    // An empty folder stays empty; any other folder gets a trailing '/'.
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    RestoreVisitor visitor(*this, folder);
    ArchiveHeader header;
    return walkRun(reader, visitor, &header);
}

bool TBackupFile::walkRun(ArchiveReader& reader, MemberVisitor& visitor, ArchiveHeader* header) {
    // The code passed to start is beReadArchive here, while getArchiveTitle passes beArchiveType.
    if (reader.start(header, beReadArchive)) {
        reader.walk(visitor);
    }
    // Read before endRun, which clears running.
    bool ok = errorCode == 0 && running;
    endRun(true);
    return ok;
}

bool TBackupFile::Restore(const std::string& archiveName, const std::string& targetFolder) {
    BackupFileSystem::FileInfo info;
    BackupFileSystem::current()->info(archiveName, &info);
    if (!info.exists) {
        // The last error is cleared only when no run is active, so a nested call leaves the active
        // run's error alone.
        if (!busy) {
            errorCode = beNone;     // no message, and none left from an earlier run
            errorMessage.clear();
        }
        return false;
    }
    if (!beginRun()) {
        return false;
    }
    ArchiveReader reader(*this, archiveName);
    return restore(reader, targetFolder);
}

bool TBackupFile::RestoreFromStream(std::string_view stream, const std::string& targetFolder) {
    if (!beginRun()) {
        return false;
    }
    ArchiveReader reader(*this, stream);
    return restore(reader, targetFolder);
}

namespace {

// Takes every member, adds up its inflated bytes and records the reader's volume at its begin and
// end; nothing is written.
class ListingVisitor : public MemberVisitor {
  public:
    ListingVisitor(TBackupListing& listing, const ArchiveReader& reader) : listing(listing), reader(reader) {}

    Take begin(const std::string& name, int32_t fileDate) override {
        TBackupMember member;
        member.name = name;
        member.fileDate = fileDate;
        member.firstVolume = reader.volume();
        listing.members.push_back(member);
        return Write;
    }
    bool data(const char*, size_t size) override {
        listing.members.back().size += int64_t(size);
        return true;
    }
    bool end() override {
        listing.members.back().lastVolume = reader.volume();
        return true;
    }

  private:
    TBackupListing& listing;
    const ArchiveReader& reader;
};

} // namespace

bool TBackupFile::Verify(const std::string& archiveName, TBackupListing& listing) {
    listing = TBackupListing();
    if (!beginRun()) {
        return false;
    }
    ArchiveReader reader(*this, archiveName);
    ListingVisitor visitor(listing, reader);
    ArchiveHeader header;
    bool ok = walkRun(reader, visitor, &header);
    // The header fields are copied even when the walk failed, giving whatever was read.
    listing.title = header.title;
    listing.totalSourceBytes = header.totalSourceBytes;
    listing.fileCount = header.fileCount;
    // The volume the reader reached last is the count of volumes read.
    listing.volumes = reader.volume();
    return ok;
}

class ExtractVisitor : public MemberVisitor {
  public:
    ExtractVisitor(TBackupFile& owner, size_t wanted, const std::string& path)
        : owner(owner), wanted(wanted), path(path), file(owner) {}

    // The stored name is ignored; only the wanted member's date is kept.
    Take begin(const std::string&, int32_t fileDate) override {
        // index advances in end, once per member, skipped or not, so it matches the positions in
        // Verify's list, "FILE:LIST" included.
        if (index != wanted) {
            return Skip;
        }
        date = fileDate;
        return file.create(path, false) ? Write : Fail;
    }
    bool data(const char* bytes, size_t size) override { return file.write(bytes, size); }
    bool end() override {
        if (index++ != wanted) {
            return true;
        }
        finished = true;
        return file.finish(date);
    }
    void abandon() override { file.discard(); }
    bool walked() override {
        owner.fail(beReadArchive, "the archive holds no member " + std::to_string(wanted));
        return false;
    }

  private:
    TBackupFile& owner;
    size_t index = 0;
    size_t wanted;
    std::string path;
    TargetFile file;
    int32_t date = 0;
};

bool TBackupFile::ExtractMember(const std::string& archiveName, size_t member, const std::string& targetPath) {
    if (!beginRun()) {
        return false;
    }
    ArchiveReader reader(*this, archiveName);
    ExtractVisitor visitor(*this, member, targetPath);
    ArchiveHeader header;
    return walkRun(reader, visitor, &header);
}

namespace {

// Collects the "FILE:LIST" member's text.
class TextVisitor : public MemberVisitor {
  public:
    Take begin(const std::string&, int32_t) override { return Write; }
    bool data(const char* bytes, size_t size) override {
        text.append(bytes, size);
        return true;
    }
    bool end() override { return true; }

    std::string text;
};

} // namespace

bool TBackupFile::getArchiveTitle(ArchiveReader& reader, std::vector<std::string>* list, std::string& title) {
    ArchiveHeader header;
    if (reader.start(&header, beArchiveType)) {
        title = header.title;
        int32_t length = 0;
        std::string name;
        int32_t fileDate;
        // Reads the first member's head by hand: length, name, date, then one segment. The length
        // is checked against 1 to maxTextLength before the resize, so an archive cannot force a
        // large allocation.
        if (list != nullptr && reader.readInt(&length, "a member's name length") && length > 0 &&
            length <= archive::maxTextLength) {
            name.resize(size_t(length));
            TextVisitor text;
            if (reader.read(name.data(), name.size(), "a member's name") && name == archive::fileListName &&
                reader.readInt(&fileDate, "a member's date") && reader.segment(&text)) {
                // list is replaced only when the whole member was read; otherwise it keeps what
                // the caller passed in.
                list->clear();
                size_t start = 0;
                // Splits on '\n' and drops a trailing '\r'; "a\n\nb" gives "a", "", "b", and text
                // ending in '\n' gives no empty last line.
                while (start < text.text.size()) {
                    size_t end = text.text.find('\n', start);
                    if (end == std::string::npos) {
                        end = text.text.size();
                    }
                    std::string line = text.text.substr(start, end - start);
                    if (!line.empty() && line.back() == '\r') {
                        line.pop_back();
                    }
                    list->push_back(line);
                    start = end + 1;
                }
            }
        }
        // Any error raised while reading, whatever its code, becomes 5 and keeps its detail;
        // without an error recode does nothing.
        recode(beArchiveType);
    }
    // A first member other than "FILE:LIST" leaves list untouched and is no error.
    bool ok = errorCode == 0;
    // A title read sends no closing progress report of 100.
    endRun(false);
    return ok;
}

bool TBackupFile::GetArchiveTitle(const std::string& archiveName, std::vector<std::string>* list,
                                  std::string& title) {
    if (!beginRun()) {
        return false;
    }
    ArchiveReader reader(*this, archiveName);
    return getArchiveTitle(reader, list, title);
}

bool TBackupFile::GetArchiveTitleFromStream(std::string_view stream, std::vector<std::string>* list,
                                            std::string& title) {
    if (!beginRun()) {
        return false;
    }
    ArchiveReader reader(*this, stream);
    return getArchiveTitle(reader, list, title);
}
