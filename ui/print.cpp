/*
 * Records drawing calls as per-page lists of operations in paper units, then replays them on any
 * painter for a preview or a printer. Each draw call appends an operation to the drawing page that
 * copies the canvas font, text colour, pen and brush in force at that moment, so changing them
 * later leaves earlier operations as they were. render replays one page and adds the footer, with
 * its fields filled in; print sets the printer to a margin-free A4 sheet, scales paper units to
 * the printer's resolution and renders a 1-based range of pages.
 */
#include "ui/print.h"

#include "ui/platform.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>

namespace ui {

namespace {

constexpr double mmPerInch = 25.4;
constexpr double footerBandMm = 5;
constexpr double footerPointSize = 9;

// Large enough for any text placed by its top left corner.
constexpr double unboundedExtent = 100000;

}  // namespace

// For example, 25.4 mm gives 96 units and the 5 mm footer band gives about 18.9.
double mmToUnits(double mm) { return mm * paperUnitsPerInch / mmPerInch; }

QFont paperFont(const QFont& font) {
    // A font sized in pixels is taken as already sized in paper units; otherwise its point size is
    // converted, or 9 points when it has no positive point size.
    if (font.pixelSize() > 0) return font;
    return paperFont(font, font.pointSizeF() > 0 ? font.pointSizeF() : 9);
}

QFont paperFont(const QFont& font, double pointSize) {
    QFont sized(font);
    // A point is 1/72 inch, so 9 pt gives 9 * 96 / 72 = 12 units; the result is at least 1 pixel.
    sized.setPixelSize(qMax(1, qRound(pointSize * paperUnitsPerInch / 72.0)));
    return sized;
}

PrintDocument::PrintDocument() : font(paperFont(QFont())) { clear(); }

void PrintDocument::clear() {
    pages.assign(1, PrintPage());
    current = 0;
}

QSizeF PrintDocument::pageSize() const {
    // A4 is 210 x 297 mm, which is about 793.7 x 1122.5 units; landscape swaps the two.
    QSizeF mm = QPageSize(QPageSize::A4).size(QPageSize::Millimeter);
    QSizeF units(mmToUnits(mm.width()), mmToUnits(mm.height()));
    return landscape ? units.transposed() : units;
}

void PrintDocument::newPage() {
    current++;
    // Adds a page only when the drawing page has moved past the last one, so current stays a valid
    // index.
    if (current >= pageCount()) pages.emplace_back();
}

PrintOp& PrintDocument::add(PrintOp::Kind kind) {
    // The reference points into the page's vector and can dangle after the next add on that page,
    // so callers set its fields at once.
    PrintOp& op = pages[current].ops.emplace_back();
    op.kind = kind;
    op.font = font;
    op.colour = textColour;
    op.pen = pen;
    op.brush = brush;
    return op;
}

void PrintDocument::drawText(const QPointF& topLeft, const QString& text) {
    // A huge box with no clipping, so text placed by its corner is never cut.
    drawText(QRectF(topLeft, QSizeF(unboundedExtent, unboundedExtent)), text,
             Qt::AlignLeft | Qt::AlignTop, false);
}

void PrintDocument::drawText(const QRectF& box, const QString& text, int alignment, bool clip) {
    PrintOp& op = add(PrintOp::Kind::Text);
    op.box = box;
    op.text = text;
    op.alignment = alignment;
    op.clip = clip;
}

void PrintDocument::drawLine(const QPointF& from, const QPointF& to) {
    add(PrintOp::Kind::Line).line = QLineF(from, to);
}

void PrintDocument::drawRectangle(const QRectF& box) { add(PrintOp::Kind::Rectangle).box = box; }

void PrintDocument::drawEllipse(const QRectF& box) { add(PrintOp::Kind::Ellipse).box = box; }

void PrintDocument::drawPicture(const QRectF& box, const QImage& picture) {
    PrintOp& op = add(PrintOp::Kind::Picture);
    op.box = box;
    op.picture = picture;
}

// Measures with the paper-sized font, so the widths match what render draws.
double PrintDocument::textWidth(const QString& text) const {
    return QFontMetricsF(paperFont(font)).horizontalAdvance(text);
}

double PrintDocument::lineHeight() const { return QFontMetricsF(paperFont(font)).height(); }

QString PrintDocument::footerText(int page, const QDateTime& printed) const {
    QString text = footer;
    text.replace("{NUMPAGES}", QString::number(pageCount()));
    // The page index is 0-based and printed 1-based: index 0 shows "1".
    text.replace("{PAGE}", QString::number(page + 1));
    text.replace("{DATE}", printed.toString("dd/MM/yyyy"));
    text.replace("{TIME}", printed.toString("HH:mm:ss"));
    return text;
}

void PrintDocument::render(QPainter& painter, int index, const QDateTime& printed) const {
    // An index outside the document draws nothing.
    if (index < 0 || index >= pageCount()) return;
    // Saved and restored so that pen, brush and font changes do not leak to the caller.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const PrintOp& op : pages[index].ops) {
        painter.setPen(op.pen);
        painter.setBrush(op.brush);
        switch (op.kind) {
        case PrintOp::Kind::Text: {
            painter.setFont(paperFont(op.font));
            // Text takes its colour from the pen, so the op's pen is replaced here by its text
            // colour.
            painter.setPen(op.colour);
            // Qt clips text drawn in a rectangle unless TextDontClip is given, so that flag is
            // added whenever clipping was not asked for.
            int flags = op.alignment | (op.clip ? 0 : int(Qt::TextDontClip));
            painter.drawText(op.box, flags, op.text);
            break;
        }
        case PrintOp::Kind::Line:
            painter.drawLine(op.line);
            break;
        case PrintOp::Kind::Rectangle:
            painter.drawRect(op.box);
            break;
        case PrintOp::Kind::Ellipse:
            painter.drawEllipse(op.box);
            break;
        case PrintOp::Kind::Picture:
            painter.drawImage(op.box, op.picture);
            break;
        }
    }
    if (!footer.isEmpty()) {
        QSizeF size = pageSize();
        double bottom = size.height() - mmToUnits(marginsMm.bottom());
        // A 5 mm band just above the bottom margin, as wide as the sheet: upright with a 5 mm
        // margin, its bottom is about 1103.6 units.
        QRectF band(0, bottom - mmToUnits(footerBandMm), size.width(), mmToUnits(footerBandMm));
        painter.setFont(paperFont(QFont(), footerPointSize));
        painter.setPen(footerColour);
        painter.drawText(band, Qt::AlignCenter | Qt::TextDontClip, footerText(index, printed));
    }
    painter.restore();
}

bool PrintDocument::print(QPrinter& printer, int first, int last, QString* error) const {
    first = qMax(first, 1);
    last = qMin(last, pageCount());
    // An empty range returns true without touching the printer.
    if (first > last) return true;

    // Full page with zero margins puts the painter's origin at the sheet's top left corner, where
    // paper units are counted from.
    printer.setFullPage(true);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4),
                                      landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                                      QMarginsF(0, 0, 0, 0)));
    QPainter painter;
    if (!painter.begin(&printer)) {
        if (error != nullptr) *error = QStringLiteral("列印机不能使用.");
        return false;
    }
    // For example, a 600-dpi printer gives a scale of 6.25 device dots per paper unit.
    double scale = printer.resolution() / paperUnitsPerInch;
    // One time for the whole run, so every footer shows the same date and time.
    QDateTime printed = platform().now();
    for (int p = first; p <= last; p++) {
        // A new sheet goes between pages, never before the first.
        if (p > first) printer.newPage();
        painter.save();
        painter.scale(scale, scale);
        // p is 1-based; render takes a 0-based index.
        render(painter, p - 1, printed);
        painter.restore();
    }
    bool ok = painter.end();
    if (!ok && error != nullptr) *error = QStringLiteral("列印失败.");
    return ok;
}

}  // namespace ui
