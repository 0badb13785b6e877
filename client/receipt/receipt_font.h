// Stored receipt fonts and colours on the Qt side. A layout keeps the face names and font
// bytes it was given (a layout made on another machine names faces such as 細明體 that
// this one may lack); an installed face stands in for a missing one only when drawing.
#pragma once

#include "records/receipt_layout.h"

#include <QColor>
#include <QFont>
#include <QString>

// The font a stored description stands for at 96 dpi: the stored face as its family, the
// point size that its height gives, weight, italic, underline and strike-out.
QFont qFontOf(const ReceiptFont& stored);
// The stored description of `font`. What a QFont does not carry (character set, precisions,
// quality, pitch, width, escapement) comes from `base`, and so does everything that `font`
// did not change from qFontOf(base) or from its drawing form, so that a font that was
// shown and confirmed unchanged is stored byte for byte as it came. Throws GbkError for a
// family name that GBK cannot hold.
ReceiptFont receiptFontOf(const QFont& font, const ReceiptFont& base);

// The family to draw a stored face with: the face itself when installed; for a missing
// Chinese face an installed Chinese face of its kind (Ming or Hei); otherwise what the
// system's font configuration puts in its place.
QString drawingFamily(const QString& face);
// `font` ready to draw: its family through drawingFamily, with an installed Chinese face
// behind it for characters the first one lacks.
QFont drawingFont(const QFont& font);

// The colour a stored value stands for; system colours as this desktop shows them.
QColor colourOf(int32_t stored);
int32_t storedColourOf(const QColor& colour);
