// The branch windows against the real KestoServer: what they send is what the server takes,
// refuses and sends back.
#include "client/branches/branch_forms.h"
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
    FPosSetup layout;
    layout.id = "";
    layout.name = "B";
    const int4 layoutB = FPosSetupRequests(pc.connection).insert(layout);
    ASSERT_GE(layoutB, 0) << f.server.log();

    TBranchListForm form;
    form.connection = &pc.connection;
    form.show();
    ASSERT_EQ(form.grid->rowCount(), 2);
    ModalScript script(20000);
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        EXPECT_EQ(d.fPosSetup->currentText(), "A");
        typeText(*d.name, "灣仔");
        pressKey(dialog, Qt::Key_F4);
    });
    form.insertAction->execute();
    ASSERT_TRUE(script.finished());
    const int row = rowWith(*form.grid, 2, "灣仔");
    ASSERT_NE(row, 0) << f.platform.messages.join("/").toStdString();
    const int4 wanchai = form.rowOid(row);

    // Renamed to a name in use: refused, and shown again with the layout the user chose.
    form.grid->setRow(row);
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        d.fPosSetup->setItemIndex(d.fPosSetup->findText("B"));
        d.name->setText("中環");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        TBranchForm& d = as<TBranchForm>(dialog);
        EXPECT_EQ(d.fPosSetup->currentText(), "B");
        EXPECT_EQ(d.fPosSetup->count(), 2);
        d.name->setText("灣仔");
        pressKey(dialog, Qt::Key_F4);
    });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages, QStringList{"不能更改."});
    auto branch = fetchRecord<Branch>(pc.connection, "Branch", wanchai, readBranch);
    ASSERT_TRUE(branch);
    EXPECT_EQ((int4)(*branch)->fPosSetup.getOid(), layoutB);

    // 中環 is the teller's branch: kept.
    f.platform.messages.clear();
    form.grid->setRow(rowWith(*form.grid, 2, "中環"));
    form.deleteButton->click();
    EXPECT_EQ(f.platform.messages, QStringList{"无法删除 '中環"});
    form.grid->setRow(rowWith(*form.grid, 2, "灣仔"));
    form.deleteButton->click();
    EXPECT_EQ(form.grid->rowCount(), 2);
    form.hide();
}
