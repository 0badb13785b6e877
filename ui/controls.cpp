/*
 * Implements the form controls: each wraps a Qt widget, offers std::function handlers and runs
 * them through runHandler or takeKey with the control's window as owner. Some controls keep a flag
 * that tells user changes from program changes: ComboBox records the index before each user
 * gesture and reports only a different picked index, and DatePicker raises settingByProgram around
 * its own setDate calls. DatePicker also shows "no date" by parking at its minimum date with a
 * blank special text. Helpers trim text, keep disabled text readable and convert between
 * date-times and stamps.
 */
#include "ui/controls.h"

#include "records/format.h"
#include "ui/guard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionFrame>
#include <QValidator>

namespace ui {

namespace {

class UpperCaseValidator : public QValidator {
  public:
    using QValidator::QValidator;
    // Accepts any text and only changes case in place, so it never blocks input.
    State validate(QString& input, int&) const override {
        // One character for one, so that the cursor stays where it was.
        for (QChar& c : input) c = c.toUpper();
        return Acceptable;
    }
};

class PasswordStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // Every edit using this style echoes this character.
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QStyle* passwordStyle() {
    // One style for all password edits, owned by qApp; it is rebuilt only if it has been
    // destroyed.
    static QPointer<PasswordStyle> style;
    if (style == nullptr) {
        style = new PasswordStyle;
        style->setParent(qApp);
    }
    return style;
}

}  // namespace

bool takeKey(const KeyHandler& handler, QWidget* owner, QKeyEvent* event) {
    if (!handler) return false;
    bool swallow = false;
    // Running a copy keeps the std::function alive if the handler destroys the control that owns
    // it.
    KeyHandler copy = handler;   // as runHandler: the handler may free its control
    guarded(owner, [&] { swallow = copy(*event); });
    // A false result leaves the event unaccepted, and the caller passes it on to the base class
    // for normal handling.
    if (swallow) event->accept();
    return swallow;
}

void keepInkWhenDisabled(QWidget* control) {
    QPalette palette = control->palette();
    // Copies the active colour into the disabled group for the roles that edits, buttons and
    // labels draw text with, so only the text ink changes.
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText}) {
        palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
    }
    control->setPalette(palette);
}

QString trimBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= ' ') begin++;
    while (end > begin && text.at(end - 1).unicode() <= ' ') end--;
    return text.mid(begin, end - begin);
}

QDateTime toQDateTime(int32_t stamp) {
    LocalDateTime t = stampToDateTime(stamp);
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
}

int32_t toStamp(const QDateTime& value) {
    QDate d = value.date();
    QTime t = value.time();
    return dateTimeToStamp({d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()});
}

Edit::Edit(QWidget* parent) : QLineEdit(parent) {
    // textChanged fires for setText as well as typing, which is why onChange runs on program
    // changes too.
    connect(this, &QLineEdit::textChanged, this, [this] { runHandler(onChange, window()); });
}

void Edit::setUpperCase(bool on) {
    upperCase = on;
    // The validator is parented to the edit.
    setValidator(on ? new UpperCaseValidator(this) : nullptr);
    if (on) setText(text());
}

void Edit::setPassword(bool on) {
    setEchoMode(on ? QLineEdit::Password : QLineEdit::Normal);
    if (on) setStyle(passwordStyle());
}

void Edit::setRightAligned(bool on) {
    setAlignment((on ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
}

void Edit::keyPressEvent(QKeyEvent* event) {
    if (!takeKey(onKeyDown, window(), event)) QLineEdit::keyPressEvent(event);
}

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    // activated fires only on user choice, but also when the same item is chosen again; userPicked
    // filters that case out.
    connect(this, &QComboBox::activated, this, &ComboBox::userPicked);
}

void ComboBox::showPopup() {
    // Each user path that can change the index records it first: popup, keys, mouse and wheel.
    indexBeforeUser = currentIndex();
    QComboBox::showPopup();
}

void ComboBox::keyPressEvent(QKeyEvent* event) {
    // A key the handler swallowed never reaches the combo, so the recorded index stays as it was.
    if (takeKey(onKeyDown, window(), event)) return;
    indexBeforeUser = currentIndex();
    QComboBox::keyPressEvent(event);
}

void ComboBox::mousePressEvent(QMouseEvent* event) {
    indexBeforeUser = currentIndex();
    QComboBox::mousePressEvent(event);
}

void ComboBox::wheelEvent(QWheelEvent* event) {
    indexBeforeUser = currentIndex();
    QComboBox::wheelEvent(event);
}

void ComboBox::userPicked(int index) {
    // With index 2 shown, choosing 2 again runs nothing; choosing 3 runs onChange once and records
    // 3.
    if (index == indexBeforeUser) return;
    indexBeforeUser = index;
    runHandler(onChange, window());
}

CheckBox::CheckBox(const QString& caption, QWidget* parent) : QCheckBox(caption, parent) {
    // clicked comes from user clicks and click(), not from setChecked.
    connect(this, &QCheckBox::clicked, this, [this] { runHandler(onClick, window()); });
}

DatePicker::DatePicker(QWidget* parent) : QDateTimeEdit(parent) {
    setDisplayFormat("dd/MM/yyyy");
    setCalendarPopup(true);
    connect(this, &QDateTimeEdit::dateChanged, this, [this] {
        // Program changes made by setDateTime and showNoDate come through here with the flag set
        // and are ignored.
        if (settingByProgram) return;
        if (noDate) {
            // The first user change after showNoDate drops the blank text, so a later return to
            // the minimum date shows the date instead of a blank.
            noDate = false;
            setSpecialValueText(QString());
        }
        runHandler(onChange, window());
    });
}

// Joins the shown day with the kept time: a value set at 14:30 still reads 14:30 after the user
// picks another day.
QDateTime DatePicker::dateTime() const { return QDateTime(date(), timeOfDay); }

void DatePicker::setDateTime(const QDateTime& value) {
    // The flag goes up before setDate so the dateChanged handler returns early; the special text
    // is cleared first, so a value equal to minimumDate is shown rather than blanked.
    settingByProgram = true;
    noDate = false;
    setSpecialValueText(QString());
    timeOfDay = value.time();
    setDate(value.date());
    settingByProgram = false;
}

// No date gives -1 without any conversion.
int32_t DatePicker::stamp() const { return noDate ? -1 : toStamp(dateTime()); }

void DatePicker::setStamp(int32_t stamp) {
    if (stamp < 0) {
        showNoDate();
    } else {
        setDateTime(toQDateTime(stamp));
    }
}

// The spin box shows its special text (a blank: an empty one would switch it off) at its
// minimum, so the picker stands at its minimum while it shows no date.
void DatePicker::showNoDate() {
    settingByProgram = true;
    noDate = true;
    // Midnight is kept for the case where the user later picks a day.
    timeOfDay = QTime(0, 0);
    setSpecialValueText(QStringLiteral(" "));
    setDate(minimumDate());
    settingByProgram = false;
}

// Tab moves the focus instead of inserting a tab character.
Memo::Memo(QWidget* parent) : QPlainTextEdit(parent) { setTabChangesFocus(true); }

QString Memo::text() const {
    QString plain = toPlainText();
    // "a\nb" comes out as "a\r\nb".
    plain.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return plain;
}

void Memo::setText(const QString& text) {
    QString plain = text;
    // CR LF goes first, or its CR would turn into an extra line end: "a\r\nb\rc" becomes
    // "a\nb\nc".
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    plain.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    setPlainText(plain);
}

void Memo::setWordWrap(bool on) {
    setLineWrapMode(on ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void Memo::keyPressEvent(QKeyEvent* event) {
    if (!takeKey(onKeyDown, window(), event)) QPlainTextEdit::keyPressEvent(event);
}

// The style marks the focus of a one-line edit with its frame, but not of a multi-line
// one, whose caret alone (blinking, and none in an empty memo's corner that the eye
// finds) is easily missed: the memo's frame is drawn as a focused edit's.
bool Memo::event(QEvent* event) {
    // The base paints first, so the focused frame is drawn over its own frame.
    bool handled = QPlainTextEdit::event(event);
    if (event->type() == QEvent::Paint && hasFocus() && frameShape() != QFrame::NoFrame) {
        QPainter painter(this);
        QStyleOptionFrame frame;
        frame.initFrom(this);
        frame.rect = frameRect();
        frame.lineWidth = lineWidth();
        frame.midLineWidth = midLineWidth();
        frame.state |= QStyle::State_HasFocus | QStyle::State_Sunken;
        style()->drawPrimitive(QStyle::PE_FrameLineEdit, &frame, &painter, this);
    }
    return handled;
}

void Memo::focusInEvent(QFocusEvent* event) {
    QPlainTextEdit::focusInEvent(event);
    // Repaints so the focus frame appears and disappears with the focus.
    update();
}

void Memo::focusOutEvent(QFocusEvent* event) {
    QPlainTextEdit::focusOutEvent(event);
    update();
}

Timer::Timer(QObject* parent) : QObject(parent) {
    connect(&timer, &QTimer::timeout, this, &Timer::tick);
    // The timer starts enabled at 1000 ms as soon as it is made.
    restart();
}

void Timer::setInterval(int milliseconds) {
    if (milliseconds == ms) return;
    ms = milliseconds;
    restart();
}

void Timer::setEnabled(bool on) {
    if (on == enabled) return;
    enabled = on;
    restart();
}

void Timer::restart() {
    timer.stop();
    // An interval of 0 or below leaves the timer stopped.
    if (enabled && ms > 0) timer.start(ms);
}

void Timer::tick() {
    if (ticking) return;
    ticking = true;
    // The handler may delete the Timer; the flag is reset only if it is still alive.
    QPointer<Timer> self(this);
    runHandler(onTimer, owner);
    if (self != nullptr) ticking = false;
}

Shape::Shape(QWidget* parent) : QWidget(parent) {}

void Shape::setKind(Kind kind) {
    shapeKind = kind;
    update();
}

void Shape::setBrushColour(const QColor& colour) {
    brush = colour;
    update();
}

void Shape::setPenColour(const QColor& colour) {
    pen = colour;
    update();
}

void Shape::setPenWidth(int width) {
    // A negative width is clamped to 0, which means no pen.
    penSize = width < 0 ? 0 : width;
    update();
}

void Shape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (penSize > 0) {
        painter.setPen(QPen(pen, penSize));
    } else {
        painter.setPen(Qt::NoPen);
    }
    painter.setBrush(brush);
    // Keep the whole pen inside the control.
    int inset = penSize / 2;
    // With pen 4 in a 100x50 control, the area runs from (2,2) to (96,46), about 95x45, so the
    // stroke stays inside; pen 0 uses the full rect.
    QRect area = rect().adjusted(inset, inset, -inset - (penSize > 0 ? 1 : 0),
                                 -inset - (penSize > 0 ? 1 : 0));
    bool square = shapeKind == Kind::Square || shapeKind == Kind::RoundSquare ||
                  shapeKind == Kind::Circle;
    if (square) {
        // Square kinds take the shorter side and centre it: 95x45 gives a 45x45 square with its
        // left edge at 27.
        int side = qMin(area.width(), area.height());
        area = QRect(area.left() + (area.width() - side) / 2,
                     area.top() + (area.height() - side) / 2, side, side);
    }
    switch (shapeKind) {
    case Kind::Rectangle:
    case Kind::Square:
        painter.drawRect(area);
        break;
    case Kind::RoundRect:
    case Kind::RoundSquare: {
        // The corner radius is a quarter of the shorter side.
        qreal radius = qMin(area.width(), area.height()) / 4.0;
        painter.drawRoundedRect(area, radius, radius);
        break;
    }
    case Kind::Ellipse:
    case Kind::Circle:
        painter.drawEllipse(area);
        break;
    }
}

Panel::Panel(QWidget* parent) : QFrame(parent) {}

void Panel::setCaption(const QString& caption) {
    text = caption;
    update();
}

void Panel::setBevel(Bevel bevel) {
    edge = bevel;
    // None removes the frame; Raised and Lowered both use a panel frame and differ only in shadow.
    setFrameShape(bevel == Bevel::None ? QFrame::NoFrame : QFrame::Panel);
    setFrameShadow(bevel == Bevel::Lowered ? QFrame::Sunken : QFrame::Raised);
}

void Panel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (text.isEmpty()) return;
    QPainter painter(this);
    // Drawn in the contents rect after the frame, so the caption stays inside the bevel.
    painter.drawText(contentsRect(), Qt::AlignCenter, text);
}

}  // namespace ui
