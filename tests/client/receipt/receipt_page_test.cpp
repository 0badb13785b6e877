/*
 * Prints receipt pages through printReceiptPage onto the test platform, which records each
 * document as a PDF along with the printer it went to. The PDFs are read back with the poppler
 * tools pdfinfo and pdftotext. The tests also check how a printer index is chosen, and where
 * right-aligned text lands both with a fixed measure and when painted on an image.
 */
#include "client/receipt/receipt_page.h"

#include "client/receipt/receipt_renderer.h"
#include "support/desk_platform.h"
#include "support/receipt_ops.h"
#include "ui/support/print.h"

#include <QPainter>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Runs a poppler tool on a PDF and returns what it printed.
QString poppler(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.start(tool, arguments);
    // Waits up to 30 seconds. On failure the test is marked failed and an empty string is
    // returned, so the caller's checks fail too.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        ADD_FAILURE() << tool.toStdString() << " failed (scripts/install-deps.sh installs poppler-utils)";
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The first page's size in millimetres.
QSizeF pageSizeOf(const QString& pdf) {
    QString info = poppler("pdfinfo", {pdf});
    auto match = QRegularExpression(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)").match(info);
    // If no page size is found, an empty size is returned, and the width and height checks then
    // fail.
    if (!match.hasMatch()) return QSizeF();
    // Points to millimetres: 226.77 points is 80 mm, so a whole 227 points reads as 80.08 mm,
    // within the 0.2 allowed.
    return QSizeF(match.captured(1).toDouble() * 25.4 / 72, match.captured(2).toDouble() * 25.4 / 72);
}

}  // namespace

TEST(ReceiptPrinting, PdfHasTheReceiptSizeAndItsTexts) {
    struct Case {
        const char* what;
        QSizeF paper;
    } cases[] = {{"a receipt of the layout's size", {80, 110}},
                 {"a joint receipt fitted shorter than it is wide", {106, 95}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_desk::DeskPlatform platform;
        ReceiptPage page;
        ReceiptRenderer renderer(page);
        ReceiptLayout layout = defaultReceiptLayout();
        renderer.renderReceiptBody(layout, QImage(), testing_desk::fullBody());
        // Set after rendering, so the paper size given here, not the layout's, is what gets
        // printed.
        page.setSize(c.paper);

        // Printer index 1; the platform records that printer's name with the document.
        ASSERT_TRUE(printReceiptPage(page, 1, nullptr));
        ASSERT_EQ(platform.documents().size(), 1u);
        EXPECT_EQ(platform.documents()[0].printer, "報表") << "the printer of the index given";
        QString pdf = platform.documents()[0].path;
        QSizeF size = pageSizeOf(pdf);
        // A PDF page is a whole number of points (0.35 mm) in each direction.
        EXPECT_NEAR(size.width(), c.paper.width(), 0.2);
        EXPECT_NEAR(size.height(), c.paper.height(), 0.2);
        QString text = poppler("pdftotext", {pdf, "-"});
        for (const char* want : {"Rate 对换率", "Buy 买入", "To 对换", "HKD 港元", "1,551", "外幣找換單"}) {
            EXPECT_TRUE(text.contains(QString::fromUtf8(want))) << want << " in:\n" << text.toStdString();
        }
        EXPECT_TRUE(platform.messages.isEmpty());
    }
}

TEST(ReceiptPrinting, PrinterChoice) {
    testing_desk::DeskPlatform platform;
    ReceiptPage page;
    page.setSize(QSizeF(80, 110));

    EXPECT_TRUE(printReceiptPage(page, -1, nullptr));
    ASSERT_EQ(platform.documents().size(), 1u);
    EXPECT_EQ(platform.documents()[0].printer, "收據") << "-1 is the system's default printer";

    for (int index : {2, -2}) {
        // Indexes past the list or below -1 fail, show the message and print nothing.
        EXPECT_FALSE(printReceiptPage(page, index, nullptr)) << index;
    }
    EXPECT_EQ(platform.documents().size(), 1u) << "nothing printed on a printer that is not there";
    EXPECT_EQ(platform.messages, QStringList({"收据打印机不存在.", "收据打印机不存在."}));
}

TEST(ReceiptPrinting, RightAlignedFiguresAreMeasuredOnTheDevice) {
    ReceiptOp op;
    op.rightAligned = true;
    op.pageWidth = 80;
    op.y = 66;
    op.text = "1,500";
    op.font = QFont("DejaVu Sans", 12);
    // The measure returns 14.99 mm, which is cut to 14, so x = 80 - 14 - 5 = 61.
    QPointF at = ReceiptPage::textPosition(op, [](const QFont&, const QString&) { return 14.99; });
    EXPECT_EQ(at, QPointF(61, 66)) << "the width is cut to whole millimetres";

    // On a real device the figure ends within a millimetre of 5 mm before the edge.
    QImage sheet(800, 1100, QImage::Format_RGB32);   // 10 pixels a millimetre
    sheet.setDotsPerMeterX(10000);
    sheet.setDotsPerMeterY(10000);
    sheet.fill(Qt::white);
    ReceiptPage page;
    page.setSize(QSizeF(80, 110));
    op.colour = Qt::black;
    page.add(op);
    QPainter painter(&sheet);
    // 254 dots an inch matches the 10000 dots a metre set on the sheet: ten pixels a millimetre.
    page.paint(painter, 254);
    painter.end();
    int rightmost = -1;
    for (int x = 0; x < sheet.width(); x++) {
        // Rows 600 to 800 cover 60 to 80 mm, around the text at y 66.
        for (int y = 600; y < 800; y++) {
            if (qGray(sheet.pixel(x, y)) < 128) rightmost = x;
        }
    }
    // The page edge less 5 mm is 75 mm, pixel 750, so the figure must end between 74 and 76 mm.
    EXPECT_GT(rightmost, 740);
    EXPECT_LE(rightmost, 760);
}
