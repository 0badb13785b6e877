#include "client/app/login_wait.h"

#include "client/app/main_form.h"
#include "client/session/client_globals.h"
#include "client/session/session.h"
#include "client/session/settings_file.h"
#include "support/main_window.h"
#include "support/real_server.h"
#include "ui/support/modal.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace testing_desk;
using namespace std::chrono_literals;

namespace {

// The connections open from this machine to `port`, counted at their client's end from
// the system's table of TCP sockets: a connection that its client closed is no longer
// established there, whatever the server did with it.
int openConnectionsTo(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int open = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = remote.find(':');
        if (colon == std::string::npos || state != "01") continue;
        if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) open++;
    }
    return open;
}

// A click of the left button at `at` of `window`, as the system queues one for the
// window's thread: made on that thread, posted from any, and carried out whenever that
// thread takes its events.
class QueuedClick {
  public:
    QueuedClick(QWindow* window, QPointF at, QPointF global)
        : window(window),
          press(std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                              Qt::LeftButton, Qt::NoModifier)),
          release(std::make_unique<QMouseEvent>(QEvent::MouseButtonRelease, at, global,
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier)) {}
    void post() {
        QCoreApplication::postEvent(window, press.release());
        QCoreApplication::postEvent(window, release.release());
    }

  private:
    QWindow* window;
    std::unique_ptr<QMouseEvent> press;
    std::unique_ptr<QMouseEvent> release;
};

QString labelText(QWidget& dialog, const char* name) {
    auto* label = dialog.findChild<QLabel*>(name);
    return label != nullptr ? label->text() : QString();
}

bool isLoginDialog(QWidget& dialog) { return dialog.inherits("TEmployeeLoginForm"); }
bool isWaitForm(QWidget& dialog) { return dialog.inherits("TLoginWaitForm"); }

}  // namespace

// A server with one place, which a colleague holds: the teller's login waits with the
// window alive. The wait says why and counts its seconds; the teller's click on the main
// window meanwhile is not carried out then or after; Esc gives the wait up and closes the
// connection, and the login dialog is back. The next login waits again until the colleague
// logs out, and then goes through.
TEST(LoginWaitProcess, ALoginWaitsForAFreePlaceWithTheWindowAlive) {
    RealServer server({}, 1);
    ServerConnection colleague;
    LoginResult held = logIn(colleague, server.address(), 0, RealServer::tellerId, RealServer::tellerPassword);
    ASSERT_EQ(held.outcome, LoginResult::accepted);
    ClientFolder folder;
    folder.write(clientSettingsFileName, "127.0.0.1\n\n" + std::to_string(server.port()) + "\n0\n0\n\n");
    DeskPlatform platform;
    RecordingWindows windows;
    startProgramRun();
    TMainForm form;
    // At its designed size, laid out as it shows: the button stays where the clicks aim.
    form.setWindowState(Qt::WindowNoState);
    form.show();
    ASSERT_NE(form.windowHandle(), nullptr);
    // 牌價顯示設定, which a replayed click opened.
    QPoint centre = form.displayButton->mapTo(&form, form.displayButton->rect().center());
    ASSERT_EQ(form.childAt(centre), form.displayButton);
    auto clickAt = [&] {
        return QueuedClick(form.windowHandle(), QPointF(centre), QPointF(form.mapToGlobal(centre)));
    };
    QueuedClick click = clickAt();

    // The colleague's side, on a thread of its own, since the teller's may be stuck: it
    // keeps its place alive (the server ends a connection idle for a minute), clicks when a
    // login waits, sees its connection closed, and logs out once the next wait is shown.
    std::atomic<bool> clicked{false};
    std::atomic<bool> givenUpSeen{false};
    std::atomic<bool> secondWait{false};
    std::thread side([&] {
        auto waitUntil = [&](auto condition) {
            auto deadline = std::chrono::steady_clock::now() + 60s;
            auto keepAlive = std::chrono::steady_clock::now() + 10s;
            while (!condition()) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                if (std::chrono::steady_clock::now() > keepAlive) {
                    checkMessages(colleague, held.employeeOid);
                    keepAlive = std::chrono::steady_clock::now() + 10s;
                }
                std::this_thread::sleep_for(10ms);
            }
            return true;
        };
        // The colleague's connection, and the teller's while a login waits.
        const int port = server.port();
        auto loginWaiting = [port] { return openConnectionsTo(port) == 2; };
        if (waitUntil(loginWaiting)) {
            click.post();
            clicked = true;
        }
        givenUpSeen = waitUntil([port] { return openConnectionsTo(port) == 1; });
        waitUntil([&] { return secondWait.load(); });
        colleague.send(logoutRequest());
        colleague.drop();
    });

    QString firstCount;
    testing_ui::ModalScript script(300000);
    script.thenWhen(isLoginDialog, [](QWidget& login) {
        typeText(*login.findChild<ui::Edit*>("id"), RealServer::tellerId);
        typeText(*login.findChild<ui::Edit*>("password"), RealServer::tellerPassword);
        testing_ui::pressKey(login, Qt::Key_F4);
    });
    auto waitAfterTheClick = [&](QWidget& dialog) { return isWaitForm(dialog) && clicked; };
    script.thenWhen(waitAfterTheClick, [&](QWidget& wait) {
        EXPECT_EQ(wait.windowTitle(), "等待登入");
        EXPECT_TRUE(labelText(wait, "msg").contains("所有连线位置都在使用中"));
        EXPECT_TRUE(labelText(wait, "msg").contains("--clients"));
        firstCount = labelText(wait, "waited");
        EXPECT_TRUE(firstCount.startsWith("已等待 ")) << firstCount.toStdString();
        EXPECT_TRUE(firstCount.endsWith(" (最多等待 180 秒).")) << firstCount.toStdString();
    });
    // Alive: the count goes on while the teller looks at it.
    auto countMoved = [&](QWidget& dialog) {
        return isWaitForm(dialog) && labelText(dialog, "waited") != firstCount;
    };
    script.thenWhen(countMoved, [](QWidget& wait) { testing_ui::pressKey(wait, Qt::Key_Escape); });
    // Logs in again once the colleague has seen the given-up connection closed.
    auto loginAfterTheGivenUp = [&](QWidget& dialog) { return isLoginDialog(dialog) && givenUpSeen; };
    script.thenWhen(loginAfterTheGivenUp, [&](QWidget& login) {
        EXPECT_FALSE(form.connection.hasSocket());
        EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join(" / ").toStdString();
        testing_ui::pressKey(login, Qt::Key_F4);
    });
    script.thenWhen(isWaitForm, [&](QWidget&) { secondWait = true; });
    form.FormShow();
    side.join();

    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(givenUpSeen) << "the given-up login's connection was not closed";
    EXPECT_TRUE(secondWait);
    ASSERT_FALSE(form.isClosed()) << platform.messages.join(" / ").toStdString() << server.log();
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join(" / ").toStdString();
    EXPECT_EQ(currentEmployeeName, "Teller");
    EXPECT_TRUE(form.Timer1->isEnabled());
    // Whatever was queued is taken now: the click of the wait is not among it.
    QCoreApplication::processEvents();
    EXPECT_EQ(std::count(windows.opened.begin(), windows.opened.end(), "screenSettings"), 0);
    // The same click, once logged in, is carried out.
    clickAt().post();
    QCoreApplication::processEvents();
    EXPECT_EQ(std::count(windows.opened.begin(), windows.opened.end(), "screenSettings"), 1);
}

// The reconnect's login waits the same way. A poll that comes due meanwhile sends
// nothing and says nothing; "离开 Esc" gives the wait up, and a wait that outlasts the read
// time-out ends with its own message.
TEST(LoginWait, TheReconnectWaitsWithThePollHeldBack) {
    struct Case {
        const char* what;
        bool giveUp;
        QStringList messages;
    } cases[] = {
        {"given up", true, {}},
        {"timed out", false, {loginWaitTimedOutText}},
    };
    for (const Case& c : cases) {
        Desk desk;
        desk.logIn(employeeRecord("T", "T", allRights), {{1, "01", "Central"}});
        TMainForm& form = *desk.form;
        form.Timer1->setEnabled(true);
        desk.server.answer(cmdLogin, "", Answer::silence());
        form.connection.setReadTimeout(c.giveUp ? socket_timeout(180) : socket_timeout(1500ms));
        size_t sent = 0;
        testing_ui::ModalScript script(60000);
        if (c.giveUp) {
            script.thenWhen(isWaitForm, [&](QWidget& wait) {
                ASSERT_TRUE(desk.server.waitForRequests(5));
                sent = desk.server.requests().size();
                form.Timer1Timer();
                EXPECT_EQ(desk.server.requests().size(), sent);
                EXPECT_TRUE(desk.platform.messages.isEmpty());
                EXPECT_TRUE(form.connection.hasSocket());
                wait.findChild<ui::Button*>("cancelButton")->click();
            });
        }
        form.reconnectButton->click();
        EXPECT_TRUE(script.finished()) << c.what;
        EXPECT_EQ(desk.platform.messages, c.messages) << c.what;
        EXPECT_FALSE(form.connection.hasSocket()) << c.what;
        EXPECT_FALSE(form.connection.awaitingReply()) << c.what;
        EXPECT_FALSE(form.isClosed()) << c.what;
        EXPECT_TRUE(desk.server.waitForIdle()) << c.what;
    }
}
