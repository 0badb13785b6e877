// Clearing of trading data, the hidden action of the server window (Ctrl+Alt+R): every
// exchange, stock sale and stock adjustment is deleted and every branch's stock
// emptied. Customers, identity sheets, currencies, rates, employees, settings and the
// stock shifts stay. No widgets: the window hands in its dialogs.
#pragma once

#include <functional>
#include <string>

// What the clearing needs from the window. Texts are UTF-8.
struct ClearingDialogs {
    // The yes/no question (yesNoBox); true for Yes. Asked before the lock is taken.
    std::function<bool(const std::string& question)> ask;
    // A message (messageBox). Shown only once the lock is released.
    std::function<void(const std::string& message)> show;
    // Archives the database before anything is deleted; false when that failed. It is
    // called while the clearing holds the exclusive lock with nothing changed yet, so
    // that the archive holds exactly what is then cleared; it should archive without
    // ending that transaction (should it commit, the clearing takes the lock again and
    // checks again). Shows nothing itself. Without one nothing is cleared.
    std::function<bool()> makeArchive;
};

enum class ClearingResult {
    declined,           // the question was answered No
    currenciesMissing,  // the currencies "0" and "01" are not both stored: nothing happens
    archiveFailed,      // nothing cleared, and a message says so
    cleared,            // committed, and a message says so
};

// The texts of the clearing.
inline constexpr const char* clearingQuestion = "清除所有记录吗?";
inline constexpr const char* clearingDone = "成功清除记录.";
inline constexpr const char* clearingArchiveFailed = "备份失败, 没有清除记录.";

// The window's clearActionExecute: asks, then under the exclusive lock checks that the
// currencies "0" and "01" are stored, archives, deletes and empties the stocks, and
// commits; a failed check or archive rolls back. The lock is released before any
// message is shown. Runs on the window's thread, which the database is attached to.
ClearingResult clearTradingData(const ClearingDialogs& dialogs);
