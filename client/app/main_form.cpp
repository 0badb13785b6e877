/*
 * Builds the main window's title, labels, branch combo, poll timer, shortcut actions and button
 * grid, then runs the start-up once from the event loop. The start-up opens the local database,
 * disables every action but help, and repeats the login dialog until a login succeeds or the user
 * cancels. A successful login keeps the credentials for the reconnect, fetches the employee,
 * enables the actions the employee's rights allow, starts the poll timer and fills the branch
 * combo, with branchOids kept index-parallel to its items. Each function then opens its window
 * through deskWindows() with the shared connection, and the branch-bound ones also get the branch
 * combo.
 */
#include "client/app/main_form.h"

#include "client/session/client_globals.h"
#include "client/app/login_forms.h"
#include "client/app/login_wait.h"
#include "client/session/field_values.h"
#include "client/session/session.h"
#include "records/appdb.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/platform.h"

#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>

#include <algorithm>

namespace {

// Relative to the start directory; helpActionExecute joins the two with pathUnder.
constexpr const char* mainHelpPage = "\\client_help\\index.htm";
constexpr const char* noBranchText = "没有分行, 请先在 [分行管理] 设定分行.";
// Each grid cell is 234 by 90 pixels, so these sizes leave 34 pixels between columns and 10
// between rows.
constexpr int buttonWidth = 200;
constexpr int buttonHeight = 80;

}  // namespace

// The build order matters: buildButtons needs Panel2 from buildControls and the actions from
// buildActions.
TMainForm::TMainForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("MainForm");
    setMainWindowFrame();
    // The start directory is fixed before the local database opens, which then takes it
    // as it is.
    appDatabase.setStartDirectory(QDir::currentPath().toStdString());
    setWindowTitle(QString("Tivra連鎖外幣找換系統 (客戶端 2012") + "." +
                   QString::number(clientVersion) + ")");
    resize(1024, 740);
    buildControls();
    buildActions();
    buildButtons();
    // Read before any new-message announcement recolours the window, so empMsgButtonClick can
    // restore the colour.
    normalColour = palette().color(QPalette::Window);
    setPosition(Position::ScreenCenter);
    setWindowState(Qt::WindowMaximized);
}

// FormClose runs here as well as from formClose, so the logout and the database close also happen
// when the window is destroyed without having been closed.
TMainForm::~TMainForm() {
    FormClose();
    screenForm.reset();
}

// Only Panel1's children get fixed positions here; regName, Panel1 and Panel2 are placed by
// FormResize on every resize.
void TMainForm::buildControls() {
    regName = new QLabel(this);
    regName->setObjectName("regName");
    regName->setAlignment(Qt::AlignCenter);
    QFont font = regName->font();
    font.setPixelSize(37);
    font.setBold(true);
    regName->setFont(font);
    QPalette blue = regName->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    regName->setPalette(blue);

    Panel2 = new QWidget(this);
    Panel2->setObjectName("Panel2");
    // Fits the 15 buttons in five rows of three: the last column ends at 34 + 2·234 + 200 = 702
    // and the fifth row at 11 + 4·90 + 80 = 451.
    Panel2->setFixedSize(737, 465);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedHeight(48);
    auto* branchLabel = new QLabel("分行:", Panel1);
    branchLabel->setGeometry(16, 12, 44, 24);
    branch = new ui::ComboBox(Panel1);
    branch->setObjectName("branch");
    branch->setGeometry(64, 10, 240, 28);
    employee = new QLabel(Panel1);
    employee->setObjectName("employee");
    employee->setGeometry(330, 12, 400, 24);

    Timer1 = new ui::Timer(this);
    // Off until a login succeeds; loginLoop switches it on with the short first interval.
    Timer1->setEnabled(false);
    Timer1->setInterval(pollInterval);
    Timer1->owner = this;
    Timer1->onTimer = [this] { Timer1Timer(); };
}

// The actions are made here so buildButtons can hand them to buttons; FormShow later disables them
// all and applyRights enables those the employee holds.
void TMainForm::buildActions() {
    ui::ActionList* list = actions();
    list->setObjectName("ActionList1");
    exchangeAction = list->addNamed("exchangeAction", "外幣找換 F2", Qt::Key_F2,
                                    [this] { exchangeActionExecute(); });
    exchangeRecordAction = list->addNamed("exchangeRecordAction", "找換記錄 F3", Qt::Key_F3,
                                          [this] { exchangeRecordActionExecute(); });
    fPosSetupAction = list->addNamed("fPosSetupAction", "找換收據 F4", Qt::Key_F4,
                                     [this] { fPosSetupActionExecute(); });
    foreignAction = list->addNamed("foreignAction", "外幣設定 F5", Qt::Key_F5,
                                   [this] { foreignActionExecute(); });
    foreignAdjAction = list->addNamed("foreignAdjAction", "外幣調整 F6", Qt::Key_F6,
                                      [this] { foreignAdjActionExecute(); });
    branchAction = list->addNamed("branchAction", "分店管理 F7", Qt::Key_F7, [this] { branchActionExecute(); });
    bReportAction = list->addNamed("bReportAction", "分店報表 F8", Qt::Key_F8,
                                   [this] { bReportActionExecute(); });
    helpAction = list->addNamed("helpAction", "說明 F1", Qt::Key_F1, [this] { helpActionExecute(); });
    // These three stay disabled: F3 belongs to the exchange records, F11 and F12 do nothing.
    saveDrawAction = list->addNamed("saveDrawAction", "存款取款 F3", Qt::Key_F3, {});
    exitAction = list->addNamed("exitAction", "退出 F12", Qt::Key_F12, {});
    screenAction = list->addNamed("screenAction", "", Qt::Key_F11, [this] { screenActionExecute(); });
}

void TMainForm::buildButtons() {
    int index = 0;
    // Buttons are laid out in the order of the calls below, three per row: the ninth (index 8)
    // lands in row 2, column 2, at x = 34 + 2·234 = 502 and y = 11 + 2·90 = 191, so reordering the
    // calls moves buttons on screen.
    auto place = [this, &index](ui::Button* button, const char* name) {
        button->setObjectName(name);
        int row = index / 3;
        int column = index % 3;
        button->setGeometry(34 + column * 234, 11 + row * 90, buttonWidth, buttonHeight);
        index++;
        return button;
    };
    auto withAction = [this, place](const char* name, ui::Action* action) {
        return place(new ui::Button(action, Panel2), name);
    };
    // These buttons have no action, so FormShow's disabling does not reach them; applyRights gates
    // only employeeButton among them.
    auto withClick = [this, place](const char* name, const char* caption, std::function<void()> click) {
        auto* button = place(new ui::Button(caption, Panel2), name);
        button->onClick = std::move(click);
        return button;
    };
    BitBtn4 = withAction("BitBtn4", exchangeAction);
    XiButton3 = withAction("XiButton3", exchangeRecordAction);
    addGeneralLedgerButton = withAction("addGeneralLedgerButton", fPosSetupAction);
    foreignButton = withAction("foreignButton", foreignAction);
    BitBtn3 = withAction("BitBtn3", foreignAdjAction);
    branchButton = withAction("branchButton", branchAction);
    branchReportButton = withAction("branchReportButton", bReportAction);
    employeeButton = withClick("employeeButton", "員工管理", [this] { employeeButtonClick(); });
    empMsgButton = withClick("empMsgButton", "員工信息", [this] { empMsgButtonClick(); });
    reconnectButton = withClick("reconnectButton", "重新連線", [this] { reconnectButtonClick(); });
    XiButton2 = withClick("XiButton2", "更改密碼", [this] { passwordActionExecute(); });
    displayButton = withClick("displayButton", "牌價顯示設定", [this] { displayButtonClick(); });
    XiButton1 = withAction("XiButton1", helpAction);
    customerButton = withClick("customerButton", "客戶管理", [this] { customerButtonClick(); });
    closeButton = withClick("closeButton", "離開 F12", [this] { closeActionExecute(); });
}

void TMainForm::formShow() {
    // This only helps once FormShow has set started; showings before the queued call runs each
    // queue one, and FormShow's own check drops the extras.
    if (started) return;
    // After the window is up, from the event loop: the login dialog is modal, and a
    // start-up that ends the program must find the loop running.
    QTimer::singleShot(0, this, [this] {
        // A start-up that failed half way leaves no window without a login behind.
        if (!ui::guarded(this, [this] { FormShow(); }) && !closed) closeMainWindow();
    });
}

void TMainForm::FormShow() {
    if (started) return;
    started = true;
    switch (localDatabase.open()) {
    case LocalDatabase::OpenResult::opened:
        break;
    case LocalDatabase::OpenResult::inUse:
        ui::messageBox("资料库不能同时开启.", this);
        closeMainWindow();
        return;
    case LocalDatabase::OpenResult::failed:
        ui::messageBox("资料库开启错误.", this);
        closeMainWindow();
        return;
    }
    localDatabase.ensureScreenSetting();
    // No function can run before a connection and an employee exist; help alone needs neither.
    for (ui::Action* action : actions()->actions()) action->setEnabled(false);
    helpAction->setEnabled(true);
    // A version mismatch has already closed the window inside loginLoop, and closed stops a second
    // close.
    if (!loginLoop() && !closed) closeMainWindow();
}

// The one dialog stays up across attempts; every failure except a version mismatch brings it back
// for another try.
bool TMainForm::loginLoop() {
    auto dialog = std::make_unique<TEmployeeLoginForm>(this);
    dialog->setWindowTitle(windowTitle());
    while (dialog->showModal() == ui::mrOk) {
        // Also used by reconnectButtonClick, which logs in to the same address.
        serverAddress = (dialog->serverIp + ":" + QString::number(dialog->serverPort)).toStdString();
        std::string id;
        std::string password;
        try {
            // A text the field cannot hold throws FieldError; its message is shown and the dialog
            // comes back without a connection being tried.
            id = textField(QStringLiteral("登入編號"), dialog->id->text());
            password = textField(QStringLiteral("登入密碼"), dialog->password->text());
        } catch (const FieldError& e) {
            ui::messageBox(QString::fromUtf8(e.what()), this);
            continue;
        }
        LoginWait wait(this);
        LoginResult login = logIn(connection, serverAddress, dialog->diskSerial, id, password, &wait);
        // The credentials are kept whenever the server was reached, refused or not, and
        // reconnectButtonClick logs in with whatever was kept last.
        if (login.outcome != LoginResult::connectFailed) {
            loginId = id;
            loginPassword = password;
            diskSerial = dialog->diskSerial;
        }
        switch (login.outcome) {
        case LoginResult::connectFailed:
        case LoginResult::sendFailed:
            ui::messageBox("无法连线", this);
            continue;
        case LoginResult::versionMismatch:
            versionMismatch("找不到 TivUpdate.exe 档案.");
            return false;
        case LoginResult::refused:
            ui::messageBox("密码错误", this);
            continue;
        case LoginResult::gaveUp:
            // No message here; the dialog simply comes back.
            continue;
        case LoginResult::timedOut:
            ui::messageBox(loginWaitTimedOutText, this);
            continue;
        case LoginResult::accepted:
            break;
        }
        companyName = login.companyName;
        // The login was accepted but the employee could not be read, so the connection is dropped
        // and the next OK logs in afresh.
        if (!fetchEmployee(connection, login.employeeOid, currentEmployee)) {
            connection.drop();
            ui::messageBox("无法登入.", this);
            continue;
        }
        applyRights();
        currentEmployeeName = windowText(currentEmployee->name);
        regName->setText(companyName);
        employee->setText("登入员工: " + currentEmployeeName + "      ");
        notifyMessages = true;
        // The first poll comes 1000 ms after login; Timer1Timer then tries the rate board and sets
        // pollInterval while none exists.
        Timer1->setInterval(pollFirstInterval);
        Timer1->setEnabled(true);
        dialog.reset();
        loadBranches(true);
        return true;
    }
    return false;
}

// Only these seven actions and the employee button depend on rights; help was enabled in FormShow
// and the other buttons are not gated.
void TMainForm::applyRights() {
    const std::pair<ui::Action*, int> gated[] = {
        {exchangeAction, rightExchange},     {exchangeRecordAction, rightExchangeRecord},
        {fPosSetupAction, rightReceiptSetup}, {foreignAction, rightForeignSetup},
        {foreignAdjAction, rightForeignAdj}, {branchAction, rightBranch},
        {bReportAction, rightBranchReport},
    };
    int4 permission = currentEmployee->permission;
    for (const auto& [action, right] : gated) action->setEnabled(hasRight(permission, right));
    employeeButton->setEnabled(hasRight(permission, rightEmployee));
}

// branchOids gets one oid per combo item in the same order, so a combo index is also an index into
// branchOids; callers that reload clear both first. home is the position of the employee's branch:
// with oids 5, 9, 12 and an employee at branch 9, home becomes 1.
void TMainForm::loadBranches(bool selectHomeBranch) {
    std::vector<BranchRow> rows = fetchBranchList(connection);
    int home = -1;
    for (const BranchRow& row : rows) {
        if (row.oid == (int4)currentEmployee->branch.getOid()) home = (int)branchOids.size();
        branchOids.push_back(row.oid);
        branch->addItem(row.name);
    }
    if (!selectHomeBranch || rows.empty()) return;
    // An employee of a branch works at that branch only.
    branch->setItemIndex(home >= 0 ? home : 0);
    // An employee whose branch is not listed gets the first branch and an unlocked combo.
    branch->setEnabled(home < 0);
}

void TMainForm::versionMismatch(const QString& missingText) {
    // Whatever the updater start gives, the connection is dropped and the window closes.
    switch (startUpdater(startDirectory())) {
    case UpdaterStart::started:
        break;
    case UpdaterStart::missing:
        ui::messageBox(missingText, this);
        break;
    case UpdaterStart::refused:
        ui::messageBox(updaterRefusedText, this);
        break;
    }
    connection.drop();
    closeMainWindow();
}

// Finishing the form emits finished, which main connects to quitting the application.
void TMainForm::closeMainWindow() { done(ui::mrCancel); }

// The logout is sent only when a socket exists; closed is what the start-up checks to avoid
// closing a second time.
void TMainForm::FormClose() {
    Timer1->setEnabled(false);
    if (connection.hasSocket()) connection.send(logoutRequest());
    connection.drop();
    localDatabase.close();
    closed = true;
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    ui::Form::resizeEvent(event);
    FormResize();
}

void TMainForm::keyPressEvent(QKeyEvent* event) {
    // Esc does not close the main window; only the close button and the close box do.
    if (event->key() == Qt::Key_Escape) return;
    ui::Form::keyPressEvent(event);
}

// regName is placed first because its height of 64 is used below. Panel2 is centred between
// regName and Panel1 on the frame size: for an outer height of 740, (740 − 48 − 64 − 465) / 2 + 64
// = 145.
void TMainForm::FormResize() {
    regName->setGeometry(0, 0, width(), 64);
    Panel1->setGeometry(0, height() - Panel1->height(), width(), Panel1->height());
    QSize outer = frameGeometry().size();
    Panel2->move((outer.width() - Panel2->width()) / 2,
                 (outer.height() - Panel1->height() - regName->height() - Panel2->height()) / 2 +
                     regName->height());
}

// The combo is empty only when the server listed no branches; the branch-bound functions then open
// nothing.
bool TMainForm::branchCheck(bool openHelp) {
    if (branch->count() > 0) return true;
    ui::messageBox(noBranchText, this);
    if (openHelp) helpActionExecute();
    return false;
}

void TMainForm::helpActionExecute() {
    ui::openHelpPage(ui::pathUnder(startDirectory(), mainHelpPage));
}

void TMainForm::exchangeActionExecute() {
    if (branchCheck(true)) deskWindows().exchangeDesk(this, &connection, *branch);
}

void TMainForm::exchangeRecordActionExecute() {
    if (branchCheck(true)) deskWindows().exchangeList(this, &connection, *branch);
}

void TMainForm::fPosSetupActionExecute() { deskWindows().receiptSetup(this, &connection); }

void TMainForm::foreignActionExecute() {
    if (branchCheck(true)) deskWindows().foreignList(this, &connection, *branch);
}

void TMainForm::foreignAdjActionExecute() {
    if (branchCheck(true)) deskWindows().foreignAdjList(this, &connection, *branch);
}

void TMainForm::branchActionExecute() {
    deskWindows().branchList(this, &connection);
    // The branch is kept, not its index: a branch added or deleted before it moves it, and
    // a teller locked to the home branch must stay at that branch.
    int remembered = branch->itemIndex();
    // 0 stands for no branch when nothing was selected. With index 2 over oids 5, 9, 12 the list
    // remembers 12; if branch 12 was deleted, the first branch is selected instead.
    int4 shown = remembered >= 0 && remembered < (int)branchOids.size() ? branchOids[remembered] : 0;
    branch->clear();
    branchOids.clear();
    // With false, loadBranches leaves the combo's enabled state alone, so a lock set at login
    // stays.
    loadBranches(false);
    auto found = std::find(branchOids.begin(), branchOids.end(), shown);
    branch->setItemIndex(found != branchOids.end() ? (int)(found - branchOids.begin()) : 0);
}

void TMainForm::bReportActionExecute() {
    if (branchCheck(false)) deskWindows().branchReport(this, &connection, *branch);
}

void TMainForm::employeeButtonClick() { deskWindows().employeeList(this, &connection); }

void TMainForm::customerButtonClick() { deskWindows().customerList(this, &connection); }

void TMainForm::passwordActionExecute() {
    // The reconnect logs in with the password in force.
    if (std::optional<std::string> changed = deskWindows().passwordChange(this, &connection)) {
        loginPassword = *changed;
    }
}

void TMainForm::closeActionExecute() { closeMainWindow(); }

QColor TMainForm::colour() const { return palette().color(QPalette::Window); }

// Background filling is turned on so that the Window colour set here is painted.
void TMainForm::setColour(const QColor& value) {
    QPalette p = palette();
    p.setColor(QPalette::Window, value);
    setPalette(p);
    setAutoFillBackground(true);
}
