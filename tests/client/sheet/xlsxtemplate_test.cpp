#include "client/sheet/xlsxtemplate.h"

#include "support/template.h"
#include "support/xlsxread.h"
#include "ui/support/print.h"

#include <gtest/gtest.h>

using desk::CellValue;
using desk::typedCellValue;
using testing_desk::archiveMember;

namespace {

// The bytes of `xml` between the first `from` and the first `to` after it.
QByteArray between(const QByteArray& xml, const QByteArray& from, const QByteArray& to) {
    qsizetype begin = xml.indexOf(from);
    qsizetype end = xml.indexOf(to, begin);
    return begin < 0 || end < 0 ? QByteArray() : xml.mid(begin, end - begin);
}

QByteArray filled(const testing_desk::Parts& parts, const std::vector<desk::SheetCells>& cells,
                  QString* error = nullptr) {
    desk::XlsxTemplate form;
    QByteArray bytes;
    if (!form.load(testing_desk::zipOf(parts), error) || !form.fill(cells, bytes, error)) return {};
    return bytes;
}

}  // namespace

TEST(XlsxTemplate, SetsCellsAndKeepsEverythingElseByteForByte) {
    testing_desk::Parts parts = testing_desk::templateParts();
    desk::XlsxTemplate form;
    ASSERT_TRUE(form.load(testing_desk::zipOf(parts)));
    ASSERT_EQ(form.sheetCount(), 2);
    EXPECT_EQ(form.sheetName(0), "申报");

    desk::SheetCells cells;
    cells[{1, 2}] = typedCellValue("1,234.50");     // B1: styled cell, gets a number format
    cells[{3, 3}] = desk::cellValueOf(9.0);         // C3: overwrites a formula
    cells[{3, 5}] = typedCellValue("'007");         // E3: new cell at the end of a row
    cells[{2, 1}] = typedCellValue("x & <y>");      // A2: new row between two rows
    cells[{3, 1}] = typedCellValue("");             // A3: emptied
    cells[{5, 7}] = typedCellValue("12,000");       // G5: in a styled empty row
    cells[{10, 6}] = typedCellValue("05/03/2024");  // F10: new last row, in a styled column
    QString error;
    QByteArray out;
    ASSERT_TRUE(form.fill({cells}, out, &error)) << error.toStdString();

    const QByteArray sheet = archiveMember(out, "xl/worksheets/sheet1.xml");
    const QByteArray original = parts["xl/worksheets/sheet1.xml"];
    const QByteArray expectedData =
        "<sheetData>"
        "<row r=\"1\" spans=\"1:2\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"3\"><v>1234.5</v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x &amp; &lt;y&gt;</t></is></c></row>"
        "<row r=\"3\"><c r=\"A3\"/><c r=\"C3\" s=\"2\"><v>9</v></c>"
        "<c r=\"E3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">007</t></is></c></row>"
        "<row r=\"5\" s=\"1\" customFormat=\"1\" ht=\"20\" customHeight=\"1\"><c r=\"G5\" s=\"4\"><v>12000</v></c></row>"
        "<row r=\"7\"><c r=\"D7\"><f t=\"shared\" ref=\"D7:D8\" si=\"0\">A7+1</f><v>1</v></c></row>"
        "<row r=\"8\"><c r=\"D8\"><f t=\"shared\" si=\"0\"/><v>1</v></c></row>"
        "<row r=\"10\"><c r=\"F10\" s=\"5\"><v>45356</v></c></row>"
        "</sheetData>";
    EXPECT_EQ(between(sheet, "<sheetData>", "</worksheet>"),
              expectedData + between(original, "</sheetData>", "</worksheet>").mid(12));
    EXPECT_EQ(sheet.left(sheet.indexOf("<sheetData>")), original.left(original.indexOf("<sheetData>")));

    // Three cell styles appended, each a copy of the cell's style with the number format.
    const QByteArray styles = archiveMember(out, "xl/styles.xml");
    const QByteArray oldStyles = parts["xl/styles.xml"];
    EXPECT_EQ(between(styles, "<fonts", "<cellXfs"), between(oldStyles, "<fonts", "<cellXfs"));
    EXPECT_EQ(between(styles, "<numFmts", "</numFmts>"),
              "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"0.000\"/>"
              "<numFmt numFmtId=\"165\" formatCode=\"dd/mm/yyyy\"/>");
    QByteArray oldXfs = between(oldStyles, "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId", "</cellXfs>");
    QByteArray copy = "fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" "
                      "applyNumberFormat=\"1\"><alignment horizontal=\"right\"/></xf>";
    EXPECT_EQ(between(styles, "<cellXfs", "</cellXfs>"),
              "<cellXfs count=\"6\">" + oldXfs + "<xf numFmtId=\"4\" " + copy + "<xf numFmtId=\"3\" " +
                  copy + "<xf numFmtId=\"165\" " + copy);
    EXPECT_EQ(testing_desk::numberFormatOf(out, 3), "#,##0.00");

    // The overwritten formula takes the calculation chain with it; the rest recalculates.
    EXPECT_TRUE(archiveMember(out, "xl/calcChain.xml").isEmpty());
    EXPECT_FALSE(archiveMember(out, "xl/_rels/workbook.xml.rels").contains("calcChain"));
    EXPECT_FALSE(archiveMember(out, "[Content_Types].xml").contains("calcChain"));
    EXPECT_TRUE(archiveMember(out, "[Content_Types].xml").contains("/xl/sharedStrings.xml"));
    EXPECT_TRUE(archiveMember(out, "xl/workbook.xml")
                    .contains("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>"));
    for (const char* same : {"xl/worksheets/sheet2.xml", "xl/sharedStrings.xml", "_rels/.rels"}) {
        EXPECT_EQ(archiveMember(out, same), parts[same]) << same;
    }
    auto values = testing_desk::sheetCells(out);
    EXPECT_EQ(values["A1"].value, "客户");
    EXPECT_EQ(values["E3"].value, "007");
}

TEST(XlsxTemplate, NothingSetLeavesTheCalculationAlone) {
    testing_desk::Parts parts = testing_desk::templateParts();
    QByteArray out = filled(parts, {{}, {}});
    ASSERT_FALSE(out.isEmpty());
    for (const auto& [name, bytes] : parts) EXPECT_EQ(archiveMember(out, name), bytes) << name.toStdString();
}

TEST(XlsxTemplate, FormulasOtherCellsShareAreNotOverwritten) {
    struct Case {
        int row, col;
        bool accepted;
    };
    for (const Case c : {Case{7, 4, false}, Case{8, 4, true}, Case{3, 4, true}}) {
        desk::SheetCells cells;
        cells[{c.row, c.col}] = desk::cellValueOf(1.0);
        QString error;
        QByteArray out = filled(testing_desk::templateParts(), {cells}, &error);
        EXPECT_EQ(!out.isEmpty(), c.accepted) << c.row << "," << c.col;
        if (!c.accepted) {
            EXPECT_TRUE(error.contains("D7")) << error.toStdString();
        }
    }
}

TEST(XlsxTemplate, PrefixedSheetsWithoutStylesGetPrefixedCells) {
    testing_desk::Parts parts = testing_desk::templateParts();
    parts["xl/worksheets/sheet2.xml"] =
        "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<x:sheetData/></x:worksheet>";
    parts.erase("xl/styles.xml");
    desk::SheetCells cells;
    cells[{2, 2}] = typedCellValue("1,000");
    cells[{1, 1}] = typedCellValue("a");
    QString error;
    QByteArray out = filled(parts, {{}, cells}, &error);
    ASSERT_FALSE(out.isEmpty()) << error.toStdString();
    EXPECT_EQ(archiveMember(out, "xl/worksheets/sheet2.xml"),
              "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
              "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t xml:space=\"preserve\">a"
              "</x:t></x:is></x:c></x:row><x:row r=\"2\"><x:c r=\"B2\"><x:v>1000</x:v></x:c></x:row>"
              "</x:sheetData></x:worksheet>");
}

TEST(XlsxTemplate, BrokenWorkbooksAreRefusedWithAReason) {
    struct Case {
        const char* what;
        QString part;
        QByteArray bytes;   // empty: the part is taken out
    };
    const Case cases[] = {
        {"no package relationships", "_rels/.rels", {}},
        {"no workbook relationships", "xl/_rels/workbook.xml.rels", {}},
        {"a document type", "xl/workbook.xml", "<!DOCTYPE w [<!ENTITY e \"x\">]><workbook/>"},
        {"no sheets", "xl/workbook.xml", "<workbook><sheets/></workbook>"},
        {"rows out of order", "xl/worksheets/sheet1.xml",
         "<worksheet><sheetData><row r=\"4\"/><row r=\"2\"/></sheetData></worksheet>"},
        {"a cut sheet", "xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\">"},
        {"a bad reference", "xl/worksheets/sheet1.xml",
         "<worksheet><sheetData><row r=\"1\"><c r=\"1A\"/></row></sheetData></worksheet>"},
        {"no sheet data", "xl/worksheets/sheet1.xml", "<worksheet/>"},
        {"a sheet that is missing", "xl/worksheets/sheet1.xml", {}},
    };
    desk::SheetCells cells;
    cells[{1, 1}] = typedCellValue("1");
    for (const Case& c : cases) {
        testing_desk::Parts parts = testing_desk::templateParts();
        if (c.bytes.isEmpty()) {
            parts.erase(c.part);
        } else {
            parts[c.part] = c.bytes;
        }
        QString error;
        EXPECT_TRUE(filled(parts, {cells}, &error).isEmpty()) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
    desk::XlsxTemplate form;
    QString error;
    EXPECT_FALSE(form.load("not a workbook", &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(XlsxTemplate, MangledSheetsGiveAnErrorOrTheirCellsNeverACrash) {
    const QByteArray sheet = testing_desk::templateParts()["xl/worksheets/sheet1.xml"];
    desk::SheetCells cells;
    cells[{1, 2}] = typedCellValue("1,234.50");
    cells[{3, 5}] = typedCellValue("x");
    cells[{6, 1}] = typedCellValue("y");
    desk::StyleChooser keep = [](int style, const QString&) { return style; };
    const char pieces[] = "<>/=\"' rcvf";
    uint32_t seed = 12345;
    auto random = [&seed](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    for (int round = 0; round < 3000; round++) {
        QByteArray mangled = sheet;
        for (uint32_t n = 1 + random(4); n > 0 && !mangled.isEmpty(); n--) {
            auto at = static_cast<qsizetype>(random(static_cast<uint32_t>(mangled.size())));
            switch (random(3)) {
            case 0: mangled[at] = pieces[random(sizeof pieces - 1)]; break;
            case 1: mangled.remove(at, 1 + random(20)); break;
            default: mangled.truncate(at); break;
            }
        }
        QByteArray patched;
        bool formula = false;
        QString error;
        if (desk::patchSheetXml(mangled, cells, keep, patched, formula, &error)) {
            EXPECT_TRUE(patched.contains("<c r=\"A6\"")) << round;
        } else {
            EXPECT_FALSE(error.isEmpty()) << round;
        }
    }
}
