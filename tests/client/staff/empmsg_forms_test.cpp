// The message list and dialog against the scripted fake server.
#include "client/staff/empmsg_forms.h"

#include "client/print/printpreview.h"
#include "client/session/client_globals.h"

#include "support/admin_fixture.h"
#include "records/format.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

// One list entry as the fake server sends it. Every row is dated with the shared `stamp`, so only
// the oid, the two names and the text differ from row to row.
struct Row {
    int4 oid;
    const char* from;
    const char* to;
    const char* text;
};

// Every fake row and every record from `messageReply` carries this one stamp, so each grid row
// expects the same text in its date column.
const int4 stamp = 1709605230;   // 05/03/2024 in Hong Kong and in UTC

// Lays out a list reply in order: the 32-bit total, then five fields per row (the oid as GBK text,
// the stamp, sender, addressee and text), then an empty GBK string that ends the rows. Next come
// (oid, name) pairs for the online employees, and a second empty string ends those. With two rows
// and no online employees, the reply is the total, ten fields and two terminators.
std::string listReply(int4 total, const std::vector<Row>& rows,
                      const std::vector<std::pair<int4, const char*>>& online = {}) {
    std::string reply = int32Bytes(total);
    for (const Row& r : rows) {
        reply += gbk(std::to_string(r.oid).c_str()) + int32Bytes(stamp) + gbk(r.from) + gbk(r.to) +
                 gbk(r.text);
    }
    reply += gbk("");
    for (auto [oid, name] : online) reply += gbk(std::to_string(oid).c_str()) + gbk(name);
    return reply + gbk("");
}

// Builds the reply to a single-message get from a real EmpMsg record written by `writeEmpMsg`. The
// `version` is passed through so that a later update can be checked to send back the version that
// was read, as with 4 in the edit test. Callers pass 0 as `to` for a message to everyone.
std::string messageReply(int4 from, int4 to, const char* text, int1 version) {
    std::string gbkText = toGbk(text);
    EmpMsg message;
    message.transDate = dbDateTime(stamp);
    message.from = dbReference<Employee>((oid_t)from);
    message.to = dbReference<Employee>((oid_t)to);
    message.message = gbkText.c_str();
    message.version = version;
    return recordReply(message, writeEmpMsg);
}


// A Counter fixture with a message list bound to its connection. `load` queues exactly one cmdList
// answer and then loads, so each call uses up the answer it queued. The online part always lists
// employee 5 and the reader (`self`), so the tests can check that the reader is left out.
struct MessageCounter : Counter {
    MessageCounter() { form.connection = &connection; }
    // A `total` of 0 means "use the row count". A nonzero `total` such as 30 makes the reply claim
    // more rows than the page holds, which is what lets paging be tested.
    void load(const std::vector<Row>& rows, int4 total = 0) {
        server.answer(cmdList, "EmpMsg",
                      Answer::reply(listReply(total ? total : (int4)rows.size(), rows, {{5, "甲"}, {self, "我"}})));
        // The connection must already be set by the constructor, because this call sends the
        // request.
        form.loadEmpMsgList();
    }
    TEmpMsgListForm form;
};

}  // namespace

TEST(MessageList, LoadsItsPageWithTheOnlineEmployeesAndSendsItsFilters) {
    MessageCounter c;
    TEmpMsgListForm& form = c.form;
    EXPECT_TRUE(form.updateButton->isHidden());
    EXPECT_EQ(form.updateAction->caption(), "檢視 F3");
    // The first row's text holds a CRLF. The grid shows only its first line, "hi", and the total
    // label shows the claimed 30, not the two rows that came back.
    c.load({{8, "甲", "所有", "hi\r\nsecond line"}, {7, "我", "甲", "ok"}}, 30);
    // Row 0 of the grid is a header, so two messages give a rowCount of 3 and the first message is
    // at row 1.
    ASSERT_EQ(form.grid->rowCount(), 3);
    EXPECT_EQ(form.grid->rowTexts(1), QStringList({"8", "05/03/2024", "甲", "所有", "hi"}));
    EXPECT_EQ(form.selectedRow(), 0) << "no message is selected after a load";
    EXPECT_EQ(form.totalRecord->text(), "总数: 30");
    EXPECT_EQ(form.displayRecord->text(), "显示: 1-2");
    // The reader is not listed among the online employees.
    ASSERT_EQ(form.online->rowCount(), 2);
    EXPECT_EQ(form.online->rowTexts(1), QStringList({"5", "甲"}));
    EXPECT_EQ(form.online->selection().top, 1);

    // The range: three days back from the start of the day to the end of today.
    auto expected = [&](int4 employee, const char* condition, int4 first) {
        // The expected request starts with the table name and its terminating NUL (seven bytes).
        // Then come the employee oid, the two range stamps, the condition text and the index of
        // the first row wanted. The employee oid is negated when only one's own messages are asked
        // for.
        return std::string("EmpMsg", 7) + int32Bytes(employee) +
               int32Bytes(dateTimeToStamp({2024, 3, 2, 0, 0, 0})) +
               int32Bytes(dateTimeToStamp({2024, 3, 5, 23, 59, 59})) + gbk(condition) +
               int32Bytes(first);
    };
    // A fresh load sends no condition and starts at row 0.
    EXPECT_EQ(c.last().payload, expected(self, "", 0));
    // Next page, then the own messages only from the first page.
    c.server.answer(cmdList, "EmpMsg", Answer::reply(listReply(30, {{6, "我", "甲", "x"}})));
    // After a page of two rows, the next page asks from row 2.
    form.nextButton->click();
    EXPECT_EQ(c.last().payload, expected(self, "", 2));
    c.server.answer(cmdList, "EmpMsg", Answer::reply(listReply(1, {{6, "我", "甲", "x"}})));
    // Own messages are asked for by negating the employee oid, and paging starts again at row 0.
    form.ownMsg->click();
    EXPECT_EQ(c.last().payload, expected(-self, "", 0));
    // Enter in the text filter: this page with the filter, then the box is empty.
    typeText(*form.message, "it's");
    c.server.answer(cmdList, "EmpMsg", Answer::reply(listReply(0, {})));
    pressKeyOn(*form.message, Qt::Key_Return);
    // The filter keeps the negated oid from the own-messages click. The typed text goes into a
    // LIKE pattern with the quote doubled, so "it's" becomes '%it''s%'.
    EXPECT_EQ(c.last().payload, expected(-self, " and message like '%it''s%'", 0));
    EXPECT_EQ(form.message->text(), "");
    // An empty reply shows the range 1-0, and `platform.messages` stays empty, so an empty result
    // is not treated as an error.
    EXPECT_EQ(form.displayRecord->text(), "显示: 1-0");
    EXPECT_TRUE(c.platform.messages.isEmpty());
}

TEST(MessageList, ANewMessageGoesOnTopWithoutAReload) {
    MessageCounter c;
    TEmpMsgListForm& form = c.form;
    c.load({{8, "甲", "所有", "hi"}});
    // Two inserts are queued: the first is refused, and the second returns oid 77. That oid
    // becomes the first cell of the new top row.
    c.server.answer(cmdInsert, "EmpMsg", Answer::reply(int32Bytes(replyFailed)));
    c.server.answer(cmdInsert, "EmpMsg", Answer::reply(int32Bytes(77)));
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        EXPECT_EQ(d.from->text(), "我");
        EXPECT_EQ(d.to->text(), "所有");
        EXPECT_EQ(d.transTime->text(), "10:20");
        EXPECT_EQ(d.cancelButton->text(), "退出");
        EXPECT_FALSE(d.searchButton->isHidden());
        EXPECT_TRUE(d.replyButton->isHidden());
        // Text of only spaces is refused in the dialog itself: the message appears and no insert
        // is taken from the queue.
        typeText(*d.message, "   ");
        pressKey(dialog, Qt::Key_F4);
        EXPECT_EQ(c.platform.messages, QStringList{"请输入信息."});
        d.message->setText("first\nsecond");
        pressKey(dialog, Qt::Key_F4);
    });
    // Refused: the dialog again as it was.
    script.then([&](QWidget& dialog) {
        EXPECT_EQ(as<TEmpMsgForm>(dialog).message->text(), "first\r\nsecond");
        pressKey(dialog, Qt::Key_F4);
    });
    // F2 on the grid opens an empty dialog addressed to everyone, with the search button shown and
    // the reply button hidden.
    pressKeyOn(*form.grid, Qt::Key_F2);
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(c.platform.messages, QStringList({"请输入信息.", "无法加入."}));
    // Offset 0 reads the record right after the table name. Updates use 4 to skip the oid that
    // comes first.
    Owned<EmpMsg> sent = sentRecord(c.last(), 0, readEmpMsg);
    EXPECT_EQ(sent->from.getOid(), (oid_t)self);
    EXPECT_TRUE(sent->to.isNull()) << "to every employee";
    EXPECT_STREQ(sent->message, "first\r\nsecond");
    // The new message goes in at row 1 under the header without another list request. Its text
    // cell holds only the first line, and the total label still shows the loaded count of 1.
    ASSERT_EQ(form.grid->rowCount(), 3);
    EXPECT_EQ(form.grid->rowTexts(1), QStringList({"77", "05/03/2024", "我", "所有", "first"}));
    EXPECT_EQ(form.totalRecord->text(), "总数: 1");
}

TEST(MessageList, AnotherEmployeesMessageIsReadAndAnswered) {
    MessageCounter c;
    TEmpMsgListForm& form = c.form;
    c.load({{8, "甲", "所有", "hi"}});
    form.grid->setRow(1);
    // The get answers with a message from employee 5 at version 3, which the dialog shows
    // read-only.
    c.server.answer(cmdGet, "EmpMsg", Answer::reply(messageReply(5, 0, "hi\r\nthere", 3)));
    c.server.answer(cmdInsert, "EmpMsg", Answer::reply(int32Bytes(90)));
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        // A message from another employee opens with save and search hidden and only the reply
        // button shown.
        EXPECT_TRUE(d.saveButton->isHidden());
        EXPECT_TRUE(d.searchButton->isHidden());
        EXPECT_FALSE(d.replyButton->isHidden());
        EXPECT_EQ(d.from->text(), "甲");
        EXPECT_EQ(d.message->text(), "hi\r\nthere");
        // F4 does not save what is only shown.
        pressKey(dialog, Qt::Key_F4);
        // A result of 0 means the dialog is still open after F4.
        EXPECT_EQ(d.result(), 0);
        // Reply opens a second dialog from the reader to the sender. Its text is an empty first
        // line, a dashed separator, a header line naming the sender and then the quoted message.
        d.replyButton->click();
    });
    script.then([&](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        EXPECT_FALSE(d.saveButton->isHidden());
        EXPECT_TRUE(d.replyButton->isHidden());
        EXPECT_EQ(d.from->text(), "我");
        EXPECT_EQ(d.to->text(), "甲");
        EXPECT_EQ(d.message->text(),
                  "\r\n------------------------------\r\n回覆 甲 以下的信息:\r\nhi\r\nthere");
        // The cursor starts at position 0, so typing goes in above the quote, and the new row's
        // first line is just "fine".
        EXPECT_EQ(d.message->textCursor().position(), 0);
        typeText(*d.message, "fine");
        pressKey(dialog, Qt::Key_F4);
    });
    form.gridDblClick();
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(c.platform.messages.isEmpty());
    Owned<EmpMsg> sent = sentRecord(c.last(), 0, readEmpMsg);
    EXPECT_EQ(c.last().command, cmdInsert);
    EXPECT_EQ(sent->from.getOid(), (oid_t)self);
    // The reply is addressed to the sender's oid, 5, taken from the message that was read.
    EXPECT_EQ(sent->to.getOid(), 5u);
    // The inserted reply, oid 90, takes row 1.
    EXPECT_EQ(form.grid->rowTexts(1), QStringList({"90", "05/03/2024", "我", "甲", "fine"}));
}

// The poll reloads the list while the dialog is up: the saved message's row is found by
// its oid, not by the row it had before.
TEST(MessageList, AnEditUnderAReloadChangesItsOwnRow) {
    // The get returns the reader's own message at version 4. The first update is refused and the
    // second accepted, so the dialog has to reopen once.
    MessageCounter c;
    TEmpMsgListForm& form = c.form;
    c.load({{8, "我", "所有", "old"}, {6, "甲", "所有", "other"}});
    form.grid->setRow(1);
    c.server.answer(cmdGet, "EmpMsg", Answer::reply(messageReply(self, 0, "old", 4)));
    c.server.answer(cmdUpdate, "EmpMsg", Answer::reply(int32Bytes(replyFailed)));
    c.server.answer(cmdUpdate, "EmpMsg", Answer::reply(int32Bytes(replyOk)));
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        EXPECT_FALSE(d.saveButton->isHidden());
        EXPECT_FALSE(d.searchButton->isHidden());
        // This reload runs while the dialog is open and puts oid 9 on top, which pushes oid 8 from
        // row 1 down to row 2.
        c.load({{9, "甲", "所有", "newer"}, {8, "我", "所有", "old"}, {6, "甲", "所有", "other"}});
        d.message->setText("new\r\ntext");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) { pressKey(dialog, Qt::Key_F4); });
    pressKeyOn(*form.grid, Qt::Key_F3);
    ASSERT_TRUE(script.finished());
    // Only the refused first save shows a message. The second save succeeds without one.
    EXPECT_EQ(c.platform.messages, QStringList{"不能更改."});
    const auto update = c.last();
    ASSERT_EQ(update.command, cmdUpdate);
    // Bytes 7 to 10 follow the seven-byte table name and hold the oid of the message being
    // changed, here 8.
    EXPECT_EQ(update.payload.substr(7, 4), int32Bytes(8));
    Owned<EmpMsg> sent = sentRecord(update, 4, readEmpMsg);
    // An update sends back the version that was read, 4, and keeps the original date.
    EXPECT_EQ(sent->version, 4);
    EXPECT_EQ(sent->transDate.getStamp(), stamp) << "the date stays";
    // The new top row is left alone. Row 2, which now holds oid 8, gets the first line of the
    // edited text.
    EXPECT_EQ(form.grid->rowTexts(1), QStringList({"9", "05/03/2024", "甲", "所有", "newer"}));
    EXPECT_EQ(form.grid->rowTexts(2), QStringList({"8", "05/03/2024", "我", "所有", "new"}));
}

TEST(MessageList, RefusalsSayWhatFailed) {
    MessageCounter c;
    TEmpMsgListForm& form = c.form;
    c.load({{8, "我", "所有", "mine"}, {6, "甲", "乙", "other"}});
    // Nothing selected.
    form.updateAction->execute();
    // With no row selected, both actions stop at the same message before anything is sent.
    form.deleteButton->click();
    EXPECT_EQ(c.platform.messages, QStringList({"请先选择资料.", "请先选择资料."}));
    c.platform.messages.clear();

    // A get that fails, a version changed meanwhile.
    form.grid->setRow(1);
    // A refused get shows its message and opens no dialog. The ModalScript steps below are used
    // only by the second update.
    c.server.answer(cmdGet, "EmpMsg", Answer::reply(int32Bytes(replyFailed)));
    form.updateAction->execute();
    c.server.answer(cmdGet, "EmpMsg", Answer::reply(messageReply(self, 0, "mine", 1)));
    // The get succeeds at version 1, but the update answers with a version mismatch. That shows
    // its own message, unlike the plain refusal of the get.
    c.server.answer(cmdUpdate, "EmpMsg", Answer::reply(int32Bytes(replyVersionMismatch)));
    ModalScript script;
    script.then([](QWidget& dialog) { pressKey(dialog, Qt::Key_F4); });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(c.platform.messages,
              QStringList({"无法更改.", "这记录已有其他使用者更改了, 不能更改."}));
    c.platform.messages.clear();

    // Another's message is not deleted; the request names the one who asks.
    form.grid->setRow(2);
    // Row 2 is oid 6, sent by employee 5 to another employee. The question and the refusal both
    // name the addressee.
    c.server.answer(cmdDelete, "EmpMsg", Answer::reply(int32Bytes(replyFailed)));
    form.deleteButton->click();
    // The fake platform answers yes to the question, since the delete request is still sent.
    EXPECT_EQ(c.platform.questions, QStringList{"删除给予 '乙' 的信息吗?"});
    EXPECT_EQ(c.platform.messages, QStringList{"无法删除给予 '乙' 的信息"});
    // The delete request carries the message oid and then the oid of the employee asking.
    EXPECT_EQ(c.last().payload, std::string("EmpMsg", 7) + int32Bytes(6) + int32Bytes(self));
}

// A message on paper carries the list's title lines, the company and "員工信息", above the
// dialog's fields.
TEST(MessageDialog, PrintsUnderTheCompanyAndItsCaption) {
    Counter c;
    // `companyName` is a global that the printout reads for its first title line.
    companyName = "KESTO LTD";
    TEmpMsgForm dialog;
    dialog.from->setText("我");
    dialog.message->setText("hello");
    dialog.show();
    std::vector<ui::PrintOp> texts;
    ModalScript script;
    // The preview shows up as the next modal window. Only its text operations on page 0 are kept,
    // and then Button1 closes it.
    script.then([&](QWidget& shown) {
        auto* preview = qobject_cast<desk::TPrintPreviewForm*>(&shown);
        ASSERT_NE(preview, nullptr);
        for (const ui::PrintOp& op : preview->GmPreview1->document().page(0).ops) {
            if (op.kind == ui::PrintOp::Kind::Text) texts.push_back(op);
        }
        preview->Button1->click();
    });
    // F10 on the dialog starts the print.
    pressKey(dialog, Qt::Key_F10);
    ASSERT_TRUE(script.finished());
    // Reset before the checks below because the global is shared with other tests.
    companyName.clear();
    // Gives the top edge of the first text operation with exactly this text, or -1 when none has
    // it. That is why the first check is `>= 0`.
    auto top = [&](const QString& text) {
        for (const ui::PrintOp& op : texts) {
            if (op.text == text) return op.box.top();
        }
        return -1.0;
    };
    ASSERT_GE(top("KESTO LTD"), 0);
    // Larger tops are lower on the page, so the company line comes first, then the caption, then
    // the dialog's label and text.
    ASSERT_GT(top("員工信息"), top("KESTO LTD"));
    EXPECT_GT(top("由員工:"), top("員工信息"));
    EXPECT_GT(top("hello"), top("員工信息"));
}
