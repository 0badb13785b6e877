/*
 * Fills an existing .xlsx workbook by editing the XML of its parts in place. load follows the
 * package relationships to the workbook, its sheets, its styles and its calculation chain. fill
 * reopens the stored bytes, patches each sheet that has cells to set, then rewrites the styles,
 * the workbook's calcPr and the calculation chain entries as needed before saving the archive.
 * Each edit is a Splice, a byte range with its replacement, and applySplices applies them once per
 * part, so untouched bytes keep their exact form. One StylesPatch serves all sheets of a fill, so
 * a style made for one sheet is reused on the next and the styles part is written once at the end.
 */
#include "client/sheet/xlsxtemplate.h"

#include "client/sheet/xmlscan.h"
#include "client/sheet/ziparchive.h"
#include "records/format.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace desk {

namespace {

// Stores the reason only when the caller asked for one and always returns false, so callers can
// write `return fail(...)`.
bool fail(QString* error, const QString& why) {
    if (error != nullptr) *error = why;
    return false;
}

// ---- Parts and relationships -------------------------------------------------------------

QString directoryOf(const QString& part) {
    // Gives the folder of a part name without the trailing slash, e.g. "xl/workbook.xml" gives
    // "xl"; a part at the archive root gives an empty string.
    qsizetype slash = part.lastIndexOf('/');
    return slash < 0 ? QString() : part.left(slash);
}

// Resolves "." and "..", drops empty pieces and so any leading slash, e.g.
// "/xl/worksheets/../styles.xml" becomes "xl/styles.xml"; a ".." above the root is dropped rather
// than failing.
QString normalisedPart(const QString& path) {
    QStringList kept;
    for (const QString& piece : path.split('/', Qt::SkipEmptyParts)) {
        if (piece == ".") continue;
        if (piece == "..") {
            if (!kept.isEmpty()) kept.removeLast();
            continue;
        }
        kept.append(piece);
    }
    return kept.join('/');
}

// Names the relationships part that belongs to `part`: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels", and the empty source (the package itself) gives "_rels/.rels".
QString relationshipsOf(const QString& part) {
    QString folder = directoryOf(part);
    QString name = part.mid(folder.isEmpty() ? 0 : folder.size() + 1);
    return (folder.isEmpty() ? QString() : folder + "/") + "_rels/" + name + ".rels";
}

struct Relationship {
    QString id;
    QString type;
    QString part;          // the target resolved to a part name
    qsizetype begin = 0;   // the element's bytes in the relationships part
    qsizetype end = 0;
};

// Matches only the last path segment of the type, so the check holds under any namespace URI that
// ends in that segment.
bool typeIs(const Relationship& r, const char* last) {
    return r.type.endsWith(QLatin1Char('/') + QLatin1String(last));
}

// Resolves a target against the source part's folder unless it starts with '/'; an External target
// leaves `part` empty. An element that cannot be skipped stops the loop, and the scanner's
// recorded reason is then reported together with the relationships part's name.
bool readRelationships(const QByteArray& xml, const QString& sourcePart,
                       std::vector<Relationship>& list, QString* error) {
    XmlScanner scan(xml);
    XmlTag tag;
    while (scan.next(tag)) {
        if (!tag.opens() || !tag.is("Relationship")) continue;
        Relationship r;
        r.id = tag.attribute("Id");
        r.type = tag.attribute("Type");
        QString target = tag.attribute("Target");
        if (tag.attribute("TargetMode") != "External") {
            r.part = target.startsWith('/')
                         ? normalisedPart(target)
                         : normalisedPart(directoryOf(sourcePart) + "/" + target);
        }
        r.begin = tag.begin;
        if (!scan.skipElement(tag, r.end)) break;
        list.push_back(r);
    }
    if (scan.failed()) return fail(error, relationshipsOf(sourcePart) + ": " + scan.error());
    return true;
}

// Removes the elements of `xml` for which `drop` says so; true when one was removed.
bool removeElements(QByteArray& xml, const std::function<bool(const XmlTag&)>& drop) {
    XmlScanner scan(xml);
    XmlTag tag;
    std::vector<Splice> cuts;
    while (scan.next(tag)) {
        if (!tag.opens() || !drop(tag)) continue;
        qsizetype end;
        // If a matching element cannot be skipped, `xml` is left untouched and nothing is reported
        // as removed, so the caller writes nothing back.
        if (!scan.skipElement(tag, end)) return false;
        cuts.push_back({tag.begin, end, {}});
    }
    if (cuts.empty()) return false;
    xml = applySplices(xml, cuts);
    return true;
}

// ---- Styles --------------------------------------------------------------------------------

int builtInFormatId(const QString& code) {
    // Format codes in this table have fixed ids and need no numFmt element; any other code gets a
    // custom id from formatId.
    static const std::map<QString, int> ids{{"0", 1},     {"0.00", 2}, {"#,##0", 3},
                                            {"#,##0.00", 4}, {"0%", 9},  {"0.00%", 10}};
    auto it = ids.find(code);
    return it != ids.end() ? it->second : -1;
}

// The styles part, with cell styles and number formats added as numbers need them.
class StylesPatch {
  public:
    bool load(const QByteArray& part, QString* error);
    int styleFor(int style, const QString& format);
    bool changed() const { return !newXfs.isEmpty(); }
    QByteArray result() const;

  private:
    int formatId(const QString& code);

    // Holds the styles part as read; every offset below points into these bytes, and result() only
    // splices them and never parses them again.
    QByteArray xml;
    // False unless a non-empty cellXfs with at least one xf was found; while false, styleFor hands
    // back the style it was given.
    bool usable = false;
    XmlTag styleSheet;
    // Empty when the styleSheet has no numFmts; result() then creates one right after the
    // styleSheet start tag.
    std::optional<XmlTag> numFmts;
    qsizetype numFmtsClose = -1;
    XmlTag cellXfs;
    qsizetype cellXfsClose = -1;
    // Holds the byte spans of one xf: the whole element plus the end of its start tag, so a copy
    // can get new attributes and still keep its children.
    struct Xf {
        qsizetype begin, end, tagEnd;
        int numFmtId;
    };
    std::vector<Xf> xfs;
    // Maps a format code to its id, covering codes already in the part and codes added here, so
    // each code is written only once.
    std::map<QString, int> customIds;
    // Each new custom id is one above the largest id seen; when the part has no numFmt with a
    // higher id, the first new id is 164.
    int lastCustomId = 163;
    QByteArray newNumFmts;
    int newNumFmtCount = 0;
    QByteArray newXfs;
    int newXfCount = 0;
    // Maps (base style, format id) to the new style index, so a repeated request reuses one xf
    // instead of adding another.
    std::map<std::pair<int, int>, int> made;
};

// Keeps a stack of open element local names, so numFmts, numFmt, cellXfs and xf are only taken as
// children of their expected parent. An xf is skipped whole and never pushed; the last end tag
// named numFmts or cellXfs gives its close position.
bool StylesPatch::load(const QByteArray& part, QString* error) {
    xml = part;
    XmlScanner scan(xml);
    XmlTag tag;
    std::vector<QByteArray> open;
    bool haveCellXfs = false;
    while (scan.next(tag)) {
        QByteArray parent = open.empty() ? QByteArray() : open.back();
        if (tag.type == XmlTag::Type::End) {
            if (tag.is("numFmts")) numFmtsClose = tag.begin;
            if (tag.is("cellXfs")) cellXfsClose = tag.begin;
            if (!open.empty()) open.pop_back();
            continue;
        }
        if (tag.is("styleSheet") && open.empty()) styleSheet = tag;
        if (tag.is("numFmts") && parent == "styleSheet") numFmts = tag;
        if (tag.is("numFmt") && parent == "numFmts") {
            int id = tag.attribute("numFmtId").toInt();
            customIds.emplace(tag.attribute("formatCode"), id);
            lastCustomId = std::max(lastCustomId, id);
        }
        if (tag.is("cellXfs") && parent == "styleSheet") {
            cellXfs = tag;
            // An empty <cellXfs/> has no place to insert xfs, so it leaves the patch unusable.
            haveCellXfs = tag.type == XmlTag::Type::Start;
        }
        if (tag.is("xf") && parent == "cellXfs") {
            Xf xf{tag.begin, 0, tag.end, tag.attribute("numFmtId").toInt()};
            if (!scan.skipElement(tag, xf.end)) break;
            xfs.push_back(xf);
            continue;
        }
        if (tag.type == XmlTag::Type::Start) open.push_back(tag.localName());
    }
    if (scan.failed()) return fail(error, QStringLiteral("styles: ") + scan.error());
    usable = haveCellXfs && cellXfsClose > cellXfs.end && !xfs.empty();
    return true;
}

// A built-in code keeps its fixed id and a known custom code reuses its id. Otherwise a numFmt
// element is queued with the styleSheet's prefix, so it matches the part's own element names.
int StylesPatch::formatId(const QString& code) {
    int id = builtInFormatId(code);
    if (id >= 0) return id;
    auto it = customIds.find(code);
    if (it != customIds.end()) return it->second;
    id = ++lastCustomId;
    customIds.emplace(code, id);
    QByteArray prefix = styleSheet.prefix();
    newNumFmts += "<" + prefix + "numFmt numFmtId=\"" + QByteArray::number(id) +
                  "\" formatCode=\"" + xmlEscape(code) + "\"/>";
    newNumFmtCount++;
    return id;
}

// Returns `style` unchanged when there is no format, the part is unusable or the index is outside
// the part's own xfs. Otherwise it copies that xf with numFmtId and applyNumberFormat set and
// returns an index after the existing ones: with 5 xfs, the first new style is 5 and the second 6.
int StylesPatch::styleFor(int style, const QString& format) {
    if (format.isEmpty() || !usable || style < 0 || style >= static_cast<int>(xfs.size())) {
        return style;
    }
    // A cell that already has a number format keeps it, as in a spreadsheet program.
    const Xf& xf = xfs[style];
    if (xf.numFmtId != 0) return style;
    int id = formatId(format);
    auto key = std::make_pair(style, id);
    auto it = made.find(key);
    if (it != made.end()) return it->second;

    // The copy rewrites only the xf's start tag and keeps its inner elements byte for byte.
    QByteArray start = xml.mid(xf.begin, xf.tagEnd - xf.begin);
    start = withAttribute(start, "numFmtId", QByteArray::number(id));
    start = withAttribute(start, "applyNumberFormat", "1");
    newXfs += start + xml.mid(xf.tagEnd, xf.end - xf.tagEnd);
    int index = static_cast<int>(xfs.size()) + newXfCount++;
    made.emplace(key, index);
    return index;
}

// Sets each count attribute to the new total and inserts the queued numFmt and xf elements just
// before the matching end tags. An empty <numFmts/> is opened and closed around the new ones.
QByteArray StylesPatch::result() const {
    if (!changed()) return xml;
    std::vector<Splice> splices;
    QByteArray prefix = styleSheet.prefix();
    if (newNumFmtCount > 0) {
        if (!numFmts) {
            // With no numFmts in the part, one is inserted as the first child of styleSheet.
            splices.push_back({styleSheet.end, styleSheet.end,
                               "<" + prefix + "numFmts count=\"" +
                                   QByteArray::number(newNumFmtCount) + "\">" + newNumFmts +
                                   "</" + prefix + "numFmts>"});
        } else {
            QByteArray tag = xml.mid(numFmts->begin, numFmts->end - numFmts->begin);
            int count = numFmts->attribute("count").toInt() + newNumFmtCount;
            tag = withAttribute(tag, "count", QByteArray::number(count));
            if (numFmts->type == XmlTag::Type::Empty) {
                splices.push_back({numFmts->begin, numFmts->end,
                                   openedTag(tag) + newNumFmts + "</" + numFmts->name + ">"});
            } else {
                splices.push_back({numFmts->begin, numFmts->end, tag});
                splices.push_back({numFmtsClose, numFmtsClose, newNumFmts});
            }
        }
    }
    QByteArray tag = xml.mid(cellXfs.begin, cellXfs.end - cellXfs.begin);
    // The count comes from the xfs actually found plus the new ones, not from the old attribute.
    int count = static_cast<int>(xfs.size()) + newXfCount;
    splices.push_back({cellXfs.begin, cellXfs.end,
                       withAttribute(tag, "count", QByteArray::number(count))});
    splices.push_back({cellXfsClose, cellXfsClose, newXfs});
    return applySplices(xml, splices);
}

// ---- Worksheets ----------------------------------------------------------------------------

struct CellSpan {
    int col = 0;
    qsizetype begin = 0;
    qsizetype end = 0;
    int style = 0;
    bool formula = false;
    bool formulaMaster = false;   // the first cell of a shared or array formula
};

// Holds the byte spans of one row, as read in document order; readCell keeps its cells strictly
// increasing by column.
struct RowSpan {
    int row = 0;
    qsizetype begin = 0;
    qsizetype tagEnd = 0;        // end of the start tag
    qsizetype contentEnd = 0;    // where </row> begins
    qsizetype end = 0;
    bool empty = false;          // <row .../>
    int style = -1;              // the row's own cell style, when it has one
    std::vector<CellSpan> cells;
};

// Holds what patchSheetXml needs from a worksheet: the sheetData tag, where its end tag begins,
// its rows in increasing number and the cols ranges that carry a style.
struct SheetLayout {
    XmlTag sheetData;
    qsizetype sheetDataClose = -1;
    std::vector<RowSpan> rows;
    struct ColumnStyle {
        int first, last, style;
    };
    std::vector<ColumnStyle> columnStyles;
};

// Returns `fallback` only when the text is not an integer; zero and negative values come back as
// parsed, so callers apply their own bounds, as readCell does for s.
int positiveNumber(const QString& text, int fallback) {
    bool ok = false;
    int n = text.toInt(&ok);
    return ok ? n : fallback;
}

// A cell without r follows the previous one, e.g. after column 3 it is column 4. A cell at or
// before the previous column fails, which keeps cells sorted for binary search. A cell with
// content is read through its end tag by depth, and an f with t shared or array plus a ref marks
// the master cell.
bool readCell(XmlScanner& scan, const XmlTag& tag, int previousCol, CellSpan& cell,
              QString* error) {
    cell.begin = tag.begin;
    cell.end = tag.end;
    cell.style = std::max(0, positiveNumber(tag.attribute("s"), 0));
    QString ref = tag.attribute("r");
    int row = 0;
    if (ref.isEmpty()) {
        cell.col = previousCol + 1;
    } else if (!parseCellName(ref, cell.col, row)) {
        return fail(error, QStringLiteral("工作表的储存格位置错误: ") + ref);
    }
    if (cell.col <= previousCol) return fail(error, QStringLiteral("工作表的储存格次序错误: ") + ref);
    if (tag.type == XmlTag::Type::Empty) return true;
    int depth = 1;
    XmlTag inner;
    while (scan.next(inner)) {
        if (inner.opens() && inner.is("f")) {
            cell.formula = true;
            QString kind = inner.attribute("t");
            if ((kind == "shared" || kind == "array") && inner.hasAttribute("ref")) {
                cell.formulaMaster = true;
            }
        }
        if (inner.type == XmlTag::Type::Start) depth++;
        if (inner.type == XmlTag::Type::End && --depth == 0) {
            cell.end = inner.end;
            return true;
        }
    }
    return fail(error, QStringLiteral("工作表的储存格没有结束"));
}

// A row without r is numbered one after the previous row; a number not above the previous one, or
// above maxSheetRows, fails. The row's s is kept only with customFormat 1 or true, and then new
// cells in the row take it instead of their column's style.
bool readRow(XmlScanner& scan, const XmlTag& tag, int previousRow, RowSpan& row, QString* error) {
    row.begin = tag.begin;
    row.tagEnd = row.end = row.contentEnd = tag.end;
    row.row = positiveNumber(tag.attribute("r"), previousRow + 1);
    if (row.row <= previousRow || row.row > maxSheetRows) {
        return fail(error, QStringLiteral("工作表的列次序错误: ") + tag.attribute("r"));
    }
    QString custom = tag.attribute("customFormat");
    if ((custom == "1" || custom == "true") && tag.hasAttribute("s")) {
        row.style = positiveNumber(tag.attribute("s"), -1);
    }
    row.empty = tag.type == XmlTag::Type::Empty;
    if (row.empty) return true;
    XmlTag inner;
    while (scan.next(inner)) {
        if (inner.type == XmlTag::Type::End) {
            // An end tag other than </row> at this level leaves the loop and ends in the failure
            // below.
            if (!inner.is("row")) break;
            row.contentEnd = inner.begin;
            row.end = inner.end;
            return true;
        }
        if (inner.is("c")) {
            CellSpan cell;
            int previous = row.cells.empty() ? 0 : row.cells.back().col;
            if (!readCell(scan, inner, previous, cell, error)) return false;
            row.cells.push_back(cell);
        } else {
            qsizetype end;
            // Other children of the row are skipped whole and left as they are.
            if (!scan.skipElement(inner, end)) break;
        }
    }
    return fail(error, scan.failed() ? scan.error() : QStringLiteral("工作表的列没有结束"));
}

// Uses one scanner in two passes: up to the sheetData start tag, collecting styled col ranges on
// the way, then through its rows. Only a sheetData directly inside worksheet counts. An empty
// <sheetData/> gives no rows and no close position.
bool readSheet(const QByteArray& xml, SheetLayout& sheet, QString* error) {
    XmlScanner scan(xml);
    XmlTag tag;
    std::vector<QByteArray> open;
    bool found = false;
    while (!found && scan.next(tag)) {
        QByteArray parent = open.empty() ? QByteArray() : open.back();
        if (tag.type == XmlTag::Type::End) {
            if (!open.empty()) open.pop_back();
            continue;
        }
        if (tag.is("col") && parent == "cols") {
            int style = positiveNumber(tag.attribute("style"), 0);
            if (style > 0) {
                sheet.columnStyles.push_back({positiveNumber(tag.attribute("min"), 0),
                                              positiveNumber(tag.attribute("max"), 0), style});
            }
        }
        if (tag.is("sheetData") && parent == "worksheet") {
            sheet.sheetData = tag;
            found = true;
            break;
        }
        if (tag.type == XmlTag::Type::Start) open.push_back(tag.localName());
    }
    if (scan.failed()) return fail(error, scan.error());
    if (!found) return fail(error, QStringLiteral("工作表没有储存格资料"));
    if (sheet.sheetData.type == XmlTag::Type::Empty) return true;

    while (scan.next(tag)) {
        if (tag.type == XmlTag::Type::End) {
            if (!tag.is("sheetData")) break;
            sheet.sheetDataClose = tag.begin;
            return true;
        }
        if (tag.is("row")) {
            RowSpan row;
            int previous = sheet.rows.empty() ? 0 : sheet.rows.back().row;
            if (!readRow(scan, tag, previous, row, error)) return false;
            sheet.rows.push_back(std::move(row));
        } else {
            qsizetype end;
            if (!scan.skipElement(tag, end)) break;
        }
    }
    return fail(error, scan.failed() ? scan.error() : QStringLiteral("工作表的储存格资料没有结束"));
}

// Builds a whole c element. Style 0 is left out as the default. Numbers go in v; text is written
// inline with spaces preserved, so no shared-string entry is needed. An empty value keeps only the
// reference and the style.
QByteArray cellXml(const QByteArray& prefix, int col, int row, int style, const CellValue& v) {
    QByteArray xml = "<" + prefix + "c r=\"" + cellName(col, row).toLatin1() + "\"";
    if (style > 0) xml += " s=\"" + QByteArray::number(style) + "\"";
    switch (v.kind) {
    case CellValue::Kind::Empty:
        return xml + "/>";
    case CellValue::Kind::Number:
        return xml + "><" + prefix + "v>" + QByteArray::fromStdString(shortestText(v.number)) +
               "</" + prefix + "v></" + prefix + "c>";
    case CellValue::Kind::Text:
        return xml + " t=\"inlineStr\"><" + prefix + "is><" + prefix +
               "t xml:space=\"preserve\">" + xmlEscape(v.text) + "</" + prefix + "t></" +
               prefix + "is></" + prefix + "c>";
    }
    return xml + "/>";
}

}  // namespace

bool patchSheetXml(const QByteArray& xml, const SheetCells& cells, const StyleChooser& styleFor,
                   QByteArray& patched, bool& formulaReplaced, QString* error) {
    SheetLayout sheet;
    if (!readSheet(xml, sheet, error)) return false;
    const QByteArray prefix = sheet.sheetData.prefix();

    // Takes the style of the first cols range that holds `col`; 0 when there is none.
    auto columnStyle = [&](int col) {
        for (const auto& c : sheet.columnStyles) {
            if (col >= c.first && col <= c.last) return c.style;
        }
        return 0;
    };
    // A new cell starts from the row's custom style if it has one, else its column's style;
    // styleFor may then swap that for a copy that carries the value's number format.
    auto newCell = [&](const RowSpan* row, int r, int col, const CellValue& value) {
        int base = row != nullptr && row->style >= 0 ? row->style : columnStyle(col);
        return cellXml(prefix, col, r, styleFor(base, value.format), value);
    };

    // The edits row by row, columns in order.
    std::map<int, std::vector<std::pair<int, const CellValue*>>> byRow;
    for (const auto& [at, value] : cells) {
        // Non-finite numbers are refused before any splice is built, so the sheet is not patched
        // at all.
        if (!std::isfinite(value.number)) return fail(error, QStringLiteral("数值无效"));
        // at.first is the row and at.second the column. Keying by row visits rows in increasing
        // order, so new rows are placed in document order.
        byRow[at.first].emplace_back(at.second, &value);
    }

    std::vector<Splice> splices;
    QByteArray rowsAtEnd;   // new rows after the last one
    for (const auto& [r, edits] : byRow) {
        // Rows are sorted by number, so lower_bound finds either the row itself or the first row
        // after it.
        auto next = std::lower_bound(sheet.rows.begin(), sheet.rows.end(), r,
                                     [](const RowSpan& row, int n) { return row.row < n; });
        // A missing row is built whole. It goes in front of the next existing row, or into the
        // rows for the end when it is past the last: with rows 2 and 7 present, row 5 goes before
        // row 7 and row 9 goes at the end.
        if (next == sheet.rows.end() || next->row != r) {
            QByteArray row = "<" + prefix + "row r=\"" + QByteArray::number(r) + "\">";
            for (const auto& [col, value] : edits) row += newCell(nullptr, r, col, *value);
            row += "</" + prefix + "row>";
            if (next == sheet.rows.end()) {
                rowsAtEnd += row;
            } else {
                splices.push_back({next->begin, next->begin, row});
            }
            continue;
        }

        const RowSpan& row = *next;
        QByteArray startTag = xml.mid(row.begin, row.tagEnd - row.begin);
        if (row.empty) {
            // An empty <row/> is opened to hold the new cells, and its spans attribute is dropped
            // for the same reason as below.
            QByteArray element = openedTag(withoutAttribute(startTag, "spans"));
            for (const auto& [col, value] : edits) element += newCell(&row, r, col, *value);
            splices.push_back({row.begin, row.end, element + "</" + prefix + "row>"});
            continue;
        }
        bool inserted = false;
        for (const auto& [col, value] : edits) {
            auto cell = std::lower_bound(row.cells.begin(), row.cells.end(), col,
                                         [](const CellSpan& c, int n) { return c.col < n; });
            // An existing cell is replaced whole, with its own style as the base for styleFor.
            if (cell != row.cells.end() && cell->col == col) {
                // The refusal abandons the whole patch, so none of this sheet's edits is applied.
                if (cell->formulaMaster) {
                    return fail(error, QStringLiteral("储存格 %1 的公式为其他储存格共用, 不能写入.")
                                           .arg(cellName(col, r)));
                }
                // The flag is only ever raised, so when fill passes one flag to every sheet it
                // stays set once any sheet replaced a formula.
                formulaReplaced = formulaReplaced || cell->formula;
                splices.push_back({cell->begin, cell->end,
                                   cellXml(prefix, col, r, styleFor(cell->style, value->format),
                                           *value)});
            } else {
                // A new cell goes before the first cell with a higher column, or before </row>
                // when there is none. Inserts at the same position keep their push order because
                // applySplices sorts stably.
                qsizetype at = cell != row.cells.end() ? cell->begin : row.contentEnd;
                splices.push_back({at, at, newCell(&row, r, col, *value)});
                inserted = true;
            }
        }
        // The row's span of used columns is only a hint, and a wrong hint is worse than none.
        if (inserted && startTag.contains("spans")) {
            splices.push_back({row.begin, row.tagEnd, withoutAttribute(startTag, "spans")});
        }
    }
    if (!rowsAtEnd.isEmpty()) {
        // An empty <sheetData/> is opened so the new rows can go inside it.
        if (sheet.sheetData.type == XmlTag::Type::Empty) {
            QByteArray tag = xml.mid(sheet.sheetData.begin, sheet.sheetData.end - sheet.sheetData.begin);
            splices.push_back({sheet.sheetData.begin, sheet.sheetData.end,
                               openedTag(tag) + rowsAtEnd + "</" + sheet.sheetData.name + ">"});
        } else {
            splices.push_back({sheet.sheetDataClose, sheet.sheetDataClose, rowsAtEnd});
        }
    }
    patched = applySplices(xml, splices);
    return true;
}

// Clears the paths and sheets first, so after a failed load fill refuses. Finds the workbook
// through the package relationships, then styles and calcChain through the workbook's. Sheets are
// listed in workbook order, each matched by its id attribute under any prefix; a sheet whose
// relationship is not a worksheet gets an empty path.
bool XlsxTemplate::load(const QByteArray& bytes, QString* error) {
    sheets.clear();
    workbookPath.clear();
    stylesPath.clear();
    calcChainPath.clear();

    ZipArchive zip;
    if (!zip.open(bytes, error)) return false;
    QByteArray xml;
    std::vector<Relationship> package;
    if (!zip.read("_rels/.rels", xml, error) || !readRelationships(xml, "", package, error)) {
        return false;
    }
    for (const Relationship& r : package) {
        // When several officeDocument relationships exist, the last one wins.
        if (typeIs(r, "officeDocument")) workbookPath = r.part;
    }
    if (workbookPath.isEmpty()) return fail(error, QStringLiteral("档案不是 Excel 活页簿."));

    std::vector<Relationship> parts;
    QString relsPath = relationshipsOf(workbookPath);
    if (!zip.read(relsPath, xml, error) || !readRelationships(xml, workbookPath, parts, error)) {
        return false;
    }
    std::map<QString, const Relationship*> byId;
    for (const Relationship& r : parts) {
        // The pointers stay valid because `parts` is not changed while byId is in use.
        byId[r.id] = &r;
        if (typeIs(r, "styles")) stylesPath = r.part;
        if (typeIs(r, "calcChain")) calcChainPath = r.part;
    }

    if (!zip.read(workbookPath, xml, error)) return false;
    XmlScanner scan(xml);
    XmlTag tag;
    while (scan.next(tag)) {
        if (!tag.opens() || !tag.is("sheet")) continue;
        Sheet sheet;
        sheet.name = tag.attribute("name");
        auto it = byId.find(tag.attributeByLocalName("id"));
        if (it != byId.end() && typeIs(*it->second, "worksheet")) sheet.path = it->second->part;
        sheets.push_back(sheet);
    }
    if (scan.failed()) return fail(error, workbookPath + ": " + scan.error());
    if (sheets.empty()) return fail(error, QStringLiteral("活页簿没有工作表."));
    // The bytes are kept only after a successful read. fill always starts again from them, so one
    // loaded template can be filled many times.
    original = bytes;
    return true;
}

bool XlsxTemplate::fill(const std::vector<SheetCells>& cells, QByteArray& bytes,
                        QString* error) const {
    if (sheets.empty()) return fail(error, QStringLiteral("没有开启的活页簿."));
    ZipArchive zip;
    if (!zip.open(original, error)) return false;

    StylesPatch styles;
    QByteArray xml;
    // Without a styles part the workbook still fills: the unloaded StylesPatch is unusable, so
    // cells keep the style they are given and the styles part is never written.
    if (!stylesPath.isEmpty() && zip.contains(stylesPath)) {
        if (!zip.read(stylesPath, xml, error) || !styles.load(xml, error)) return false;
    }
    // Captures `styles` by reference, so every sheet adds to the same patch.
    StyleChooser styleFor = [&](int style, const QString& format) {
        return styles.styleFor(style, format);
    };

    bool anything = false;
    bool formulaReplaced = false;
    // Entries beyond the sheet count are ignored, and empty entries leave their sheet untouched.
    for (size_t i = 0; i < cells.size() && i < sheets.size(); i++) {
        if (cells[i].empty()) continue;
        const Sheet& sheet = sheets[i];
        if (sheet.path.isEmpty()) {
            return fail(error, QStringLiteral("工作表 %1 不能填入资料.").arg(sheet.name));
        }
        QByteArray patched;
        if (!zip.read(sheet.path, xml, error) ||
            !patchSheetXml(xml, cells[i], styleFor, patched, formulaReplaced, error) ||
            !zip.write(sheet.path, patched, error)) {
            return false;
        }
        anything = true;
    }
    // The styles part is written after all sheets, because any of them may have added xfs.
    if (styles.changed() && !zip.write(stylesPath, styles.result(), error)) return false;

    if (anything) {
        // Formulas that read the new values are worked out again when the workbook opens.
        if (!zip.read(workbookPath, xml, error)) return false;
        XmlScanner scan(xml);
        XmlTag tag;
        // Only the first calcPr is changed; a workbook without one is saved as it is.
        while (scan.next(tag)) {
            if (!tag.opens() || !tag.is("calcPr")) continue;
            QByteArray calc = withAttribute(xml.mid(tag.begin, tag.end - tag.begin),
                                            "fullCalcOnLoad", "1");
            xml = applySplices(xml, {{tag.begin, tag.end, calc}});
            if (!zip.write(workbookPath, xml, error)) return false;
            break;
        }
    }
    if (formulaReplaced && !calcChainPath.isEmpty()) {
        // The chain lists the formula cells; one of them holds a value now, and a chain that
        // names a cell without a formula makes spreadsheet programs repair the file.
        QString relsPath = relationshipsOf(workbookPath);
        // The relationship and the content type override are each written back only when a
        // matching element was found and removed.
        if (!zip.remove(calcChainPath, error) || !zip.read(relsPath, xml, error)) return false;
        if (removeElements(xml, [](const XmlTag& t) {
                return t.is("Relationship") && t.attribute("Type").endsWith("/calcChain");
            }) &&
            !zip.write(relsPath, xml, error)) {
            return false;
        }
        // Content type overrides name a part from the archive root with a leading slash.
        QString partName = "/" + calcChainPath;
        if (!zip.read("[Content_Types].xml", xml, error)) return false;
        if (removeElements(xml, [&](const XmlTag& t) {
                return t.is("Override") && t.attribute("PartName") == partName;
            }) &&
            !zip.write("[Content_Types].xml", xml, error)) {
            return false;
        }
    }
    return zip.save(bytes, error);
}

}  // namespace desk
