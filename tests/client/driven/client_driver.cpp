// A teller at the keyboard of a started KestoClient, for the tests that run the program
// itself (tests/client/support/client_process.h): linked into driven_client, which is
// KestoClient's own main() and libraries with this beside them, and into nothing shipped.
//
// It acts only through the windows, as a person would: it types into the dialogs, presses
// their keys and clicks their buttons, found by their object and class names. What it
// sees goes to the standard output, one "driven: ..." line each, for the test to read; a
// road it cannot finish (a message it did not expect, a window that does not come) ends
// with "driven: stopped: " and why.
//
// KESTO_DRIVE names the road:
//   (unset)  nothing: the program waits at its login dialog;
//   "login"  logs in with KESTO_DRIVE_ID and KESTO_DRIVE_PASSWORD and leaves the main
//            window to its poll;
//   "scan"   logs in, lets the poll tick every 50 ms once it has run, and scans a document
//            of the first customer of the list on the device the chooser lists first, names
//            it and stores it, and closes the customer windows again.
// Once the file that KESTO_DRIVE_END names exists, the driver ends the program the way its
// user does: the login dialog's Esc, or the main window's close button (which logs out)
// once every dialog over it is closed. (Not a signal: SANE's test backend takes SIGTERM
// for its reader and leaves the default action behind.)
#include "client/app/main_form.h"
#include "ui/grid.h"
#include "ui/image.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

void say(const QString& line) {
    std::printf("driven: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void pressKey(QWidget& dialog, Qt::Key key) {
    QWidget* target = dialog.focusWidget() != nullptr ? dialog.focusWidget() : &dialog;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// A click from the event loop, once the driver's step has returned: the button may open a
// modal window of its own.
void clickLater(QAbstractButton* button) {
    if (button == nullptr) return;
    QTimer::singleShot(0, button, [button] { button->click(); });
}

QAbstractButton* button(QWidget& in, const char* name) { return in.findChild<QAbstractButton*>(name); }

TMainForm* mainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<TMainForm*>(widget)) return form;
    }
    return nullptr;
}

class Driver : public QObject {
  public:
    explicit Driver(QObject* parent)
        : QObject(parent), road(qEnvironmentVariable("KESTO_DRIVE")),
          id(qEnvironmentVariable("KESTO_DRIVE_ID")),
          password(qEnvironmentVariable("KESTO_DRIVE_PASSWORD")),
          endFile(qEnvironmentVariable("KESTO_DRIVE_END")) {
        step = road.isEmpty() ? Step::idle : Step::login;
        connect(&ticks, &QTimer::timeout, this, [this] { tick(); });
        ticks.start(20);
    }

  private:
    enum class Step { login, mainWindow, customerList, customerForm, scanForm, chooser, scanning,
                      stored, listClosing, idle, ending };

    void moveTo(Step next) {
        step = next;
        stepTicks = 0;
    }

    void tick() {
        if (step != Step::ending && !endFile.isEmpty() && QFileInfo::exists(endFile)) {
            say("ending");
            step = Step::ending;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && !modal->isVisible()) return;
        // A message the road did not expect: said and answered, and the road stops there.
        if (modal != nullptr && modal->inherits("TYesNoForm") && step != Step::ending) {
            auto* text = modal->findChild<QLabel*>("msg");
            say("message " + (text != nullptr ? text->text() : QString()));
            if (QAbstractButton* yes = button(*modal, "YesButton")) yes->click();
            if (step != Step::idle) stop("at a message");
            return;
        }
        // A step that waits for more than a minute waits for something that does not come.
        if (step != Step::idle && step != Step::ending && ++stepTicks == 3000) {
            stop("stuck at step " + QString::number(int(step)));
            return;
        }
        TMainForm* window = mainWindow();
        switch (step) {
        case Step::login:
            if (modal == nullptr || !modal->inherits("TEmployeeLoginForm")) return;
            modal->findChild<QLineEdit*>("id")->setText(id);
            modal->findChild<QLineEdit*>("password")->setText(password);
            pressKey(*modal, Qt::Key_F4);
            moveTo(Step::mainWindow);
            return;
        case Step::mainWindow:
            if (modal != nullptr || window == nullptr || !window->Timer1->isEnabled()) return;
            if (!watchingThePoll) watchThePoll(*window);
            // The first poll runs a second after the login, and sets the poll's pace.
            if (polls == 0) return;
            say("logged in");
            if (road != "scan") {
                moveTo(Step::idle);
                return;
            }
            fastPoll = true;
            window->Timer1->setInterval(50);
            clickLater(window->customerButton);
            moveTo(Step::customerList);
            return;
        case Step::customerList: {
            if (modal == nullptr || !modal->inherits("TCustomerListForm")) return;
            auto* grid = modal->findChild<ui::StringGrid*>("grid");
            if (grid == nullptr || grid->rowCount() < 2) return;
            grid->setRow(1);
            clickLater(button(*modal, "updateButton"));
            moveTo(Step::customerForm);
            return;
        }
        case Step::customerForm:
            if (modal == nullptr || !modal->inherits("TCustomerForm")) return;
            clickLater(documentButton(*modal));
            moveTo(Step::scanForm);
            return;
        case Step::scanForm:
            if (modal == nullptr || !modal->inherits("TImageScanForm")) return;
            clickLater(button(*modal, "scanButton"));
            moveTo(Step::chooser);
            return;
        case Step::chooser:
            if (modal == nullptr || !modal->inherits("TScannerChooseForm")) return;
            modal->findChild<ui::StringGrid*>("grid")->setRow(1);
            button(*modal, "okButton")->click();
            moveTo(Step::scanning);
            return;
        case Step::scanning:
            scanned(modal);
            return;
        case Step::stored: {
            if (modal == nullptr || !modal->inherits("TCustomerForm")) return;
            auto* documents = modal->findChild<QWidget*>("documentArea");
            auto* grid = documents != nullptr ? documents->findChild<ui::StringGrid*>("grid") : nullptr;
            if (grid == nullptr || grid->rowCount() < 2) return;
            say("stored " + grid->cell(2, 1));
            pressKey(*modal, Qt::Key_Escape);
            moveTo(Step::listClosing);
            return;
        }
        case Step::listClosing:
            if (modal != nullptr && modal->inherits("TCustomerListForm")) {
                pressKey(*modal, Qt::Key_Escape);
                return;
            }
            if (modal != nullptr) return;
            fastPoll = false;
            say("done");
            moveTo(Step::idle);
            return;
        case Step::idle:
            return;
        case Step::ending:
            end(modal, window);
            return;
        }
    }

    QAbstractButton* documentButton(QWidget& customerForm) {
        auto* documents = customerForm.findChild<QWidget*>("documentArea");
        return documents != nullptr ? button(*documents, "insertButton") : nullptr;
    }

    // Counts the main window's poll ticks, and keeps its pace fast while the road wants.
    void watchThePoll(TMainForm& form) {
        watchingThePoll = true;
        std::function<void()> poll = form.Timer1->onTimer;
        form.Timer1->onTimer = [this, &form, poll] {
            polls++;
            poll();
            if (fastPoll) form.Timer1->setInterval(50);
        };
    }

    // The progress window is up while the scan's thread reads the device; the picture is
    // in the dialog a moment after it closed.
    void scanned(QWidget* modal) {
        if (modal == nullptr) return;
        if (modal->inherits("TScanProgressForm")) {
            if (!scanning) pollsBeforeTheScan = polls;
            scanning = true;
            pollsDuringTheScan = polls - pollsBeforeTheScan;
            return;
        }
        if (!scanning || !modal->inherits("TImageScanForm")) return;
        QImage picture = modal->findChild<ui::ImageView*>("Image")->picture();
        if (picture.isNull()) {
            // Two seconds after the scan's end: it brought nothing.
            if (++ticksWithoutAPicture == 100) stop("the scan brought no picture");
            return;
        }
        say(QString("scanned %1x%2 polls %3").arg(picture.width()).arg(picture.height()).arg(pollsDuringTheScan));
        modal->findChild<QLineEdit*>("name")->setText(QStringLiteral("身份證"));
        pressKey(*modal, Qt::Key_F4);
        moveTo(Step::stored);
    }

    // The road ends here, unfinished.
    void stop(const QString& why) {
        say("stopped: " + why);
        moveTo(Step::idle);
    }

    void end(QWidget* modal, TMainForm* window) {
        if (modal != nullptr) {
            // The login dialog's Esc ends the program; any other dialog is closed first.
            if (modal->inherits("TYesNoForm")) {
                if (QAbstractButton* no = button(*modal, "NoButton"); no != nullptr && no->isVisible()) {
                    no->click();
                } else if (QAbstractButton* yes = button(*modal, "YesButton")) {
                    yes->click();
                }
            } else {
                pressKey(*modal, Qt::Key_Escape);
            }
            return;
        }
        if (window != nullptr && window->isVisible() && !closeClicked) {
            closeClicked = true;
            clickLater(window->closeButton);
        }
    }

    QString road;
    QString id;
    QString password;
    QString endFile;
    QTimer ticks;
    Step step = Step::idle;
    int stepTicks = 0;
    bool watchingThePoll = false;
    bool fastPoll = false;
    int polls = 0;
    bool scanning = false;
    int pollsBeforeTheScan = 0;
    int pollsDuringTheScan = 0;
    int ticksWithoutAPicture = 0;
    bool closeClicked = false;
};

void startDriving() { new Driver(QCoreApplication::instance()); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriving)
