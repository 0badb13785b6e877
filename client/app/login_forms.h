// The login dialog, the server settings dialog it opens and the settings password prompt
// that guards it. The login dialog keeps the settings in clientLogin.cfg: it reads the
// file when it is made and writes it whenever it closes.
#pragma once

#include "engine/stdtp.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/image.h"

#include <QString>

#include <memory>

class QLabel;

// The settings password prompt.
class TLoginForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TLoginForm(QWidget* owner = nullptr);

    ui::Edit* password;
    ui::Button* login;
    ui::Button* cancel;

    void loginClick();

  private:
    bool verifyPasswordKeyDown(int key);
};

// Server address, port, printers and the settings password.
class TClientSetupForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TClientSetupForm(QWidget* owner = nullptr);

    ui::Edit* domain;
    ui::Edit* ip;
    ui::Edit* port;
    ui::Edit* hdsn;
    ui::ComboBox* rPrinter;
    ui::ComboBox* reportPrinter;
    ui::Edit* pw;
    ui::Button* YesButton;
    ui::Button* NoButton;
    ui::Action* saveAction;
    ui::Action* cancelAction;
    ui::Action* helpAction;

    // Enter in `domain`: looks the name up and puts its first address into `ip`; a name
    // that cannot be looked up changes nothing.
    void domainKeyPress();
    void saveActionExecute();
    void cancelActionExecute();
    void helpActionExecute();

  private:
    void fillPrinters();
};

class TEmployeeLoginForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TEmployeeLoginForm(QWidget* owner = nullptr);

    // The settings of clientLogin.cfg lines 1, 2, 3 and 6 (4 and 5 are the printer
    // globals of client/desk/client_globals.h).
    QString serverIp;
    QString serverDomain;
    int4 serverPort = 0;
    QString setupPassword;
    // The absolute value of the start directory's volume serial number.
    int4 diskSerial = 0;

    ui::ImageView* Image1;
    ui::Edit* id;
    ui::Edit* password;
    ui::Button* serverButton;
    ui::Button* login;
    ui::Button* cancel;
    ui::Action* loginAction;
    ui::Action* exitAction;
    ui::Action* helpAction;

    void loginActionExecute();
    void exitActionExecute();
    void serverButtonClick();
    void helpActionExecute();

  protected:
    // Writes clientLogin.cfg, whatever ended the dialog.
    void formClose() override;

  private:
    void readSettings();
    bool passwordKeyPress(int key);
    std::unique_ptr<TLoginForm> passwordPrompt;
};
