/*
 * Turns typed texts and QVariants into CellValues, and converts between cell names and (column,
 * row) numbers. typedCellValue tries readNumber on the trimmed text, then readDateOrTime, and
 * keeps the untyped text when neither takes it. readDateOrTime uses readTime both for a lone time
 * and for the time after a date.
 */
#include "client/sheet/cellvalue.h"

#include "records/format.h"

#include <QDate>
#include <QRegularExpression>

#include <cmath>

namespace desk {

namespace {

// The day the spreadsheet's date serial numbers count from.
const QDate serialEpoch(1899, 12, 30);
// Typed dates before this are not taken (the serials below it are off by one in spreadsheets).
const QDate firstSerialDate(1900, 3, 1);

CellValue text(const QString& value) { return {CellValue::Kind::Text, 0, value, {}}; }

CellValue number(double value, const QString& format) {
    return {CellValue::Kind::Number, value, {}, format};
}

bool readNumber(const QString& typed, CellValue& value) {
    // Group 1 is the sign, 2 the whole part (grouped by commas in threes, or plain digits, or
    // nothing), 3 the decimals, 4 the percent sign.
    static const QRegularExpression shape(
        R"(^([+-]?)([0-9]{1,3}(?:,[0-9]{3})+|[0-9]*)(?:\.([0-9]*))?(%?)$)");
    QRegularExpressionMatch m = shape.match(typed);
    if (!m.hasMatch()) return false;
    QString whole = m.captured(2);
    QString decimals = m.captured(3);
    // A sign, point or percent with no digit at all, as in "-" or ".", is not a number.
    if (whole.isEmpty() && decimals.isEmpty()) return false;
    bool grouped = whole.contains(',');
    bool percent = !m.captured(4).isEmpty();
    double x;
    try {
        // "-1,234.5" becomes "-1234.5" and ".5" becomes "0.5"; a text parseNumber rejects is not a
        // number.
        QString digits = QString(whole).remove(',');
        QString plain = m.captured(1) + (digits.isEmpty() ? QString("0") : digits);
        if (!decimals.isEmpty()) plain += "." + decimals;
        x = parseNumber(plain.toStdString());
    } catch (const ConversionError&) {
        return false;
    }
    // Enough digits give infinity; such a text then fails the date shapes too and stays text.
    if (!std::isfinite(x)) return false;
    // One zero per typed decimal: "1,234.50" gives 1234.5 shown "#,##0.00", "12.5%" gives 0.125
    // shown "0.0%", and ungrouped "1234.50" keeps the general format.
    QString fraction = decimals.isEmpty() ? QString() : "." + QString(decimals.size(), '0');
    if (percent) {
        value = number(x / 100, "0" + fraction + "%");
    } else if (grouped) {
        value = number(x, "#,##0" + fraction);
    } else {
        value = number(x, QString());
    }
    return true;
}

// `first` is the hour group's index: 1 for a lone time, 4 after a date. The patterns fix minutes
// and seconds at two digits, so only upper bounds are checked.
bool readTime(const QRegularExpressionMatch& m, int first, double& fraction, QString& format) {
    if (!m.hasMatch() || m.captured(first).isEmpty()) return false;
    int hour = m.captured(first).toInt();
    int minute = m.captured(first + 1).toInt();
    bool seconds = !m.captured(first + 2).isEmpty();
    int second = seconds ? m.captured(first + 2).toInt() : 0;
    if (hour > 23 || minute > 59 || second > 59) return false;
    // 12:30 is 45000 / 86400 = 0.520833 of a day.
    fraction = (hour * 3600 + minute * 60 + second) / 86400.0;
    format = seconds ? "hh:mm:ss" : "hh:mm";
    return true;
}

bool readDateOrTime(const QString& typed, CellValue& value) {
    static const QRegularExpression timeShape(R"(^([0-9]{1,2}):([0-9]{2})(?::([0-9]{2}))?$)");
    static const QRegularExpression dateShape(
        R"(^([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})(?:\s+([0-9]{1,2}):([0-9]{2})(?::([0-9]{2}))?)?$)");
    double fraction = 0;
    QString timeFormat;
    if (readTime(timeShape.match(typed), 1, fraction, timeFormat)) {
        value = number(fraction, timeFormat);
        return true;
    }
    QRegularExpressionMatch m = dateShape.match(typed);
    if (!m.hasMatch()) return false;
    // Groups are day, month and year; a day like 31/2 gives an invalid date.
    QDate date(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
    if (!date.isValid() || date < firstSerialDate) return false;
    bool withTime = !m.captured(4).isEmpty();
    if (withTime && !readTime(m, 4, fraction, timeFormat)) return false;
    // "1/3/1900" gives 61, and "1/3/1900 12:00" gives 61.5.
    double serial = static_cast<double>(serialEpoch.daysTo(date)) + fraction;
    value = number(serial, withTime ? "dd/mm/yyyy " + timeFormat : QString("dd/mm/yyyy"));
    return true;
}

}  // namespace

CellValue typedCellValue(const QString& typed) {
    if (typed.isEmpty()) return {};
    if (typed.startsWith('\'')) return text(typed.mid(1));
    // Blanks around a number or date are ignored, but a text keeps them.
    QString plain = typed.trimmed();
    CellValue value;
    if (readNumber(plain, value) || readDateOrTime(plain, value)) return value;
    return text(typed);
}

CellValue cellValueOf(const QVariant& value) {
    if (value.isNull() || !value.isValid()) return {};
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
        return number(value.toDouble(), QString());
    default:
        return typedCellValue(value.toString());
    }
}

QString cellName(int column, int row) {
    if (column < 1 || column > maxSheetColumns || row < 1 || row > maxSheetRows) return {};
    QString letters;
    // Letters count from 1, hence the -1: column 28 gives "B", then c = 1 gives "A", so "AB";
    // 16384 gives "XFD".
    for (int c = column; c > 0; c = (c - 1) / 26) letters.prepend(QChar('A' + (c - 1) % 26));
    return letters + QString::number(row);
}

// A "$" may stand before the letters and before the digits. At most three capital letters and
// seven ASCII digits are read; anything left over fails the end check.
bool parseCellName(QStringView name, int& column, int& row) {
    qsizetype i = 0;
    auto skipDollar = [&] {
        if (i < name.size() && name[i] == '$') i++;
    };
    skipDollar();
    int c = 0;
    qsizetype letters = 0;
    while (i < name.size() && name[i] >= 'A' && name[i] <= 'Z' && letters < 3) {
        c = c * 26 + (name[i].unicode() - 'A' + 1);
        i++;
        letters++;
    }
    skipDollar();
    int r = 0;
    qsizetype digits = 0;
    while (i < name.size() && name[i].isDigit() && name[i].unicode() < 128 && digits < 7) {
        r = r * 10 + (name[i].unicode() - '0');
        i++;
        digits++;
    }
    if (i != name.size() || letters == 0 || digits == 0) return false;
    // A letter gives c at least 1, so only its upper bound is checked; row 0 is refused.
    if (c > maxSheetColumns || r < 1 || r > maxSheetRows) return false;
    column = c;
    row = r;
    return true;
}

}  // namespace desk
