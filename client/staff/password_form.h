// The password change of the logged-in employee: TPasswordForm ("更改密码") asks for the
// old password (when the account has one) and the new one twice; changePassword fetches
// the employee's record, shows the dialog and sends the record back with the new password.
// Passwords are compared exactly and travel in capitals; they are never logged, printed or
// shown in clear.
#pragma once

#include "client/session/server_connection.h"
#include "ui/form.h"

#include <QString>

#include <optional>
#include <string>

class QKeyEvent;
class QLabel;

namespace ui {
class Button;
class Edit;
}  // namespace ui

class TPasswordForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TPasswordForm(QWidget* owner = nullptr);

    QLabel* oldLabel;
    ui::Edit* oldPassword;
    ui::Edit* newPassword;
    ui::Edit* verifyPassword;
    ui::Button* okButton;
    ui::Button* NoButton;

    // Before showing: the account's present password ("" for none). After OK: the new one.
    QString currentPassword;

    void okButtonClick();
    bool oldPasswordKeyPress(QKeyEvent& event);
    bool verifyPasswordKeyDown(QKeyEvent& event);

  protected:
    void formShow() override;

  private:
    void buildControls();
};

// Gets the record of `employeeOid`, shows the dialog over `owner` and stores the new
// password: the new password as it travels (GBK) once the server took it; nothing when the
// dialog was cancelled, the new password was left blank, or the change failed (the user
// is told "密码无法更改.").
std::optional<std::string> changePassword(QWidget* owner, ServerConnection& connection,
                                          int4 employeeOid);
