// One tick of the rate board without a window: the request for the tick's currency and
// what its reply puts in a row of the board.
#pragma once

#include "client/session/server_connection.h"

#include <QImage>
#include <QString>

#include <optional>

// The rows of the board; tick n fills row n mod boardRows.
constexpr int boardRows = 4;

// get "ForeignRate": the tick's number and the branch whose rates show (0: any).
Request foreignRateRequest(int4 tickCount, int4 branchOid);

// What one row of the board shows.
struct BoardRow {
    // No flag in the reply clears the picture; bytes that do not decode leave it.
    enum class Flag { none, picture, undecodable };
    Flag flag = Flag::none;
    QImage picture;
    QString name;
    // "" when the reply carries no rates of the currency for the branch.
    QString buy;
    QString sell;
};

// The row a reply shows, or none when the server refused (no currency is shown on the
// board) or the call failed. The rates are read only when a whole rate block follows the
// currency, so a short reply never reads past its end.
std::optional<BoardRow> readBoardRow(Reply& reply);

// A rate as the board shows it: a divide currency's rate times 10000, in its shortest
// text of at most 15 significant digits.
QString boardRateText(double rate, bool divide);
