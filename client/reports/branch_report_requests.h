// The branch reports without a window: what each report shows (columns, caption, alignment,
// the columns its totals line adds up), its request, the reading of its reply, the totals
// line and the printed period line. TBranchReportForm puts them on screen.
//
// Both reports answer with rows of texts up to an empty first text and carry no status, so a
// reply that was not received (the connection's stand-in of replyFailed and "Server
// disconnected.") reads as lost, never as rows; a reply that ends inside a row reads as
// malformed.
#pragma once

#include "client/lists/list_reply.h"
#include "client/reports/branch_report_sort.h"
#include "client/session/server_connection.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <vector>

struct BranchReportColumn {
    const char* header;
    int width;
};

struct BranchReportDesign {
    const char* requestName;
    const char* caption;
    // Columns up to this one are left-aligned on screen and in print, later ones right.
    int leftColumns;
    // Every column from 0 (the oid, width 1).
    std::vector<BranchReportColumn> columns;
    // The columns behind the totals line's "由金额", "对换金额" and "总毛利".
    std::array<int, 3> totalled;
};

// buySellSummary or buySellDetail; anything else throws std::invalid_argument.
const BranchReportDesign& branchReportDesign(int mode);

// The branches the window offers, as indexes into the main window's `count` branches
// (branchOids): every one to an employee of no branch (`home` 0), the employee's own alone
// otherwise, since the server answers another branch's report with no rows; none when
// the own branch is not among them.
std::vector<int> branchReportChoices(int count, int4 home);

// The request of the report for the main window's branch `branchIndex` (an index into
// branchOids) over the stamps from..to. NoBranchSelected when there is no such branch:
// nothing is built.
Request branchReportRequest(int mode, int branchIndex, int32_t from, int32_t to);

// Its reply as grid rows, each as many texts as the report has columns.
ListRows readBranchReport(int mode, Reply& reply);

// The three sums of the totals line. The summary lists each exchange's profit under both of
// its currencies (bought and sold profit), so it sums the bought profit alone: every
// exchange's profit counted once. Cells that read as no number add nothing.
std::array<double, 3> branchReportTotals(int mode, const std::vector<QStringList>& rows);
QString branchReportHint(const std::array<double, 3>& totals);

// The third title line of a printout: the period of the pickers' dates.
QString branchReportPeriod(int mode, const QDate& from, const QDate& to);
