// What the exchange list makes of several exchanges of one customer's visit, without a
// window: one joint receipt drawn through the receipt renderer, and the cells of the
// spreadsheet form "combine.xls" (up to ten exchanges against Hong Kong dollars).
//
// Rows are grid rows of the list (exchange_list_rows.h), the selection from top to bottom.
// Every check and every conversion is done before the first thing is drawn or written, so
// a refused or malformed selection leaves no half receipt and no half form.
#pragma once

#include "records/tables.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <vector>

class TFPosSetupForm;

using ExchangeRows = std::vector<QStringList>;

// The currency the form is about: every exchange of it has Hong Kong dollars on one side.
constexpr const char* hkdName = "港币 HKD";
// The template beside the program, and the filled copy written next to it (the template
// itself stays as shipped).
constexpr const char* combineTemplatePath = "\\combine.xls";
constexpr const char* combineFilledPath = "\\combine_filled.xlsx";
// The most exchanges the form has lines for, from row 17 on.
constexpr int combineLines = 10;
constexpr int combineFirstLine = 17;

// The message that refuses a joint receipt of `rows`; "" when it may be printed.
QString jointReceiptRefusal(const ExchangeRows& rows);
// Draws the joint receipt on `printer` (its layout loaded) and prints it: the header once,
// a body for each row (the date and the customer of the first row in the first body only),
// the total of the sold amounts under the sold currency, the foot, on a page as long as
// what was drawn plus 5 mm. A sold amount that is no amount throws ConversionError before
// anything is drawn.
void printJointReceipt(TFPosSetupForm& printer, const ExchangeRows& rows);

// The message that refuses an export of `rows`; "" when they may be exported.
QString combineRefusal(const ExchangeRows& rows);
// The customer number in a row's customer column: up to its first blank.
QString customerNumberOf(const QStringList& row);

struct CombineCell {
    int column;   // from A = 1
    int row;
    QVariant value;
};
// The cells of the form for `rows` of `customer`: the customer's details, the first row's
// date and number, one line per row, and the lines after the last emptied up to row 26.
// Throws ConversionError for an amount or printed rate that is no number.
std::vector<CombineCell> combineCells(const ExchangeRows& rows, const Customer& customer);
