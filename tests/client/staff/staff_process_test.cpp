// The employee, message and password windows against the real KestoServer: what they send
// is what the server takes, refuses and sends back, with two counter PCs where two
// employees meet, and each window (the branch list too) driven by an employee that holds
// only the right that opens it.
#include "client/branches/branch_forms.h"
#include "client/session/session.h"
#include "client/staff/employee_forms.h"
#include "client/staff/empmsg_forms.h"
#include "client/staff/password_form.h"

#include "support/admin_fixture.h"
#include "support/admin_process.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <QListWidget>
#include <QTextCursor>
#include <QThread>

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_desk::RealServer;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

// An employee stored directly, as another administrator's client would.
int4 addEmployee(ServerConnection& connection, const char* id, const char* password,
                 int4 permission, int4 branch) {
    // Inserts with the admin's connection, without going through any window. `statusOf` gives the
    // new oid on success, which is why callers check that it is `>= 0`, and a branch of 0 is
    // passed where none is needed.
    Employee e;
    e.id = id;
    e.name = id;
    e.password = password;
    e.permission = permission;
    e.branch = dbReference<Branch>((oid_t)branch);
    Request insert(cmdInsert, "Employee");
    writeEmployee(e, insert);
    return statusOf(connection.call(insert));
}

// An empty optional means the record could not be fetched, so callers check it before
// dereferencing.
std::optional<Owned<Employee>> employee(ServerConnection& connection, int4 oid) {
    return fetchRecord<Employee>(connection, "Employee", oid, readEmployee);
}

// Until `id` is gone from the logged-in employees, once the server has seen its logout.
void waitUntilLoggedOut(ServerConnection& connection, const QString& id) {
    // The list's online grid shows the employees who are logged in. The list is loaded up to 100
    // times, 50 ms apart, and the loop stops as soon as `rowWith` finds no row for `id`. After
    // about five seconds the loop ends quietly, and the caller's later checks show whether the
    // logout happened.
    TEmpMsgListForm messages;
    messages.connection = &connection;
    for (int i = 0; i < 100; i++) {
        messages.loadEmpMsgList();
        if (rowWith(*messages.online, 1, id) == 0) break;
        QThread::msleep(50);
    }
}

// Every right is unticked first, so only the listed indexes stay ticked. The indexes are the right
// numbers, used as positions in the permission list.
void keepOnly(TEmployeeForm& d, std::initializer_list<int> rights) {
    for (int i = 0; i < d.permission->count(); i++) d.permission->item(i)->setCheckState(Qt::Unchecked);
    for (int i : rights) d.permission->item(i)->setCheckState(Qt::Checked);
}

}  // namespace

TEST(EmployeeWindowProcess, AddsATellerAndTheSecondOfTwoChangesGetsTheVersionMessage) {
    ProcessFixture f;
    // The administrator here logs in with the server's teller account.
    Pc admin(f.server, RealServer::tellerId, RealServer::tellerPassword);
    const int4 central = branchOid(admin.connection, "中環");
    ASSERT_NE(central, 0);
    TEmployeeListForm form;
    form.connection = &admin.connection;
    form.show();
    ModalScript script(20000);
    script.then([&](QWidget& dialog) {
        TEmployeeForm& d = as<TEmployeeForm>(dialog);
        typeText(*d.id, "teller1");
        typeText(*d.password, "pw1");
        typeText(*d.name, "櫃員一");
        keepOnly(d, {rightLogin, rightExchange});
        // Branch item 1 is the first real branch, the one the stored record is checked against.
        d.branch->setItemIndex(1);
        pressKey(dialog, Qt::Key_F4);
    });
    form.insertAction->execute();
    ASSERT_TRUE(script.finished());
    ASSERT_TRUE(f.platform.messages.isEmpty()) << f.platform.messages.join("/").toStdString();
    // Ids are stored in capitals, so the grid is searched for "TELLER1" although "teller1" was
    // typed.
    int row = rowWith(*form.grid, 1, "TELLER1");
    ASSERT_NE(row, 0);
    EXPECT_EQ(form.grid->rowTexts(row).mid(1), QStringList({"TELLER1", "中環", "櫃員一"}));
    const int4 teller1 = form.rowOid(row);
    std::optional<Owned<Employee>> stored = employee(admin.connection, teller1);
    ASSERT_TRUE(stored);
    // Ticking only the login and exchange rights stores a permission of 3, and the typed password
    // is stored as "PW1".
    EXPECT_EQ((*stored)->permission, 3);
    EXPECT_EQ((int4)(*stored)->branch.getOid(), central);
    EXPECT_EQ((*stored)->hdsn, 0);
    EXPECT_STREQ((*stored)->password, "PW1");

    // Another administrator changes the record while this one has it open.
    Pc other(f.server, adminId, defaultAdminPassword);
    // `act` is called on the administrator's Pc again, because the second Pc was created after it,
    // and before its windows are driven.
    admin.act();
    form.grid->setRow(row);
    // While the administrator's dialog is open, the other connection saves the record with the
    // version both of them read. The administrator's later save therefore carries a version that
    // is out of date and gets the version message, and the stored name stays as it was.
    script.then([&](QWidget& dialog) {
        std::optional<Owned<Employee>> theirs = employee(other.connection, teller1);
        ASSERT_TRUE(theirs);
        (*theirs)->telephone = "123";
        Request update(cmdUpdate, "Employee");
        update.int32(teller1);
        writeEmployee(**theirs, update);
        EXPECT_EQ(statusOf(other.connection.call(update)), replyOk);
        typeText(*as<TEmployeeForm>(dialog).name, "X");
        pressKey(dialog, Qt::Key_F4);
    });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages, QStringList{"版本错误, 这资料已被其他用户更改了."});
    EXPECT_STREQ(employee(admin.connection, teller1).value()->name, toGbk("櫃員一").c_str());

    // One's own account is not deleted.
    f.platform.messages.clear();
    // Deleting the account one is logged in with is refused with the kept-employee text, which
    // names that account.
    form.grid->setRow(rowWith(*form.grid, 1, RealServer::tellerId));
    form.deleteButton->click();
    EXPECT_EQ(f.platform.messages, QStringList{keptEmployeeText("TELLER")});
    form.hide();
}

// The server keeps someone who may manage employees, and the account of anyone logged in.
TEST(EmployeeWindowProcess, TheLastManagerAndALoggedInEmployeeAreKept) {
    ProcessFixture f;
    Pc admin(f.server, RealServer::tellerId, RealServer::tellerPassword);
    // TELLER1 has only the login right. The teller's own account is then the only one besides
    // ADMIN that holds the employee right.
    ASSERT_GE(addEmployee(admin.connection, "TELLER1", "PW1", rightBits[rightLogin], 0), 0);
    TEmployeeListForm form;
    form.connection = &admin.connection;
    form.show();
    ModalScript script(20000);
    auto withoutEmployeeRight = [](QWidget& dialog) {
        as<TEmployeeForm>(dialog).permission->item(rightEmployee)->setCheckState(Qt::Unchecked);
        pressKey(dialog, Qt::Key_F4);
    };
    // ADMIN gives it up while the teller holds it; then the teller, the last one, may not.
    form.grid->setRow(rowWith(*form.grid, 1, adminId));
    // Taking the right from ADMIN is accepted because the teller still holds it. Taking it from
    // the teller then fails, so the dialog reopens and Escape closes it.
    script.then(withoutEmployeeRight);
    form.updateAction->execute();
    ASSERT_TRUE(f.platform.messages.isEmpty());
    form.grid->setRow(rowWith(*form.grid, 1, RealServer::tellerId));
    script.then(withoutEmployeeRight);
    script.then([](QWidget& dialog) { pressKey(dialog, Qt::Key_Escape); });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages, QStringList{"不能更改."});
    // The refused change leaves the teller's stored permission with the employee right.
    EXPECT_TRUE(hasRight(employee(admin.connection, admin.oid).value()->permission, rightEmployee));

    // TELLER1 is kept while logged in, and deleted once it has left.
    f.platform.messages.clear();
    // Logging TELLER1 in makes it one of the logged-in employees, whose accounts the server keeps.
    auto teller1 = std::make_unique<Pc>(f.server, "TELLER1", "PW1");
    admin.act();
    form.grid->setRow(rowWith(*form.grid, 1, "TELLER1"));
    form.deleteButton->click();
    EXPECT_EQ(f.platform.messages, QStringList{keptEmployeeText("TELLER1")});
    // The logout is sent and the Pc destroyed. The wait then makes sure the server has handled the
    // logout before the delete is tried again.
    teller1->connection.send(logoutRequest());
    teller1.reset();
    waitUntilLoggedOut(admin.connection, "TELLER1");
    form.grid->setRow(rowWith(*form.grid, 1, "TELLER1"));
    form.deleteButton->click();
    EXPECT_EQ(rowWith(*form.grid, 1, "TELLER1"), 0);
    // The only message is the earlier refusal, so the second delete went through without one.
    EXPECT_EQ(f.platform.messages.size(), 1);
    form.hide();
}

// An employee who has worked is named by records and kept: the refusal says so and how
// the account is closed instead, and unticking "登入系統" does close it.
TEST(EmployeeWindowProcess, AnEmployeeThatRecordsNameIsKeptAndLosesItsLoginInstead) {
    ProcessFixture f;
    Pc admin(f.server, RealServer::tellerId, RealServer::tellerPassword);
    // A message written by TELLER1 names it as sender, and that record keeps the account from
    // being deleted.
    const int4 teller1 = addEmployee(admin.connection, "TELLER1", "PW1", rightBits[rightLogin], 0);
    ASSERT_GE(teller1, 0);
    {
        Pc b(f.server, "TELLER1", "PW1");
        EmpMsg hello;
        hello.message = "hello";
        hello.from = dbReference<Employee>((oid_t)teller1);
        Request insert(cmdInsert, "EmpMsg");
        writeEmpMsg(hello, insert);
        ASSERT_GE(statusOf(b.connection.call(insert)), 0);
        // TELLER1 logs out before the block ends, so that only the message keeps the account, not
        // a login.
        b.connection.send(logoutRequest());
    }
    admin.act();
    waitUntilLoggedOut(admin.connection, "TELLER1");
    TEmployeeListForm form;
    form.connection = &admin.connection;
    form.show();
    form.grid->setRow(rowWith(*form.grid, 1, "TELLER1"));
    form.deleteButton->click();
    EXPECT_EQ(f.platform.messages, QStringList{keptEmployeeText("TELLER1")});
    ASSERT_NE(rowWith(*form.grid, 1, "TELLER1"), 0);

    form.grid->setRow(rowWith(*form.grid, 1, "TELLER1"));
    ModalScript script(20000);
    script.then([](QWidget& dialog) {
        // Unticking the login right is the way to close the account. The save succeeds without a
        // new message, and a later login is refused.
        as<TEmployeeForm>(dialog).permission->item(rightLogin)->setCheckState(Qt::Unchecked);
        pressKey(dialog, Qt::Key_F4);
    });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages.size(), 1);
    ServerConnection again;
    EXPECT_EQ(logIn(again, f.server.address(), 0, "TELLER1", "PW1").outcome, LoginResult::refused);
    form.hide();
}

// What the server would refuse for its size, and text that GBK cannot hold, is named
// before anything is sent, in place of a refusal that names another cause ("编号已存在.",
// "无法加入."); a text at the cap is stored.
TEST(EmployeeWindowProcess, TooLongAndUnstorableTextsAreNamedBeforeTheyAreSent) {
    ProcessFixture f;
    Pc admin(f.server, RealServer::tellerId, RealServer::tellerPassword);
    TEmployeeListForm form;
    form.connection = &admin.connection;
    form.show();
    // 512 two-byte characters make exactly the 1024-byte cap. One more "x" makes 1025, which the
    // first message names.
    const QString fits(512, QChar(0x6AC3));   // 櫃: two bytes in GBK
    ModalScript script(20000);
    script.then([&](QWidget& dialog) {
        TEmployeeForm& d = as<TEmployeeForm>(dialog);
        typeText(*d.id, "long1");
        d.name->setText(fits + "x");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        // This character cannot be written in GBK, so it is named with its code point before
        // anything is sent.
        as<TEmployeeForm>(dialog).name->setText(QString::fromUtf8("Kim \xED\x95\x9C"));   // 한
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        // The text exactly at the cap is accepted and stored, and it appears in the name column.
        as<TEmployeeForm>(dialog).name->setText(fits);
        pressKey(dialog, Qt::Key_F4);
    });
    form.insertAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages,
              QStringList({"員工名稱: 太长, 最多可以储存 1024 字节 (一个中文字占 2 字节), 现在有 1025 字节.",
                           "員工名稱: 不能储存字符 '한' (U+D55C): 系统的字集 (GBK) 没有这个字."}));
    EXPECT_NE(rowWith(*form.grid, 3, fits), 0);
    form.hide();

    // A message of 64 KiB is stored, one byte more is named.
    f.platform.messages.clear();
    TEmpMsgListForm list;
    list.connection = &admin.connection;
    list.show();
    const int before = list.grid->rowCount();
    script.then([](QWidget& dialog) {
        as<TEmpMsgForm>(dialog).message->setText(QString(64 * 1024 + 1, 'm'));
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        d.message->setText(d.message->text().mid(1));
        pressKey(dialog, Qt::Key_F4);
    });
    list.insertAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(f.platform.messages,
              QStringList{"信息: 太长, 最多可以储存 65536 字节 (一个中文字占 2 字节), 现在有 65537 字节."});
    // Only the second save adds a row, so the grid grows by exactly one.
    EXPECT_EQ(list.grid->rowCount(), before + 1);
    list.hide();
}

// Two counter PCs: the teller writes to everyone and to TELLER1, who counts, reads and
// answers them; each edits only their own.
TEST(MessagesProcess, TwoEmployeesWriteReadAnswerAndEdit) {
    ProcessFixture f;
    Pc a(f.server, RealServer::tellerId, RealServer::tellerPassword);
    const int4 central = branchOid(a.connection, "中環");
    const int4 teller1 = addEmployee(a.connection, "TELLER1", "PW1", rightBits[rightLogin] | rightBits[rightExchange], central);
    ASSERT_GE(teller1, 0);
    Pc b(f.server, "TELLER1", "PW1");
    a.act();
    // TELLER1 has nothing new before anything is sent.
    EXPECT_EQ(checkMessages(b.connection, b.oid).count, 0);
    // Messages count as new when dated after the reader's last look, to the second.
    auto nextSecond = [] { QThread::msleep(1100); };
    // Messages count as new only when they are dated after the reader's last look, to the second,
    // so a pause of more than a second separates the two.
    nextSecond();

    // The range is widened to a day on each side of now, so that the messages written in this test
    // fall inside it.
    auto widen = [](TEmpMsgListForm& list) {
        QDateTime now = QDateTime::currentDateTime();
        list.fromDate->setDateTime(now.addDays(-1));
        list.toDate->setDateTime(now.addDays(1));
    };
    {
        TEmpMsgListForm list;
        list.connection = &a.connection;
        widen(list);
        list.loadEmpMsgList();
        // The header row plus TELLER1 gives 2, because the teller reading the list is not shown.
        EXPECT_EQ(list.online->rowCount(), 2) << "TELLER1 is online, the reader is not listed";
        ModalScript script(20000);
        script.then([](QWidget& dialog) {
            typeText(*as<TEmpMsgForm>(dialog).message, "to all");
            pressKey(dialog, Qt::Key_F4);
        });
        list.insertAction->execute();
        // To TELLER1, chosen in the employee picker.
        script.then([](QWidget& dialog) {
            // The search button opens an employee picker as a nested modal window. Return on its
            // grid takes the chosen row as the addressee.
            TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
            ModalScript picker(20000);
            picker.then([](QWidget& employees) {
                auto* grid = employees.findChild<ui::StringGrid*>("grid");
                grid->setRow(rowWith(*grid, 1, "TELLER1"));
                pressKeyOn(*grid, Qt::Key_Return);
            });
            d.searchButton->click();
            EXPECT_EQ(d.to->text(), "TELLER1");
            typeText(*d.message, "to you");
            pressKey(dialog, Qt::Key_F4);
        });
        list.insertAction->execute();
        ASSERT_TRUE(script.finished());
        // The message to TELLER1 was written last and takes row 1, under the header.
        EXPECT_EQ(list.grid->rowTexts(1).mid(2), QStringList({"Teller", "TELLER1", "to you"}));
    }
    EXPECT_EQ(checkMessages(b.connection, b.oid).count, 2);

    b.act();
    TEmpMsgListForm list;
    list.connection = &b.connection;
    widen(list);
    list.loadEmpMsgList();
    // Loading the list counts as TELLER1's look, so the count of new messages drops from 2 to 0.
    EXPECT_EQ(checkMessages(b.connection, b.oid).count, 0) << "listing sees them";
    ASSERT_EQ(list.grid->rowCount(), 3);
    // This pause dates the answer after the teller's own listing, so the teller gets it as new.
    nextSecond();
    const int toAll = rowWith(*list.grid, 4, "to all");
    ASSERT_NE(toAll, 0);
    EXPECT_EQ(list.grid->cell(3, toAll), "所有");
    list.grid->setRow(toAll);
    ModalScript script(20000);
    script.then([](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        EXPECT_TRUE(d.saveButton->isHidden());
        d.replyButton->click();
    });
    script.then([](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        // The answer is addressed to the sender of the message to everyone, the teller, whose name
        // is "Teller".
        EXPECT_EQ(d.to->text(), "Teller");
        typeText(*d.message, "thanks");
        pressKey(dialog, Qt::Key_F4);
    });
    list.gridDblClick();
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(f.platform.messages.isEmpty()) << f.platform.messages.join("/").toStdString();
    EXPECT_EQ(checkMessages(a.connection, a.oid).count, 1);

    // TELLER1 may not delete the teller's message.
    list.grid->setRow(rowWith(*list.grid, 4, "to all"));
    // TELLER1 did not write the message to everyone, so the server refuses the delete.
    list.deleteButton->click();
    EXPECT_EQ(f.platform.messages, QStringList{"无法删除给予 '所有' 的信息"});
    // Its own: what it sent and what came to it by name, not the message to everyone.
    list.ownMsg->click();
    // The own view holds the message sent to TELLER1 by name and its answer, under the header, and
    // leaves out the message to everyone.
    ASSERT_EQ(list.grid->rowCount(), 3);
    EXPECT_EQ(rowWith(*list.grid, 4, "to all"), 0);

    // The teller sees the answer, addressed to it with the header lines, and edits its own.
    a.act();
    TEmpMsgListForm mine;
    mine.connection = &a.connection;
    widen(mine);
    mine.loadEmpMsgList();
    // The teller sees both of its messages and the answer, under the header.
    ASSERT_EQ(mine.grid->rowCount(), 4);
    const int answer = rowWith(*mine.grid, 2, "TELLER1");
    ASSERT_NE(answer, 0);
    EXPECT_EQ(mine.grid->cell(4, answer), "thanks");
    mine.grid->setRow(rowWith(*mine.grid, 4, "to you"));
    script.then([](QWidget& dialog) {
        TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
        d.message->setText("to you, changed");
        pressKey(dialog, Qt::Key_F4);
    });
    mine.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(rowWith(*mine.grid, 4, "to you, changed") != 0, true);
    // The earlier refusal is the only message, so the edit of the teller's own message went
    // through.
    EXPECT_EQ(f.platform.messages.size(), 1);
}

// The password of TELLER1 (who may only log in) changed through its dialog; the next login
// takes the new one only.
TEST(PasswordProcess, ChangedThenLoggedInWithTheNewOne) {
    ProcessFixture f;
    Pc a(f.server, RealServer::tellerId, RealServer::tellerPassword);
    ASSERT_GE(addEmployee(a.connection, "TELLER1", "PW1", rightBits[rightLogin], 0), 0);
    // TELLER1 has only the login right and changes its own password through `changePassword`.
    Pc b(f.server, "TELLER1", "PW1");
    ModalScript script(20000);
    script.then([](QWidget& dialog) {
        typeText(*dialog.findChild<ui::Edit*>("oldPassword"), "pw1");
        typeText(*dialog.findChild<ui::Edit*>("newPassword"), "pw2");
        typeText(*dialog.findChild<ui::Edit*>("verifyPassword"), "pw2");
        dialog.findChild<ui::Button*>("okButton")->click();
    });
    // The new password comes back in capitals, "PW2".
    EXPECT_EQ(changePassword(nullptr, b.connection, b.oid), std::optional<std::string>("PW2"));
    EXPECT_EQ(f.platform.messages, QStringList{"密码已成功更改."});
    // The server serves two connections at a time: the teller's makes room.
    a.connection.drop();
    ServerConnection again;
    // After the change, only the new password logs in.
    EXPECT_EQ(logIn(again, f.server.address(), 0, "TELLER1", "PW1").outcome, LoginResult::refused);
    EXPECT_EQ(logIn(again, f.server.address(), 0, "TELLER1", "PW2").outcome, LoginResult::accepted);
}

// Each window driven by an employee holding only the right that opens it (and the login):
// every request it sends is served.
TEST(RightsProcess, EachWindowWorksWithTheRightThatOpensIt) {
    // Three employees each hold one right besides login: employee, branch, or login alone. One
    // script feeds the dialogs of all three blocks and is checked once at the end.
    ProcessFixture f;
    Pc admin(f.server, RealServer::tellerId, RealServer::tellerPassword);
    const int4 central = branchOid(admin.connection, "中環");
    const int4 login = rightBits[rightLogin];
    ASSERT_GE(addEmployee(admin.connection, "EMP", "PW", login | rightBits[rightEmployee], central), 0);
    ASSERT_GE(addEmployee(admin.connection, "BRA", "PW", login | rightBits[rightBranch], central), 0);
    ASSERT_GE(addEmployee(admin.connection, "LOG", "PW", login, central), 0);
    ModalScript script(20000);

    {
        Pc pc(f.server, "EMP", "PW");
        TEmployeeListForm form;
        form.connection = &pc.connection;
        form.show();
        // The branch filter lists two entries.
        EXPECT_EQ(form.branch->count(), 2);
        script.then([](QWidget& dialog) {
            TEmployeeForm& d = as<TEmployeeForm>(dialog);
            typeText(*d.id, "new1");
            typeText(*d.name, "New");
            keepOnly(d, {rightLogin});
            pressKey(dialog, Qt::Key_F4);
        });
        form.insertAction->execute();
        form.grid->setRow(rowWith(*form.grid, 1, "NEW1"));
        script.then([](QWidget& dialog) {
            // Typing appends to the name that is shown, so "New" becomes "Newer".
            typeText(*as<TEmployeeForm>(dialog).name, "er");
            pressKey(dialog, Qt::Key_F4);
        });
        form.updateAction->execute();
        EXPECT_NE(rowWith(*form.grid, 3, "Newer"), 0);
        form.grid->setRow(rowWith(*form.grid, 1, "NEW1"));
        form.deleteButton->click();
        EXPECT_EQ(rowWith(*form.grid, 1, "NEW1"), 0);
        form.branch->setItemIndex(1);
        // The branch filter's handler is called directly after the index is changed.
        form.branchChange();
        EXPECT_GE(form.grid->rowCount(), 4);
        form.hide();
    }
    {
        Pc pc(f.server, "BRA", "PW");
        TBranchListForm form;
        form.connection = &pc.connection;
        form.show();
        script.then([](QWidget& dialog) {
            TBranchForm& d = as<TBranchForm>(dialog);
            // The POS setup list has a single entry.
            EXPECT_EQ(d.fPosSetup->count(), 1);
            typeText(*d.name, "North");
            pressKey(dialog, Qt::Key_F4);
        });
        form.insertAction->execute();
        form.grid->setRow(rowWith(*form.grid, 2, "North"));
        script.then([](QWidget& dialog) {
            as<TBranchForm>(dialog).name->setText("Northern");
            pressKey(dialog, Qt::Key_F4);
        });
        form.updateAction->execute();
        form.grid->setRow(rowWith(*form.grid, 2, "Northern"));
        form.deleteButton->click();
        // After the insert, the rename and the delete, the grid is back to the header and one
        // branch.
        EXPECT_EQ(form.grid->rowCount(), 2);
        form.hide();
    }
    {
        Pc pc(f.server, "LOG", "PW");
        TEmpMsgListForm list;
        list.connection = &pc.connection;
        // The login right alone is enough to load the list, write, edit, delete and change a
        // password.
        list.loadEmpMsgList();
        // To the teller, who is online.
        const int teller = rowWith(*list.online, 1, "Teller");
        ASSERT_NE(teller, 0);
        list.online->setRow(teller);
        script.then([](QWidget& dialog) {
            TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
            EXPECT_EQ(d.to->text(), "Teller");
            typeText(*d.message, "hello");
            pressKey(dialog, Qt::Key_F4);
        });
        // A double-click on an online employee opens a dialog already addressed to that employee.
        list.onlineDblClick();
        list.grid->setRow(1);
        script.then([](QWidget& dialog) {
            TEmpMsgForm& d = as<TEmpMsgForm>(dialog);
            // The cursor is moved to the end so that the typed "!" is appended, giving "hello!".
            d.message->moveCursor(QTextCursor::End);
            typeText(*d.message, "!");
            pressKey(dialog, Qt::Key_F4);
        });
        list.updateAction->execute();
        EXPECT_EQ(list.grid->cell(4, 1), "hello!");
        list.grid->setRow(1);
        list.deleteButton->click();
        // After the delete, only the header row is left.
        EXPECT_EQ(list.grid->rowCount(), 1);
        script.then([](QWidget& dialog) {
            typeText(*dialog.findChild<ui::Edit*>("oldPassword"), "pw");
            typeText(*dialog.findChild<ui::Edit*>("newPassword"), "pw3");
            typeText(*dialog.findChild<ui::Edit*>("verifyPassword"), "pw3");
            dialog.findChild<ui::Button*>("okButton")->click();
        });
        EXPECT_TRUE(changePassword(nullptr, pc.connection, pc.oid).has_value());
    }
    ASSERT_TRUE(script.finished());
    // The password change is the only thing in the three blocks that shows a message, so every
    // other request was served.
    EXPECT_EQ(f.platform.messages, QStringList{"密码已成功更改."});
}
