/*
 * Runs pdftotext or another tool as a child process and parses its output into page texts or
 * positioned words. A failure, a timeout or a nonzero exit gives an empty result.
 */
#include "pdftext.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace testing_ui {

bool havePdfText() { return !QStandardPaths::findExecutable("pdftotext").isEmpty(); }

QString popplerOutput(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

QStringList pdfPageTexts(const QString& path) {
    QProcess tool;
    tool.start("pdftotext", {"-enc", "UTF-8", path, "-"});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0) return {};
    // pdftotext ends each page with a form feed, so splitting on it leaves one piece per page plus
    // a trailing empty one.
    QStringList pages = QString::fromUtf8(tool.readAllStandardOutput()).split('\f');
    // Every page ends with a form feed, the last one too.
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty()) pages.removeLast();
    return pages;
}

std::vector<PdfWord> pdfWords(const QString& path) {
    QProcess tool;
    tool.start("pdftotext", {"-enc", "UTF-8", "-bbox", path, "-"});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0) return {};
    const QString html = QString::fromUtf8(tool.readAllStandardOutput());
    // Matches either a page element, which starts a new page and gives its size, or a word element
    // with its corners and text. A non-empty capture 1 tells which one matched.
    static const QRegularExpression item(
        R"re(<page width="([\d.]+)" height="([\d.]+)">|<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::vector<PdfWord> words;
    // Starts at -1 so the first page element makes it 0.
    int page = -1;
    QSizeF size;
    for (const QRegularExpressionMatch& m : item.globalMatch(html)) {
        if (!m.captured(1).isEmpty()) {
            page++;
            size = QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble());
            continue;
        }
        QRectF box(QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()),
                   QPointF(m.captured(5).toDouble(), m.captured(6).toDouble()));
        // Each word takes the index and size of the most recent page element before it.
        words.push_back({page, m.captured(7), box, size});
    }
    return words;
}

}  // namespace testing_ui
