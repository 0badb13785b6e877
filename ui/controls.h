// The controls the windows are built from, with the behaviour the system's windows expect of
// them. Every handler hung on them runs inside the handler guard.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTime>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

class QKeyEvent;

namespace ui {

// Handler of a key press in a control: returns true to swallow the key.
using KeyHandler = std::function<bool(QKeyEvent& event)>;
// Runs a control's key handler inside the handler guard; true when it swallowed the key,
// which is then accepted and goes no further.
bool takeKey(const KeyHandler& handler, QWidget* owner, QKeyEvent* event);

// A one-line edit. Upper-case edits turn every letter into a capital as it arrives (typed or
// set), password edits show '*' for each character, amount edits are right-aligned.
class Edit : public QLineEdit {
    Q_OBJECT
  public:
    explicit Edit(QWidget* parent = nullptr);

    void setUpperCase(bool on);
    bool isUpperCase() const { return upperCase; }
    void setPassword(bool on);
    void setRightAligned(bool on);

    KeyHandler onKeyDown;
    // Runs on every change of the text, typed or set.
    std::function<void()> onChange;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool upperCase = false;
};

// A drop-down list. onChange runs only when the user picks another item, never when the
// program sets the index or the items.
class ComboBox : public QComboBox {
    Q_OBJECT
  public:
    explicit ComboBox(QWidget* parent = nullptr);

    int itemIndex() const { return currentIndex(); }
    // -1 shows no item.
    void setItemIndex(int index) { setCurrentIndex(index); }

    std::function<void()> onChange;
    KeyHandler onKeyDown;

    void showPopup() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void userPicked(int index);
    int indexBeforeUser = -1;
};

// A check box whose onClick runs only when the user toggles it, never on setChecked.
class CheckBox : public QCheckBox {
    Q_OBJECT
  public:
    explicit CheckBox(const QString& caption = QString(), QWidget* parent = nullptr);
    std::function<void()> onClick;
};

// A date picker ("dd/MM/yyyy") that keeps the time of day of the date-time it was given:
// picking another day changes the date only. onChange runs on the user's changes only.
class DatePicker : public QDateTimeEdit {
    Q_OBJECT
  public:
    explicit DatePicker(QWidget* parent = nullptr);

    QDateTime dateTime() const;
    void setDateTime(const QDateTime& value);
    // The stamp of the shown date and kept time (-1 when it does not fit or no date is
    // shown), and back. A stamp below 0 means no date: the picker shows nothing (never
    // the day before 1970) until a date is set or picked.
    int32_t stamp() const;
    void setStamp(int32_t stamp);
    bool hasDate() const { return !noDate; }

    std::function<void()> onChange;

  private:
    void showNoDate();

    QTime timeOfDay;
    bool settingByProgram = false;
    bool noDate = false;
};

// A multi-line plain text edit whose text uses CR LF line ends, as memo texts travel.
class Memo : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit Memo(QWidget* parent = nullptr);

    // The lines joined with CR LF.
    QString text() const;
    // Takes CR LF, LF or CR line ends.
    void setText(const QString& text);
    void setWordWrap(bool on);

    KeyHandler onKeyDown;

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// A timer that fires every `interval` milliseconds while enabled. An interval of 0 never
// fires (Qt's would fire on every pass of the event loop); changing the interval or switching
// the timer on starts the wait afresh. A tick that falls due while the previous tick's handler
// is still running (showing a dialog, say) is dropped rather than run inside it.
class Timer : public QObject {
    Q_OBJECT
  public:
    explicit Timer(QObject* parent = nullptr);

    int interval() const { return ms; }
    void setInterval(int milliseconds);
    bool isEnabled() const { return enabled; }
    void setEnabled(bool on);
    // Whether a tick is pending, and in how many milliseconds (-1 when none).
    bool isActive() const { return timer.isActive(); }
    int remainingTime() const { return timer.remainingTime(); }

    // Runs inside the handler guard; errors are shown over `owner` when given.
    std::function<void()> onTimer;
    QWidget* owner = nullptr;

  private:
    void restart();
    void tick();
    QTimer timer;
    int ms = 1000;
    bool enabled = true;
    bool ticking = false;
};

// A plain geometric shape with a brush and a pen.
class Shape : public QWidget {
    Q_OBJECT
  public:
    enum class Kind { Rectangle, Square, RoundRect, RoundSquare, Ellipse, Circle };

    explicit Shape(QWidget* parent = nullptr);

    Kind kind() const { return shapeKind; }
    void setKind(Kind kind);
    QColor brushColour() const { return brush; }
    void setBrushColour(const QColor& colour);
    QColor penColour() const { return pen; }
    void setPenColour(const QColor& colour);
    int penWidth() const { return penSize; }
    void setPenWidth(int width);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Kind shapeKind = Kind::Rectangle;
    QColor brush = Qt::white;
    QColor pen = Qt::black;
    int penSize = 1;
};

// A container with a caption in its middle and, when asked, a raised or lowered bevel.
class Panel : public QFrame {
    Q_OBJECT
  public:
    enum class Bevel { None, Raised, Lowered };

    explicit Panel(QWidget* parent = nullptr);

    QString caption() const { return text; }
    void setCaption(const QString& caption);
    Bevel bevel() const { return edge; }
    void setBevel(Bevel bevel);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text;
    Bevel edge = Bevel::None;
};

// A control the user may not change but must read (a viewed record's figures, a branch
// fixed by the window): disabled, it keeps the ink of its enabled text instead of grey.
void keepInkWhenDisabled(QWidget* control);

// The VCL way of trimming: characters up to the blank are removed from both ends.
QString trimBlanks(const QString& text);

// Conversions between the pickers' date-times and stamps, through the C library's local time
// as the records' date text uses it.
QDateTime toQDateTime(int32_t stamp);
int32_t toStamp(const QDateTime& value);

}  // namespace ui
