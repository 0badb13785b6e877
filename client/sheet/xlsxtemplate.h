// Fills an existing .xlsx workbook (a form designed in a spreadsheet program) with values.
//
// Only what must change is rewritten: the elements of the cells that are set (keeping each
// cell's style), the rows that gain cells, new cell styles appended when a number needs a
// format its cell lacks, the workbook's request to recalculate on opening and, when a formula
// is overwritten, the calculation chain. Every other cell, row, style and part stays byte for
// byte as it was. New texts are written inline, so the shared strings are not touched.
#pragma once

#include "client/sheet/cellvalue.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace desk {

class XlsxTemplate {
  public:
    // Reads the workbook's sheet list. False with the reason in `error` when `bytes` are not
    // an .xlsx workbook we can fill.
    bool load(const QByteArray& bytes, QString* error = nullptr);

    int sheetCount() const { return static_cast<int>(sheets.size()); }
    QString sheetName(int index) const { return sheets.at(index).name; }

    // The workbook with `cells[i]` set on sheet i (missing entries: nothing set there).
    bool fill(const std::vector<SheetCells>& cells, QByteArray& bytes,
              QString* error = nullptr) const;

  private:
    struct Sheet {
        QString name;
        QString path;        // its part in the archive; "" for a sheet that holds no cells
    };
    QByteArray original;
    std::vector<Sheet> sheets;
    QString workbookPath;
    QString stylesPath;
    QString calcChainPath;
};

// The style index that shows a number in `format`, starting from the cell's `style`.
using StyleChooser = std::function<int(int style, const QString& format)>;

// Sets `cells` in a worksheet part. `formulaReplaced` is set when a formula cell was
// overwritten. Refuses to overwrite the first cell of a shared or array formula, which
// other cells depend on.
bool patchSheetXml(const QByteArray& xml, const SheetCells& cells, const StyleChooser& styleFor,
                   QByteArray& patched, bool& formulaReplaced, QString* error = nullptr);

}  // namespace desk
