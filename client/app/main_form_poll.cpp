// The main window's message poll, message list, reconnect and rate board hosting.
#include "client/session/client_globals.h"
#include "client/app/main_form.h"
#include "client/app/login_wait.h"
#include "client/session/session.h"
#include "ui/dialogs.h"
#include "ui/image.h"

#include <QFileInfo>

#include <climits>

namespace {

// 0xF0CAA6 in the blue-green-red order of the system's colour values.
const QColor newMessageColour(0xA6, 0xCA, 0xF0);

int milliseconds(int4 seconds) {
    int64_t ms = (int64_t)seconds * 1000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

}  // namespace

void TMainForm::Timer1Timer() {
    MessageCheck check = checkMessages(connection, currentEmployee->oid);
    // The reconnect's login is waiting for its answer on the connection: nothing was sent,
    // and the next tick polls.
    if (check.outcome == Reply::Outcome::busy) return;
    // A receive that failed has dropped the socket as a failed send does: either way the
    // connection is gone until the teller reconnects.
    if (check.outcome != Reply::Outcome::received) {
        connection.drop();
        Timer1->setEnabled(false);
        ui::messageBox("断线了, 请从新连线.", this);
        return;
    }
    if (check.count > 0) {
        if (messageListForm != nullptr) {
            messageListForm->loadEmpMsgList();
        } else if (notifyMessages) {
            // Cleared first: a tick while the message is up announces nothing.
            notifyMessages = false;
            setColour(newMessageColour);
            ui::messageBox("你有 " + QString::number(check.count) + " 个新信息.", this);
        }
    }
    if (screenForm == nullptr) {
        screenActionExecute();
        Timer1->setInterval(pollInterval);
    }
}

void TMainForm::empMsgButtonClick() {
    bool opened = deskWindows().messageList(this, &connection, [this](MessageList* list) {
        messageListForm = list;
        Timer1->setInterval(pollIntervalWithMessageList);
        notifyMessages = true;
    });
    messageListForm = nullptr;
    if (!opened) return;
    Timer1->setInterval(pollInterval);
    setColour(normalColour);
}

void TMainForm::reconnectButtonClick() {
    if (connection.hasSocket()) connection.send(logoutRequest());
    connection.drop();
    LoginWait wait(this);
    LoginResult login = logIn(connection, serverAddress, diskSerial, loginId, loginPassword, &wait);
    switch (login.outcome) {
    case LoginResult::connectFailed:
    case LoginResult::sendFailed:
        ui::messageBox("无法连线", this);
        return;
    case LoginResult::versionMismatch:
        versionMismatch("版本错误, 请更新版本.");
        return;
    case LoginResult::refused:
        ui::messageBox("密码错误.", this);
        return;
    case LoginResult::gaveUp:
        return;
    case LoginResult::timedOut:
        ui::messageBox(loginWaitTimedOutText, this);
        return;
    case LoginResult::accepted:
        // The employee, rights, company and branches of the first login stay in force.
        Timer1->setEnabled(true);
        ui::messageBox("己成功连线", this);
        return;
    }
}

void TMainForm::screenActionExecute() {
    // Read and committed before any window work: nothing below holds the database.
    std::optional<ScreenValues> row = localDatabase.screenSetting();
    if (!row) return;
    if (row->secondTime <= 0) {
        if (screenForm != nullptr) screenForm->window()->hide();
        return;
    }
    if (screenForm == nullptr) {
        screenForm = deskWindows().createRateBoard(this);
        if (screenForm == nullptr) return;
    }
    screenForm->enterDisplayMode(&connection);
    QString file = windowText(row->filename.c_str());
    QString extension = file.right(4).toUpper();
    if (QFileInfo(file).isFile() && (extension == ".BMP" || extension == ".JPG")) {
        QImage picture;
        QString error;
        if (ui::loadPicture(file, picture, &error)) {
            screenForm->setBackground(picture);
        } else {
            ui::messageBox("牌价背景图片不能读取: " + error, this);
        }
    }
    screenForm->restartTicks(milliseconds(row->secondTime));
    QWidget* board = screenForm->window();
    board->show();
    board->resize(row->width, row->height);
    board->move(row->left, row->top);
}

void TMainForm::displayButtonClick() {
    ScreenSettingTexts texts;
    if (std::optional<ScreenValues> row = localDatabase.screenSetting()) {
        texts.width = QString::number(row->width);
        texts.height = QString::number(row->height);
        texts.secondTime = QString::number(row->secondTime);
        texts.left = QString::number(row->left);
        texts.top = QString::number(row->top);
        texts.filename = windowText(row->filename.c_str());
    }
    if (deskWindows().screenSettings(this, texts) != ui::mrOk) return;
    // A value that is not a whole number stops here with its message; nothing is stored.
    ScreenValues values = screenValuesOf(texts);
    if (texts.resetLayout) {
        localDatabase.updateScreenSettingResettingLayout(values, screenFormName);
    } else {
        localDatabase.updateScreenSetting(values);
    }
    screenActionExecute();
}
