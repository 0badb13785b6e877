// Reads back what a printout put on paper: the text of each page of a PDF file, through
// pdftotext (poppler-utils). Tests that need it skip when the tool is not installed.
#pragma once

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <vector>

namespace testing_ui {

bool havePdfText();
// What a poppler tool (pdfinfo, pdfimages, ...) printed; empty when it failed.
QString popplerOutput(const QString& tool, const QStringList& arguments);
// One entry per page; empty when the file cannot be read.
QStringList pdfPageTexts(const QString& path);

// Each word where pdftotext finds it, in points from the top left corner of its page.
struct PdfWord {
    int page = 0;   // 0-based
    QString text;
    QRectF box;
    QSizeF pageSize;
};
// Empty when the file cannot be read.
std::vector<PdfWord> pdfWords(const QString& path);

}  // namespace testing_ui
