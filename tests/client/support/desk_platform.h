// The machine and the user as the desk windows' tests see them. The platform puts itself in
// force for its lifetime and
//   - records every message and question, and answers questions from a queue;
//   - answers the input, file and font dialogs from queues and records how they were asked;
//   - fixes the clock and the screen size;
//   - offers printers whose printouts are captured as PDF files (documents());
//   - records documents and programs instead of opening and starting them, and the paths
//     whose disk serial was asked.
#pragma once

#include "ui/platform.h"

#include <QDateTime>
#include <QFont>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace testing_desk {

// Made before the capture that writes into it.
struct CaptureFolder {
    QTemporaryDir captures;
};

class DeskPlatform : private CaptureFolder, public ui::PdfCapture {
  public:
    DeskPlatform();
    ~DeskPlatform() override;

    void message(const QString& text, QWidget* owner) override;
    // Takes the next answer; yes when none is left.
    bool question(const QString& text, QWidget* owner) override;
    // Takes the next typed text; cancelled when none is left.
    bool input(const QString& prompt, QString& text, QWidget* owner, int allowBlank) override;
    // Takes the next file; cancelled when none is left.
    QString openFileName(QWidget* owner, const QString& caption, const QString& dir,
                         const QString& filter) override;
    // Always saveName ("" cancels).
    QString saveFileName(QWidget* owner, const QString& caption, const QString& dir,
                         const QString& filter, Overwrite overwrite) override;
    // Takes the next font; cancelled when none is left.
    bool chooseFont(QFont& font, QWidget* owner) override;
    QDateTime now() override { return clock; }
    QSize screenSize() override { return screen; }
    QStringList printerNames() override { return printers; }
    QString defaultPrinterName() override { return defaultPrinter; }
    bool openDocument(const QString& path) override;
    bool startProgram(const QString& program, const QStringList& arguments,
                      const QString& workingDirectory) override;
    int32_t diskSerial(const QString& path) override;

    QStringList messages;
    // Runs when a message is shown (after it is recorded).
    std::function<void(const QString&)> onMessage;

    QStringList questions;
    std::deque<bool> answers;

    // The prompt of every input dialog and the text it started from.
    QStringList prompts, inputStarts;
    std::deque<QString> typed;

    // The filter of every file dialog, open or save.
    QStringList filters;
    std::deque<QString> files;
    QString saveName;

    // The font every font dialog started from.
    std::vector<QFont> fontsOffered;
    std::deque<QFont> fonts;

    QDateTime clock{QDate(2024, 3, 5), QTime(10, 20, 30)};
    QSize screen{1024, 768};

    // Every printer() call captures a new PDF file, listed in documents().
    QStringList printers{QStringLiteral("收據"), QStringLiteral("報表")};
    QString defaultPrinter = QStringLiteral("收據");

    QStringList documentsOpened;
    QStringList programs;
    // What startProgram reports.
    bool programsStart = true;
    QStringList serialPaths;
    int32_t serial = 20240601;

  private:
    ui::PlatformOverride installed;
};

}  // namespace testing_desk
