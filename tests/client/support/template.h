// A small workbook laid out as a spreadsheet program writes one: two sheets, shared strings,
// styles with a custom number format, a formula, a shared formula, a styled empty row and a
// calculation chain. The desk tests fill it and compare what must not change byte for byte.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>

namespace testing_desk {

using Parts = std::map<QString, QByteArray>;

Parts templateParts();
QByteArray zipOf(const Parts& parts);

}  // namespace testing_desk
