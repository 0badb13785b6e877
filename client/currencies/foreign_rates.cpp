/*
 * Reads and checks what the currency windows send and receive: the rate blocks that follow a
 * currency, the rows of the currency list and the typed rates and print decimals. Rows typed in
 * the rate grid pass rateCheck before rateBlocks turns them into blocks, so a rate that does not
 * parse is reported as text rather than thrown.
 */
#include "client/currencies/foreign_rates.h"

#include "client/lists/list_reply.h"
#include "client/session/client_globals.h"
#include "client/session/field_values.h"
#include "records/format.h"

#include <limits>

namespace {

constexpr double smallestRate = 0.0001;
constexpr const char* rateErrorText = "汇率设定错误.";

// A figure of a list row: a number, never blank (a blank would be the end of the list
// read in the wrong place).
bool isFigure(const QString& text) {
    if (text.trimmed().isEmpty()) return false;
    try {
        parseAmount(text.toStdString());
        return true;
    } catch (const ConversionError&) {
        return false;
    }
}

}  // namespace

std::vector<BranchExInfo> readRateBlocks(Reply& reply) {
    // A trailing part shorter than one block is left unread: 100 remaining bytes give two 44-byte
    // blocks and leave 12.
    std::vector<BranchExInfo> blocks;
    while (reply.remaining() >= rateBlockSize) blocks.push_back(*reply.record(readBranchExInfo));
    return blocks;
}

QString branchNameOf(int4 branchOid, const QStringList& names) {
    for (size_t i = 0; i < branchOids.size() && i < (size_t)names.size(); i++) {
        if (branchOids[i] == branchOid) return names[(qsizetype)i];
    }
    // A branch the client does not list is shown by its oid, for example "15".
    return QString::number(branchOid);
}

QString rateCheck(const std::vector<RateRow>& rows) {
    for (const RateRow& row : rows) {
        for (const QString* cell : {&row.buy, &row.sell, &row.sold}) {
            double rate = 0;
            try {
                rate = parseAmount(cell->toStdString());
            } catch (const ConversionError&) {
                // A rate that does not parse is reported without the branch name.
                return rateErrorText;
            }
            // The first rate in order that is zero or negative ends the check, prefixed with its
            // row's branch name.
            if (sameAmount(rate, 0) || rate < 0) return row.name + rateErrorText;
        }
    }
    return QString();
}

std::vector<BranchExInfo> rateBlocks(const std::vector<RateRow>& rows) {
    std::vector<BranchExInfo> blocks;
    for (const RateRow& row : rows) {
        BranchExInfo block;
        block.branch = dbReference<Branch>((oid_t)row.branch);
        block.buy = parseAmount(row.buy.toStdString());
        block.sell = parseAmount(row.sell.toStdString());
        block.sold = parseAmount(row.sold.toStdString());
        blocks.push_back(block);
    }
    return blocks;
}

int1 printDecOf(const QString& text) {
    const QString field = QStringLiteral("匯率小數位列印");
    int32_t value = integerField(field, text);
    // A value of 200, for example, fits int32 but not the stored byte, so it is refused here.
    if (value < std::numeric_limits<int1>::min() || value > std::numeric_limits<int1>::max()) {
        throw FieldError(field.toStdString(),
                         "'" + text.trimmed().toStdString() + "' 超出范围 (-128 至 127).");
    }
    return (int1)value;
}

void readForeignCells(Reply& reply, QStringList& cells) {
    readStrings(reply, 6, cells);
    try {
        // The first cell must read as a whole number above 0; anything else, blank included, marks
        // the row as malformed.
        if (parseInteger(cells[0].toStdString()) <= 0) throw MalformedRow();
    } catch (const ConversionError&) {
        throw MalformedRow();
    }
    // Every cell from the fourth on must be a figure, which catches a short row whose next row
    // slid into its place.
    for (qsizetype i = 3; i < cells.size(); i++) {
        if (!isFigure(cells[i])) throw MalformedRow();
    }
}
