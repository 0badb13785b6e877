/*
 * Tests the server log helpers: date and time text pinned to UTC, stripping of control characters
 * from logged text, delivery of lines to a listener until it is cleared, and the dated line
 * written to standard error.
 */
#include "server/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

TEST(ServerLog, DateAndTimeTextIsFixedWhateverTheLocale) {
    // Forcing UTC makes the epoch seconds give the same text on any machine; 1706756645 reads as 1
    // February, so the day comes before the month.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(dateTimeText(1706756645), "01/02/2024 03:04:05");
    EXPECT_EQ(dateTimeText(0), "01/01/1970 00:00:00");
}

// Only the control bytes go: ESC is dropped but "[2J" stays, and the two-byte U+0085 is removed
// while other UTF-8 text passes through unchanged.
TEST(ServerLog, ControlCharactersAreStripped) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"ADMIN", "ADMIN"},
        {"A\r\nB\tC\x1b[2J", "ABC[2J"},
        {"DEL\x7f", "DEL"},
        {"next\xc2\x85line", "nextline"},          // U+0085
        {"\xe7\x99\xbb\xe5\x85\xa5", "\xe7\x99\xbb\xe5\x85\xa5"},   // kept as it is
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printableText(c.in), c.out) << c.in;
    }
}

TEST(ServerLog, LinesReachTheListenerUntilItIsRemoved) {
    std::vector<std::string> seen;
    setServerLogListener([&](const std::string& line) { seen.push_back(line); });
    serverLog("first");
    // Clearing the listener with nullptr must stop delivery, so "second" never reaches seen.
    setServerLogListener(nullptr);
    serverLog("second");
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

// The console copy of a line carries the date and time in front, the window's copy not.
TEST(ServerLog, TheConsoleLineStartsWithTheDateAndTime) {
    // The console copy goes to standard error, so that stream is captured to check its date
    // prefix.
    testing::internal::CaptureStderr();
    serverLog("伺服器已经开始");
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d 伺服器已经开始\n)")))
        << written;
}

}  // namespace
