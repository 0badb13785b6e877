// The layout window against a fake server that records the bytes of every request, and
// against the real KestoServer.
#include "client/app/desk_windows.h"
#include "client/receipt/fpossetup_form.h"
#include "client/receipt/fpossetup_requests.h"
#include "client/session/server_connection.h"
#include "client/session/session.h"

#include "records/gbk.h"
#include "records/protocol.h"
#include "records/wire.h"
#include "support/desk_platform.h"
#include "support/fake_server.h"
#include "support/real_server.h"
#include "ui/controls.h"
#include "ui/support/modal.h"
#include "ui/support/print.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>

#include <gtest/gtest.h>

using testing_desk::Answer;
using testing_desk::DeskPlatform;
using testing_desk::FakeServer;
using testing_desk::RecordedRequest;

namespace {

// One row of a list reply, in the order listReply writes its fields.
struct Listed {
    int32_t oid;
    const char* id;
    const char* name;
};

// Builds a list reply: an int32 row count, then for each row the int32 oid and the GBK-encoded id
// and name. No status word comes before the count. For the two rows used below, that is the count
// 2 followed by 11, "101", "沃岚" and 12, "102", "分店".
std::string listReply(std::initializer_list<Listed> rows) {
    BufferWireWriter w;
    w.int32(static_cast<int32_t>(rows.size()));
    for (const Listed& r : rows) {
        w.int32(r.oid);
        w.str(toGbk(r.id).c_str());
        w.str(toGbk(r.name).c_str());
    }
    return w.out;
}

// Builds a get reply: the replyOk status, then the layout as an FPosSetup record whose name and
// oid are set here. The name is added to the same text buffer that toFPosSetup filled, and the
// record is written while that buffer is still in scope.
std::string getReply(const ReceiptLayout& layout, const char* name, int32_t oid) {
    tivraBuffer texts;
    FPosSetup record;
    toFPosSetup(layout, record, texts);
    record.name = texts.add(toGbk(name).c_str());
    record.oid = oid;
    BufferWireWriter w;
    w.int32(replyOk);
    writeFPosSetup(record, w);
    return w.out;
}

// The default layout with only the id, version and Chinese title replaced, so a loaded layout can
// be told from the defaults by those fields alone.
ReceiptLayout storedLayout(const char* id, int8_t version, const char* chinese) {
    ReceiptLayout l = defaultReceiptLayout();
    l.id = id;
    l.version = version;
    l.chinese = chinese;
    return l;
}

// The next layout request of `command` gets `block`, or the status alone.
void answer(FakeServer& server, int4 command, std::string block) {
    server.answer(command, "FPosSetup", Answer::reply(std::move(block)));
}

// A reply holding only the four-byte status. For an insert, the tests use this status as the new
// layout's oid, as with 205 below.
void answerStatus(FakeServer& server, int4 command, int32_t status) {
    answer(server, command, testing_desk::int32Bytes(status));
}

// The record of an insert or update request, its oid (update) and name.
struct SentLayout {
    int32_t oid = 0;
    ReceiptLayout layout;
    std::string name;
    // The oid inside the record itself, as opposed to oid, which an update writes ahead of the
    // record.
    int32_t recordOid = 0;
};

// Decodes a request payload in the order the form writes it: the table name, then the oid when
// withOid is set (update, not insert), then the record. Any bytes left over fail the test, so a
// field added to or dropped from the request shows up here.
SentLayout sentLayout(const RecordedRequest& request, bool withOid) {
    SentLayout sent;
    auto in = request.reader();
    EXPECT_STREQ(in->str(), "FPosSetup");
    if (withOid) sent.oid = in->int32();
    FPosSetup record;
    readFPosSetup(record, *in);
    EXPECT_EQ(in->remaining(), 0u);
    fromFPosSetup(record, sent.layout);
    sent.name = fromGbk(record.name);
    sent.recordOid = record.oid;
    return sent;
}

// Reads a get or delete request: it skips the table name and returns the single int32 oid that
// follows. Anything after the oid fails the test.
int32_t oidOf(const RecordedRequest& request) {
    auto in = request.reader();
    in->str();
    int32_t oid = in->int32();
    EXPECT_EQ(in->remaining(), 0u);
    return oid;
}

// Each test connects a real ServerConnection to a fake server that records every request and
// answers from the replies queued with answer().
class LayoutMaintenance : public ::testing::Test {
  protected:
    // An ASSERT in SetUp stops the test before any request is made if the connection fails.
    void SetUp() override { ASSERT_TRUE(connection.connect(server.address())); }

    // Opens the window on a server that lists two layouts and sends the first.
    void openOnTwoLayouts() {
        answer(server, cmdList, listReply({{11, "101", "沃岚"}, {12, "102", "分店"}}));
        answer(server, cmdGet, getReply(storedLayout("101", 3, "沃岚找换"), "沃岚", 11));
        form.show();
    }

    // A snapshot; call it again after each click to see the requests sent since.
    std::vector<RecordedRequest> requests() { return server.requests(); }

    // Records the prompts, input starts, questions and messages the form shows, and hands out the
    // answers queued in typed and answers. Once typed is used up, an input counts as cancelled.
    DeskPlatform platform;
    FakeServer server;
    ServerConnection connection;
    // Declared after connection because members are built in declaration order and the form is
    // given the connection's address.
    TFPosSetupForm form{FPosSetupContext{&connection, 0, QString()}};
};

}  // namespace

TEST_F(LayoutMaintenance, ShowingListsTheLayoutsAndLoadsTheFirst) {
    openOnTwoLayouts();
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, cmdList);
    // The list payload is the table name and its terminating zero: nine letters plus one byte, ten
    // in all.
    EXPECT_EQ(sent[0].payload, std::string("FPosSetup\0", 10));
    EXPECT_EQ(sent[1].command, cmdGet);
    EXPECT_EQ(sent[1].name(), "FPosSetup");
    EXPECT_EQ(oidOf(sent[1]), 11);

    // The oids are kept in list order beside the names shown in the combo box, and the first one
    // is selected and loaded.
    EXPECT_EQ(form.layoutOids, (std::vector<int32_t>{11, 12}));
    EXPECT_EQ(form.category->count(), 2);
    EXPECT_EQ(form.category->itemText(1), "分店");
    EXPECT_EQ(form.category->itemIndex(), 0);
    EXPECT_EQ(form.chinese->text(), "沃岚找换");
    EXPECT_EQ(form.layoutId, "101");
    EXPECT_EQ(form.layoutVersion, 3);
    EXPECT_FALSE(form.previewPage().isEmpty()) << "the sample of the loaded layout";

    // The user picks the second layout; a get that fails changes nothing.
    answerStatus(server, cmdGet, replyFailed);
    // Down moves the selection to the second item, which sends a get for oid 12. The failed reply
    // leaves the loaded fields as they were.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(form.category, &down);
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(oidOf(requests()[2]), 12);
    EXPECT_EQ(form.chinese->text(), "沃岚找换");
    EXPECT_EQ(form.layoutId, "101");
}

TEST_F(LayoutMaintenance, TheMainWindowOpensTheLayoutWindowOnItsConnection) {
    answer(server, cmdList, listReply({{11, "101", "沃岚"}}));
    answer(server, cmdGet, getReply(storedLayout("101", 3, "沃岚找换"), "沃岚", 11));
    QString shownName;
    testing_ui::ModalScript script;
    // Runs when the modal window is shown. Escape closes it, so receiptSetup returns and the
    // checks below run.
    script.then([&](QWidget& dialog) {
        auto* window = qobject_cast<TFPosSetupForm*>(&dialog);
        ASSERT_NE(window, nullptr);
        shownName = window->chinese->text();
        testing_ui::pressKey(dialog, Qt::Key_Escape);
    });
    DeskWindows().receiptSetup(nullptr, &connection);
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(shownName, "沃岚找换");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    // The whole frame: the int32 command, the int32 payload length 10, then the ten payload bytes,
    // 18 bytes in all.
    EXPECT_EQ(sent[0].bytes, testing_desk::int32Bytes(cmdList) + testing_desk::int32Bytes(10) +
                                 std::string("FPosSetup\0", 10));
    EXPECT_EQ(oidOf(sent[1]), 11);
}

TEST_F(LayoutMaintenance, NoLayoutsOnTheServerKeepsTheDefaults) {
    // A zero and a negative count are both read as no rows. The window is shown and hidden each
    // time, no get is sent, and the default title stays.
    for (int32_t count : {0, -1}) {
        BufferWireWriter w;
        w.int32(count);
        answer(server, cmdList, w.out);
        form.show();
        form.hide();
        EXPECT_EQ(form.category->count(), 0);
        EXPECT_TRUE(form.layoutOids.empty());
        EXPECT_EQ(form.chinese->text(), "沃嵐人民幣找換行");
    }
    EXPECT_EQ(requests().size(), 2u) << "one list each time, no get";
}

TEST_F(LayoutMaintenance, InsertMovesTheWindowToTheNewLayout) {
    openOnTwoLayouts();
    form.english->setText("Branch Two");
    // The name the platform returns for the input prompt.
    platform.typed = {"新格式"};
    // The status of the insert reply is taken as the new layout's oid, and the get queued next
    // loads that oid.
    answerStatus(server, cmdInsert, 205);
    answer(server, cmdGet, getReply(storedLayout("103", 0, "沃岚找换"), "新格式", 205));
    form.insertCategory->click();

    auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(platform.prompts, QStringList{"输入设定名称:"});
    // An insert prompts from an empty name, unlike an update, which starts from the item's text.
    EXPECT_EQ(platform.inputStarts, QStringList{""});
    EXPECT_EQ(sent[2].command, cmdInsert);
    SentLayout inserted = sentLayout(sent[2], false);
    EXPECT_EQ(inserted.name, "新格式");
    EXPECT_EQ(inserted.layout.id, "") << "the server numbers a new layout";
    EXPECT_EQ(inserted.layout.english, "Branch Two");
    EXPECT_EQ(inserted.layout.version, 3) << "the controls' layout as it was loaded";
    EXPECT_EQ(sent[3].command, cmdGet);
    EXPECT_EQ(oidOf(sent[3]), 205);
    // The new oid is appended and selected, then loaded with a get, which brings in the id and
    // version the server gave it.
    EXPECT_EQ(form.layoutOids, (std::vector<int32_t>{11, 12, 205}));
    EXPECT_EQ(form.category->itemIndex(), 2);
    EXPECT_EQ(form.category->itemText(2), "新格式");
    EXPECT_EQ(form.layoutId, "103");
    EXPECT_EQ(form.layoutVersion, 0);

    // Saving it next sends the new layout's own id and version under its oid.
    platform.typed = {"新格式"};
    // A successful update raises the form's version by one, from 0 to 1, while the request carries
    // the version that was loaded.
    answerStatus(server, cmdUpdate, replyOk);
    form.updateCategory->click();
    ASSERT_EQ(requests().size(), 5u);
    SentLayout updated = sentLayout(requests()[4], true);
    EXPECT_EQ(updated.oid, 205);
    EXPECT_EQ(updated.recordOid, 205);
    EXPECT_EQ(updated.layout.id, "103");
    EXPECT_EQ(updated.layout.version, 0);
    EXPECT_EQ(form.layoutVersion, 1);
    EXPECT_TRUE(platform.messages.isEmpty());
}

TEST_F(LayoutMaintenance, RefusedOrLostInsertChangesNothing) {
    openOnTwoLayouts();
    platform.typed = {"A", "B", "C"};
    // Three inserts and three failures: a failed status, a reply too short to hold a status, and a
    // dropped connection. Each queued answer serves one click, and each failure shows the same
    // message.
    answerStatus(server, cmdInsert, replyFailed);
    answer(server, cmdInsert, std::string(1, '\0'));   // too short to hold a status
    server.answer(cmdInsert, "FPosSetup", Answer::hangUp());
    for (int i = 0; i < 3; i++) form.insertCategory->click();
    EXPECT_EQ(platform.messages, (QStringList{"无法加入.", "无法加入.", "无法加入."}));
    EXPECT_EQ(form.category->count(), 2);
    EXPECT_EQ(form.layoutOids.size(), 2u);

    form.insertCategory->click();   // the input cancelled: nothing sent
    // Two requests from opening, plus one for each of the three inserts.
    EXPECT_EQ(requests().size(), 5u);
}

TEST_F(LayoutMaintenance, UpdateReplies) {
    // Each reply status, the messages it should show, and the version and item text it should
    // leave behind.
    struct Case {
        int32_t reply;
        QStringList messages;
        int8_t version;
        QString itemText;
    } cases[] = {
        {replyOk, {}, 4, "改名"},
        {replyVersionMismatch, {"这记录已有其他使用者更改了, 不能更改."}, 3, "沃岚"},
        {replyFailed, {"不能更改."}, 3, "沃岚"},
        {replyNotFound, {"不能更改."}, 3, "沃岚"},
    };
    openOnTwoLayouts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // Reset before each case, since a successful update changes both the version and the
        // item's name.
        form.layoutVersion = 3;
        form.category->setItemText(0, "沃岚");
        platform.messages.clear();
        platform.inputStarts.clear();
        platform.typed = {"改名"};
        answerStatus(server, cmdUpdate, c.reply);
        form.updateCategory->click();
        EXPECT_EQ(platform.inputStarts, QStringList{"沃岚"}) << "the item's name to start from";
        EXPECT_EQ(platform.prompts.last(), "请输入设定: ");
        SentLayout sent = sentLayout(requests().back(), true);
        EXPECT_EQ(requests().back().command, cmdUpdate);
        EXPECT_EQ(sent.oid, 11);
        EXPECT_EQ(sent.recordOid, 11);
        EXPECT_EQ(sent.name, "改名");
        EXPECT_EQ(sent.layout.id, "101");
        // The version sent is the loaded one, 3, in every case; only the reply decides the form's
        // new version.
        EXPECT_EQ(sent.layout.version, 3);
        EXPECT_EQ(platform.messages, c.messages);
        // Only replyOk raises the version (3 to 4) and renames the item; each refusal leaves both
        // unchanged.
        EXPECT_EQ(form.layoutVersion, c.version);
        EXPECT_EQ(form.category->itemText(0), c.itemText);
        EXPECT_EQ(form.category->itemIndex(), 0);
    }
}

TEST_F(LayoutMaintenance, Delete) {
    openOnTwoLayouts();
    form.category->setItemIndex(1);

    // Answering no to the confirmation sends nothing.
    platform.answers = {false};
    form.deleteCategory->click();
    EXPECT_EQ(platform.questions, QStringList{"删除设定'分店'吗?"});
    EXPECT_EQ(requests().size(), 2u) << "answered no: nothing sent";

    answerStatus(server, cmdDelete, replyFailed);   // a branch still uses it
    // With no answer left queued, the form goes on to send the delete. The failed reply keeps both
    // items.
    form.deleteCategory->click();
    EXPECT_EQ(platform.messages, QStringList{"无法删除 '分店"});
    EXPECT_EQ(form.category->count(), 2);
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(requests()[2].command, cmdDelete);
    EXPECT_EQ(oidOf(requests()[2]), 12);

    answerStatus(server, cmdDelete, replyOk);
    // After a successful delete the form loads the first layout again, so a get is queued for oid
    // 11.
    answer(server, cmdGet, getReply(storedLayout("101", 3, "又一次"), "沃岚", 11));
    form.deleteCategory->click();
    // The deleted oid 12 is removed and the selection returns to the first item.
    EXPECT_EQ(form.layoutOids, std::vector<int32_t>{11});
    EXPECT_EQ(form.category->count(), 1);
    EXPECT_EQ(form.category->itemIndex(), 0);
    ASSERT_EQ(requests().size(), 5u);
    EXPECT_EQ(oidOf(requests()[4]), 11) << "the first layout is loaded again";
    EXPECT_EQ(form.chinese->text(), "又一次");

    // With one layout left, the form refuses before asking or sending anything.
    form.deleteCategory->click();
    EXPECT_EQ(platform.messages.last(), "最少要有一个设定.");
    EXPECT_EQ(requests().size(), 5u);
}

TEST(FPosSetupRequestsReplies, ShortListAndNoConnection) {
    FakeServer server;
    ServerConnection connection;
    ASSERT_TRUE(connection.connect(server.address()));
    // The request methods used directly, without the form.
    FPosSetupRequests requests(connection);
    BufferWireWriter w;
    w.int32(1000);   // more rows announced than sent
    w.int32(7);
    w.str("101");
    w.str(toGbk("沃岚").c_str());
    answer(server, cmdList, w.out);
    // list keeps the rows it could read in full and stops at the end of the reply, so one row of
    // the announced thousand comes back.
    auto rows = requests.list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].oid, 7);
    EXPECT_EQ(rows[0].name, "沃岚");

    // A record cut short, or whose byte count runs past the reply, is not loaded.
    std::string whole = getReply(storedLayout("101", 1, "整"), "n", 7);
    std::string badCount = whole;
    badCount[whole.size() - 7] = '\x7f';   // the high byte of the logo's count
    for (const std::string& reply : {whole.substr(0, whole.size() - 1), badCount}) {
        answer(server, cmdGet, reply);
        ReceiptLayout layout = defaultReceiptLayout();
        // Either way, get reports replyFailed and leaves the layout it was given untouched.
        EXPECT_EQ(requests.get(7, layout), replyFailed);
        EXPECT_EQ(layout, defaultReceiptLayout());
    }
    // The unedited reply loads, which shows that the two failures come from the edits alone.
    answer(server, cmdGet, whole);
    ReceiptLayout layout = defaultReceiptLayout();
    EXPECT_EQ(requests.get(7, layout), replyOk);
    EXPECT_EQ(layout.chinese, "整");

    // A connection that never connected: each request reports failure, list returns nothing, and
    // get leaves the layout untouched.
    ServerConnection unconnected;
    FPosSetupRequests nowhere(unconnected);
    FPosSetup record;
    EXPECT_EQ(nowhere.insert(record), replyFailed);
    EXPECT_EQ(nowhere.remove(3), replyFailed);
    EXPECT_TRUE(nowhere.list().empty());
    layout = defaultReceiptLayout();
    EXPECT_EQ(nowhere.get(3, layout), replyFailed);
    EXPECT_EQ(layout, defaultReceiptLayout());
}

// Two counters keep the layouts on the real KestoServer, whose one layout "A" its branch
// prints with. The server decides: it takes the first window's insert and update, refuses
// the second window's save of a version it no longer holds, and keeps a layout in use.
TEST(LayoutMaintenanceProcess, TwoWindowsAgainstTheServer) {
    // Starts a real server; its log is printed if a login fails.
    testing_desk::RealServer server;
    DeskPlatform platform;
    ServerConnection first;
    ServerConnection second;
    // Both windows log in as the same teller on separate connections.
    for (ServerConnection* connection : {&first, &second}) {
        LoginResult login = logIn(*connection, server.address(), 0, testing_desk::RealServer::tellerId,
                                  testing_desk::RealServer::tellerPassword);
        ASSERT_EQ(login.outcome, LoginResult::accepted) << server.log();
    }
    FPosSetupRequests onServer(first);
    // Names on the server, sorted so the checks do not depend on the order in which list returns
    // them.
    auto storedNames = [&] {
        std::vector<std::string> names;
        for (const auto& entry : onServer.list()) names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        return names;
    };
    TFPosSetupForm window{FPosSetupContext{&first, 0, QString()}};
    window.show();
    ASSERT_EQ(window.category->count(), 1);
    EXPECT_EQ(window.category->itemText(0), "A");

    window.english->setText("Branch Two");
    platform.typed = {"分店"};
    window.insertCategory->click();
    // If the insert did not add a row, any messages it showed are printed.
    ASSERT_EQ(window.layoutOids.size(), 2u) << platform.messages.join(" / ").toStdString();
    EXPECT_EQ(window.category->itemIndex(), 1);
    // The new layout's oid and version, used later to check both windows and the stored record.
    const int32_t added = window.layoutOids[1];
    const int8_t version = window.layoutVersion;
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"A", "分店"}));

    // The second window loads the new layout before the first one saves it again.
    TFPosSetupForm stale{FPosSetupContext{&second, 0, QString()}};
    stale.show();
    // Selecting the second item in the stale window loads the layout the first window just
    // inserted, with the same version.
    testing_ui::pressKeyOn(*stale.category, Qt::Key_Down);
    EXPECT_EQ(stale.english->text(), "Branch Two");
    EXPECT_EQ(stale.layoutVersion, version);

    window.english->setText("Branch 2");
    platform.typed = {"二分店"};
    window.updateCategory->click();
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join(" / ").toStdString();
    // Cast back to int8_t because version + 1 is computed as int.
    EXPECT_EQ(window.layoutVersion, (int8_t)(version + 1));
    ReceiptLayout stored = defaultReceiptLayout();
    ASSERT_EQ(onServer.get(added, stored), replyOk);
    EXPECT_EQ(stored.version, window.layoutVersion);
    EXPECT_EQ(stored.english, "Branch 2");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"A", "二分店"}));

    stale.english->setText("Stale");
    platform.typed = {"旧"};
    // The stale window still sends the old version. The server refuses it with the
    // version-mismatch message, and neither that window nor the server changes.
    stale.updateCategory->click();
    EXPECT_EQ(platform.messages, QStringList{"这记录已有其他使用者更改了, 不能更改."});
    EXPECT_EQ(stale.layoutVersion, version);
    EXPECT_EQ(stale.category->itemText(1), "分店");
    ASSERT_EQ(onServer.get(added, stored), replyOk);
    EXPECT_EQ(stored.english, "Branch 2");
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"A", "二分店"}));
    // The first window keeps in step with the server: it saves again.
    platform.typed = {"二分店"};
    window.updateCategory->click();
    // Still only the earlier message: this save succeeds and raises the version again.
    EXPECT_EQ(platform.messages.size(), 1);
    EXPECT_EQ(window.layoutVersion, (int8_t)(version + 2));

    platform.messages.clear();
    window.category->setItemIndex(0);
    // The layout the branch prints with cannot be deleted.
    window.deleteCategory->click();
    EXPECT_EQ(platform.messages, QStringList{"无法删除 'A"});
    window.category->setItemIndex(1);
    // The added layout is deleted without a message, leaving one.
    window.deleteCategory->click();
    EXPECT_EQ(platform.messages.size(), 1);
    EXPECT_EQ(window.category->count(), 1);
    EXPECT_EQ(storedNames(), std::vector<std::string>{"A"});
    // Refused by the window itself with one layout left, so the server still holds only A.
    window.deleteCategory->click();
    EXPECT_EQ(platform.messages.last(), "最少要有一个设定.");
    EXPECT_EQ(storedNames(), std::vector<std::string>{"A"});

    // Both connections log out at the end.
    for (ServerConnection* connection : {&first, &second}) connection->send(logoutRequest());
}
