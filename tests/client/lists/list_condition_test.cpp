/*
 * Checks the two helpers that turn a typed filter into part of a list query. searchText trims the
 * text and doubles each single quote, so typed quotes stay inside the literal. It leaves % and _
 * as typed and throws ConversionError naming the filter when GBK cannot hold a character.
 * searchNumber trims and accepts only plain ASCII digits, keeping leading zeros; blank text gives
 * an empty string.
 */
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
    // Worked case: "x' or name like '" has two quotes, and each becomes two, so the whole text is
    // still one literal.
    for (const auto& [typed, sent] : cases) EXPECT_EQ(searchText("姓名", typed), sent) << typed.toStdString();
    // Text that cannot travel is named by its filter.
    try {
        searchText("姓名", QString::fromUtf8("Kim \xED\x95\x9C"));
        ADD_FAILURE() << "a text GBK cannot hold was taken";
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "姓名: 不能储存字符 '한' (U+D55C): 系统的字集 (GBK) 没有这个字.");
    }
}

TEST(ListCondition, NumberFiltersTakeDigitsOnly) {
    EXPECT_EQ(searchNumber("找換編號", " 110500012 "), "110500012");
    EXPECT_EQ(searchNumber("找換編號", "  "), "");
    EXPECT_EQ(searchNumber("找換編號", "007"), "007");
    // Signs, exponent forms, full-width digits, a space between digits and trailing dashes all
    // throw.
    for (const char* typed : {"12 or 1=1", "12--", "-5", "1e3", "１２", "12 3"}) {
        EXPECT_THROW(searchNumber("找換編號", QString::fromUtf8(typed)), ConversionError) << typed;
    }
    try {
        searchNumber("找換編號", "12--");
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "找換編號: '12--' 不是有效的整数.");
    }
}
