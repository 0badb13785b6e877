// Reads back the cells of an .xlsx workbook for tests: each cell's type and value as the
// sheet's XML holds them, shared strings resolved.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>

namespace testing_desk {

struct SheetCell {
    QString type;    // the t attribute: "" (number), "s", "inlineStr", ...
    QString value;   // the number's text, or the text
    int style = 0;
};

// The cells of the n-th sheet (from 1), by reference ("B3"); empty when it cannot be read.
std::map<QString, SheetCell> sheetCells(const QByteArray& xlsx, int sheet = 1);
// A member of the workbook's archive.
QByteArray archiveMember(const QByteArray& xlsx, const QString& name);
QByteArray fileBytes(const QString& path);
// The number format code of cell style `style` ("" for the general format).
QString numberFormatOf(const QByteArray& xlsx, int style);

}  // namespace testing_desk
