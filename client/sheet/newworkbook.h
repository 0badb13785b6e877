// A new workbook written as an .xlsx file through libxlsxwriter.
#pragma once

#include "client/sheet/cellvalue.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace desk {

struct NewSheet {
    QString name;
    SheetCells cells;
};

// The bytes of an .xlsx workbook holding `sheets` (at least one). False with the reason in
// `error` when a value cannot be written (a text longer than a cell holds, say).
bool writeNewWorkbook(const std::vector<NewSheet>& sheets, QByteArray& bytes,
                      QString* error = nullptr);

}  // namespace desk
