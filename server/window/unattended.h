// The dialogs of a server that runs where nobody sees its window (no display: the
// offscreen platform). A message would wait for a click that never comes, so it goes to
// the server's log (and with it to the error stream) instead; a question is answered
// No, so nothing that needs an operator's yes ever happens unattended; a file dialog
// is cancelled.
#pragma once

#include "ui/platform.h"

class UnattendedPlatform : public ui::Platform {
  public:
    void message(const QString& text, QWidget* owner) override;
    bool question(const QString& text, QWidget* owner) override;
    bool input(const QString& prompt, QString& text, QWidget* owner, int allowBlank) override;
    QString openFileName(QWidget* owner, const QString& caption, const QString& dir,
                         const QString& filter) override;
    QString saveFileName(QWidget* owner, const QString& caption, const QString& dir,
                         const QString& filter, Overwrite overwrite) override;
};

// True when the application shows its windows on no screen anybody looks at.
bool runsUnattended();
