// The list and edit window pattern through a small branch list and its dialog, made here
// from the bases alone, against the scripted fake server.
#include "client/lists/list_form.h"

#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "client/print/printpreview.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "support/fake_server.h"
#include "support/desk_platform.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <QImage>
#include <QLabel>
#include <QPainter>

#include <gtest/gtest.h>

using namespace testing_desk;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

// An edit dialog built from TEditForm alone, with three edits. writeRecord turns them into a
// Branch request and readRecord fills them from a fetched Branch, keeping its version for the next
// save.
class TTestBranchForm : public TEditForm {
  public:
    explicit TTestBranchForm(QWidget* owner)
        : TEditForm("分行資料", "\\client_help\\branch.htm", owner) {
        id = edit("id", 20);
        name = edit("name", 60);
        exId = edit("exId", 100);
        // With the name empty, F4 shows this message and moves the focus to the name edit, and
        // nothing is sent; ARefusedInsert checks this.
        requireText(name, "请输入名称");
        placeButtons(20, 150);
    }

    void writeRecord(Request& request) override {
        resetTexts();
        Branch branch;
        branch.id = keepText("分行編號", id->text(), maxShortText);
        branch.name = keepText("分行名稱", name->text(), maxShortText);
        // integerField throws ConversionError for text such as "1105x". The dialog then shows the
        // message and stays open, and no request goes out.
        branch.exId = integerField("找換編號", exId->text());
        // The version read by readRecord goes back unchanged, so the server can answer
        // replyVersionMismatch when the row changed meanwhile.
        branch.version = version;
        writeBranch(branch, request);
    }
    void readRecord(Reply& reply) override {
        Owned<Branch> branch = reply.record(readBranch);
        id->setText(windowText(branch->id));
        name->setText(windowText(branch->name));
        exId->setText(QString::number(branch->exId));
        version = branch->version;
    }

    ui::Edit* id;
    ui::Edit* name;
    ui::Edit* exId;

  private:
    ui::Edit* edit(const char* objectName, int top) {
        auto* control = new ui::Edit(this);
        control->setObjectName(objectName);
        control->setGeometry(20, top, 200, 26);
        return control;
    }
};

// A list form over the base class whose hooks record what they were asked. The tests can then tell
// views, dialogs and delete prompts apart without a real table.
class TTestListForm : public TListForm {
  public:
    explicit TTestListForm(ListDesign design) : TListForm(std::move(design), nullptr) {}
    QString condition;
    int dialogsMade = 0;
    std::vector<int> viewed;   // the rows viewRecord was given

  protected:
    void listArguments(Request& request) override {
        // Only the paged shape sends the condition. The request bytes checked in
        // PagesThroughSixtyRecords put it between the table name and the first-row offset.
        if (design().shape == ListShape::paged) request.text(condition);
    }
    // Counts the dialogs made, so the view-only test can prove none was; the int4 argument is not
    // used here.
    std::unique_ptr<TEditForm> createEditForm(int4) override {
        dialogsMade++;
        return std::make_unique<TTestBranchForm>(this);
    }
    void viewRecord(int row) override { viewed.push_back(row); }
    // Names the row by its column 2 text, for example "灣仔" for row 2 of twoBranches.
    QString deleteQuestion(int row) const override {
        return "删除资料 '" + grid->cell(2, row) + "' 吗?";
    }
    QString deleteRefusal(int row) const override { return "无法删除 '" + grid->cell(2, row); }
};

// A counted branch list with two shown columns. The grid adds an ID column in front of them (see
// the header row checked below), and leftAligned 1 puts column 1 on the left and column 2 on the
// right.
ListDesign branchDesign(ListShape shape = ListShape::counted) {
    ListDesign design;
    design.caption = "分店列表";
    design.table = "Branch";
    design.shape = shape;
    design.columns = {{"编号", 100}, {"名称", 300}};
    design.helpPage = "\\client_help\\branch.htm";
    design.printKey = Qt::Key_F10;
    design.leftAligned = 1;
    design.drawCells = true;
    return design;
}

// The wire form of a text: its GBK bytes followed by a NUL.
std::string gbk(const char* utf8) { return toGbk(utf8) + std::string(1, '\0'); }

// A request frame: the command as an int32, the payload length as an int32, then the payload.
std::string requestBytes(int4 command, const std::string& payload) {
    return int32Bytes(command) + int32Bytes((int4)payload.size()) + payload;
}

// The GBK strings must live until writeBranch has run, because the Branch only holds their c_str
// pointers.
std::string branchRecord(const char* id, const char* name, int4 exId, int1 version) {
    const std::string gbkId = toGbk(id), gbkName = toGbk(name);
    Branch branch;
    branch.id = gbkId.c_str();
    branch.name = gbkName.c_str();
    branch.exId = exId;
    branch.version = version;
    BufferWireWriter out;
    writeBranch(branch, out);
    return out.out;
}

// A branch list reply in the counted, row-terminated or paged shape.
std::string listReply(ListShape shape, const std::vector<BranchEntry>& rows, int4 total = 0) {
    // Counted replies put the row count first, then each row's oid as an int32 and two texts. For
    // twoBranches that is int32(2), int32(7), "01", "總店", int32(9), "02", "灣仔".
    if (shape == ListShape::counted) {
        std::string reply = int32Bytes((int4)rows.size());
        for (const BranchEntry& row : rows) reply += int32Bytes(row.oid) + gbk(row.id) + gbk(row.name);
        return reply;
    }
    // The other shapes send the oid as text and end with an empty text; only the paged shape puts
    // the total in front.
    std::string reply = shape == ListShape::paged ? int32Bytes(total) : "";
    for (const BranchEntry& row : rows) {
        reply += gbk(std::to_string(row.oid).c_str()) + gbk(row.id) + gbk(row.name);
    }
    return reply + gbk("");
}

// Row 2 is oid 9, the number the update and delete requests below carry.
const std::vector<BranchEntry> twoBranches = {{7, "01", "總店"}, {9, "02", "灣仔"}};

// A counter PC with the branch list open on a fake server.
struct Counter {
    // Every request of the form goes through this connection to the fake server, so
    // server.requests() sees them all.
    explicit Counter(ListDesign design = branchDesign()) : form(std::move(design)) {
        EXPECT_TRUE(connection.connect(server.address()));
        form.connection = &connection;
    }
    // The list answers with the two branches, then loads.
    void load() {
        server.answer(cmdList, "Branch", Answer::reply(listReply(form.design().shape, twoBranches)));
        ASSERT_TRUE(form.loadList());
    }
    // Includes the load's own list request, so 1 after load() means nothing further was asked.
    size_t sent() const { return server.requests().size(); }

    FakeServer server;
    ServerConnection connection;
    TTestListForm form;
};

class ListWindow : public ::testing::Test {
  protected:
    ClientFolder folder;
    DeskPlatform platform;
};

TTestBranchForm& branchDialog(QWidget& dialog) {
    auto* form = qobject_cast<TEditForm*>(&dialog);
    EXPECT_NE(form, nullptr);
    return static_cast<TTestBranchForm&>(*form);
}

}  // namespace

TEST_F(ListWindow, ActionsAndTheirKeys) {
    Counter counter;
    TTestListForm& form = counter.form;
    QStringList captions;
    for (ui::Action* action : form.actions()->actions()) captions << action->caption();
    // The caption order is the actions' order in the form's action list.
    EXPECT_EQ(captions, QStringList({"加入 F2", "更改 F3", "刪除 F4", "列印 F10", "關閉 Esc", "說明 F1"}));
    // The delete action's shortcut is F2, yet on the grid F2 opens the insert dialog and F4 does
    // nothing, as the script below checks; delete is reached through its button.
    EXPECT_EQ(form.deleteAction->shortcut(), QKeyCombination(Qt::Key_F2));
    EXPECT_EQ(form.deleteButton->text(), "刪除 F4");
    // The pager panel stays hidden for a counted list.
    EXPECT_TRUE(form.pagerPanel->isHidden());
    counter.load();
    // Row 0 is the header, so the first data row is selected after loading.
    ASSERT_EQ(form.selectedRow(), 1);

    // F4 does nothing; F2 inserts although a row is selected.
    ModalScript script;
    pressKeyOn(*form.grid, Qt::Key_F4);
    script.then([](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "分行資料");
        pressKey(dialog, Qt::Key_Escape);
    });
    pressKeyOn(*form.grid, Qt::Key_F2);
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(script.dialogsSeen(), 1);
    EXPECT_TRUE(platform.questions.isEmpty());
    // Delete is reached by its button.
    platform.answers = {false};
    form.deleteButton->click();
    EXPECT_EQ(platform.questions, QStringList{"删除资料 '總店' 吗?"});
    EXPECT_EQ(counter.sent(), 1u);
    EXPECT_TRUE(platform.messages.isEmpty());
}

TEST_F(ListWindow, AViewOnlyListShowsTheChosenRowAndNeitherAddsNorEdits) {
    ListDesign design = branchDesign();
    design.updateCaption = "檢視 F3";
    design.viewOnly = true;
    Counter counter(design);
    TTestListForm& form = counter.form;
    // viewOnly hides the insert button, and the update button takes the design's caption.
    EXPECT_TRUE(form.insertButton->isHidden());
    EXPECT_EQ(form.updateButton->text(), "檢視 F3");
    counter.load();

    // F2 stays the insert action's, which does nothing; F3 and the double click view.
    pressKeyOn(*form.grid, Qt::Key_F2);
    pressKeyOn(*form.grid, Qt::Key_F3);
    form.grid->setRow(2);
    form.gridDblClick();
    // F3 viewed row 1 and the double click viewed row 2. No dialog was made and no request was
    // sent.
    EXPECT_EQ(form.viewed, (std::vector<int>{1, 2}));
    EXPECT_EQ(form.dialogsMade, 0);
    EXPECT_TRUE(platform.questions.isEmpty());
    EXPECT_EQ(counter.sent(), 1u);
    // A disabled view shows nothing, even when run directly.
    form.updateAction->setEnabled(false);
    // The disabled check is inside updateActionExecute itself, not only in the key binding.
    form.updateActionExecute();
    EXPECT_EQ(form.viewed.size(), 2u);
}

TEST_F(ListWindow, APickerReturnsTheRowAndChangesNothing) {
    Counter counter;
    TTestListForm& form = counter.form;
    counter.load();
    form.grid->setRow(2);
    // With the action panel hidden the form is a picker: managing() is false, and the keys and
    // delete do nothing.
    form.actionPanel->hide();
    ASSERT_FALSE(form.managing());
    // A dialog opened by mistake is closed by the script's time-out, failing the test.
    ModalScript noDialogs(2000);
    pressKeyOn(*form.grid, Qt::Key_F2);
    pressKeyOn(*form.grid, Qt::Key_F3);
    form.deleteAction->execute();
    EXPECT_EQ(counter.sent(), 1u);
    EXPECT_TRUE(platform.messages.isEmpty());
    EXPECT_TRUE(platform.questions.isEmpty());
    // A result of 0 means the picker is still open; a double click or Return closes it with mrOk.
    EXPECT_EQ(form.result(), 0);

    form.gridDblClick();
    EXPECT_EQ(form.result(), ui::mrOk);
    // Row 2 carries oid 9, the row the caller gets back.
    EXPECT_EQ(form.rowOid(form.selectedRow()), 9);
    form.setResult(0);
    pressKeyOn(*form.grid, Qt::Key_Return);
    EXPECT_EQ(form.result(), ui::mrOk);
    // Without a selected row the picker stays open.
    form.setResult(0);
    form.grid->clearSelection();
    // Both the selection and the current index are cleared, so selectedRow has no row to return.
    form.grid->selectionModel()->clearCurrentIndex();
    form.gridDblClick();
    EXPECT_EQ(form.result(), 0);

    // In management mode the double click changes the row.
    form.actionPanel->show();
    form.grid->setRow(1);
    // The double click in management mode fetches the row first, so a refused get shows the change
    // refusal.
    counter.server.answer(cmdGet, "Branch", Answer::reply(int32Bytes(replyFailed)));
    form.gridDblClick();
    EXPECT_EQ(platform.messages, QStringList{"不能更改."});
}

TEST_F(ListWindow, EachReplyShapeFillsTheGridAndALostReplyEmptiesIt) {
    for (ListShape shape : {ListShape::counted, ListShape::untilEmpty, ListShape::paged}) {
        platform.messages.clear();
        Counter counter(branchDesign(shape));
        TTestListForm& form = counter.form;
        counter.load();
        EXPECT_EQ(form.grid->rowCount(), 3);
        EXPECT_EQ(form.grid->rowTexts(2), QStringList({"9", "02", "灣仔"}));
        EXPECT_EQ(form.grid->rowTexts(0), QStringList({"ID", "编号", "名称"}));
        // The ID column is kept only 1 pixel wide, yet its texts stay in rowTexts.
        EXPECT_EQ(form.grid->colWidth(0), 1);

        // The server dies: what the connection puts in place of the reply is no row.
        counter.server.answer(cmdList, "Branch", Answer::hangUp());
        EXPECT_FALSE(form.loadList());
        EXPECT_EQ(form.grid->rowCount(), 1);
        EXPECT_EQ(form.selectedRow(), 0);
        EXPECT_EQ(platform.messages, QStringList{listLostText});
        // A received reply that breaks off inside a row is no list either.
        ASSERT_TRUE(counter.connection.connect(counter.server.address()));
        counter.load();
        // Dropping the last 4 bytes cuts every shape inside its last row. Counted loses the NUL
        // and three of the four GBK bytes of "灣仔"; the other shapes lose the final empty text and
        // three bytes before it.
        std::string cut = listReply(shape, twoBranches, 2);
        cut.resize(cut.size() - 4);
        counter.server.answer(cmdList, "Branch", Answer::reply(cut));
        EXPECT_FALSE(form.loadList());
        EXPECT_EQ(form.grid->rowCount(), 1);
        EXPECT_EQ(platform.messages.last(), QString(listMalformedText));
    }
}

TEST_F(ListWindow, PagesThroughSixtyRecords) {
    Counter counter(branchDesign(ListShape::paged));
    TTestListForm& form = counter.form;
    form.condition = "name like '%灣%'";
    // Builds a page that always reports 60 in all. Row i has oid 100+i and id text i+1, so cell
    // (1,1) is first+1.
    auto page = [](int first, int rows) {
        std::string reply = int32Bytes(60);
        for (int i = first; i < first + rows; i++) {
            reply += gbk(std::to_string(100 + i).c_str()) + gbk(std::to_string(i + 1).c_str()) +
                     gbk("分店");
        }
        return reply + gbk("");
    };
    struct Step {
        std::function<void()> click;
        int first;
        int rows;
        const char* display;
        bool previous;
        bool next;
    };
    const std::vector<Step> steps = {
        {[&] { form.searchButtonClick(); }, 0, 25, "显示: 1-25", false, true},
        {[&] { form.nextButton->click(); }, 25, 25, "显示: 26-50", true, true},
        {[&] { form.nextButton->click(); }, 50, 10, "显示: 51-60", true, false},
        {[&] { form.previousButton->click(); }, 25, 25, "显示: 26-50", true, true},
    };
    // Each click must send one list request whose offset is the page's first row (0, 25, 50, then
    // 25 again). The display reads first+1 to first+rows; previous is enabled when first > 0, and
    // next when first+rows < 60.
    for (const Step& s : steps) {
        counter.server.answer(cmdList, "Branch", Answer::reply(page(s.first, s.rows)));
        size_t before = counter.sent();
        s.click();
        ASSERT_EQ(counter.sent(), before + 1);
        EXPECT_EQ(counter.server.requests().back().bytes,
                  requestBytes(cmdList, gbk("Branch") + gbk("name like '%灣%'") + int32Bytes(s.first)));
        EXPECT_EQ(form.grid->rowCount(), s.rows + 1);
        EXPECT_EQ(form.grid->cell(1, 1), QString::number(s.first + 1));
        EXPECT_EQ(form.selectedRow(), 1);
        EXPECT_EQ(form.totalRecord->text(), "总数: 60");
        EXPECT_EQ(form.displayRecord->text(), s.display);
        EXPECT_EQ(form.previousButton->isEnabled(), s.previous);
        EXPECT_EQ(form.nextButton->isEnabled(), s.next);
    }
    // An empty result shows "1-0", disables both buttons and leaves no row selected.
    counter.server.answer(cmdList, "Branch", Answer::reply(int32Bytes(0) + gbk("")));
    form.searchButtonClick();
    EXPECT_EQ(form.totalRecord->text(), "总数: 0");
    EXPECT_EQ(form.displayRecord->text(), "显示: 1-0");
    EXPECT_FALSE(form.previousButton->isEnabled());
    EXPECT_FALSE(form.nextButton->isEnabled());
    EXPECT_EQ(form.selectedRow(), 0);
    EXPECT_TRUE(platform.messages.isEmpty());
}

TEST_F(ListWindow, ARefusedInsertKeepsWhatWasTypedAndTheNextRequestExact) {
    Counter counter;
    counter.load();
    FakeServer& server = counter.server;
    // The first insert is refused and the second returns the new oid 12; the poll answer stays for
    // every EmpMsgCheck request.
    server.answer(cmdInsert, "Branch", Answer::reply(int32Bytes(replyFailed)));
    server.answer(cmdInsert, "Branch", Answer::reply(int32Bytes(12)));
    server.answerAlways(cmdGet, requestEmpMsgCheck, Answer::reply(int32Bytes(0)));
    server.answer(cmdList, "Branch", Answer::reply(listReply(ListShape::counted, {{12, "B1", "灣仔"}})));
    Request poll(cmdGet, requestEmpMsgCheck);
    poll.int32(41);
    // While the duplicate message is up, a poll goes through the same connection. It becomes
    // request 2, between the two inserts.
    platform.onMessage = [&](const QString& text) {
        if (text == "编号已存在.") {
            EXPECT_EQ(counter.connection.call(poll).int32(), 0);
        }
    };

    // The dialog comes back as it was left, the number as typed; `retyped` replaces it.
    auto shownAgain = [](const char* exId, const char* retyped) {
        // Each repeat of the dialog must show what was typed before; retyped, when given, replaces
        // the number before F4.
        return [=](QWidget& dialog) {
            TTestBranchForm& form = branchDialog(dialog);
            EXPECT_EQ(form.id->text(), "B1");
            EXPECT_EQ(form.name->text(), "灣仔");
            EXPECT_EQ(form.exId->text(), exId);
            if (retyped != nullptr) form.exId->setText(retyped);
            pressKey(dialog, Qt::Key_F4);
        };
    };
    ModalScript script;
    script
        .then([](QWidget& dialog) {
            TTestBranchForm& form = branchDialog(dialog);
            typeText(*form.id, "B1");
            // Nothing is sent here: the empty name is refused and the focus moves to the name
            // edit.
            pressKey(dialog, Qt::Key_F4);   // no name yet
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(dialog.focusWidget(), form.name);
            typeText(*form.name, "灣仔");
            // "1105x" fails integerField, so this F4 also sends nothing and the dialog stays.
            form.exId->setText("1105x");
            pressKey(dialog, Qt::Key_F4);
        })
        .then(shownAgain("1105x", "110500001"))
        .then(shownAgain("110500001", nullptr));
    counter.form.insertButton->click();
    EXPECT_TRUE(script.finished());

    EXPECT_EQ(platform.messages,
              QStringList({"请输入名称", "找換編號: '1105x' 不是有效的整数.", "编号已存在."}));
    const std::string insert =
        requestBytes(cmdInsert, gbk("Branch") + branchRecord("B1", "灣仔", 110500001, 0));
    auto requests = server.requests();
    // The five requests are the load, the refused insert, the poll, the accepted insert and the
    // reload.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].bytes, insert);
    EXPECT_EQ(requests[2].bytes, requestBytes(cmdGet, gbk("EmpMsgCheck") + int32Bytes(41)));
    EXPECT_EQ(requests[3].bytes, insert);
    // A reload after a successful insert sends only the table name, since the counted shape adds
    // no arguments.
    EXPECT_EQ(requests[4].bytes, requestBytes(cmdList, gbk("Branch")));
    EXPECT_EQ(counter.form.grid->rowTexts(1), QStringList({"12", "B1", "灣仔"}));
}

TEST_F(ListWindow, UpdateSendsTheVersionReadAndAnswersEachStatus) {
    struct Case {
        const char* name;
        int4 get;
        std::vector<int4> updates;   // one per save; none: the dialog is cancelled
        QStringList messages;
        int dialogs;
        bool reloaded;
    };
    // A refused get opens no dialog, and a version mismatch gives no second chance. replyNotFound
    // shows the dialog again, and the saved retry reloads the list.
    const std::vector<Case> cases = {
        {"get refused", replyFailed, {}, {"不能更改."}, 0, false},
        {"cancelled", replyOk, {}, {}, 1, false},
        {"changed meanwhile", replyOk, {replyVersionMismatch},
         {"版本错误, 这资料已被其他用户更改了."}, 1, false},
        {"refused, then saved", replyOk, {replyNotFound, replyOk}, {"不能更改."}, 2, true},
    };
    for (const Case& c : cases) {
        platform.messages.clear();
        Counter counter;
        counter.load();
        counter.form.grid->setRow(2);
        FakeServer& server = counter.server;
        std::string got = int32Bytes(c.get);
        // A successful get carries the record with version 5, which each update must send back
        // unchanged.
        if (c.get == replyOk) got += branchRecord("02", "灣仔", 5, 5);
        server.answer(cmdGet, "Branch", Answer::reply(got));
        for (int4 status : c.updates) server.answer(cmdUpdate, "Branch", Answer::reply(int32Bytes(status)));
        server.answer(cmdList, "Branch", Answer::reply(listReply(ListShape::counted, twoBranches)));

        ModalScript script;
        for (int i = 0; i < c.dialogs; i++) {
            // The first dialog shows the fetched name and renames it; the second must show the new
            // name kept after the refusal.
            script.then([&c, i](QWidget& dialog) {
                TTestBranchForm& form = branchDialog(dialog);
                // A refused save shows the dialog again as the user left it.
                EXPECT_EQ(form.name->text(), i == 0 ? "灣仔" : "灣仔分店") << c.name;
                // With no updates listed, the dialog is cancelled and nothing more is sent.
                if (c.updates.empty()) return pressKey(dialog, Qt::Key_Escape);
                if (i == 0) form.name->setText("灣仔分店");
                pressKey(dialog, Qt::Key_F4);
            });
        }
        pressKeyOn(*counter.form.grid, Qt::Key_F3);
        EXPECT_TRUE(script.finished()) << c.name;
        EXPECT_EQ(platform.messages, c.messages) << c.name;

        auto requests = server.requests();
        // The requests are the load, the get, one per update, and the reload when the last save
        // succeeded.
        ASSERT_EQ(requests.size(), 2u + c.updates.size() + (c.reloaded ? 1u : 0u)) << c.name;
        EXPECT_EQ(requests[1].bytes, requestBytes(cmdGet, gbk("Branch") + int32Bytes(9)));
        for (size_t i = 0; i < c.updates.size(); i++) {
            EXPECT_EQ(requests[2 + i].bytes,
                      requestBytes(cmdUpdate, gbk("Branch") + int32Bytes(9) +
                                                  branchRecord("02", "灣仔分店", 5, 5)))
                << c.name;
        }
        if (c.reloaded) {
            EXPECT_EQ(requests.back().command, cmdList) << c.name;
        }
    }
    // Nothing selected: nothing is asked of the server.
    platform.messages.clear();
    Counter empty;
    empty.server.answer(cmdList, "Branch", Answer::reply(int32Bytes(0)));
    // A count of 0 loads an empty grid. Update and delete then only report the missing selection
    // and send nothing.
    ASSERT_TRUE(empty.form.loadList());
    empty.form.updateActionExecute();
    empty.form.deleteActionExecute();
    EXPECT_EQ(platform.messages, QStringList({"没有选择资料.", "没有选择资料."}));
    EXPECT_EQ(empty.sent(), 1u);
}

TEST_F(ListWindow, DeleteAsksNamesTheRowAndReloadsOnlyWhenDone) {
    struct Case {
        bool yes;
        std::string reply;   // "" for no request
        QStringList messages;
        bool reloaded;
    };
    const std::vector<Case> cases = {
        {false, "", {}, false},
        {true, int32Bytes(replyOk), {}, true},
        {true, int32Bytes(replyFailed), {"无法删除 '灣仔"}, false},
        // A reply too short to hold a status is no success.
        {true, std::string("\xff\xff", 2), {"无法删除 '灣仔"}, false},
    };
    for (const Case& c : cases) {
        platform.messages.clear();
        platform.questions.clear();
        platform.answers = {c.yes};
        Counter counter;
        counter.load();
        counter.form.grid->setRow(2);
        if (!c.reply.empty()) counter.server.answer(cmdDelete, "Branch", Answer::reply(c.reply));
        // The reload answer has one row, so a row count of 2 below shows the list was reloaded.
        counter.server.answer(cmdList, "Branch", Answer::reply(listReply(ListShape::counted, {{7, "01", "總店"}})));
        counter.form.deleteButton->click();
        EXPECT_EQ(platform.questions, QStringList{"删除资料 '灣仔' 吗?"});
        EXPECT_EQ(platform.messages, c.messages);
        auto requests = counter.server.requests();
        size_t expected = 1u + (c.reply.empty() ? 0u : 1u) + (c.reloaded ? 1u : 0u);
        ASSERT_EQ(requests.size(), expected);
        if (!c.reply.empty()) {
            EXPECT_EQ(requests[1].bytes, requestBytes(cmdDelete, gbk("Branch") + int32Bytes(9)));
        }
        EXPECT_EQ(counter.form.grid->rowCount(), c.reloaded ? 2 : 3);
    }
}

TEST_F(ListWindow, PrintsThroughThePreviewWithoutHiddenColumns) {
    ListDesign design = branchDesign();
    // A column of width 0 is hidden: neither its header nor its texts reach the printout.
    design.columns.push_back({"利潤", 0});
    Counter counter(design);
    TTestListForm& form = counter.form;
    counter.server.answer(cmdList, "Branch", Answer::reply(int32Bytes(0)));
    ASSERT_TRUE(form.loadList());
    // F10 on an empty list shows the message and opens no preview.
    pressKeyOn(*form.grid, Qt::Key_F10);
    EXPECT_EQ(platform.messages, QStringList{"没有资料."});

    // Written by hand to carry three texts per row, one for each column including the hidden one.
    BufferWireWriter rows;
    rows.int32(1);
    rows.int32(7);
    for (const char* text : {"01", "總店", "1234"}) rows.str(toGbk(text).c_str());
    counter.server.answer(cmdList, "Branch", Answer::reply(rows.out));
    ASSERT_TRUE(form.loadList());
    // The print reads these globals; resetClientGlobals afterwards keeps them from reaching other
    // tests.
    companyName = "金石公司";
    reportPrinterIndex = 1;
    QStringList printed;
    ModalScript script;
    script.then([&](QWidget& dialog) {
        auto* preview = qobject_cast<desk::TPrintPreviewForm*>(&dialog);
        ASSERT_NE(preview, nullptr);
        // The preview's printer choice follows reportPrinterIndex.
        EXPECT_EQ(preview->printer->itemIndex(), 1);
        EXPECT_FALSE(preview->GmPreview1->document().isLandscape());
        EXPECT_EQ(preview->leftAlignedColumns, 1);
        for (const ui::PrintOp& op : preview->GmPreview1->document().page(0).ops) {
            if (op.kind == ui::PrintOp::Kind::Text) printed << op.text;
        }
        preview->Button1->click();
    });
    form.printButton->click();
    EXPECT_TRUE(script.finished());
    // The globals are reset before the checks, so a failing check cannot leave them set.
    resetClientGlobals();
    EXPECT_TRUE(printed.contains("金石公司"));
    EXPECT_TRUE(printed.contains("分店列表"));
    EXPECT_TRUE(printed.contains("總店"));
    EXPECT_FALSE(printed.contains("利潤"));
    EXPECT_FALSE(printed.contains("1234"));
}

TEST_F(ListWindow, HelpOpensThePageOnlyWhenItIsThere) {
    Counter counter;
    // The help page path is looked for under the client folder; without the file, F1 opens
    // nothing.
    pressKeyOn(*counter.form.grid, Qt::Key_F1);
    EXPECT_TRUE(platform.documentsOpened.isEmpty());
    std::filesystem::create_directory(folder.file("client_help"));
    folder.write("client_help/branch.htm", "<html></html>");
    pressKeyOn(*counter.form.grid, Qt::Key_F1);
    EXPECT_EQ(platform.documentsOpened,
              QStringList{QString::fromStdString(folder.file("client_help/branch.htm").string())});
}

TEST_F(ListWindow, DrawnCellsFollowTheirAlignmentAndTheSelection) {
    Counter counter;
    counter.load();
    ui::StringGrid& grid = *counter.form.grid;
    struct Case {
        int col;
        int row;
        bool selected;
        QColor fill;
        QColor ink;
        bool right;
    };
    const QColor highlight = grid.palette().color(QPalette::Highlight);
    const QColor base = grid.palette().color(QPalette::Base);
    // The header cell uses the fixed colour with black ink, and the selected row uses the
    // highlight with white ink. Row 2, column 2 uses the base colour, and since leftAligned is 1
    // it is drawn on the right.
    for (const Case& c : {Case{1, 0, false, grid.fixedColour(), Qt::black, false},
                          Case{1, 1, true, highlight, Qt::white, false},
                          Case{2, 2, false, base, Qt::black, true}}) {
        QImage image(120, 24, QImage::Format_RGB32);
        // Magenta makes any pixel the cell did not paint stand apart from every expected fill.
        image.fill(Qt::magenta);
        {
            QPainter painter(&image);
            // onDrawCell must report that it drew the cell; the state's first flag is the
            // selection.
            ASSERT_TRUE(grid.onDrawCell(painter, image.rect(), c.col, c.row, {c.selected, false, false}));
        }
        EXPECT_EQ(image.pixelColor(0, 0), c.fill);
        // Where the ink lies: from 1 pixel after the left edge, or up to 5 before the right.
        auto distance = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue());
        };
        // first and last bound the columns holding anything but the fill. inkSeen needs at least
        // one pixel nearer the ink than the fill, which still works when text edges are blended.
        int first = image.width(), last = -1;
        bool inkSeen = false;
        for (int x = 0; x < image.width(); x++) {
            for (int y = 0; y < image.height(); y++) {
                QColor pixel = image.pixelColor(x, y);
                if (pixel == c.fill) continue;
                first = std::min(first, x);
                last = std::max(last, x);
                inkSeen = inkSeen || distance(pixel, c.ink) < distance(pixel, c.fill);
            }
        }
        ASSERT_LE(first, last);
        EXPECT_TRUE(inkSeen);
        // Right-aligned ink must start past x 60 and end at x 114 or earlier in the 120-pixel
        // image; left-aligned ink starts at x 1 or later and ends before x 60.
        if (c.right) {
            EXPECT_GT(first, 60);
            EXPECT_LE(last, image.width() - 1 - 5);
        } else {
            EXPECT_GE(first, 1);
            EXPECT_LT(last, 60);
        }
    }
}
