// Clearing of the trading data: the server window's hidden action (Ctrl+Alt+R), which
// deletes every exchange, stock sale and stock adjustment and empties the stock of
// every branch, after the operator's confirmation.
#pragma once

class QWidget;

// Runs the clearing with its question and messages shown over `owner`. Before it deletes
// anything it makes a backup (TBackupForm::backupToFile into a new archive) and stops
// with a message when that fails; like all of the window's database work it shows no
// dialog while the database lock is held.
void clearTradingData(QWidget* owner);
