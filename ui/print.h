// Pages of drawing operations. A printout is built once as data, so that the preview can show
// any page at any zoom, a printer can print any range of pages, and tests can read what was
// drawn where.
//
// Positions and sizes are paper units of 1/96 inch, counted from the top left corner of the
// sheet: a window's pixel positions print at the size they have on a 96-dpi screen. Margins
// are kept in millimetres. The paper is A4, upright or turned.
#pragma once

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QLineF>
#include <QMarginsF>
#include <QPen>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <vector>

class QPainter;
class QPrinter;

namespace ui {

constexpr double paperUnitsPerInch = 96.0;
double mmToUnits(double mm);

// The font as drawn on paper: its size fixed in paper units (a point is 96/72 of a unit),
// whatever the resolution of the device that draws it.
QFont paperFont(const QFont& font);
QFont paperFont(const QFont& font, double pointSize);

struct PrintOp {
    enum class Kind { Text, Line, Rectangle, Ellipse, Picture };
    Kind kind = Kind::Text;
    // Text: the box the text is aligned in; Rectangle, Ellipse, Picture: the bounds.
    QRectF box;
    QLineF line;
    QString text;
    int alignment = Qt::AlignLeft | Qt::AlignTop;
    bool clip = false;   // text cut at the box
    QFont font;
    QColor colour;       // of the text
    QPen pen;
    QBrush brush;
    QImage picture;
};

struct PrintPage {
    std::vector<PrintOp> ops;
};

class PrintDocument {
  public:
    PrintDocument();

    // One empty page to draw on; the margins and orientation stay.
    void clear();

    bool isLandscape() const { return landscape; }
    void setLandscape(bool on) { landscape = on; }
    // The sheet in paper units, turned when landscape.
    QSizeF pageSize() const;
    // In millimetres.
    const QMarginsF& margins() const { return marginsMm; }
    void setMargins(const QMarginsF& mm) { marginsMm = mm; }

    int pageCount() const { return static_cast<int>(pages.size()); }
    // 0-based.
    const PrintPage& page(int index) const { return pages.at(index); }
    // The page that drawing goes to (0-based).
    int drawingPage() const { return current; }
    // Moves drawing to the next page, adding it when there is none.
    void newPage();

    // The canvas: drawing uses the font, text colour, pen and brush in force.
    QFont font;
    QColor textColour = Qt::black;
    QPen pen{Qt::black};
    QBrush brush{Qt::NoBrush};

    // Text with its top left corner at `topLeft`.
    void drawText(const QPointF& topLeft, const QString& text);
    // Text placed in `box` by `alignment`; cut at the box when `clip`.
    void drawText(const QRectF& box, const QString& text, int alignment, bool clip);
    void drawLine(const QPointF& from, const QPointF& to);
    void drawRectangle(const QRectF& box);
    void drawEllipse(const QRectF& box);
    void drawPicture(const QRectF& box, const QImage& picture);
    // Measures with the canvas font, in paper units.
    double textWidth(const QString& text) const;
    double lineHeight() const;

    // The footer of every page; {NUMPAGES}, {PAGE}, {DATE} and {TIME} are filled in when a
    // page is drawn (date "dd/MM/yyyy", time "HH:mm:ss"). Empty: no footer.
    QString footer;
    QColor footerColour = Qt::gray;
    QString footerText(int page, const QDateTime& printed) const;

    // Draws page `index` (0-based) on a painter whose unit is the paper unit.
    void render(QPainter& painter, int index, const QDateTime& printed) const;
    // Prints pages first..last (1-based, inclusive, within the document) on `printer`.
    // False with the reason in `error` when the printer cannot be used.
    bool print(QPrinter& printer, int first, int last, QString* error = nullptr) const;

  private:
    PrintOp& add(PrintOp::Kind kind);

    std::vector<PrintPage> pages;
    int current = 0;
    bool landscape = false;
    QMarginsF marginsMm{5, 5, 5, 5};
};

}  // namespace ui
