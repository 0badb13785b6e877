/*
 * Tests the refusal of network and optical file systems, decided from a file-system magic number
 * together with a mount type, and the lookup of a path's mount type in text written in the
 * mountinfo format.
 */
#include "records/filesystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Filesystem, NetworkAndOpticalFileSystemsAreRefused) {
    struct Case {
        unsigned long magic;
        const char* mountType;
        bool refused;
    } cases[] = {
        {0xEF53, "ext4", false},
        {0x01021994, "tmpfs", false},           // RAM file system
        {0x9123683E, "btrfs", false},
        {0x794C7630, "overlay", false},
        {0x4D44, "vfat", false},                // removable disk
        {0x65735546, "fuseblk", false},         // ntfs-3g on a local disk
        {0x6969, "nfs4", true},
        {0x517B, "smbfs", true},
        {0xFF534D42, "cifs", true},
        {0xFE534D42, "smb3", true},
        {0x01021997, "9p", true},
        {0x9660, "iso9660", true},
        {0x15013346, "udf", true},
        {0x65735546, "fuse.sshfs", true},
        {0x65735546, "fuse.rclone", true},
    };
    // The same magic number appears with fuseblk, fuse.sshfs and fuse.rclone, so for those the
    // mount type decides; a non-null name means the file system is refused.
    for (const Case& c : cases) {
        EXPECT_EQ(unsafeFilesystemName(c.magic, c.mountType) != nullptr, c.refused) << c.mountType;
    }
}

TEST(Filesystem, MountTypeIsTheDeepestMountHoldingThePath) {
    // Field five of each line is the mount point and the field after " - " is the type, with \040
    // standing for a space. Two mounts share /mnt/remote, and the later line is the one on top.
    const char* mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / /mnt/remote rw,nosuid - fuse.sshfs host:/ rw\n"
        "31 22 0:41 / /mnt/remote\\040disk rw - fuseblk /dev/sdb1 rw\n"
        "32 22 0:42 / /mnt/remote rw - nfs4 srv:/x rw\n";
    EXPECT_EQ(mountTypeOf(mountinfo, "/home/kesto"), "ext4");
    EXPECT_EQ(mountTypeOf(mountinfo, "/mnt/remote/db"), "nfs4");       // mounted over sshfs
    EXPECT_EQ(mountTypeOf(mountinfo, "/mnt/remote disk/db"), "fuseblk");
    // /mnt/remote does not end on a path component boundary here, so only / holds this path.
    EXPECT_EQ(mountTypeOf(mountinfo, "/mnt/remotely"), "ext4");
}

TEST(Filesystem, LocalDirectoriesAreAccepted) {
    // An empty string means the directory is accepted; a path that does not exist yields a
    // non-empty answer.
    EXPECT_EQ(unsafeFilesystemOf(::testing::TempDir()), "");
    EXPECT_NE(unsafeFilesystemOf("/no/such/directory/at/all"), "");
}

}  // namespace
