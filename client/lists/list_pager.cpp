/*
 * Tracks the offset, page size and total of a paged list from each reply; previous and next move
 * the offset by the largest page seen so far.
 */
#include "client/lists/list_pager.h"

#include <climits>

void ListPager::loaded(int received, int all) {
    rows = received;
    total = all;
    // In 64 bits: an offset near the top of the range plus a page must not wrap.
    moreFollow = static_cast<long long>(firstRecord) + rows < total;
    // The page size only grows: a last page of 7 rows after pages of 50 keeps previous and next
    // moving by 50.
    if (rows > pageSize) pageSize = rows;
}

void ListPager::previous() {
    firstRecord -= pageSize;
    if (firstRecord < 0) firstRecord = 0;
}

void ListPager::next() {
    long long moved = static_cast<long long>(firstRecord) + pageSize;
    firstRecord = moved > INT_MAX ? INT_MAX : static_cast<int>(moved);
}

QString ListPager::totalText() const { return QStringLiteral("总数: ") + QString::number(total); }

QString ListPager::displayText() const {
    long long last = moreFollow ? static_cast<long long>(firstRecord) + rows : total;
    return QStringLiteral("显示: ") + QString::number(static_cast<long long>(firstRecord) + 1) +
           "-" + QString::number(last);
}
