/*
 * Decides whether a directory lies on a file system that a database must not use.
 * unsafeFilesystemOf asks statfs for the type and looks it up in refusedTypes. Only for the FUSE
 * type does it also read /proc/self/mountinfo and resolve the directory with realpath. mountTypeOf
 * then finds the type of the longest mount point that holds the directory, and
 * unsafeFilesystemName matches its subtype against networkFuseTypes. The result is a name to show
 * to the user, or "" when the place is accepted.
 */
#include "records/filesystem.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/vfs.h>

namespace {

// The statfs type for which the mount type from mountinfo is read and checked.
constexpr unsigned long fuseMagic = 0x65735546;

// Pairs a statfs type with the name reported for it.
struct Refused {
    unsigned long magic;
    const char* name;
};

// statfs types of network and optical file systems.
constexpr Refused refusedTypes[] = {
    {0x6969, "NFS"},
    {0x517B, "SMB"},
    {0xFF534D42, "CIFS"},
    {0xFE534D42, "SMB2"},
    {0x564C, "NCP"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},
    {0x73757245, "Coda"},
    {0x00C36400, "Ceph"},
    {0x01021997, "9P"},
    {0x9660, "ISO 9660 (optical disc)"},
    {0x15013346, "UDF (optical disc)"},
};

// FUSE file systems that reach their files over the network.
constexpr const char* networkFuseTypes[] = {
    "sshfs", "s3fs", "rclone", "gcsfuse", "goofys", "blobfuse", "blobfuse2", "curlftpfs",
    "davfs", "gvfsd-fuse", "glusterfs", "ceph-fuse", "smbnetfs", "afpfs", "juicefs",
    "mfs", "lizardfs", "seaweedfs", "onedriver", "ftpfs", "httpfs", "cephfs",
};

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // A backslash is replaced only when three octal digits follow it: "\040" becomes a space
        // (4 * 8 + 0 = 32). Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; k++) {
                char c = field[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out += (char)value;
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool isUnder(std::string_view path, std::string_view mountPoint) {
    // Every path lies under the root mount.
    if (mountPoint == "/") {
        return true;
    }
    // The character after the prefix must be '/' or the end, so "/homer" is not under "/home".
    return path.substr(0, mountPoint.size()) == mountPoint &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

const char* unsafeFilesystemName(unsigned long statfsType, std::string_view mountType) {
    for (const Refused& r : refusedTypes) {
        if (r.magic == statfsType) {
            return r.name;
        }
    }
    // Only types of the form "fuse.<subtype>" are checked, so "fuseblk" and "" match no network
    // FUSE type.
    if (statfsType == fuseMagic && mountType.substr(0, 5) == "fuse.") {
        std::string_view subtype = mountType.substr(5);
        for (const char* network : networkFuseTypes) {
            if (subtype == network) {
                return "FUSE network mount";
            }
        }
    }
    return nullptr;
}

std::string mountTypeOf(std::string_view mountinfo, std::string_view path) {
    std::string best;
    size_t bestLength = 0;
    bool found = false;
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, word;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) {
            continue;
        }
        // Skips the optional fields, whose number varies, up to the "-" separator.
        while (fields >> word && word != "-") {
        }
        std::string type;
        // Lines without the separator, or without a type after it, are ignored.
        if (word != "-" || !(fields >> type)) {
            continue;
        }
        std::string point = unescape(mountPoint);
        // Later mounts on the same point hide earlier ones, hence >=.
        if (isUnder(path, point) && (!found || point.size() >= bestLength)) {
            best = type;
            bestLength = point.size();
            found = true;
        }
    }
    return best;
}

std::string unsafeFilesystemOf(const std::string& directory) {
    struct statfs info {};
    if (statfs(directory.c_str(), &info) != 0) {
        // A non-empty text, so a directory that statfs cannot examine is refused.
        return "unknown (the directory cannot be examined)";
    }
    std::string mountType;
    if ((unsigned long)info.f_type == fuseMagic) {
        char resolved[PATH_MAX];
        std::ifstream file("/proc/self/mountinfo");
        std::stringstream text;
        text << file.rdbuf();
        // mountinfo holds canonical mount points, so the directory is resolved first. If realpath
        // fails, mountType stays empty and only refusedTypes can refuse the place.
        if (realpath(directory.c_str(), resolved) != nullptr) {
            mountType = mountTypeOf(text.str(), resolved);
        }
    }
    const char* name = unsafeFilesystemName((unsigned long)info.f_type, mountType);
    // unsafeFilesystemName's null for an accepted place becomes "" here.
    return name != nullptr ? name : "";
}
