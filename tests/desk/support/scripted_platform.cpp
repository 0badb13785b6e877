/*
 * Answers the platform's dialogs from queues the test fills beforehand and records what each
 * dialog was asked. Each call takes the next queued answer, in order.
 */
#include "scripted_platform.h"

namespace testing_desk {

// TemporaryFolder is the first base, so the folder exists before PdfCapture is given its path.
ScriptedPlatform::ScriptedPlatform(QStringList printers)
    : ui::PdfCapture(captures.path(), std::move(printers)) {}

void ScriptedPlatform::message(const QString& text, QWidget*) { messages << text; }

bool ScriptedPlatform::question(const QString& text, QWidget*) {
    questions << text;
    // An empty answer queue means yes here, unlike DeskPlatform, which answers no.
    if (answers.empty()) return true;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

bool ScriptedPlatform::input(const QString& prompt, QString& text, QWidget*, int) {
    prompts << prompt;
    // Keeps the text the dialog started with, before a typed answer replaces it.
    inputStarts << text;
    if (typed.empty()) return false;
    text = typed.front();
    typed.pop_front();
    return true;
}

QString ScriptedPlatform::openFileName(QWidget*, const QString&, const QString&,
                                       const QString& filter) {
    filters << filter;
    // An empty path is what a cancelled open dialog returns.
    if (files.empty()) return QString();
    QString path = files.front();
    files.pop_front();
    return path;
}

bool ScriptedPlatform::chooseFont(QFont& font, QWidget*) {
    // The offered font is recorded even when the chooser cancels, so fontsOffered can hold more
    // fonts than were queued.
    fontsOffered.push_back(font);
    if (fonts.empty()) return false;
    font = fonts.front();
    fonts.pop_front();
    return true;
}

bool ScriptedPlatform::openDocument(const QString& path) {
    documentsOpened << path;
    return true;
}

}  // namespace testing_desk
