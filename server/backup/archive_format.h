// The backup archive (".tbf"), as other programs write and read it too.
//
// Every number is a little-endian int32; texts carry no terminating NUL.
//
//   archive  = header member* end                      (volume 1)
//   header   = titleLength title totalSourceBytes fileCount
//   member   = nameLength name fileDate segment [volumeEnd]
//   segment  = "EC2" NUL chunk* int32 0
//   chunk    = n > 0: n bytes, one whole zlib stream of at most 16384 source bytes
//              n < 0: -n source bytes (at most 16384) stored as they are
//   volumeEnd = int32 12 "NEXT:DISK" ddd, where ddd is the next volume's number;
//              nothing follows it in the volume, and the next volume begins with a
//              segment that carries on the member that was cut (no header, no name)
//   end      = int32 0 where the next member's name length would be
//
// fileDate is the file's local modification time in the packed FAT form (date in the
// high 16 bits, time in the low 16 bits). Volume n >= 2 is the archive's name with its
// extension replaced by "." and the last three digits of n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace archive {

constexpr size_t chunkSize = 16384;
// Room a writer keeps in a volume before it starts a chunk: the chunk's length and
// bytes, the segment's end and the volume-end member.
constexpr int64_t volumeRoom = 16484;
constexpr char segmentMark[4] = {'E', 'C', '2', '\0'};
constexpr std::string_view nextDiskName = "NEXT:DISK";
constexpr std::string_view fileListName = "FILE:LIST";
// Volume names carry three digits: the 1000th volume would take the name of an
// earlier one.
constexpr int maxVolumes = 999;
// Longest title and member name a reader accepts (longer than any path).
constexpr int32_t maxTextLength = 4096;

// The name of volume n (n >= 2) of an archive.
std::string volumeName(const std::string& archiveName, int volume);
// "NEXT:DISK" and the three digits of the volume.
std::string nextDiskMember(int volume);

// The packed FAT date of a time (seconds since 1970, read in local time); 0 outside
// the years the form holds (1980 to 2107).
int32_t fatDateTime(int64_t time);
// The time of a packed FAT date; false when it is no valid date.
bool fatToTime(int32_t fatDate, int64_t* time);

// Where a member is restored under a target folder (empty or ending in '/'): the
// member's bare file name, or with fullPath its path without drive or root. Both '/'
// and '\' separate names, since archives made on Windows use '\'. Empty when the
// member names nothing that can be written there: no file name, a "." or ".."
// component, or a NUL byte.
std::string restoreTarget(const std::string& targetFolder, std::string_view member, bool fullPath);

void putInt(std::string& out, int32_t value);
int32_t getInt(const unsigned char* bytes);

} // namespace archive
