// A receipt page as a list of drawing operations in millimetres, kept so that the same page
// can be shown at any zoom, printed on any printer, and read back exactly by tests.
//
// A text is placed by its top left corner. A right-aligned text ends 5 mm before the page
// width that was in force when it was drawn: x = width - w - 5, where w is its width in
// whole millimetres (cut, not rounded) as the device that draws it measures it; its place
// is therefore only known on a device (or with a given measure).
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <vector>

class QPainter;
class QPrinter;
class QWidget;

struct ReceiptOp {
    enum Kind { Text, Line, Picture };
    Kind kind = Text;
    double x = 0;              // top left (a right-aligned text's x comes from its width)
    double y = 0;
    double x2 = 0;             // a line's other end
    double y2 = 0;
    QString text;
    QFont font;                // with the stored face; drawing puts installed faces in
    QColor colour;
    bool rightAligned = false;
    double pageWidth = 0;      // the page width a right-aligned text ends against
    QImage picture;
    double width = 0;          // a picture's size on the page
    double height = 0;
};

class ReceiptPage {
  public:
    // The width of a text in millimetres in a font.
    using Measure = std::function<double(const QFont& font, const QString& text)>;

    // The paper size in millimetres.
    QSizeF size() const { return paper; }
    void setSize(QSizeF millimetres) { paper = millimetres; }

    // Takes every operation away; the size stays.
    void clear() { items.clear(); }
    bool isEmpty() const { return items.empty(); }
    void add(ReceiptOp op) { items.push_back(std::move(op)); }
    const std::vector<ReceiptOp>& ops() const { return items; }

    // Where a text operation's top left corner goes, its width measured by `measure`.
    static QPointF textPosition(const ReceiptOp& op, const Measure& measure);

    // Draws the page with its top left corner at the painter's origin, at `dotsPerInch`
    // device pixels an inch of paper; texts are measured on the painter's device.
    void paint(QPainter& painter, double dotsPerInch) const;

  private:
    QSizeF paper;
    std::vector<ReceiptOp> items;
};

// Prints the page on the printer whose index in the system's printer list is given (-1:
// the system's default printer), on paper of the page's size without margins. Problems
// are told to the user over `owner` and give false; nothing is thrown.
bool printReceiptPage(const ReceiptPage& page, int printerIndex, QWidget* owner);
