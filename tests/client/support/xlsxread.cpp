/*
 * Reads xlsx bytes back for tests. archiveMember unzips a single part. sheetCells walks one
 * worksheet's tags and resolves string cells through the shared strings. numberFormatOf walks
 * styles.xml to find the format code of one cellXfs index. Each function reads the archive again,
 * and none of them keeps state between calls.
 */
#include "xlsxread.h"

#include "client/sheet/xmlscan.h"
#include "client/sheet/ziparchive.h"

#include <QFile>

#include <vector>

namespace testing_desk {

QByteArray archiveMember(const QByteArray& xlsx, const QString& name) {
    desk::ZipArchive zip;
    QByteArray bytes;
    // Any open or read failure gives empty bytes. An empty scan then makes sheetCells return an
    // empty map and numberFormatOf return "?".
    if (!zip.open(xlsx) || !zip.read(name, bytes)) return {};
    return bytes;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace {

// The texts of the <t> elements under each <si>, in order.
std::vector<QString> sharedStrings(const QByteArray& xml) {
    std::vector<QString> strings;
    desk::XmlScanner scan(xml);
    desk::XmlTag tag;
    // Holds the offset just after an open <t>, or -1. A <si> with several <t> runs gets them
    // joined in order through +=.
    qsizetype textFrom = -1;
    while (scan.next(tag)) {
        if (tag.opens() && tag.is("si")) strings.emplace_back();
        if (tag.type == desk::XmlTag::Type::Start && tag.is("t")) textFrom = tag.end;
        // A <t> that appears before any <si> is ignored, because there is no entry to append to.
        if (tag.type == desk::XmlTag::Type::End && tag.is("t") && textFrom >= 0 && !strings.empty()) {
            strings.back() += desk::xmlUnescape(xml.mid(textFrom, tag.begin - textFrom));
            textFrom = -1;
        }
    }
    return strings;
}

}  // namespace

std::map<QString, SheetCell> sheetCells(const QByteArray& xlsx, int sheet) {
    std::map<QString, SheetCell> cells;
    QByteArray xml = archiveMember(xlsx, QString("xl/worksheets/sheet%1.xml").arg(sheet));
    std::vector<QString> strings = sharedStrings(archiveMember(xlsx, "xl/sharedStrings.xml"));
    desk::XmlScanner scan(xml);
    desk::XmlTag tag;
    QString ref;
    qsizetype valueFrom = -1;
    while (scan.next(tag)) {
        if (tag.opens() && tag.is("c")) {
            ref = tag.attribute("r");
            // Each cell gets its type, an empty value and its style index when its tag opens, so a
            // cell without a <v> stays in the map with an empty value.
            cells[ref] = {tag.attribute("t"), QString(), tag.attribute("s").toInt()};
        }
        // <t> is read the same way as <v>, so an inline string's text also becomes the cell's
        // value.
        if (tag.type == desk::XmlTag::Type::Start && (tag.is("v") || tag.is("t"))) valueFrom = tag.end;
        if (tag.type == desk::XmlTag::Type::End && (tag.is("v") || tag.is("t")) && valueFrom >= 0) {
            SheetCell& cell = cells[ref];
            cell.value = desk::xmlUnescape(xml.mid(valueFrom, tag.begin - valueFrom));
            if (cell.type == "s") {
                // Example: A1 of the template has t="s" and the value 0, so its value becomes
                // strings[0]. An index past the end of the list gives "?".
                size_t index = cell.value.toULongLong();
                cell.value = index < strings.size() ? strings[index] : QString("?");
            }
            valueFrom = -1;
        }
    }
    return cells;
}

QString numberFormatOf(const QByteArray& xlsx, int style) {
    QByteArray xml = archiveMember(xlsx, "xl/styles.xml");
    desk::XmlScanner scan(xml);
    desk::XmlTag tag;
    // Built-in ids 3 and 4 are preset, and each <numFmt> element adds its id or replaces a preset
    // one.
    std::map<int, QString> codes{{3, "#,##0"}, {4, "#,##0.00"}};
    bool inCellXfs = false;
    int index = 0;
    while (scan.next(tag)) {
        if (tag.opens() && tag.is("numFmt")) {
            codes[tag.attribute("numFmtId").toInt()] = tag.attribute("formatCode");
        }
        // True only between <cellXfs> and </cellXfs>, so the <xf> entries under cellStyleXfs are
        // never counted.
        if (tag.is("cellXfs")) inCellXfs = tag.type == desk::XmlTag::Type::Start;
        if (inCellXfs && tag.opens() && tag.is("xf")) {
            // Counts the <xf> entries in cellXfs up to index `style`. numFmtId 0 gives an empty
            // string, a known id gives its code, and an unknown id gives the id as digits.
            if (index++ == style) {
                int id = tag.attribute("numFmtId").toInt();
                return id == 0 ? QString() : codes.count(id) ? codes[id] : QString::number(id);
            }
        }
    }
    // Reached when cellXfs holds fewer entries than `style` + 1.
    return "?";
}

}  // namespace testing_desk
