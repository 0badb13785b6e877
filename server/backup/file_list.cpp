// The files that Backup's entries name.
#include "server/backup/backup_file.h"
#include "server/backup/file_system.h"

#include <algorithm>
#include <set>
#include <utility>

namespace {

// A mask's '*' stands for any run of characters and '?' for one; nothing else is special.
bool matches(std::string_view mask, std::string_view name) {
    // A greedy match with one backtrack point: after a mismatch behind a '*', the star takes one
    // more name character and matching resumes after it. For example, "a*c" against "abbc" retries
    // from n = 2 and then n = 3, where 'c' meets 'c'.
    size_t m = 0;
    size_t n = 0;
    size_t starAt = std::string_view::npos;
    size_t starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            m++;
            n++;
        } else if (m < mask.size() && mask[m] == '*') {
            starAt = m++;
            starName = n;
        } else if (starAt != std::string_view::npos) {
            m = starAt + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "ab*" accepts "ab".
    while (m < mask.size() && mask[m] == '*') {
        m++;
    }
    return m == mask.size();
}

// Collects regular files in entry order and each underlying file once, keyed by device and inode,
// so a hard link or a second entry naming the same file adds nothing.
class ListBuilder {
  public:
    ListBuilder(const std::string& archiveName, std::vector<std::string>* missing) : missing(missing) {
        BackupFileSystem::FileInfo info;
        fs->info(archiveName, &info);
        if (info.exists) {
            seen.insert({info.device, info.inode});     // never archive the archive itself
        }
    }

    void entry(const std::string& text) {
        std::string mask = trimmedPath(text);
        // Only a trailing " /s" is the switch: Linux paths contain "/s".
        bool subFolders = mask.size() > 3 && mask.compare(mask.size() - 3, 3, " /s") == 0;
        if (subFolders) {
            mask = trimmedPath(mask.substr(0, mask.size() - 3));
        }
        if (mask.empty()) {
            return;
        }
        size_t slash = mask.rfind('/');
        // The folder keeps its trailing slash so that folder + name is the path; an entry without
        // a slash searches the current folder.
        std::string folder = slash == std::string::npos ? "" : mask.substr(0, slash + 1);
        std::string pattern = mask.substr(folder.size());
        if (pattern == "*.*") {
            pattern.resize(1);      // "*", as on Windows: every file, with or without an extension
        }
        expand(folder, pattern, subFolders, true);
    }

    std::vector<std::string> files;

  private:
    void expand(const std::string& folder, const std::string& pattern, bool subFolders, bool top) {
        bool wildcard = pattern.find_first_of("*?") != std::string::npos;
        std::vector<std::string> names;
        if (subFolders || wildcard) {
            fs->listFolder(folder.empty() ? "." : folder, &names);
            // Sorting makes the file order independent of the order in which the folder lists its
            // names.
            std::sort(names.begin(), names.end());
        }
        if (subFolders) {
            for (const std::string& name : names) {
                BackupFileSystem::FileInfo info;
                // Links to folders are not followed: they could lead round in a circle.
                if (fs->info(folder + name, &info) == 0 && info.directory && !info.symlink) {
                    // Sub-folders are walked before the folder's own files are added, so their
                    // files come first in the list.
                    expand(folder + name + "/", pattern, true, false);
                }
            }
        }
        if (wildcard) {
            for (const std::string& name : names) {
                if (matches(pattern, name)) {
                    add(folder + name, false);
                }
            }
        } else if (!pattern.empty()) {
            // Only a plain name given directly, without " /s", is reported as missing; in a
            // sub-folder walk an absent name is passed over.
            add(folder + pattern, top && !subFolders);
        }
    }

    void add(const std::string& path, bool mustExist) {
        BackupFileSystem::FileInfo info;
        // Anything that is not a regular file after links are followed, such as a folder or a
        // dangling link, is skipped.
        if (fs->info(path, &info) != 0 || !info.regular) {
            if (mustExist && missing != nullptr) {
                missing->push_back(path);
            }
            return;
        }
        if (seen.insert({info.device, info.inode}).second) {
            files.push_back(path);
        }
    }

    BackupFileSystem* fs = BackupFileSystem::current();
    std::vector<std::string>* missing;
    std::set<std::pair<uint64_t, uint64_t>> seen;
};

} // namespace

// Each call builds a fresh set, so duplicates are dropped only within one list.
std::vector<std::string> TBackupFile::FileList(const std::vector<std::string>& list, const std::string& archiveName,
                                               std::vector<std::string>* missing) {
    ListBuilder builder(archiveName, missing);
    for (const std::string& entry : list) {
        builder.entry(entry);
    }
    return builder.files;
}
