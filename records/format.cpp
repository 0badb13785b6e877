/*
 * Turns doubles into the texts that windows and reports show, and reads typed numbers back, with
 * to_chars and from_chars doing all the digit work. Amount texts pass through amountText, which
 * deals with non-finite, near-zero and negative values. fixedOfPositive then rounds the magnitude
 * from split's integer part and three nudged decimals, and formatAmount adds grouping. Rates go
 * through shortestText and are then cut by cutDecimals. parseNumber checks the form itself before
 * from_chars, and parseAmount removes commas first. The date helpers convert between LocalDateTime
 * and 32-bit stamps through mktime and localtime_r.
 */
#include "records/format.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>

namespace {

// Below this magnitude an amount is 0; it is also the nudge before rounding and the
// tolerance of sameAmount.
constexpr double amountZero = 0.0001;
// Rates whose magnitude is below this are shown by formatRate as "0".
constexpr double rateZero = 1e-6;
// Rates above this keep 4 decimals, the others 6.
constexpr double smallRate = 0.1;
// shortestText asks to_chars for one digit before the point and 14 after, 15 in all.
constexpr int significantDigits = 15;

std::string digitsOf(long long n) {
    // 24 bytes hold any long long, whose longest text has 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

// Zero-padded decimal text of a small non-negative number.
std::string padded(int n, int width) {
    std::string s = digitsOf(n);
    if (static_cast<int>(s.size()) < width) {
        s.insert(0, width - s.size(), '0');
    }
    return s;
}

// The integer part i = floor(x) and the first three decimals h (0..1000) after the nudge,
// for x >= 0.0001.
struct Split {
    double i;
    int h;
};

Split split(double x) {
    double i = std::floor(x);
    // x = 2.675 is stored a little below 2.675, so without the nudge (x - i) * 1000 truncates to
    // 674; with it, h = 675. h reaches 1000 when x - i lies within 0.0001 of 1.
    return {i, static_cast<int>((x - i + amountZero) * 1000)};
}

bool isZeroAmount(double x) { return x > -amountZero && x < amountZero; }

std::string fixedOfPositive(double x, int decimals) {
    if (decimals == -1) {
        decimals = 2;
    }
    Split s = split(x);
    switch (decimals) {
    case 0:
        // h of 500 or more rounds up: 2.5 gives 500 + 500 > 999, so "3".
        return shortestText(s.h + 500 > 999 ? s.i + 1 : s.i);
    case 1: {
        // f / 100 is the first decimal after adding half a step: h = 675 gives f = 725, so "2.7".
        // An f over 999 carries into the integer part.
        int f = s.h + 50;
        if (f <= 99) return shortestText(s.i) + ".0";
        if (f <= 999) return shortestText(s.i) + "." + digitsOf(f / 100);
        return shortestText(s.i + 1) + ".0";
    }
    case 2: {
        // h = 675 gives f = 680, so ".68". h from 5 to 94 needs the leading zero (h = 45 gives f =
        // 50, so ".05"). h of 995 or more carries, so 1.996 gives "2.00".
        int f = s.h + 5;
        if (f <= 9) return shortestText(s.i) + ".00";
        if (f <= 99) return shortestText(s.i) + ".0" + digitsOf(f / 10);
        if (f <= 999) return shortestText(s.i) + "." + digitsOf(f / 10);
        return shortestText(s.i + 1) + ".00";
    }
    default:
        return "0";
    }
}

// Two decimals, dropped when they round to .00.
std::string trimOfPositive(double x) {
    std::string s = fixedOfPositive(x, 2);
    // fixedOfPositive always writes exactly two decimals for decimals 2, so 3.001 gives "3.00" and
    // then "3".
    if (s.ends_with(".00")) s.resize(s.size() - 3);
    return s;
}

[[noreturn]] void notANumber(std::string_view text) {
    throw ConversionError("'" + std::string(text) + "' 不是有效的数字.");
}

}  // namespace

std::string shortestText(double x) {
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x > 0 ? "INF" : "-INF";
    if (x == 0) return "0";

    // d.dddddddddddddde±XX: the value rounded to 15 significant digits.
    char buf[64];
    // Scientific form with 14 decimals fixes the digit count at 15 whatever the magnitude. fabs
    // keeps the sign out, so sci[0] is always the first digit.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific,
                           significantDigits - 1);
    std::string_view sci(buf, r.ptr - buf);
    size_t e = sci.find('e');
    std::string digits;
    digits += sci[0];
    if (e > 2) {
        digits.append(sci.substr(2, e - 2));
    }
    int exponent = 0;
    std::string_view exp = sci.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
    // Trailing zeros go, so 1234.5 leaves digits "12345" with exponent 3.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }

    std::string out = x < 0 ? "-" : "";
    // 1E15 gives "1E15" and 0.000005 gives "5E-6".
    if (exponent >= significantDigits || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'E';
        out += digitsOf(exponent);
    } else if (exponent >= 0) {
        // whole digits go before the point: 1234.5 has whole = 4 and gives "1234.5". 1.5E10 has
        // fewer digits than whole = 11, so nine zeros pad "15".
        size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    } else {
        // 0.00012 has exponent -4, so three zeros follow "0." before "12".
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

double parseNumber(std::string_view text) {
    std::string_view s = text;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // The sign is taken off here, so the form check and from_chars see only the magnitude.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // from_chars would also take "inf", "nan" and other spellings: check the form first.
    size_t pos = 0;
    int mantissaDigits = 0;
    bool point = false;
    for (; pos < s.size(); pos++) {
        char c = s[pos];
        if (c >= '0' && c <= '9') {
            mantissaDigits++;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Refuses an empty text, ".", a lone sign and text that starts with a letter, such as "e5".
    if (mantissaDigits == 0) notANumber(text);
    // Anything after the mantissa must be a full exponent: "1e" and "1e+" throw, while "2.5E-3"
    // passes.
    if (pos < s.size()) {
        if (s[pos] != 'e' && s[pos] != 'E') notANumber(text);
        pos++;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) pos++;
        size_t expDigits = 0;
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; pos++) expDigits++;
        if (expDigits == 0 || pos != s.size()) notANumber(text);
    }
    double value = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars reports out-of-range values such as 1e400 through ec.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(value)) {
        notANumber(text);
    }
    return negative ? -value : value;
}

int32_t parseInteger(std::string_view text) {
    std::string_view s = text;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // from_chars takes a leading '-' but no '+': the '+' is taken here, and then no '-'.
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    int32_t value = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    // s.empty() covers "", all-blank text and a lone "+". Out-of-range values such as 3000000000
    // fail through ec.
    if (s.empty() || (plus && s.front() == '-') || r.ec != std::errc() ||
        r.ptr != s.data() + s.size()) {
        throw ConversionError("'" + std::string(text) + "' 不是有效的整数.");
    }
    return value;
}

std::string groupThousands(std::string_view digits) {
    if (digits.size() < 4) {
        return std::string(digits);
    }
    // lead is the size of the first group: 7 digits give lead 1 and "1,234,567", and 6 digits give
    // lead 3 and "123,456".
    size_t lead = digits.size() % 3;
    if (lead == 0) lead = 3;
    std::string out(digits.substr(0, lead));
    for (size_t p = lead; p < digits.size(); p += 3) {
        out += ',';
        out.append(digits.substr(p, 3));
    }
    return out;
}

std::string groupNumber(std::string_view text) {
    // size > 1 leaves a lone "-" to groupThousands, which returns it unchanged.
    if (text.size() > 1 && text.front() == '-') {
        return "-" + groupNumber(text.substr(1));
    }
    size_t p = text.find('.');
    if (p == std::string_view::npos) {
        return groupThousands(text);
    }
    // The "." and the decimals are appended as they are: "1234.5678" gives "1,234.5678".
    return groupThousands(text.substr(0, p)) + std::string(text.substr(p));
}

namespace {

// An amount's text from the text of its magnitude: non-finite values as shortestText
// gives them, amounts too small to count as "0", a sign before negative ones.
template <class Positive>
std::string amountText(double x, Positive positive) {
    if (!std::isfinite(x)) return shortestText(x);
    if (isZeroAmount(x)) return "0";
    if (x < 0) return "-" + positive(-x);
    return positive(x);
}

}  // namespace

std::string formatFixed(double x, int decimals) {
    return amountText(x, [decimals](double v) { return fixedOfPositive(v, decimals); });
}

std::string formatAmountTrim(double x) { return amountText(x, trimOfPositive); }

std::string formatAmount(double x, int trim, int decimals) {
    return amountText(x, [trim, decimals](double v) {
        // Any trim other than 0 ignores decimals: 1234.001 with trim 1 gives "1,234", with trim 0
        // and decimals 2 it gives "1,234.00".
        return groupNumber(trim == 0 ? fixedOfPositive(v, decimals) : trimOfPositive(v));
    });
}

double parseAmount(std::string_view text) {
    // Only the empty text is 0; blanks alone still reach parseNumber and throw.
    if (text.empty()) {
        return 0;
    }
    std::string plain;
    plain.reserve(text.size());
    // Every comma is dropped wherever it stands, so "1,2,3" reads as 123.
    for (char c : text) {
        if (c != ',') plain += c;
    }
    try {
        return parseNumber(plain);
    } catch (const ConversionError&) {
        notANumber(text);   // name the text as the user typed it, commas included
    }
}

// Strict on both sides: values exactly 0.0001 apart are not the same.
bool sameAmount(double a, double b) { return a > b - amountZero && b > a - amountZero; }

std::string cutDecimals(std::string_view text, size_t decimals) {
    size_t p = text.find('.');
    if (p == std::string_view::npos) {
        return std::string(text);
    }
    // In exponent form only the mantissa's decimals are cut: dropping the exponent with
    // them would shift the number by powers of ten.
    size_t e = text.find('E');
    std::string_view exponent = e == std::string_view::npos ? std::string_view() : text.substr(e);
    // Without an exponent e stays npos, so the mantissa is the whole text.
    std::string_view mantissa = text.substr(0, e);
    // The left side counts the digits after the point: "7.123456" cut to 4 keeps "7.1234", and
    // "1.23456E-7" gives "1.2345E-7".
    if (mantissa.size() - p - 1 > decimals) {
        mantissa = mantissa.substr(0, decimals == 0 ? p : p + 1 + decimals);
    }
    return std::string(mantissa) + std::string(exponent);
}

std::string formatRate(double x) {
    if (x > -rateZero && x < rateZero) {
        return "0";
    }
    // The comparison is signed: 0.5 keeps 4 decimals, while 0.05 and every negative rate keep 6.
    return cutDecimals(shortestText(x), x > smallRate ? 4 : 6);
}

int32_t dateTimeToStamp(const LocalDateTime& t) {
    struct tm tm = {};
    // Years up to 1900 are taken as already counted from 1900, so 99 means 1999.
    tm.tm_year = t.year > 1900 ? t.year - 1900 : t.year;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    time_t stamp = mktime(&tm);
    // mktime happily returns times before 1970 and past 2038; neither fits a stamp.
    if (stamp < 0 || stamp > INT32_MAX) {
        return -1;
    }
    return static_cast<int32_t>(stamp);
}

LocalDateTime stampToDateTime(int32_t stamp) {
    time_t t = stamp;
    struct tm tm = {};
    if (localtime_r(&t, &tm) == nullptr) {
        // On failure the defaults of LocalDateTime come back: year 1970, month 1, day 1, zero
        // time.
        return {};
    }
    // tm counts years from 1900 and months from 0, hence the + 1900 and + 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string dateText(int32_t stamp) {
    LocalDateTime t = stampToDateTime(stamp);
    // padded fills to the width with zeros: day 5 gives "05", and year 999 gives "0999".
    return padded(t.day, 2) + "/" + padded(t.month, 2) + "/" + padded(t.year, 4);
}
