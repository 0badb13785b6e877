/*
 * Holds the two report designs and the steps around them that need no window. Every function
 * reaches its request name, columns or totalled columns through branchReportDesign, so an unknown
 * mode throws before anything is built. The form builds the request with branchReportRequest,
 * sends it and passes the reply to readBranchReport. It then feeds the rows to branchReportTotals
 * and branchReportHint, and branchReportPeriod serves the printout.
 */
#include "client/reports/branch_report_requests.h"

#include "client/session/client_globals.h"
#include "records/protocol.h"
#include "ui/text.h"

#include <optional>
#include <stdexcept>

namespace {

// Summary: eight columns with only the currency name left-aligned; the totals add columns 2, 4 and
// 6, the bought amount, sold amount and bought profit.
const BranchReportDesign summaryDesign{
    reportBuySellSum,
    "外币买卖总表",
    1,
    {{"ID", 1},
     {"外币名称", 120},
     {"买入金额", 100},
     {"买入次数", 100},
     {"卖出金额", 100},
     {"卖出次数", 100},
     {"买入利润", 100},
     {"卖出利润", 100}},
    {2, 4, 6}};

// Detail: nine columns with the four after the oid left-aligned; the totals add columns 6, 7 and
// 8, the two amounts and the gross profit.
const BranchReportDesign detailDesign{
    reportBuySell,
    "外币买卖详表",
    4,
    {{"ID", 1},
     {"日期", 80},
     {"编号", 100},
     {"由外币", 100},
     {"对换外币", 100},
     {"对换率", 80},
     {"由金额", 80},
     {"对换金额", 80},
     {"毛利", 80}},
    {6, 7, 8}};

// Locale-free, whatever the machine's date format.
QString shortDate(const QDate& date) {
    return QString::asprintf("%02d/%02d/%04d", date.day(), date.month(), date.year());
}

}  // namespace

const BranchReportDesign& branchReportDesign(int mode) {
    if (mode == buySellSummary) return summaryDesign;
    if (mode == buySellDetail) return detailDesign;
    throw std::invalid_argument("no such branch report");
}

std::vector<int> branchReportChoices(int count, int4 home) {
    std::vector<int> choices;
    // Indexes stop at the shorter of count and branchOids. Example: branchOids {10, 20, 30} with
    // home 20 gives {1}, and home 0 gives {0, 1, 2}.
    for (int i = 0; i < count && i < static_cast<int>(branchOids.size()); i++) {
        if (home == 0 || branchOids[static_cast<size_t>(i)] == home) choices.push_back(i);
    }
    return choices;
}

Request branchReportRequest(int mode, int branchIndex, int32_t from, int32_t to) {
    const BranchReportDesign& design = branchReportDesign(mode);
    // An out-of-range index throws NoBranchSelected here, before the request exists.
    const int4 branch = branchOidAt(branchIndex);
    Request request(cmdReport, design.requestName);
    request.int32(branch);
    request.int32(from);
    request.int32(to);
    return request;
}

ListRows readBranchReport(int mode, Reply& reply) {
    // The cells after the first are the columns minus one: 7 for the summary and 8 for the detail.
    const int further = static_cast<int>(branchReportDesign(mode).columns.size()) - 1;
    return readListReply(ListShape::untilEmpty, reply, stringCells(further));
}

std::array<double, 3> branchReportTotals(int mode, const std::vector<QStringList>& rows) {
    const BranchReportDesign& design = branchReportDesign(mode);
    std::array<double, 3> sums{0, 0, 0};
    for (const QStringList& row : rows) {
        for (size_t i = 0; i < sums.size(); i++) {
            const int col = design.totalled[i];
            // A row too short to have a totalled column adds nothing for it.
            if (col >= row.size()) continue;
            if (std::optional<double> x = BranchReportSort::valueOf(row[col].toStdString())) {
                sums[i] += *x;
            }
        }
    }
    return sums;
}

QString branchReportHint(const std::array<double, 3>& totals) {
    return QStringLiteral("由金额: ") + ui::amountText(totals[0], 1) +
           QStringLiteral("   对换金额: ") + ui::amountText(totals[1], 1) +
           QStringLiteral("   总毛利:") + ui::amountText(totals[2], 1);
}

QString branchReportPeriod(int mode, const QDate& from, const QDate& to) {
    const QString first = shortDate(from);
    const QString last = shortDate(to);
    // Only a detail period of one day prints a single date, and an unknown mode gives an empty
    // line.
    if (mode == buySellDetail && first == last) return QStringLiteral("日期: ") + first;
    if (mode == buySellDetail) return QStringLiteral("日期由 ") + first + QStringLiteral(" 至 ") + last;
    if (mode == buySellSummary) return QStringLiteral("由 ") + first + QStringLiteral(" 至 ") + last;
    return QString();
}
