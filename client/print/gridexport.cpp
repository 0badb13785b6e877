/*
 * Writes a string grid to a .csv or spreadsheet file, with exportGrid choosing the format through
 * exportFormatOf from the file name's ending. CSV is built whole in memory as UTF-8 with a
 * byte-order mark and saved through saveFileSafely. A spreadsheet is filled cell by cell in a
 * hidden new workbook. Both formats skip columns narrower than narrowestExportedWidth, so a
 * width-1 oid column is not written, and a failure fills the optional error text.
 */
#include "client/print/gridexport.h"

#include "client/sheet/tivexcel.h"
#include "ui/grid.h"
#include "ui/savefile.h"

namespace desk {

namespace {

constexpr int narrowestExportedWidth = 6;

QString csvField(QString text) {
    // Commas are dropped rather than quoted, so no field splits in two, and line breaks become
    // spaces so each grid row stays on one line. Only a field that holds a quote is quoted, with
    // its quotes doubled.
    text.remove(',');
    text.replace('\r', ' ');
    text.replace('\n', ' ');
    if (!text.contains('"')) return text;
    text.replace("\"", "\"\"");
    return '"' + text + '"';
}

bool fail(QString* error, const QString& why) {
    if (error != nullptr) *error = why;
    return false;
}

bool exportSpreadsheet(const ui::StringGrid& grid, const QString& fileName, QString* error) {
    // No name: always a new workbook, whatever lies at fileName now.
    TTivExcel excel{QString()};
    excel.setVisible(false);
    for (int row = 0; row < grid.rowCount(); row++) {
        int column = 0;
        for (int col = 0; col < grid.colCount(); col++) {
            if (!isExportedColumn(grid, col)) continue;
            // Exported columns are numbered from 1 with the gaps closed, so when grid column 0 is
            // skipped, grid column 1 lands in spreadsheet column 1; rows are shifted down by one.
            if (!excel.setCell(++column, row + 1, grid.cell(col, row))) {
                return fail(error, excel.lastError());
            }
        }
    }
    if (!excel.save(fileName)) return fail(error, excel.lastError());
    excel.quit();
    return true;
}

}  // namespace

ExportFormat exportFormatOf(const QString& fileName) {
    if (fileName.endsWith(QLatin1String("csv"))) return ExportFormat::Csv;
    if (fileName.endsWith(QLatin1String("xls")) || fileName.endsWith(QLatin1String("xlsx"))) {
        return ExportFormat::Spreadsheet;
    }
    return ExportFormat::None;
}

bool isExportedColumn(const ui::StringGrid& grid, int col) {
    return grid.colWidth(col) >= narrowestExportedWidth;
}

QByteArray csvOfGrid(const ui::StringGrid& grid) {
    QByteArray csv("\xEF\xBB\xBF");
    for (int row = 0; row < grid.rowCount(); row++) {
        QStringList fields;
        for (int col = 0; col < grid.colCount(); col++) {
            if (isExportedColumn(grid, col)) fields.append(csvField(grid.cell(col, row)));
        }
        csv += fields.join(',').toUtf8() + '\n';
    }
    return csv;
}

bool exportGrid(const ui::StringGrid& grid, const QString& fileName, QString* error) {
    switch (exportFormatOf(fileName)) {
    case ExportFormat::Csv:
        return ui::saveFileSafely(fileName, csvOfGrid(grid), error);
    case ExportFormat::Spreadsheet:
        return exportSpreadsheet(grid, fileName, error);
    case ExportFormat::None:
        break;
    }
    return fail(error, QStringLiteral("只能输出 .csv 或 .xls (.xlsx) 档案: ") + fileName);
}

}  // namespace desk
