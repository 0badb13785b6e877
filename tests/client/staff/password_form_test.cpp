// The password dialog and the password change against the scripted fake server.
#include "client/staff/password_form.h"

#include "support/admin_fixture.h"
#include "ui/controls.h"
#include "ui/support/modal.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

// A complete Employee record written with `writeEmployee`. The default version of 3 is what the
// change test expects to be sent back.
std::string employeeReply(const char* password, int1 version = 3) {
    Employee e;
    e.id = "T1";
    e.name = "T";
    e.password = password;
    e.permission = 3;
    e.version = version;
    return recordReply(e, writeEmployee);
}

// The edits are found by object name, so this works on the plain QWidget that ModalScript passes
// in, as well as on a form.
void fill(QWidget& dialog, const char* old, const char* fresh, const char* verify) {
    typeText(*dialog.findChild<ui::Edit*>("oldPassword"), old);
    typeText(*dialog.findChild<ui::Edit*>("newPassword"), fresh);
    typeText(*dialog.findChild<ui::Edit*>("verifyPassword"), verify);
}

}  // namespace

TEST(PasswordForm, ItsMessagesAndWhatItReturns) {
    testing_desk::DeskPlatform platform;
    struct Case {
        const char* current;
        const char* old;
        const char* fresh;
        const char* verify;
        const char* message;   // "" when the dialog closes with OK
    };
    // The old password is compared in capitals, so "old" matches "OLD", and the new one is kept in
    // capitals, so each accepted case ends with "NEW". With no current password, the old field is
    // hidden and not checked.
    const Case cases[] = {
        {"OLD", "old", "new", "new", ""},           // typed in small letters, compared in capitals
        {"", "", "new", "new", ""},                 // no password yet: no old one asked
        {"", "", "new", "neW2", "两个新密码不相同."},
        {"OLD", "old", "new", "newer", "两个新密码不相同."},
        {"OLD", "olD1", "new", "new", "旧密码错误."},
        {"OLD", "", "new", "new", "旧密码错误."},
    };
    for (const Case& c : cases) {
        platform.messages.clear();
        TPasswordForm form;
        form.currentPassword = c.current;
        form.show();
        // The old field and its label are hidden exactly when the current password is empty.
        EXPECT_EQ(form.oldPassword->isHidden(), *c.current == 0) << c.fresh;
        EXPECT_EQ(form.oldLabel->isHidden(), *c.current == 0);
        EXPECT_EQ(form.newPassword->echoMode(), QLineEdit::Password);
        fill(form, c.old, c.fresh, c.verify);
        // Return in the verify field submits, and the checks run in the order the cases show.
        pressKeyOn(*form.verifyPassword, Qt::Key_Return);
        if (*c.message == 0) {
            EXPECT_EQ(form.result(), ui::mrOk) << c.verify;
            EXPECT_EQ(form.currentPassword, "NEW");
            EXPECT_TRUE(platform.messages.isEmpty());
        } else {
            // On any message the dialog stays open, and `currentPassword` keeps its earlier value.
            EXPECT_EQ(form.result(), 0) << "the dialog stays";
            EXPECT_EQ(platform.messages, QStringList{c.message});
            EXPECT_EQ(form.currentPassword, c.current);
        }
        form.hide();
    }
    // Enter moves on from field to field.
    TPasswordForm form;
    form.currentPassword = "OLD";
    form.show();
    form.activateWindow();
    form.oldPassword->setFocus();
    // Return in the old and new fields only moves the focus on. The dialog does not close until
    // the verify field is reached.
    pressKeyOn(*form.oldPassword, Qt::Key_Return);
    pressKeyOn(*form.newPassword, Qt::Key_Return);
    EXPECT_EQ(form.result(), 0);
}

TEST(PasswordChange, OnlyARecordReadWholeIsChanged) {
    struct Case {
        const char* what;
        std::string getReply;
        std::string updateReply;   // "" when no update may go
        const char* typed;
        const char* message;       // "" for none
        bool changed;
    };
    // A change reads the employee first and writes back only after a complete read with status
    // replyOk. Blank new text sends no update and shows no message. A status of 0, a refusal or a
    // reply cut to ten bytes each show the failure message without a dialog.
    const Case cases[] = {
        {"changed", employeeReply("OLD"), int32Bytes(replyOk), "new", "密码已成功更改.", true},
        {"changed meanwhile", employeeReply("OLD"), int32Bytes(replyVersionMismatch), "new",
         "密码无法更改.", false},
        {"blank", employeeReply("OLD"), "", "  ", "", false},
        {"get refused", int32Bytes(replyFailed), "", nullptr, "密码无法更改.", false},
        // Any status but replyOk is no record to read.
        {"get not found", int32Bytes(0), "", nullptr, "密码无法更改.", false},
        {"get cut short", employeeReply("OLD").substr(0, 10), "", nullptr, "密码无法更改.", false},
    };
    for (const Case& k : cases) {
        Counter c;
        c.server.answer(cmdGet, "Employee", Answer::reply(k.getReply));
        if (!k.updateReply.empty()) c.server.answer(cmdUpdate, "Employee", Answer::reply(k.updateReply));
        ModalScript script(k.typed != nullptr ? 5000 : 1000);
        if (k.typed != nullptr) {
            script.then([&](QWidget& dialog) {
                fill(dialog, "old", k.typed, k.typed);
                dialog.findChild<ui::Button*>("okButton")->click();
            });
        }
        // Returns the new password in capitals on success. On every failure it returns an empty
        // optional.
        std::optional<std::string> password = changePassword(nullptr, c.connection, 7);
        EXPECT_EQ(password.has_value(), k.changed) << k.what;
        EXPECT_EQ(c.platform.messages, *k.message ? QStringList{k.message} : QStringList()) << k.what;
        // Only the get is sent unless an update is expected, so a failed read never leads to a
        // write.
        EXPECT_EQ(c.sent(), k.updateReply.empty() ? 1u : 2u) << k.what;
        if (!k.updateReply.empty()) {
            // Offset 4 skips the oid. Bytes 9 to 12 follow "Employee" and its NUL and must hold
            // the oid passed in, 7.
            Owned<Employee> sent = sentRecord(c.last(), 4, readEmployee);
            EXPECT_STREQ(sent->password, "NEW");
            EXPECT_EQ(sent->version, 3) << "the version that was read";
            EXPECT_EQ(c.last().payload.substr(9, 4), int32Bytes(7));
        }
        if (k.changed) {
            EXPECT_EQ(*password, "NEW");
        }
    }
}
