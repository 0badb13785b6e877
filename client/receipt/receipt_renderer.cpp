/*
 * Turns a ReceiptLayout and receipt figures into ReceiptOps on the shared page. useFont loads a
 * block's stored font and colour as the current font. text, rightText and rule record operations
 * with the current font, so any font change carries over to every later text until the next
 * useFont. renderHeaderFoot clears the page, draws the picture and header blocks and leaves
 * currentY at the title's top. The body methods draw the table, and a foot-only call draws the
 * foot at currentY.
 */
#include "client/receipt/receipt_renderer.h"

#include "client/receipt/receipt_font.h"

namespace {

// One pixel of a 96-dpi screen is about 0.2646 mm.
constexpr double mmPerPixel = 25.4 / 96;
// The logo is drawn at half its size on a 96-dpi screen.
constexpr double pictureScale = 0.5;
// The inverse rate stands under the rate's figure.
const QString inverseRateIndent(13, QLatin1Char(' '));

}  // namespace

void ReceiptRenderer::useFont(const ReceiptBlock& block) {
    font = qFontOf(block.font);
    colour = colourOf(block.color);
}

ReceiptOp ReceiptRenderer::textOp(double y, const QString& s) const {
    ReceiptOp op;
    op.kind = ReceiptOp::Text;
    op.y = y;
    op.text = s;
    op.font = font;
    op.colour = colour;
    return op;
}

void ReceiptRenderer::text(double x, double y, const QString& s) {
    ReceiptOp op = textOp(y, s);
    op.x = x;
    page.add(std::move(op));
}

// Its x is unknown here: the page width is recorded, and paint places the text against it by
// measuring on the device.
void ReceiptRenderer::rightText(double y, const QString& s) {
    ReceiptOp op = textOp(y, s);
    op.rightAligned = true;
    op.pageWidth = width;
    page.add(std::move(op));
}

void ReceiptRenderer::rule(double x, double y) {
    ReceiptOp op;
    op.kind = ReceiptOp::Line;
    op.x = x;
    op.y = y;
    op.x2 = width;
    op.y2 = y;
    op.colour = QColor(Qt::black);
    page.add(std::move(op));
}

int ReceiptRenderer::drawLines(const ReceiptBlock& block, const std::string& lines) {
    useFont(block);
    // Lines are 3 mm apart in an 8-point font and 4 mm apart in any other, so three lines at 4 mm
    // return 12, the height the block takes.
    const int step = block.font.pointSize() == 8 ? 3 : 4;
    int i = 0;
    for (const std::string& line : textLines(lines)) {
        text(block.left, block.top + i * step, QString::fromStdString(line));
        i++;
    }
    return i * step;
}

void ReceiptRenderer::renderHeaderFoot(ReceiptLayout& layout, const QImage& picture, Mode mode) {
    headerDrawn = true;
    width = layout.pageWidth;
    if (mode == headerAndFoot || mode == headerOnly) {
        page.setSize(QSizeF(layout.pageWidth, layout.pageHeight));
        page.clear();
        if (!picture.isNull()) {
            ReceiptOp op;
            op.kind = ReceiptOp::Picture;
            op.x = layout.imageLeft;
            op.y = layout.imageTop;
            op.picture = picture;
            // For example, a 200 × 100 px logo becomes about 26.5 × 13.2 mm.
            op.width = picture.width() * mmPerPixel * pictureScale;
            op.height = picture.height() * mmPerPixel * pictureScale;
            page.add(std::move(op));
        }
        const std::pair<ReceiptBlockId, const std::string*> names[] = {
            {blockChinese, &layout.chinese}, {blockEnglish, &layout.english}};
        for (const auto& [id, name] : names) {
            const ReceiptBlock& b = layout.block(id);
            // A block whose top is zero or less is not drawn.
            if (b.top <= 0) continue;
            useFont(b);
            text(b.left, b.top, QString::fromStdString(*name));
        }
        if (layout.block(blockAddress).top > 0) drawLines(layout.block(blockAddress), layout.address);
        const ReceiptBlock& title = layout.block(blockTitle);
        if (title.top > 0) {
            useFont(title);
            text(title.left, title.top, QString::fromStdString(layout.title));
        }
        // currentY starts at the title's top whether or not the title was drawn.
        currentY = title.top;
    }
    ReceiptBlock& foot = layout.block(blockFoot);
    if ((mode == headerAndFoot || mode == footOnly) && foot.top > 0) {
        // In foot-only mode the layout's foot top is moved to currentY, which is why the layout is
        // taken by non-const reference. currentY then ends below the foot's last line.
        if (mode == footOnly) foot.top = static_cast<int16_t>(currentY);
        currentY = foot.top + drawLines(foot, layout.foot);
        // The underscore goes at the left edge, one millimetre below the end of the foot.
        text(0, currentY + 1, QStringLiteral("_"));
    }
}

void ReceiptRenderer::renderReceiptBody(ReceiptLayout& layout, const QImage& picture,
                                        const ReceiptBody& body) {
    // If no header has been drawn yet, the full header and foot are drawn first, and that also
    // clears the page.
    if (!headerDrawn) renderHeaderFoot(layout, picture, headerAndFoot);
    width = layout.pageWidth;
    const ReceiptBlock& table = layout.block(blockTable);
    const double x = table.left;
    int y = table.top;
    useFont(table);
    const std::pair<QString, const QString*> heads[] = {{QStringLiteral("日期: "), &body.date},
                                                        {QStringLiteral("编号: "), &body.number},
                                                        {QStringLiteral("客户: "), &body.customer}};
    for (const auto& [label, value] : heads) {
        // Empty fields are skipped and leave no gap; each one shown moves y down 5 mm.
        if (value->isEmpty()) continue;
        text(x, y, label + *value);
        y += 5;
    }
    if (!body.rate.isEmpty()) {
        y += 3;
        font.setPointSize(16);
        text(x, y, QStringLiteral("Rate 对换率: ") + body.rate);
        if (!body.rate2.isEmpty()) {
            y += 5;
            text(x, y, inverseRateIndent + body.rate2);
        }
    }
    if (!body.fromName.isEmpty()) {
        y += 7;
        font.setPointSize(12);
        font.setBold(true);
        text(x, y, QStringLiteral("Buy 买入"));
        y += 6;
        text(x, y, body.fromName);
        rightText(y, body.fromAmount);
        // With no target currency, the to-amount goes under the from-amount, underlined, with a
        // rule 5 mm below it.
        if (body.toName.isEmpty()) {
            font.setUnderline(true);
            y += 5;
            rightText(y, body.toAmount);
            rule(x, y + 5);
        }
    }
    if (!body.toName.isEmpty()) {
        // Without a from part, the rule sits 5 mm below the last header line, before the target
        // part.
        if (body.fromName.isEmpty()) rule(x, y + 5);
        font.setPointSize(12);
        y += 12;
        text(x, y, QStringLiteral("To 对换"));
        font.setPointSize(16);
        y += 6;
        text(x, y, body.toName);
        font.setBold(true);
        font.setUnderline(true);
        font.setPointSize(18);
        rightText(y, body.toAmount);
    }
    // currentY ends at the top of the last line drawn, not below it.
    currentY = y;
}

void ReceiptRenderer::renderSample(ReceiptLayout& layout, const QImage& picture) {
    renderHeaderFoot(layout, picture, headerAndFoot);
    const ReceiptBlock& table = layout.block(blockTable);
    const double x = table.left;
    int y = table.top;
    useFont(table);
    text(x, y, QStringLiteral("日期: 20/12/2002  15:34"));
    y += 5;
    text(x, y, QStringLiteral("编号: 110500003"));
    y += 8;
    font.setPointSize(16);
    text(x, y, QStringLiteral("Rate 对换率: 1.034"));
    font.setPointSize(12);
    y += 12;
    font.setBold(true);
    text(x, y, QStringLiteral("Buy 买入"));
    font.setPointSize(16);
    y += 6;
    font.setBold(true);
    text(x, y, QStringLiteral("HKD 港元"));
    rightText(y, QStringLiteral("1,500"));
    font.setPointSize(12);
    y += 12;
    text(x, y, QStringLiteral("To 对换"));
    font.setPointSize(16);
    y += 6;
    text(x, y, QStringLiteral("RMB 人民币"));
    font.setBold(true);
    font.setUnderline(true);
    font.setPointSize(18);
    rightText(y, QStringLiteral("1,551"));
}
