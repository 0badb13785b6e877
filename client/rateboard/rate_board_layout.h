// The rate board's layout as plain data: what each control of the board shows (its place,
// font, colours, text, visibility and picture), read from and written to the local
// database. The board window copies these states to and from its widgets; nothing here
// touches a widget, so a layout is stored and restored the same with or without a window.
#pragma once

#include "client/session/local_database.h"
#include "records/receipt_layout.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include <vector>

// The state of one control of a laid-out window. `className` says which of the fields
// count: "TLabel" and "TMemo" keep everything but the picture; "TImage" its bounds,
// visibility and picture; "TShape", "TPanel" and "TPageControl" their bounds, colour
// (the brush) and visibility; "TTabSheet" nothing of its own. Panels, page controls and
// tab sheets hold their controls in `children`. Controls of any other class are not
// stored.
struct LayoutControl {
    QString name;
    QString className;
    QRect bounds;
    QFont font;
    // The description `font` was made from: what a QFont does not carry (character set,
    // precisions, pitch) is stored from here, and an unchanged font is stored byte for
    // byte as it came.
    ReceiptFont storedFont;
    QColor fontColour;
    QColor colour;
    QString text;
    QImage picture;
    bool visible = true;
    std::vector<LayoutControl> children;

    // A label or memo whose font is `stored`.
    void setStoredFont(const ReceiptFont& stored);
};

// Applies the rows to the controls, depth first: a control with a row (the first one of
// its name) takes what its class keeps; a control without one keeps its state. A font
// shorter than a whole description is skipped, and picture bytes that do not decode leave
// the picture as it was, so one damaged row never blanks a control.
void applyLayout(const std::vector<LayoutRow>& rows, std::vector<LayoutControl>& controls);
// One row per stored control, depth first. Throws GbkError for a text or face name that
// GBK cannot hold.
std::vector<LayoutRow> layoutRowsOf(const std::vector<LayoutControl>& controls);

// The rate board's stored layout applied to `controls`.
void loadLayout(LocalDatabase& database, std::vector<LayoutControl>& controls);
// Replaces the rate board's stored layout by `controls` in one transaction. A text that
// GBK cannot hold throws GbkError before anything is touched: the old layout stays.
void saveLayout(LocalDatabase& database, const std::vector<LayoutControl>& controls);
