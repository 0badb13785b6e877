/*
 * Checks readListReply, which turns a received Reply into ListRows for the counted, until-empty
 * and paged list shapes. Each block is built by hand from int32Bytes and GBK strings, wrapped as a
 * received reply, and read with stringCells(2). The checks cover the outcome, the total and the
 * rows. Separate tests cover failed replies, and show that a custom cell reader leaves whatever
 * follows the rows unread in the reply.
 */
#include "client/lists/list_reply.h"

#include "records/gbk.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

using testing_desk::int32Bytes;

namespace {

// Each string in a block is GBK with a trailing zero byte, matching what the readers expect to
// consume.
std::string str(const std::string& utf8) { return toGbk(utf8) + std::string(1, '\0'); }

// Wraps raw bytes as a successful reply, so the parsing runs without any server.
Reply received(const std::string& block) {
    return Reply(Reply::Outcome::received, block.data(), block.size());
}

using Outcome = ListRows::Outcome;

// One expectation: the shape and block that go in, and the outcome, total and rows that must come
// out.
struct ReplyCase {
    const char* name;
    ListShape shape;
    std::string block;
    Outcome outcome;
    int4 total;
    std::vector<QStringList> rows;
};

}  // namespace

TEST(ListReply, ShapesAndDamagedReplies) {
    // A counted row is an int32 followed by two strings. The int32 is expected back as its decimal
    // text, so it compares equal to the all-string rows of the other shapes.
    const std::string row7 = int32Bytes(7) + str("01") + str("總店");
    const std::string row9 = int32Bytes(9) + str("02") + str("分店");
    const std::vector<QStringList> two = {{"7", "01", "總店"}, {"9", "02", "分店"}};
    const std::string textRows = str("7") + str("01") + str("總店") + str("9") + str("02") + str("分店");
    // A counted reply's total is the number of rows read, a paged reply's total is the announced
    // figure (60 here, with two rows), and every malformed case expects total 0 and no rows.
    const std::vector<ReplyCase> cases = {
        {"counted, with the empty string some tables add", ListShape::counted,
         int32Bytes(2) + row7 + row9 + str(""), Outcome::complete, 2, two},
        {"counted, none", ListShape::counted, int32Bytes(0), Outcome::complete, 0, {}},
        {"counted, a negative count is none", ListShape::counted, int32Bytes(-1),
         Outcome::complete, 0, {}},
        {"counted, fewer rows than announced", ListShape::counted,
         int32Bytes(3) + row7 + row9, Outcome::malformed, 0, {}},
        {"counted, a row cut inside a string", ListShape::counted,
         int32Bytes(1) + int32Bytes(7) + str("01") + "\xc1", Outcome::malformed, 0, {}},
        {"counted, the empty reply of a table not served", ListShape::counted, str(""),
         Outcome::malformed, 0, {}},
        {"until empty", ListShape::untilEmpty, textRows + str(""), Outcome::complete, 2, two},
        {"until empty, ended where a row would begin", ListShape::untilEmpty, textRows,
         Outcome::complete, 2, two},
        {"until empty, none", ListShape::untilEmpty, str(""), Outcome::complete, 0, {}},
        {"until empty, a row without its last item", ListShape::untilEmpty,
         str("7") + str("01"), Outcome::malformed, 0, {}},
        {"paged", ListShape::paged, int32Bytes(60) + textRows + str(""), Outcome::complete, 60,
         two},
        {"paged, the total alone", ListShape::paged, int32Bytes(0), Outcome::complete, 0, {}},
        {"paged, a total that is no count", ListShape::paged, int32Bytes(-2) + str(""),
         Outcome::malformed, 0, {}},
        {"paged, a row cut short", ListShape::paged, int32Bytes(60) + str("7") + "01",
         Outcome::malformed, 0, {}},
    };
    for (const ReplyCase& c : cases) {
        Reply reply = received(c.block);
        ListRows list = readListReply(c.shape, reply, stringCells(2));
        EXPECT_EQ(list.outcome, c.outcome) << c.name;
        EXPECT_EQ(list.total, c.total) << c.name;
        EXPECT_EQ(list.rows, c.rows) << c.name;
    }
}

// Every shape and both failure kinds must give lost, with no rows and a total of 0.
TEST(ListReply, ALostReplyIsNeverReadAsRows) {
    for (ListShape shape : {ListShape::counted, ListShape::untilEmpty, ListShape::paged}) {
        for (Reply::Outcome how : {Reply::Outcome::sendFailed, Reply::Outcome::receiveFailed}) {
            Reply reply = Reply::failed(how);
            ListRows list = readListReply(shape, reply, stringCells(2));
            EXPECT_EQ(list.outcome, Outcome::lost);
            EXPECT_TRUE(list.rows.empty());
            EXPECT_EQ(list.total, 0);
        }
    }
}

// Trace: total 31, then the row's leading string "5", which readListReply reads itself; the lambda
// adds the int32 86400 and one string. The empty string ends the rows and leaves "12" and the name
// unread.
TEST(ListReply, RowsWithAStampAndWhatFollowsTheRows) {
    // A message list: a stamp among the strings, the logged-in employees after the rows.
    std::string block = int32Bytes(31) + str("5") + int32Bytes(86400) + str("陳大文") +
                        str("") + str("12") + str("陳大文") + str("");
    Reply reply = received(block);
    ListRows list = readListReply(ListShape::paged, reply, [](Reply& in, QStringList& cells) {
        cells << QString::number(in.int32());
        readStrings(in, 1, cells);
    });
    ASSERT_TRUE(list.complete());
    EXPECT_EQ(list.total, 31);
    EXPECT_EQ(list.rows, (std::vector<QStringList>{{"5", "86400", "陳大文"}}));
    // These reads prove the list reader stopped exactly after the empty string that ends the rows.
    EXPECT_EQ(reply.text(), "12");
    EXPECT_EQ(reply.text(), "陳大文");
}
