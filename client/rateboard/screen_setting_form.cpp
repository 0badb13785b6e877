#include "client/rateboard/screen_setting_form.h"

#include "client/lists/dialog_layout.h"
#include "client/rateboard/screen_form.h"
#include "client/session/field_values.h"
#include "client/session/local_database.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/platform.h"

#include <QLabel>
#include <QMargins>

#include <algorithm>

namespace {

// The settings' captions, as the dialog shows them (without the colon).
const QString widthField = QStringLiteral("Width");
const QString heightField = QStringLiteral("Height");
const QString timeField = QStringLiteral("Time (Second)");
const QString topField = QStringLiteral("Top");
const QString leftField = QStringLiteral("Left");
const QString imageField = QStringLiteral("Background Image");

// The least a window manager puts around a window: a title bar and thin borders (openbox
// puts 1 pixel on three sides and 23 or so on top).
const QMargins leastFrame(4, 30, 4, 4);

// The frame around `window` as the window manager drew it, and never less than leastFrame:
// until it is shown, and on a display without one, a window knows no frame of its own.
QMargins frameAround(const QWidget& window) {
    QRect outer = window.frameGeometry();
    QRect inner = window.geometry();
    return QMargins(std::max(inner.left() - outer.left(), leastFrame.left()),
                    std::max(inner.top() - outer.top(), leastFrame.top()),
                    std::max(outer.right() - inner.right(), leastFrame.right()),
                    std::max(outer.bottom() - inner.bottom(), leastFrame.bottom()));
}

// Sizes the design window to the board as far as the screen holds it with `frame` around
// it, and places it in the middle of the screen: a window larger than the screen would
// hide its own frame, and with it the way to move it.
void placeOnScreen(QWidget& design, QSize board, QMargins frame) {
    QSize screen = ui::platform().screenSize();
    QSize room = screen.shrunkBy(frame);
    design.resize(board.boundedTo(room));
    QSize outer = design.size().grownBy(frame);
    // A window's position is that of its frame.
    design.move(std::max(0, (screen.width() - outer.width()) / 2),
                std::max(0, (screen.height() - outer.height()) / 2));
}

}  // namespace

ScreenValues screenValuesOf(const ScreenSettingTexts& texts) {
    ScreenValues values;
    values.width = integerField(widthField, texts.width);
    values.height = integerField(heightField, texts.height);
    values.secondTime = integerField(timeField, texts.secondTime);
    values.left = integerField(leftField, texts.left);
    values.top = integerField(topField, texts.top);
    values.filename = textField(imageField, texts.filename);
    return values;
}

TScreenSettingForm::TScreenSettingForm(QWidget* owner, LocalDatabase& database)
    : ui::Form(owner), database(database) {
    setObjectName("ScreenSettingForm");
    setWindowTitle("Screen Setting");
    buildControls();
    resize(800, 600);
    setPosition(Position::ScreenCenter);
}

void TScreenSettingForm::buildControls() {
    saveAction = actions()->addNamed("saveAction", QStringLiteral("儲存 F4"), Qt::Key_F4,
                                     [this] { saveActionExecute(); });
    cancelAction = actions()->addNamed("cancelAction", QStringLiteral("取消 Esc"), Qt::Key_Escape,
                                       [this] { setModalResult(ui::mrCancel); });
    helpAction = actions()->addNamed("helpAction", QStringLiteral("說明 F1"), Qt::Key_F1, [] {});
    saveButton = new ui::Button(saveAction, this);
    saveButton->setObjectName("saveButton");
    cancelButton = new ui::Button(cancelAction, this);
    cancelButton->setObjectName("cancelButton");
    helpButton = new ui::Button(helpAction, this);
    helpButton->setObjectName("helpButton");
    buttonPanel(this, 800, {saveButton, cancelButton, helpButton});

    int top0 = 90;
    int step = 45;
    placeLabel(this, widthField + ":", 40, top0, 150);
    width = placeEdit(this, "width", 200, top0, 120);
    width->setText("1024");
    placeLabel(this, heightField + ":", 40, top0 + step, 150);
    height = placeEdit(this, "height", 200, top0 + step, 120);
    height->setText("768");
    placeLabel(this, timeField + ":", 40, top0 + 2 * step, 150);
    secondTime = placeEdit(this, "secondTime", 200, top0 + 2 * step, 120);
    secondTime->setText("10");
    placeLabel(this, QStringLiteral("0 代表不使用"), 340, top0 + 2 * step, 200);
    placeLabel(this, topField + ":", 40, top0 + 3 * step, 150);
    top = placeEdit(this, "top", 200, top0 + 3 * step, 120);
    top->setText("0");
    placeLabel(this, leftField + ":", 40, top0 + 4 * step, 150);
    left = placeEdit(this, "left", 200, top0 + 4 * step, 120);
    left->setText("0");
    placeLabel(this, imageField + ":", 40, top0 + 5 * step, 150);
    bgFile = placeEdit(this, "bgFile", 200, top0 + 5 * step, 440, true);

    updateButton = new ui::Button(QStringLiteral("選擇圖案"), this);
    updateButton->setObjectName("updateButton");
    updateButton->setGeometry(650, top0 + 5 * step - 2, 110, 30);
    updateButton->onClick = [this] { updateButtonClick(); };
    screenButton = new ui::Button(QStringLiteral("顯示設定"), this);
    screenButton->setObjectName("screenButton");
    screenButton->setGeometry(200, top0 + 7 * step, 160, 40);
    screenButton->onClick = [this] { screenButtonClick(); };
}

void TScreenSettingForm::setTexts(const ScreenSettingTexts& texts) {
    width->setText(texts.width);
    height->setText(texts.height);
    secondTime->setText(texts.secondTime);
    left->setText(texts.left);
    top->setText(texts.top);
    bgFile->setText(texts.filename);
    resetLayout = texts.resetLayout;
}

ScreenSettingTexts TScreenSettingForm::texts() const {
    return {width->text(), height->text(), secondTime->text(), left->text(),
            top->text(),   bgFile->text(), resetLayout};
}

void TScreenSettingForm::saveActionExecute() {
    // Every value is checked here, so that OK never leaves the main window with a value it
    // cannot store: a value that does not convert is named, chosen, and the dialog stays.
    const std::pair<ui::Edit*, const QString*> numbers[] = {
        {secondTime, &timeField}, {width, &widthField}, {height, &heightField},
        {top, &topField}, {left, &leftField}};
    for (auto [edit, field] : numbers) {
        try {
            if (integerField(*field, edit->text()) < 0 && edit == secondTime) {
                ui::messageBox("时间不能少过0.", this);
                return;
            }
        } catch (const FieldError& e) {
            ui::messageBox(QString::fromUtf8(e.what()), this);
            edit->setFocus();
            edit->selectAll();
            return;
        }
    }
    setModalResult(ui::mrOk);
}

void TScreenSettingForm::updateButtonClick() {
    QString file = ui::platform().openFileName(this, QString(), QString(),
                                               "Pictures (*.bmp *.jpg *.BMP *.JPG)");
    if (!file.isEmpty()) bgFile->setText(file);
}

void TScreenSettingForm::screenButtonClick() {
    // Sized from the texts as typed, not from the stored settings.
    int boardWidth = integerField(widthField, width->text());
    int boardHeight = integerField(heightField, height->text());
    TScreenForm board(this, database);
    board.enterDesignMode(!resetLayout);
    // Its frame is the one this dialog has, with the same kind of window.
    placeOnScreen(board, QSize(boardWidth, boardHeight), frameAround(*this));
    board.showModal();
    if (board.layoutSaved()) resetLayout = false;
    if (board.layoutReset()) resetLayout = true;
    // Reset closes the design window right after its question: the window manager, handing
    // the focus back from the question to the design window as it goes, leaves it with no
    // window at all, and the keys would reach nothing until a click.
    activateWindow();
}

int openScreenSettings(QWidget* owner, LocalDatabase& database, ScreenSettingTexts& texts) {
    TScreenSettingForm form(owner, database);
    form.setTexts(texts);
    int result = form.showModal();
    if (result == ui::mrOk) texts = form.texts();
    return result;
}
