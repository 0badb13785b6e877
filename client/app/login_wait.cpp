#include "client/app/login_wait.h"

#include "ui/actions.h"
#include "ui/guard.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const QString waitText = QStringLiteral(
    "伺服器的所有连线位置都在使用中 (位置的数目是伺服器的 --clients 设定).\n"
    "登入正在等待一个位置空出来; 有了位置, 登入就会继续.");

// Whether `socket` has something to read within `ms`. An error counts as readable: the
// receive then meets it and reports it as it does any other.
bool readableWithin(int socket, int ms) {
    pollfd entry{socket, POLLIN, 0};
    for (;;) {
        int ready = poll(&entry, 1, ms);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;
    }
}

int wholeSeconds(Clock::duration d) {
    return (int)std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

TLoginWaitForm::TLoginWaitForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("LoginWaitForm");
    setWindowTitle(QStringLiteral("等待登入"));
    setPosition(Position::ScreenCenter);
    msg = new QLabel(waitText, this);
    msg->setObjectName("msg");
    msg->setWordWrap(true);
    waited = new QLabel(this);
    waited->setObjectName("waited");
    cancelAction = actions()->addNamed("cancelAction", QStringLiteral("离开 Esc"), Qt::Key_Escape,
                                       [this] { cancelActionExecute(); });
    cancelButton = new ui::Button(cancelAction, this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setFixedSize(110, 34);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(msg);
    layout->addWidget(waited);
    layout->addStretch();
    layout->addLayout(buttons);
    resize(520, 190);
}

void TLoginWaitForm::showWaited(int seconds, int limitSeconds) {
    QString text = QStringLiteral("已等待 %1 秒").arg(seconds);
    if (limitSeconds >= 0) text += QStringLiteral(" (最多等待 %1 秒)").arg(limitSeconds);
    waited->setText(text + ".");
}

void TLoginWaitForm::cancelActionExecute() {
    if (onGiveUp) {
        ui::runHandler(onGiveUp, this);
    } else {
        setModalResult(ui::mrCancel);
    }
}

void TLoginWaitForm::reject() { cancelActionExecute(); }

ReplyWait::Outcome LoginWait::waitForReply(int socket, Clock::time_point deadline) {
    const Clock::time_point start = Clock::now();
    const bool limited = deadline != Clock::time_point::max();
    milliseconds grace = loginWaitGrace;
    if (limited) {
        grace = std::clamp(std::chrono::duration_cast<milliseconds>(deadline - start), milliseconds(0),
                           grace);
    }
    // Blocking, as every other request waits for its reply: only a login that is not
    // answered at once gets the window.
    if (readableWithin(socket, (int)grace.count())) return Outcome::arrived;
    if (limited && Clock::now() >= deadline) return Outcome::timedOut;

    TLoginWaitForm form(owner);
    // The limit as the read time-out gives it (180 s, not 179 and some).
    const int limit = limited ? wholeSeconds(deadline - start + milliseconds(500)) : -1;
    Outcome outcome = Outcome::gaveUp;
    bool ending = false;
    QSocketNotifier reply(socket, QSocketNotifier::Read);
    QTimer ticks;
    auto end = [&](Outcome how) {
        if (ending) return;
        ending = true;
        reply.setEnabled(false);
        ticks.stop();
        // Input still queued for the other windows is taken while the form blocks them, so
        // that none of what the teller did during the wait is carried out after it.
        QCoreApplication::processEvents();
        outcome = how;
        form.setModalResult(how == Outcome::arrived ? ui::mrOk : ui::mrCancel);
    };
    QObject::connect(&reply, &QSocketNotifier::activated, &form, [&] { end(Outcome::arrived); });
    QObject::connect(&ticks, &QTimer::timeout, &form, [&] {
        form.showWaited(wholeSeconds(Clock::now() - start), limit);
        if (limited && Clock::now() >= deadline) end(Outcome::timedOut);
    });
    form.onGiveUp = [&] { end(Outcome::gaveUp); };
    form.showWaited(wholeSeconds(Clock::now() - start), limit);
    ticks.start(200);
    form.showModal();
    return outcome;
}
