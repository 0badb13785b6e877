// A platform for window tests: dialogs answer from queues and are recorded, printouts are
// captured as PDF files in a temporary folder, documents are recorded instead of opened.
#pragma once

#include "ui/platform.h"

#include <QFont>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>

namespace testing_desk {

// Made before the capture that writes into it.
struct TemporaryFolder {
    QTemporaryDir captures;
};

class ScriptedPlatform : private TemporaryFolder, public ui::PdfCapture {
  public:
    explicit ScriptedPlatform(QStringList printers = {QStringLiteral("收據"), QStringLiteral("報表")});

    void message(const QString& text, QWidget* owner) override;
    bool question(const QString& text, QWidget* owner) override;
    // Answers with the next typed text; cancels when there is none.
    bool input(const QString& prompt, QString& text, QWidget* owner, int allowBlank) override;
    QString openFileName(QWidget* owner, const QString& caption, const QString& dir,
                         const QString& filter) override;
    // Confirms with the next chosen font; cancels when there is none.
    bool chooseFont(QFont& font, QWidget* owner) override;
    QSize screenSize() override { return screen; }
    bool openDocument(const QString& path) override;

    QStringList messages, questions, prompts, inputStarts, filters, documentsOpened;
    std::deque<bool> answers;          // questions answered yes when empty
    std::deque<QString> typed;
    std::deque<QString> files;
    std::deque<QFont> fonts;
    std::vector<QFont> fontsOffered;
    QSize screen{1024, 768};
};

}  // namespace testing_desk
