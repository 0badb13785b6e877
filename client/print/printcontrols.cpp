// The snapshot of a window's controls on paper: each kind of control drawn as it shows its
// value, at its place in the window.
#include "client/print/printpreview.h"

#include "ui/grid.h"
#include "ui/image.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTextEdit>
#include <QTextLayout>

namespace desk {

namespace {

// A label whose window-text colour is exactly this value prints nothing (see printControl); a
// colour differing in any channel still prints.
const QColor greyText(0x80, 0x80, 0x80);
// Colour of the 1-unit frame drawn round a framed panel, group box or plain frame before its
// children print.
const QColor silver(0xC0, 0xC0, 0xC0);
// The memo's text starts this far inside its frame.
constexpr int memoInset = 4;
// A memo line drawn lower than the page height minus this ends the page. Example: on a page 1100
// high the foot is 1020, so a line drawn at 1030 is followed by a new page.
constexpr int memoPageFoot = 80;
// Where the memo continues on the new page. The line height is added after the reset, so with a
// line height of 18 the next line goes at 68.
constexpr int memoPageTop = 50;

// What an edit shows: a password as one '*' for each character, never in clear.
QString shownText(const QLineEdit& edit) {
    // NoEcho shows nothing; the other hidden modes fall to default and give as many stars as there
    // are characters, so "abc" prints as "***".
    switch (edit.echoMode()) {
    case QLineEdit::Normal:
        return edit.text();
    case QLineEdit::NoEcho:
        return QString();
    default:
        return QString(edit.text().size(), '*');
    }
}

// The memo's lines as it shows them: wrapped at its width when it wraps.
QStringList memoLines(const QString& text, const QFont& font, double wrapWidth) {
    // Both "\r\n" and a lone '\r' become '\n' before the split, so each break makes one paragraph:
    // "a\r\nb\rc" gives three.
    QString plain = text;
    plain.replace("\r\n", "\n");
    plain.replace('\r', '\n');
    const QStringList paragraphs = plain.split('\n');
    // A width of 0 means the memo does not wrap, so each paragraph is one printed line however
    // long.
    if (wrapWidth <= 0) return paragraphs;
    QStringList lines;
    for (const QString& paragraph : paragraphs) {
        // An empty paragraph still takes one line, so blank lines in the memo keep their space on
        // paper.
        if (paragraph.isEmpty()) {
            lines.append(QString());
            continue;
        }
        // QTextLayout breaks the paragraph at the wrap width using the paper font; each line's
        // start and length cut its text out of the paragraph.
        QTextLayout layout(paragraph, font);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(wrapWidth);
            lines.append(paragraph.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
    }
    return lines;
}

// A plain container: a panel without a caption of its own.
bool isPlainContainer(const QWidget* control) {
    // The exact class name is compared, so subclasses of QWidget or QFrame (labels, grids, panels)
    // never count as plain containers here.
    const char* kind = control->metaObject()->className();
    return qstrcmp(kind, "QWidget") == 0 || qstrcmp(kind, "QFrame") == 0;
}

}  // namespace

// Only direct children are visited; deeper ones are reached when printControl finds a container.
// Top-level windows among the children are skipped. The preview is repainted once, after all of
// them.
void TPrintPreviewForm::printControls(QWidget* container, int x, int y) {
    if (container == nullptr) return;
    const QObjectList children = container->children();
    for (QObject* child : children) {
        auto* control = qobject_cast<QWidget*>(child);
        if (control != nullptr && !control->isWindow()) printControl(control, x, y);
    }
    GmPreview1->viewport()->update();
}

// The text goes at (x, y) plus the memo's own position. A wrapping memo wraps at its width less
// the inset on both sides: 200 wide wraps at 192.
void TPrintPreviewForm::printMemo(QWidget* memo, const QString& text, int x, int y) {
    ui::PrintDocument& doc = document();
    bool wraps = false;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(memo)) {
        wraps = plain->lineWrapMode() != QPlainTextEdit::NoWrap;
    } else if (auto* rich = qobject_cast<QTextEdit*>(memo)) {
        wraps = rich->lineWrapMode() != QTextEdit::NoWrap;
    }
    double width = wraps ? memo->width() - 2 * memoInset : 0;
    const double lineHeight = doc.lineHeight();
    const int foot = static_cast<int>(doc.pageSize().height()) - memoPageFoot;
    double at = y + memo->y();
    for (const QString& line : memoLines(text, doc.font, width)) {
        doc.drawText(QPointF(x + memo->x(), at), line);
        if (at > foot) {
            // The rest of the memo goes on a new page, as if the memo began at the top.
            doc.newPage();
            at = memoPageTop;
        }
        at += lineHeight;
    }
}

// Hidden controls are skipped with everything inside them. The casts are tried in order, so the
// first kind that matches decides how the control prints; a control of no listed kind prints
// nothing.
void TPrintPreviewForm::printControl(QWidget* control, int x, int y) {
    if (control == nullptr || control->isHidden()) return;
    ui::PrintDocument& doc = document();
    const double left = x + control->x();
    const double top = y + control->y();
    const QRectF bounds(left, top, control->width(), control->height());
    // The font and text colour stay set on the document after the call, so later text uses them
    // until another control sets its own.
    auto useFontOf = [&](QWidget* w) {
        doc.font = ui::paperFont(w->font());
        doc.textColour = w->palette().color(w->foregroundRole());
    };
    auto rightAligned = [&](const QString& text) {
        doc.drawText(bounds, text, Qt::AlignRight | Qt::AlignTop, false);
    };
    // The frame uses a silver pen and no fill, and the document's pen and brush are put back after
    // it. The caption goes 20 right of and 7 above the top-left corner, padded by a blank on each
    // side. The children are then placed relative to this control's place on the page.
    auto children = [&](QWidget* container, const QString& caption, bool frame) {
        if (frame) {
            QPen savedPen = doc.pen;
            QBrush savedBrush = doc.brush;
            doc.pen = QPen(silver, 1);
            doc.brush = Qt::NoBrush;
            doc.drawRectangle(bounds);
            doc.pen = savedPen;
            doc.brush = savedBrush;
        }
        // Only a null caption is skipped; an empty one still draws its two blanks.
        if (!caption.isNull()) {
            useFontOf(container);
            doc.drawText(QPointF(left + 20, top - 7), " " + caption + " ");
        }
        printControls(container, static_cast<int>(left), static_cast<int>(top));
    };

    if (auto* grid = qobject_cast<ui::StringGrid*>(control)) {
        // printGrid also makes this grid the one the export button writes.
        printGrid(static_cast<int>(left), static_cast<int>(top), *grid, leftAlignedColumns);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        if (label->palette().color(QPalette::WindowText) == greyText) return;
        useFontOf(label);
        if (label->alignment() & Qt::AlignRight) {
            rightAligned(label->text());
        } else {
            doc.drawText(bounds.topLeft(), label->text());
        }
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        useFontOf(edit);
        if (edit->alignment() & Qt::AlignRight) {
            rightAligned(shownText(*edit));
        } else {
            doc.drawText(bounds.topLeft(), shownText(*edit));
        }
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        useFontOf(combo);
        doc.drawText(bounds.topLeft(), combo->currentText());
    } else if (auto* picker = qobject_cast<QDateTimeEdit*>(control)) {
        useFontOf(picker);
        // A QDateTimeEdit that is not a ui::DatePicker always prints its date; a DatePicker prints
        // only when it holds one. The date always prints day/month/year, whatever the control
        // shows.
        auto* ours = qobject_cast<ui::DatePicker*>(picker);
        if (ours == nullptr || ours->hasDate()) {
            doc.drawText(bounds.topLeft(), picker->date().toString("dd/MM/yyyy"));
        }
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        useFontOf(memo);
        // x and y are passed as they are, because printMemo adds the memo's own position.
        printMemo(memo, memo->toPlainText(), x, y);
    } else if (auto* rich = qobject_cast<QTextEdit*>(control)) {
        useFontOf(rich);
        printMemo(rich, rich->toPlainText(), x, y);
    } else if (auto* check = qobject_cast<QCheckBox*>(control)) {
        useFontOf(check);
        // The caption sits 30 right of a 20×20 box; when checked, a tick of two lines is drawn
        // inside the box. Both use a black 1-unit pen, and the previous pen is restored
        // afterwards.
        doc.drawText(QPointF(left + 30, top), check->text());
        QPen saved = doc.pen;
        doc.pen = QPen(Qt::black, 1);
        doc.drawRectangle(QRectF(left, top, 20, 20));
        if (check->isChecked()) {
            doc.drawLine(QPointF(left + 3, top + 7), QPointF(left + 7, top + 17));
            doc.drawLine(QPointF(left + 7, top + 17), QPointF(left + 17, top + 3));
        }
        doc.pen = saved;
    } else if (auto* radio = qobject_cast<QRadioButton*>(control)) {
        useFontOf(radio);
        doc.drawText(QPointF(left + 23, top), radio->text());
        // The 14×14 circle uses the document's current pen and brush; a checked button gets a 6×6
        // black dot in its middle.
        doc.drawEllipse(QRectF(left + 3, top + 3, 14, 14));
        if (radio->isChecked()) {
            QBrush saved = doc.brush;
            doc.brush = QBrush(Qt::black);
            doc.drawEllipse(QRectF(left + 7, top + 7, 6, 6));
            doc.brush = saved;
        }
    } else if (auto* panel = qobject_cast<ui::Panel*>(control)) {
        children(panel, panel->caption(), panel->bevel() != ui::Panel::Bevel::None);
    } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        children(group, group->title(), true);
    } else if (auto* shape = qobject_cast<ui::Shape*>(control)) {
        QPen savedPen = doc.pen;
        QBrush savedBrush = doc.brush;
        // A pen width of 0 draws no outline at all.
        doc.pen = shape->penWidth() > 0 ? QPen(shape->penColour(), shape->penWidth()) : QPen(Qt::NoPen);
        doc.brush = QBrush(shape->brushColour());
        switch (shape->kind()) {
        case ui::Shape::Kind::Ellipse:
        case ui::Shape::Kind::Circle:
            doc.drawEllipse(bounds);
            break;
        default:
            // A shape that is not an ellipse or circle and is exactly 1 high prints as a line
            // along its top; any other prints as a rectangle.
            if (control->height() == 1) {
                doc.drawLine(bounds.topLeft(), QPointF(left + control->width(), top));
            } else {
                doc.drawRectangle(bounds);
            }
        }
        doc.pen = savedPen;
        doc.brush = savedBrush;
    } else if (auto* image = qobject_cast<ui::ImageView*>(control)) {
        const QImage& picture = image->picture();
        if (!picture.isNull()) {
            // The picture prints at half its pixel size from the control's top-left, whatever the
            // control's size: 400×300 pixels take 200×150.
            doc.drawPicture(QRectF(left, top, picture.width() * 0.5, picture.height() * 0.5), picture);
        }
    } else if (isPlainContainer(control)) {
        auto* frame = qobject_cast<QFrame*>(control);
        // A bare QWidget gets no frame; a QFrame gets one unless its shape is NoFrame.
        children(control, QString(), frame != nullptr && frame->frameShape() != QFrame::NoFrame);
    }
}

}  // namespace desk
