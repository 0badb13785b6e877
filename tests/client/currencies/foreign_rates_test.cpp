// The currency and adjustment windows' logic without a window: the rate check, the rate
// blocks of a reply, the printed decimals, the currency list's rows, and the adjustment
// list's condition and dates.
#include "client/currencies/foreign_adj_list.h"
#include "client/currencies/foreign_rates.h"
#include "client/lists/list_reply.h"
#include "client/session/client_globals.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/fake_server.h"
#include "ui/support/print.h"

#include <gtest/gtest.h>

using namespace testing_desk;

namespace {

// Converts the text to GBK and ends it with one NUL byte, so joined calls lay out a run of
// terminated strings; gbk("") is a lone NUL, the empty string that closes the list replies below.
std::string gbk(const char* utf8) { return toGbk(utf8) + std::string(1, '\0'); }

// Wraps the bytes as a reply that was received in full, which is the form the readers under test
// take.
Reply replyOf(const std::string& bytes) { return Reply(Reply::Outcome::received, bytes.data(), bytes.size()); }

// Serializes one rate block with the same writeBranchExInfo the client uses, so several blocks can
// be joined into one reply body; only branch and the three rates are checked by the tests.
std::string block(int4 branch, double buy, double sell, double sold) {
    BranchExInfo rates;
    rates.branch = dbReference<Branch>((oid_t)branch);
    rates.buy = buy;
    rates.sell = sell;
    rates.sold = sold;
    rates.balance = 123;
    BufferWireWriter w;
    writeBranchExInfo(rates, w);
    return w.out;
}

// Fills the shared branchOids with 11 and 12 for one test and clears them afterwards, so no other
// test sees these branches.
class KnownBranches : public ::testing::Test {
  protected:
    KnownBranches() { branchOids = {11, 12}; }
    ~KnownBranches() override { branchOids.clear(); }
};

}  // namespace

// The typed text goes into one column of the second row at a time. Values that are too small,
// zero, negative or empty give the message that names the row's branch; text that is no number at
// all gives the shorter message.
TEST(ForeignRates, TheRateCheckTakesEveryRateOfAtLeastOneTenThousandth) {
    struct Case {
        const char* typed;
        const char* message;   // "" accepted
    };
    const Case cases[] = {
        {"0.0001", ""},
        {"1,000", ""},
        {" 7.8 ", ""},
        {"0.00009", "旺角汇率设定错误."},
        {"0", "旺角汇率设定错误."},
        {"-1", "旺角汇率设定错误."},
        {"", "旺角汇率设定错误."},
        {"abc", "汇率设定错误."},
        {"1.2.3", "汇率设定错误."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Checked in every column, also after a good row.
        for (int column = 0; column < 3; column++) {
            // Rebuilt for each column, so only one cell is wrong at a time.
            RateRow bad{12, "旺角", "1", "1", "1"};
            QString* cell[] = {&bad.buy, &bad.sell, &bad.sold};
            *cell[column] = QString::fromUtf8(c.typed);
            // The first row is valid, so the check has to carry on past it to reach the bad row.
            EXPECT_EQ(rateCheck({{11, "中環", "7.75", "7.85", "7.8"}, bad}), QString::fromUtf8(c.message));
        }
    }
    // Commas are thousands separators: 1,000 goes out as 1000.
    std::vector<BranchExInfo> blocks = rateBlocks({{11, "中環", "1,000", "0.0001", "7.8"}});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].branch.getOid(), 11u);
    EXPECT_EQ(blocks[0].buy, 1000);
    EXPECT_EQ(blocks[0].sell, 0.0001);
    EXPECT_EQ(blocks[0].sold, 7.8);
    // The block that goes out keeps its balance at zero, whatever the row held.
    EXPECT_EQ(blocks[0].balance, 0);
    // rateBlocks does its own parsing and throws on text that is no number instead of returning a
    // block.
    EXPECT_THROW(rateBlocks({{11, "中環", "x", "1", "1"}}), ConversionError);
}

// printDecOf trims the text and needs a whole number in -128..127; " 4 " gives 4, 128 is out of
// range and "2.5" is no whole number.
TEST(ForeignRates, PrintedDecimalsMustFitTheirByteAndAreNamedWhenTheyDoNot) {
    struct Case {
        const char* typed;
        int value;   // -999: no whole number, -888: out of the byte's range
    };
    const Case cases[] = {{"0", 0}, {"2", 2}, {" 4 ", 4}, {"127", 127}, {"-128", -128},
                          {"128", -888}, {"300", -888}, {"-129", -888}, {"", -999}, {"2.5", -999},
                          {"abc", -999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Both sentinels, -999 and -888, take this branch: the call must throw, and the two cases
        // differ only in the end of the message.
        if (c.value <= -888) {
            // The message quotes the trimmed text, so the expected string is built from it.
            const std::string typed = QString::fromUtf8(c.typed).trimmed().toStdString();
            try {
                printDecOf(QString::fromUtf8(c.typed));
                ADD_FAILURE() << "accepted";
            } catch (const ConversionError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "匯率小數位列印: '" + typed +
                              (c.value == -999 ? "' 不是有效的整数." : "' 超出范围 (-128 至 127)."));
            }
        } else {
            EXPECT_EQ(printDecOf(QString::fromUtf8(c.typed)), c.value);
        }
    }
}

// readRateBlocks takes every whole block, including oid 99 that branchOids lacks, and stops at the
// two stray bytes without overrunning the reader.
TEST_F(KnownBranches, RateBlocksAreReadAsTheReplyHoldsThemAndNamedByTheirBranch) {
    // Three blocks where the client lists two branches, then a piece of a fourth.
    std::string bytes = block(12, 7.75, 7.85, 7.8) + block(11, 1, 2, 3) + block(99, 4, 5, 6) + "\x01\x02";
    Reply reply = replyOf(bytes);
    std::vector<BranchExInfo> blocks = readRateBlocks(reply);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].branch.getOid(), 12u);
    EXPECT_EQ(blocks[2].sold, 6);
    EXPECT_FALSE(reply.reader().overrun());

    const QStringList names = {"中環", "旺角"};
    // The name comes from the position of the oid in branchOids: 12 is second, so it gets the
    // second name; 99 is not listed and falls back to its number as text.
    EXPECT_EQ(branchNameOf(12, names), "旺角");
    EXPECT_EQ(branchNameOf(11, names), "中環");
    EXPECT_EQ(branchNameOf(99, names), "99");
}

// A currency row holds seven strings. A row with only its three leading fields breaks the reply
// wherever it stands, and a malformed reply keeps no rows, not even the good ones read before it.
TEST(ForeignRates, CurrencyListRowsMustHoldAllTheirFigures) {
    const std::string good = gbk("101") + gbk("1") + gbk("港幣") + gbk("1") + gbk("1") + gbk("1") + gbk("100,000.00");
    const std::string usd = gbk("102") + gbk("2") + gbk("美元") + gbk("7.75") + gbk("7.85") + gbk("7.8") + gbk("0");
    // A currency without rates at the branch: its number and name alone.
    const std::string bare = gbk("103") + gbk("3") + gbk("日圓");
    struct Case {
        const char* what;
        std::string reply;
        ListRows::Outcome outcome;
        size_t rows;
    };
    const Case cases[] = {
        {"two whole rows", good + usd + gbk(""), ListRows::Outcome::complete, 2},
        {"no currency", gbk(""), ListRows::Outcome::complete, 0},
        {"a bare row first", bare + good + usd + gbk(""), ListRows::Outcome::malformed, 0},
        {"a bare row between", good + bare + usd + gbk(""), ListRows::Outcome::malformed, 0},
        {"a bare row last", good + bare + gbk(""), ListRows::Outcome::malformed, 0},
        {"an oid that is no number", gbk("x") + good.substr(4) + gbk(""), ListRows::Outcome::malformed, 0},
        {"a rate that is no number", gbk("104") + gbk("4") + gbk("X") + gbk("a") + gbk("1") + gbk("1") + gbk("1") + gbk(""),
         ListRows::Outcome::malformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = replyOf(c.reply);
        ListRows list = readListReply(ListShape::untilEmpty, reply, readForeignCells);
        EXPECT_EQ(list.outcome, c.outcome);
        EXPECT_EQ(list.rows.size(), c.rows);
    }
    Reply reply = replyOf(good + gbk(""));
    ListRows list = readListReply(ListShape::untilEmpty, reply, readForeignCells);
    ASSERT_EQ(list.rows.size(), 1u);
    // Cells stay text as sent, the comma in "100,000.00" included.
    EXPECT_EQ(list.rows[0], QStringList({"101", "1", "港幣", "1", "1", "1", "100,000.00"}));
}

// Branch 0 adds no branch clause; 1 and 2 pick 11 and 12 from branchOids. The typed id is trimmed
// and its single quotes are doubled, so even "' or 1=1 or '" stays inside the like pattern. valid
// true asks for cancel=false. The strings are compared exactly, leading spaces included.
TEST_F(KnownBranches, TheAdjustmentConditionAsTheFiltersSay) {
    struct Case {
        int branch;
        const char* typed;
        bool valid;
        const char* condition;
    };
    const Case cases[] = {
        {0, "", true, " and cancel=false"},
        {0, "", false, " and cancel=true"},
        {1, "", true, "and branch=11 and cancel=false"},
        {2, " 2 ", false, "and branch=12 and foreign.id like '%2%' and cancel=true"},
        {0, "O'1", true, " and foreign.id like '%O''1%' and cancel=false"},
        {0, "' or 1=1 or '", true, " and foreign.id like '%'' or 1=1 or ''%' and cancel=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_EQ(foreignAdjCondition({c.branch, QString::fromUtf8(c.typed), c.valid}),
                  QString::fromUtf8(c.condition));
    }
    // Index 3 lies past the two known branches and throws instead of building a condition.
    EXPECT_THROW(foreignAdjCondition({3, "", true}), NoBranchSelected);
}

// From midnight on the same day a year back to 23:59:59 today; 29 February 2024 goes back to 28
// February 2023, the last day of that month.
TEST(ForeignRates, TheAdjustmentListOpensOnTheLastYear) {
    struct Case {
        QDate today;
        QDate from;
    };
    const Case cases[] = {
        {QDate(2024, 3, 5), QDate(2023, 3, 5)},
        {QDate(2024, 2, 29), QDate(2023, 2, 28)},
        {QDate(2024, 2, 28), QDate(2023, 2, 28)},
        {QDate(2025, 1, 1), QDate(2024, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.today.toString(Qt::ISODate).toStdString());
        DateRange range = lastYearUpTo(c.today);
        EXPECT_EQ(range.from, QDateTime(c.from, QTime(0, 0, 0)));
        EXPECT_EQ(range.to, QDateTime(c.today, QTime(23, 59, 59)));
    }
}
