#include "client/sheet/xmlscan.h"

#include "ui/support/print.h"

#include <gtest/gtest.h>

using desk::XmlScanner;
using desk::XmlTag;

TEST(XmlScan, FindsTagsAndAttributesWhereverTheyHide) {
    QByteArray xml =
        "<?xml version=\"1.0\"?>\r\n<!-- <c r=\"Z9\"/> --><x:row r='3' a=\"&lt;b&gt; &amp; &#x4E2D;\">"
        "<![CDATA[<c r=\"Z8\"/>]]><x:c r=\"A3\" t=\"s\" q=\"1>0\"/>text</x:row>";
    XmlScanner scan(xml);
    XmlTag tag;
    ASSERT_TRUE(scan.next(tag));
    EXPECT_EQ(tag.type, XmlTag::Type::Start);
    EXPECT_EQ(tag.name, "x:row");
    EXPECT_EQ(tag.localName(), "row");
    EXPECT_EQ(tag.prefix(), "x:");
    EXPECT_EQ(tag.attribute("r"), "3");
    EXPECT_EQ(tag.attribute("a"), "<b> & 中");
    EXPECT_EQ(xml.mid(tag.begin, tag.end - tag.begin).left(10), "<x:row r='");
    ASSERT_TRUE(scan.next(tag));
    EXPECT_EQ(tag.type, XmlTag::Type::Empty);
    EXPECT_EQ(tag.attribute("r"), "A3");
    EXPECT_EQ(tag.attribute("q"), "1>0");
    EXPECT_EQ(xml.mid(tag.begin, tag.end - tag.begin), "<x:c r=\"A3\" t=\"s\" q=\"1>0\"/>");
    ASSERT_TRUE(scan.next(tag));
    EXPECT_EQ(tag.type, XmlTag::Type::End);
    EXPECT_FALSE(scan.next(tag));
    EXPECT_FALSE(scan.failed());
}

TEST(XmlScan, BrokenPartsEndInAnErrorNotACrash) {
    const char* broken[] = {
        "<!DOCTYPE x [<!ENTITY a \"b\">]><x/>",
        "<a b=\"1\"",
        "<a b=1/>",
        "<a b=\"1/>",
        "<a b>",
        "<!-- never closed",
        "<![CDATA[ never closed",
        "< a/>",
        "</",
        "<a b=\"<\"/>",
    };
    for (const char* text : broken) {
        QByteArray xml(text);
        XmlScanner scan(xml);
        XmlTag tag;
        while (scan.next(tag)) {
        }
        EXPECT_TRUE(scan.failed()) << text;
    }
    QByteArray mismatched("<a><b></a>");
    XmlScanner scan(mismatched);
    XmlTag tag;
    ASSERT_TRUE(scan.next(tag));
    qsizetype end = 0;
    EXPECT_FALSE(scan.skipElement(tag, end));
}

TEST(XmlScan, AttributesAreSetAndRemovedInPlace) {
    EXPECT_EQ(desk::withAttribute("<xf numFmtId=\"0\" fontId=\"1\">", "numFmtId", "4"),
              "<xf numFmtId=\"4\" fontId=\"1\">");
    EXPECT_EQ(desk::withAttribute("<xf fontId='1'/>", "applyNumberFormat", "1"),
              "<xf fontId='1' applyNumberFormat=\"1\"/>");
    EXPECT_EQ(desk::withoutAttribute("<row r=\"3\" spans=\"1:4\" ht=\"20\">", "spans"),
              "<row r=\"3\" ht=\"20\">");
    EXPECT_EQ(desk::openedTag("<row r=\"5\" />"), "<row r=\"5\" >");
    EXPECT_EQ(desk::xmlEscape(QString("a<b>&\"c\"") + QChar(0x1) + "中"),
              "a&lt;b&gt;&amp;&quot;c&quot;中");
    EXPECT_EQ(desk::applySplices("abcdef", {{4, 5, "E"}, {2, 2, "1"}, {2, 2, "2"}, {2, 3, "C"}}),
              "ab12CdEf");
}
