// The amounts and rates of the server's list and report rows. Unlike the client's
// windows the server always shows two decimals, after rounding the amount to the
// decimals it is kept in (a branch's 0, 1 or 2).
#pragma once

#include "engine/stdtp.h"

#include <string>

// The amount rounded half up (after a nudge of 0.0001) to `decimals` (0, 1 or 2; -1
// stands for 2), then shown with exactly two decimals and its integer part grouped:
// 1234.56 gives "1,235.00" with 0 decimals, "1,234.60" with 1 and "1,234.56" with 2;
// -5.5 with 1 gives "-5.50". Amounts that round to nothing, magnitudes below 0.0001
// and any other count of decimals give "0".
std::string serverAmountText(double x, int decimals);

// A real4 amount as the double of its shortest decimal text: an amount typed as 7.8
// and stored in single precision is 7.8 again, not 7.80000019..., before a rate is
// computed from it or it is rounded for display.
double widenAmount(real4 x);

// a / b as a rate text (formatRate); "0" where b is 0 or either is not finite, so that
// a damaged amount never shows an infinite or undefined rate.
std::string quotientRate(double a, double b);

// The rate of an exchange as its rows show it: fromAmount / toAmount when the bought
// currency divides, else toAmount / fromAmount.
std::string exchangeRateText(bool boughtDivides, double fromAmount, double toAmount);
