/*
 * Works out the desk's exchange figures as text. ExchangeFigures holds the desk's texts together
 * with the two currencies' divide flags and the amount decimals. Its steps read those texts,
 * compute, and write rounded texts back. A division goes through quotient, so a zero divisor gives
 * "0" or leaves a rate text unchanged. The free functions hold the save's rate limit, the
 * identity-sheet threshold and the cutting of a receipt's rate text, which the desk calls with
 * plain numbers.
 */
#include "client/desk/exchange_figures.h"

#include "records/field_error.h"

#include <cmath>
#include <optional>

namespace {

// a ÷ b, or nothing when b is 0 or the quotient is not a finite number.
std::optional<double> quotient(double a, double b) {
    // An infinity or NaN quotient is also refused, so an overflow never becomes a figure.
    if (b == 0) return std::nullopt;
    double q = a / b;
    if (!std::isfinite(q)) return std::nullopt;
    return q;
}

// The desk's captions of its figures, which a text that is no number is named by.
constexpr const char* fromAmountField = "買入金額";
constexpr const char* toAmountField = "賣出金額";
constexpr const char* rateField = "對換率";
constexpr const char* inverseRateField = "對換率 (倒數)";
constexpr const char* buyField = "買入";
constexpr const char* sellField = "賣出";
constexpr const char* soldPriceField = "買入行家";
constexpr const char* sellCostField = "賣出行家";
constexpr const char* fromBalanceField = "買入開始";
constexpr const char* toBalanceField = "賣出開始";

// The parse runs inside readField together with the field's caption. amountIn reads amounts with
// parseAmount, and numberIn reads rates with parseNumber.
double amountIn(const char* field, const std::string& text) {
    return readField(field, [&] { return parseAmount(text); });
}

double numberIn(const char* field, const std::string& text) {
    return readField(field, [&] { return parseNumber(text); });
}

// The rate text of x; a rate that is not a finite number keeps the text it had.
void setRate(std::string& text, std::optional<double> x) {
    // nullopt, from a zero divisor, likewise leaves the text as it was.
    if (x && std::isfinite(*x)) text = formatRate(*x);
}

}  // namespace

std::string ExchangeFigures::amount(double x) const {
    // formatAmount is given `decimals` places. A non-finite value shows as "0".
    return std::isfinite(x) ? formatAmount(x, 0, decimals) : std::string("0");
}

// With matching divide flags the rate is buy ÷ sell: 7.8 and 1.3 give 6. With different flags it
// is buy × sell, 10.14. A sell rate of 0 or less leaves the rate text as it is.
void ExchangeFigures::proposeRate() {
    double s = numberIn(sellField, texts.sell);
    if (s <= 0) return;
    double b = numberIn(buyField, texts.buy);
    if (fromDivide != toDivide) {
        setRate(texts.rate, b * s);
    } else {
        setRate(texts.rate, b / s);
    }
}

void ExchangeFigures::recalculate() {
    // The end balance is taken from the bought amount as typed. The next line then rewrites that
    // text in its rounded form.
    texts.fromEndBalance = amount(amountIn(fromBalanceField, texts.fromBalance) + amountIn(fromAmountField, texts.fromAmount));
    texts.fromAmount = amount(amountIn(fromAmountField, texts.fromAmount));
    double a = amountIn(fromAmountField, texts.fromAmount);
    double r = numberIn(rateField, texts.rate);
    // When the bought currency divides, the paid amount is bought ÷ rate (1000 at 8 gives 125).
    // Otherwise it is bought × rate (8000).
    if (fromDivide) {
        std::optional<double> sold = quotient(a, r);
        texts.toAmount = sold ? amount(*sold) : std::string("0");
    } else {
        texts.toAmount = amount(a * r);
    }
    // The paid amount is read back from its rounded text, so the balance and profit use the figure
    // that is shown.
    double b = amountIn(toAmountField, texts.toAmount);
    texts.toEndBalance = amount(amountIn(toBalanceField, texts.toBalance) - b);
    texts.profit = profitText(a, b);
    double shown = numberIn(rateField, texts.rate);
    // The inverse comes from the rate as now written. A rate of 0 or less leaves the inverse text
    // as it is.
    if (shown > 0) setRate(texts.rate2, 1 / shown);
}

void ExchangeFigures::typeSoldAmount(bool rateFollows) {
    texts.toEndBalance = amount(amountIn(toBalanceField, texts.toBalance) - amountIn(toAmountField, texts.toAmount));
    texts.toAmount = amount(amountIn(toAmountField, texts.toAmount));
    double b = amountIn(toAmountField, texts.toAmount);
    double a = amountIn(fromAmountField, texts.fromAmount);
    // The rate is bought ÷ paid when the bought currency divides and the paid amount is above 0,
    // and paid ÷ bought otherwise. A zero divisor keeps the old rate.
    if (rateFollows) {
        if (fromDivide && b > 0) {
            setRate(texts.rate, quotient(a, b));
        } else {
            setRate(texts.rate, quotient(b, a));
        }
    } else {
        double r = numberIn(rateField, texts.rate);
        // The bought amount is rate × paid when dividing with a rate above 0, and paid ÷ rate
        // otherwise. A zero rate gives "0".
        if (fromDivide && r > 0) {
            texts.fromAmount = amount(r * b);
        } else {
            std::optional<double> bought = quotient(b, r);
            texts.fromAmount = bought ? amount(*bought) : std::string("0");
        }
        texts.fromEndBalance =
            amount(amountIn(fromBalanceField, texts.fromBalance) + amountIn(fromAmountField, texts.fromAmount));
    }
    texts.profit = profitText(amountIn(fromAmountField, texts.fromAmount), b);
}

// The rate is first set at full precision, 1 ÷ typed, so the amounts are worked out from it.
// recalculate then rewrites the inverse, and the rate is cut to its displayed form from that
// inverse. Finally the inverse the teller typed is put back.
void ExchangeFigures::typeInverseRate() {
    double typed = numberIn(inverseRateField, texts.rate2);
    if (typed > 0) texts.rate = shortestText(1 / typed);
    std::string kept = texts.rate2;
    recalculate();
    double shown = numberIn(inverseRateField, texts.rate2);
    if (shown > 0) setRate(texts.rate, 1 / shown);
    texts.rate2 = kept;
}

std::string ExchangeFigures::profitText(double bought, double sold) const {
    // These rates are parsed with amountIn (parseAmount), not numberIn.
    double buy = amountIn(buyField, texts.buy);
    double dealer = amountIn(soldPriceField, texts.soldPrice);
    double cost = amountIn(sellCostField, texts.sellCost);
    double boughtPart = 0;
    if (fromDivide) {
        std::optional<double> atBuy = quotient(bought, buy);
        std::optional<double> perDealer = quotient(1, dealer);
        std::optional<double> perBuy = quotient(1, buy);
        if (!atBuy || !perDealer || !perBuy) return "0";
        // buy rate · (1/dealer − 1/buy) + bought/buy simplifies to bought ÷ dealer. A zero buy or
        // dealer rate makes the profit "0".
        boughtPart = *atBuy + bought * (*perDealer - *perBuy);
    } else {
        // The two terms sum to bought × dealer rate: 100 at 7.8 gives 780. Paying out 700 at a
        // cost rate of 1 leaves a profit of 80.
        boughtPart = bought * buy + bought * (dealer - buy);
    }
    double soldPart = 0;
    if (toDivide) {
        std::optional<double> atCost = quotient(sold, cost);
        if (!atCost) return "0";
        soldPart = *atCost;
    } else {
        soldPart = sold * cost;
    }
    return amount(boughtPart - soldPart);
}

bool rateBeyondLimit(double bought, double sold, bool fromDivide, bool toDivide, double fromSell,
                     double toBuy) {
    // A zero amount on either side always counts as beyond the limit.
    if (bought == 0 || sold == 0) return true;
    // p is the exchange's own rate, bought ÷ paid when the bought currency divides and paid ÷
    // bought otherwise.
    double p = fromDivide ? bought / sold : sold / bought;
    if (fromDivide) {
        // Example: fromSell 7.8 and toBuy 1 give a limit of 7.8. A p of 7.5 is below it, so the
        // rate is beyond the limit.
        double limit = fromSell * toBuy;
        return !sameAmount(limit, p) && limit > p;
    }
    // Without the sold currency's buy rate there is no quotient to hold the rate to; the
    // exchange is refused rather than let through at any rate.
    if (toBuy == 0) return true;
    double crossed = fromSell / toBuy;
    if (sameAmount(crossed, p)) return false;
    // The tolerance above is taken against the quotient even where the limit is the product.
    return toDivide ? fromSell * toBuy < p : crossed < p;
}

bool needsIdentitySheet(int threshold, double bought, double sold, double buyRate, double sellRate) {
    // Example: with a threshold of 8000, paying out 1000 at 7.8 makes 7800, which is below it.
    // Taking in 8000 at 1 reaches it, so the sheet is needed.
    return threshold > 0 && (sold * sellRate >= threshold || bought * buyRate >= threshold);
}

std::string receiptRateText(const std::string& rate, int printDec) {
    if (printDec < 1) return rate;
    size_t point = rate.find('.');
    size_t position = point == std::string::npos ? 0 : point + 1;
    // rate.size() − position counts the digits after the point, or the whole text when it has
    // none. For "7.12345" with printDec 2 that is 5, so the rate is cut.
    if (static_cast<size_t>(printDec) >= rate.size() - position) return rate;
    double scale = std::pow(10.0, printDec);
    double scaled = parseNumber(rate) * scale;
    if (!std::isfinite(scaled)) return rate;
    // For that example: the scaled value is 712.345, formatFixed with 0 decimals gives the whole
    // number, 712, and dividing by 100 gives 7.12.
    double whole = parseNumber(formatFixed(scaled, 0));
    return shortestText(whole / scale);
}
