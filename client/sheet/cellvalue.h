// Values of spreadsheet cells, and how a text typed into a cell becomes one: a spreadsheet
// keeps "abc" as text but turns "1,234.50" into the number 1234.5 shown with its grouping and
// decimals, and a leading apostrophe keeps anything as text.
#pragma once

#include <QString>
#include <QStringView>
#include <QVariant>

#include <map>
#include <utility>

namespace desk {

struct CellValue {
    enum class Kind { Empty, Number, Text };
    Kind kind = Kind::Empty;
    double number = 0;
    QString text;
    // The number format a number needs to show as it was typed ("" for the general one).
    QString format;

    bool operator==(const CellValue&) const = default;
};

// The cells set on one sheet, by (row, column), both from 1.
using SheetCells = std::map<std::pair<int, int>, CellValue>;

constexpr int maxSheetRows = 1048576;
constexpr int maxSheetColumns = 16384;

// A text as a spreadsheet takes it when it is typed into a cell:
//  - "" empties the cell; a leading "'" makes the rest text, as it stands;
//  - numbers with an optional sign, thousands commas and decimals become numbers; grouped
//    ones keep their grouping and decimals in the format ("#,##0.00"), "12.5%" is 0.125;
//  - dates "dd/MM/yyyy" (with "HH:mm" or "HH:mm:ss") and times become date serial numbers
//    shown in the same form;
//  - anything else is text, blanks and all.
CellValue typedCellValue(const QString& typed);
// Numbers (and booleans as 0 and 1) stay numbers; texts are read as typed; null is empty.
CellValue cellValueOf(const QVariant& value);

// "B3" for column 2, row 3 (both from 1); "" outside the sheet.
QString cellName(int column, int row);
// Reads "B3" or "$B$3"; false for anything else or a cell outside the sheet.
bool parseCellName(QStringView name, int& column, int& row);

}  // namespace desk
