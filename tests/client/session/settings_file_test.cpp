/*
 * Checks reading and writing of the client settings file, six lines in order: server address,
 * domain, port, receipt printer index, report printer index and setup password. The reader fills a
 * settings value it is given, and fields it does not reach or cannot parse keep what that value
 * held. The writer always puts out all six lines ending in LF, with the file left at mode 0600 and
 * nothing else left in the folder.
 */
#include "client/session/settings_file.h"

#include "support/desk_fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using testing_desk::ClientFolder;

namespace {

// What the reader started from: the printer indexes of an earlier read, the rest defaults.
ClientSettings seeded() {
    // Printer indexes 3 and 4 and password "OLD" mark the fields a read left untouched.
    ClientSettings s;
    s.receiptPrinterIndex = 3;
    s.reportPrinterIndex = 4;
    s.setupPassword = "OLD";
    return s;
}

ClientSettings settings(std::string ip, std::string domain, int4 port, int4 receipt, int4 report,
                        std::string password) {
    ClientSettings s;
    s.serverIp = std::move(ip);
    s.serverDomain = std::move(domain);
    s.serverPort = port;
    s.receiptPrinterIndex = receipt;
    s.reportPrinterIndex = report;
    s.setupPassword = std::move(password);
    return s;
}

// Only the permission bits are compared; a failed stat leaves the zeroed struct, giving 0.
mode_t modeOf(const std::filesystem::path& file) {
    struct stat info {};
    stat(file.c_str(), &info);
    return info.st_mode & 0777;
}

}  // namespace

TEST(ClientSettingsFile, ReadAndWrittenBack) {
    const std::string long100(100, 'A');
    const std::string cut79(79, 'A');
    // In the cases a null file means none is written, while an empty string writes an empty file
    // that still reads as true. After an unparsable printer index the rest of the lines are
    // ignored; a bad port only falls back to 8001. A line over 79 characters keeps its first 79
    // and leaves the fields after it unread.
    struct Case {
        const char* what;
        const char* file;   // null: no file
        std::string bytes;
        bool read;
        ClientSettings expected;
        // The exact bytes the writer puts out after the read, always with LF line ends even when
        // the file used CR LF.
        std::string writtenBack;
    } cases[] = {
        {"no file", nullptr, "", false, seeded(), "127.0.0.1\n\n8001\n3\n4\nOLD\n"},
        {"six lines", "", "10.1.2.3\nkesto.example\n9000\n-1\n2\nPW\n", true,
         settings("10.1.2.3", "kesto.example", 9000, -1, 2, "PW"),
         "10.1.2.3\nkesto.example\n9000\n-1\n2\nPW\n"},
        {"three lines", "", "10.1.2.3\n\n9000\n", true, settings("10.1.2.3", "", 9000, 3, 4, "OLD"),
         "10.1.2.3\n\n9000\n3\n4\nOLD\n"},
        {"port not a number", "", "10.1.2.3\n\n80a\n1\n2\nPW\n", true,
         settings("10.1.2.3", "", 8001, 1, 2, "PW"), "10.1.2.3\n\n8001\n1\n2\nPW\n"},
        {"receipt printer not a number", "", "h\n\n9000\nx\n2\nPW\n", true,
         settings("h", "", 9000, 3, 4, "OLD"), "h\n\n9000\n3\n4\nOLD\n"},
        {"report printer not a number", "", "h\n\n9000\n1\n\nPW\n", true,
         settings("h", "", 9000, 1, 4, "OLD"), "h\n\n9000\n1\n4\nOLD\n"},
        {"a 100-character line", "", "h\n" + long100 + "\n9000\n1\n2\nPW\n", true,
         settings("h", cut79, 8001, 3, 4, "OLD"), "h\n" + cut79 + "\n8001\n3\n4\nOLD\n"},
        {"a 79-character line", "", cut79 + "\r\n\r\n9000\r\n1\r\n2\r\nPW\r\n", true,
         settings(cut79, "", 9000, 1, 2, "PW"), cut79 + "\n\n9000\n1\n2\nPW\n"},
        {"CR LF", "", "10.1.2.3\r\nkesto.example\r\n9000\r\n5\r\n6\r\nPW\r\n", true,
         settings("10.1.2.3", "kesto.example", 9000, 5, 6, "PW"),
         "10.1.2.3\nkesto.example\n9000\n5\n6\nPW\n"},
        {"no line end at the end", "", "h\n\n9000\n1\n2\nPW", true,
         settings("h", "", 9000, 1, 2, "PW"), "h\n\n9000\n1\n2\nPW\n"},
        {"empty file", "", "", true, settings("", "", 8001, 3, 4, "OLD"), "\n\n8001\n3\n4\nOLD\n"},
    };
    for (const Case& c : cases) {
        ClientFolder folder;
        if (c.file != nullptr) folder.write(clientSettingsFileName, c.bytes);
        ClientSettings s = seeded();
        EXPECT_EQ(readClientSettings(clientSettingsFileName, s), c.read) << c.what;
        EXPECT_EQ(s, c.expected) << c.what;
        ASSERT_TRUE(writeClientSettings(clientSettingsFileName, s)) << c.what;
        EXPECT_EQ(folder.read(clientSettingsFileName), c.writtenBack) << c.what;
        // Every rewrite leaves the file at 0600, whatever it was read from.
        EXPECT_EQ(modeOf(folder.file(clientSettingsFileName)), 0600u) << c.what;
    }
}

TEST(ClientSettingsFile, RewritingMakesAnOpenFileTheOwnersAlone) {
    ClientFolder folder;
    folder.write(clientSettingsFileName, "old\n");
    // The file starts readable by group and others, so the rewrite must narrow it to 0600.
    chmod(folder.file(clientSettingsFileName).c_str(), 0644);
    ASSERT_TRUE(writeClientSettings(clientSettingsFileName, ClientSettings()));
    EXPECT_EQ(modeOf(folder.file(clientSettingsFileName)), 0600u);
    EXPECT_EQ(folder.read(clientSettingsFileName), "127.0.0.1\n\n8001\n0\n0\n\n");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ClientSettingsFile, AFileThatCannotBeWrittenLeavesNothingBehind) {
    ClientFolder folder;
    // A folder under the file's name makes the write fail.
    std::filesystem::create_directory(folder.file(clientSettingsFileName));
    EXPECT_FALSE(writeClientSettings(clientSettingsFileName, ClientSettings()));
    EXPECT_FALSE(writeClientSettings("no such folder/clientLogin.cfg", ClientSettings()));
    // Only that folder remains, so neither failed write left any other file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
}
