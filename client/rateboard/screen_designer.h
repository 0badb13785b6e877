// The rate board's layout designer: a transparent sheet over the board's controls that
// shows a grid and lets the user pick a control, move it and size it with the mouse.
// Positions and sizes snap to the grid; the control on top is hit before those under it;
// a fixed control (the background) is picked but never moved or sized. A hidden control
// shows as an outline and is picked, moved and sized like a shown one, so that it can be
// shown again.
#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>
#include <vector>

class ScreenDesigner : public QWidget {
    Q_OBJECT
  public:
    static constexpr int gridStep = 10;
    static constexpr int handleSize = 6;
    static constexpr int smallestSide = gridStep;

    // Covers `area`, whose other children are the controls it designs.
    explicit ScreenDesigner(QWidget* area);

    // Turns the designer on (shown over the controls) or off (the controls behave as usual).
    void setActive(bool on);
    bool isActive() const { return !isHidden(); }

    QWidget* selected() const { return current; }
    // Selects `control` (nullptr: none) without telling onSelect.
    void select(QWidget* control);
    void setFixed(QWidget* control) { fixed = control; }

    // Runs when the user picks a control.
    std::function<void(QWidget*)> onSelect;
    // Runs when the user has moved or sized the selected control.
    std::function<void(QWidget*)> onChange;

    // A coordinate on the grid: the nearest multiple of the step.
    static int snap(int value);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum Handle { none = -1, topLeft, top, topRight, right, bottomRight, bottom, bottomLeft, left };
    QRect handleRect(int handle) const;
    int handleAt(QPoint point) const;
    // The controls designed, hidden ones too, bottom first.
    std::vector<QWidget*> controls() const;
    QWidget* controlAt(QPoint point) const;
    QRect draggedBounds(QPoint point) const;

    QWidget* current = nullptr;
    QWidget* fixed = nullptr;
    int dragHandle = none;
    bool dragging = false;
    QPoint dragStart;
    QRect startBounds;
};
