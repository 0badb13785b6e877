/*
 * Builds the fixed-layout message, yes/no and input dialogs, and the word-wrapping label that
 * shows their messages. messageBox, yesNoBox and inputBox go through platform(), while the run
 * functions build a form, fill it and run it modally. Each form adds its confirm and cancel as
 * actions with F10 and F12 shortcuts and binds buttons to them, so keys and clicks take the same
 * path to the handlers, which set the modal result. MessageLabel uses WrappedText for its height,
 * its lines and its painting. TYesNoForm::setText grows the form to fit its message, up to the
 * screen height.
 */
#include "ui/dialogs.h"

#include "ui/controls.h"
#include "ui/platform.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

constexpr int buttonWidth = 105;
constexpr int buttonHeight = 33;
// Room above a dialog for the title bar a window manager puts over it.
constexpr int titleBarRoom = 30;

// `text` laid out in lines of `width` pixels, aligned as `alignment` says.
class WrappedText {
  public:
    WrappedText(const QString& text, const QFont& font, int width, Qt::Alignment alignment)
        : layout(withLineSeparators(text), font) {
        QTextOption option(alignment & Qt::AlignHorizontal_Mask);
        // Breaking anywhere when needed lets a long word with no spaces still wrap.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // With leading included, summing line heights gives the full block height.
            line.setLeadingIncluded(true);
            // A width of at least 1 keeps a zero-width label from laying out with no width at all.
            line.setLineWidth(std::max(width, 1));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        height = (int)std::ceil(y);
    }

    QString lineText(int i) const {
        QTextLine line = layout.lineAt(i);
        QString piece = layout.text().mid(line.textStart(), line.textLength());
        // A line ended by a separator keeps it in its text range; it is chopped so lines() returns
        // bare text.
        if (piece.endsWith(QChar::LineSeparator)) piece.chop(1);
        return piece;
    }
    // The text from line i on, in one line.
    QString rest(int i) const {
        // Used for the last line that fits when more text follows it.
        return layout.text().mid(layout.lineAt(i).textStart()).replace(QChar::LineSeparator, ' ');
    }

    QTextLayout layout;
    int height = 0;

  private:
    // A text layout ends a line at a line separator only.
    static QString withLineSeparators(QString text) {
        // CR LF is folded first so it becomes one break: "a\r\nb\rc" turns into a, b and c on
        // three lines.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace('\r', '\n');
        return text.replace('\n', QChar::LineSeparator);
    }
};

MessageLabel* messageLabel(QWidget* form, const QRect& area) {
    auto* label = new MessageLabel(form);
    label->setObjectName("msg");
    label->setGeometry(area);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

Button* actionButton(Action* action, const char* name, QWidget* form, int left, int top) {
    auto* button = new Button(action, form);
    button->setObjectName(name);
    button->setGeometry(left, top, buttonWidth, buttonHeight);
    return button;
}

}  // namespace

MessageLabel::MessageLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // A word-wrapping label tells a layout that holds it that its height follows its width.
    setWordWrap(true);
}

// Layouts and TYesNoForm::setText ask this for the height the text needs at a given width.
int MessageLabel::heightForWidth(int width) const {
    return WrappedText(text(), font(), width, alignment()).height;
}

QStringList MessageLabel::lines() const {
    WrappedText wrapped(text(), font(), width(), alignment());
    QStringList all;
    for (int i = 0; i < wrapped.layout.lineCount(); i++) all << wrapped.lineText(i);
    return all;
}

void MessageLabel::paintEvent(QPaintEvent*) {
    WrappedText wrapped(text(), font(), width(), alignment());
    QPainter painter(this);
    const int count = wrapped.layout.lineCount();
    for (int i = 0; i < count; i++) {
        QTextLine line = wrapped.layout.lineAt(i);
        const bool last = i + 1 == count;
        const bool nextFits = !last && wrapped.layout.lineAt(i + 1).rect().bottom() <= height();
        if (last || nextFits) {
            line.draw(&painter, QPointF(0, 0));
            continue;
        }
        // The rest of the text is joined into one line and cut with an ellipsis to the label
        // width.
        const QString shortened = fontMetrics().elidedText(wrapped.rest(i), Qt::ElideRight, width());
        painter.drawText(QRectF(0, line.y(), width(), line.height()),
                         int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop, shortened);
        break;
    }
}

TYesNoForm::TYesNoForm(QWidget* owner) : Form(owner) {
    setObjectName("TYesNoForm");
    setWindowTitle("信息");
    setFixedSize(524, 162);
    setPosition(Position::ScreenCenter);

    msg = messageLabel(this, QRect(16, 16, 489, 41));
    YesAction = actions()->add("是 F10", Qt::Key_F10, [this] { YesActionExecute(); });
    YesAction->setObjectName("YesAction");
    NoAction = actions()->add("否 F12", Qt::Key_F12, [this] { NoActionExecute(); });
    NoAction->setObjectName("NoAction");
    YesButton = actionButton(YesAction, "YesButton", this, 141, 96);
    NoButton = actionButton(NoAction, "NoButton", this, 277, 96);
}

void TYesNoForm::setText(const QString& text) {
    msg->setText(text);
    // Room is the screen height less the title bar and the part of the form outside the label. On
    // a 768-pixel screen with a 162-pixel form and a 41-pixel label, that is 768-30-121=617.
    const int room = platform().screenSize().height() - titleBarRoom - (height() - msg->height());
    const int needed = std::min(msg->heightForWidth(msg->width()), room);
    const int more = needed - msg->height();
    // The form only grows: a short message keeps the default size.
    if (more <= 0) return;
    msg->resize(msg->width(), needed);
    // A message needing 80 pixels gives more=39, so the buttons move from y 96 to 135 and the form
    // becomes 201 pixels tall.
    for (Button* button : {YesButton, NoButton}) button->move(button->x(), button->y() + more);
    setFixedSize(width(), height() + more);
}

// mrOk is the value runYesNoBox compares showModal's result with.
void TYesNoForm::YesActionExecute() { setModalResult(mrOk); }

void TYesNoForm::NoActionExecute() { setModalResult(mrCancel); }

TInputForm::TInputForm(QWidget* owner) : Form(owner) {
    setObjectName("TInputForm");
    setWindowTitle("输入字串");
    setFixedSize(566, 252);
    setPosition(Position::ScreenCenter);

    msg = messageLabel(this, QRect(16, 16, 534, 57));
    msg->setText("请输入字串:");
    inputText = new Edit(this);
    inputText->setObjectName("inputText");
    inputText->setGeometry(16, 96, 534, 28);
    // Only Enter is taken; other keys return false and edit the text as usual.
    inputText->onKeyDown = [this](QKeyEvent& event) { return inputTextKeyDown(event.key()); };

    YesAction = actions()->add("确定 F10", Qt::Key_F10, [this] { YesActionExecute(); });
    YesAction->setObjectName("YesAction");
    NoAction = actions()->add("取消 F12", Qt::Key_F12, [this] { NoActionExecute(); });
    NoAction->setObjectName("NoAction");
    YesButton = actionButton(YesAction, "YesButton", this, 158, 176);
    NoButton = actionButton(NoAction, "NoButton", this, 303, 176);
    // The tab order runs from the edit to Yes and then to No.
    setTabOrder(inputText, YesButton);
    setTabOrder(YesButton, NoButton);
}

void TInputForm::formShow() {
    inputText->setFocus();
    // Selecting the preset text lets typing replace it at once.
    inputText->selectAll();
}

void TInputForm::YesActionExecute() {
    // When allowBlank is 0, F10 and the Yes button ignore an answer that is empty or all blanks.
    if (allowBlank == 0 && trimBlanks(inputText->text()).isEmpty()) return;
    setModalResult(mrOk);
}

void TInputForm::NoActionExecute() { setModalResult(mrCancel); }

bool TInputForm::inputTextKeyDown(int key) {
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    // Enter never confirms an empty answer, whatever allowBlank says.
    if (!trimBlanks(inputText->text()).isEmpty()) setModalResult(mrOk);
    // Enter is swallowed even when the answer is blank, so an empty Enter does nothing at all.
    return true;
}

void messageBox(const QString& text, QWidget* owner) { platform().message(text, owner); }

bool yesNoBox(const QString& text, QWidget* owner) { return platform().question(text, owner); }

bool inputBox(const QString& prompt, QString& text, QWidget* owner, int allowBlank) {
    return platform().input(prompt, text, owner, allowBlank);
}

void runMessageBox(const QString& text, QWidget* owner) {
    TYesNoForm form(owner);
    form.setText(text);
    // The hidden No button leaves its F12 shortcut working.
    form.NoButton->hide();
    form.YesButton->setText("确定");
    // The result of showModal is not read.
    form.YesButton->move(200, form.YesButton->y());
    form.showModal();
}

bool runYesNoBox(const QString& text, QWidget* owner) {
    TYesNoForm form(owner);
    form.setText(text);
    return form.showModal() == mrOk;
}

bool runInputBox(const QString& prompt, QString& text, QWidget* owner, int allowBlank) {
    TInputForm form(owner);
    form.msg->setText(prompt);
    form.inputText->setText(text);
    form.allowBlank = allowBlank;
    // Unless the result is Ok, text keeps the caller's value; otherwise it gets the edit's text
    // untrimmed.
    if (form.showModal() != mrOk) return false;
    text = form.inputText->text();
    return true;
}

}  // namespace ui
