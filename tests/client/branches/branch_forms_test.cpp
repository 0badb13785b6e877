// The branch list and dialog against the scripted fake server.
#include "client/branches/branch_forms.h"

#include "support/admin_fixture.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_desk::branchListReply;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

// Builds the fake server's reply to a layout list: the count, then for each layout its oid, an
// empty text field and its name, in the given order, which is the order the dialog's layout combo
// shows them.
std::string layoutList(const std::vector<std::pair<int4, const char*>>& layouts) {
    std::string reply = int32Bytes((int4)layouts.size());
    for (auto [oid, name] : layouts) reply += int32Bytes(oid) + gbk("") + gbk(name);
    return reply;
}

// Layout A is oid 50 and B is 51. A new branch shows A because it is listed first, and choosing B
// is then seen in the sent record as 51.
const std::vector<std::pair<int4, const char*>> twoLayouts = {{50, "A"}, {51, "B"}};


// Each test starts from a list that is already loaded with one branch, 11 "01" Central. Its answer
// is queued before loadBranchList, because that call asks the server at once.
struct BranchCounter : Counter {
    BranchCounter() {
        form.connection = &connection;
        server.answer(cmdList, "Branch", Answer::reply(branchListReply({{11, "01", "Central"}})));
        form.loadBranchList();
    }
    TBranchListForm form;
};

}  // namespace

// The dialog comes back three times. The first save fails the check on the dialog itself, the
// second is refused by the server, and the third is taken. Three layout lists are queued, one for
// each time the dialog is filled.
TEST(BranchList, ANewBranchAfterARefusalKeepsTheChosenLayout) {
    BranchCounter c;
    TBranchListForm& form = c.form;
    EXPECT_EQ(form.printAction->caption(), "列印 F10");
    c.server.answer(cmdList, "FPosSetup", Answer::reply(layoutList(twoLayouts)));
    c.server.answer(cmdList, "FPosSetup", Answer::reply(layoutList(twoLayouts)));
    c.server.answer(cmdInsert, "Branch", Answer::reply(int32Bytes(replyFailed)));
    c.server.answer(cmdList, "FPosSetup", Answer::reply(layoutList(twoLayouts)));
    c.server.answer(cmdInsert, "Branch", Answer::reply(int32Bytes(12)));
    c.server.answer(cmdList, "Branch",
                    Answer::reply(branchListReply({{11, "01", "Central"}, {12, "02", "Wanchai"}})));
    // Counts the insert requests recorded so far. It shows that a value failing the dialog's own
    // check never reaches the server.
    auto inserts = [&] {
        int n = 0;
        for (const auto& r : c.server.requests()) n += r.command == cmdInsert;
        return n;
    };
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        // A new branch starts with these defaults: the next exchange number, a zero print amount,
        // zero decimals and the first layout.
        EXPECT_EQ(d.exId->text(), "110500001");
        EXPECT_EQ(d.printAmount->text(), "0");
        EXPECT_EQ(d.declen->currentText(), "0");
        EXPECT_EQ(d.fPosSetup->currentText(), "A");
        typeText(*d.name, "Wanchai");
        // Index 1 is layout B (oid 51), and declen index 2 is saved as 2.
        d.fPosSetup->setItemIndex(1);
        d.declen->setItemIndex(2);
        // The thousands comma makes this fail the whole-number check, giving the first message.
        d.printAmount->setText("1,000");
        pressKey(dialog, Qt::Key_F4);
    });
    // Not a whole number: nothing is sent, the dialog again as it was.
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        EXPECT_EQ(inserts(), 0);
        EXPECT_EQ(d.printAmount->text(), "1,000");
        EXPECT_EQ(d.fPosSetup->currentText(), "B");
        d.printAmount->setText("20000");
        pressKey(dialog, Qt::Key_F4);
    });
    // This is the pass after the server refused the insert. The layout list was asked for again,
    // but B is still chosen and A and B each appear only once.
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        EXPECT_EQ(d.fPosSetup->count(), 2) << "each layout listed once";
        EXPECT_EQ(d.fPosSetup->currentText(), "B") << "the user's choice stays";
        pressKey(dialog, Qt::Key_F4);
    });
    // F2 on the grid opens the new-branch dialog, and the script handles each of its showings in
    // turn.
    pressKeyOn(*form.grid, Qt::Key_F2);
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(c.platform.messages,
              QStringList({"列印金額: '1,000' 不是有效的整数.", "编号已存在."}));
    std::vector<testing_desk::RecordedRequest> sent = c.server.requests();
    // The successful insert is the request before the last one, because the list reload comes
    // after it.
    Owned<Branch> added = sentRecord(sent[sent.size() - 2], 0, readBranch);
    EXPECT_EQ(added->fPosSetup.getOid(), 51u);
    EXPECT_EQ(added->printAmount, 20000);
    EXPECT_EQ(added->declen, 2);
    EXPECT_EQ(added->exId, 110500001);
    // Row 0 is the header, so 3 rows means the two branches of the reloaded list.
    EXPECT_EQ(form.grid->rowCount(), 3);
}

TEST(BranchList, AChangeShowsTheBranchsLayoutOrTheFirst) {
    struct Case {
        int4 layout;
        std::vector<std::pair<int4, const char*>> listed;
        const char* shown;
        oid_t saved;
    };
    // Case 1: layout 51 is listed, so B is shown and 51 is saved. Case 2: 77 is not listed, so A
    // is shown and its oid 50 is saved. Case 3: nothing is listed, so the combo is empty and 0 is
    // saved.
    const Case cases[] = {
        {51, twoLayouts, "B", 51},
        {77, twoLayouts, "A", 50},   // its layout is gone: the first, and saved with it
        {51, {}, "", 0},             // none listed: none saved
    };
    for (const Case& k : cases) {
        BranchCounter c;
        std::string name = toGbk("Central");
        Branch branch;
        branch.name = name.c_str();
        branch.id = "01";
        branch.exId = 110500009;
        branch.fPosSetup = dbReference<FPosSetup>((oid_t)k.layout);
        branch.declen = 1;
        branch.version = 2;
        // Row 1 is the only branch, because row 0 is the header.
        c.form.grid->setRow(1);
        // The answers are queued in the order the update uses them: the record, the layouts, the
        // update itself, then the reloaded list.
        c.server.answer(cmdGet, "Branch", Answer::reply(recordReply(branch, writeBranch)));
        c.server.answer(cmdList, "FPosSetup", Answer::reply(layoutList(k.listed)));
        c.server.answer(cmdUpdate, "Branch", Answer::reply(int32Bytes(replyOk)));
        c.server.answer(cmdList, "Branch", Answer::reply(branchListReply({{11, "01", "Central"}})));
        ModalScript script;
        script.then([&](QWidget& dialog) {
            TBranchForm& d = as<TBranchForm>(dialog);
            EXPECT_EQ(d.fPosSetup->currentText(), k.shown);
            EXPECT_EQ(d.declen->currentText(), "1");
            EXPECT_EQ(d.exId->text(), "110500009");
            pressKey(dialog, Qt::Key_F4);
        });
        c.form.updateAction->execute();
        ASSERT_TRUE(script.finished());
        std::vector<testing_desk::RecordedRequest> sent = c.server.requests();
        // The update is the request before the list reload. The version sent is the one that was
        // read, 2.
        Owned<Branch> saved = sentRecord(sent[sent.size() - 2], 4, readBranch);
        EXPECT_EQ(saved->fPosSetup.getOid(), k.saved) << k.layout;
        EXPECT_EQ(saved->version, 2);
        // A layout that is gone is replaced silently, with no message to the teller.
        EXPECT_TRUE(c.platform.messages.isEmpty());
    }
}

TEST(BranchList, ARefusedDeleteAndThePrint) {
    BranchCounter c;
    c.form.grid->setRow(1);
    c.server.answer(cmdDelete, "Branch", Answer::reply(int32Bytes(replyFailed)));
    c.form.deleteButton->click();
    // The question names the branch before the delete is sent, and the server's refusal then
    // becomes the message that follows.
    EXPECT_EQ(c.platform.questions, QStringList{"删除资料 'Central' 吗?"});
    // Without a closing quote, as it has always read.
    EXPECT_EQ(c.platform.messages, QStringList{"无法删除 'Central"});
    ModalScript script;
    // F10 on the grid opens the print preview. Escape closes it, which lets the script finish.
    script.then([](QWidget& preview) { pressKey(preview, Qt::Key_Escape); });
    pressKeyOn(*c.form.grid, Qt::Key_F10);
    EXPECT_TRUE(script.finished());
}
