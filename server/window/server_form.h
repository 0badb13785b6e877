// KestoServer's main window: it opens the business database, creates the defaults of a
// new one, starts serving, runs the data upgrade and the daily backup, and then shows
// the log and the employees logged in until it is closed.
//
// Threads. Workers never wait for this window: the log and the login list reach it
// through listeners that only post the change to the window's thread (queued calls),
// and they read the login list from loginRegistry, never from the grid. The window's
// own database work takes the same lock as the requests, one transaction per step, and
// shows no dialog while it holds it.
#pragma once

#include "engine/sync.h"
#include "server/logins.h"
#include "server/startup.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/grid.h"

#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QSystemTrayIcon;

class TServerForm : public ui::Form, private LoginListener {
    Q_OBJECT
  public:
    explicit TServerForm(QWidget* owner = nullptr);
    // Stops serving and waits for the listening thread (no transaction open on this thread).
    ~TServerForm() override;

    QWidget* actionPanel;
    ui::Button* serverButton;
    ui::Button* databaseButton;
    ui::Button* updateButton;
    ui::Button* helpButton;
    ui::Button* closeButton;
    QLabel* totalLogin;
    ui::Memo* log;
    ui::StringGrid* grid;
    ui::Timer* backupTimer;
    QSystemTrayIcon* DCMinTray1 = nullptr;   // only where the desktop has a tray

    ui::Action* serverAction;
    ui::Action* databaseAction;
    ui::Action* updateServer;
    ui::Action* helpAction;
    ui::Action* closeAction;
    ui::Action* clearAction;

    bool startFailed = false;
    int4 port = 0;
    bool serverStarted = false;
    dbThread serverThread;
    int4 maxClient = 0;
    // The settings a new database gets (tests give another port).
    ServerSettings newDatabaseSettings;
    // What the command line sets at start-up (main fills it in).
    CommandLineSettings commandLine;

    // The start-up; it runs once, after the window is first shown. A start-up that
    // fails closes the window (and the program with it).
    void FormShow();
    // The backup on exit; runs whatever closes the window.
    void FormClose();
    void backupTimerTimer();
    void serverActionExecute();
    void databaseActionExecute();
    void helpActionExecute();
    void closeActionExecute();
    void clearActionExecute();

    // Starts serving once; later calls do nothing.
    void startServer();
    // Ends serving (every connection and worker) and waits for the listening thread.
    // No transaction may be open on this thread.
    void stopServing();
    // What ends the program after the window closed: serving stops and the database
    // closes, with its last commit.
    void shutDown();

  protected:
    void formShow() override;
    void formClose() override { FormClose(); }
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void buildControls();
    void buildActions();
    void buildTray();
    void setUpLoginList();
    void armDailyTimer();
    void closeForFailure(const QString& message);
    void releaseClaim();
    int4 now() const;

    // Runs `call` on the window's thread, from any thread.
    void post(std::function<void()> call);
    // LoginListener, on a worker's thread: the change is posted to the window's thread.
    void loginAdded(const LoginRow& row) override;
    void loginRemoved(const LoginRow& row) override;
    void addLoginRow(const LoginRow& row);
    void removeLoginRow(nat8 serial);
    void showTotal();
    void appendLogLine(const QString& line);

    std::vector<nat8> rowSerials;   // the registry's serial of each data row of the grid
    int claimFd = -1;               // holds the claim on the database file while open
    bool started = false;
    bool closed = false;
};
