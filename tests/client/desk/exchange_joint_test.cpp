// The joint receipt of several exchanges and the cells of the spreadsheet form, without the
// list window.
#include "client/desk/exchange_joint.h"

#include "client/desk/exchange_list_rows.h"
#include "client/receipt/fpossetup_form.h"
#include "records/format.h"
#include "records/gbk.h"
#include "support/desk_platform.h"
#include "support/receipt_ops.h"
#include "ui/support/print.h"

#include <gtest/gtest.h>

#include <map>

using testing_desk::describe;
using testing_desk::DeskPlatform;

namespace {

// A grid row of the list.
QStringList exchangeRow(const char* from, const char* to, const char* rate, const char* fromAmount,
                        const char* toAmount, const char* printed = "",
                        const char* customer = "A1 陈大文", const char* number = "110500001") {
    QStringList row{"700", "05/03/2024 10:20", "中環", number, from, to, "否", customer, rate,
                    fromAmount, toAmount, "50", printed};
    EXPECT_EQ(row.size(), exchange_column::count);
    return row;
}

const char* const hkd = "港币 HKD";

}  // namespace

TEST(JointReceipt, ThreeExchangesOnOnePageFittedToThem) {
    DeskPlatform platform;
    TFPosSetupForm printer(FPosSetupContext{nullptr, 0, QString()});
    const ExchangeRows rows = {
        exchangeRow("美元 USD", hkd, "7.75", "1,000", "7,750"),
        exchangeRow("日圆 JPY", hkd, "0.0606", "10,000", "606", "16.50", "", "110500002"),
        exchangeRow("美元 USD", hkd, "7.75", "100", "775", "", "", "110500003"),
    };
    printJointReceipt(printer, rows);

    const QStringList want = {
        // The header once, without its foot.
        "text 12,1 18b 沃嵐人民幣找換行",
        "text 5,7 12b Tivra Foreign Money Exchange",
        "text 10,13 8 G/F., 7, Demo Street, Kowloon",
        "text 24,17 16bu 外幣找換單",
        // The first body 5 mm below the title, with the first row's date and customer.
        "text 5,22 12 日期: 05/03/2024 10:20",
        "text 5,27 12 客户: A1 陈大文",
        "text 5,35 16 Rate 对换率: 7.75",
        "text 5,42 12b Buy 买入",
        "text 5,48 12b 美元 USD",
        "text 60,48 12b 1,000",
        "text 60,53 12bu 7,750",
        "line 5,58-80,58",
        // The second with its printed inverse rate; no date, number or customer again.
        "text 5,61 16 Rate 对换率: 0.0606",
        "text 5,66 16              16.50",
        "text 5,73 12b Buy 买入",
        "text 5,79 12b 日圆 JPY",
        "text 57,79 12b 10,000",
        "text 66,84 12bu 606",
        "line 5,89-80,89",
        "text 5,92 16 Rate 对换率: 7.75",
        "text 5,99 12b Buy 买入",
        "text 5,105 12b 美元 USD",
        "text 66,105 12b 100",
        "text 66,110 12bu 775",
        "line 5,115-80,115",
        // The total of the sold amounts under the sold currency.
        "line 5,120-80,120",
        "text 5,127 12 To 对换",
        "text 5,133 16 港币 HKD",
        "text 39,133 18bu 9,131.00",
        // The foot 10 mm below the total.
        "text 7,143 8                分毫尾數不設找續",
        "text 7,146 8 離開櫃台前請驗明真假, 核算清楚, 出門恕不負責",
        "text 7,149 8 ",
        "text 7,152 8              謝謝     Thank You",
        "text 0,156 8 _",
    };
    EXPECT_EQ(describe(printer.previewPage()), want);
    EXPECT_EQ(printer.previewPage().size(), QSizeF(80, 160));
    ASSERT_EQ(platform.documents().size(), 1u);
    EXPECT_EQ(platform.documents()[0].printer, "收據");
}

TEST(JointReceipt, RefusalsAndAnAmountThatIsNoNumber) {
    const QStringList usd = exchangeRow("美元 USD", hkd, "7.75", "1,000", "7,750");
    const QStringList toUsd = exchangeRow(hkd, "美元 USD", "0.129", "7,750", "1,000");
    struct Case {
        ExchangeRows rows;
        QString refusal;
    };
    const Case cases[] = {
        {{}, "必须选择多过1个交易才能使用合并列印."},
        {{usd}, "必须选择多过1个交易才能使用合并列印."},
        {{usd, toUsd}, "所有交易对换外币必须是港币 HKD"},
        {{toUsd, usd, usd}, "所有交易对换外币必须是美元 USD"},
        {{usd, usd}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(jointReceiptRefusal(c.rows), c.refusal);

    DeskPlatform platform;
    TFPosSetupForm printer(FPosSetupContext{nullptr, 0, QString()});
    QStringList broken = usd;
    broken[exchange_column::toAmount] = "7,75O";
    EXPECT_THROW(printJointReceipt(printer, {usd, broken}), ConversionError);
    EXPECT_TRUE(printer.previewPage().isEmpty());
    EXPECT_TRUE(platform.documents().empty());
}

TEST(CombineForm, RefusalsInTheirOrder) {
    const QStringList sell = exchangeRow("美元 USD", hkd, "7.75", "1,000", "7,750");
    const QStringList buy = exchangeRow(hkd, "日圆 JPY", "16.5", "606", "10,000");
    QStringList noCustomer = sell;
    noCustomer[exchange_column::customer] = " ";
    const QStringList noHkd = exchangeRow("美元 USD", "日圆 JPY", "110", "10", "1,100");
    const QStringList other = exchangeRow("美元 USD", hkd, "7.75", "1", "7.75", "", "B2 李");
    struct Case {
        ExchangeRows rows;
        QString refusal;
    };
    const std::vector<Case> cases = {
        {{sell}, "必须选择多过1个交易才能使用合并列印."},
        {ExchangeRows(11, sell), "只能列印10个资料."},
        {{noCustomer, sell}, "所有交易必须选择客户."},
        {{sell, noHkd}, "所有交易对换必须有港币 HKD"},
        {{sell, buy, other}, "所有交易对换客户必须是: A1 陈大文"},
        {ExchangeRows(10, buy), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(combineRefusal(c.rows), c.refusal) << c.refusal.toStdString();
    EXPECT_EQ(customerNumberOf(sell), "A1");
}

TEST(CombineForm, CellsOfTheCustomerAndOfEachLine) {
    const std::string name = toGbk("陈大文"), remark = toGbk("常客\r\n第二行");
    Customer customer;
    customer.name = name.c_str();
    customer.address1 = "FLAT A";
    customer.address2 = "1 DEMO ST";
    customer.address3 = "KOWLOON";
    customer.address4 = "not on the form";
    customer.mobile = "91234567";
    customer.fax = "21234567";
    customer.remark = remark.c_str();
    const ExchangeRows rows = {
        exchangeRow("美元 USD", hkd, "7.75", "1,000", "7,750"),
        exchangeRow(hkd, "日圆 JPY", "16.5", "606", "10,000", "16.50"),
        exchangeRow(hkd, "美元 USD", "0.129", "7,750", "1,000"),
    };
    std::map<std::pair<int, int>, QVariant> cells;
    for (const CombineCell& c : combineCells(rows, customer)) {
        EXPECT_TRUE(cells.emplace(std::make_pair(c.column, c.row), c.value).second)
            << "set twice: " << c.column << "," << c.row;
    }
    auto at = [&](int column, int row) { return cells.at({column, row}); };
    EXPECT_EQ(at(7, 2), "陈大文");
    EXPECT_EQ(at(7, 3), "FLAT A");
    EXPECT_EQ(at(7, 4), "1 DEMO ST");
    EXPECT_EQ(at(7, 5), "KOWLOON");
    EXPECT_EQ(at(7, 6), "91234567");
    EXPECT_EQ(at(9, 6), "21234567");
    EXPECT_EQ(at(3, 13), "常客\r\n第二行");
    EXPECT_EQ(at(4, 9), "'05/03/2024 10:20");
    EXPECT_EQ(at(8, 9), "'110500001");

    struct Line {
        const char* number;
        const char* currency;
        const char* direction;
        const char* amount;
        QVariant rate;
        const char* hkdAmount;
    };
    const Line lines[] = {
        // The customer sells US dollars: the bought amount, the rate, the Hong Kong dollars.
        {"'01", "美元 USD", "Sell", "1,000", "7.75", "7,750"},
        // The customer buys: the sold amount, the printed rate as a number, the Hong Kong
        // dollars paid as a negative amount.
        {"'02", "日圆 JPY", "Buy", "10,000", 16.5, "-606"},
        // Without a printed rate, Hong Kong dollars over foreign money as a rate text.
        {"'03", "美元 USD", "Buy", "1,000", "7.75", "-7,750"},
    };
    int row = combineFirstLine;
    for (const Line& l : lines) {
        SCOPED_TRACE(row);
        EXPECT_EQ(at(2, row), l.number);
        EXPECT_EQ(at(3, row), l.currency);
        EXPECT_EQ(at(5, row), l.direction);
        EXPECT_EQ(at(7, row), l.amount);
        EXPECT_EQ(at(9, row), l.rate);
        EXPECT_EQ(at(11, row), l.hkdAmount);
        row++;
    }
    // The lines after the last are emptied up to row 26, and nothing else is set.
    for (; row <= 26; row++) {
        for (int column : {2, 3, 5, 7, 9, 11}) EXPECT_EQ(at(column, row), QString()) << row;
    }
    EXPECT_EQ(cells.size(), 9u + 10u * 6u);

    // Ten lines number up to "'10"; a printed rate that is no number stops it all.
    const ExchangeRows ten(10, rows[0]);
    EXPECT_EQ(combineCells(ten, customer).back().value, "7,750");
    bool tenth = false;
    for (const CombineCell& c : combineCells(ten, customer)) tenth |= c.row == 26 && c.value == "'10";
    EXPECT_TRUE(tenth);
    QStringList broken = rows[1];
    broken[exchange_column::printedRate] = "n/a";
    EXPECT_THROW(combineCells({rows[0], broken}, customer), ConversionError);
}
