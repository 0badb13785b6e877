/*
 * Builds the parts of a small xlsx workbook as a map from part name to bytes, and zips them.
 * templateParts builds each XML part from shared namespace strings and two helpers. Tests can
 * change single parts in the map before zipOf writes them all into one archive. Because the map is
 * ordered, the archive order is fixed by the part names.
 */
#include "template.h"

#include "client/sheet/ziparchive.h"

namespace testing_desk {

namespace {

const QByteArray main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const QByteArray officeRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const QByteArray packageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
const QByteArray declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

// Example: relationship("rId3", "styles", "styles.xml") yields a Type of officeRels + "/styles"
// with the target "styles.xml".
QByteArray relationship(const char* id, const char* type, const char* target) {
    return QByteArray("<Relationship Id=\"") + id + "\" Type=\"" + officeRels + "/" + type +
           "\" Target=\"" + target + "\"/>";
}

// Example: the type "worksheet" yields the content type
// "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml".
QByteArray override(const char* part, const char* type) {
    return QByteArray("<Override PartName=\"") + part +
           "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml." + type +
           "+xml\"/>";
}

}  // namespace

Parts templateParts() {
    Parts parts;
    // Declares default types for the .rels and .xml extensions, plus one override for each of the
    // six xl parts written below.
    parts["[Content_Types].xml"] =
        declaration + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
        override("/xl/workbook.xml", "sheet.main") + override("/xl/worksheets/sheet1.xml", "worksheet") +
        override("/xl/worksheets/sheet2.xml", "worksheet") + override("/xl/styles.xml", "styles") +
        override("/xl/sharedStrings.xml", "sharedStrings") + override("/xl/calcChain.xml", "calcChain") +
        "</Types>";
    parts["_rels/.rels"] = declaration + "<Relationships xmlns=\"" + packageRels + "\">" +
                           relationship("rId1", "officeDocument", "xl/workbook.xml") +
                           "</Relationships>";
    // The two sheets' r:id values, rId1 and rId2, are resolved through xl/_rels/workbook.xml.rels.
    parts["xl/workbook.xml"] =
        declaration + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + officeRels + "\"><sheets>"
        "<sheet name=\"申报\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Other\" sheetId=\"2\" r:id=\"rId2\"/>"
        "</sheets><calcPr calcId=\"191029\"/></workbook>";
    // rId2 uses an absolute target, while the other targets are relative to xl/, so both forms
    // appear in one file.
    parts["xl/_rels/workbook.xml.rels"] =
        declaration + "<Relationships xmlns=\"" + packageRels + "\">" +
        relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
        relationship("rId2", "worksheet", "/xl/worksheets/sheet2.xml") +
        relationship("rId3", "styles", "styles.xml") +
        relationship("rId4", "sharedStrings", "sharedStrings.xml") +
        relationship("rId5", "calcChain", "calcChain.xml") + "</Relationships>";
    // cellXfs has three entries. Index 0 is plain, index 1 is bold and right-aligned, and index 2
    // uses the custom format 164, "0.000", so numberFormatOf(bytes, 2) returns "0.000".
    parts["xl/styles.xml"] =
        declaration + "<styleSheet xmlns=\"" + main + "\">"
        "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.000\"/></numFmts>"
        "<fonts count=\"2\"><font><sz val=\"11\"/></font><font><b/><sz val=\"11\"/></font></fonts>"
        "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
        "<borders count=\"1\"><border/></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
        "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
        "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\">"
        "<alignment horizontal=\"right\"/></xf>"
        "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
        "</cellXfs></styleSheet>";
    // Index 0 is used by cell A1 of sheet1, and index 1 by cell A1 of sheet2.
    parts["xl/sharedStrings.xml"] =
        declaration + "<sst xmlns=\"" + main + "\" count=\"2\" uniqueCount=\"2\">"
        "<si><t>客户</t></si><si><t>Keep</t></si></sst>";
    // A1 is shared string 0 and B1 holds 5 with style 1. C3 has the formula A3*2 with a cached 4.
    // Row 5 is empty but styled. D7 and D8 share formula si 0. Column 6 has a custom width, and
    // the merge B9:C9 lies outside the dimension A1:D8.
    parts["xl/worksheets/sheet1.xml"] =
        declaration + "<worksheet xmlns=\"" + main + "\" xmlns:r=\"" + officeRels + "\">"
        "<dimension ref=\"A1:D8\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
        "<cols><col min=\"6\" max=\"6\" width=\"12\" style=\"1\" customWidth=\"1\"/></cols>"
        "<sheetData>"
        "<row r=\"1\" spans=\"1:2\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>5</v></c></row>"
        "<row r=\"3\" spans=\"1:3\"><c r=\"A3\"><v>2</v></c><c r=\"C3\" s=\"2\"><f>A3*2</f><v>4</v></c></row>"
        "<row r=\"5\" s=\"1\" customFormat=\"1\" ht=\"20\" customHeight=\"1\"/>"
        "<row r=\"7\"><c r=\"D7\"><f t=\"shared\" ref=\"D7:D8\" si=\"0\">A7+1</f><v>1</v></c></row>"
        "<row r=\"8\"><c r=\"D8\"><f t=\"shared\" si=\"0\"/><v>1</v></c></row>"
        "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"B9:C9\"/></mergeCells>"
        "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
        "</worksheet>";
    parts["xl/worksheets/sheet2.xml"] =
        declaration + "<worksheet xmlns=\"" + main + "\"><sheetData><row r=\"1\">"
        "<c r=\"A1\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>";
    // Lists each formula cell of sheet1, C3, D7 and D8, with i="1".
    parts["xl/calcChain.xml"] = declaration + "<calcChain xmlns=\"" + main + "\">"
                                "<c r=\"C3\" i=\"1\"/><c r=\"D7\" i=\"1\"/><c r=\"D8\" i=\"1\"/></calcChain>";
    return parts;
}

QByteArray zipOf(const Parts& parts) {
    desk::ZipArchive zip;
    // Opened on an empty byte array before any member is written.
    zip.open({});
    // std::map iterates in key order, so "[Content_Types].xml" is written first, then
    // "_rels/.rels", then the "xl/" parts.
    for (const auto& [name, bytes] : parts) zip.write(name, bytes);
    QByteArray bytes;
    zip.save(bytes);
    return bytes;
}

}  // namespace testing_desk
