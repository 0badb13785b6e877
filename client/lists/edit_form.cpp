/*
 * Wires the save, cancel and help actions (F4, Esc, F1) and the save and cancel buttons that each
 * dialog places. Save checks the required texts in the order they were registered, then the
 * dialog's own checkSave, and only then sets the OK result. keepText converts a control's text and
 * keeps a copy in the form's buffer for the record being written.
 */
#include "client/lists/edit_form.h"

#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/platform.h"

TEditForm::TEditForm(const QString& caption, const QString& helpPage, QWidget* owner)
    : ui::Form(owner), help(helpPage) {
    setWindowTitle(caption);
    saveAction = actions()->addNamed("saveAction", "儲存 F4", Qt::Key_F4, [this] { saveActionExecute(); });
    cancelAction = actions()->addNamed("cancelAction", "取消 Esc", Qt::Key_Escape,
                                       [this] { cancelActionExecute(); });
    helpAction = actions()->addNamed("helpAction", "說明 F1", Qt::Key_F1, [this] { helpActionExecute(); });
    saveButton = new ui::Button(saveAction, this);
    saveButton->setObjectName("saveButton");
    cancelButton = new ui::Button(cancelAction, this);
    cancelButton->setObjectName("cancelButton");
}

// The first empty required text stops the save: its message is shown, it gets the focus, and
// checkSave is not reached.
void TEditForm::saveActionExecute() {
    for (const RequiredText& text : required) {
        if (!ui::trimBlanks(text.edit->text()).isEmpty()) continue;
        ui::messageBox(text.missingText, this);
        text.edit->setFocus();
        return;
    }
    if (!checkSave()) return;
    setModalResult(ui::mrOk);
}

void TEditForm::cancelActionExecute() { setModalResult(ui::mrCancel); }

void TEditForm::helpActionExecute() { ui::openHelpPage(ui::pathUnder(startDirectory(), help)); }

// Entries are never removed, and one edit registered twice is checked twice.
void TEditForm::requireText(ui::Edit* edit, const QString& missingText) {
    required.push_back({edit, missingText});
}

// textField throws before anything is added, so a failing text leaves the buffer unchanged.
const char* TEditForm::keepText(const QString& field, const QString& text, size_t cap) {
    return buffer.add(textField(field, text, cap).c_str());
}

// Each button is 110 wide, so the cancel button at left + 120 leaves a 10-pixel gap.
void TEditForm::placeButtons(int left, int top) {
    saveButton->setGeometry(left, top, 110, 34);
    cancelButton->setGeometry(left + 120, top, 110, 34);
}
