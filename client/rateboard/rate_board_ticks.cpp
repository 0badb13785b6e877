/*
 * Builds the request for one board tick and turns its reply into one board row. The reply is read
 * in this order: the status, then the currency record, then, only if a whole rate block remains,
 * the buy and sell rates, which boardRateText formats.
 */
#include "client/rateboard/rate_board_ticks.h"

#include "client/currencies/foreign_rates.h"
#include "records/format.h"
#include "ui/image.h"

#include <QByteArray>

Request foreignRateRequest(int4 tickCount, int4 branchOid) {
    Request request(cmdGet, requestForeignRate);
    request.int32(tickCount);
    request.int32(branchOid);
    return request;
}

std::optional<BoardRow> readBoardRow(Reply& reply) {
    if (reply.int32() != replyOk) return std::nullopt;
    Owned<Foreign> currency = reply.record(readForeign);
    // A currency record cut short by the end of the reply gives no row, so nothing half-read
    // reaches the board.
    if (reply.reader().overrun()) return std::nullopt;
    BoardRow row;
    row.name = windowText(currency->name);
    if (currency->image.size() > 0 && currency->image.get() != nullptr) {
        QByteArray jpeg(reinterpret_cast<const char*>(currency->image.get()),
                        static_cast<qsizetype>(currency->image.size()));
        row.flag = ui::decodeJpeg(jpeg, row.picture) ? BoardRow::Flag::picture
                                                     : BoardRow::Flag::undecodable;
    }
    if (reply.remaining() >= rateBlockSize) {
        Owned<BranchExInfo> rates = reply.record(readBranchExInfo);
        row.buy = boardRateText(rates->buy, currency->divide);
        row.sell = boardRateText(rates->sell, currency->divide);
    }
    return row;
}

// For example, a divide currency with a rate of 0.5 is shown as 5000, and a rate of 0.5 without
// divide is shown as 0.5.
QString boardRateText(double rate, bool divide) {
    return QString::fromStdString(shortestText(divide ? rate * 10000 : rate));
}
