#include "pdftext.h"

#include <QProcess>
#include <QStandardPaths>

namespace testing_ui {

bool havePdfText() { return !QStandardPaths::findExecutable("pdftotext").isEmpty(); }

QStringList pdfPageTexts(const QString& path) {
    QProcess tool;
    tool.start("pdftotext", {"-enc", "UTF-8", path, "-"});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0) return {};
    QStringList pages = QString::fromUtf8(tool.readAllStandardOutput()).split('\f');
    // Every page ends with a form feed, the last one too.
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty()) pages.removeLast();
    return pages;
}

}  // namespace testing_ui
