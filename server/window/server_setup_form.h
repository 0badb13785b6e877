// The server settings dialog: the port, the automatic start and the page size of the
// list replies, and the start of serving. Its texts are checked when it is confirmed,
// so that nothing invalid ever reaches the database.
#pragma once

#include "server/startup.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"

class QLabel;

class TServerSetupForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TServerSetupForm(QWidget* owner = nullptr);

    QLabel* Label1;
    QLabel* Label3;
    ui::Edit* port;
    ui::CheckBox* autoStart;
    QLabel* Label2;
    ui::Edit* maxCount;
    ui::Button* YesButton;
    ui::Button* startServerButton;
    ui::Button* NoButton;
    ui::Action* YesAction;
    ui::Action* startAction;
    ui::Action* NoAction;

    static constexpr const char* badPortText = "Port 值错误, 请输入 1 至 65535 的整数.";
    static constexpr const char* badCountText = "每次列表传送数量错误, 请输入 1 或以上的整数.";

    void setServerSetup(const ServerSettings& setup);
    // The dialog's values over `setup` (maxClient keeps its value). The texts must have
    // passed the dialog's check (checkTexts), else ConversionError is thrown.
    void getServerSetup(ServerSettings& setup) const;
    // The port text as a number, 0 when it is none.
    int4 portValue() const;

    void YesActionExecute();
    void NoActionExecute();
    void startActionExecute();

  private:
    // True when both texts are whole numbers in range; otherwise says which is not.
    bool checkTexts();
};
