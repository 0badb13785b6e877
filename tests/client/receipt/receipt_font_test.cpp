/*
 * Tests the conversion between a stored receipt font and a QFont in both directions. It also
 * checks that faces missing on this system are replaced by installed ones for drawing only, and
 * that stored colours convert correctly. receiptFontOf takes the stored font as a base and
 * overwrites only what the QFont changed, so fields a QFont has no place for survive.
 */
#include "client/receipt/receipt_font.h"

#include "records/gbk.h"
#include "ui/support/print.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>

#include <gtest/gtest.h>

TEST(ReceiptFonts, StoredFontsAsQtFonts) {
    const ReceiptLayout layout = defaultReceiptLayout();
    struct Case {
        ReceiptBlockId block;
        const char* family;
        int points;
        bool bold;
        bool underline;
    } cases[] = {
        {blockChinese, "細明體", 18, true, false},
        {blockEnglish, "Times New Roman", 12, true, false},
        {blockAddress, "細明體", 8, false, false},
        {blockTitle, "細明體", 16, true, true},
        {blockTable, "細明體", 12, false, false},
    };
    for (const Case& c : cases) {
        const ReceiptFont& stored = layout.block(c.block).font;
        QFont font = qFontOf(stored);
        EXPECT_EQ(font.family(), QString::fromUtf8(c.family));
        EXPECT_EQ(font.pointSize(), c.points) << c.family;
        EXPECT_EQ(font.bold(), c.bold);
        EXPECT_EQ(font.underline(), c.underline);
        // Converting back with the stored font as base gives the same bytes, for each of the five
        // default blocks.
        EXPECT_EQ(receiptFontOf(font, stored), stored) << "an unchanged font keeps its bytes";
    }
}

TEST(ReceiptFonts, ChangesTakeOnlyWhatChanged) {
    ReceiptFont base = ReceiptFont::of("細明體", 12);
    base.charSet = 136;
    base.quality = 2;
    base.height = 16;   // a cell height, as some systems store it

    // The font dialog confirmed on the face drawn in place of the stored one: nothing changes.
    QFont shown = qFontOf(base);
    // The dialog shows the substituted face; receiptFontOf must treat that face as the stored one
    // rather than as a change.
    shown.setFamily(drawingFamily(shown.family()));
    EXPECT_EQ(receiptFontOf(shown, base), base);

    QFont chosen(QStringLiteral("DejaVu Sans"), 14);
    chosen.setBold(true);
    chosen.setItalic(true);
    ReceiptFont changed = receiptFontOf(chosen, base);
    EXPECT_EQ(changed.face(), "DejaVu Sans");
    // A size is stored as a negative height: 30 pixels become -30 below, and 14 points become -19.
    EXPECT_EQ(changed.height, -19);
    EXPECT_EQ(changed.weight, 700);
    EXPECT_EQ(changed.italic, 1);
    EXPECT_EQ(changed.charSet, 136) << "what a QFont does not carry stays";
    EXPECT_EQ(changed.quality, 2);

    QFont pixels = qFontOf(base);
    pixels.setPixelSize(30);
    EXPECT_EQ(receiptFontOf(pixels, base).height, -30);
}

TEST(ReceiptFonts, MissingFacesAreReplacedOnlyForDrawing) {
    // scripts/install-deps.sh installs Chinese faces; 細明體 itself is a Windows face.
    for (const char* face : {"細明體", "新細明體", "MingLiU", "黑體"}) {
        QString family = drawingFamily(QString::fromUtf8(face));
        // Each face must resolve to an installed family that can write traditional Chinese.
        EXPECT_TRUE(QFontDatabase::hasFamily(family)) << face << " -> " << family.toStdString();
        EXPECT_TRUE(QFontDatabase::writingSystems(family).contains(QFontDatabase::TraditionalChinese))
            << face << " -> " << family.toStdString();
    }
    EXPECT_EQ(drawingFamily("DejaVu Sans"), "DejaVu Sans") << "an installed face is used as it is";
    EXPECT_TRUE(QFontDatabase::hasFamily(drawingFamily("Times New Roman")));

    QFont stored = qFontOf(defaultReceiptLayout().block(blockTable).font);
    QFont drawn = drawingFont(stored);
    EXPECT_EQ(stored.family(), "細明體") << "the stored face is kept";
    EXPECT_EQ(drawn.families().value(0), drawingFamily("細明體"));
    EXPECT_EQ(drawn.pointSize(), 12);
}

TEST(ReceiptFonts, Colours) {
    // The stored system-colour value maps to the application palette's window text colour.
    EXPECT_EQ(colourOf(clWindowText), QApplication::palette().color(QPalette::WindowText));
    // Stored colours hold red in the low byte, then green, then blue. So 0x000000FF is red, and
    // 0x00FF8000 is red 0, green 0x80, blue 0xFF.
    EXPECT_EQ(colourOf(0x000000FF), QColor(255, 0, 0));
    EXPECT_EQ(colourOf(0x00FF8000), QColor(0, 128, 255));
    EXPECT_EQ(storedColourOf(QColor(0, 128, 255)), 0x00FF8000);
}
