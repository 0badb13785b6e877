#include "client/sheet/cellvalue.h"

#include "ui/support/print.h"

#include <gtest/gtest.h>

using desk::CellValue;
using Kind = desk::CellValue::Kind;

TEST(CellValue, TypedTextBecomesWhatASpreadsheetMakesOfIt) {
    struct Case {
        QString typed;
        Kind kind;
        double number;
        QString text;
        QString format;
    };
    const Case cases[] = {
        {"", Kind::Empty, 0, "", ""},
        {"abc", Kind::Text, 0, "abc", ""},
        {"  港币 HKD ", Kind::Text, 0, "  港币 HKD ", ""},
        {"'01", Kind::Text, 0, "01", ""},
        {"'12/03/2024 10:22", Kind::Text, 0, "12/03/2024 10:22", ""},
        {"'", Kind::Text, 0, "", ""},
        {"1234", Kind::Number, 1234, "", ""},
        {"007", Kind::Number, 7, "", ""},
        {" -12.50 ", Kind::Number, -12.5, "", ""},
        {"+.5", Kind::Number, 0.5, "", ""},
        {"1,234.00", Kind::Number, 1234, "", "#,##0.00"},
        {"-1,234,567.5", Kind::Number, -1234567.5, "", "#,##0.0"},
        {"12,345", Kind::Number, 12345, "", "#,##0"},
        {"12.5%", Kind::Number, 0.125, "", "0.0%"},
        {"1,23", Kind::Text, 0, "1,23", ""},
        {"1,2345.00", Kind::Text, 0, "1,2345.00", ""},
        {"1.2.3", Kind::Text, 0, "1.2.3", ""},
        {"-", Kind::Text, 0, "-", ""},
        {"1E5", Kind::Text, 0, "1E5", ""},
        {"０１２", Kind::Text, 0, "０１２", ""},
        {"05/03/2024", Kind::Number, 45356, "", "dd/mm/yyyy"},
        {"05/03/2024 12:00:00", Kind::Number, 45356.5, "", "dd/mm/yyyy hh:mm:ss"},
        {"06:00", Kind::Number, 0.25, "", "hh:mm"},
        {"31/02/2024", Kind::Text, 0, "31/02/2024", ""},
        {"05/03/2024 25:00", Kind::Text, 0, "05/03/2024 25:00", ""},
        {"01/01/1899", Kind::Text, 0, "01/01/1899", ""},
    };
    for (const Case& c : cases) {
        CellValue v = desk::typedCellValue(c.typed);
        EXPECT_EQ(v.kind, c.kind) << c.typed.toStdString();
        EXPECT_DOUBLE_EQ(v.number, c.number) << c.typed.toStdString();
        EXPECT_EQ(v.text, c.text) << c.typed.toStdString();
        EXPECT_EQ(v.format, c.format) << c.typed.toStdString();
    }
    EXPECT_EQ(desk::cellValueOf(QVariant(7.8)).number, 7.8);
    EXPECT_EQ(desk::cellValueOf(QVariant(7.8)).format, "");
    EXPECT_EQ(desk::cellValueOf(QVariant()).kind, Kind::Empty);
    EXPECT_EQ(desk::cellValueOf(QVariant(QString("1,000"))).format, "#,##0");
}

TEST(CellValue, CellNamesBothWays) {
    struct Case {
        int column, row;
        QString name;
    };
    const Case cases[] = {{1, 1, "A1"}, {7, 2, "G2"}, {26, 9, "Z9"}, {27, 17, "AA17"},
                          {702, 1, "ZZ1"}, {703, 1, "AAA1"}, {16384, 1048576, "XFD1048576"}};
    for (const Case& c : cases) {
        EXPECT_EQ(desk::cellName(c.column, c.row), c.name);
        int column = 0;
        int row = 0;
        ASSERT_TRUE(desk::parseCellName(c.name, column, row)) << c.name.toStdString();
        EXPECT_EQ(column, c.column);
        EXPECT_EQ(row, c.row);
    }
    int column = 0;
    int row = 0;
    EXPECT_TRUE(desk::parseCellName(u"$B$3", column, row));
    EXPECT_EQ(column, 2);
    for (const char* bad : {"", "A", "3", "A0", "a1", "XFE1", "A1048577", "AAAA1", "B3C", "A-1"}) {
        EXPECT_FALSE(desk::parseCellName(QString(bad), column, row)) << bad;
    }
    EXPECT_EQ(desk::cellName(0, 1), "");
    EXPECT_EQ(desk::cellName(1, 1048577), "");
}
