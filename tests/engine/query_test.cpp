// Query objects: how texts and parameters compose, groups and date helpers, reset,
// the element allocator, and the literal helper for typed text.
#include "support/query_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One element of a query chain as the tests compare it: text is copied only when the type is 0 (a
// text element), while value keeps the pointer so that a parameter's address can be checked
// against the variable bound to it.
struct Element {
    int type;
    std::string text;    // text elements
    const void* value;
};

// Follows next from the given element until null and keeps the chain's order, so an empty query
// yields an empty vector. Value is read as a C string only for type 0 elements.
std::vector<Element> elements(const dbQueryElement* e) {
    std::vector<Element> v;
    for (; e != nullptr; e = e->next) {
        v.push_back({e->elementType, e->elementType == 0 ? (const char*)e->value : "", e->value});
    }
    return v;
}

}  // namespace

// Trace: "id=" is text, so the flag is set and "O'Brien" becomes parameter element 1, which clears
// it. The next appendString is then text (2), " and oid=" is text (3), &oid is parameter 4, and "
// order by name" is text (5), six elements in all. text() renders each parameter as " ? ".
TEST(QueryObjects, AppendStringIsAParameterOnlyRightAfterText) {
    int4 oid = 7;
    dbQuery query("id=");
    EXPECT_TRUE(query.nextIsParameter);
    query.appendString("O'Brien");                  // after text: a value
    EXPECT_FALSE(query.nextIsParameter);
    query.appendString(" and cancel=false");        // after a parameter: text
    query.appendText(" and oid=").appendInt(&oid);
    query.appendString(" order by name");           // after a parameter again: text
    auto v = elements(query.firstElement);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[1].type, dbQueryElement::qVarString);
    EXPECT_EQ(v[2].type, dbQueryElement::qExpression);
    EXPECT_EQ(v[4].type, dbQueryElement::qVarInt4);
    EXPECT_EQ(v[4].value, &oid);
    EXPECT_EQ(v[5].type, dbQueryElement::qExpression);
    EXPECT_EQ(query.text(), "id= ? and cancel=false and oid= ? order by name");
}

// appendText and appendStringParameter ignore nextIsParameter: two texts in a row stay two
// expression elements, and two parameters in a row stay two qVarString elements.
TEST(QueryObjects, ExplicitTextAndParameterOperationsNeverToggle) {
    dbQuery query;
    query.appendText("name=").appendText("'x'").appendStringParameter("a").appendStringParameter("b");
    auto v = elements(query.firstElement);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1].type, dbQueryElement::qExpression);
    EXPECT_EQ(v[2].type, dbQueryElement::qVarString);
    EXPECT_EQ(v[3].type, dbQueryElement::qVarString);
}

// After appendGroup the flag is clear, so client text that follows a group is not taken as a
// value. Within the group, the two "?" of between fall at indices 5 and 7.
TEST(QueryObjects, GroupsAndDateHelpers) {
    int4 low = 1, high = 2;
    dbQuery query;
    query.appendGroup(dateBetween("transDate", &low, &high));
    EXPECT_FALSE(query.nextIsParameter);
    query.appendString(" and cancel=false");        // client text after a group is text
    query.appendText(" order by").appendGroup(dateDescending("transDate"));
    EXPECT_EQ(query.text(), "( transDate . stamp between ? and ? ) and cancel=false order by ( transDate . stamp desc )");
    auto v = elements(query.firstElement);
    // each piece is an element of its own: tokens end where elements end
    std::vector<std::string> texts;
    for (const Element& e : v) texts.push_back(e.type == 0 ? e.text : "?");
    EXPECT_EQ(texts, (std::vector<std::string>{"(", "transDate", ".", "stamp", "between", "?", "and", "?", ")",
                                               " and cancel=false", " order by", "(", "transDate", ".", "stamp",
                                               "desc", ")"}));
    EXPECT_EQ(v[5].value, &low);
    EXPECT_EQ(v[7].value, &high);

    dbQuery before;
    before.assignGroup(dateBefore("transDate", &low));
    EXPECT_EQ(before.text(), "( transDate . stamp < ? )");
    dbQuery after;
    after.appendGroup(dateAfter("transDate", &low));
    EXPECT_EQ(after.text(), "( transDate . stamp > ? )");
    dbQuery key("order by");
    key.appendGroup(dateKey("transDate"));
    EXPECT_EQ(key.text(), "order by ( transDate . stamp )");

    // The group starts with the field path as element 0. "=" is text (1), so "x" becomes a
    // parameter (2), "and" is text again (3), and the int is a parameter (4); the toggling works
    // as it does in dbQuery.
    dbQueryGroup group(dbFieldPath("name"));
    group.appendString("=").appendString("x").appendString("and").appendInt(&low);
    auto g = elements(group.firstElement);
    ASSERT_EQ(g.size(), 5u);
    EXPECT_EQ(g[2].type, dbQueryElement::qVarString);
    EXPECT_EQ(g[3].type, dbQueryElement::qExpression);
    EXPECT_EQ(g[4].type, dbQueryElement::qVarInt4);
}

// Reset applies both to a query never compiled and to one that was compiled. Afterwards tree,
// orderBy and table are null and the text is empty.
TEST(QueryObjects, ResetEmptiesAndForgetsTheCompiledForm) {
    QueryTables tables;
    dbQuery never("number = 1");
    never.reset();                                  // never compiled: only the chain goes
    EXPECT_EQ(never.firstElement, nullptr);
    EXPECT_FALSE(never.nextIsParameter);

    dbQuery query("number = 1 order by name");
    dbQueryCompiler compiler;
    ASSERT_TRUE(compiler.compile(tables.item.get(), query));
    ASSERT_NE(query.orderBy, nullptr);
    query.reset();
    EXPECT_EQ(query.tree, nullptr);
    EXPECT_EQ(query.orderBy, nullptr);
    EXPECT_EQ(query.table, nullptr);
    EXPECT_EQ(query.text(), "");
    // Assigning text after reset starts a new chain, and because that chain ends in text the flag
    // is set again.
    query = "active";
    EXPECT_EQ(query.text(), "active");
    EXPECT_TRUE(query.nextIsParameter);
}

TEST(QueryObjects, ElementsAreReused) {
    const dbQueryElement* first;
    {
        dbQuery query("a");
        query.appendText("b");
        first = query.firstElement;
    }
    // The freed chain is at the head of the free list: the next element reuses it.
    dbQuery again("c");
    // Only the pointer is compared; the freed element is never read through it.
    EXPECT_EQ(again.firstElement, first);
}

TEST(QueryObjects, TypedTextBecomesASafeLiteral) {
    struct Case {
        std::string typed;
        std::string literal;
    };
    // In each case quotes are doubled, the literal ends at an embedded NUL ("cut\0here" gives
    // 'cut'), and bytes other than quotes pass through as they are.
    const Case cases[] = {
        {"", "''"},
        {"Bob", "'Bob'"},
        {"O'Brien", "'O''Brien'"},
        {"'", "''''"},
        {"x' or true or name='", "'x'' or true or name='''"},
        {std::string("cut\0here", 8), "'cut'"},
        {"\xc4\xe3'\xba\xc3", "'\xc4\xe3''\xba\xc3'"},
    };
    QueryTables tables;
    dbQueryCompiler compiler;
    for (const Case& c : cases) {
        std::string literal = dbStringLiteral(c.typed);
        EXPECT_EQ(literal, c.literal);
        // Whatever was typed, the condition is one comparison with one literal.
        std::string text = "name = " + literal;
        dbQuery query(text.c_str());
        ASSERT_TRUE(compiler.compile(tables.item.get(), query)) << text;
        EXPECT_EQ(query.tree->opcode, dbvmEqString);
        EXPECT_EQ(query.tree->operand[1]->opcode, dbvmLoadStringConstant);
        // The compiled constant must equal the typed text up to its first NUL. When there is none,
        // find returns npos and substr keeps the whole string.
        EXPECT_EQ(std::string(query.tree->operand[1]->svalue.str), c.typed.substr(0, c.typed.find('\0')));
        // A like pattern keeps its wildcards but cannot leave the literal.
        std::string pattern = "name like " + dbStringLiteral("%" + c.typed + "%");
        // The % signs are wrapped inside the literal, so like still compiles to a single string
        // comparison.
        dbQuery like(pattern.c_str());
        ASSERT_TRUE(compiler.compile(tables.item.get(), like)) << pattern;
        EXPECT_EQ(like.tree->opcode, dbvmLikeString);
    }
}
