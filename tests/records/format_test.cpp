/*
 * Tests the number and date text module: the shortest text of doubles, fixed and trimmed amounts
 * with thousands grouping, the cutting of rates and decimals, the parsing of amounts and whole
 * numbers, and stamps of local times. The number table runs twice, once in the default locale and
 * once under a locale with a decimal comma, to show that the texts do not follow the process
 * locale. The date tests run under a fixed UTC+8 zone that is restored afterwards.
 */
#include "records/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One check holds a label, the function's result and the text that result must equal.
struct TextCase {
    std::string what;
    std::string got;
    std::string want;
};

std::string str(double x) { return shortestText(x); }

// Every text function of the module on its examples, edge cases and rounding boundaries.
// Built afresh on every call so that it can run under different process locales.
std::vector<TextCase> textCases() {
    std::vector<TextCase> t;
    auto add = [&](std::string what, std::string got, std::string want) {
        t.push_back({std::move(what), std::move(got), std::move(want)});
    };

    add("shortest 1234", str(1234), "1234");
    add("shortest 0.5", str(0.5), "0.5");
    add("shortest 0", str(0), "0");
    add("shortest -0", str(-0.0), "0");
    add("shortest 100", str(100), "100");
    add("shortest 1E15", str(1e15), "1E15");
    add("shortest 999999999999999", str(999999999999999.0), "999999999999999");
    add("shortest rounds up into exponent form", str(999999999999999.9), "1E15");
    add("shortest 5E-6", str(5e-6), "5E-6");
    add("shortest 1.5E-7", str(1.5e-7), "1.5E-7");
    add("shortest 0.00001 stays fixed", str(0.00001), "0.00001");
    add("shortest 0.000012345", str(0.000012345), "0.000012345");
    add("shortest 0.1+0.2", str(0.1 + 0.2), "0.3");
    // Results keep at most 15 significant digits, as the 1/3 and 1.23456789012346E17 cases show,
    // so 0.1+0.2 reads as 0.3.
    add("shortest 1/3", str(1.0 / 3), "0.333333333333333");
    add("shortest -1.5E20", str(-1.5e20), "-1.5E20");
    add("shortest 15 digits", str(123456789012345678.0), "1.23456789012346E17");
    add("shortest 7.823456", str(7.823456), "7.823456");

    // The nudge lets 1.005, which is stored just under its decimal value, round up to 1.01.
    add("fixed 1.005 2", formatFixed(1.005, 2), "1.01");
    add("fixed 2.5 2", formatFixed(2.5, 2), "2.50");
    add("fixed 0.996 2", formatFixed(0.996, 2), "1.00");
    add("fixed 1.25 1", formatFixed(1.25, 1), "1.3");
    add("fixed 1.04 1", formatFixed(1.04, 1), "1.0");
    add("fixed 1.5 0", formatFixed(1.5, 0), "2");
    add("fixed -3.2 0", formatFixed(-3.2, 0), "-3");
    add("fixed default is 2", formatFixed(1234.5, -1), "1234.50");
    add("fixed 3 decimals", formatFixed(1.5, 3), "0");
    add("fixed below zero limit", formatFixed(0.00009, 2), "0");
    // Rounding boundaries: the 0.0001 nudge decides.
    add("fixed 0: 2.4999", formatFixed(2.4999, 0), "2");
    // With the 0.0001 nudge, 2.49991 becomes 2.50001 and rounds to 3 while 2.4999 stays at 2; with
    // one decimal, 1.04991 becomes 1.05001 and gives 1.1.
    add("fixed 0: 2.49991", formatFixed(2.49991, 0), "3");
    add("fixed 0: 0.4998", formatFixed(0.4998, 0), "0");
    add("fixed 0: 0.49991", formatFixed(0.49991, 0), "1");
    add("fixed 0: -2.49991", formatFixed(-2.49991, 0), "-3");
    add("fixed 1: 1.0498", formatFixed(1.0498, 1), "1.0");
    add("fixed 1: 1.04991", formatFixed(1.04991, 1), "1.1");
    add("fixed 1: 0.0498", formatFixed(0.0498, 1), "0.0");
    add("fixed 1: 0.04991", formatFixed(0.04991, 1), "0.1");
    add("fixed 1: 9.96", formatFixed(9.96, 1), "10.0");
    add("fixed 2: 1.0048", formatFixed(1.0048, 2), "1.00");
    add("fixed 2: 1.00491", formatFixed(1.00491, 2), "1.01");
    add("fixed 2: 0.0048", formatFixed(0.0048, 2), "0.00");
    add("fixed 2: 0.00491", formatFixed(0.00491, 2), "0.01");
    add("fixed 2: 1.05", formatFixed(1.05, 2), "1.05");
    add("fixed 2: 9.995", formatFixed(9.995, 2), "10.00");

    // Decimals that round to zero are dropped, so 1.004 and 1.995 give whole numbers, while 1.5
    // keeps both places.
    add("trim 1.004", formatAmountTrim(1.004), "1");
    add("trim 1.5", formatAmountTrim(1.5), "1.50");
    add("trim 1.995", formatAmountTrim(1.995), "2");
    add("trim 1.05", formatAmountTrim(1.05), "1.05");
    add("trim -1.5", formatAmountTrim(-1.5), "-1.50");

    add("group 1234567", groupThousands("1234567"), "1,234,567");
    add("group 123", groupThousands("123"), "123");
    add("group 1234", groupThousands("1234"), "1,234");
    add("group 123456", groupThousands("123456"), "123,456");
    add("group empty", groupThousands(""), "");
    // groupNumber groups only the digits before the point and keeps a leading minus.
    add("groupNumber -1234.50", groupNumber("-1234.50"), "-1,234.50");
    add("groupNumber lone minus", groupNumber("-"), "-");
    add("groupNumber 12345.678", groupNumber("12345.678"), "12,345.678");
    add("groupNumber -12", groupNumber("-12"), "-12");

    add("amount 1234567.891", formatAmount(1234567.891, 0, 2), "1,234,567.89");
    add("amount -1234.5 0", formatAmount(-1234.5, 0, 0), "-1,235");
    add("amount 0.00004", formatAmount(0.00004, 0, 2), "0");
    add("amount 0.00009", formatAmount(0.00009, 0, 2), "0");
    // A value that rounds to nothing prints as 0 without a sign.
    add("amount -0.00009", formatAmount(-0.00009, 0, 2), "0");
    add("amount 999.999", formatAmount(999.999, 0, 2), "1,000.00");
    add("amount 3 decimals", formatAmount(1234.5, 0, 3), "0");
    add("amount default decimals", formatAmount(1234.5, 0, -1), "1,234.50");
    add("amount 1 decimal", formatAmount(1234.5, 0, 1), "1,234.5");
    // A second argument of 1 trims as formatAmountTrim does and then groups the digits.
    add("amount trim whole", formatAmount(1234567.004, 1, 2), "1,234,567");
    add("amount trim decimals", formatAmount(1234.5, 1, 2), "1,234.50");
    add("amount trim negative", formatAmount(-1234.5, 1, 2), "-1,234.50");

    // The cases show rates above 0.1 cut, not rounded, to four decimals (7.823456 gives 7.8234),
    // and rates of 0.1 or less, negatives included, cut to six; shorter texts are left as they
    // are.
    add("rate 7.823456", formatRate(7.823456), "7.8234");
    add("rate 0.0912345678", formatRate(0.0912345678), "0.091234");
    add("rate 7.8", formatRate(7.8), "7.8");
    add("rate 12", formatRate(12), "12");
    add("rate 0.1 keeps 6", formatRate(0.1), "0.1");
    // 0.100001 is above 0.1, so it gets four decimals, and the cut text 0.1000 keeps its trailing
    // zeros.
    add("rate 0.100001 keeps 4", formatRate(0.100001), "0.1000");
    add("rate 5E-6", formatRate(0.000005), "5E-6");
    add("rate below zero limit", formatRate(0.0000009), "0");
    add("rate negative keeps 6", formatRate(-7.823456789), "-7.823456");
    add("rate exponent form keeps its exponent", formatRate(1.23456789e-6), "1.234567E-6");
    // cutDecimals works on text: it drops digits past the given count without rounding, leaves
    // shorter texts untouched, and keeps any exponent.
    add("cut 0.125 to 2", cutDecimals("0.125", 2), "0.12");
    add("cut 125 to 2", cutDecimals("125", 2), "125");
    add("cut 0.5 to 2", cutDecimals("0.5", 2), "0.5");
    add("cut 1.5 to 0", cutDecimals("1.5", 0), "1");
    add("cut exponent form", cutDecimals("-1.23456E-6", 2), "-1.23E-6");

    // Parsed values are shown through shortestText so that the check compares texts.
    add("parse 1,234.5", shortestText(parseAmount("1,234.5")), "1234.5");
    add("parse -1,234.5", shortestText(parseAmount("-1,234.5")), "-1234.5");
    add("parse empty", shortestText(parseAmount("")), "0");
    add("parse commas anywhere", shortestText(parseAmount("1,2,3")), "123");
    add("parse blanks around", shortestText(parseAmount(" 12 ")), "12");
    add("parse exponent", shortestText(parseAmount("1E3")), "1000");
    add("parse plus sign", shortestText(parseAmount("+.5")), "0.5");
    return t;
}

void expectTable() {
    for (const TextCase& c : textCases()) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

// A locale built by the test itself, removed when the test is done.
std::filesystem::path privateLocales;

// Makes a locale whose decimal point is a comma active; false when none can be had.
bool useCommaLocale() {
    // Common names of an installed German locale are tried first.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) return true;
    }
    // Not installed system-wide: build it into a private folder when the sources are there.
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/share/i18n/locales/de_DE")) return false;
    // The pid keeps the folders of concurrent runs apart.
    fs::path dir = fs::temp_directory_path() / ("kesto-locale-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Recorded here, and the test removes this folder after running the table.
    privateLocales = dir;
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    // LOCPATH makes setlocale look for locales in the private folder instead of the system one.
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

class DateText : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        saved = old ? old : "";
        hadTz = old != nullptr;
        // HKT-8 in POSIX form is eight hours ahead of UTC with no daylight rules, so each stamp
        // maps to one fixed local time.
        setenv("TZ", "HKT-8", 1);   // UTC+8 without daylight saving
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool hadTz = false;
};

}  // namespace

TEST(NumberText, Table) { expectTable(); }

TEST(NumberText, TableUnderDecimalCommaLocale) {
    if (!useCommaLocale()) {
        GTEST_SKIP() << "no locale with a decimal comma could be made (de_DE)";
    }
    char probe[16];
    // printf follows LC_NUMERIC, so "1,5" proves that the comma locale is active before the table
    // runs.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5") << "the comma locale is not in force";
    expectTable();
    // Back to "C" so that later tests in the process see the default locale.
    std::setlocale(LC_ALL, "C");
    if (!privateLocales.empty()) {
        unsetenv("LOCPATH");
        std::filesystem::remove_all(privateLocales);
    }
}

TEST(NumberText, ParseRejectsWhatIsNotANumber) {
    // Each text is refused whole: trailing junk, a lone sign or point, an exponent without digits,
    // hex, inf and nan, inner blanks, and 1e400, which overflows a double.
    for (const char* text : {"abc", "1.2.3", ".", "-", "1e", "1e+", "inf", "nan", "0x10",
                             "12a", "1 2", "1e400", " "}) {
        EXPECT_THROW(parseAmount(text), ConversionError) << text;
    }
    try {
        parseAmount("1,234.5x");
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'1,234.5x' 不是有效的数字.");
    }
}

TEST(NumberText, WholeNumbers) {
    struct Case {
        const char* text;
        int32_t value;
    } good[] = {{"8001", 8001}, {" 42 ", 42}, {"-1", -1}, {"+7", 7}, {"007", 7},
                {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}};
    for (const Case& c : good) EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
    // Rejects fractions, exponents, doubled signs, hex, and values one past either end of int32_t,
    // such as 2147483648.
    for (const char* text : {"", " ", "-", "abc", "12a", "1.0", "1e3", "--5", "+-5", "0x10",
                             "1 2", "2147483648", "-2147483649", "99999999999999999999"}) {
        EXPECT_THROW(parseInteger(text), ConversionError) << text;
    }
    try {
        parseInteger("80a");
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'80a' 不是有效的整数.");
    }
}

TEST(NumberText, SameAmountTolerance) {
    // A difference of 0.00005 counts as the same amount and 0.0002 does not, in either order;
    // opposite signs always differ.
    EXPECT_TRUE(sameAmount(1.00005, 1.0));
    EXPECT_TRUE(sameAmount(1.0, 1.00005));
    EXPECT_FALSE(sameAmount(1.0002, 1.0));
    EXPECT_FALSE(sameAmount(-1.0, 1.0));
}

TEST_F(DateText, StampsOfLocalTimes) {
    struct Case {
        LocalDateTime t;
        int32_t stamp;
    } cases[] = {
        {{1970, 1, 1, 8, 0, 0}, 0},
        {{1970, 1, 1, 0, 0, 0}, -1},           // before the epoch east of UTC
        {{1969, 12, 31, 23, 59, 59}, -1},
        {{1900, 6, 1, 0, 0, 0}, -1},
        {{2014, 3, 15, 10, 30, 45}, 1394850645},
        {{2038, 1, 19, 11, 14, 7}, INT32_MAX},
        {{2038, 1, 19, 11, 14, 8}, -1},        // past 32 bits
        {{2100, 1, 1, 0, 0, 0}, -1},
    };
    // -1 marks times that have no 32-bit stamp: 1970-01-01 00:00 local is eight hours before the
    // epoch, and 2038-01-19 11:14:08 local is one second past INT32_MAX.
    for (const Case& c : cases) {
        EXPECT_EQ(dateTimeToStamp(c.t), c.stamp) << c.t.year << "-" << c.t.month << "-" << c.t.day
                                                 << " " << c.t.hour << ":" << c.t.minute;
    }
    // stampToDateTime goes the other way, giving the local fields of a stamp.
    EXPECT_EQ(stampToDateTime(1394850645), (LocalDateTime{2014, 3, 15, 10, 30, 45}));
    EXPECT_EQ(stampToDateTime(0), (LocalDateTime{1970, 1, 1, 8, 0, 0}));
}

TEST_F(DateText, DateTextIsDayMonthYearAndOwned) {
    std::string first = dateText(1394850645);
    std::string second = dateText(0);
    EXPECT_EQ(first, "15/03/2014");   // an earlier result survives a later call
    EXPECT_EQ(second, "01/01/1970");
    EXPECT_EQ(dateText(INT32_MAX), "19/01/2038");
}
