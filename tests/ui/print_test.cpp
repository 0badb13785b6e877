/*
 * Tests printing through ui::PrintDocument, ui::GridPrinter and ui::PrintPreview. A document is a
 * list of pages of recorded drawing operations. A test either inspects these directly through
 * textsOn, or prints them to a PdfCapture and reads the file back with pdftotext, skipping that
 * check when the tool is missing. A fixed clock makes the footer dates repeatable. GridPrinterTest
 * builds a 101-row, 4-column grid with one zero-width column to check page breaks, header
 * repetition and hidden columns.
 */
#include "ui/grid.h"
#include "ui/platform.h"
#include "ui/preview.h"
#include "ui/print.h"
#include "ui/printgrid.h"

#include <QPrinter>
#include <QTemporaryDir>

#include "support/pdftext.h"
#include "support/print.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Overrides now(), so printing under this capture fills {DATE} and {TIME} from one fixed moment,
// which the PDF checks below expect.
class FixedClockCapture : public ui::PdfCapture {
  public:
    using PdfCapture::PdfCapture;
    QDateTime now() override { return QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30)); }
};

// The texts drawn on one page, with the top of their boxes.
std::vector<std::pair<QString, double>> textsOn(const ui::PrintDocument& doc, int page) {
    std::vector<std::pair<QString, double>> texts;
    // Keeps only the Text operations of a 0-based page, in drawing order, so index 0 is the first
    // text drawn.
    for (const ui::PrintOp& op : doc.page(page).ops) {
        if (op.kind == ui::PrintOp::Kind::Text) texts.emplace_back(op.text, op.box.top());
    }
    return texts;
}

}  // namespace

TEST(PrintDocument, PrintsTheAskedRangeWithFilledFooters) {
    QTemporaryDir dir;
    FixedClockCapture capture(dir.path(), {"報表"});
    ui::PlatformOverride use(capture);

    ui::PrintDocument doc;
    // {NUMPAGES} becomes the page total, {PAGE} the 1-based page number, and {DATE} and {TIME} the
    // time passed in.
    doc.footer = "总 {NUMPAGES} 页   第 {PAGE} 页   列印日期: {DATE} {TIME}";
    for (int p = 1; p <= 3; p++) {
        if (p > 1) doc.newPage();
        doc.drawText(QPointF(50, 50), QString("page-%1").arg(p));
    }
    ASSERT_EQ(doc.pageCount(), 3);
    // footerText takes a 0-based index but shows it 1-based: index 1 gives page 2 of 3. The date
    // comes out day first.
    EXPECT_EQ(doc.footerText(1, capture.now()), "总 3 页   第 2 页   列印日期: 05/03/2024 10:20:30");

    struct Case {
        int first, last;
        QStringList pages;
    };
    // first and last are 1-based and inclusive. An out-of-range pair such as 0..99 still prints
    // the three pages that exist.
    const Case cases[] = {{2, 3, {"page-2", "page-3"}},
                          {0, 99, {"page-1", "page-2", "page-3"}},
                          {3, 3, {"page-3"}}};
    for (const Case& c : cases) {
        auto printer = capture.printer("報表");
        ASSERT_TRUE(doc.print(*printer, c.first, c.last));
        // Destroying the printer completes the PDF file before it is read back.
        printer.reset();
        if (!testing_ui::havePdfText()) continue;
        QStringList texts = testing_ui::pdfPageTexts(capture.documents().back().path);
        ASSERT_EQ(texts.size(), c.pages.size()) << c.first << ".." << c.last;
        for (int i = 0; i < texts.size(); i++) {
            // mid(5) drops the "page-" prefix, leaving the number that page's footer should show.
            int number = c.pages[i].mid(5).toInt();
            EXPECT_TRUE(texts[i].contains(c.pages[i])) << texts[i].toStdString();
            EXPECT_TRUE(texts[i].contains(QString("第 %1 页").arg(number))) << texts[i].toStdString();
            EXPECT_TRUE(texts[i].contains("05/03/2024 10:20:30"));
        }
    }
}

TEST(PrintDocument, PageSizeTurnsWithTheOrientation) {
    ui::PrintDocument doc;
    QSizeF upright = doc.pageSize();
    EXPECT_NEAR(upright.width(), 793.7, 0.1);   // 210 mm at 96 per inch
    EXPECT_NEAR(upright.height(), 1122.5, 0.1);
    doc.setLandscape(true);
    // Landscape only swaps width and height.
    EXPECT_EQ(doc.pageSize(), upright.transposed());
    // 24 is 18 × 96 / 72, the same 96-per-inch scale as the page size above.
    EXPECT_EQ(ui::paperFont(QFont(), 18).pixelSize(), 24);
}

class GridPrinterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        grid.setColCount(4);
        grid.setRowCount(101);
        grid.setRowTexts(0, {"oid", "name", "hidden", "amount"});
        for (int r = 1; r < grid.rowCount(); r++) {
            grid.setRowTexts(r, {QString::number(r), QString("n%1").arg(r), "secret",
                                 QString::number(r * 10)});
        }
        grid.setColWidth(0, 40);
        grid.setColWidth(1, 100);
        // Width 0 hides column 2, so its "secret" text must never be drawn.
        grid.setColWidth(2, 0);
        grid.setColWidth(3, 80);
    }
    ui::StringGrid grid;
    ui::PrintDocument doc;
};

TEST_F(GridPrinterTest, BreaksAboveTheCutOffRepeatsTheHeaderAndSkipsHiddenColumns) {
    ui::GridPrinter printer(doc);
    std::vector<int> newPages;
    // Called once for each page added after the first. Setting the top margin to 15 here makes the
    // repeated header on later pages start 15 mm down.
    printer.onNewPage = [&](int page) {
        newPages.push_back(page);
        QMarginsF m = doc.margins();
        m.setTop(15);
        doc.setMargins(m);
    };
    // 130 is the y of the header on the first page, as checked below. The return value is the
    // bottom of the last row drawn.
    double bottom = printer.print(grid, 50, 130);

    const double height = grid.defaultRowHeight();
    // No row may reach below the page height less 5 mm twice.
    const double limit = doc.pageSize().height() - ui::mmToUnits(5) - ui::mmToUnits(5);
    ASSERT_GE(doc.pageCount(), 3);
    EXPECT_EQ(newPages.size(), static_cast<size_t>(doc.pageCount() - 1));
    std::map<QString, int> seen;
    for (int p = 0; p < doc.pageCount(); p++) {
        auto texts = textsOn(doc, p);
        ASSERT_FALSE(texts.empty());
        // The header row starts every page: at the given y on the first, 15 mm down after.
        double top = p == 0 ? 130 : ui::mmToUnits(15);
        EXPECT_EQ(texts[0].first, "oid");
        EXPECT_DOUBLE_EQ(texts[0].second, top);
        // Index 2 is amount, not hidden: the zero-width column draws no text, so the header row
        // holds three texts.
        EXPECT_EQ(texts[2].first, "amount");
        for (const auto& [text, y] : texts) {
            EXPECT_NE(text, "secret");
            // The 0.001 allows for rounding in the row positions.
            EXPECT_LE(y + height, limit + 0.001) << text.toStdString() << " on page " << p + 1;
            seen[text]++;
        }
    }
    // The header appears once per page, and each data row exactly once, so no row is lost or
    // repeated at a break.
    EXPECT_EQ(seen["oid"], doc.pageCount());
    for (int r = 1; r < grid.rowCount(); r++) EXPECT_EQ(seen[QString("n%1").arg(r)], 1) << r;
    // The bottom returned is that of the last row, on the last page.
    EXPECT_DOUBLE_EQ(bottom, textsOn(doc, doc.pageCount() - 1).back().second + height);
}

TEST_F(GridPrinterTest, ARowTallerThanAPageCostsOnePage) {
    // A header and three data rows, each 2000 units high, taller than a page of about 1122 units.
    grid.setRowCount(4);
    grid.setDefaultRowHeight(2000);
    ui::GridPrinter printer(doc);
    printer.fixedRowPerPage = false;
    printer.print(grid, 50, 130);
    EXPECT_EQ(doc.pageCount(), 5);   // the first page is left empty: not even the header fits
}

TEST(PrintPreview, KeepsPageAndZoomInRange) {
    ui::PrintPreview preview;
    preview.document().newPage();
    preview.document().newPage();
    // Pages are 1-based and clamped: 7 becomes the last of three pages, and -1 becomes the first.
    preview.setCurrentPage(7);
    EXPECT_EQ(preview.currentPage(), 3);
    preview.previousPage();
    EXPECT_EQ(preview.currentPage(), 2);
    preview.setCurrentPage(-1);
    EXPECT_EQ(preview.currentPage(), 1);
    // A zoom of 0 is raised to at least 1.
    preview.setZoom(0);
    EXPECT_GE(preview.zoom(), 1);
    preview.resize(400, 300);
    preview.grab();   // paints a page without a display
    // clear leaves one empty page rather than none.
    preview.clear();
    EXPECT_EQ(preview.document().pageCount(), 1);
}
