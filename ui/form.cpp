#include "ui/form.h"

#include "ui/guard.h"
#include "ui/platform.h"

#include <QKeyEvent>
#include <QPushButton>

namespace ui {

Form::Form(QWidget* owner) : QDialog(owner) {
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

ActionList* Form::actions() {
    if (actionList == nullptr) actionList = new ActionList(this);
    return actionList;
}

int Form::showModal() { return exec(); }

void Form::setModalResult(int result) { done(result); }

void Form::setMainWindowFrame() {
    Qt::WindowFlags kind = parentWidget() != nullptr ? Qt::Dialog : Qt::Window;
    setWindowFlags(kind | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
}

void Form::centreOnScreen() {
    QSize screen = platform().screenSize();
    QSize outer = frameGeometry().size();
    move((screen.width() - outer.width()) / 2, (screen.height() - outer.height()) / 2);
}

void Form::done(int result) {
    guarded(this, [this] { formClose(); });
    QDialog::done(result);
}

void Form::reject() { done(mrCancel); }

void Form::showEvent(QShowEvent* event) {
    // Qt makes buttons of a dialog default buttons on its own; none of ours may be.
    const auto buttons = findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    if (placement == Position::ScreenCenter) centreOnScreen();
    // The windows are worked from the keyboard, and Enter goes where the focus is: the
    // style draws the focus on a button only in a window that the keyboard has moved
    // through, which the moves that a handler makes on Enter (to the save button, say)
    // do not count as.
    setAttribute(Qt::WA_KeyboardFocusChange);
    QDialog::showEvent(event);
    guarded(this, [this] { formShow(); });
}

void Form::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        if (event->modifiers() == Qt::NoModifier) {
            done(mrCancel);
            return;
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        return;
    default:
        break;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace ui
