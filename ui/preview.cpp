/*
 * Draws the current page of its PrintDocument on a grey viewport, scaled from paper units to
 * screen pixels by the zoom, with scroll ranges covering the sheet plus a margin. Zoom and page
 * setters clamp their input, refresh the ranges where the size may change, and repaint.
 */
#include "ui/preview.h"

#include "ui/platform.h"

#include <QPainter>
#include <QScrollBar>

namespace ui {

namespace {

constexpr int deskMargin = 12;
constexpr int minimumZoom = 1;
constexpr int maximumZoom = 1000;

}  // namespace

PrintPreview::PrintPreview(QWidget* parent) : QAbstractScrollArea(parent) {
    viewport()->setAutoFillBackground(false);
    updateScrollBars();
}

void PrintPreview::clear() {
    doc.clear();
    page = 1;
    updateScrollBars();
    viewport()->update();
}

void PrintPreview::setZoom(int zoom) {
    percent = qBound(minimumZoom, zoom, maximumZoom);
    updateScrollBars();
    viewport()->update();
}

void PrintPreview::setCurrentPage(int number) {
    page = qBound(1, number, doc.pageCount());
    viewport()->update();
}

double PrintPreview::scale() const {
    // At 100% on a 96 dpi screen one inch of paper becomes 96 pixels; at 200%, 192.
    return percent / 100.0 * logicalDpiX() / paperUnitsPerInch;
}

QSize PrintPreview::sheetSize() const { return (doc.pageSize() * scale()).toSize(); }

void PrintPreview::updateScrollBars() {
    QSize sheet = sheetSize() + QSize(2 * deskMargin, 2 * deskMargin);
    QSize view = viewport()->size();
    // Example: a 800-pixel sheet plus 24 of margin in a 600-pixel view scrolls from 0 to 224; a
    // sheet that fits gets range 0.
    horizontalScrollBar()->setRange(0, qMax(0, sheet.width() - view.width()));
    horizontalScrollBar()->setPageStep(view.width());
    verticalScrollBar()->setRange(0, qMax(0, sheet.height() - view.height()));
    verticalScrollBar()->setPageStep(view.height());
}

void PrintPreview::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

// paintEvent reads the scroll values itself, so a repaint is all a scroll needs.
void PrintPreview::scrollContentsBy(int, int) { viewport()->update(); }

void PrintPreview::paintEvent(QPaintEvent*) {
    // The document may have been drawn on or turned since the last paint.
    updateScrollBars();
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), QColor(0x80, 0x80, 0x80));
    QSize sheet = sheetSize();
    // Centred across when the sheet fits, else held at the margin and moved by the scroll bar;
    // vertically it always starts at the top margin.
    int left = qMax(deskMargin, (viewport()->width() - sheet.width()) / 2) -
               horizontalScrollBar()->value();
    int top = deskMargin - verticalScrollBar()->value();
    QRect paper(QPoint(left, top), sheet);
    // The shadow goes first so the paper covers all of it but a 3-pixel edge.
    painter.fillRect(paper.translated(3, 3), QColor(0x40, 0x40, 0x40));
    painter.fillRect(paper, Qt::white);

    painter.save();
    painter.setClipRect(paper);
    painter.translate(left, top);
    painter.scale(scale(), scale());
    // Drawn in paper units within the clipped sheet; page - 1 because render takes a 0-based
    // index, and the time comes from the platform so tests can fix it.
    doc.render(painter, page - 1, platform().now());
    painter.restore();
}

}  // namespace ui
