/*
 * Runs a ModalScript's queued steps from a 10 ms timer, so each step acts on a modal dialog from
 * inside whatever event loop keeps that dialog up. Each tick counts down the timeout and runs at
 * most one step, and only when a visible modal widget is up and the step's ready check passes. At
 * timeout it closes every modal widget still open and fails the test.
 */
#include "modal.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>

#include <gtest/gtest.h>

namespace testing_ui {

namespace {
constexpr int tickMs = 10;
}

ModalScript::ModalScript(int timeoutMs) : timeLeft(timeoutMs) {
    timer.setInterval(tickMs);
    connect(&timer, &QTimer::timeout, this, &ModalScript::tick);
    timer.start();
}

ModalScript::~ModalScript() {
    timer.stop();
    // Steps still queued fail the test, for example when no dialog ever appeared.
    EXPECT_TRUE(steps.empty()) << steps.size() << " dialog step(s) never ran";
}

ModalScript& ModalScript::then(std::function<void(QWidget&)> step) {
    steps.push_back({{}, std::move(step)});
    return *this;
}

ModalScript& ModalScript::thenWhen(std::function<bool(QWidget&)> ready,
                                   std::function<void(QWidget&)> step) {
    steps.push_back({std::move(ready), std::move(step)});
    return *this;
}

void ModalScript::tick() {
    timeLeft -= tickMs;
    QWidget* dialog = QApplication::activeModalWidget();
    if (timeLeft <= 0) {
        timer.stop();
        if (dialog != nullptr) {
            ADD_FAILURE() << "a modal dialog was still open when the script timed out";
            // Closes modal widgets one at a time, processing events after each so the next one
            // becomes active, until none is left.
            while (QWidget* open = QApplication::activeModalWidget()) {
                if (auto* d = qobject_cast<QDialog*>(open)) d->done(0); else open->close();
                QApplication::processEvents();
            }
        }
        return;
    }
    if (steps.empty() || dialog == nullptr || !dialog->isVisible()) return;
    if (steps.front().ready && !steps.front().ready(*dialog)) return;
    // Counts only changes of dialog, so two steps on the same dialog count it once.
    if (dialog != last) {
        last = dialog;
        seen++;
    }
    // The step leaves the queue before it runs, so a step that opens a nested dialog lets a later
    // tick run the following step.
    auto step = std::move(steps.front().run);
    steps.pop_front();
    step(*dialog);
}

void pressKeyOn(QWidget& target, QKeyCombination key) {
    QKeyEvent press(QEvent::KeyPress, key.key(), key.keyboardModifiers());
    QApplication::sendEvent(&target, &press);
    QKeyEvent release(QEvent::KeyRelease, key.key(), key.keyboardModifiers());
    QApplication::sendEvent(&target, &release);
}

void pressKey(QWidget& dialog, QKeyCombination key) {
    QWidget* focus = dialog.focusWidget();
    pressKeyOn(focus != nullptr ? *focus : dialog, key);
}

}  // namespace testing_ui
