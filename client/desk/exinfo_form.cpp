/*
 * Builds the customer identity sheet of a large exchange as a white form drawn like paper: a
 * frame, ruled lines, read-only exchange fields and five upper-case identity texts. The
 * constructor lays out the sheet and then the button panel, and only then sets the company name
 * into the heading label. Saving checks that the name and id are filled, then runs each typed text
 * through the same conversion getExInfo uses, so a text that cannot travel is reported while the
 * dialog is still open. It records which save was chosen in printFlag and closes with OK.
 * getExInfo later copies the converted texts into the record, keeping them in the form's buffer.
 */
#include "client/desk/exinfo_form.h"

#include "client/session/client_globals.h"
#include "client/print/printpreview.h"
#include "client/session/field_values.h"
#include "ui/dialogs.h"
#include "ui/platform.h"

#include <QLabel>

namespace {

// Height of every caption and edit; the rule under an edit sits at top + fieldHeight, just below
// its text.
constexpr int fieldHeight = 26;

// A white-filled shape with a black pen: at the default height of 1 it reads as a ruled line, and
// at a larger height (760 by 510 at the frame) as a box.
ui::Shape* rule(QWidget* parent, int left, int top, int width, int height = 1) {
    auto* shape = new ui::Shape(parent);
    shape->setGeometry(left, top, width, height);
    shape->setBrushColour(Qt::white);
    shape->setPenColour(Qt::black);
    return shape;
}

// The given horizontal alignment is combined with vertical centring, so every caption lines up
// with its edit of the same height.
QLabel* text(QWidget* parent, const QString& caption, int left, int top, int width,
             Qt::Alignment alignment = Qt::AlignLeft) {
    auto* label = new QLabel(caption, parent);
    label->setGeometry(left, top, width, fieldHeight);
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

}  // namespace

TExInfoForm::TExInfoForm(QWidget* owner) : ui::Form(owner) {
    setObjectName("ExInfoForm");
    setWindowTitle(QStringLiteral("交易表格"));
    resize(800, 600);
    QPalette paper = palette();
    paper.setColor(QPalette::Window, Qt::white);
    setPalette(paper);
    setAutoFillBackground(true);
    buildForm();
    buildButtons();
    // Label1 only exists once buildForm has run, so this must follow it.
    Label1->setText(companyName);
}

// Caption at `left`, edit at left + captionWidth with a rule under it. For exId the caption spans
// 40 to 150, the edit 150 to 290 and the rule lies at y 126. Typed edits force upper case; the
// rest are read-only and take focus from a click only, so Tab passes them by.
ui::Edit* TExInfoForm::field(const QString& caption, int left, int top, int captionWidth,
                             int width, bool typed) {
    text(this, caption, left, top, captionWidth);
    auto* edit = new ui::Edit(this);
    edit->setGeometry(left + captionWidth, top, width, fieldHeight);
    // No frame, so the rule drawn below stands in for the edit's box as on the paper form.
    edit->setFrame(false);
    rule(this, left + captionWidth, top + fieldHeight, width);
    if (typed) {
        edit->setUpperCase(true);
    } else {
        edit->setReadOnly(true);
        edit->setFocusPolicy(Qt::ClickFocus);
    }
    return edit;
}

void TExInfoForm::buildForm() {
    // The outer frame runs from y 10 to 520, clear of the button panel placed at y 540.
    rule(this, 20, 10, 760, 510);
    Label1 = text(this, QString(), 30, 18, 740, Qt::AlignHCenter);
    QFont heading = Label1->font();
    // The heading is six points above the default font and bold.
    heading.setPointSize(heading.pointSize() + 6);
    heading.setBold(true);
    Label1->setFont(heading);
    Label4 = text(this, QStringLiteral("任何金额等於或超过澳门币/港币贰万圆（MOP　HKD$20,000.00）报告"), 30,
                  52, 740, Qt::AlignHCenter);
    // Separates the heading from the exchange block; the rule at y 222 separates the exchange
    // block from the customer block.
    rule(this, 20, 86, 760);

    exId = field(QStringLiteral("交易參考編號:"), 40, 100, 110, 140, false);
    transDate = field(QStringLiteral("交 易 日 期:"), 300, 100, 90, 120, false);
    transTime = field(QStringLiteral("時 間:"), 530, 100, 60, 80, false);
    text(this, QStringLiteral("所兌換之貨幣:"), 40, 140, 110);
    buyIn = field(QStringLiteral("入貨幣種類"), 150, 140, 80, 150, false);
    sellOut = field(QStringLiteral("出貨幣種類"), 400, 140, 80, 150, false);
    fromAmount = field(QStringLiteral("兌 換 金 額:"), 40, 180, 110, 180, false);
    fromAmount->setRightAligned(true);
    rate = field(QStringLiteral("兌 換 率:"), 400, 180, 80, 150, false);
    rule(this, 20, 222, 760);

    name = field(QStringLiteral("客戶之姓名:"), 40, 240, 150, 560, true);
    idType = field(QStringLiteral("身份證明文件類別:"), 40, 285, 150, 560, true);
    id = field(QStringLiteral("身份證明文件編號:"), 40, 330, 150, 560, true);
    tel = field(QStringLiteral("電 話 號 碼:"), 40, 375, 150, 560, true);
    address = field(QStringLiteral("地    址:"), 40, 420, 150, 560, true);
    // Tab runs through the five typed edits top to bottom; the read-only ones are left out.
    setTabOrder(name, idType);
    setTabOrder(idType, id);
    setTabOrder(id, tel);
    setTabOrder(tel, address);
}

void TExInfoForm::buildButtons() {
    ui::ActionList* list = actions();
    // Each action carries its key, so F4, Esc, F1 and F5 work from anywhere on the sheet.
    saveAction = list->add(QStringLiteral("儲存 F4"), Qt::Key_F4, [this] { saveActionExecute(); });
    cancelAction = list->add(QStringLiteral("取消 Esc"), Qt::Key_Escape, [this] { cancelActionExecute(); });
    helpAction = list->add(QStringLiteral("說明 F1"), Qt::Key_F1, [this] { helpActionExecute(); });
    printAction = list->add(QStringLiteral("列印"), Qt::Key_unknown, [this] { printActionExecute(); });
    saveNoPrintAction = list->add(QStringLiteral("儲存不列印 F5"), Qt::Key_F5,
                                  [this] { saveNoPrintActionExecute(); });

    cSavePanel = new QWidget(this);
    cSavePanel->setObjectName("cSavePanel");
    cSavePanel->setGeometry(0, 540, 800, 50);
    // Built from a caption rather than the action, so it can read "儲存列印 F4" while the action's
    // caption is "儲存 F4"; its click runs the same action.
    saveButton = new ui::Button(QStringLiteral("儲存列印 F4"), cSavePanel);
    saveButton->setToolTip(QStringLiteral("儲存資料"));
    saveButton->onClick = [this] { saveAction->execute(); };
    XiButton2 = new ui::Button(saveNoPrintAction, cSavePanel);
    XiButton1 = new ui::Button(cancelAction, cSavePanel);
    XiButton8 = new ui::Button(helpAction, cSavePanel);
    printButton = new ui::Button(printAction, cSavePanel);
    // Hidden, but it still takes its slot in the row laid out below.
    printButton->hide();
    // Buttons step 128 pixels from 150: 150, 278, 406 (the hidden print button, leaving a gap),
    // 534 and 662.
    int left = 150;
    for (ui::Button* b : {saveButton, XiButton2, printButton, XiButton1, XiButton8}) {
        b->setGeometry(left, 8, 120, 34);
        left += 128;
    }
}

// One table of the typed texts used by both getExInfo and save, so the check before closing and
// the conversion afterwards apply the same captions and caps.
std::vector<TExInfoForm::SheetText> TExInfoForm::sheetTexts() const {
    return {{name, &ExInfo::name, QStringLiteral("客戶之姓名"), maxShortText},
            {idType, &ExInfo::idType, QStringLiteral("身份證明文件類別"), maxShortText},
            {id, &ExInfo::id, QStringLiteral("身份證明文件編號"), maxShortText},
            {tel, &ExInfo::tel, QStringLiteral("電話號碼"), maxShortText},
            {address, &ExInfo::address, QStringLiteral("地址"), maxLongText}};
}

void TExInfoForm::getExInfo(ExInfo& record) {
    // Texts kept by an earlier call are dropped here, so pointers stored in a previous record must
    // not be used after this call.
    texts.reset();
    for (const SheetText& typed : sheetTexts()) {
        // The converted text is copied into `texts`, so the record's pointer outlives the
        // temporary string that c_str returns.
        record.*typed.member = texts.add(textField(typed.field, typed.edit->text(), typed.cap).c_str());
    }
}

void TExInfoForm::setExInfo(const ExInfo& record) {
    name->setText(windowText(record.name));
    idType->setText(windowText(record.idType));
    id->setText(windowText(record.id));
    tel->setText(windowText(record.tel));
    address->setText(windowText(record.address));
}

void TExInfoForm::save(bool print) {
    // The name is checked before the id; the first empty one gets the message and the focus, and
    // the dialog stays open.
    if (ui::trimBlanks(name->text()).isEmpty()) {
        ui::messageBox(QStringLiteral("请输入名称"), this);
        name->setFocus();
        return;
    }
    if (ui::trimBlanks(id->text()).isEmpty()) {
        ui::messageBox(QStringLiteral("请输入身份证明文件编号"), this);
        id->setFocus();
        return;
    }
    // The record must travel after the exchange: a text that could not (one that GBK
    // cannot hold, or longer than the server stores) is told now, while nothing has been
    // sent.
    for (const SheetText& typed : sheetTexts()) {
        // The result is discarded; only the throw matters. Nothing has been stored, and the focus
        // goes to the failing edit.
        try {
            (void)textField(typed.field, typed.edit->text(), typed.cap);
        } catch (const FieldError& e) {
            ui::messageBox(QString::fromUtf8(e.what()), this);
            typed.edit->setFocus();
            return;
        }
    }
    // Set only once every check has passed, so a rejected save leaves the earlier choice.
    printFlag = print;
    done(ui::mrOk);
}

void TExInfoForm::saveActionExecute() { save(true); }

void TExInfoForm::saveNoPrintActionExecute() { save(false); }

void TExInfoForm::cancelActionExecute() { done(ui::mrCancel); }

void TExInfoForm::printActionExecute() {
    // The button panel is hidden so it stays off the printout; the catch shows it again before
    // rethrowing, so a failed print does not leave it hidden.
    cSavePanel->hide();
    try {
        desk::printControlsReport(this, {companyName, reportPrinterIndex}, this, 10, 50, false);
    } catch (...) {
        cSavePanel->show();
        throw;
    }
    cSavePanel->show();
}

void TExInfoForm::helpActionExecute() {
    // The help page is resolved under the program's start directory.
    ui::openHelpPage(ui::pathUnder(startDirectory(), QStringLiteral("\\client_help\\branch.htm")));
}
