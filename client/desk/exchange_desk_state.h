// What the exchange desk knows beyond the texts its controls show: its mode, the branch's
// rules, the chosen people, what it fetched of the two chosen currencies, and in view mode
// the stored exchange it shows.
#pragma once

#include "engine/stdtp.h"

#include <QString>

#include <cstdint>

enum class DeskMode {
    desk,   // the teller enters, saves, prints and cancels exchanges
    view,   // one stored exchange, read only, with reprints of its receipt and identity sheet
};

struct ExchangeDeskState {
    DeskMode mode = DeskMode::desk;
    int threshold = 0;     // the branch's printAmount; 0 in view mode
    int8_t decimals = 0;   // the branch's declen; 0 in view mode

    int4 employeeOid = 0;  // the logged-in employee, taken when the window shows
    int4 customerOid = 0;  // the chosen customer, 0 = none

    // The two chosen currencies' rules, from their rates.
    bool fromDivide = false;
    bool toDivide = false;
    double fromSell = 0;   // the bought currency's sell rate (the save's rate limit)
    double toBuy = 0;      // the sold currency's buy rate
    int fromPrintDec = 0;
    int toPrintDec = 0;

    QString quickCode;     // digits typed with Ctrl held in a currency grid

    // View mode: the shown exchange and its two currencies.
    int4 viewedOid = 0;
    int4 viewFromOid = 0;
    int4 viewToOid = -1;
};
