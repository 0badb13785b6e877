/*
 * Builds and runs the server's main window: a row of action buttons and a log box above a grid of
 * logged-in clients, plus a tray icon and the daily timer. Start-up runs once, from the event loop
 * after the window is shown. It opens the database (closing the window with a message when that
 * fails), settles the start-up settings, may start serving, runs the daily backup and arms the
 * daily tick. Each tick re-arms itself for the next local midnight, backs up and purges old
 * messages, and closing the window runs the backup on exit. Other threads reach the window only
 * through post, which queues a PostedCall that event() runs on the window's thread.
 */
#include "server/window/server_form.h"

#include "engine/cursor.h"
#include "records/appdb.h"
#include "records/gbk.h"
#include "records/protocol.h"
#include "records/server_tables.h"
#include "server/clearing.h"
#include "server/log.h"
#include "server/serving.h"
#include "server/transaction.h"
#include "server/window/backup_form.h"
#include "server/window/backup_jobs.h"
#include "server/window/daily.h"
#include "server/window/server_setup_form.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/platform.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

namespace {

constexpr const char* helpPage = "\\server_help\\index.htm";
constexpr int panelHeight = 161;
constexpr int buttonWidth = 150;
constexpr int buttonHeight = 63;
constexpr int logLineLimit = 10000;

QString startDirectory() {
    return QString::fromStdString(appDatabase.startDirectory());
}

}  // namespace

TServerForm::TServerForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("ServerForm");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowTitle("連鎖外幣找換系統 V." + QString::number(clientVersion));
    resize(1024, 740);
    buildControls();
    buildActions();
    buildTray();
    setUpLoginList();
    setWindowState(Qt::WindowMaximized);
    // The listener may be called from serving threads, so it only converts the line and posts the
    // append to the window's thread.
    setServerLogListener([this](const std::string& line) {
        QString text = QString::fromUtf8(line);
        post([this, text] { appendLogLine(text); });
    });
    // The window receives loginAdded and loginRemoved until the destructor unregisters it.
    loginRegistry.setListener(this);
}

TServerForm::~TServerForm() {
    // Both listeners are removed first, so late log lines and login changes no longer post to a
    // window that is going away.
    loginRegistry.setListener(nullptr);
    setServerLogListener(nullptr);
    // Serving ends with the window: a listening thread left running would meet the
    // serving objects torn down at the program's exit.
    stopServing();
}

void TServerForm::buildControls() {
    actionPanel = new QWidget(this);
    actionPanel->setObjectName("actionPanel");
    actionPanel->setFixedHeight(panelHeight);

    totalLogin = new QLabel("總登入: 0", actionPanel);
    totalLogin->setObjectName("totalLogin");
    QFont bold = totalLogin->font();
    bold.setBold(true);
    bold.setPixelSize(24);
    totalLogin->setFont(bold);

    log = new ui::Memo(actionPanel);
    log->setObjectName("log");
    log->setReadOnly(true);
    // A server runs for months: the box keeps the latest lines, the error stream all.
    log->setMaximumBlockCount(logLineLimit);

    grid = new ui::StringGrid(this);
    grid->setObjectName("grid");
    grid->setSelectMode(ui::StringGrid::SelectMode::Row);

    // The timer stays off until start-up arms it through armDailyTimer.
    backupTimer = new ui::Timer(this);
    backupTimer->setObjectName("backupTimer");
    backupTimer->setEnabled(false);
    backupTimer->owner = this;
    backupTimer->onTimer = [this] { backupTimerTimer(); };
}

void TServerForm::buildActions() {
    ui::ActionList* list = actions();
    list->setObjectName("ActionList1");
    serverAction = list->addNamed("serverAction", "伺服器設定 F2", Qt::Key_F2,
                                  [this] { serverActionExecute(); });
    databaseAction = list->addNamed("databaseAction", "資料庫維護 F3", Qt::Key_F3,
                                    [this] { databaseActionExecute(); });
    updateServer = list->addNamed("updateServer", "更新系統 F4", Qt::Key_F4, {});
    helpAction = list->addNamed("helpAction", "說明 F1", Qt::Key_F1, [this] { helpActionExecute(); });
    closeAction = list->addNamed("closeAction", "離開系統 Esc", Qt::Key_Escape,
                                 [this] { closeActionExecute(); });
    clearAction = list->addNamed("clearAction", "clearAction",
                                 QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_R),
                                 [this] { clearActionExecute(); });

    // The buttons are laid out left to right, buttonWidth (150) apart, with left moving on after
    // each one.
    int left = 0;
    auto place = [this, &left](ui::Action* action, const char* name) {
        auto* button = new ui::Button(action, actionPanel);
        button->setObjectName(name);
        button->setGeometry(left, 0, buttonWidth, buttonHeight);
        left += buttonWidth;
        return button;
    };
    serverButton = place(serverAction, "serverButton");
    databaseButton = place(databaseAction, "databaseButton");
    updateButton = place(updateServer, "updateButton");
    updateButton->hide();
    // The hidden update button gives its place back, so help lands at 300, close at 450, and the
    // label at 600 + 24 = 624.
    left -= buttonWidth;
    helpButton = place(helpAction, "helpButton");
    closeButton = place(closeAction, "closeButton");
    totalLogin->setGeometry(left + 24, 16, 300, 32);
}

// The program in the notification area; a click brings the window back.
void TServerForm::buildTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // Falls back to a standard icon when the window has none, since a tray icon needs an image.
    QIcon icon = windowIcon().isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon) : windowIcon();
    DCMinTray1 = new QSystemTrayIcon(icon, this);
    DCMinTray1->setToolTip(windowTitle());
    connect(DCMinTray1, &QSystemTrayIcon::activated, this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    DCMinTray1->show();
}

void TServerForm::resizeEvent(QResizeEvent* event) {
    ui::Form::resizeEvent(event);
    // The panel keeps its 161-pixel height, the log fills it below the 63-pixel buttons (161 - 63
    // - 4 = 94 pixels high), and the grid takes the rest of the window.
    actionPanel->setGeometry(0, 0, width(), panelHeight);
    log->setGeometry(0, buttonHeight + 4, width(), panelHeight - buttonHeight - 4);
    grid->setGeometry(0, panelHeight, width(), height() - panelHeight);
}

void TServerForm::setUpLoginList() {
    grid->setColCount(4);
    // Row 0 holds the headers, so login rows start at row 1; the ID column, 1 pixel wide, is all
    // but hidden.
    const std::pair<const char*, int> columns[] = {{"ID", 1}, {"登入时间", 200}, {"员工", 350}, {"IP", 150}};
    for (int c = 0; c < 4; c++) {
        grid->setCell(c, 0, columns[c].first);
        grid->setColWidth(c, columns[c].second);
    }
}

void TServerForm::formShow() {
    // Showing the window again after start-up schedules nothing.
    if (started) return;
    // From the event loop, once the window is up: a start-up that fails shows a message
    // and closes the window, which needs the loop running.
    QTimer::singleShot(0, this, [this] {
        // When guarded reports that FormShow failed and the window has not already closed itself,
        // it is marked failed and closed.
        if (!ui::guarded(this, [this] { FormShow(); }) && !closed) {
            startFailed = true;
            close();
        }
    });
}

void TServerForm::FormShow() {
    // A second call, or a call with the database already open, does nothing.
    if (started || appDatabase.isOpen()) return;
    started = true;
    startFailed = false;
    // claimFd receives the descriptor of the claim, which releaseClaim closes; inUse and failed
    // each close the window with a message of their own.
    switch (openServerDatabase(claimFd)) {
    case ServerDatabaseOpening::opened:
        break;
    case ServerDatabaseOpening::inUse:
        closeForFailure("资料库不能同时开启.");
        return;
    case ServerDatabaseOpening::failed:
        closeForFailure("资料库开启错误.");
        return;
    }
    serverStarted = false;

    // The callback records the settled port and client limit, and starts serving when the settings
    // ask for it.
    StartUpSettings startUp = startUpDatabase(newDatabaseSettings, commandLine, [this](const StartUpSettings& settled) {
        port = settled.settings.port;
        maxClient = settled.settings.maxClient;
        if (settled.startServing) startServer();
    });
    if (startUp.newDatabase) ui::openHelpPage(ui::pathUnder(startDirectory(), helpPage));
    {
        // The backup window exists only to run the daily backup, and it is gone before the timer
        // is armed.
        TBackupForm backup(this);
        backup.dailyBackup();
    }
    armDailyTimer();
}

void TServerForm::closeForFailure(const QString& message) {
    // The claim is released before the message; startFailed keeps FormClose from hiding the window
    // and disabling its actions.
    releaseClaim();
    ui::messageBox(message, this);
    startFailed = true;
    close();
}

void TServerForm::releaseClaim() {
    if (claimFd >= 0) ::close(claimFd);
    claimFd = -1;
}

int4 TServerForm::now() const {
    return ui::toStamp(ui::platform().now());
}

void TServerForm::armDailyTimer() {
    // The first tick falls one second after the next local midnight.
    backupTimer->setInterval(dailyTickInterval(now()));
    backupTimer->setEnabled(true);
}

void TServerForm::backupTimerTimer() {
    int4 time = now();
    // Re-armed before anything else, so a tick that returns early still schedules the next one for
    // the following midnight.
    backupTimer->setInterval(dailyTickInterval(time));
    if (!appDatabase.isOpen()) return;
    {
        TBackupForm backup(this);
        backup.dailyBackup();
    }
    // A database that stopped taking changes keeps its old messages until the restart.
    if (appDatabase.changesStopped() == 0) purgeOldMessages(time);
}

void TServerForm::FormClose() {
    // closed is set first, so the start-up callback does not close the window a second time.
    closed = true;
    if (!appDatabase.isOpen()) return;
    if (!startFailed) {
        hide();
        for (ui::Action* action : actions()->actions()) action->setEnabled(false);
    }
    // Stopped so that no daily tick starts during the backup on exit.
    backupTimer->setEnabled(false);
    TBackupForm backup(this);
    backup.exitBackup();
}

void TServerForm::startServer() {
    // Serving starts at most once per run, whether from start-up or from the settings dialog.
    if (serverStarted) return;
    serverStarted = true;
    startServing(serverThread, port, maxClient);
}

void TServerForm::stopServing() {
    backupTimer->setEnabled(false);
    if (!serverThread.isRunning()) return;
    haltServing(serverThread);
}

void TServerForm::shutDown() {
    // Serving stops before the database is committed and closed, and the claim is released last,
    // so it lasts as long as the database is open.
    stopServing();
    if (appDatabase.isOpen()) {
        commitDurably(appDatabase, appCommits);
        appDatabase.close();
    }
    releaseClaim();
}

void TServerForm::serverActionExecute() {
    TServerSetupForm dialog(this);
    // Start is offered only while the server is not serving.
    dialog.startAction->setEnabled(!serverStarted);
    {
        ScopedTransaction transaction;
        if (std::optional<ServerSettings> stored = readServerSettings()) dialog.setServerSetup(*stored);
        transaction.commit();
    }
    // port takes the value the dialog shows before the operator edits it, so the comparison below
    // tells whether the port changed.
    port = dialog.portValue();
    int result = dialog.showModal();
    if (result != ui::mrOk && result != ui::mrYes) return;
    ServerSettings chosen;
    dialog.getServerSetup(chosen);
    {
        ScopedTransaction transaction;
        dbCursor<ServerSetup> setups(dbCursorForUpdate);
        // Without a ServerSetup record the choice is not stored, though port and the start below
        // still use it.
        if (setups.select() > 0) {
            setups->port = chosen.port;
            setups->autoStart = chosen.autoStart;
            setups->maxCount = chosen.maxCount;
            setups.update();
            listMaxCount = chosen.maxCount;
        }
        transaction.commit();
    }
    if (chosen.port != port && serverStarted) {
        ui::messageBox("更改 Port 值後, 需要重新执行系统, 才会生效.", this);
    }
    port = chosen.port;
    // The result mrYes starts serving on the chosen port; startServer ignores it when serving has
    // already started.
    if (result == ui::mrYes) startServer();
}

void TServerForm::databaseActionExecute() {
    TBackupForm dialog(this);
    // A restore from this window calls the server window's stopServing to halt serving before it
    // closes the database.
    dialog.stopServing = [this] { stopServing(); };
    dialog.showModal();
}

void TServerForm::helpActionExecute() {
    ui::openHelpPage(ui::pathUnder(startDirectory(), helpPage));
}

void TServerForm::closeActionExecute() { close(); }

// The archive is made under the clearing's lock, so that it holds exactly what is then
// cleared; a failure is logged here and told by the clearing once the lock is released.
void TServerForm::clearActionExecute() {
    ClearingDialogs dialogs;
    dialogs.ask = [this](const std::string& question) { return ui::yesNoBox(QString::fromStdString(question), this); };
    dialogs.show = [this](const std::string& message) { ui::messageBox(QString::fromStdString(message), this); };
    dialogs.makeArchive = [this] {
        TBackupFile file;
        std::string error;
        // backupDatabase finds the clearing's lock already held and copies within that
        // transaction; each clearing gets a new archive name from the current time.
        bool ok = backupDatabase(file, clearingArchivePath(now()), error);
        if (!ok) serverLog("备份失败. " + error);
        return ok;
    };
    clearTradingData(dialogs);
}

// ---- The log and the login list ------------------------------------------------------

namespace {

// A call posted to the window. The window's thread runs it and then frees it with the
// event. A queued invokeMethod would do the same but for the freeing: its call object is
// freed by whichever thread lets go of it last, at times the posting worker, after the
// window's thread has read it, and the reference count that orders the two lies in Qt's
// library, out of the thread sanitizer's sight.
class PostedCall : public QEvent {
  public:
    static const QEvent::Type type;
    explicit PostedCall(std::function<void()> call) : QEvent(type), call(std::move(call)) {}
    std::function<void()> call;
};
// The type is registered once, at static initialisation, so it differs from every other registered
// event type.
const QEvent::Type PostedCall::type = (QEvent::Type)QEvent::registerEventType();

}  // namespace

void TServerForm::post(std::function<void()> call) {
    // postEvent takes ownership of the event, and Qt deletes it after event() has handled it.
    QCoreApplication::postEvent(this, new PostedCall(std::move(call)));
}

bool TServerForm::event(QEvent* event) {
    if (event->type() == PostedCall::type) {
        // Runs on the window's thread; returning true marks the event as handled.
        static_cast<PostedCall*>(event)->call();
        return true;
    }
    return ui::Form::event(event);
}

void TServerForm::loginAdded(const LoginRow& row) {
    post([this, row] { addLoginRow(row); });
}

void TServerForm::loginRemoved(const LoginRow& row) {
    nat8 serial = row.serial;
    // Only the serial is captured, since removal matches rows by serial.
    post([this, serial] { removeLoginRow(serial); });
}

void TServerForm::addLoginRow(const LoginRow& row) {
    grid->addRow({QString::number(row.employee), QString::fromStdString(dateTimeText(row.loginTime)),
                  QString::fromStdString(fromGbk(row.name)), QString::fromStdString(row.address)});
    // rowSerials[i] holds the serial of grid row i + 1, with the header in row 0; this function
    // and removeLoginRow keep the two in step.
    rowSerials.push_back(row.serial);
    showTotal();
}

void TServerForm::removeLoginRow(nat8 serial) {
    // A serial not in the list changes nothing.
    for (size_t i = 0; i < rowSerials.size(); i++) {
        if (rowSerials[i] == serial) {
            // The + 1 skips the header row: the serial at index 0 belongs to grid row 1.
            grid->removeRow((int)i + 1);
            rowSerials.erase(rowSerials.begin() + (ptrdiff_t)i);
            showTotal();
            return;
        }
    }
}

void TServerForm::showTotal() {
    totalLogin->setText("总登入: " + QString::number(rowSerials.size()));
}

void TServerForm::appendLogLine(const QString& line) {
    log->appendPlainText(line);
}
