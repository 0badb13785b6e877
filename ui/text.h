// The number and date texts of records/format.h for the windows, which work in QString.
#pragma once

#include <QString>

#include <cstdint>

namespace ui {

// formatAmount(x, 0, decimals): the grouped amount every window shows.
QString amountText(double x, int decimals);
// formatRate(x).
QString rateText(double x);
// The shortest text of a double.
QString numberText(double x);
// parseAmount: commas removed; the empty text is 0. Throws ConversionError.
double amountOf(const QString& text);
// A plain number as typed (no commas). Throws ConversionError.
double numberOf(const QString& text);
// dateText(stamp): "dd/MM/yyyy".
QString dateTextOf(int32_t stamp);
// The hour and minute of a stamp: "HH:MM".
QString hourMinuteTextOf(int32_t stamp);

}  // namespace ui
