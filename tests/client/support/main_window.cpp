#include "main_window.h"

#include "client/session/client_globals.h"
#include "client/session/settings_file.h"
#include "ui/support/modal.h"

#include <gtest/gtest.h>

namespace testing_desk {

std::string pollBytes(int4 employee) {
    // The explicit length of 12 keeps the name's terminating NUL. The 16 before it equals those 12
    // bytes plus the 4 bytes of the employee that follow.
    return int32Bytes(cmdGet) + int32Bytes(16) + std::string("EmpMsgCheck\0", 12) + int32Bytes(employee);
}

void startProgramRun() { resetClientGlobals(); }

Desk::Desk() {
    folder.write(clientSettingsFileName,
                 "127.0.0.1\n\n" + std::to_string(server.port()) + "\n0\n0\n\n");
    // Runs before the form is built, so the form never sees branches, a company or an employee
    // left behind by an earlier test.
    startProgramRun();
    form = std::make_unique<TMainForm>();
    form->connection.setConnectRetry(1, 0);
}

Desk::~Desk() { form.reset(); }

void Desk::serveLogin(const Employee& employee, const std::vector<BranchEntry>& branches,
                      const char* company) {
    server.answer(cmdLogin, "", Answer::reply(loginReply(employeeOid, employee, company)));
    server.answer(cmdGet, "Employee", Answer::reply(employeeReply(employee)));
    server.answer(cmdList, "Branch", Answer::reply(branchListReply(branches)));
}

void Desk::startUp(int attempts, bool escape, const char* id, const char* password) {
    testing_ui::ModalScript script;
    // On the login dialog only: a reply slow to come (a loaded machine) puts up the wait
    // for a place in between.
    auto loginDialog = [](QWidget& dialog) { return dialog.inherits("TEmployeeLoginForm"); };
    // Each attempt queues one step, and the steps are used in order, one for each login dialog
    // that appears.
    for (int i = 0; i < attempts; i++) {
        script.thenWhen(loginDialog, [id, password](QWidget& dialog) {
            auto* idEdit = dialog.findChild<ui::Edit*>("id");
            auto* passwordEdit = dialog.findChild<ui::Edit*>("password");
            // A repeated dialog may still hold the text of the attempt before, so both fields are
            // emptied before typing.
            idEdit->clear();
            passwordEdit->clear();
            typeText(*idEdit, id);
            typeText(*passwordEdit, password);
            testing_ui::pressKey(dialog, Qt::Key_F4);
        });
    }
    if (escape) {
        script.thenWhen(loginDialog, [](QWidget& dialog) { testing_ui::pressKey(dialog, Qt::Key_Escape); });
    }
    form->FormShow();
}

void Desk::logIn(const Employee& employee, const std::vector<BranchEntry>& branches) {
    serveLogin(employee, branches);
    startUp();
    ASSERT_FALSE(form->isClosed());
    // Checked first: if the login failed and closed the form, the assertion returns and the timer
    // is left alone.
    form->Timer1->setEnabled(false);
}

}  // namespace testing_desk
