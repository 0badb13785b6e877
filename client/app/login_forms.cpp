/*
 * Builds three dialogs at fixed positions and sizes and wires Enter, the function keys and the
 * buttons to their handlers. The employee login dialog reads the saved settings when it is built.
 * Its serverButtonClick opens the server settings dialog, first behind the password prompt when a
 * settings password is set, copies the values in before showing it and takes them back only on OK.
 * On close the login dialog converts the texts to GBK and writes the file. The dialogs themselves
 * only set a modal result; their callers read the fields.
 */
#include "client/app/login_forms.h"

#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "client/session/session.h"
#include "client/session/settings_file.h"
#include "records/format.h"
#include "records/gbk.h"
#include "records/protocol.h"
#include "ui/dialogs.h"
#include "ui/platform.h"

#include <QKeyEvent>
#include <QLabel>

namespace {

// A backslash path below the start directory, joined to it by ui::pathUnder when the help page
// opens.
constexpr const char* loginHelpPage = "\\client_help\\login.htm";

// Every caption is 24 pixels high; the parent widget takes it over as its child.
QLabel* label(const QString& text, QWidget* parent, int left, int top, int width = 140) {
    auto* caption = new QLabel(text, parent);
    caption->setGeometry(left, top, width, 24);
    return caption;
}

ui::Edit* edit(const char* name, QWidget* parent, int left, int top, int width) {
    auto* edit = new ui::Edit(parent);
    edit->setObjectName(name);
    edit->setGeometry(left, top, width, 26);
    return edit;
}

ui::Button* button(const char* name, ui::Action* action, QWidget* parent, int left, int top) {
    auto* button = new ui::Button(action, parent);
    button->setObjectName(name);
    button->setGeometry(left, top, 110, 34);
    return button;
}

// Accepts both the main Return key and the keypad Enter.
bool isEnter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

void openLoginHelp() { ui::openHelpPage(ui::pathUnder(startDirectory(), loginHelpPage)); }

// Read on each call, by the setup dialog for its display and by the login dialog for diskSerial.
int4 volumeSerial() { return loginDiskSerial(ui::platform().diskSerial(startDirectory())); }

// The settings file holds GBK text, as everything else the system keeps.
QString fromFile(const std::string& gbk) { return windowText(gbk.c_str()); }

}  // namespace

TLoginForm::TLoginForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("TLoginForm");
    setWindowTitle("密码");
    setFixedSize(330, 150);
    setPosition(Position::ScreenCenter);
    label("请输入密码:", this, 20, 22);
    password = edit("password", this, 20, 50, 290);
    password->setPassword(true);
    // Enter accepts the prompt as 登入 does and is reported as handled; any other key returns false.
    password->onKeyDown = [this](QKeyEvent& event) { return verifyPasswordKeyDown(event.key()); };
    login = new ui::Button("登入", this);
    login->setObjectName("login");
    login->setGeometry(60, 96, 95, 34);
    login->onClick = [this] { loginClick(); };
    cancel = new ui::Button("离开", this);
    cancel->setObjectName("cancel");
    cancel->setGeometry(175, 96, 95, 34);
    cancel->onClick = [this] { setModalResult(ui::mrCancel); };
}

// Only closes with mrOk: serverButtonClick itself compares the typed text with the settings
// password.
void TLoginForm::loginClick() { setModalResult(ui::mrOk); }

bool TLoginForm::verifyPasswordKeyDown(int key) {
    if (!isEnter(key)) return false;
    loginClick();
    return true;
}

TClientSetupForm::TClientSetupForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("TClientSetupForm");
    setWindowTitle("伺服器設定");
    setFixedSize(560, 420);
    setPosition(Position::ScreenCenter);

    auto* note = label("請輸入伺服器的 IP 網址, 或輸入 Domain Name, 然後按 [Enter] 找 IP address.. ",
                       this, 20, 12, 520);
    note->setWordWrap(true);
    note->setFixedHeight(44);
    label("區域名稱 (Domain Name):", this, 20, 64, 190);
    domain = edit("domain", this, 215, 62, 320);
    domain->onKeyDown = [this](QKeyEvent& event) {
        if (!isEnter(event.key())) return false;
        domainKeyPress();
        return true;
    };
    label("IP 網址:", this, 20, 100, 190);
    ip = edit("ip", this, 215, 98, 200);
    // Defaults shown before the login dialog copies its own values over them.
    ip->setText(defaultServerIp);
    label("Port 值:", this, 20, 136, 190);
    port = edit("port", this, 215, 134, 100);
    port->setText(QString::number(defaultServerPort));
    label("硬碟編號:", this, 20, 172, 190);
    hdsn = edit("hdsn", this, 215, 170, 200);
    hdsn->setReadOnly(true);
    label("單據印表機:", this, 20, 208, 190);
    rPrinter = new ui::ComboBox(this);
    rPrinter->setObjectName("rPrinter");
    rPrinter->setGeometry(215, 206, 320, 26);
    label("報表印表機:", this, 20, 244, 190);
    reportPrinter = new ui::ComboBox(this);
    reportPrinter->setObjectName("reportPrinter");
    reportPrinter->setGeometry(215, 242, 320, 26);
    label("設定密碼:", this, 20, 280, 190);
    pw = edit("pw", this, 215, 278, 200);
    pw->setPassword(true);
    pw->setUpperCase(true);
    label("(如輸入設定密碼, 下次進入這裡必須輸入密碼)", this, 215, 306, 320);
    // The file keeps each of these on a line of at most 79 characters.
    for (ui::Edit* kept : {domain, ip, port, pw}) kept->setMaxLength((int)settingsLineLimit);

    // F4, Esc and F1 run these actions as the buttons do; help has no button.
    saveAction = actions()->addNamed("saveAction", "儲存 F4", Qt::Key_F4, [this] { saveActionExecute(); });
    cancelAction = actions()->addNamed("cancelAction", "取消 Esc", Qt::Key_Escape,
                                       [this] { cancelActionExecute(); });
    helpAction = actions()->addNamed("helpAction", "說明 F1", Qt::Key_F1, [this] { helpActionExecute(); });
    YesButton = button("YesButton", saveAction, this, 160, 360);
    NoButton = button("NoButton", cancelAction, this, 290, 360);

    // Display only: the edit is read-only and nothing here reads it back.
    hdsn->setText(QString::number(volumeSerial()));
    fillPrinters();
}

void TClientSetupForm::fillPrinters() {
    const QStringList names = ui::platform().printerNames();
    rPrinter->addItems(names);
    reportPrinter->addItems(names);
    // Example: printers {A, B} with default B pick index 1; a default not in the list picks 0;
    // with no printers the index stays -1.
    int current = names.indexOf(ui::platform().defaultPrinterName());
    if (current < 0 && !names.isEmpty()) current = 0;
    rPrinter->setItemIndex(current);
    reportPrinter->setItemIndex(current);
}

void TClientSetupForm::domainKeyPress() {
    // Blank text is no name to look up, so only the focus moves.
    if (ui::trimBlanks(domain->text()).isEmpty()) {
        if (isVisible()) ip->setFocus();
        return;
    }
    std::optional<std::string> address = resolveHost(domain->text().toStdString());
    if (!address) return;
    ip->setText(QString::fromStdString(*address));
    // Focus moves only while the dialog shows: serverButtonClick calls this before showModal.
    if (isVisible()) {
        ip->setFocus();
        ip->selectAll();
    }
}

// The settings file holds GBK text: what GBK cannot hold is refused here, where the
// teller can still mend it, instead of the file silently keeping its old settings.
void TClientSetupForm::saveActionExecute() {
    // Each edit is paired with the caption its error message names; the port is not checked here
    // but converted by serverButtonClick.
    const std::pair<ui::Edit*, const char*> kept[] = {
        {domain, "區域名稱 (Domain Name)"}, {ip, "IP 網址"}, {pw, "設定密碼"}};
    // textField's value is dropped; only whether it throws FieldError matters.
    for (auto [edit, field] : kept) {
        try {
            (void)textField(QString::fromUtf8(field), edit->text());
        } catch (const FieldError& e) {
            // The first refused field stops the check: its message shows, it gets the focus and
            // the dialog stays open.
            ui::messageBox(QString::fromUtf8(e.what()), this);
            edit->setFocus();
            return;
        }
    }
    setModalResult(ui::mrOk);
}

void TClientSetupForm::cancelActionExecute() { setModalResult(ui::mrCancel); }

void TClientSetupForm::helpActionExecute() { openLoginHelp(); }

TEmployeeLoginForm::TEmployeeLoginForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("TEmployeeLoginForm");
    setFixedSize(440, 250);
    setPosition(Position::ScreenCenter);

    Image1 = new ui::ImageView(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 16, 96, 150);
    label("登入編號:", this, 130, 40, 90);
    id = edit("id", this, 220, 38, 190);
    id->setUpperCase(true);
    label("登入密碼:", this, 130, 84, 90);
    password = edit("password", this, 220, 82, 190);
    password->setPassword(true);
    password->setUpperCase(true);
    password->onKeyDown = [this](QKeyEvent& event) { return passwordKeyPress(event.key()); };

    loginAction = actions()->addNamed("loginAction", "登入 F4", Qt::Key_F4, [this] { loginActionExecute(); });
    exitAction = actions()->addNamed("exitAction", "離開 Esc", Qt::Key_Escape,
                                     [this] { exitActionExecute(); });
    helpAction = actions()->addNamed("helpAction", "", Qt::Key_F1, [this] { helpActionExecute(); });
    serverButton = new ui::Button("伺服器設定", this);
    serverButton->setObjectName("serverButton");
    serverButton->setGeometry(16, 190, 120, 34);
    serverButton->onClick = [this] { serverButtonClick(); };
    login = button("login", loginAction, this, 170, 190);
    cancel = button("cancel", exitAction, this, 300, 190);

    readSettings();
    diskSerial = volumeSerial();
}

void TEmployeeLoginForm::readSettings() {
    ClientSettings settings;
    settings.receiptPrinterIndex = receiptPrinterIndex;
    settings.reportPrinterIndex = reportPrinterIndex;
    // Any false from the read leads here; nothing is written until formClose, so the defaults
    // reach the file only then.
    if (!readClientSettings(clientSettingsFileName, settings)) {
        // A first start: the built-in administrator of a new server database.
        serverPort = defaultServerPort;
        serverDomain.clear();
        serverIp = defaultServerIp;
        id->setText(adminId);
        password->setText(QString::fromLatin1(defaultAdminPassword));
        setupPassword.clear();
        receiptPrinterIndex = 0;
        reportPrinterIndex = 0;
        openLoginHelp();
        return;
    }
    serverIp = fromFile(settings.serverIp);
    serverDomain = fromFile(settings.serverDomain);
    if (!serverDomain.isEmpty()) {
        // A name that cannot be looked up leaves the address that the file gave.
        if (std::optional<std::string> address = resolveHost(serverDomain.toStdString())) {
            serverIp = QString::fromStdString(*address);
        }
    }
    serverPort = settings.serverPort;
    // The printer indexes go straight into the program-wide globals rather than into fields of
    // this dialog.
    receiptPrinterIndex = settings.receiptPrinterIndex;
    reportPrinterIndex = settings.reportPrinterIndex;
    setupPassword = fromFile(settings.setupPassword);
}

void TEmployeeLoginForm::loginActionExecute() {
    // Only the check trims: an id of blanks is refused, but the text kept is not trimmed.
    if (ui::trimBlanks(id->text()).isEmpty()) {
        ui::messageBox("请输入编号.", this);
        id->setFocus();
        return;
    }
    if (ui::trimBlanks(password->text()).isEmpty()) {
        ui::messageBox("请输入密码.", this);
        password->setFocus();
        return;
    }
    setModalResult(ui::mrOk);
}

bool TEmployeeLoginForm::passwordKeyPress(int key) {
    if (!isEnter(key)) return false;
    loginActionExecute();
    return true;
}

void TEmployeeLoginForm::exitActionExecute() { setModalResult(ui::mrCancel); }

void TEmployeeLoginForm::helpActionExecute() { openLoginHelp(); }

void TEmployeeLoginForm::serverButtonClick() {
    // With no settings password the settings dialog opens at once.
    if (!setupPassword.isEmpty()) {
        // Made once and kept, so a second try shows the same prompt with the text typed before.
        if (passwordPrompt == nullptr) passwordPrompt = std::make_unique<TLoginForm>(this);
        while (true) {
            if (passwordPrompt->showModal() != ui::mrOk) return;
            // An exact, case-sensitive comparison; a wrong password shows a message and asks again
            // until it matches or the prompt is left.
            if (passwordPrompt->password->text() == setupPassword) break;
            ui::messageBox("密码错误", this);
        }
    }
    TClientSetupForm setup(this);
    setup.ip->setText(serverIp);
    setup.port->setText(QString::number(serverPort));
    setup.domain->setText(serverDomain);
    setup.pw->setText(setupPassword);
    // Indexes are set after the constructor filled the printer lists, so they select among the
    // same names.
    setup.rPrinter->setItemIndex(receiptPrinterIndex);
    setup.reportPrinter->setItemIndex(reportPrinterIndex);
    // Looks the saved domain up before the dialog shows, so its ip field starts at the current
    // address.
    setup.domainKeyPress();
    // Kept even when the dialog is then cancelled.
    serverIp = setup.ip->text();
    if (setup.showModal() != ui::mrOk) return;
    serverDomain = setup.domain->text();
    serverIp = setup.ip->text();
    // A port that is not a whole number ends the taking-over here, with its message.
    serverPort = integerField("Port 值", setup.port->text());
    // If integerField threw above, the domain and ip were already taken but the password and
    // printers keep their old values.
    setupPassword = setup.pw->text();
    // Again the printer globals, not fields of the dialog.
    receiptPrinterIndex = setup.rPrinter->itemIndex();
    reportPrinterIndex = setup.reportPrinter->itemIndex();
}

void TEmployeeLoginForm::formClose() {
    ClientSettings settings;
    try {
        // wireText turns each text into GBK, throwing GbkError for one that GBK cannot hold.
        settings.serverIp = wireText(serverIp);
        settings.serverDomain = wireText(serverDomain);
        settings.setupPassword = wireText(setupPassword);
    } catch (const GbkError&) {
        return;   // text the file cannot hold: the file keeps its last settings
    }
    // Port and printer indexes go in as numbers, needing no conversion.
    settings.serverPort = serverPort;
    settings.receiptPrinterIndex = receiptPrinterIndex;
    settings.reportPrinterIndex = reportPrinterIndex;
    // Runs on every close, so cancelling the login still saves the server settings changed
    // meanwhile.
    writeClientSettings(clientSettingsFileName, settings);
}
