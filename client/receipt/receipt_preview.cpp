/*
 * Implements the preview's inner sheet, a widget sized to the page at the current zoom that paints
 * the page on white while the scroll area scrolls over it.
 */
#include "client/receipt/receipt_preview.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
constexpr double screenDpi = 96;
constexpr double mmPerInch = 25.4;
}  // namespace

class ReceiptPreview::Sheet : public QWidget {
  public:
    explicit Sheet(const ReceiptPreview& owner) : owner(owner) {}

    double dotsPerInch() const { return screenDpi * owner.zoom() / 100.0; }

    // For example, an 80 mm page at 50% is drawn at 48 dpi: 80 × 48 / 25.4 = 151.2, rounded up to
    // 152 px. Each side is at least 1 px.
    void fit() {
        QSizeF mm = owner.page.size();
        double scale = dotsPerInch() / mmPerInch;
        setFixedSize(std::max(1, static_cast<int>(std::ceil(mm.width() * scale))),
                     std::max(1, static_cast<int>(std::ceil(mm.height() * scale))));
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        owner.page.paint(painter, dotsPerInch());
    }

  private:
    const ReceiptPreview& owner;
};

ReceiptPreview::ReceiptPreview(const ReceiptPage& page, QWidget* parent)
    : QScrollArea(parent), page(page), sheet(new Sheet(*this)) {
    setBackgroundRole(QPalette::Dark);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    setWidget(sheet);
    sheet->fit();
}

void ReceiptPreview::setZoom(int zoom) {
    // Zoom is kept at 1% or more.
    percent = std::max(1, zoom);
    sheet->fit();
}

// The page is held by reference, so after it changes this resizes and repaints the sheet.
void ReceiptPreview::refresh() { sheet->fit(); }
