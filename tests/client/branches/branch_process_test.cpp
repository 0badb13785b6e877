// The branch windows against the real KestoServer: what they send is what the server takes,
// refuses and sends back.
#include "client/branches/branch_forms.h"
#include "client/desk/exchange_requests.h"
#include "client/receipt/fpossetup_requests.h"

#include "support/admin_fixture.h"
#include "support/admin_process.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_desk::RealServer;
using testing_ui::ModalScript;
using testing_ui::pressKey;

TEST(BranchWindowProcess, AddsEditsAfterARefusalAndKeepsANamedBranch) {
    ProcessFixture f;
    Pc pc(f.server, RealServer::tellerId, RealServer::tellerPassword);
    // Layout B is added on the real server before the window opens, so the dialog lists two
    // layouts, A then B.
    FPosSetup layout;
    layout.id = "";
    layout.name = "B";
    const int4 layoutB = FPosSetupRequests(pc.connection).insert(layout);
    // A negative result means the server refused the insert. The server log is printed to show
    // why.
    ASSERT_GE(layoutB, 0) << f.server.log();

    TBranchListForm form;
    form.connection = &pc.connection;
    form.show();
    // This is the header plus the one branch the server starts with, 中環.
    ASSERT_EQ(form.grid->rowCount(), 2);
    ModalScript script(20000);
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        // A new branch is given the first listed layout, A.
        EXPECT_EQ(d.fPosSetup->currentText(), "A");
        typeText(*d.name, "灣仔");
        pressKey(dialog, Qt::Key_F4);
    });
    form.insertAction->execute();
    ASSERT_TRUE(script.finished());
    // rowWith searches column 2 for the name. Row 0 is the header, so 0 means no row had it.
    const int row = rowWith(*form.grid, 2, "灣仔");
    ASSERT_NE(row, 0) << f.platform.messages.join("/").toStdString();
    // The oid is kept so the record can be read straight from the server after the rename attempt.
    const int4 wanchai = form.rowOid(row);

    // Renamed to a name in use: refused, and shown again with the layout the user chose.
    form.grid->setRow(row);
    // The first pass chooses B and takes a name that another branch already holds. The server
    // refuses it, and the dialog is shown again.
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        d.fPosSetup->setItemIndex(d.fPosSetup->findText("B"));
        d.name->setText("中環");
        pressKey(dialog, Qt::Key_F4);
    });
    // The second pass checks that the user's layout survived the refusal and was not added to the
    // list twice. It then restores the name so the save goes through.
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        EXPECT_EQ(d.fPosSetup->currentText(), "B");
        EXPECT_EQ(d.fPosSetup->count(), 2);
        d.name->setText("灣仔");
        pressKey(dialog, Qt::Key_F4);
    });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages, QStringList{"不能更改.\n分行名稱 '中環' 已有其他分行使用."});
    // Reading the stored record shows that the accepted save carried layout B.
    auto branch = fetchRecord<Branch>(pc.connection, "Branch", wanchai, readBranch);
    ASSERT_TRUE(branch);
    EXPECT_EQ((int4)(*branch)->fPosSetup.getOid(), layoutB);

    // 中環 is the teller's branch: kept.
    f.platform.messages.clear();
    form.grid->setRow(rowWith(*form.grid, 2, "中環"));
    form.deleteButton->click();
    // 中環 is the teller's branch, so the server keeps it and the refusal message names it.
    EXPECT_EQ(f.platform.messages, QStringList{"无法删除 '中環"});
    form.grid->setRow(rowWith(*form.grid, 2, "灣仔"));
    form.deleteButton->click();
    // 灣仔 is deleted, leaving the header and 中環.
    EXPECT_EQ(form.grid->rowCount(), 2);
    form.hide();
}

// The next exchange number may not be set onto a number that an exchange of the branch
// holds: the refusal says which number and why, where it said only "不能更改.".
TEST(BranchWindowProcess, ANumberAnExchangeHoldsIsRefusedWithItsReason) {
    ProcessFixture f;
    Pc pc(f.server, RealServer::tellerId, RealServer::tellerPassword);
    // The branch's oid is looked up on the server rather than assumed.
    const int4 central = branchOid(pc.connection, "中環");
    std::vector<ForeignListRow> currencies = listForeign(pc.connection, central);
    // Index 1 is the USD row and index 0 is the HKD row, as the comments on the next lines show.
    ASSERT_EQ(currencies.size(), 2u);
    Exchange e;
    e.from = dbReference<Foreign>((oid_t)currencies[1].oid.toInt());   // USD bought
    e.to = dbReference<Foreign>((oid_t)currencies[0].oid.toInt());     // HKD paid out
    e.fromAmount = 10;
    e.toAmount = 77.5f;
    e.branch = dbReference<Branch>((oid_t)central);
    e.employee = dbReference<Employee>((oid_t)pc.oid);
    Request insert(cmdInsert, "Exchange");
    writeExchange(e, insert);
    // The exchange takes the branch's first number, so the next free number becomes 110500002.
    ASSERT_GE(statusOf(pc.connection.call(insert)), 0) << f.server.log();   // number 110500001

    TBranchListForm form;
    form.connection = &pc.connection;
    form.show();
    form.grid->setRow(rowWith(*form.grid, 2, "中環"));
    ModalScript script(20000);
    script.then([](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        // The dialog offers the number after the one the exchange holds.
        EXPECT_EQ(d.exId->text(), "110500002");
        // Setting the number back onto the held one is refused. The message gives that number and
        // the reason.
        d.exId->setText("110500001");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([](QWidget& dialog) {
        // A number above the held one is taken on the second pass.
        as<TBranchForm>(dialog).exId->setText("110500009");
        pressKey(dialog, Qt::Key_F4);
    });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages,
              QStringList{"不能更改.\n找換編號 110500001 不能用: 这分行已有找换用了这号码或更大的号码, "
                          "找换编号不能重复. 请输入大过这分行最后找换编号的号码."});
    auto branch = fetchRecord<Branch>(pc.connection, "Branch", central, readBranch);
    ASSERT_TRUE(branch);
    // The stored branch has the accepted number, not the refused one.
    EXPECT_EQ((*branch)->exId, 110500009);
    form.hide();
}
