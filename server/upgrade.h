// The data-upgrade steps of KestoServer's start-up. The level a database has reached
// is the version of its first AboutConfig record; each step N (2, 3, 4, 7 and 10, in
// this order) runs when that level is below N, raises it to N and does its work.
// Nothing here creates an AboutConfig record: a database without one runs no step.
//
// The steps run inside the caller's exclusive transaction (the start-up's, taken here
// when the caller holds none) and never commit it: the start-up commits the new level
// together with the work of its steps, so each step runs at most once per database.
#pragma once

#include <string>
#include <vector>

// The level a database reaches once every step has run.
constexpr int newestDataLevel = 10;

struct UpgradeResult {
    std::vector<int> stepsRun;             // in the order they ran
    bool currency8279TradingKept = false;  // step 7 left the trading of a live currency 8279
};

// Runs the steps due.
//   2   nothing but the level.
//   3   stores the default receipt layout under the name "沃岚".
//   4   every rate block's dealer rate (sold) becomes its sell rate.
//   7   every employee gets the rights 0 to 9 (1023); the adjustments and exchanges
//       that name object 8279 as their currency are deleted, unless 8279 is a live
//       currency, whose trading is real and stays (a line in the log says so).
//   10  nothing but the level.
UpgradeResult upgradeDatabase();

// The company name (GBK) of the first AboutConfig record, inside the caller's
// transaction. A database without one gets one at newestDataLevel: it was made by this
// server, so no step has old data to mend. Nothing else of the record changes.
void storeCompanyName(const std::string& gbkName);
