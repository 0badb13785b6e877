/*
 * Checks the desk's arithmetic without any widgets. ExchangeFigures holds the desk's texts, two
 * divide flags and a decimal count, and each step method reads some texts, computes, and writes
 * formatted texts back. The table-driven test seeds one fresh object per case, runs one step
 * through run, and compares the whole ExchangeTexts struct, so a stray write to any field fails.
 * The other tests cover four things: which texts are already written when an unparseable text
 * throws ConversionError, the tolerance edges of rateBeyondLimit, the thresholds of
 * needsIdentitySheet, and how receiptRateText rounds.
 */
#include "client/desk/exchange_figures.h"

#include "records/format.h"

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

// gtest finds PrintTo by looking next to the printed type, so it stays outside the anonymous
// namespace; without it a failing comparison of ExchangeTexts would print raw bytes instead of
// every field.
void PrintTo(const ExchangeTexts& t, std::ostream* out) {
    *out << "{from " << t.fromAmount << ", to " << t.toAmount << ", rate " << t.rate << ", rate2 "
         << t.rate2 << ", buy " << t.buy << ", soldPrice " << t.soldPrice << ", sell " << t.sell
         << ", sellCost " << t.sellCost << ", fromBalance " << t.fromBalance << ", fromEnd "
         << t.fromEndBalance << ", toBalance " << t.toBalance << ", toEnd " << t.toEndBalance
         << ", profit " << t.profit << "}";
}

namespace {

// Each value stands for one teller action and maps to one call sequence in run.
enum class Step { selected, enterInBoughtAmount, soldAmountBoughtFollows, soldAmountRateFollows, inverseRate };

// Designated initializers leave every unnamed field at its ExchangeTexts default, so out also
// asserts that texts a step should not touch keep those defaults.
struct Case {
    const char* name;
    bool fromDivide;
    bool toDivide;
    int decimals;
    Step step;
    ExchangeTexts in;
    ExchangeTexts out;
};

// Every computed text of the desk for the steps the teller drives: choosing a currency
// (the rate proposed, then everything recalculated), Enter in the bought amount or the
// rate, Enter in the sold amount with or without the change box, Enter in the inverse rate.
const Case cases[] = {
    {"neither divides: the rate is buy over sell", false, false, 0, Step::selected,
     {.fromAmount = "100", .buy = "7.75", .soldPrice = "7.8", .sell = "1", .sellCost = "1",
      .fromBalance = "1,000", .toBalance = "50,000"},
     {.fromAmount = "100", .toAmount = "775", .rate = "7.75", .rate2 = "0.1290", .buy = "7.75",
      .soldPrice = "7.8", .sell = "1", .sellCost = "1", .fromBalance = "1,000",
      .fromEndBalance = "1,100", .toBalance = "50,000", .toEndBalance = "49,225", .profit = "5"}},
    {"bought divides: the rate is buy times sell, the sold amount divides", true, false, 2,
     Step::selected,
     {.fromAmount = "10000", .buy = "16.5", .soldPrice = "16", .sell = "7.8", .sellCost = "7.79",
      .fromBalance = "500,000", .toBalance = "1,000.5"},
     {.fromAmount = "10,000.00", .toAmount = "77.70", .rate = "128.7", .rate2 = "0.007770",
      .buy = "16.5", .soldPrice = "16", .sell = "7.8", .sellCost = "7.79",
      .fromBalance = "500,000", .fromEndBalance = "510,000.00", .toBalance = "1,000.5",
      .toEndBalance = "922.80", .profit = "19.72"}},
    {"both divide: the rate is buy over sell, one decimal", true, true, 1, Step::selected,
     {.fromAmount = "1000", .buy = "16.5", .soldPrice = "16", .sell = "0.2", .sellCost = "0.19"},
     {.fromAmount = "1,000.0", .toAmount = "12.1", .rate = "82.5", .rate2 = "0.012121",
      .buy = "16.5", .soldPrice = "16", .sell = "0.2", .sellCost = "0.19",
      .fromEndBalance = "1,000.0", .toEndBalance = "-12.1", .profit = "-1.2"}},
    {"a sell rate of 0 leaves the rate as it was", false, false, 0, Step::selected,
     {.fromAmount = "100", .rate = "7.8", .sell = "0"},
     {.fromAmount = "100", .toAmount = "780", .rate = "7.8", .rate2 = "0.1282",
      .fromEndBalance = "100", .toEndBalance = "-780"}},
    {"1234.5 at 0 decimals is 1,235 and the sold amount is made from 1235", false, false, 0,
     Step::enterInBoughtAmount,
     {.fromAmount = "1234.5", .rate = "7.8", .buy = "7.75", .soldPrice = "7.8", .sellCost = "1"},
     {.fromAmount = "1,235", .toAmount = "9,633", .rate = "7.8", .rate2 = "0.1282", .buy = "7.75",
      .soldPrice = "7.8", .sellCost = "1", .fromEndBalance = "1,235", .toEndBalance = "-9,633",
      .profit = "0"}},
    {"typed sold amount: the bought amount follows, the inverse rate stays", false, false, 0,
     Step::soldAmountBoughtFollows,
     {.toAmount = "780", .rate = "7.8", .rate2 = "0.5", .buy = "7.75", .soldPrice = "7.8",
      .sellCost = "1", .fromBalance = "1,000", .toBalance = "5,000"},
     {.fromAmount = "100", .toAmount = "780", .rate = "7.8", .rate2 = "0.5", .buy = "7.75",
      .soldPrice = "7.8", .sellCost = "1", .fromBalance = "1,000", .fromEndBalance = "1,100",
      .toBalance = "5,000", .toEndBalance = "4,220", .profit = "0"}},
    {"typed sold amount with the change box: the rate follows, cut", false, false, 0,
     Step::soldAmountRateFollows,
     {.fromAmount = "100", .toAmount = "785.4321", .rate = "7.8", .rate2 = "0.1282",
      .buy = "7.75", .soldPrice = "7.8", .sellCost = "1"},
     {.fromAmount = "100", .toAmount = "785", .rate = "7.85", .rate2 = "0.1282", .buy = "7.75",
      .soldPrice = "7.8", .sellCost = "1", .toEndBalance = "-785", .profit = "-5"}},
    {"typed sold amount, bought divides: the bought amount is rate times sold", true, false, 2,
     Step::soldAmountBoughtFollows,
     {.toAmount = "77.7", .rate = "128.7", .buy = "16.5", .soldPrice = "16", .sellCost = "7.79"},
     {.fromAmount = "9,999.99", .toAmount = "77.70", .rate = "128.7", .buy = "16.5",
      .soldPrice = "16", .sellCost = "7.79", .fromEndBalance = "9,999.99",
      .toEndBalance = "-77.70", .profit = "19.72"}},
    {"typed sold amount with the change box, bought divides: bought over sold", true, false, 0,
     Step::soldAmountRateFollows,
     {.fromAmount = "10,000", .toAmount = "78", .rate = "128.7"},
     {.fromAmount = "10,000", .toAmount = "78", .rate = "128.2051", .toEndBalance = "-78"}},
    {"typed inverse rate: the amounts use the full rate, the rate is shown cut", false, false, 2,
     Step::inverseRate,
     {.fromAmount = "10000", .rate = "7.8", .rate2 = "0.1282"},
     {.fromAmount = "10,000.00", .toAmount = "78,003.12", .rate = "7.8003", .rate2 = "0.1282",
      .fromEndBalance = "10,000.00", .toEndBalance = "-78,003.12"}},
    {"a rate of 0 with a dividing bought currency: the sold amount is 0", true, false, 0,
     Step::enterInBoughtAmount,
     {.fromAmount = "100", .rate = "0", .rate2 = "0.5"},
     {.fromAmount = "100", .rate = "0", .rate2 = "0.5", .fromEndBalance = "100"}},
    {"a dealer rate of 0 with a dividing bought currency: the profit is 0", true, false, 0,
     Step::enterInBoughtAmount,
     {.fromAmount = "1000", .rate = "82.5", .buy = "16.5", .soldPrice = "0"},
     {.fromAmount = "1,000", .toAmount = "12", .rate = "82.5", .rate2 = "0.012121", .buy = "16.5",
      .fromEndBalance = "1,000", .toEndBalance = "-12"}},
    {"the rate follows a bought amount of 0: it keeps its text", false, false, 0,
     Step::soldAmountRateFollows,
     {.toAmount = "50", .rate = "7.8"},
     {.toAmount = "50", .rate = "7.8", .toEndBalance = "-50"}},
    {"the bought amount follows a rate of 0: it is 0", false, false, 0,
     Step::soldAmountBoughtFollows,
     {.toAmount = "780", .rate = "0"},
     {.toAmount = "780", .rate = "0", .toEndBalance = "-780"}},
};

// Selected proposes a rate from buy and sell before recalculating, so a seeded rate is replaced
// unless sell is 0, as one case shows. The bool given to typeSoldAmount is the change box: true
// makes the rate follow the typed sold amount, false makes the bought amount follow.
void run(ExchangeFigures& f, Step step) {
    switch (step) {
    case Step::selected:
        f.proposeRate();
        f.recalculate();
        break;
    case Step::enterInBoughtAmount:
        f.recalculate();
        break;
    case Step::soldAmountBoughtFollows:
        f.typeSoldAmount(false);
        break;
    case Step::soldAmountRateFollows:
        f.typeSoldAmount(true);
        break;
    case Step::inverseRate:
        f.typeInverseRate();
        break;
    }
}

}  // namespace

// The first case traces as 100 × 7.75 = 775 sold, 1,000 + 100 = 1,100 and 50,000 − 775 = 49,225
// end balances, 1 / 7.75 = 0.1290 inverse rate and (7.8 − 7.75) × 100 = 5 profit. In the second
// case the rate is 16.5 × 7.8 = 128.7 and the sold amount is 10,000 / 128.7 = 77.70.
TEST(ExchangeFigures, EveryComputedText) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case keeps one case's texts and flags from leaking into the next.
        ExchangeFigures f;
        f.fromDivide = c.fromDivide;
        f.toDivide = c.toDivide;
        f.decimals = c.decimals;
        // Whole-struct assignment replaces every text, including those the case leaves at their
        // defaults.
        f.texts = c.in;
        run(f, c.step);
        EXPECT_EQ(f.texts, c.out);
    }
}

// Grouping commas are accepted in amounts but not in rates. A throw leaves behind whatever was
// written before the bad text was read.
TEST(ExchangeFigures, TextsThatAreNoNumberStopTheStepWhereTheyAreRead) {
    ExchangeFigures f;
    f.texts.fromAmount = "1,000";
    f.texts.rate = "7,8";   // a rate is a plain number
    // The end balance of the bought side is written before the rate is read, so it already shows
    // 1,000 while the sold amount keeps its default.
    EXPECT_THROW(f.recalculate(), ConversionError);
    // The steps before the rate was read are shown; the rest is as it was.
    EXPECT_EQ(f.texts.fromEndBalance, "1,000");
    EXPECT_EQ(f.texts.toAmount, "0");

    // Each of these texts is a form that a looser number parser would accept. All are refused, and
    // because the bought amount is read first, its end balance keeps its default.
    for (const char* typed : {"INF", "nan", "1e400", "1 000", "0x10"}) {
        SCOPED_TRACE(typed);
        ExchangeFigures g;
        g.texts.fromAmount = typed;
        EXPECT_THROW(g.recalculate(), ConversionError);
        EXPECT_EQ(g.texts.fromEndBalance, "0");
    }
    ExchangeFigures h;
    // A refused inverse rate leaves the rate at its default text.
    h.texts.rate2 = "-INF";
    EXPECT_THROW(h.typeInverseRate(), ConversionError);
    EXPECT_EQ(h.texts.rate, "1");
}

TEST(ExchangeFigures, RateLimitAtItsEdgeAndJustPast) {
    struct Limit {
        const char* name;
        double bought, sold;
        bool fromDivide, toDivide;
        double fromSell, toBuy;
        bool beyond;
    };
    const Limit limits[] = {
        // Neither divides: the limit is fromSell / toBuy = 7.85.
        {"neither: at the limit", 10000, 78500, false, false, 7.85, 1, false},
        {"neither: within the tolerance", 100000, 785005, false, false, 7.85, 1, false},
        {"neither: 0.0002 above", 10000, 78502, false, false, 7.85, 1, true},
        {"neither: below", 10000, 70000, false, false, 7.85, 1, false},
        // The bought currency divides: the limit is fromSell * toBuy = 124, from below.
        {"bought divides: at the limit", 124000, 1000, true, false, 16, 7.75, false},
        {"bought divides: within the tolerance", 123999.95, 1000, true, false, 16, 7.75, false},
        {"bought divides: 0.0002 below", 123999.8, 1000, true, false, 16, 7.75, true},
        {"bought divides: above", 130000, 1000, true, false, 16, 7.75, false},
        {"both divide as the bought one", 123999.8, 1000, true, true, 16, 7.75, true},
        // Only the sold currency divides: the limit is the product 125.6, the tolerance is
        // taken against the quotient 0.490625.
        {"sold divides: at the product", 1000, 125600, false, true, 7.85, 16, false},
        {"sold divides: 0.00005 above the product", 1000, 125600.05, false, true, 7.85, 16, true},
        {"sold divides: near the quotient", 1000, 490.625, false, true, 7.85, 16, false},
        // A negative bought amount is left to the stock check.
        {"a bought amount of -100", -100, 780, false, false, 7.85, 1, false},
        // Without the sold currency's buy rate no quotient holds the rate.
        {"no buy rate of the sold currency", 100, 1, false, false, 7.85, 0, true},
    };
    // The trace names the failing row, since every row runs in one test.
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(rateBeyondLimit(l.bought, l.sold, l.fromDivide, l.toDivide, l.fromSell, l.toBuy),
                  l.beyond);
    }
}

// Both products are compared to the threshold, and reaching it exactly counts: 2500 × 8 = 20000 is
// true, while 2499 × 8 = 19992 is false.
TEST(ExchangeFigures, LargeAmountsAndReceiptRates) {
    // A threshold of 0 never asks for the sheet, even for 1e9 amounts.
    EXPECT_FALSE(needsIdentitySheet(0, 1e9, 1e9, 8, 8));
    EXPECT_TRUE(needsIdentitySheet(20000, 0, 2500, 0, 8));       // 2500 x 8 = 20000
    EXPECT_FALSE(needsIdentitySheet(20000, 0, 2499, 0, 8));
    EXPECT_TRUE(needsIdentitySheet(20000, 2600, 0, 7.7, 0));     // 2600 x 7.7 = 20020
    // A negative amount's product is −38,500, and 100 × 1 = 100, so neither reaches 20,000.
    EXPECT_FALSE(needsIdentitySheet(20000, -5000, 100, 7.7, 1));

    // receiptRateText rounds half up to printDec places and drops trailing zeros. With printDec 0,
    // the text is returned unrounded, for example 7.8456 → 7.8456, while 0.1235 at 3 becomes
    // 0.124.
    const struct {
        const char* text;
        int printDec;
        const char* printed;
    } rates[] = {
        {"7.8456", 2, "7.85"}, {"7.8", 2, "7.8"},        {"7.8456", 0, "7.8456"},
        {"7.845", 2, "7.85"},  {"0.128205", 4, "0.1282"}, {"12", 1, "12"},
        {"128.7", 1, "128.7"}, {"0.1235", 3, "0.124"},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(receiptRateText(r.text, r.printDec), r.printed);
    }
    // Like the desk's rates, a receipt rate with a comma is no number.
    EXPECT_THROW(receiptRateText("7,845", 2), ConversionError);
}
