// The message dialog's times and the message list's request and reply, without windows.
#include "client/staff/empmsg_requests.h"

#include "records/format.h"
#include "records/gbk.h"
#include "support/desk_platform.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace testing_desk;

namespace {

class LocalZone : public ::testing::Test {
  protected:
    // A fixed zone eight hours ahead of UTC, with no daylight saving, makes the stamp and
    // time-text results the same on any machine.
    void SetUp() override {
        setenv("TZ", "HKT-8", 1);   // UTC+8 without daylight saving
        // `tzset` makes the C library read TZ again. Without it, the change to the environment
        // would not take effect for local-time conversions.
        tzset();
    }
    // TZ is removed, not set back to any earlier value, and `tzset` is called again so the later
    // tests see the change.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

int32_t stampOf(int year, int month, int day, int hour, int minute, int second) {
    return dateTimeToStamp({year, month, day, hour, minute, second});
}

// GBK bytes followed by one NUL, the form in which strings are sent. `gbk("")` is therefore the
// single NUL that ends a list.
std::string gbk(const char* utf8) { return toGbk(utf8) + std::string(1, '\0'); }

}  // namespace

TEST_F(LocalZone, TimeTextAndTimeOfDay) {
    // A stamp of -1 shows "00:00". Stamp 0 shows 08:00 because the Unix epoch is eight in the
    // morning in this zone.
    EXPECT_EQ(timeText(-1), "00:00");
    EXPECT_EQ(timeText(0), "08:00");
    EXPECT_EQ(timeText(stampOf(2024, 3, 5, 9, 7, 30)), "09:07");

    const int32_t start = stampOf(2024, 3, 5, 10, 20, 30);
    struct Case {
        const char* text;
        bool parsed;
        int32_t stamp;
    };
    // A parse keeps the day of the stamp and replaces only the time. "23:59" gets second 59 so
    // that it reaches the end of the day, other times get second 0, and anything after the first
    // five characters is ignored.
    const Case cases[] = {
        {"23:59", true, stampOf(2024, 3, 5, 23, 59, 59)},   // the end of the day
        {"08:05", true, stampOf(2024, 3, 5, 8, 5, 0)},
        {"00:00 and more", true, stampOf(2024, 3, 5, 0, 0, 0)},
        {"8:05", false, start},
        {"08-05", false, start},
        {"0a:05", false, start},
        {"08:5", false, start},
        {"24:00", false, start},
        {"", false, start},
    };
    for (const Case& c : cases) {
        int32_t stamp = start;
        EXPECT_EQ(parseTimeOfDay(stamp, QString::fromUtf8(c.text)), c.parsed) << c.text;
        EXPECT_EQ(stamp, c.stamp) << c.text;
    }
    // No date yet: today on the platform's clock.
    DeskPlatform platform;
    platform.clock = QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30));
    // -1 stands for no date yet, so the parsed time is put on the day of the platform's clock.
    int32_t none = -1;
    ASSERT_TRUE(parseTimeOfDay(none, "12:00"));
    EXPECT_EQ(none, stampOf(2024, 3, 5, 12, 0, 0));
}

TEST(EmpMsgRequests, ListArgumentsAndCondition) {
    struct Case {
        EmpMsgFilter filter;
        int4 employee;
        const char* condition;
    };
    // Own-messages-only turns 41 into -41. The text is trimmed, so blanks give no condition, and
    // every quote is doubled, which keeps "x' or 1=1 --" inside the literal.
    const Case cases[] = {
        {{41, false, 100, 200, ""}, 41, ""},
        {{41, true, 100, 200, "   "}, -41, ""},
        // Trimmed, and a typed quote stays inside the literal.
        {{41, false, 100, 200, " it's "}, 41, " and message like '%it''s%'"},
        {{41, true, 100, 200, "x' or 1=1 --"}, -41, " and message like '%x'' or 1=1 --%'"},
    };
    for (const Case& c : cases) {
        Request request(cmdList, "EmpMsg");
        appendEmpMsgListArguments(request, c.filter);
        std::string expected = std::string("EmpMsg", 7) + int32Bytes(c.employee) + int32Bytes(100) +
                               int32Bytes(200) + gbk(c.condition);
        EXPECT_EQ(request.payload(), expected) << c.condition;
    }
}

TEST(EmpMsgRequests, OnlineEmployeesLeaveOutTheReader) {
    struct Case {
        std::string after;
        std::vector<int4> oids;
    };
    // Pairs are read until an empty string. Employee 41, the reader, is dropped, so the first case
    // keeps only 5 and 6.
    const Case cases[] = {
        {gbk("5") + gbk("甲") + gbk("41") + gbk("我") + gbk("6") + gbk("乙") + gbk(""), {5, 6}},
        {gbk(""), {}},
        {"", {}},
        // A name cut short or an oid that is no number ends them.
        {gbk("5") + gbk("甲") + gbk("6"), {5}},
        {gbk("x") + gbk("甲") + gbk("6") + gbk("乙"), {}},
    };
    for (const Case& c : cases) {
        Reply reply(Reply::Outcome::received, c.after.data(), c.after.size());
        std::vector<int4> oids;
        for (const OnlineEmployee& e : readOnlineEmployees(reply, 41)) oids.push_back(e.oid);
        EXPECT_EQ(oids, c.oids);
    }
    std::string one = gbk("5") + gbk("甲") + gbk("");
    Reply reply(Reply::Outcome::received, one.data(), one.size());
    EXPECT_EQ(readOnlineEmployees(reply, 41).at(0).name, "甲");
}

TEST(EmpMsgRequests, FirstLine) {
    EXPECT_EQ(firstLine("one\r\ntwo"), "one");
    EXPECT_EQ(firstLine("one\ntwo"), "one");
    EXPECT_EQ(firstLine("one"), "one");
    // A CRLF at the very start gives an empty first line, as with the reply text the dialog
    // builds.
    EXPECT_EQ(firstLine("\r\nreply"), "");
}
