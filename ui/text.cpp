/*
 * Converts between QString and the std::string texts and numbers of the records/format.h
 * functions, passing each call straight through.
 */
#include "ui/text.h"

#include "records/format.h"

namespace ui {

QString amountText(double x, int decimals) {
    return QString::fromStdString(formatAmount(x, 0, decimals));
}

QString rateText(double x) { return QString::fromStdString(formatRate(x)); }

QString numberText(double x) { return QString::fromStdString(shortestText(x)); }

double amountOf(const QString& text) { return parseAmount(text.toStdString()); }

double numberOf(const QString& text) { return parseNumber(text.toStdString()); }

QString dateTextOf(int32_t stamp) { return QString::fromStdString(dateText(stamp)); }

QString hourMinuteTextOf(int32_t stamp) {
    LocalDateTime t = stampToDateTime(stamp);
    QLatin1Char zero('0');
    // Both fields are padded to two digits with zeros: 9 hours and 5 minutes gives "09:05".
    return QStringLiteral("%1:%2").arg(t.hour, 2, 10, zero).arg(t.minute, 2, 10, zero);
}

}  // namespace ui
