// The message, question and input dialogs through which both programs tell the user of every
// outcome and ask every question (the system's own message box is never used).
#pragma once

#include "ui/actions.h"
#include "ui/form.h"

#include <QLabel>
#include <QString>
#include <QStringList>

namespace ui {

class Edit;

// The text of a message or a prompt, in centred lines broken between words and, where one
// word is wider than a line (a number of 300 digits, a path), inside the word, so that the
// whole text stands between the label's edges. A text taller than the label ends its last
// line shown with "…".
class MessageLabel : public QLabel {
    Q_OBJECT
  public:
    explicit MessageLabel(QWidget* parent);

    int heightForWidth(int width) const override;
    // The lines of the text as the label shows them at its width (before any "…").
    QStringList lines() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A message with one button, or a yes/no question.
class TYesNoForm : public Form {
    Q_OBJECT
  public:
    explicit TYesNoForm(QWidget* owner = nullptr);

    MessageLabel* msg;
    Button* YesButton;
    Button* NoButton;
    Action* YesAction;
    Action* NoAction;

    // The text into `msg`. The form keeps its designed size for a text of the lines the
    // label has room for; a longer one (a refusal that says why, say) makes the label and
    // the form taller, so that no line is cut off, up to the height of the screen.
    void setText(const QString& text);

  private:
    void YesActionExecute();
    void NoActionExecute();
};

// Asks for one line of text.
class TInputForm : public Form {
    Q_OBJECT
  public:
    explicit TInputForm(QWidget* owner = nullptr);

    MessageLabel* msg;
    Edit* inputText;
    Button* YesButton;
    Button* NoButton;
    Action* YesAction;
    Action* NoAction;
    // 0: an answer that is empty after trimming cannot be confirmed.
    int allowBlank = 0;

  protected:
    void formShow() override;

  private:
    void YesActionExecute();
    void NoActionExecute();
    bool inputTextKeyDown(int key);
};

// Through the platform seam (tests answer them there).
void messageBox(const QString& text, QWidget* owner);
bool yesNoBox(const QString& text, QWidget* owner);
// True and the typed text (untrimmed) in `text` when confirmed; false and `text` unchanged.
bool inputBox(const QString& prompt, QString& text, QWidget* owner, int allowBlank = 0);

// The real dialogs, which the platform seam shows.
void runMessageBox(const QString& text, QWidget* owner);
bool runYesNoBox(const QString& text, QWidget* owner);
bool runInputBox(const QString& prompt, QString& text, QWidget* owner, int allowBlank);

}  // namespace ui
