/*
 * Turns receipt pages into lines of text that tests can compare. fixedWidth measures text by
 * length alone, so describe can resolve right-aligned positions through ReceiptPage::textPosition.
 * fullBody fills every text of one receipt.
 */
#include "receipt_ops.h"

namespace testing_desk {

double fixedWidth(const QFont& font, const QString& text) {
    // Example: "1,500" at 10 pt has 5 characters, so 5 × 10 / 4 = 12.5 mm.
    return text.size() * font.pointSize() / 4.0;
}

QStringList describe(const ReceiptPage& page) {
    QStringList lines;
    auto n = [](double v) { return QString::number(v); };
    for (const ReceiptOp& op : page.ops()) {
        switch (op.kind) {
        case ReceiptOp::Text: {
            // The text's width comes from fixedWidth, so a right-aligned text's x is resolved with
            // these fixed metrics.
            QPointF at = ReceiptPage::textPosition(op, fixedWidth);
            QString style = n(op.font.pointSize());
            if (op.font.bold()) style += 'b';
            if (op.font.underline()) style += 'u';
            lines << QStringLiteral("text %1,%2 %3 %4").arg(n(at.x()), n(at.y()), style, op.text);
            break;
        }
        case ReceiptOp::Line:
            lines << QStringLiteral("line %1,%2-%3,%4").arg(n(op.x), n(op.y), n(op.x2), n(op.y2));
            break;
        case ReceiptOp::Picture:
            lines << QStringLiteral("picture %1,%2 %3x%4")
                         .arg(n(op.x), n(op.y), n(op.width), n(op.height));
            break;
        }
    }
    return lines;
}

ReceiptBody fullBody() {
    ReceiptBody b;
    b.date = "20/12/2002 15:34:00";
    b.number = "110500003";
    b.rate = "7.85";
    b.fromName = "HKD 港元";
    b.toName = "RMB 人民币";
    b.fromAmount = "1,500";
    b.toAmount = "1,551";
    b.rate2 = "0.1274";
    b.customer = "A123 陈大文";
    return b;
}

}  // namespace testing_desk
