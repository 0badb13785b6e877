// Forms, their modal results, the action list's keys and the handler guard.
#include "ui/form.h"

#include "records/format.h"
#include "support/modal.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/platform.h"

#include <QApplication>
#include <QPushButton>

#include "support/print.h"

#include <gtest/gtest.h>

#include <QWindow>

#include <functional>

using testing_ui::ModalScript;
using testing_ui::pressKey;
using testing_ui::pressKeyOn;

namespace {

// A list window's key layout: insert F2, delete captioned F4 but carrying F2.
struct ListWindow : ui::Form {
    ListWindow() {
        edit = new ui::Edit(this);
        insert = actions()->add("加入 F2", Qt::Key_F2, [this] { inserts++; });
        // remove's caption names F4 but its shortcut is F2, the same as insert's; insert is added
        // first, which lets the tests see which of two actions sharing a key gets it.
        remove = actions()->add("刪除 F4", Qt::Key_F2, [this] { removes++; });
        insertButton = new ui::Button(insert, this);
        removeButton = new ui::Button(remove, this);
        // Focus starts on the edit, so key presses sent to it begin at a focused control as in a
        // real list window.
        edit->setFocus();
    }
    ui::Edit* edit;
    ui::Action* insert;
    ui::Action* remove;
    ui::Button* insertButton;
    ui::Button* removeButton;
    int inserts = 0;
    int removes = 0;
};

// Platform whose message records each text instead of showing it; a ui::PlatformOverride on it
// makes errors reported by the handler guard readable from shown.
class RecordingMessages : public ui::Platform {
  public:
    void message(const QString& text, QWidget*) override { shown << text; }
    QStringList shown;
};

}  // namespace

TEST(Actions, SharedKeyRunsOnlyTheFirstActionAndOnlyWhenEnabled) {
    ListWindow window;
    window.show();

    // With insert disabled, F2 runs neither action: the key stays with the first action holding it
    // instead of passing on to remove.
    window.insert->setEnabled(false);
    pressKeyOn(*window.edit, Qt::Key_F2);
    EXPECT_EQ(window.inserts, 0);
    EXPECT_EQ(window.removes, 0) << "a disabled first action handed its key to a later one";

    window.insert->setEnabled(true);
    pressKeyOn(*window.edit, Qt::Key_F2);
    EXPECT_EQ(window.inserts, 1);
    EXPECT_EQ(window.removes, 0);

    // F4 appears only in remove's caption and is not taken as a shortcut, so only the button click
    // below runs remove.
    pressKeyOn(*window.edit, Qt::Key_F4);
    EXPECT_EQ(window.removes, 0) << "the caption's key is not the shortcut";

    window.removeButton->click();
    EXPECT_EQ(window.removes, 1);
}

TEST(Actions, ButtonsFollowTheirActionAndHiddenButtonsKeepTheKey) {
    ListWindow window;
    window.show();
    EXPECT_EQ(window.removeButton->text(), "刪除 F4");
    window.remove->setCaption("注消 F4");
    EXPECT_EQ(window.removeButton->text(), "注消 F4");
    // Disabling the action disables its button, and clicking the disabled button does not run the
    // handler, so inserts stays 0.
    window.insert->setEnabled(false);
    EXPECT_FALSE(window.insertButton->isEnabled());
    window.insertButton->click();
    EXPECT_EQ(window.inserts, 0);
    window.insert->setEnabled(true);
    EXPECT_TRUE(window.insertButton->isEnabled());

    // Hiding only the button leaves the action's shortcut working, so F2 still counts one insert;
    // hiding the action itself hides its button.
    window.insertButton->hide();
    pressKeyOn(*window.edit, Qt::Key_F2);
    EXPECT_EQ(window.inserts, 1);

    window.insert->setVisible(false);
    EXPECT_FALSE(window.insertButton->isVisible());
    window.remove->setVisible(false);
    EXPECT_FALSE(window.removeButton->isVisible());
}

TEST(Actions, KeyWithoutActionReachesTheControl) {
    ListWindow window;
    window.show();
    int seen = 0;
    // Returning true marks the key as handled by the control; seen counts the keys that got that
    // far.
    window.edit->onKeyDown = [&](QKeyEvent&) {
        seen++;
        return true;
    };
    pressKeyOn(*window.edit, Qt::Key_F9);
    EXPECT_EQ(seen, 1);
    // An enabled action takes F2 before the control sees it; once disabled, the key falls through
    // to the control, so seen rises to 2.
    pressKeyOn(*window.edit, Qt::Key_F2);
    EXPECT_EQ(seen, 1) << "the action's key reached the control";
    window.insert->setEnabled(false);
    pressKeyOn(*window.edit, Qt::Key_F2);
    EXPECT_EQ(seen, 2) << "a disabled action kept its key from the control";
}

TEST(Forms, ModalResults) {
    // Each case ends the dialog one way and names the result showModal must return: the close box
    // and Esc give mrCancel, and a result set on the form is returned as is.
    struct Case {
        const char* how;
        std::function<void(ui::Form&, QWidget&)> act;
        int result;
    } cases[] = {
        {"close box", [](ui::Form&, QWidget& d) { d.close(); }, ui::mrCancel},
        {"Esc", [](ui::Form&, QWidget& d) { pressKey(d, Qt::Key_Escape); }, ui::mrCancel},
        {"OK", [](ui::Form& f, QWidget&) { f.setModalResult(ui::mrOk); }, ui::mrOk},
        {"Yes", [](ui::Form& f, QWidget&) { f.setModalResult(ui::mrYes); }, ui::mrYes},
    };
    for (const Case& c : cases) {
        // A fresh form for each case, so a result set in one case cannot carry into the next; the
        // edit gives the form a focusable child.
        ui::Form form;
        new ui::Edit(&form);
        ModalScript script;
        // The script's step acts on the form's dialog while showModal runs; c is captured by
        // reference and stays valid for the whole iteration.
        script.then([&](QWidget& dialog) { c.act(form, dialog); });
        EXPECT_EQ(form.showModal(), c.result) << c.how;
    }
}

TEST(Forms, EnterNeverClosesAndEscBelongsToAnAction) {
    ui::Form form;
    auto* edit = new ui::Edit(&form);
    auto* ok = new QPushButton("OK", &form);   // a raw Qt button, which Qt would make default
    QObject::connect(ok, &QPushButton::clicked, &form, [&] { form.setModalResult(ui::mrOk); });
    int escapes = 0;
    form.actions()->add("取消 Esc", Qt::Key_Escape, [&] { escapes++; });
    edit->setFocus();

    ModalScript script;
    script.then([&](QWidget& dialog) {
              // No push button on a form is default or autoDefault, so Return in the edit and
              // Return on the focused OK both leave the window open and never reach the clicked
              // connection.
              EXPECT_FALSE(ok->isDefault() || ok->autoDefault());
              pressKey(dialog, Qt::Key_Return);
              ok->setFocus();
              pressKey(dialog, Qt::Key_Return);
          })
        .then([&](QWidget& dialog) {
            EXPECT_TRUE(dialog.isVisible()) << "Enter closed the window";
            // Esc is bound to an action here, so it runs that action once instead of cancelling
            // the window.
            pressKey(dialog, Qt::Key_Escape);
        })
        .then([&](QWidget& dialog) {
            EXPECT_TRUE(dialog.isVisible()) << "Esc closed the window past its action";
            EXPECT_EQ(escapes, 1);
            dialog.close();
        });
    // Only the explicit close in the last step ends the loop, hence mrCancel; finished() confirms
    // that all three steps ran.
    EXPECT_EQ(form.showModal(), ui::mrCancel);
    EXPECT_TRUE(script.finished());
}

TEST(Forms, EnterClicksTheFocusedButtonOnly) {
    ListWindow window;
    window.show();
    int clicks = 0;
    auto* save = new ui::Button("儲存", &window);
    save->onClick = [&] { clicks++; };
    // Return and keypad Enter, which arrives with KeypadModifier, each click the focused button;
    // Space still clicks and Ctrl+Return does not, so clicks goes 2, 3, 3.
    pressKeyOn(*save, Qt::Key_Return);
    pressKeyOn(*save, QKeyCombination(Qt::KeypadModifier, Qt::Key_Enter));
    EXPECT_EQ(clicks, 2);
    pressKeyOn(*save, Qt::Key_Space);
    EXPECT_EQ(clicks, 3) << "Space clicks as before";
    pressKeyOn(*save, QKeyCombination(Qt::ControlModifier, Qt::Key_Return));
    EXPECT_EQ(clicks, 3);

    // A button bound to an action runs the action, and only while it is enabled.
    pressKeyOn(*window.insertButton, Qt::Key_Return);
    EXPECT_EQ(window.inserts, 1);
    // With its action disabled, Return on the bound button runs nothing and inserts stays at 1.
    window.insert->setEnabled(false);
    pressKeyOn(*window.insertButton, Qt::Key_Return);
    EXPECT_EQ(window.inserts, 1);

    // Return in an edit clicks none of the buttons on the form and does not close the window.
    pressKeyOn(*window.edit, Qt::Key_Return);
    EXPECT_EQ(clicks, 3) << "Enter in an edit clicked a button";
    EXPECT_TRUE(window.isVisible());
}

// Enter goes where the focus is, so the focus is drawn wherever a handler has put it: on
// a button (the desk's save after its third Enter) and on a memo's frame, as on an edit's.
TEST(Forms, TheKeyboardFocusIsDrawnWhereAHandlerPutIt) {
    ui::Form window;
    window.resize(300, 200);
    auto* save = new ui::Button("儲存列印 F4", &window);
    save->setGeometry(10, 10, 120, 34);
    auto* other = new ui::Button("取消 Esc", &window);
    other->setGeometry(140, 10, 120, 34);
    auto* memo = new ui::Memo(&window);
    memo->setGeometry(10, 60, 200, 80);
    window.show();
    // The window must be active for setFocus to give real focus and for focus to be drawn; without
    // it hasFocus stays false and the asserts stop the test.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(window.isActiveWindow());

    // Focus goes to other first, so saveAlone and memoAlone picture save and memo unfocused; each
    // setFocus is followed by processEvents so the repaint is done before grab.
    other->setFocus();
    QApplication::processEvents();
    const QImage saveAlone = save->grab().toImage();
    const QImage memoAlone = memo->grab().toImage();
    save->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(save->hasFocus());
    EXPECT_NE(save->grab().toImage(), saveAlone) << "no focus drawn on the button";

    memo->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(memo->hasFocus());
    const QImage memoFocused = memo->grab().toImage();
    // The frame's middle of each side, clear of the caret.
    const QPoint frame[] = {{memo->width() / 2, 0}, {0, memo->height() / 2},
                            {memo->width() - 1, memo->height() / 2}, {memo->width() / 2, memo->height() - 1}};
    // All four midpoints must differ, so a mark drawn on only part of the frame fails; a 200 by 80
    // memo, for example, is sampled at (100,0), (0,40), (199,40) and (100,79).
    int changed = 0;
    for (QPoint p : frame) changed += memoFocused.pixel(p) != memoAlone.pixel(p);
    EXPECT_EQ(changed, 4) << "no focus drawn on the memo's frame";
}

TEST(Forms, AnOwnedWindowWithAMainWindowFrameStaysADialog) {
    ui::Form main;
    // Both forms ask for a main-window frame, but desk is owned by main, so it becomes Qt::Dialog
    // while keeping minimise, maximise and close buttons and no context-help button.
    main.setMainWindowFrame();
    ui::Form desk(&main);
    desk.setMainWindowFrame();
    EXPECT_EQ(main.windowType(), Qt::Window);
    EXPECT_EQ(desk.windowType(), Qt::Dialog) << "only dialogs stay tied to their owner on X11";
    for (ui::Form* form : {&main, &desk}) {
        EXPECT_TRUE(form->windowFlags().testFlags(Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint));
        EXPECT_FALSE(form->windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    }
    // Both forms are shown first, so each has a native window whose transient parent can be
    // compared.
    main.show();
    desk.show();
    EXPECT_EQ(desk.windowHandle()->transientParent(), main.windowHandle());
}

TEST(HandlerGuard, ConversionErrorOfAHandlerIsShownAndTheLoopGoesOn) {
    RecordingMessages messages;
    ui::PlatformOverride use(messages);
    ui::Form form;
    auto* amount = new ui::Edit(&form);
    amount->setRightAligned(true);
    amount->setText("12x");
    double read = -1;
    ui::Action* save = form.actions()->add("儲存 F4", Qt::Key_F4, [&] {
        read = parseAmount(amount->text().toStdString());
    });
    amount->setFocus();
    form.show();

    // F4 runs the action through the key path; parseAmount throws on "12x", the guard shows
    // exactly one message, and read keeps -1.
    pressKeyOn(*amount, Qt::Key_F4);
    EXPECT_EQ(read, -1);
    ASSERT_EQ(messages.shown.size(), 1);
    EXPECT_EQ(messages.shown[0], "'12x' 不是有效的数字.");

    // "1,234.5" parses with its grouping comma to 1234.5; execute returns true and no new message
    // is added.
    amount->setText("1,234.5");
    EXPECT_TRUE(save->execute());
    EXPECT_EQ(read, 1234.5);
    EXPECT_EQ(messages.shown.size(), 1);

    // Every tick throws; waiting for a second tick shows that the timer keeps firing and the event
    // loop keeps running after a handler threw.
    ui::Timer timer;
    timer.setInterval(1);
    int ticks = 0;
    timer.onTimer = [&] {
        ticks++;
        throw std::runtime_error("tick failed");
    };
    while (ticks < 2) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    timer.setEnabled(false);
    EXPECT_EQ(messages.shown.last(), "tick failed");
}

TEST(HandlerGuard, TheWaitCursorComesBackWhenAHandlerThrows) {
    RecordingMessages messages;
    ui::PlatformOverride use(messages);
    ui::Form form;
    Qt::CursorShape during = Qt::ArrowCursor;
    form.actions()->add("輸出 F5", Qt::Key_F5, [&] {
        // WaitCursor sets the override cursor while it lives; the handler records the shape and
        // then throws, so the cursor must be restored during unwinding, leaving no override cursor
        // once the guard has shown the error.
        ui::WaitCursor wait;
        during = QApplication::overrideCursor()->shape();
        throw std::runtime_error("export failed");
    });
    form.show();
    pressKeyOn(form, Qt::Key_F5);
    EXPECT_EQ(during, Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(messages.shown, QStringList{"export failed"});
}
