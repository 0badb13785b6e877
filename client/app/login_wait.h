// The wait of a login for a place at the server, with the program alive.
//
// The server serves as many logged-in connections at once as its clients setting
// (`--clients`) allows; a further login waits until one of them ends. Its connection is
// open and its request sent (the server holds it unanswered, in its listen queue or among
// the connections that have not logged in), so the client only sees that no answer comes.
// A blocking receive would leave every window dead for as long (up to the read time-out),
// with the clicks made meanwhile carried out once the answer came. LoginWait instead waits for the first byte of the reply with the event loop
// running behind TLoginWaitForm, which says why the login waits, counts the seconds and
// lets the teller give the wait up.
//
// The form is modal, so the other windows take no input while it is up; what was still
// queued for them when the wait ends is taken (and refused) before the form goes, so no
// click of the wait is carried out after it. The connection takes no other request
// meanwhile (ServerConnection's `busy`).
#pragma once

#include "client/session/server_connection.h"
#include "ui/form.h"

#include <chrono>
#include <functional>

class QLabel;

// "等待登入": up while a login waits for the server to take it.
class TLoginWaitForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TLoginWaitForm(QWidget* owner = nullptr);

    QLabel* msg;
    QLabel* waited;
    ui::Button* cancelButton;
    ui::Action* cancelAction;

    // The seconds waited so far, of at most `limitSeconds` (none when below 0).
    void showWaited(int seconds, int limitSeconds);

    // Runs when the teller gives the wait up: "离开 Esc", Esc or the close box.
    std::function<void()> onGiveUp;
    void cancelActionExecute();
    void reject() override;
};

// How long a login's reply may take before the wait is shown: a server with a free place
// answers well within it, so that a login at an ordinary counter shows no window.
inline std::chrono::milliseconds loginWaitGrace{1000};

class LoginWait : public ReplyWait {
  public:
    explicit LoginWait(QWidget* owner) : owner(owner) {}
    Outcome waitForReply(int socket, std::chrono::steady_clock::time_point deadline) override;

  private:
    QWidget* owner;
};

// What a login that was not taken within the read time-out says.
constexpr const char* loginWaitTimedOutText =
    "伺服器没有在时限内接受登入 (所有连线位置仍在使用中), 请稍后再登入.";
