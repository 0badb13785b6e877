/*
 * Implements the scripted platform. Each dialog call records how it was asked, then takes its
 * answer from the front of its queue. When the queue is empty it falls back to yes for questions,
 * cancelled for input and fonts, and an empty path for open.
 */
#include "desk_platform.h"

namespace testing_desk {

namespace {

// The front of a queue, taken; false when the queue is empty.
template <class T>
bool take(std::deque<T>& queue, T& taken) {
    // Leaves `taken` untouched on an empty queue, so each caller presets its fallback in it.
    if (queue.empty()) return false;
    taken = std::move(queue.front());
    queue.pop_front();
    return true;
}

}  // namespace

// The capture's own printer list stays empty: the printers are this platform's to change.
DeskPlatform::DeskPlatform() : ui::PdfCapture(captures.path(), {}), installed(*this) {}

// Members are destroyed before bases, so the platform override goes before the capture and its
// folder.
DeskPlatform::~DeskPlatform() = default;

void DeskPlatform::message(const QString& text, QWidget*) {
    messages << text;
    if (onMessage) onMessage(text);
}

bool DeskPlatform::question(const QString& text, QWidget*) {
    questions << text;
    // The answer used once no queued answer is left.
    bool yes = true;
    take(answers, yes);
    return yes;
}

bool DeskPlatform::input(const QString& prompt, QString& text, QWidget*, int) {
    prompts << prompt;
    inputStarts << text;
    return take(typed, text);
}

QString DeskPlatform::openFileName(QWidget*, const QString&, const QString&, const QString& filter) {
    filters << filter;
    QString path;
    take(files, path);
    return path;
}

QString DeskPlatform::saveFileName(QWidget*, const QString&, const QString&, const QString& filter,
                                  Overwrite) {
    filters << filter;
    return saveName;
}

bool DeskPlatform::chooseFont(QFont& font, QWidget*) {
    // The starting font is recorded before take may replace it.
    fontsOffered.push_back(font);
    return take(fonts, font);
}

bool DeskPlatform::openDocument(const QString& path) {
    documentsOpened << path;
    return true;
}

bool DeskPlatform::startProgram(const QString& program, const QStringList&, const QString&) {
    programs << program;
    return programsStart;
}

int32_t DeskPlatform::diskSerial(const QString& path) {
    serialPaths << path;
    return serial;
}

}  // namespace testing_desk
