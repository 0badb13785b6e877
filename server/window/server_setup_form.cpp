/*
 * Settings dialog for the server. The constructor lays out its controls and three actions;
 * setServerSetup fills the edits from stored settings and getServerSetup reads them back. Both
 * confirming actions run checkTexts first and close the dialog only when the port and page size
 * are in range. The caller tells a plain save (mrOk) from a save-and-start (mrYes), while Esc
 * cancels without any check.
 */
#include "server/window/server_setup_form.h"

#include "records/format.h"
#include "ui/dialogs.h"

#include <QLabel>

namespace {

constexpr int buttonWidth = 120;
constexpr int buttonHeight = 40;

// The whole number a settings edit holds, when it is one within [low, high].
bool readWhole(const ui::Edit& edit, int4 low, int4 high, int4& value) {
    // Text that is not a number makes parseInteger throw, and that is reported as false. value is
    // written even when it is out of range: "70000" against [1, 65535] sets value yet returns
    // false.
    try {
        value = parseInteger(edit.text().toStdString());
    } catch (const ConversionError&) {
        return false;
    }
    return value >= low && value <= high;
}

}  // namespace

TServerSetupForm::TServerSetupForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("ServerSetupForm");
    setWindowTitle("伺服器設定");
    QFont font = this->font();
    font.setFamily("細明體");
    font.setPixelSize(16);
    setFont(font);
    setFixedSize(460, 250);
    setPosition(Position::ScreenCenter);

    Label1 = new QLabel("註: 如更改 Port 值, 需要重新執行系統.", this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(16, 12, 428, 24);
    Label3 = new QLabel("伺服器Port:", this);
    Label3->setObjectName("Label3");
    Label3->setGeometry(16, 50, 160, 24);
    port = new ui::Edit(this);
    port->setObjectName("port");
    port->setGeometry(180, 48, 120, 28);
    // These defaults show until setServerSetup overwrites them.
    port->setText("80");
    autoStart = new ui::CheckBox("每次執行系統自動開啟伺服器", this);
    autoStart->setObjectName("autoStart");
    autoStart->setGeometry(16, 86, 428, 24);
    Label2 = new QLabel("每次列表傳送數量:", this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(16, 124, 160, 24);
    maxCount = new ui::Edit(this);
    maxCount->setObjectName("maxCount");
    maxCount->setGeometry(180, 122, 120, 28);
    maxCount->setText("25");

    YesAction = actions()->addNamed("YesAction", "儲存 F2", Qt::Key_F2, [this] { YesActionExecute(); });
    startAction = actions()->addNamed("startAction", "開啟伺服器 F5", Qt::Key_F5,
                                      [this] { startActionExecute(); });
    NoAction = actions()->addNamed("NoAction", "取消 Esc", Qt::Key_Escape, [this] { NoActionExecute(); });
    // Each button is 120 wide, at lefts 16, 170 and 324, so the gaps are 34 and the last ends at
    // 444, leaving the same 16 margin as on the left of the 460-wide window.
    auto place = [this](ui::Action* action, const char* name, int left) {
        auto* button = new ui::Button(action, this);
        button->setObjectName(name);
        button->setGeometry(left, 180, buttonWidth, buttonHeight);
        return button;
    };
    YesButton = place(YesAction, "YesButton", 16);
    startServerButton = place(startAction, "startServerButton", 170);
    NoButton = place(NoAction, "NoButton", 324);
}

void TServerSetupForm::setServerSetup(const ServerSettings& setup) {
    port->setText(QString::number(setup.port));
    autoStart->setChecked(setup.autoStart);
    maxCount->setText(QString::number(setup.maxCount));
}

void TServerSetupForm::getServerSetup(ServerSettings& setup) const {
    setup.port = parseInteger(port->text().toStdString());
    setup.autoStart = autoStart->isChecked();
    setup.maxCount = parseInteger(maxCount->text().toStdString());
}

int4 TServerSetupForm::portValue() const {
    int4 value = 0;
    // With the full int range any number that parses is returned as it is, even a port such as
    // 99999; only text that does not parse gives 0.
    return readWhole(*port, INT32_MIN, INT32_MAX, value) ? value : 0;
}

bool TServerSetupForm::checkTexts() {
    int4 value = 0;
    // The port is checked before the page size, so with both wrong only the port's message shows
    // and the port edit gets the focus. The dialog stays open because no modal result is set.
    if (!readWhole(*port, 1, 65535, value)) {
        ui::messageBox(badPortText, this);
        port->setFocus();
        return false;
    }
    if (!readWhole(*maxCount, 1, INT32_MAX, value)) {
        ui::messageBox(badCountText, this);
        maxCount->setFocus();
        return false;
    }
    return true;
}

void TServerSetupForm::YesActionExecute() {
    if (checkTexts()) setModalResult(ui::mrOk);
}

void TServerSetupForm::NoActionExecute() { setModalResult(ui::mrCancel); }

void TServerSetupForm::startActionExecute() {
    if (checkTexts()) setModalResult(ui::mrYes);
}
