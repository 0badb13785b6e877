// The client's main window: it owns the one connection to the server, runs the start-up
// (local database, login, the employee's rights, the branch list), offers the teller's
// functions as a grid of buttons gated by the employee's rights, keeps the connection
// alive with its message poll, reconnects on request and hosts the rate board.
#pragma once

#include "client/app/desk_windows.h"
#include "client/session/local_database.h"
#include "client/session/server_connection.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"

#include <QColor>

#include <memory>
#include <string>

class QLabel;

class TMainForm : public ui::Form {
    Q_OBJECT
  public:
    static constexpr int pollFirstInterval = 1000;
    static constexpr int pollInterval = 30000;
    static constexpr int pollIntervalWithMessageList = 5000;

    explicit TMainForm(QWidget* owner = nullptr);
    ~TMainForm() override;

    // The client's one connection, handed to every window this one opens.
    ServerConnection connection;
    // What the login dialog gave, kept for the reconnect (GBK, as sent).
    std::string loginId;
    std::string loginPassword;
    int4 diskSerial = 0;
    // The next poll that finds new messages announces them.
    bool notifyMessages = false;
    MessageList* messageListForm = nullptr;
    std::unique_ptr<RateBoard> screenForm;

    QLabel* regName;
    QWidget* Panel2;
    QWidget* Panel1;
    ui::ComboBox* branch;
    QLabel* employee;
    ui::Timer* Timer1;

    ui::Button* BitBtn4;
    ui::Button* XiButton3;
    ui::Button* addGeneralLedgerButton;
    ui::Button* foreignButton;
    ui::Button* BitBtn3;
    ui::Button* branchButton;
    ui::Button* branchReportButton;
    ui::Button* employeeButton;
    ui::Button* empMsgButton;
    ui::Button* reconnectButton;
    ui::Button* XiButton2;
    ui::Button* displayButton;
    ui::Button* XiButton1;
    ui::Button* customerButton;
    ui::Button* closeButton;

    ui::Action* exchangeAction;
    ui::Action* exchangeRecordAction;
    ui::Action* fPosSetupAction;
    ui::Action* foreignAction;
    ui::Action* foreignAdjAction;
    ui::Action* branchAction;
    ui::Action* bReportAction;
    ui::Action* helpAction;
    ui::Action* saveDrawAction;
    ui::Action* exitAction;
    ui::Action* screenAction;

    // The start-up; it runs once, after the window is first shown. When it ends without
    // a login the window closes (and the program with it).
    void FormShow();
    // Logs out and closes the local database; runs whatever closes the window.
    void FormClose();
    bool isClosed() const { return closed; }

    void FormResize();
    void helpActionExecute();
    void exchangeActionExecute();
    void exchangeRecordActionExecute();
    void fPosSetupActionExecute();
    void foreignActionExecute();
    void foreignAdjActionExecute();
    void branchActionExecute();
    void bReportActionExecute();
    void employeeButtonClick();
    void customerButtonClick();
    void closeActionExecute();
    void passwordActionExecute();

    // The message poll, the message list, the reconnect and the rate board.
    void Timer1Timer();
    void empMsgButtonClick();
    void reconnectButtonClick();
    void screenActionExecute();
    void displayButtonClick();

    // The colour of the window, which a new-message announcement changes.
    QColor colour() const;

  protected:
    void formShow() override;
    void formClose() override { FormClose(); }
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void buildControls();
    void buildActions();
    void buildButtons();
    // One login attempt per OK of the dialog; true once logged in.
    bool loginLoop();
    void applyRights();
    // Fills the branch combo and branchOids from the server; at start-up the home branch
    // is selected and the combo locked to it.
    void loadBranches(bool selectHomeBranch);
    bool branchCheck(bool openHelp);
    // Ends the program after a protocol version mismatch.
    void versionMismatch(const QString& missingText);
    void closeMainWindow();
    void setColour(const QColor& colour);

    LocalDatabase localDatabase;
    QColor normalColour;
    bool started = false;
    bool closed = false;
};
