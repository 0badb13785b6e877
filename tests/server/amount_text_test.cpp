/*
 * Checks the text the server makes from amounts and rates. serverAmountText rounds to the decimals
 * kept, then always shows two, with thousands separators. widenAmount turns a float back into the
 * double with the digits that were typed. quotientRate and exchangeRateText divide, but give "0"
 * rather than a result from a zero or non-finite operand.
 */
#include "server/amount_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Traced through the cases: 999.999 at 2 decimals rounds up to 1000 and so gains a separator.
// 1.005 at 2 gives "1.01", although the nearest double lies just below 1.005. A result that rounds
// to zero is a bare "0", with no sign and no decimals. Decimals of 3 also give "0", while -1
// leaves 1234.56 as it is.
TEST(ServerAmountText, RoundsToTheDecimalsKeptThenShowsTwo) {
    struct Case {
        double x;
        int decimals;
        const char* text;
    } cases[] = {
        {1234.56, 0, "1,235.00"},
        {1234.56, 1, "1,234.60"},
        {1234.56, 2, "1,234.56"},
        {1234.56, -1, "1,234.56"},
        {-5.5, 1, "-5.50"},
        {-1234.5, 0, "-1,235.00"},
        {1000, 0, "1,000.00"},
        {999.999, 2, "1,000.00"},
        {1234567.891, 2, "1,234,567.89"},
        {1.005, 2, "1.01"},
        {0.5, 0, "1.00"},
        {12.5, 0, "13.00"},
        {0.4, 0, "0"},          // rounds to nothing
        {0.004, 2, "0"},
        {0.00009, 2, "0"},
        {-0.00009, 2, "0"},
        {1234.5, 3, "0"},       // no such decimals
        {1e20, 2, "1E20.00"},   // beyond the plain form: shown, not refused
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serverAmountText(c.x, c.decimals), c.text) << c.x << " with " << c.decimals;
    }
    EXPECT_EQ(serverAmountText(std::numeric_limits<double>::infinity(), 2), "INF");
}

// A plain cast of 7.8f gives 7.800000190734863, not 7.8. Exact equality therefore holds only if
// the float is widened through its shortest decimal digits.
TEST(ServerAmountText, SinglePrecisionAmountsWidenToWhatWasTyped) {
    EXPECT_EQ(widenAmount(7.8f), 7.8);
    EXPECT_EQ(widenAmount(0.1f), 0.1);
    EXPECT_EQ(widenAmount(-123.45f), -123.45);
    EXPECT_EQ(widenAmount(7800.0f), 7800.0);
    EXPECT_EQ(widenAmount(0.0f), 0.0);
}

// 200 / 1570 is 0.127388..., and it shows as "0.1273": digits are cut, not rounded. 100 / 1250 is
// 0.08, and it shows with no trailing zeros. A zero divisor and any infinite or NaN operand give
// "0".
TEST(ServerRateText, QuotientsAndExchangeRatesNeverDivideByZeroOrNonFiniteValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a;
        double b;
        const char* text;
    } cases[] = {
        {1250, 100, "12.5"},
        {100, 1250, "0.08"},      // 0.1 or less: six decimals
        {200, 1570, "0.1273"},    // cut, not rounded
        {-7, 2, "-3.5"},
        {5, 0, "0"},
        {0, 5, "0"},
        {5, inf, "0"},
        {inf, 5, "0"},
        {nan, 5, "0"},
        {5, nan, "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quotientRate(c.a, c.b), c.text) << c.a << " / " << c.b;
    }
    // 100 units of a dividing currency bought for 1250: 100 / 1250; else 1250 / 100.
    EXPECT_EQ(exchangeRateText(true, 100, 1250), "0.08");
    EXPECT_EQ(exchangeRateText(false, 100, 1250), "12.5");
}

}  // namespace
