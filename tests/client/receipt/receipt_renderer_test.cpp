/*
 * Draws receipts with ReceiptRenderer onto a ReceiptPage and compares the page's operations, as
 * describe writes them one per line, with expected lists. Each line gives the kind, the position
 * in millimetres, the point size with b for bold and u for underline, and the text.
 * renderHeaderFoot starts the page afresh and draws the header, the foot or both.
 * renderReceiptBody places its lines from the table block's top and advances currentY. In the
 * joint sequence the header is drawn once beforehand and each body adds only its own lines.
 */
#include "client/receipt/receipt_renderer.h"

#include "ui/support/print.h"
#include "support/receipt_ops.h"

#include <gtest/gtest.h>

using testing_desk::describe;
using testing_desk::fullBody;

namespace {

// The default layout's header and foot, as every single receipt starts.
const QStringList header = {
    "text 12,1 18b 沃嵐人民幣找換行",
    "text 5,7 12b Tivra Foreign Money Exchange",
    "text 10,13 8 G/F., 7, Demo Street, Kowloon",
    "text 24,17 16bu 外幣找換單",
};
// The default foot. In a single receipt it is listed right after the header, before the body
// lines.
const QStringList foot = {
    "text 7,90 8                分毫尾數不設找續",
    "text 7,93 8 離開櫃台前請驗明真假, 核算清楚, 出門恕不負責",
    "text 7,96 8 ",
    "text 7,99 8              謝謝     Thank You",
    "text 0,103 8 _",
};

// currentY is where the renderer stands after the body: 24 mm below the Buy line in each case
// here.
struct BodyCase {
    const char* what;
    ReceiptBody body;
    QStringList lines;
    int currentY;
};

// The bought and the sold block of the full receipt, from the "Buy" line at y down.
QStringList boughtAndSold(int y) {
    // Lines are spaced from the Buy line: the currency 6 mm below it, To 18 mm below, and the
    // received currency 24 mm below.
    auto at = [](int x, int y) { return QString("%1,%2").arg(x).arg(y); };
    return {"text " + at(5, y) + " 12b Buy 买入",
            "text " + at(5, y + 6) + " 12b HKD 港元",
            "text " + at(60, y + 6) + " 12b 1,500",          // 80 - 5 * 12 / 4 - 5
            "text " + at(5, y + 18) + " 12b To 对换",
            "text " + at(5, y + 24) + " 16b RMB 人民币",
            "text " + at(53, y + 24) + " 18bu 1,551"};       // 80 - trunc(5 * 18 / 4) - 5
}

// Each missing line moves what follows 5 mm up. Without a customer, the rate line moves from 48 to
// 43. Without either the customer or the inverse rate, the bought block moves from 60 to 55, and
// currentY moves from 84 to 79.
std::vector<BodyCase> bodyCases() {
    const QString date = "text 5,30 12 日期: 20/12/2002 15:34:00";
    const QString number = "text 5,35 12 编号: 110500003";
    const QString customer = "text 5,40 12 客户: A123 陈大文";
    std::vector<BodyCase> cases;
    cases.push_back({"full receipt", fullBody(),
                     QStringList{date, number, customer,
                                 "text 5,48 16 Rate 对换率: 7.85",
                                 "text 5,53 16              0.1274"} +
                         boughtAndSold(60),
                     84});
    ReceiptBody noCustomer = fullBody();
    noCustomer.customer.clear();
    cases.push_back({"no customer: the rate line 5 mm higher", noCustomer,
                     QStringList{date, number,
                                 "text 5,43 16 Rate 对换率: 7.85",
                                 "text 5,48 16              0.1274"} +
                         boughtAndSold(55),
                     79});
    ReceiptBody noRate2 = fullBody();
    noRate2.rate2.clear();
    cases.push_back({"no inverse rate: the bought block 5 mm higher", noRate2,
                     QStringList{date, number, customer, "text 5,48 16 Rate 对换率: 7.85"} +
                         boughtAndSold(55),
                     79});
    return cases;
}

}  // namespace

TEST(ReceiptDrawing, BodiesOnTheDefaultLayout) {
    for (const BodyCase& c : bodyCases()) {
        SCOPED_TRACE(c.what);
        ReceiptPage page;
        ReceiptRenderer renderer(page);
        ReceiptLayout layout = defaultReceiptLayout();
        renderer.renderReceiptBody(layout, QImage(), c.body);
        // Header and foot come first in the page, then the body.
        EXPECT_EQ(describe(page), header + foot + c.lines);
        EXPECT_EQ(renderer.currentY, c.currentY);
        EXPECT_TRUE(renderer.headerDrawn);
        EXPECT_EQ(page.size(), QSizeF(80, 110));
    }
}

TEST(ReceiptDrawing, SwitchedOffBlocksAndLineSpacing) {
    ReceiptLayout layout = defaultReceiptLayout();
    // A top of 0 or -1 switches a block off, so neither the Chinese title nor the foot is drawn.
    layout.block(blockChinese).top = 0;
    layout.block(blockFoot).top = -1;
    layout.block(blockAddress).font.setPointSize(9);
    // The trailing line break adds no empty third line.
    layout.address = "line one\r\nline two\r\n";
    QImage logo(96, 48, QImage::Format_RGB32);
    logo.fill(Qt::red);

    ReceiptPage page;
    ReceiptRenderer renderer(page);
    renderer.renderHeaderFoot(layout, logo, ReceiptRenderer::headerAndFoot);
    // At half size, 96 by 48 pixels are 48 by 24; at 96 dots an inch that is 48 / 96 * 25.4 = 12.7
    // mm by 6.35 mm.
    EXPECT_EQ(describe(page), (QStringList{
                                  "picture 10,5 12.7x6.35",   // half of 96 by 48 screen pixels
                                  "text 5,7 12b Tivra Foreign Money Exchange",
                                  "text 10,13 9 line one",
                                  "text 10,17 9 line two",   // 4 mm apart in a 9-point font
                                  "text 24,17 16bu 外幣找換單",
                              }));
    EXPECT_EQ(renderer.currentY, 17) << "the title's top, whether the foot is drawn or not";

    layout.block(blockTitle).top = 0;
    renderer.renderHeaderFoot(layout, QImage(), ReceiptRenderer::headerOnly);
    EXPECT_EQ(describe(page).size(), 3) << "the page starts afresh and the title is off";
    EXPECT_EQ(renderer.currentY, 0);
}

TEST(ReceiptDrawing, JointReceiptSequence) {
    ReceiptPage page;
    ReceiptRenderer renderer(page);
    ReceiptLayout layout = defaultReceiptLayout();
    ReceiptBody first;
    first.date = "02/03/2004 10:00:00";
    first.rate = "7.8";
    first.fromName = "HKD 港元";
    first.fromAmount = "1,000";
    first.toAmount = "1,030.00";
    first.customer = "A1 陈";
    ReceiptBody second;
    second.rate = "7.9";
    second.fromName = "USD 美元";
    second.fromAmount = "100";
    second.toAmount = "790.00";
    ReceiptBody total;
    total.toName = "RMB 人民币";
    total.toAmount = "1,820.00";

    // The header is drawn once. Each body is then placed 5 mm below where the last one stopped, by
    // moving the table block's top. Finally the foot is drawn 10 mm below the total.
    renderer.renderHeaderFoot(layout, QImage(), ReceiptRenderer::headerOnly);
    for (const ReceiptBody* body : {&first, &second, &total}) {
        // Cast because the block top is a 16-bit field.
        layout.block(blockTable).top = static_cast<int16_t>(renderer.currentY + 5);
        renderer.renderReceiptBody(layout, QImage(), *body);
    }
    renderer.currentY += 10;
    renderer.renderHeaderFoot(layout, QImage(), ReceiptRenderer::footOnly);

    QStringList want = header;
    want << "text 5,22 12 日期: 02/03/2004 10:00:00"
         << "text 5,27 12 客户: A1 陈"
         << "text 5,35 16 Rate 对换率: 7.8"
         << "text 5,42 12b Buy 买入"
         << "text 5,48 12b HKD 港元"
         << "text 60,48 12b 1,000"
         << "text 51,53 12bu 1,030.00"
         << "line 5,58-80,58"
         << "text 5,61 16 Rate 对换率: 7.9"
         << "text 5,68 12b Buy 买入"
         << "text 5,74 12b USD 美元"
         << "text 66,74 12b 100"
         << "text 57,79 12bu 790.00"
         << "line 5,84-80,84"
         << "line 5,89-80,89"
         << "text 5,96 12 To 对换"
         << "text 5,102 16 RMB 人民币"
         << "text 39,102 18bu 1,820.00"
         << "text 7,112 8                分毫尾數不設找續"
         << "text 7,115 8 離開櫃台前請驗明真假, 核算清楚, 出門恕不負責"
         << "text 7,118 8 "
         << "text 7,121 8              謝謝     Thank You"
         << "text 0,125 8 _";
    EXPECT_EQ(describe(page), want);
    EXPECT_EQ(renderer.currentY, 124);
    // footOnly writes the foot's new top into the layout: the total ends at 102, and 102 + 10 =
    // 112.
    EXPECT_EQ(layout.block(blockFoot).top, 112) << "the foot follows the total";
}

TEST(ReceiptDrawing, SampleReceipt) {
    ReceiptPage page;
    ReceiptRenderer renderer(page);
    ReceiptLayout layout = defaultReceiptLayout();
    // A page 10 mm narrower moves right-aligned amounts 10 mm left: 1,500 in 16 points lands at 70
    // - 5 * 16 / 4 - 5 = 45.
    layout.pageWidth = 70;
    renderer.renderSample(layout, QImage());
    QStringList want = header + foot;
    want << "text 5,30 12 日期: 20/12/2002  15:34"
         << "text 5,35 12 编号: 110500003"
         << "text 5,43 16 Rate 对换率: 1.034"
         << "text 5,55 12b Buy 买入"
         << "text 5,61 16b HKD 港元"
         << "text 45,61 16b 1,500"
         << "text 5,73 12b To 对换"
         << "text 5,79 16b RMB 人民币"
         << "text 43,79 18bu 1,551";
    EXPECT_EQ(describe(page), want);
    // The page takes the layout's width.
    EXPECT_EQ(page.size(), QSizeF(70, 110));
}
