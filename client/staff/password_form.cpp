/*
 * Changes the logged-in employee's password: the dialog checks its fields locally and leaves the
 * accepted password in currentPassword. changePassword fetches the employee record and seeds the
 * dialog with the stored password. After OK, it sends the whole record back with the new password
 * in wire form. The dialog itself never calls the server.
 */
#include "client/staff/password_form.h"

#include "client/session/field_values.h"
#include "ui/controls.h"
#include "ui/dialogs.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>

namespace {

const QString failedText = QStringLiteral("密码无法更改.");

bool isEnter(const QKeyEvent& event) {
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

}  // namespace

TPasswordForm::TPasswordForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("PasswordForm");
    setWindowTitle(QStringLiteral("更改密码"));
    buildControls();
    resize(444, 268);
    setPosition(Position::ScreenCenter);
}

void TPasswordForm::buildControls() {
    auto* layout = new QGridLayout(this);
    auto edit = [&](const char* objectName, int row) {
        auto* control = new ui::Edit(this);
        control->setObjectName(objectName);
        // Input is forced to capitals and masked, so the comparisons below see upper-case text.
        control->setUpperCase(true);
        control->setPassword(true);
        layout->addWidget(control, row, 1, 1, 2);
        return control;
    };
    oldLabel = new QLabel(QStringLiteral("旧密码:"), this);
    layout->addWidget(oldLabel, 0, 0, Qt::AlignRight);
    oldPassword = edit("oldPassword", 0);
    layout->addWidget(new QLabel(QStringLiteral("新密码:"), this), 1, 0, Qt::AlignRight);
    newPassword = edit("newPassword", 1);
    layout->addWidget(new QLabel(QStringLiteral("确认新密码:"), this), 2, 0, Qt::AlignRight);
    verifyPassword = edit("verifyPassword", 2);
    oldPassword->onKeyDown = [this](QKeyEvent& event) { return oldPasswordKeyPress(event); };
    // The new password shares the old field's handler: since the focus is not in oldPassword,
    // Enter moves on to verifyPassword, so Enter walks old, new, verify, and Enter in verify
    // submits.
    newPassword->onKeyDown = [this](QKeyEvent& event) { return oldPasswordKeyPress(event); };
    verifyPassword->onKeyDown = [this](QKeyEvent& event) { return verifyPasswordKeyDown(event); };

    okButton = new ui::Button(QStringLiteral("确定"), this);
    okButton->setObjectName("okButton");
    okButton->onClick = [this] { okButtonClick(); };
    NoButton = new ui::Button(QStringLiteral("取消"), this);
    NoButton->setObjectName("NoButton");
    NoButton->onClick = [this] { setModalResult(ui::mrCancel); };
    layout->addWidget(okButton, 3, 1);
    layout->addWidget(NoButton, 3, 2);
    layout->setColumnStretch(1, 1);
    layout->setColumnStretch(2, 1);
}

void TPasswordForm::formShow() {
    // Without a stored password, the old field and its label are hidden, and typing starts at the
    // new password.
    bool hasPassword = !currentPassword.isEmpty();
    oldLabel->setVisible(hasPassword);
    oldPassword->setVisible(hasPassword);
    (hasPassword ? oldPassword : newPassword)->setFocus();
}

bool TPasswordForm::oldPasswordKeyPress(QKeyEvent& event) {
    if (!isEnter(event)) return false;
    if (oldPassword->hasFocus()) {
        newPassword->setFocus();
    } else {
        verifyPassword->setFocus();
    }
    return true;
}

bool TPasswordForm::verifyPasswordKeyDown(QKeyEvent& event) {
    if (!isEnter(event)) return false;
    okButtonClick();
    return true;
}

void TPasswordForm::okButtonClick() {
    // The checks run in order: the two new passwords must match, then the old one, then the new
    // one must fit a text field.
    if (newPassword->text() != verifyPassword->text()) {
        ui::messageBox(QStringLiteral("两个新密码不相同."), this);
        return;
    }
    // The comparison is exact, and it is skipped when the account has no password.
    if (!currentPassword.isEmpty() && oldPassword->text() != currentPassword) {
        ui::messageBox(QStringLiteral("旧密码错误."), this);
        return;
    }
    // A password that cannot travel or be stored is refused here, while the user can still
    // change it.
    try {
        (void)textField(QStringLiteral("新密码"), newPassword->text(), maxShortText);
    } catch (const FieldError& e) {
        ui::messageBox(QString::fromUtf8(e.what()), this);
        return;
    }
    // currentPassword is reused to hand the accepted password back to changePassword.
    currentPassword = newPassword->text();
    setModalResult(ui::mrOk);
}

std::optional<std::string> changePassword(QWidget* owner, ServerConnection& connection,
                                          int4 employeeOid) {
    // Only a record that was read whole is changed and sent back.
    std::optional<Owned<Employee>> record =
        fetchRecord<Employee>(connection, "Employee", employeeOid, readEmployee);
    if (!record) {
        ui::messageBox(failedText, owner);
        return std::nullopt;
    }
    std::string password;
    {
        TPasswordForm dialog(owner);
        // The stored password is converted for display, so okButtonClick compares like with like.
        dialog.currentPassword = windowText((*record)->password);
        if (dialog.showModal() != ui::mrOk) return std::nullopt;
        // A blank-only new password counts as no change: nothing is sent, even though the dialog
        // returned OK.
        if (ui::trimBlanks(dialog.currentPassword).isEmpty()) return std::nullopt;
        // The block ends the dialog before the network call; only the wire form of the password is
        // kept.
        password = wireText(dialog.currentPassword);
    }
    (*record)->password = record->keep(password);
    Request update(cmdUpdate, "Employee");
    update.int32(employeeOid);
    // The whole record read earlier is written back, so its other fields return as they were read.
    writeEmployee(**record, update);
    if (statusOf(connection.call(update)) != replyOk) {
        ui::messageBox(failedText, owner);
        return std::nullopt;
    }
    ui::messageBox(QStringLiteral("密码已成功更改."), owner);
    // The caller receives the password in its wire form.
    return password;
}
