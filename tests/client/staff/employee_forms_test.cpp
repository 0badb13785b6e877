// The employee list and dialog against the scripted fake server.
#include "client/staff/employee_forms.h"

#include "support/admin_fixture.h"
#include "ui/controls.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <QListWidget>

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_desk::branchListReply;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

const std::vector<BranchRow> branches = {{11, "Central"}, {12, "North"}};

std::string employeeList(const std::vector<std::array<const char*, 4>>& rows) {
    std::string reply = int32Bytes((int4)rows.size());
    for (const auto& r : rows) {
        reply += int32Bytes(std::stoi(r[0])) + gbk(r[1]) + gbk(r[2]) + gbk(r[3]);
    }
    return reply + gbk("");
}


std::vector<bool> rightsShown(const TEmployeeForm& d) {
    std::vector<bool> checked;
    for (int i = 0; i < d.permission->count(); i++) {
        checked.push_back(d.permission->item(i)->checkState() == Qt::Checked);
    }
    return checked;
}

struct EmployeeCounter : Counter {
    EmployeeCounter() {
        form.connection = &connection;
        server.answer(cmdList, "Employee", Answer::reply(employeeList({{"3", "T1", "Central", "甲"}})));
        form.loadEmployeeList();
        server.answer(cmdList, "Branch",
                      Answer::reply(branchListReply({{11, "01", "Central"}, {12, "02", "North"}})));
        server.answer(cmdList, "Employee",
                      Answer::reply(employeeList({{"3", "T1", "Central", "甲"}, {"4", "T2", "所有", "乙"}})));
        form.show();
    }
    ~EmployeeCounter() { form.hide(); }
    TEmployeeListForm form;
};

}  // namespace

TEST(EmployeeList, TheBranchFilterItemsNameTheirBranches) {
    struct Case {
        int item;
        const char* condition;
        int4 branch;
    };
    // No item yet (the list loads before its filter is filled) and "所有" send no condition.
    const Case cases[] = {{-1, "", 0}, {0, "", 0}, {1, "branch=11", 11}, {2, "branch=12", 12}, {3, "", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(employeeCondition(c.item, branches), c.condition) << c.item;
        EXPECT_EQ(branchOfItem(c.item, branches), c.branch) << c.item;
    }
    EXPECT_EQ(itemOfBranch(12, branches), 2);
    EXPECT_EQ(itemOfBranch(0, branches), 0);
    EXPECT_EQ(itemOfBranch(99, branches), 0) << "a branch no longer listed";
}

TEST(EmployeeList, LoadsByBranchAndAddsAnEmployee) {
    EmployeeCounter c;
    TEmployeeListForm& form = c.form;
    std::vector<testing_desk::RecordedRequest> sent = c.server.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload, std::string("Employee", 9) + gbk(""));
    EXPECT_EQ(sent[2].payload, std::string("Employee", 9) + gbk(""));
    EXPECT_EQ(form.branch->count(), 3);
    EXPECT_EQ(form.branch->currentText(), "所有");
    EXPECT_EQ(form.grid->rowTexts(2), QStringList({"4", "T2", "所有", "乙"}));

    c.server.answer(cmdList, "Employee", Answer::reply(employeeList({})));
    form.branch->setItemIndex(2);
    form.branchChange();
    EXPECT_EQ(c.last().payload, std::string("Employee", 9) + gbk("branch=12"));

    c.server.answer(cmdInsert, "Employee", Answer::reply(int32Bytes(replyFailed)));
    c.server.answer(cmdInsert, "Employee", Answer::reply(int32Bytes(9)));
    c.server.answer(cmdList, "Employee", Answer::reply(employeeList({{"9", "TELLER1", "North", "櫃員"}})));
    size_t before = c.sent();
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TEmployeeForm& d = as<TEmployeeForm>(dialog);
        EXPECT_EQ(rightsShown(d), std::vector<bool>(10, true));
        EXPECT_EQ(d.hdsn->text(), "0");
        EXPECT_EQ(d.branch->currentText(), "所有");
        EXPECT_EQ(d.password->echoMode(), QLineEdit::Password);
        pressKey(dialog, Qt::Key_F4);   // no identifier
        typeText(*d.id, "teller1");
        pressKey(dialog, Qt::Key_F4);   // no name
        typeText(*d.name, "櫃員");
        typeText(*d.password, "pw");
        for (int i = 2; i < 10; i++) d.permission->item(i)->setCheckState(Qt::Unchecked);
        d.branch->setItemIndex(2);
        d.hdsn->setText("12x");
        pressKey(dialog, Qt::Key_F4);
    });
    // Not a whole number: the dialog again as typed, and nothing went.
    script.then([&](QWidget& dialog) {
        TEmployeeForm& d = as<TEmployeeForm>(dialog);
        EXPECT_EQ(c.sent(), before);
        EXPECT_EQ(d.hdsn->text(), "12X");
        d.hdsn->setText("0");
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) {
        EXPECT_EQ(as<TEmployeeForm>(dialog).id->text(), "TELLER1") << "kept after the refusal";
        pressKey(dialog, Qt::Key_F4);
    });
    pressKeyOn(*form.grid, Qt::Key_F2);
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(c.platform.messages, QStringList({"请输入编号", "请输入名称",
                                                "硬碟編號: '12X' 不是有效的整数.", "编号已存在."}));
    sent = c.server.requests();
    Owned<Employee> added = sentRecord(sent[sent.size() - 2], 0, readEmployee);
    EXPECT_STREQ(added->id, "TELLER1");
    EXPECT_STREQ(added->password, "PW");
    EXPECT_EQ(added->permission, 3);
    EXPECT_EQ(added->branch.getOid(), 12u);
    EXPECT_EQ(added->hdsn, 0);
    EXPECT_EQ(form.grid->rowTexts(1), QStringList({"9", "TELLER1", "North", "櫃員"}));
}

TEST(EmployeeList, AChangeKeepsTheNamedRightsAndShowsTheRow) {
    EmployeeCounter c;
    TEmployeeListForm& form = c.form;
    std::string id = "T1", name = toGbk("甲");
    Employee admin;
    admin.id = id.c_str();
    admin.name = name.c_str();
    admin.password = "SECRET";
    admin.permission = 0x1FFFF;
    admin.branch = dbReference<Branch>(12);
    admin.version = 5;
    admin.hdsn = 77;
    form.grid->setRow(1);
    c.server.answer(cmdGet, "Employee", Answer::reply(recordReply(admin, writeEmployee)));
    c.server.answer(cmdUpdate, "Employee", Answer::reply(int32Bytes(replyFailed)));
    c.server.answer(cmdUpdate, "Employee", Answer::reply(int32Bytes(replyOk)));
    ModalScript script;
    script.then([&](QWidget& dialog) {
        TEmployeeForm& d = as<TEmployeeForm>(dialog);
        EXPECT_EQ(d.branch->currentText(), "North");
        EXPECT_EQ(d.hdsn->text(), "77");
        EXPECT_EQ(rightsShown(d), std::vector<bool>(10, true));
        d.branch->setItemIndex(0);
        pressKey(dialog, Qt::Key_F4);
    });
    script.then([&](QWidget& dialog) { pressKey(dialog, Qt::Key_F4); });
    form.updateAction->execute();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(c.platform.messages, QStringList{"不能更改."});
    Owned<Employee> sent = sentRecord(c.last(), 4, readEmployee);
    EXPECT_EQ(sent->permission, 0x3FF) << "bits 10 to 16 are not shown and not kept";
    EXPECT_TRUE(sent->branch.isNull());
    EXPECT_EQ(sent->version, 5);
    EXPECT_STREQ(sent->password, "SECRET");
    EXPECT_EQ(form.grid->rowTexts(1), QStringList({"3", "T1", "所有", "甲"}));

    // Changed meanwhile; a refused delete names the identifier.
    c.platform.messages.clear();
    c.server.answer(cmdGet, "Employee", Answer::reply(recordReply(admin, writeEmployee)));
    c.server.answer(cmdUpdate, "Employee", Answer::reply(int32Bytes(replyVersionMismatch)));
    script.then([&](QWidget& dialog) { pressKey(dialog, Qt::Key_F4); });
    form.updateAction->execute();
    c.server.answer(cmdDelete, "Employee", Answer::reply(int32Bytes(replyFailed)));
    form.deleteButton->click();
    EXPECT_EQ(c.platform.questions, QStringList{"删除资料编号 'T1' 吗?"});
    EXPECT_EQ(c.platform.messages,
              QStringList({"版本错误, 这资料已被其他用户更改了.", keptEmployeeText("T1")}));
}

TEST(EmployeeList, APickerReturnsTheOidAndName) {
    Counter c;
    c.server.answer(cmdList, "Employee", Answer::reply(employeeList({{"3", "T1", "Central", "甲"}})));
    c.server.answer(cmdList, "Branch", Answer::reply(branchListReply({{11, "01", "Central"}})));
    c.server.answer(cmdList, "Employee", Answer::reply(employeeList({{"3", "T1", "Central", "甲"}})));
    ModalScript script;
    script.then([](QWidget& dialog) {
        auto* grid = dialog.findChild<ui::StringGrid*>("grid");
        EXPECT_TRUE(dialog.findChild<QWidget*>("actionPanel")->isHidden());
        grid->setRow(1);
        pressKeyOn(*grid, Qt::Key_Return);
    });
    int4 oid = 0;
    QString name;
    ASSERT_TRUE(pickEmployee(nullptr, &c.connection, oid, name));
    EXPECT_EQ(oid, 3);
    EXPECT_EQ(name, "甲");
}
