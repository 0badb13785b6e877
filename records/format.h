// Number, money and date text as the client's windows, receipts and reports show them.
//
// Every text here is built from the digits alone (std::to_chars / std::from_chars), so it
// never changes with the process locale: the decimal point is always "." and the thousands
// separator always ",". Amounts are rounded half up after a nudge of 0.0001 to 0, 1 or 2
// decimals; rates are cut, not rounded. Plain C++: the server links it without Qt.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// A text that should have been a number. what() is the text shown to the user, in the
// system's language; the windows name the field in front of it (records/field_error.h).
class ConversionError : public std::runtime_error {
  public:
    explicit ConversionError(const std::string& message) : std::runtime_error(message) {}
};

// The shortest text of a double: up to 15 significant digits without trailing zeros, in
// exponent form ("1E15", "5E-6", "-1.5E20") when the magnitude is 1E15 or more or below
// 0.00001. NaN and infinities give "NAN", "INF" and "-INF".
std::string shortestText(double x);

// Reads a number typed by a user: optional blanks, an optional sign, digits with at most one
// ".", an optional exponent, optional blanks. No thousands separators, no hexadecimal, no
// NaN or infinity. Throws ConversionError for anything else and for values out of range.
double parseNumber(std::string_view text);
// Reads a whole number typed by a user or kept in a settings file: optional blanks, an
// optional sign, decimal digits, optional blanks, within the 32-bit range. Throws
// ConversionError ("'x' 不是有效的整数.") for anything else.
int32_t parseInteger(std::string_view text);

// "1234567" -> "1,234,567": digits without sign or decimals, grouped by three from the right.
std::string groupThousands(std::string_view digits);
// A number text with its integer part grouped: "-1234.50" -> "-1,234.50".
std::string groupNumber(std::string_view text);

// x with exactly `decimals` decimals (0, 1 or 2; -1 stands for 2), rounded half up after a
// nudge of 0.0001; any other count gives "0". Magnitudes below 0.0001 give "0".
std::string formatFixed(double x, int decimals);
// Two decimals, or none when they round to .00.
std::string formatAmountTrim(double x);
// The grouped amount text every window shows. `trim` chooses formatAmountTrim's rounding.
std::string formatAmount(double x, int trim, int decimals);
// A typed amount: commas removed, then parseNumber; the empty text is 0.
double parseAmount(std::string_view text);
// True when a and b differ by less than 0.0001.
bool sameAmount(double a, double b);
// A rate cut (not rounded) to 4 decimals, or 6 when the rate is 0.1 or less.
std::string formatRate(double x);
// A number text (shortestText's form) with at most `decimals` digits after its ".",
// the rest dropped, not rounded (with 0 the "." goes too); in exponent form the
// mantissa's digits are cut and the exponent kept. A text without "." is returned as
// it is.
std::string cutDecimals(std::string_view text, size_t decimals);

// A local calendar time, as the windows' date pickers hold it.
struct LocalDateTime {
    int year = 1970;
    int month = 1;     // 1..12
    int day = 1;       // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const LocalDateTime&) const = default;
};

// Seconds since 1970-01-01 00:00 UTC of a local time (the C library decides on daylight
// saving time); -1 when the time lies outside 0..INT32_MAX.
int32_t dateTimeToStamp(const LocalDateTime& t);
// The local time of a stamp.
LocalDateTime stampToDateTime(int32_t stamp);
// The local date of a stamp as "dd/MM/yyyy".
std::string dateText(int32_t stamp);
