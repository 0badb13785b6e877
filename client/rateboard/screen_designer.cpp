/*
 * Draws a grid sheet over the area's other children and turns left-button press, move and release
 * into picking, moving and sizing them. A press first tries the eight handles of the selected
 * control, and only then picks the topmost control under the point. Each move computes new bounds
 * from the press point and the bounds at the press, snapped to the grid. The release reports a
 * changed geometry through onChange. The press sets current, dragHandle, dragStart and
 * startBounds, and the later calls of the same drag rely on them.
 */
#include "client/rateboard/screen_designer.h"

#include "ui/guard.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

ScreenDesigner::ScreenDesigner(QWidget* area) : QWidget(area) {
    setObjectName("FormDesigner1");
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(false);
    // Sized to the area now; the resize filter below keeps it that way afterwards.
    setGeometry(area->rect());
    area->installEventFilter(this);
    hide();
}

void ScreenDesigner::setActive(bool on) {
    if (on) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    setVisible(on);
    // Turning the sheet off in the middle of a drag drops the drag, so a later move cannot shift
    // the control.
    dragging = false;
}

void ScreenDesigner::select(QWidget* control) {
    current = control;
    update();
}

int ScreenDesigner::snap(int value) {
    // Rounds halves away from zero: 14 gives 10, 15 gives 20, and -15 gives -20.
    return (int)std::lround((double)value / gridStep) * gridStep;
}

bool ScreenDesigner::eventFilter(QObject* watched, QEvent* event) {
    // The sheet covers the area whatever its size.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    // Returns false so the area still handles its own resize.
    return false;
}

QRect ScreenDesigner::handleRect(int handle) const {
    QRect b = current->geometry();
    // right() + 1 and bottom() + 1 are the edges just past the last pixel, so the corner handles
    // centre on the outer border.
    int xs[] = {b.left(), b.center().x(), b.right() + 1};
    int ys[] = {b.top(), b.center().y(), b.bottom() + 1};
    // Clockwise from the top left, as Handle counts them.
    static const int column[] = {0, 1, 2, 2, 2, 1, 0, 0};
    static const int row[] = {0, 0, 0, 1, 2, 2, 2, 1};
    QPoint centre(xs[column[handle]], ys[row[handle]]);
    return QRect(centre - QPoint(handleSize / 2, handleSize / 2), QSize(handleSize, handleSize));
}

int ScreenDesigner::handleAt(QPoint point) const {
    // The fixed control is drawn with handles, but none of them can be grabbed, so a press on it
    // only selects it.
    if (current == nullptr || current == fixed) return none;
    for (int handle = topLeft; handle <= left; handle++) {
        // Each handle is hit up to one pixel beyond its drawn square.
        if (handleRect(handle).adjusted(-1, -1, 1, 1).contains(point)) return handle;
    }
    return none;
}

std::vector<QWidget*> ScreenDesigner::controls() const {
    std::vector<QWidget*> designed;
    for (QObject* child : parentWidget()->children()) {
        auto* control = qobject_cast<QWidget*>(child);
        if (control != nullptr && control != this) designed.push_back(control);
    }
    return designed;
}

QWidget* ScreenDesigner::controlAt(QPoint point) const {
    // Hidden controls too: picking one is the only way to show it again.
    std::vector<QWidget*> designed = controls();
    // The last child is tried first because later siblings are stacked above earlier ones unless
    // raised.
    for (auto it = designed.rbegin(); it != designed.rend(); ++it) {
        if ((*it)->geometry().contains(point)) return *it;
    }
    return nullptr;
}

QRect ScreenDesigner::draggedBounds(QPoint point) const {
    QPoint delta = point - dragStart;
    QRect b = startBounds;
    // With no handle the whole control moves: only its top left corner snaps, and its size stays
    // as it was at the press.
    if (dragHandle == none) {
        b.moveTopLeft(QPoint(snap(b.left() + delta.x()), snap(b.top() + delta.y())));
        return b;
    }
    int l = b.left(), t = b.top(), r = b.left() + b.width(), btm = b.top() + b.height();
    bool movesLeft = dragHandle == topLeft || dragHandle == left || dragHandle == bottomLeft;
    bool movesRight = dragHandle == topRight || dragHandle == right || dragHandle == bottomRight;
    bool movesTop = dragHandle == topLeft || dragHandle == top || dragHandle == topRight;
    bool movesBottom =
        dragHandle == bottomLeft || dragHandle == bottom || dragHandle == bottomRight;
    // Each moved edge snaps but never comes closer than smallestSide to the opposite edge. For
    // example, with left 100 and right 200, dragging the left handle by +97 gives snap(197) = 200,
    // which is capped to 190.
    if (movesLeft) l = std::min(snap(l + delta.x()), r - smallestSide);
    if (movesRight) r = std::max(snap(r + delta.x()), l + smallestSide);
    if (movesTop) t = std::min(snap(t + delta.y()), btm - smallestSide);
    if (movesBottom) btm = std::max(snap(btm + delta.y()), t + smallestSide);
    return QRect(l, t, r - l, btm - t);
}

void ScreenDesigner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(Qt::white);
    for (int x = 0; x < width(); x += gridStep) {
        for (int y = 0; y < height(); y += gridStep) painter.drawPoint(x, y);
    }
    // A hidden control keeps its place as a dashed outline, black over white so that it
    // shows on any background.
    painter.setBrush(Qt::NoBrush);
    for (QWidget* control : controls()) {
        if (!control->isHidden()) continue;
        // Shrunk by one pixel so the outline falls on the control's own last pixels.
        QRect outline = control->geometry().adjusted(0, 0, -1, -1);
        painter.setPen(Qt::white);
        painter.drawRect(outline);
        painter.setPen(QPen(Qt::black, 1, Qt::DashLine));
        painter.drawRect(outline);
    }
    if (current == nullptr) return;
    painter.setPen(QPen(Qt::black, 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(current->geometry().adjusted(0, 0, -1, -1));
    painter.setPen(Qt::black);
    // The fixed control's handles are drawn grey to mark it as not sizeable.
    painter.setBrush(current == fixed ? Qt::gray : Qt::black);
    for (int handle = topLeft; handle <= left; handle++) painter.drawRect(handleRect(handle));
}

void ScreenDesigner::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    QPoint point = event->position().toPoint();
    // A handle of the selected control wins over any control beneath it, so sizing still works
    // where another control overlaps.
    dragHandle = handleAt(point);
    if (dragHandle == none) {
        QWidget* hit = controlAt(point);
        if (hit != current) {
            current = hit;
            // Only a change of selection is reported, including nullptr when the press lands on
            // empty space.
            ui::runHandler(onSelect, window(), current);
        }
    }
    // dragStart and startBounds anchor the whole drag: draggedBounds always works from them, never
    // from the previous move.
    dragging = current != nullptr && current != fixed;
    dragStart = point;
    if (current != nullptr) startBounds = current->geometry();
    update();
}

void ScreenDesigner::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging || current == nullptr) return;
    QRect bounds = draggedBounds(event->position().toPoint());
    // The geometry is set and the sheet repainted only on a real change, since snapping leaves
    // most small moves where they were.
    if (bounds != current->geometry()) {
        current->setGeometry(bounds);
        update();
    }
}

void ScreenDesigner::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging) return;
    dragging = false;
    // A drag that ends at the bounds it started with reports nothing.
    if (current != nullptr && current->geometry() != startBounds) {
        ui::runHandler(onChange, window(), current);
    }
    update();
}
