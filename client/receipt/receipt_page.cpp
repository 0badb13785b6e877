/*
 * Draws a ReceiptPage's millimetre operations on any QPainter, scaled to the device's dots per
 * inch, and prints a page on a chosen system printer. textPosition is the one place a
 * right-aligned text gets its x. paint gives it a measure taken on the painting device, so the
 * preview and the printer each place such texts by their own metrics.
 */
#include "client/receipt/receipt_page.h"

#include "client/receipt/receipt_font.h"
#include "ui/dialogs.h"
#include "ui/platform.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>

#include <cmath>

namespace {

constexpr double mmPerInch = 25.4;
constexpr double rightMargin = 5;
// A rule is as thick as one pixel of a 96-dpi screen.
constexpr double ruleWidth = mmPerInch / 96;

// `font` ready to draw on the painter's device at `dotsPerInch`: the device turns points
// into pixels at its own resolution, which differs from the page's when zoomed.
QFont deviceFont(const QFont& font, const QPainter& painter, double dotsPerInch) {
    QFont out = drawingFont(font);
    double deviceDpi = painter.device()->logicalDpiY();
    // The device turns points into pixels at its own logical dpi, so the size is rescaled: at 50%
    // zoom (48 dpi) on a 96-dpi screen, a 12-point font is set to 6 points.
    if (deviceDpi > 0 && out.pointSizeF() > 0) {
        out.setPointSizeF(out.pointSizeF() * dotsPerInch / deviceDpi);
    }
    return out;
}

}  // namespace

QPointF ReceiptPage::textPosition(const ReceiptOp& op, const Measure& measure) {
    if (!op.rightAligned) return QPointF(op.x, op.y);
    // For example, a text 23.7 mm wide on an 80 mm page counts as 23 mm and starts at x = 80 - 23
    // - 5 = 52.
    double w = std::trunc(measure(op.font, op.text));
    return QPointF(op.pageWidth - w - rightMargin, op.y);
}

void ReceiptPage::paint(QPainter& painter, double dotsPerInch) const {
    const double scale = dotsPerInch / mmPerInch;   // device pixels a millimetre
    painter.save();
    for (const ReceiptOp& op : items) {
        switch (op.kind) {
        case ReceiptOp::Text: {
            QFont font = deviceFont(op.font, painter, dotsPerInch);
            QFontMetricsF metrics(font, painter.device());
            Measure measure = [&](const QFont&, const QString& text) {
                return metrics.horizontalAdvance(text) / scale;
            };
            QPointF at = textPosition(op, measure) * scale;
            painter.setFont(font);
            painter.setPen(op.colour);
            // drawText takes a baseline, so the ascent is added to put the operation's y at the
            // top of the text.
            painter.drawText(QPointF(at.x(), at.y() + metrics.ascent()), op.text);
            break;
        }
        case ReceiptOp::Line: {
            QPen pen(op.colour);
            // At 600 dpi a rule is about 6 px wide; the 1 px floor keeps it visible at small
            // zooms.
            pen.setWidthF(std::max(1.0, ruleWidth * scale));
            painter.setPen(pen);
            painter.drawLine(QPointF(op.x, op.y) * scale, QPointF(op.x2, op.y2) * scale);
            break;
        }
        case ReceiptOp::Picture:
            painter.drawImage(QRectF(op.x * scale, op.y * scale, op.width * scale, op.height * scale),
                              op.picture);
            break;
        }
    }
    painter.restore();
}

bool printReceiptPage(const ReceiptPage& page, int printerIndex, QWidget* owner) {
    ui::Platform& platform = ui::platform();
    QString name;
    if (printerIndex == -1) {
        name = platform.defaultPrinterName();
    } else {
        QStringList names = platform.printerNames();
        // Any index other than -1 that lies outside the printer list is refused with a message.
        if (printerIndex < 0 || printerIndex >= names.size()) {
            ui::messageBox(QStringLiteral("收据打印机不存在."), owner);
            return false;
        }
        name = names[printerIndex];
    }
    std::unique_ptr<QPrinter> printer = platform.printer(name);
    printer->setFullPage(true);
    QPageSize paper(page.size(), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
    printer->setPageLayout(QPageLayout(paper, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                       QPageLayout::Millimeter));
    QPainter painter;
    // A paper size that QPageSize rejects stops the print with the same message as a failed begin.
    if (!paper.isValid() || !painter.begin(printer.get())) {
        ui::messageBox(QStringLiteral("无法列印收据."), owner);
        return false;
    }
    page.paint(painter, printer->resolution());
    // The result is whether the painter finished the print job.
    return painter.end();
}
