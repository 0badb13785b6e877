#include "client/lists/list_condition.h"

#include "records/format.h"

#include <gtest/gtest.h>

TEST(ListCondition, TypedTextsStayInsideTheirLiteral) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"  陳大文 ", "陳大文"},
        {"O'Neil", "O''Neil"},
        {"x' or name like '", "x'' or name like ''"},
        {"''", "''''"},
        {"   ", ""},
        {"%_", "%_"},
    };
    for (const auto& [typed, sent] : cases) EXPECT_EQ(searchText(typed), sent) << typed.toStdString();
}

TEST(ListCondition, NumberFiltersTakeDigitsOnly) {
    EXPECT_EQ(searchNumber(" 110500012 "), "110500012");
    EXPECT_EQ(searchNumber("  "), "");
    EXPECT_EQ(searchNumber("007"), "007");
    for (const char* typed : {"12 or 1=1", "12--", "-5", "1e3", "１２", "12 3"}) {
        EXPECT_THROW(searchNumber(QString::fromUtf8(typed)), ConversionError) << typed;
    }
    try {
        searchNumber("12--");
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'12--' is not a valid integer value");
    }
}
