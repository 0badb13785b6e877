// The symbol table: interning, tokens of keywords and of record types' names.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <string>

TEST(SymbolTable, HashIsThirtyOneTimesPlusUnsignedBytes) {
    EXPECT_EQ(dbSymbolTable::hashFunction("", 0), 0u);
    EXPECT_EQ(dbSymbolTable::hashFunction("ab", 2), 97u * 31 + 98);
    EXPECT_EQ(dbSymbolTable::hashFunction("\xff", 1), 255u);
}

TEST(SymbolTable, EqualNamesBecomeOnePointer) {
    std::string a = "symtabSample", b = "symtabSample";
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    EXPECT_EQ(dbSymbolTable::add(pa, tkn_ident), tkn_ident);
    EXPECT_NE(pa, a.c_str());                 // copied
    EXPECT_EQ(dbSymbolTable::add(pb, tkn_and), tkn_ident);   // present: its token stays
    EXPECT_EQ(pa, pb);
    const char* found = nullptr;
    EXPECT_EQ(dbSymbolTable::find("symtabSample", 12, found), tkn_ident);
    EXPECT_EQ(found, pa);
    EXPECT_EQ(dbSymbolTable::find("symtabSampleX", 13, found), tkn_ident);
    EXPECT_EQ(found, nullptr);                // unknown names are not stored
}

TEST(SymbolTable, KeywordsAreLowerCaseAndRecordNamesStayIdentifiers) {
    dbSymbolTable::loadKeywords();
    const char* found = nullptr;
    EXPECT_EQ(dbSymbolTable::find("between", 7, found), tkn_between);
    EXPECT_EQ(dbSymbolTable::find("BETWEEN", 7, found), tkn_ident);
    EXPECT_EQ(dbSymbolTable::find("where", 5, found), tkn_where);
    // A field named like a keyword, registered after the keywords, is a field.
    const char* name = dbSymbolTable::addIdentifier("follow");
    EXPECT_EQ(dbSymbolTable::find("follow", 6, found), tkn_ident);
    EXPECT_EQ(found, name);
    const char* again = "follow";
    EXPECT_EQ(dbSymbolTable::add(again, tkn_follow, false), tkn_ident);
}
