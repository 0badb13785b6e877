#include "server/amount_text.h"

#include "records/format.h"

#include <charconv>
#include <cmath>

std::string serverAmountText(double x, int decimals) {
    if (!std::isfinite(x)) {
        return shortestText(x);
    }
    if (x > -0.0001 && x < 0.0001) {
        return "0";
    }
    if (x < 0) {
        return "-" + serverAmountText(-x, decimals);
    }
    // Rounded to the decimals kept, then read back and shown with the default two.
    std::string rounded = formatFixed(x, decimals);
    try {
        return groupNumber(formatFixed(parseAmount(rounded), -1));
    } catch (const ConversionError&) {
        return rounded;   // an amount in exponent form ("1E20.00") is shown as it is
    }
}

double widenAmount(real4 x) {
    if (!std::isfinite(x)) {
        return x;
    }
    char text[32];
    auto written = std::to_chars(text, text + sizeof text, x);
    double wide = x;
    std::from_chars(text, written.ptr, wide);
    return wide;
}

std::string quotientRate(double a, double b) {
    if (b == 0 || !std::isfinite(a) || !std::isfinite(b)) {
        return "0";
    }
    return formatRate(a / b);
}

std::string exchangeRateText(bool boughtDivides, double fromAmount, double toAmount) {
    return boughtDivides ? quotientRate(fromAmount, toAmount) : quotientRate(toAmount, fromAmount);
}
