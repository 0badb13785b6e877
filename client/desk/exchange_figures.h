// The exchange desk's arithmetic over the texts that the desk shows.
//
// Every step reads the texts (amounts with parseAmount, rates with parseNumber) and writes
// texts back, so that each figure is rounded to its shown form before the next step uses
// it: the teller sees exactly the figures the exchange is made of. A step that meets a text
// that is not a number throws ConversionError; whatever it wrote before stays written, as
// the desk shows it.
//
// A division by zero never makes a figure: an amount or the profit that would divide by a
// zero rate or amount shows "0", and a rate that would keeps its text. Nothing here sends
// anything; the save's own checks stop an exchange with a zero amount.
//
// Plain C++ without widgets.
#pragma once

#include <string>

// The texts of the desk's figures. The rates and balances start at "0", the rate and its
// inverse at "1", as a fresh desk shows them.
struct ExchangeTexts {
    std::string fromAmount = "0";      // amount taken in
    std::string toAmount = "0";        // amount paid out
    std::string rate = "1";            // exchange rate
    std::string rate2 = "1";           // its inverse
    std::string buy = "0";             // the bought currency's buy rate
    std::string soldPrice = "0";       // the bought currency's dealer rate
    std::string sell = "0";            // the sold currency's sell rate
    std::string sellCost = "0";        // the sold currency's dealer rate
    std::string fromBalance = "0";     // stock of the bought currency before and after
    std::string fromEndBalance = "0";
    std::string toBalance = "0";       // stock of the sold currency before and after
    std::string toEndBalance = "0";
    std::string profit = "0";          // expected profit

    bool operator==(const ExchangeTexts&) const = default;
};

class ExchangeFigures {
  public:
    ExchangeTexts texts;
    bool fromDivide = false;   // the bought currency's rates divide
    bool toDivide = false;     // the sold currency's rates divide
    int decimals = 0;          // of every amount text: 0, 1 or 2

    // The rate the desk proposes for the two currencies' rates (their sell rate above 0).
    void proposeRate();
    // Everything from the bought amount and the rate.
    void recalculate();
    // The sold amount was typed: the bought amount follows, or with `rateFollows` the rate.
    void typeSoldAmount(bool rateFollows);
    // The inverse rate was typed: the rate follows at full precision for the amounts, then
    // is shown cut.
    void typeInverseRate();

    // The expected profit of the shown texts: the bought amount at the bought currency's
    // dealer rate less the sold amount at the sold currency's.
    std::string profitText(double bought, double sold) const;

  private:
    std::string amount(double x) const;
};

// The save's rate limit: true when the rate of `bought` against `sold` goes beyond the
// cross of the branch's opposite rates (the bought currency's sell rate against the sold
// currency's buy rate), with the tolerance of sameAmount.
bool rateBeyondLimit(double bought, double sold, bool fromDivide, bool toDivide, double fromSell,
                     double toBuy);

// True when an exchange needs the customer identity sheet: a threshold above 0 and the sold
// amount at the sell rate, or the bought amount at the buy rate, at or above it.
bool needsIdentitySheet(int threshold, double bought, double sold, double buyRate, double sellRate);

// A rate text as a receipt prints it: rounded half up to `printDec` decimals when it has
// more, unchanged when it has fewer or `printDec` is below 1. Throws ConversionError for a
// text that is not a number.
std::string receiptRateText(const std::string& rate, int printDec);
