/*
 * Shared helpers for the archive's reader and writer. They name later volumes and the volume-end
 * member, convert between seconds since 1970 and the packed FAT date stored with each member, work
 * out the path a member is restored to, and write and read the little-endian int32 that every
 * archive number uses. No function keeps state; nextDiskMember builds on volumeName, and fatToTime
 * checks its own result by converting back through stampToDateTime.
 */
#include "server/backup/archive_format.h"

#include "records/format.h"

#include <climits>
#include <vector>

namespace archive {

// The extension is cut only when the last dot comes after the last '/', so volume 2 of
// "dir.v2/data" is "dir.v2/data.002" while "dir/backup.tbf" becomes "dir/backup.002".
std::string volumeName(const std::string& archiveName, int volume) {
    size_t slash = archiveName.rfind('/');
    size_t dot = archiveName.rfind('.');
    std::string base = archiveName;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        base = archiveName.substr(0, dot);
    }
    // Only the last three digits are written, one character each, so 7 gives "007" and 1002 would
    // give "002" again.
    int digits = volume % 1000;
    return base + "." + char('0' + digits / 100) + char('0' + digits / 10 % 10) + char('0' + digits % 10);
}

std::string nextDiskMember(int volume) {
    // An empty archive name has no dot, so volumeName returns only the dot and digits; the dot is
    // dropped before appending, giving "NEXT:DISK002" for volume 2.
    std::string name = volumeName("", volume);     // ".ddd"
    return std::string(nextDiskName) + name.substr(1);
}

int32_t fatDateTime(int64_t time) {
    // Times before 1970 or beyond an int32 cannot go through stampToDateTime and give 0, as years
    // outside the FAT range do.
    if (time < 0 || time > INT32_MAX) {
        return 0;
    }
    LocalDateTime t = stampToDateTime(int32_t(time));
    if (t.year < 1980 || t.year > 2107) {
        return 0;
    }
    // Year offset takes 7 bits, month 4 and day 5; seconds are halved into 5 bits, so 13:45:31
    // packs as hour 13, minute 45 and value 15, losing the odd second.
    uint32_t date = uint32_t(t.year - 1980) << 9 | uint32_t(t.month) << 5 | uint32_t(t.day);
    uint32_t clock = uint32_t(t.hour) << 11 | uint32_t(t.minute) << 5 | uint32_t(t.second / 2);
    return int32_t(date << 16 | clock);
}

// Unpacks the fields that fatDateTime packs and rejects impossible ones before converting; a zero
// date fails because its month is 0.
bool fatToTime(int32_t fatDate, int64_t* time) {
    uint32_t v = uint32_t(fatDate);
    LocalDateTime t;
    t.year = int(v >> 25) + 1980;
    t.month = int(v >> 21 & 15);
    t.day = int(v >> 16 & 31);
    t.hour = int(v >> 11 & 31);
    t.minute = int(v >> 5 & 63);
    t.second = int(v & 31) * 2;
    // Days are checked against the longest length each month can ever have.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > monthDays[t.month - 1] || t.hour > 23 ||
        t.minute > 59 || t.second > 59) {
        return false;
    }
    int32_t stamp = dateTimeToStamp(t);
    if (stamp < 0 || stampToDateTime(stamp).day != t.day) {
        return false;       // past 2038, or a 29 February that the year lacks
    }
    *time = stamp;
    return true;
}

// Both separators split names and empty names are dropped, so a leading root or doubled separators
// add nothing: "\data\a.txt" gives the target plus "data/a.txt" with fullPath, and the target plus
// "a.txt" without it.
std::string restoreTarget(const std::string& targetFolder, std::string_view member, bool fullPath) {
    if (member.find('\0') != std::string_view::npos) {
        return "";
    }
    // A drive ("C:") is no part of the path under the target.
    if (member.size() >= 2 && member[1] == ':') {
        member.remove_prefix(2);
    }
    std::vector<std::string_view> names;
    size_t start = 0;
    for (size_t i = 0; i <= member.size(); i++) {
        if (i == member.size() || member[i] == '/' || member[i] == '\\') {
            if (i > start) {
                names.push_back(member.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    if (names.empty() || member.back() == '/' || member.back() == '\\') {
        return "";      // no file name
    }
    // Without fullPath only the last name is kept, and the "." and ".." check below applies to
    // that name alone.
    if (!fullPath) {
        names.erase(names.begin(), names.end() - 1);
    }
    std::string target = targetFolder;
    for (size_t i = 0; i < names.size(); i++) {
        if (names[i] == "." || names[i] == "..") {
            return "";
        }
        target += names[i];
        if (i + 1 < names.size()) {
            target += '/';
        }
    }
    return target;
}

// Low byte first: 1 becomes bytes 01 00 00 00, and -1 becomes four 0xFF bytes.
void putInt(std::string& out, int32_t value) {
    uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; i++) {
        out += char(v >> (8 * i));
    }
}

// The reverse of putInt, with byte 0 least significant; the bytes are assembled as unsigned so no
// shift reaches a signed sign bit before the final cast.
int32_t getInt(const unsigned char* bytes) {
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                   uint32_t(bytes[3]) << 24);
}

} // namespace archive
