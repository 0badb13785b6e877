/*
 * Exercises TBackupFile end to end. It checks the byte-exact layout of a tiny archive and round
 * trips through stored and compressed chunks. It covers archives cut into volumes joined by
 * "NEXT:DISK" names, file masks, restore modes, and hostile archives that must fail without
 * writing anything. Failures are injected through FaultyFileSystem and must leave earlier files as
 * they were. LayoutReader parses archives from the byte layout alone, independently of
 * TBackupFile, including one made by the real server process. Each BackupArchive test works in its
 * own temporary folder, with TZ set to UTC so that packed dates are fixed numbers.
 */
#include "server/backup/backup_file.h"
#include "server/backup/file_system.h"
#include "support/server_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <utime.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Little-endian bytes of v, the order every int32 of the archive uses. For example, le32(-16384)
// is 00 C0 FF FF.
std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = char(uint32_t(v) >> (8 * i));
    return s;
}

// A length-prefixed string, as titles and member names are stored. For example, text("a") is 01 00
// 00 00 followed by 'a'.
std::string text(const std::string& s) { return le32(int32_t(s.size())) + s; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Access and modification times are both set to modified. Under UTC the default is the moment that
// the packed date 0x586F528F encodes.
void writeFile(const fs::path& path, const std::string& bytes, time_t modified = 1710498030) {
    std::ofstream(path, std::ios::binary) << bytes;
    struct utimbuf times = {modified, modified};
    utime(path.c_str(), &times);
}

time_t modifiedTime(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

// A fixed seed gives the same bytes on every run, so the stored-versus-compressed shape of their
// chunks is repeatable.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

// Text that compresses well but is no single repeated byte.
std::string ledger(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++) s += "row " + std::to_string(i) + " USD 1,234.50 HKD 7.8123\r\n";
    // The last row is cut so the result is exactly n bytes, which decides how the final chunk is
    // sized.
    s.resize(n);
    return s;
}

// The members of a one-volume archive with the length of each chunk, read the way an
// outside reader would.
struct Layout {
    std::vector<std::string> names;
    std::vector<std::vector<int32_t>> chunks;
};

// Parses only a one-volume archive, with no "NEXT:DISK" handling. Each member is read as name
// length, name, 4-byte date and 4-byte "EC2" NUL. Then come chunk lengths until a 0, skipping
// |length| bytes after each. A name length of 0 ends the archive.
Layout layoutOf(const std::string& a) {
    Layout out;
    size_t p = 0;
    auto next = [&] {
        int32_t v;
        std::memcpy(&v, a.data() + p, 4);
        p += 4;
        return v;
    };
    // next() reads the title length at byte 0. p is then set past the length word, the title, and
    // the 8 bytes of source total and file count.
    p = 4 + size_t(next()) + 8;
    while (int32_t n = next()) {
        out.names.push_back(a.substr(p, size_t(n)));
        p += size_t(n) + 4 + 4;      // name, date, "EC2" NUL
        out.chunks.emplace_back();
        while (int32_t c = next()) {
            out.chunks.back().push_back(c);
            p += size_t(c > 0 ? c : -c);
        }
    }
    return out;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// mkdtemp creates a fresh, uniquely named folder. The destructor removes it with everything left
// inside.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kesto-backup-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path operator/(const std::string& name) const { return path / name; }
    std::vector<std::string> names() const { return namesIn(path); }
    fs::path path;
};

// Archive dates are local times: every test reads them in one fixed zone.
class BackupArchive : public testing::Test {
  protected:
    // Packed dates are computed from local time, so fixing the zone makes 1710498030 always pack
    // to 0x586F528F. fatTime also reads dates back in this zone.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    TempDir dir;
};

using server_test::FaultyFileSystem;
using server_test::InstalledFileSystem;

// ---------------------------------------------------------------------------

TEST_F(BackupArchive, TenByteFileAtLevelZeroIsLaidOutExactly) {
    std::string source = (dir / "ten.txt").string();
    writeFile(source, "0123456789", 1710498030);     // 2024-03-15 10:20:30
    TBackupFile b;
    // Level zero turns each chunk into one stored zlib block, so every byte of the archive can be
    // predicted.
    b.CompressionLevel = clNone;
    ASSERT_TRUE(b.Backup(std::vector<std::string>{source}, (dir / "a.tbf").string())) << b.ErrorMessage();

    // header:  int32 12, "Backup Tivra", int32 10 (source bytes), int32 1 (files)
    // member:  int32 name length, the path as listed, int32 packed date:
    //          date (2024-1980)<<9 | 3<<5 | 15 = 0x586F, time 10<<11 | 20<<5 | 30/2 = 0x528F
    // segment: "EC2" NUL, int32 21, the zlib stream, int32 0
    //          zlib at level 0: 78 01 (header), 01 (final stored block), 0A 00 (length 10),
    //          F5 FF (its complement), the 10 bytes, Adler-32 big-endian: a = 1 + sum of
    //          '0'..'9' = 526 = 0x020E, b = sum of the running a's = 2815 = 0x0AFF
    // end:     int32 0
    const std::string stream = std::string("\x78\x01\x01\x0a\x00\xf5\xff", 7) + "0123456789" +
                               std::string("\x0a\xff\x02\x0e", 4);
    // 21 is the stream length: 2 header bytes, 1 block byte, 2 length bytes, 2 complement bytes,
    // 10 data bytes and 4 checksum bytes.
    std::string expected = text("Backup Tivra") + le32(10) + le32(1) + text(source) +
                           le32(int32_t(0x586F528F)) + std::string("EC2\0", 4) + le32(21) + stream +
                           le32(0) + le32(0);
    EXPECT_EQ(readFile(dir / "a.tbf"), expected);
    // The archive is created readable and writable by its owner only.
    EXPECT_EQ(fs::status(dir / "a.tbf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.tbf", "ten.txt"}));
    EXPECT_EQ(b.BytesWritten(), int64_t(expected.size()));
}

// Chunks hold 16384 source bytes each. So the 70000-byte ledger makes 4 full chunks plus 4464
// bytes, five in all. Its compressible text gives positive (compressed) lengths, while full random
// chunks stay stored with negative lengths. The empty file has a member but no chunk.
TEST_F(BackupArchive, MembersRoundTripThroughChunksOfEveryKind) {
    struct File {
        const char* name;
        std::string bytes;
        std::vector<int32_t> chunks;    // expected signs and sizes: >0 any compressed size
    };
    const std::vector<File> files = {
        {"empty.tiv", "", {}},
        {"ledger.txt", ledger(70000), {1, 1, 1, 1, 1}},
        {"noise-16384", randomBytes(16384, 1), {-16384}},
        // The last 7232 bytes compress to more than they are, but still fit a chunk.
        {"noise-40000", randomBytes(40000, 2), {-16384, -16384, 1}},
    };
    fs::create_directory(dir / "src");
    std::vector<std::string> list;
    for (const File& f : files) {
        // Times two seconds apart, all even, survive the packed date's two-second resolution, so
        // restored times can be compared exactly.
        writeFile(dir / "src" / f.name, f.bytes, 1700000000 + 2 * long(list.size()));
        list.push_back((dir / "src" / f.name).string());
    }
    TBackupFile b;
    ASSERT_TRUE(b.Backup(list, (dir / "a.tbf").string())) << b.ErrorMessage();
    // The ledger compresses, so the rate over the whole run is above zero.
    EXPECT_GT(b.CompressionRate(), 0);

    Layout layout = layoutOf(readFile(dir / "a.tbf"));
    ASSERT_EQ(layout.names, list);
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i].name);
        ASSERT_EQ(layout.chunks[i].size(), files[i].chunks.size());
        for (size_t c = 0; c < files[i].chunks.size(); c++) {
            if (files[i].chunks[c] > 0) {
                EXPECT_GT(layout.chunks[i][c], 0);
            } else {
                EXPECT_EQ(layout.chunks[i][c], files[i].chunks[c]);
            }
        }
    }

    ASSERT_TRUE(b.Restore((dir / "a.tbf").string(), (dir / "out").string())) << b.ErrorMessage();
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i].name);
        EXPECT_EQ(readFile(dir / "out" / files[i].name), files[i].bytes);
        EXPECT_EQ(modifiedTime(dir / "out" / files[i].name), 1700000000 + 2 * long(i));
        EXPECT_EQ(fs::status(dir / "out" / files[i].name).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // All four members come back as files, the empty one included.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 4);
}

TEST_F(BackupArchive, ArchiveSpreadOverThreeVolumesRestoresTheCutMember) {
    // Random bytes stay stored, so each of the five chunks takes exactly 4 + 16384 bytes.
    const std::string big = randomBytes(5 * 16384, 3);    // five stored chunks, two a volume
    writeFile(dir / "KestoNet.tiv", big);
    writeFile(dir / "after.txt", "the member after the cut one");
    std::string archive = (dir / "disk" / "KestoNet0.tbf").string();
    fs::create_directory(dir / "disk");

    TBackupFile b;
    // A chunk starts only below MaxSize - 16484. Volume 1: header 24, member 4 + 21 + 4,
    // "EC2" NUL 4, so chunk 2 starts at 16445, one byte below the limit 32930 - 16484.
    b.MaxSize = 32930;
    std::vector<int> asked;
    // Asked once for each new volume, numbered from 2. Setting go to true lets the run continue.
    b.OnNeedDisk = [&](int disk, bool& go) {
        asked.push_back(disk);
        go = true;
    };
    // Volume 3 ends past the limit by the start of the empty member, which needs no room.
    writeFile(dir / "empty", "");
    std::vector<TBackupSource> files = {{(dir / "KestoNet.tiv").string(), "C:\\Kesto\\KestoNet.tiv", std::nullopt},
                                        {(dir / "after.txt").string(), "after.txt", std::nullopt},
                                        {(dir / "empty").string(), "empty", std::nullopt}};
    ASSERT_TRUE(b.Backup(files, archive)) << b.ErrorMessage();
    EXPECT_EQ(asked, (std::vector<int>{2, 3}));

    EXPECT_EQ(namesIn(dir / "disk"), (std::vector<std::string>{"KestoNet0.002", "KestoNet0.003", "KestoNet0.tbf"}));
    for (std::string volume : {"KestoNet0.tbf", "KestoNet0.002"}) {
        std::string bytes = readFile(dir / "disk" / volume);
        // Volume 1 is 24 + 29 + 4 + 2 × 16388 = 32833 bytes. A chunk length of 0 (4 bytes) and the
        // 16-byte text "NEXT:DISK002" then make 32853. Volume 2 is 4 + 2 × 16388 + 4 + 16 = 32800.
        EXPECT_EQ(bytes.size(), volume == "KestoNet0.tbf" ? 32853u : 32800u) << volume;
        std::string next = volume == "KestoNet0.tbf" ? "NEXT:DISK002" : "NEXT:DISK003";
        EXPECT_EQ(bytes.substr(bytes.size() - 20), le32(0) + text(next)) << volume;
    }
    // A continued member's next volume starts directly with a new "EC2" NUL segment, then the next
    // stored chunk.
    EXPECT_EQ(readFile(dir / "disk" / "KestoNet0.002").substr(0, 8), std::string("EC2\0", 4) + le32(-16384));

    TBackupListing listing;
    asked.clear();
    // Verify walks every volume without writing. It records in which volumes each member begins
    // and ends: the cut member runs from 1 to 3.
    ASSERT_TRUE(b.Verify(archive, listing)) << b.ErrorMessage();
    EXPECT_EQ(listing.volumes, 3);
    ASSERT_EQ(listing.members.size(), 3u);
    EXPECT_EQ(listing.members[0].size, int64_t(big.size()));
    EXPECT_EQ(listing.members[0].firstVolume, 1);
    EXPECT_EQ(listing.members[0].lastVolume, 3);
    EXPECT_EQ(listing.members[1].firstVolume, 3);
    EXPECT_EQ(listing.members[2].lastVolume, 3);
    EXPECT_EQ(listing.fileCount, 3);

    asked.clear();
    ASSERT_TRUE(b.Restore(archive, (dir / "out").string())) << b.ErrorMessage();
    // Restore asks for the continuation volumes in the same order that the backup made them.
    EXPECT_EQ(asked, (std::vector<int>{2, 3}));
    EXPECT_EQ(readFile(dir / "out" / "KestoNet.tiv"), big);
    EXPECT_EQ(readFile(dir / "out" / "after.txt"), "the member after the cut one");
    EXPECT_TRUE(fs::exists(dir / "out" / "empty"));

    // ExtractMember writes one member, chosen by its index, to the path given, reading across
    // volumes where needed.
    ASSERT_TRUE(b.ExtractMember(archive, 0, (dir / "restored.tiv").string())) << b.ErrorMessage();
    EXPECT_EQ(readFile(dir / "restored.tiv"), big);
}

TEST_F(BackupArchive, FileListTitleAndExtractionOfOneMember) {
    writeFile(dir / "a.txt", "alpha", 1710498030);
    writeFile(dir / "b.txt", "bravo!");
    TBackupFile b;
    // With SaveFileID, a "FILE:LIST" member comes first, listing the files. It is counted in the
    // source total but not in fileCount.
    b.SaveFileID = true;
    std::string archive = (dir / "x.tbf").string();
    // The mask "*.txt" expands to both files in name order.
    ASSERT_TRUE(b.Backup(std::vector<std::string>{(dir / "*.txt").string()}, archive)) << b.ErrorMessage();

    std::vector<std::string> lines;
    std::string title;
    ASSERT_TRUE(b.GetArchiveTitle(archive, &lines, title)) << b.ErrorMessage();
    EXPECT_EQ(title, "Backup Tivra");
    EXPECT_EQ(lines, (std::vector<std::string>{(dir / "a.txt").string() + "\t1483690639=5",
                                               (dir / "b.txt").string() + "\t1483690639=6"}));

    TBackupListing listing;
    ASSERT_TRUE(b.Verify(archive, listing));
    ASSERT_EQ(listing.members.size(), 3u);
    EXPECT_EQ(listing.members[0].name, "FILE:LIST");
    EXPECT_EQ(listing.fileCount, 2);
    // The source total is 5 + 6 bytes of the two files plus the list member's own size.
    EXPECT_EQ(listing.totalSourceBytes, int32_t(11 + listing.members[0].size));

    // Index 2 is b.txt, because index 0 is the list member. Index 3 does not exist, so it fails
    // with beReadArchive and creates no file.
    ASSERT_TRUE(b.ExtractMember(archive, 2, (dir / "copy").string())) << b.ErrorMessage();
    EXPECT_EQ(readFile(dir / "copy"), "bravo!");
    EXPECT_FALSE(b.ExtractMember(archive, 3, (dir / "none").string()));
    EXPECT_EQ(b.ErrorCode(), beReadArchive);
    EXPECT_FALSE(fs::exists(dir / "none"));

    // The list member is never restored as a file.
    ASSERT_TRUE(b.Restore(archive, (dir / "out").string()));
    // Only the two files come back: the list member is left out.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2);
}

TEST_F(BackupArchive, EntriesAreMasksWithSubFoldersOnlyForATrailingSwitch) {
    fs::create_directories(dir / "s" / "deep");
    fs::create_directories(dir / "other");
    writeFile(dir / "s" / "1.tiv", "1");
    writeFile(dir / "s" / "2.txt", "2");
    writeFile(dir / "s" / "deep" / "3.tiv", "3");
    writeFile(dir / "other" / "4.tiv", "4");
    // A folder link to a sibling folder: since other/4.tiv never appears, the recursion does not
    // follow it.
    fs::create_directory_symlink(dir / "other", dir / "s" / "link");
    std::string s = (dir / "s").string() + "/";

    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> files;
    };
    // Spaces around an entry are trimmed, and only a trailing " /s" makes the mask reach
    // subfolders. A file matched by two entries is listed once, and a mask with no match gives an
    // empty list.
    const Case cases[] = {
        {{s + "*.tiv"}, {s + "1.tiv"}},
        {{"  " + s + "*.tiv /s  "}, {s + "deep/3.tiv", s + "1.tiv"}},
        {{s + "*.* /s"}, {s + "deep/3.tiv", s + "1.tiv", s + "2.txt"}},
        {{s + "?.t*", s + "1.tiv"}, {s + "1.tiv", s + "2.txt"}},      // no file twice
        {{s + "deep/3.tiv"}, {s + "deep/3.tiv"}},                     // "/s" inside a path
        {{s + "*.tbf"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.front());
        EXPECT_EQ(TBackupFile::FileList(c.entries, s + "x.tbf"), c.files);
    }

    // Never the archive itself, and a named file that is not there is an error.
    writeFile(dir / "s" / "x.tbf", "old");
    // "x.*" would match the archive itself, but the archive is always left out of its own list.
    EXPECT_EQ(TBackupFile::FileList({s + "x.*"}, s + "x.tbf"), std::vector<std::string>{});
    TBackupFile b;
    // A named file that is missing fails the whole backup before the archive is touched. The error
    // code is beReadFile, the message names the file, and the old archive keeps its contents.
    EXPECT_FALSE(b.Backup(std::vector<std::string>{s + "1.tiv", s + "missing.tiv"}, s + "x.tbf"));
    EXPECT_EQ(b.ErrorCode(), beReadFile);
    EXPECT_NE(b.ErrorMessage().find("missing.tiv"), std::string::npos) << b.ErrorMessage();
    EXPECT_EQ(readFile(dir / "s" / "x.tbf"), "old");
}

// The archived member carries the date of 1710498030. Each case puts a file dated 60 seconds
// before it, at the same time, or 60 seconds after it in the target, or none. It then checks
// whether the member replaced or created it.
TEST_F(BackupArchive, RestoreModesDecideByExistenceAndDate) {
    const time_t archived = 1710498030;
    writeFile(dir / "m.txt", "new");
    TBackupFile b;
    std::string archive = (dir / "a.tbf").string();
    ASSERT_TRUE(b.Backup(std::vector<std::string>{(dir / "m.txt").string()}, archive));

    enum Target { None, Older, Same, Newer };
    struct Case {
        TRestoreMode mode;
        Target target;
        bool written;
    };
    // Read from the table: rmAll always writes, and rmNoOverwrite writes only where nothing is
    // there. rmNewer writes unless the file there is as new or newer. rmExisting writes only over
    // a file that is there, and rmExistingNewer only over an older one.
    const Case cases[] = {
        {rmAll, None, true},           {rmAll, Newer, true},
        {rmNoOverwrite, None, true},   {rmNoOverwrite, Older, false},
        {rmNewer, None, true},         {rmNewer, Older, true},
        {rmNewer, Same, false},        {rmNewer, Newer, false},
        {rmExisting, None, false},     {rmExisting, Newer, true},
        {rmExistingNewer, None, false}, {rmExistingNewer, Older, true},
        {rmExistingNewer, Same, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " target " << c.target);
        fs::path out = dir / "out";
        // Each case starts from an empty target, so no earlier case's file decides the next.
        fs::remove_all(out);
        fs::create_directory(out);
        if (c.target != None) {
            writeFile(out / "m.txt", "kept", archived + (c.target == Older ? -60 : c.target == Newer ? 60 : 0));
        }
        b.RestoreMode = c.mode;
        ASSERT_TRUE(b.Restore(archive, out.string())) << b.ErrorMessage();
        std::string now = fs::exists(out / "m.txt") ? readFile(out / "m.txt") : "";
        EXPECT_EQ(now, c.written ? "new" : c.target == None ? "" : "kept");
    }
}

// ---------------------------------------------------------------------------
// Hostile archives: each fails with its code and a message, writes nothing, and
// writes nowhere but under the target.

std::string member(const std::string& name, const std::string& chunks) {
    // One member with the fixed packed date and one segment holding the given chunk bytes, closed
    // by a chunk length of 0.
    return text(name) + le32(0x586F528F) + std::string("EC2\0", 4) + chunks + le32(0);
}

// Title, source total 5 and file count 1: a header that tells a reader nothing about what follows.
std::string header() { return text("Backup Tivra") + le32(5) + le32(1); }

// A stored chunk: its negative length, then the raw bytes.
std::string stored(const std::string& bytes) { return le32(-int32_t(bytes.size())) + bytes; }

// A zlib stream of the bytes, without its length.
std::string zlibStream(const std::string& bytes) {
    // The stream is made at level 9 into a buffer of compressBound's size, then cut to the n bytes
    // written.
    std::string out(compressBound(uLong(bytes.size())), '\0');
    uLongf n = uLongf(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
              uLong(bytes.size()), 9);
    out.resize(n);
    return out;
}

// code and says are the expected error code and a fragment of the message. fullPath sets
// RestoreFullPath. volume2, when not empty, becomes the file h.002, the second volume.
struct Hostile {
    const char* name;
    std::function<std::string()> archive;
    int code;
    const char* says;
    bool fullPath = false;
    std::string volume2 = "";
};

class HostileArchive : public BackupArchive, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileArchive, FailsWithItsCodeAndWritesNothing) {
    const Hostile& h = GetParam();
    writeFile(dir / "h.tbf", h.archive());
    if (!h.volume2.empty()) writeFile(dir / "h.002", h.volume2);
    fs::create_directory(dir / "target");
    std::vector<std::string> before = dir.names();

    TBackupFile b;
    b.RestoreFullPath = h.fullPath;
    int reported = 0;
    b.OnError = [&](int code, const std::string&) { reported = code; };
    // The error must reach both ErrorCode and the OnError callback with the same code.
    EXPECT_FALSE(b.Restore((dir / "h.tbf").string(), (dir / "target").string()));
    EXPECT_EQ(b.ErrorCode(), h.code);
    EXPECT_EQ(reported, h.code);
    EXPECT_NE(b.ErrorMessage().find(h.says), std::string::npos) << b.ErrorMessage();
    // No file appears beside the archive and none under the target, whatever the failure.
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(fs::directory_iterator(dir / "target"), fs::directory_iterator());

    // The dry run writes nothing, so only names do not matter to it.
    if (std::string(h.says).find("names no file") == std::string::npos) {
        TBackupListing listing;
        EXPECT_FALSE(b.Verify((dir / "h.tbf").string(), listing));
        EXPECT_EQ(b.ErrorCode(), h.code);
    }
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// Lengths are refused from their value before any bytes are read. Chunks may hold at most 16384
// bytes either way, and names at most 100000 bytes are not all refused. A compressed chunk must be
// exactly one zlib stream inflating to no more than 16384 bytes. Volume ends must name the next
// volume, and that volume must exist and be whole.
const Hostile hostileArchives[] = {
    {"empty", [] { return std::string(); }, beReadArchive, "ends inside the title"},
    {"title_length_negative", [] { return le32(-1) + zeros(40); }, beReadArchive, "title of -1 bytes"},
    {"title_length_int32_min", [] { return le32(INT32_MIN) + zeros(40); }, beReadArchive, "title of -2147483648"},
    {"title_length_huge", [] { return le32(INT32_MAX) + zeros(40); }, beReadArchive, "title of 2147483647"},
    {"header_cut", [] { return text("Backup Tivra") + le32(5); }, beReadArchive, "ends inside the header"},
    {"name_length_huge", [] { return header() + le32(100000) + zeros(64); }, beArchiveType, "name of 100000"},
    {"name_cut", [] { return header() + le32(50) + "/x"; }, beReadArchive, "ends inside a member's name"},
    {"no_end", [] { return header() + member("/x/a", stored("hello")); }, beReadArchive,
     "ends inside a member's name length"},
    {"mark_wrong", [] { return header() + text("a") + le32(0) + "EC3" + zeros(9); }, beArchiveType,
     "does not begin with \"EC2\""},
    {"chunk_int32_min", [] { return header() + member("a", le32(INT32_MIN) + zeros(64)) + le32(0); },
     beArchiveType, "chunk length of -2147483648"},
    {"chunk_too_long", [] { return header() + member("a", le32(16385) + zeros(16385)) + le32(0); },
     beArchiveType, "chunk length of 16385"},
    {"stored_too_long", [] { return header() + member("a", le32(-16385) + zeros(16385)) + le32(0); },
     beArchiveType, "chunk length of -16385"},
    {"chunk_cut", [] { return header() + text("a") + le32(0) + "EC2" + zeros(1) + le32(900) + zeros(10); },
     beReadArchive, "ends inside a chunk"},
    {"inflates_past_16384", [] { return header() + member("a", text(zlibStream(zeros(16385)))) + le32(0); },
     beCompression, "inflates past 16384"},
    {"damaged_stream", [] { return header() + member("a", text("\x78\x01garbage")) + le32(0); },
     beCompression, "damaged"},
    {"stream_cut", [] {
         std::string z = zlibStream("hello");
         // Dropping the last two bytes cuts the stream's 4-byte Adler-32 trailer, so inflation
         // ends early.
         return header() + member("a", text(z.substr(0, z.size() - 2))) + le32(0);
     }, beCompression, "cut short"},
    {"stream_and_more", [] { return header() + member("a", text(zlibStream("hello") + "x")) + le32(0); },
     beCompression, "bytes follow the end"},
    {"volume_end_first", [] { return header() + text("NEXT:DISK002"); }, beArchiveType,
     "volume end before any member"},
    {"volume_end_skips", [] { return header() + member("a", stored("x")) + text("NEXT:DISK003"); },
     beArchiveType, "ends with \"NEXT:DISK003\""},
    {"volume_end_itself", [] { return header() + member("a", stored("x")) + text("NEXT:DISK001"); },
     beArchiveType, "ends with \"NEXT:DISK001\""},
    {"volume_missing", [] { return header() + member("a", stored("x")) + text("NEXT:DISK002"); },
     beReadArchive, "volume 2 (", false},
    {"volume_cut", [] { return header() + member("a", stored("x")) + text("NEXT:DISK002"); }, beReadArchive,
     "ends inside a chunk", false, std::string("EC2\0", 4) + le32(-100) + "short"},
    {"volume_loops_back",
     [] { return header() + member("a", stored("x")) + text("NEXT:DISK002"); }, beArchiveType,
     "ends with \"NEXT:DISK002\"", false, std::string("EC2\0", 4) + le32(0) + text("NEXT:DISK002")},
    {"name_dot_dot", [] { return header() + member("..", stored("x")) + le32(0); }, beArchiveType,
     "names no file"},
    {"name_folder", [] { return header() + member("C:\\Kesto\\", stored("x")) + le32(0); }, beArchiveType,
     "names no file"},
    {"name_nul", [] { return header() + member(std::string("ok\0/x", 5), stored("x")) + le32(0); },
     beArchiveType, "names no file"},
    {"full_path_climbs", [] { return header() + member("C:\\a\\..\\..\\escape", stored("x")) + le32(0); },
     beArchiveType, "names no file", true},
};

// Each case is named after its name field, so a failure shows which archive caused it.
INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive, testing::ValuesIn(hostileArchives),
                         [](const testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// Without RestoreFullPath only the last part of the name is kept, with "/" or "\" as separator.
// With it, a leading "/" or drive is dropped and the rest becomes folders under the target.
TEST_F(BackupArchive, MembersLandUnderTheTargetWhateverTheirNames) {
    struct Case {
        std::string name;
        bool fullPath;
        std::string lands;
    };
    const Case cases[] = {
        {"/etc/passwd", false, "passwd"},
        {"C:\\Kesto\\KestoNet.tiv", false, "KestoNet.tiv"},
        {"../../x", false, "x"},
        {"/srv/kesto/KestoNet.tiv", true, "srv/kesto/KestoNet.tiv"},
        {"C:\\Kesto\\data\\KestoNet.tiv", true, "Kesto/data/KestoNet.tiv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A negative name length is no member: readers step over it.
        std::string archive = header() + le32(-7) + member(c.name, stored("data")) + le32(0);
        fs::remove_all(dir / "target");
        TBackupFile b;
        b.RestoreFullPath = c.fullPath;
        // RestoreFromStream takes the archive's bytes themselves rather than a file.
        ASSERT_TRUE(b.RestoreFromStream(archive, (dir / "target").string())) << b.ErrorMessage();
        EXPECT_EQ(readFile(dir / "target" / c.lands), "data");
    }
}

// ---------------------------------------------------------------------------
// Failed writes keep what was there.

TEST_F(BackupArchive, FullDiskKeepsThePreviousArchiveAndSaysSo) {
    writeFile(dir / "KestoNet.tiv", randomBytes(3 * 16384, 4));
    std::string archive = (dir / "KestoNet0.tbf").string();
    // The empty stored name is accepted, and the member is still written.
    std::vector<TBackupSource> files = {{(dir / "KestoNet.tiv").string(), "", std::nullopt}};

    struct Case {
        const char* name;
        bool oldArchive;
        int64_t space;
        bool renameFails;
        const char* says;
    };
    // space is how many bytes FaultyFileSystem lets be written in all. With 40000 the run fails in
    // the last of three random chunks. With INT64_MAX writing succeeds, but renaming the finished
    // archive into place fails.
    const Case cases[] = {
        {"full at once", true, 0, false, "No space left on device; the previous archive is kept"},
        {"full in the last chunk", true, 40000, false, "No space left on device; the previous archive is kept"},
        {"rename fails", true, INT64_MAX, true, "Input/output error; the previous archive is kept"},
        {"no archive before", false, 20000, false, "No space left on device; no archive was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(archive);
        if (c.oldArchive) writeFile(archive, "the old archive");
        FaultyFileSystem faulty;
        faulty.spaceLeft = c.space;
        faulty.renameFails = c.renameFails;
        InstalledFileSystem installed(&faulty);
        TBackupFile b;
        EXPECT_FALSE(b.Backup(files, archive));
        EXPECT_EQ(b.ErrorCode(), beWriteArchive);
        EXPECT_NE(b.ErrorMessage().find(c.says), std::string::npos) << b.ErrorMessage();
        EXPECT_EQ(fs::exists(archive), c.oldArchive);
        if (c.oldArchive) {
            EXPECT_EQ(readFile(archive), "the old archive");
        }
        std::vector<std::string> left = dir.names();
        // Only the source, and the old archive where there was one, may remain: a name left beyond
        // these would be a partly written archive.
        EXPECT_EQ(left.size(), c.oldArchive ? 2u : 1u) << "a temporary file was left behind";
    }
}

TEST_F(BackupArchive, FullDiskInALaterVolumeRemovesTheStaleContinuation) {
    writeFile(dir / "KestoNet.tiv", randomBytes(3 * 16384, 5));
    std::string archive = (dir / "k.tbf").string();
    writeFile(dir / "k.002", "volume 2 of an older archive");
    FaultyFileSystem faulty;
    // Volume 1 fills its 40000 bytes, then 100 bytes of volume 2 are written before space runs
    // out.
    faulty.spaceLeft = 40000 + 100;     // volume 1, then a little of volume 2
    InstalledFileSystem installed(&faulty);
    TBackupFile b;
    b.MaxSize = 40000;
    EXPECT_FALSE(b.Backup(std::vector<TBackupSource>{{(dir / "KestoNet.tiv").string(), "", std::nullopt}}, archive));
    EXPECT_EQ(b.ErrorCode(), beWriteArchive);
    EXPECT_NE(b.ErrorMessage().find("incomplete (volumes 1 to 1 were written)"), std::string::npos)
        << b.ErrorMessage();
    // The stale k.002 from an older archive is removed, and with it the partial new volume 2, so
    // no volume of two archives is mixed.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"KestoNet.tiv", "k.tbf"}));
}

TEST_F(BackupArchive, FullDiskDuringRestoreKeepsTheFileThere) {
    writeFile(dir / "KestoNet.tiv", randomBytes(40000, 6));
    std::string archive = (dir / "a.tbf").string();
    TBackupFile b;
    ASSERT_TRUE(b.Backup(std::vector<std::string>{(dir / "KestoNet.tiv").string()}, archive));
    fs::create_directory(dir / "live");
    writeFile(dir / "live" / "KestoNet.tiv", "the live database");

    FaultyFileSystem faulty;
    // 20000 bytes cannot hold the 40000-byte member, so restoring it into the folder fails
    // partway.
    faulty.spaceLeft = 20000;
    InstalledFileSystem installed(&faulty);
    EXPECT_FALSE(b.Restore(archive, (dir / "live").string()));
    EXPECT_EQ(b.ErrorCode(), beOverwriteFile);
    EXPECT_NE(b.ErrorMessage().find("No space left on device; the file there is unchanged"), std::string::npos)
        << b.ErrorMessage();
    EXPECT_EQ(readFile(dir / "live" / "KestoNet.tiv"), "the live database");
    // Nothing but the untouched live file remains in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "live"), fs::directory_iterator()), 1);
}

TEST_F(BackupArchive, VolumesTooSmallForAChunkEndTheRunInsteadOfAskingForEver) {
    writeFile(dir / "KestoNet.tiv", "0123456789");
    TBackupFile b;
    // 16000 is below the 16484 that a chunk needs, so no volume of this size can ever take one.
    b.MaxSize = 16000;
    int asked = 0;
    // The callback would say yes four times. The run must stop after the first new volume proves
    // too small, instead of asking again.
    b.OnNeedDisk = [&](int, bool& go) { go = ++asked < 5; };
    EXPECT_FALSE(b.Backup(std::vector<std::string>{(dir / "KestoNet.tiv").string()}, (dir / "a.tbf").string()));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(b.ErrorCode(), beWriteArchive);
    EXPECT_NE(b.ErrorMessage().find("no room for a chunk; the archive is incomplete"), std::string::npos)
        << b.ErrorMessage();
    // Volume 1 stays, and no volume 2 file is left.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"KestoNet.tiv", "a.tbf"}));
}

TEST_F(BackupArchive, StoppedOrSelfReplacingBackupKeepsEveryFile) {
    writeFile(dir / "KestoNet.tiv", ledger(100000));
    std::string archive = (dir / "a.tbf").string();
    writeFile(archive, "old");
    TBackupFile b;
    std::vector<int> seen;
    b.OnProgress = [&](const std::string&, int percent, bool& go) {
        seen.push_back(percent);
        // Returning go as false on the third call stops the run.
        go = seen.size() < 3;
    };
    EXPECT_FALSE(b.Backup(std::vector<std::string>{(dir / "KestoNet.tiv").string()}, archive));
    // A stop asked for by the caller is no error: the code stays beNone, and the progress still
    // ends at 100.
    EXPECT_EQ(b.ErrorCode(), beNone);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(readFile(archive), "old");

    // An archive named like the file it would archive replaces nothing.
    b.OnProgress = nullptr;
    std::string database = (dir / "KestoNet.tiv").string();
    // Backing a file up onto itself fails with beWriteArchive, and the file keeps all its bytes.
    EXPECT_FALSE(b.Backup(std::vector<TBackupSource>{{database, "", std::nullopt}}, database));
    EXPECT_EQ(b.ErrorCode(), beWriteArchive);
    EXPECT_EQ(readFile(database), ledger(100000));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"KestoNet.tiv", "a.tbf"}));
}

// ---- Archives read by their layout alone ------------------------------------------------

// A reader written from the archive's byte layout alone, sharing nothing with
// TBackupFile: it takes the volumes one by one (the loader gives the bytes of volume n,
// "" when there is none) and throws at the first byte that departs from the layout.
class LayoutReader {
  public:
    struct Member {
        std::string name;
        uint32_t date = 0;
        std::string data;
        // These are the lengths as the archive stores them, one for each chunk in reading order.
        std::vector<int32_t> chunks;        // as stored: > 0 compressed length, < 0 stored
        std::vector<size_t> sourceSizes;    // the source bytes of each chunk
        int lastVolume = 1;
    };
    std::string title;
    int32_t total = 0;
    int32_t count = 0;
    std::vector<Member> members;
    // The volume being read, and the count of volumes read once the constructor returns.
    int volume = 1;

    // Volume 1 must hold the title, the source total and the file count. Each non-zero name length
    // then starts either a member or a volume end. A name length of 0 ends the archive.
    explicit LayoutReader(std::function<std::string(int)> loader) : load(std::move(loader)) {
        bytes = load(1);
        title = take(size_t(length("title")));
        total = int32();
        count = int32();
        while (int32_t n = int32()) {
            std::string name = take(size_t(lengthOf(n, "member name")));
            if (name.rfind("NEXT:DISK", 0) == 0) {
                nextVolume(name);
                continue;
            }
            members.emplace_back();
            members.back().name = name;
            members.back().date = uint32_t(int32());
            segment(members.back());
        }
        // Bytes after the final 0 mean the reader and the writer disagree on the layout.
        if (at != bytes.size()) fail("bytes after the end");
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what + " at byte " + std::to_string(at) + " of volume " + std::to_string(volume));
    }
    std::string take(size_t n) {
        // The subtraction cannot overflow, whereas at + n could for a huge n.
        if (bytes.size() - at < n) fail("the volume ends early");
        at += n;
        return bytes.substr(at - n, n);
    }
    int32_t int32() {
        std::string b = take(4);
        // The four bytes are assembled least significant first, whatever the host's byte order.
        return int32_t(uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
                       uint32_t(uint8_t(b[3])) << 24);
    }
    int32_t lengthOf(int32_t n, const char* what) {
        // Titles and names are limited to 0 to 4096 bytes here. A negative length fails, although
        // TBackupFile steps over one.
        if (n < 0 || n > 4096) fail(std::string("a ") + what + " of " + std::to_string(n) + " bytes");
        return n;
    }
    int32_t length(const char* what) { return lengthOf(int32(), what); }

    // "NEXT:DISK" and the next volume's three digits end a volume inside a member; the
    // next volume begins with that member's next segment.
    void nextVolume(const std::string& name) {
        char digits[8];
        // The three digits of the next volume: after volume 1 the name must be "NEXT:DISK002".
        std::snprintf(digits, sizeof digits, "%03d", (volume + 1) % 1000);
        // A volume end needs a member to continue, and it must name exactly the next volume. This
        // refuses ends that skip ahead, point back, or come first.
        if (members.empty() || name != std::string("NEXT:DISK") + digits) fail("the volume end \"" + name + "\"");
        if (at != bytes.size()) fail("bytes after the volume end");
        volume++;
        bytes = load(volume);
        at = 0;
        // The loader returns "" for a volume that is not there.
        if (bytes.empty()) fail("no volume");
        // The new volume begins with the continued member's next segment, not with a header.
        segment(members.back());
    }

    void segment(Member& m) {
        if (take(4) != std::string("EC2\0", 4)) fail("a segment without \"EC2\" NUL");
        while (int32_t n = int32()) {
            m.chunks.push_back(n);
            if (n < 0) {
                // A stored chunk holds at most 16384 bytes.
                if (n < -16384) fail("a stored chunk of " + std::to_string(n));
                m.data += take(size_t(-int64_t(n)));
                m.sourceSizes.push_back(size_t(-int64_t(n)));
                continue;
            }
            std::string packed = take(size_t(n));
            // A 16384-byte output buffer makes uncompress fail on a chunk that inflates further,
            // as well as on a damaged or cut stream.
            std::string out(16384, '\0');
            uLongf size = uLongf(out.size());
            if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                           uLong(packed.size())) != Z_OK) {
                fail("a chunk that is no whole zlib stream of at most 16384 bytes");
            }
            m.data.append(out.data(), size);
            m.sourceSizes.push_back(size);
        }
        // Updated at the end of each segment, so it ends as the volume where the member's last
        // segment lies.
        m.lastVolume = volume;
    }

    std::function<std::string(int)> load;
    std::string bytes;
    size_t at = 0;
};

// The local date and time a packed FAT date stands for, as seconds since 1970.
time_t fatTime(uint32_t date) {
    struct tm t {};
    // The top 7 bits count years from 1980, while tm_year counts from 1900, hence + 80. For
    // example, 0x586F528F >> 25 = 44, giving 2024. Seconds are stored halved.
    t.tm_year = int(date >> 25) + 80;
    t.tm_mon = int(date >> 21 & 15) - 1;
    t.tm_mday = int(date >> 16 & 31);
    t.tm_hour = int(date >> 11 & 31);
    t.tm_min = int(date >> 5 & 63);
    t.tm_sec = int(date & 31) * 2;
    // -1 lets mktime decide whether summer time applies.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Every chunk holds the next 16384 source bytes, the last what remains.
void expectFullChunks(const LayoutReader::Member& m) {
    // The last chunk may be shorter, so it is left out of the check.
    for (size_t i = 0; i + 1 < m.sourceSizes.size(); i++) {
        EXPECT_EQ(m.sourceSizes[i], 16384u) << m.name << " chunk " << i;
    }
}

TEST_F(BackupArchive, AVolumeArchiveReadsByTheLayoutAlone) {
    // 200000 bytes of text and 40000 random bytes, at MaxSize 40000, make an archive that spans
    // several volumes.
    const std::string cut = ledger(200000) + randomBytes(40000, 4);
    writeFile(dir / "cut.tiv", cut, 1710498030);
    writeFile(dir / "small.txt", "small", 1710498030);
    std::string archive = (dir / "v.tbf").string();
    TBackupFile b;
    b.MaxSize = 40000;
    ASSERT_TRUE(b.Backup(std::vector<std::string>{(dir / "cut.tiv").string(), (dir / "small.txt").string()},
                         archive))
        << b.ErrorMessage();
    try {
        LayoutReader r([&](int n) {
            char name[8];
            std::snprintf(name, sizeof name, "v.%03d", n);
            // Volumes after the first take the archive's stem and three digits, for example v.002,
            // beside it.
            return n == 1 ? readFile(archive) : fs::exists(dir / name) ? readFile(dir / name) : std::string();
        });
        EXPECT_EQ(r.title, "Backup Tivra");
        // The source total counts both files: the cut member plus the five bytes of small.txt.
        EXPECT_EQ(r.total, int32_t(cut.size() + 5));
        EXPECT_EQ(r.count, 2);
        EXPECT_GE(r.volume, 3);
        ASSERT_EQ(r.members.size(), 2u);
        EXPECT_EQ(r.members[0].name, (dir / "cut.tiv").string());
        EXPECT_TRUE(r.members[0].data == cut);
        EXPECT_GE(r.members[0].lastVolume, 2);
        EXPECT_EQ(r.members[1].lastVolume, r.volume);
        EXPECT_EQ(r.members[1].data, "small");
        for (const LayoutReader::Member& m : r.members) {
            EXPECT_EQ(m.date, 0x586F528Fu) << m.name;   // 2024-03-15 10:20:30
            expectFullChunks(m);
        }
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
}

// The real program's first start backs its new database up: the archive it hands out
// reads by the layout alone and holds that database whole.
TEST(KestoServerProcess, ItsDailyArchiveReadsByTheLayoutAndHoldsItsDatabase) {
    // The member's date must fall between this moment and the archive's arrival, give or take two
    // seconds of packed-date resolution.
    time_t before = time(nullptr);
    server_test::ServerProcess server;
    server_test::TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // The start-up's backup runs beside serving: until the archive is in place the
    // download sends the size 0 alone.
    std::string name, archive;
    // The reply is a 4-byte length, then a 14-byte name padded with NUL, then that many archive
    // bytes. A length of 0 means no archive yet, so the request is repeated.
    ASSERT_TRUE(server_test::waitFor([&] {
        if (!client.send(cmdBackupFile)) return false;
        std::string size = client.readRaw(4);
        if (size.size() != 4 || size == le32(0)) return false;
        int32_t n;
        std::memcpy(&n, size.data(), 4);
        name = client.readRaw(14);
        archive = client.readRaw(size_t(n));
        return archive.size() == size_t(n);
    }));
    EXPECT_EQ(name, std::string("KestoNet0.tbf\0", 14));
    std::string database;
    try {
        LayoutReader r([&](int n) { return n == 1 ? archive : std::string(); });
        EXPECT_EQ(r.title, "Backup Tivra");
        EXPECT_EQ(r.count, 1);
        ASSERT_EQ(r.members.size(), 1u);
        const LayoutReader::Member& m = r.members[0];
        EXPECT_TRUE(fs::equivalent(m.name, fs::path(server.folder()) / "KestoNet.tiv")) << m.name;
        // The stored name is the database's absolute path.
        EXPECT_EQ(m.name.substr(0, 1), "/");
        EXPECT_EQ(r.total, int32_t(m.data.size()));
        expectFullChunks(m);
        // A database file is mostly zeros: its chunks are compressed.
        EXPECT_GT(std::count_if(m.chunks.begin(), m.chunks.end(), [](int32_t n) { return n > 0; }), 0);
        time_t dated = fatTime(m.date);
        EXPECT_GE(dated, before - 2);
        EXPECT_LE(dated, time(nullptr) + 2);
        database = m.data;
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
    EXPECT_EQ(server.close(), 0);

    server_test::TempFolder restored;
    writeFile(fs::path(restored.path()) / "KestoNet.tiv", database);
    // Opening the extracted copy as a database proves the member is a whole, usable database file.
    server_test::TestDatabase db(false, restored.path());
    db.transaction([&] {
        dbCursor<Employee> admin;
        EXPECT_EQ(admin.select(), 1u);
        EXPECT_STREQ(admin->id, "ADMIN");
        std::optional<ServerSettings> settings = readServerSettings();
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->port, 0);   // the test's server takes the port the system gives
        // The database as it was copied: the rotation moves on only once the archive
        // is in place, after the copy.
        dbCursor<BackupRecord> backups;
        ASSERT_EQ(backups.select(), 1u);
        EXPECT_EQ(backups->lastBackup, 0);
    });
}

// The real program started on a morning when its daily backup cannot be written (the
// folder of the automatic archives is missing): the start says "备份失败." and leaves the
// day unclaimed, so that once the folder is there the next start makes the day's archive.
TEST(KestoServerProcess, ADailyBackupThatFailedAtTheStartIsMadeAtTheNextStart) {
    std::string archives;
    // The server's database is filled before start with one backup record: no day claimed (stamp
    // -1), a daily backup, seven archives kept, and a path to a folder that does not exist.
    server_test::ServerProcess server({.fill = [&archives] {
        archives = appDatabase.startDirectory() + "/archives";
        appDatabase.lock();
        BackupRecord settings;
        settings.lastBackupDate.stamp = -1;
        settings.everyday = true;
        settings.totalBackup = 7;
        settings.path = archives.c_str();
        appDatabase.insert(settings);
        appDatabase.commit();
    }});
    // The start's backup runs beside serving: its outcome is waited for.
    auto waitFor = [&](const std::function<bool()>& holds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Polls every 20 ms for up to 120 seconds, then checks once more, so a condition met at
        // the deadline still counts.
        while (!holds() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return holds();
    };
    auto failures = [&] {
        std::string log = server.log();
        size_t n = 0;
        // Each search starts one byte past the last hit, so every occurrence in the log is
        // counted.
        for (size_t at = log.find("备份失败."); at != std::string::npos; at = log.find("备份失败.", at + 1)) n++;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return failures() > 0; })) << server.log();
    EXPECT_EQ(server.close(), 0);
    auto stored = [&] {
        server_test::TestDatabase db(false, server.folder());
        return db.transaction([] {
            dbCursor<BackupRecord> backups;
            EXPECT_EQ(backups.select(), 1u);
            return std::make_pair(backups->lastBackupDate.stamp, (int)backups->lastBackup);
        });
    };
    // After the failure the record must still say no day claimed and no archive counted.
    ASSERT_EQ(stored(), std::make_pair(-1, 0)) << "the failed backup claimed its day";

    size_t failed = failures();
    // The folder is created and the server started again on the same database, so only the
    // unclaimed day can trigger the new archive.
    fs::create_directory(archives);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitFor([&] { return fs::exists(archives + "/KestoNet0.tbf"); })) << server.log();
    EXPECT_EQ(server.close(), 0);
    // No new failure line appears: the second start's backup succeeded.
    EXPECT_EQ(failures(), failed);
    std::pair<int4, int> after = stored();
    EXPECT_NE(after.first, -1);
    // The day is now claimed and the archive count has moved to 1.
    EXPECT_EQ(after.second, 1);
}

} // namespace
