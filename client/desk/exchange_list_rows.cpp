/*
 * Turns one reply row of the Exchange list into grid texts and builds the list's search condition
 * from the window's filters.
 */
#include "client/desk/exchange_list_rows.h"

#include "client/session/client_globals.h"
#include "client/lists/list_condition.h"
#include "client/lists/list_reply.h"
#include "ui/text.h"

namespace {

// The texts after the stamp: branch to printed rate.
constexpr int textsAfterStamp = exchange_column::count - 2;

}  // namespace

void readExchangeCells(Reply& reply, QStringList& cells) {
    cells << exchangeDateText(reply.int32());
    // 13 - 2 = 11 texts follow the oid and the stamp, from branch to printed rate.
    readStrings(reply, textsAfterStamp, cells);
}

QString exchangeDateText(int32_t stamp) {
    // The date and the hour and minute are joined by one blank.
    return ui::dateTextOf(stamp) + " " + ui::hourMinuteTextOf(stamp);
}

QString exchangeListCondition(const ExchangeFilter& filter) {
    QString condition;
    if (filter.branchIndex > 0) {
        // Index 0 adds no branch clause; index i sends branchOids[i - 1].
        condition += " and branch=" + QString::number(branchOidAt(filter.branchIndex - 1));
    }
    QString number = searchNumber(QStringLiteral("找換編號"), filter.number);
    if (!number.isEmpty()) condition += " and id=" + number;
    QString customer = searchText(QStringLiteral("客戶編號"), filter.customer);
    if (!customer.isEmpty()) {
        // The null test keeps out exchanges without a customer before the substring match.
        condition += " and customer!=null and customer.id like '%" + customer + "%'";
    }
    // Exactly one of the two clauses is always added, so valid and cancelled exchanges never
    // appear together.
    condition += filter.valid ? " and cancel=false" : " and cancel=true";
    return condition;
}
