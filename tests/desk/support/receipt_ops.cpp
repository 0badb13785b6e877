/*
 * Turns each drawing operation of a receipt page into one line of text, so tests can compare
 * printouts as strings. Text positions come from ReceiptPage::textPosition, given a width measure
 * that uses only the character count and point size.
 */
#include "receipt_ops.h"

namespace testing_desk {

double fixedWidth(const QFont& font, const QString& text) {
    // For example, "ab" at 12 points measures 2 * 12 / 4 = 6.
    return text.size() * font.pointSize() / 4.0;
}

QStringList describe(const ReceiptPage& page) {
    QStringList lines;
    auto n = [](double v) { return QString::number(v); };
    for (const ReceiptOp& op : page.ops()) {
        switch (op.kind) {
        case ReceiptOp::Text: {
            QPointF at = ReceiptPage::textPosition(op, fixedWidth);
            // The style is the point size followed by b for bold and u for underline, as in
            // "10bu".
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

}  // namespace testing_desk
