// Drives modal dialogs from tests without ever hanging: steps run one by one on whichever
// modal dialog is up, each from its own pass of the event loop; a dialog still open when the
// time runs out is closed and the test fails.
#pragma once

#include <QKeyCombination>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

namespace testing_ui {

class ModalScript : public QObject {
  public:
    explicit ModalScript(int timeoutMs = 5000);
    ~ModalScript() override;

    // Adds a step; it runs once a modal dialog is up and the previous step has run.
    ModalScript& then(std::function<void(QWidget& dialog)> step);
    // A step that waits, beyond that, until `ready` holds for the modal dialog up (one of
    // a class, one that has reached a state): for windows that open further windows of
    // their own in between.
    ModalScript& thenWhen(std::function<bool(QWidget& dialog)> ready,
                          std::function<void(QWidget& dialog)> step);
    // True when every step has run.
    bool finished() const { return steps.empty(); }
    // The number of modal dialogs seen by steps (to tell one dialog from the next).
    int dialogsSeen() const { return seen; }

  private:
    void tick();
    struct Step {
        std::function<bool(QWidget&)> ready;
        std::function<void(QWidget&)> run;
    };
    std::deque<Step> steps;
    QTimer timer;
    int timeLeft;
    QWidget* last = nullptr;
    int seen = 0;
};

// Sends a key press and release to the dialog's focused control (or the dialog itself),
// through the application as a real key would arrive.
void pressKey(QWidget& dialog, QKeyCombination key);
// Sends a key to a given widget.
void pressKeyOn(QWidget& target, QKeyCombination key);

}  // namespace testing_ui
