// The base of every window: a dialog that ends with a modal result.
//
// Results are 1 (OK), 2 (Cancel) and 6 (Yes). The close box and Esc end a window with 2,
// except that Esc runs an action of the window that carries it (a list window's close, an
// edit window's cancel). No button is ever a default button: Enter belongs to the handler of
// the focused control, and a window never closes on Enter by itself.
#pragma once

#include "ui/actions.h"

#include <QDialog>

namespace ui {

enum ModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6 };

class Form : public QDialog {
    Q_OBJECT
  public:
    enum class Position { Designed, ScreenCenter };

    explicit Form(QWidget* owner = nullptr);

    // The window's action list, made on first use.
    ActionList* actions();

    // Shows the window modally and returns its modal result.
    int showModal();
    // Ends the window with `result` (it closes when shown).
    void setModalResult(int result);
    int modalResult() const { return result(); }

    void setPosition(Position position) { placement = position; }
    // The frame of a main window: title, system menu, minimise, maximise and close boxes.
    // A window with an owner keeps the kind of a dialog, since on X11 only dialogs are
    // tied to their owner: a free window would drop behind the owner whenever the owner
    // comes forward (a message of its timer does that) and leave the user before a window
    // that no longer answers. Call before the window is first shown.
    void setMainWindowFrame();
    // Moves the window to the middle of the screen (the screen-size seam's).
    void centreOnScreen();

    void done(int result) override;
    void reject() override;

  protected:
    // Runs inside the handler guard each time the window is shown.
    virtual void formShow() {}
    // Runs inside the handler guard when the window ends, whatever ended it.
    virtual void formClose() {}

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    ActionList* actionList = nullptr;
    Position placement = Position::Designed;
};

}  // namespace ui
