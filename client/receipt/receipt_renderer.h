// Draws receipts from a layout onto a receipt page: the header (logo, names, address,
// title), the foot with its end mark, the body of one exchange, and the sample that the
// layout window shows. Coordinates are millimetres; the canvas keeps one current font, and
// each size or style change lasts until the next one.
#pragma once

#include "client/receipt/receipt_page.h"
#include "records/receipt_layout.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

// The texts of one exchange as the caller made them; an empty text leaves its line out.
struct ReceiptBody {
    QString date;
    QString number;
    QString rate;
    QString fromName;     // the currency bought from the customer
    QString toName;       // the currency paid out
    QString fromAmount;
    QString toAmount;
    QString rate2;        // the inverse rate
    QString customer;
};

class ReceiptRenderer {
  public:
    enum Mode { headerAndFoot = 0, headerOnly = 1, footOnly = 2 };

    explicit ReceiptRenderer(ReceiptPage& page) : page(page) {}

    // Mode 0 or 1 sets the paper size, empties the page and draws the header; mode 0 or 2
    // draws the foot, which in mode 2 moves to currentY (the layout's foot top with it).
    void renderHeaderFoot(ReceiptLayout& layout, const QImage& picture, Mode mode);
    // One exchange at the table's position; the header and foot first when not drawn yet.
    void renderReceiptBody(ReceiptLayout& layout, const QImage& picture, const ReceiptBody& body);
    // The whole page with fixed sample figures.
    void renderSample(ReceiptLayout& layout, const QImage& picture);

    bool headerDrawn = false;
    int currentY = 0;           // mm: how far the last drawing step reached

  private:
    void useFont(const ReceiptBlock& block);
    // A text in the current font and colour.
    ReceiptOp textOp(double y, const QString& text) const;
    void text(double x, double y, const QString& text);
    void rightText(double y, const QString& text);
    void rule(double x, double y);
    // Lines of a multi-line block, 3 mm apart in an 8-point font and 4 mm otherwise.
    int drawLines(const ReceiptBlock& block, const std::string& text);

    ReceiptPage& page;
    QFont font;
    QColor colour;
    double width = 0;           // the paper width in force
};
