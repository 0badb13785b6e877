// Where a database file may lie. The file is memory-mapped and locked by every
// process that opens it; on a network or optical file system neither the mapping's
// writes nor the locks are safe, so such a place is refused. Local and removable disks
// and RAM file systems (tmpfs) are accepted.
#pragma once

#include <string>
#include <string_view>

// The name of the unsafe file system of the given statfs type (f_type) and, for FUSE,
// the mount's type from /proc/self/mountinfo ("fuse.sshfs", "fuseblk"); null when a
// database may lie there.
const char* unsafeFilesystemName(unsigned long statfsType, std::string_view mountType);

// The same for a directory: "" when a database may lie there, else the name of the
// file system that refuses it. A directory that cannot be examined is refused too.
std::string unsafeFilesystemOf(const std::string& directory);

// The mount type of the mount that holds a (canonical) path, from mountinfo text.
std::string mountTypeOf(std::string_view mountinfo, std::string_view path);
