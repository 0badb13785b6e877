/*
 * Tests how a ReceiptLayout, the form the designer edits, converts to and from the FPosSetup
 * record sent over the wire, and the font, colour, line and number helpers around it. A layout
 * becomes a record through toFPosSetup and comes back through fromFPosSetup. The result is
 * compared either as a layout or as the bytes writeFPosSetup puts into a BufferWireWriter. The
 * default layout is pinned against the hand-packed bytes of receipt_bytes, so a change in field
 * order or size cannot hide behind a round trip that still matches itself.
 */
#include "records/receipt_layout.h"

#include "records/format.h"
#include "records/gbk.h"
#include "records/wire.h"
#include "support/receipt_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace receipt_bytes;

// Compares whole records byte for byte, including the name and oid that a layout comparison never
// sees.
std::string written(const FPosSetup& record) {
    BufferWireWriter w;
    writeFPosSetup(record, w);
    return w.out;
}

// The caller supplies the texts buffer, so it lives as long as the test that uses the record.
FPosSetup recordOf(const ReceiptLayout& layout, tivraBuffer& texts) {
    FPosSetup record;
    toFPosSetup(layout, record, texts);
    return record;
}

// A layout unlike the default in every field.
ReceiptLayout unusualLayout() {
    // Starting from the default keeps its set of blocks; each field is then changed so that a
    // field fromFPosSetup dropped or swapped would show in the round trip, with the int1 minimum
    // for the version, empty texts, and an address with an empty middle line and a trailing CRLF.
    ReceiptLayout l = defaultReceiptLayout();
    l.id = "107";
    l.version = -128;
    l.chinese = "九龍找換";
    l.english = "";
    l.title = "收據";
    l.address = "一\r\n\r\nthree\r\n";
    l.foot = "";
    l.pageWidth = 57.5f;
    l.pageHeight = 200.25f;
    l.printCount = 3;
    // n goes up twice per block, so every left and top differ and the first are negative: the
    // first block gets left -3, top -2 and colour 0x00123456 - 1.
    int16_t n = -3;
    for (ReceiptBlock& b : l.blocks) {
        b.left = n++;
        b.top = n++;
        b.color = 0x00123456 + n;
        b.font.italic = 1;
        b.font.charSet = 136;
        b.font.height = 20 + n;   // a cell height, as some systems store it
        b.font.faceName[30] = 'x'; // junk after the name's NUL is kept as it came
    }
    // Gives one block a system colour, so both colour forms are carried.
    l.block(blockFoot).color = clWindowText;
    l.imageLeft = 0;
    l.imageTop = -1;
    // The picture bytes hold a NUL, so the length is given; without it the string would stop after
    // three bytes.
    l.image = std::string("\xff\xd8\xff\x00 not really a picture", 26);
    return l;
}

}  // namespace

// The caller supplies the name and the server assigns the id, so the default converts to the
// record packed with an empty name and oid 0.
TEST(ReceiptLayout, DefaultRecordWireBytes) {
    tivraBuffer texts;
    FPosSetup record = recordOf(defaultReceiptLayout(), texts);
    // No id yet (the server numbers it) and no name (the caller's).
    EXPECT_EQ(written(record), defaultRecord("", 0));
}

TEST(ReceiptLayout, RecordRoundTripsEveryField) {
    ReceiptLayout sent = unusualLayout();
    tivraBuffer texts;
    FPosSetup record = recordOf(sent, texts);
    record.name = "n";
    record.oid = 77;

    // back starts as a fresh layout, so every field that compares equal came from the record.
    ReceiptLayout back;
    fromFPosSetup(record, back);
    EXPECT_EQ(back, sent);
    EXPECT_STREQ(record.name, "n") << "the name is the caller's";
    EXPECT_EQ(record.oid, 77) << "the oid is the caller's";

    // And the other way: a record read into a layout and written back is the same record.
    FPosSetup again = recordOf(back, texts);
    again.name = "n";
    again.oid = 77;
    EXPECT_EQ(written(again), written(record));
}

// An empty font block, or one shorter than 60 bytes, leaves the layout's font as it was; starting
// from unusualLayout tells a kept font apart from a default one.
TEST(ReceiptLayout, ShortFontBlockKeepsTheFontAlreadyThere) {
    ReceiptLayout layout = unusualLayout();
    tivraBuffer texts;
    FPosSetup record = recordOf(defaultReceiptLayout(), texts);
    record.addressFont.clear();
    std::string shortBlock(59, '\x05');
    record.titleFont.assign(reinterpret_cast<const int1*>(shortBlock.data()), 59);
    // logFont gives 60 bytes; "tail" makes 64, and only the first 60 are read.
    std::string longBlock = logFont(-40, 900, 0, "Arial") + "tail";
    record.footFont.assign(reinterpret_cast<const int1*>(longBlock.data()), 64);

    fromFPosSetup(record, layout);
    EXPECT_EQ(layout.block(blockAddress).font, unusualLayout().block(blockAddress).font);
    EXPECT_EQ(layout.block(blockTitle).font, unusualLayout().block(blockTitle).font);
    EXPECT_EQ(layout.block(blockFoot).font.height, -40) << "a longer block gives its first 60 bytes";
    EXPECT_EQ(layout.block(blockFoot).font.face(), "Arial");
    // That block's bytes were left as the default record had them, so the unusual font is
    // overwritten.
    EXPECT_EQ(layout.block(blockChinese).font, defaultReceiptLayout().block(blockChinese).font);
}

// A text GBK cannot hold throws before any field of the record is changed, so the record still
// writes its earlier bytes.
TEST(ReceiptLayout, TextThatGbkCannotHoldLeavesTheRecordAlone) {
    tivraBuffer texts;
    FPosSetup record = recordOf(defaultReceiptLayout(), texts);
    std::string before = written(record);
    ReceiptLayout bad = unusualLayout();
    bad.foot = "Thank you \xF0\x9F\x98\x80";   // an emoji
    EXPECT_THROW(toFPosSetup(bad, record, texts), GbkError);
    EXPECT_EQ(written(record), before);
}

// Byte 20 is the italic flag and 27 the pitch and family; a byte after the name's NUL must survive
// bytes() unchanged. A height of -21 reads as 16 points, the same rounding as the 96-dpi cases. A
// 59-byte block is refused and leaves the font as it was.
TEST(ReceiptFontRecord, BytesAndFields) {
    std::string bytes = logFont(-21, 700, 1, ming);
    bytes[20] = 1;        // italic
    bytes[27] = 0x31;     // pitch and family
    bytes[59] = '\x7f';   // past the name's NUL
    ReceiptFont f;
    ASSERT_TRUE(f.setBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(f.height, -21);
    EXPECT_EQ(f.weight, 700);
    EXPECT_TRUE(f.isBold());
    EXPECT_EQ(f.italic, 1);
    EXPECT_EQ(f.underline, 1);
    EXPECT_EQ(f.charSet, 1);
    EXPECT_EQ(f.pitchAndFamily, 0x31);
    EXPECT_EQ(f.pointSize(), 16);
    EXPECT_EQ(f.face(), "細明體");
    auto out = f.bytes();
    EXPECT_EQ(std::string(out.data(), out.size()), bytes);

    ReceiptFont kept = f;
    EXPECT_FALSE(f.setBytes(bytes.data(), 59));
    EXPECT_EQ(f, kept);
}

// Heights are negative em heights at 96 dpi: 8 points is 8*96/72 = 10.67, rounded to -11, and
// -11*72/96 = -8.25 reads back as 8. A positive cell height gives a negative point size. mulDiv
// rounds halves away from zero and gives 0 when dividing by zero.
TEST(ReceiptFontRecord, PointsAndHeightsAt96Dpi) {
    struct Case {
        int points;
        int height;
    } cases[] = {{8, -11}, {9, -12}, {10, -13}, {12, -16}, {16, -21}, {18, -24}, {0, 0}};
    for (const Case& c : cases) {
        ReceiptFont f;
        f.setPointSize(c.points);
        EXPECT_EQ(f.height, c.height) << c.points;
        EXPECT_EQ(f.pointSize(), c.points) << c.height;
    }
    ReceiptFont cell;
    cell.height = 16;   // a cell height reads as a negative size, as the system that stored it
    EXPECT_EQ(cell.pointSize(), -12);
    EXPECT_EQ(mulDiv(-11, 72, 96), -8);
    EXPECT_EQ(mulDiv(1, 1, 2), 1) << "half rounds away from zero";
    EXPECT_EQ(mulDiv(-1, 1, 2), -1);
    EXPECT_EQ(mulDiv(5, 7, 0), 0);
}

// The face is stored as GBK in 32 bytes with a closing NUL. Four two-byte characters end with a
// NUL at byte 8. Sixteen of them would need 32 bytes, so the cut keeps 15, 30 bytes, rather than
// splitting a pair. With a leading "A", 1 + 30 = 31 bytes fill the field exactly.
TEST(ReceiptFontRecord, FaceNamesAreGbkCutAtWholeCharacters) {
    ReceiptFont f;
    f.setFace("新細明體");
    EXPECT_EQ(f.face(), "新細明體");
    EXPECT_EQ(f.faceName[8], '\0');

    // 16 two-byte characters need 32 bytes: 15 fit before the closing NUL.
    f.setFace("一二三四五六七八九十一二三四五六");
    EXPECT_EQ(f.face(), "一二三四五六七八九十一二三四五");
    f.setFace("A一二三四五六七八九十一二三四五六");
    EXPECT_EQ(f.face(), "A一二三四五六七八九十一二三四五");
    EXPECT_EQ(f.faceName[31], '\0');
    EXPECT_THROW(f.setFace("\xF0\x9F\x98\x80"), GbkError);
}

// clWindowText is a system colour with index 8, while plain colours are stored blue-green-red:
// stored 0x000000FF is RGB 0xFF0000. textLines ends a line at CRLF, a lone LF or a lone CR, and a
// final terminator adds no empty line; joinLines ends every line with CRLF.
TEST(ReceiptLayout, ColoursAndLines) {
    EXPECT_TRUE(isSystemColour(clWindowText));
    EXPECT_EQ(systemColourIndex(clWindowText), 8);
    EXPECT_FALSE(isSystemColour(0x000000FF));
    EXPECT_EQ(rgbOfColour(0x000000FF), 0xFF0000u) << "stored colours are blue-green-red";
    EXPECT_EQ(colourOfRgb(0x123456), 0x00563412);

    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\n", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\nb\rc", {"a", "b", "c"}},
        {"\r\n", {""}},
        {"\r\n\r\n", {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textLines(c.text), c.lines) << c.text;
    }
    EXPECT_EQ(joinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

// Positions must be whole numbers within int16 and print counts within int8; page sizes must be
// positive and finite as a float, so 1e-50 and 1e39 are refused. pageSizeText gives a text that
// parses back to the same float, with no trailing zeros.
TEST(ReceiptLayout, EditTextsAreCheckedBeforeUse) {
    EXPECT_EQ(parsePosition(" 90"), 90);
    EXPECT_EQ(parsePosition("-32768"), -32768);
    EXPECT_EQ(parsePrintCount("127"), 127);
    EXPECT_FLOAT_EQ(parsePageSize("80.5"), 80.5f);
    for (const char* bad : {"", "1.5", "x", "32768", "-32769"}) {
        EXPECT_THROW(parsePosition(bad), ConversionError) << bad;
    }
    for (const char* bad : {"128", "-129", "one"}) {
        EXPECT_THROW(parsePrintCount(bad), ConversionError) << bad;
    }
    for (const char* bad : {"0", "-80", "1e-50", "1e39", "", "8O"}) {
        EXPECT_THROW(parsePageSize(bad), ConversionError) << bad;
    }
    try {
        parsePosition("70000");
        FAIL();
    } catch (const ConversionError& e) {
        EXPECT_STREQ(e.what(), "'70000' 不是以毫米计的位置 (-32768 至 32767).");
    }

    for (float size : {80.0f, 110.0f, 80.3f, 57.5f, 0.1f, 297.25f}) {
        std::string text = pageSizeText(size);
        EXPECT_EQ(parsePageSize(text), size) << text;
    }
    EXPECT_EQ(pageSizeText(80.3f), "80.3");
    EXPECT_EQ(pageSizeText(110), "110");
}
