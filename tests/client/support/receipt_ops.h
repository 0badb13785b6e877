// Receipt pages as readable lines for tests, with fixed font metrics: a text is as wide as
// its length times its point size over 4 millimetres, so right-aligned figures land on
// positions a test can work out by hand.
#pragma once

#include "client/receipt/receipt_page.h"
#include "client/receipt/receipt_renderer.h"

#include <QStringList>

namespace testing_desk {

double fixedWidth(const QFont& font, const QString& text);

// One line per operation:
//   text X,Y SIZE[b][u] TEXT      (b bold, u underlined; X of a right-aligned text resolved)
//   line X,Y-X2,Y2
//   picture X,Y WxH
QStringList describe(const ReceiptPage& page);

// An exchange with every text of a single receipt.
ReceiptBody fullBody();

}  // namespace testing_desk
