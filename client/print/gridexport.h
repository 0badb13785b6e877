// Export of a string grid's data to a comma-separated file or a spreadsheet, as the print
// preview's export button writes it: the header row and every data row, the columns wider
// than 5 (hidden and id columns stay out).
#pragma once

#include <QByteArray>
#include <QString>

namespace ui {
class StringGrid;
}

namespace desk {

// The format is told by the last letters of the file name, in small letters only: "csv" and
// "xls" (or "xlsx"); anything else is not exported.
enum class ExportFormat { None, Csv, Spreadsheet };
ExportFormat exportFormatOf(const QString& fileName);

bool isExportedColumn(const ui::StringGrid& grid, int col);

// UTF-8 with a byte-order mark (so spreadsheet programs read the Chinese texts), one line per
// row ending in "\n". Commas are taken out of the cells and line breaks become blanks, so a
// cell never splits its row; a cell with a quote is quoted, its quotes doubled.
QByteArray csvOfGrid(const ui::StringGrid& grid);

// Writes the grid in the format of the file name; the file is replaced only when everything
// was written. False with the reason in `error`.
bool exportGrid(const ui::StringGrid& grid, const QString& fileName, QString* error = nullptr);

}  // namespace desk
