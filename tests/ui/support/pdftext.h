// Reads back what a printout put on paper: the text of each page of a PDF file, through
// pdftotext (poppler-utils). Tests that need it skip when the tool is not installed.
#pragma once

#include <QString>
#include <QStringList>

namespace testing_ui {

bool havePdfText();
// One entry per page; empty when the file cannot be read.
QStringList pdfPageTexts(const QString& path);

}  // namespace testing_ui
