/*
 * These tests check how a rate board's layout is saved to and restored from the local database and
 * from layout rows. control() gives labels and memos a stored font, colour and text. design()
 * builds a board of nested controls. saveLayout writes rows, layoutRows reads them back, and
 * loadLayout or applyLayout copies them onto a fresh design. The tests cover which controls get
 * rows, fonts kept byte for byte, damaged, duplicate and missing rows leaving the design's values,
 * and a failed GBK save leaving the stored rows as they were.
 */
#include "client/rateboard/rate_board_layout.h"

#include "client/receipt/receipt_font.h"
#include "records/gbk.h"
#include "support/desk_fixture.h"
#include "ui/image.h"

#include <gtest/gtest.h>

using testing_desk::ClientFolder;

namespace {

// Only TLabel and TMemo get a font, colour and text here; every other class keeps the
// LayoutControl defaults.
LayoutControl control(const QString& name, const QString& className, QRect bounds) {
    LayoutControl c;
    c.name = name;
    c.className = className;
    c.bounds = bounds;
    if (className == "TLabel" || className == "TMemo") {
        c.setStoredFont(ReceiptFont::of("Arial", 36, true));
        c.fontColour = Qt::red;
        c.text = "USD";
    }
    return c;
}

// A solid picture, so that one pixel read after storage shows whether the colour survived.
QImage flag(QColor colour) {
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(colour);
    return picture;
}

// A board of every kind of control: two labels and a flag at the top level, a shape, a
// panel holding a memo, a page control whose tab sheet holds a label, and a button,
// which is no control a layout keeps.
std::vector<LayoutControl> design() {
    std::vector<LayoutControl> board;
    board.push_back(control("c1", "TLabel", {10, 20, 200, 48}));
    board.push_back(control("c1b", "TLabel", {300, 20, 200, 48}));
    board.push_back(control("image1", "TImage", {0, 0, 100, 100}));
    board.push_back(control("Shape1", "TShape", {0, 600, 1016, 4}));
    LayoutControl panel = control("Panel1", "TPanel", {0, 610, 1016, 100});
    panel.children.push_back(control("Memo1", "TMemo", {5, 5, 300, 80}));
    board.push_back(panel);
    LayoutControl pages = control("PageControl1", "TPageControl", {400, 400, 300, 150});
    LayoutControl sheet = control("TabSheet1", "TTabSheet", {0, 20, 300, 130});
    sheet.children.push_back(control("Label9", "TLabel", {1, 2, 50, 20}));
    pages.children.push_back(sheet);
    board.push_back(pages);
    LayoutControl button = control("Button1", "TButton", {0, 0, 80, 25});
    button.children.push_back(control("Inner", "TLabel", {0, 0, 10, 10}));
    board.push_back(button);
    return board;
}

// The field names in row order, used to check which controls got a row and in what order.
std::vector<std::string> namesOf(const std::vector<LayoutRow>& rows) {
    std::vector<std::string> names;
    for (const LayoutRow& r : rows) names.push_back(r.fieldName);
    return names;
}

}  // namespace

TEST(RateBoardLayout, WhatTheDesignerChangedComesBackFromTheDatabase) {
    ClientFolder folder;
    LocalDatabase db;
    ASSERT_EQ(db.open(), LocalDatabase::OpenResult::opened);

    std::vector<LayoutControl> changed = design();
    LayoutControl& c1 = changed[0];
    // Moving (10, 20) by (20, 10) gives the (30, 30) checked after reloading.
    c1.bounds.translate(20, 10);
    QFont font = c1.font;
    font.setPixelSize(36);
    font.setItalic(true);
    c1.font = font;
    c1.fontColour = QColor(0x12, 0x34, 0x56);
    c1.colour = QColor(0xAB, 0xCD, 0xEF);
    c1.text = QString::fromUtf8("美元");
    changed[1].visible = false;
    changed[2].picture = flag(QColor(0, 0, 255));
    changed[3].colour = QColor(0, 128, 0);
    changed[4].children[0].text = "memo";
    changed[5].children[0].children[0].bounds = {7, 8, 60, 22};

    saveLayout(db, changed);
    saveLayout(db, changed);   // a second save replaces the first
    std::vector<LayoutRow> rows = db.layoutRows(screenFormName);
    // TabSheet1 gets no row, but its child Label9 does, and Memo1 follows its panel. Neither
    // Button1 nor its inner label gets one.
    EXPECT_EQ(namesOf(rows), (std::vector<std::string>{"c1", "c1b", "image1", "Shape1", "Panel1",
                                                       "Memo1", "PageControl1", "Label9"}));
    // A label's font column holds a whole ReceiptFont description; the shape's is empty, as the
    // check after the next one shows.
    EXPECT_EQ(rows[0].font.size(), ReceiptFont::byteSize);
    // The value column holds the text as GBK bytes.
    EXPECT_EQ(rows[0].value, toGbk("美元"));
    EXPECT_TRUE(rows[3].font.empty());
    db.close();

    // Reopening shows that the rows outlast closing the database.
    ASSERT_EQ(db.open(), LocalDatabase::OpenResult::opened);
    std::vector<LayoutControl> board = design();
    loadLayout(db, board);
    const LayoutControl& loaded = board[0];
    EXPECT_EQ(loaded.bounds, QRect(30, 30, 200, 48));
    // The pixel size 36 set on the QFont comes back as a height of -36.
    EXPECT_EQ(loaded.storedFont.height, -36);
    EXPECT_EQ(loaded.storedFont.face(), "Arial");
    EXPECT_TRUE(loaded.font.italic());
    // Bold comes from the font control() set, since only size and italic were changed.
    EXPECT_TRUE(loaded.font.bold());
    // 27 is 36 pixels × 72 / 96.
    EXPECT_EQ(loaded.font.pointSize(), 27);
    EXPECT_EQ(loaded.fontColour, QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(loaded.colour, QColor(0xAB, 0xCD, 0xEF));
    EXPECT_EQ(loaded.text, QString::fromUtf8("美元"));
    EXPECT_TRUE(loaded.visible);
    EXPECT_FALSE(board[1].visible);
    ASSERT_EQ(board[2].picture.size(), QSize(40, 30));
    QColor pixel = board[2].picture.pixelColor(20, 15);
    // The flag's pixel is checked loosely rather than for exact equality.
    EXPECT_LT(pixel.red(), 16);
    EXPECT_GT(pixel.blue(), 240);
    EXPECT_EQ(board[3].colour, QColor(0, 128, 0));
    EXPECT_EQ(board[4].children[0].text, "memo");
    EXPECT_EQ(board[5].children[0].children[0].bounds, QRect(7, 8, 60, 22));
    // A button is not a kept class, so its bounds stay as design() made them.
    EXPECT_EQ(board[6].bounds, QRect(0, 0, 80, 25));   // not a kept class
}

TEST(RateBoardLayout, AnUnchangedFontIsStoredByteForByte) {
    // A description made on another machine: a face this one may lack, a character set
    // and pitch that a QFont does not carry.
    ReceiptFont foreign = ReceiptFont::of("\xE7\xB4\xB0\xE6\x98\x8E\xE9\xAB\x94", 20, true);
    foreign.charSet = 136;
    foreign.pitchAndFamily = 49;
    foreign.quality = 2;
    // The stored font is set straight from the description, not from a QFont.
    LayoutControl label = control("c2", "TLabel", {0, 0, 10, 10});
    label.setStoredFont(foreign);
    std::vector<LayoutRow> rows = layoutRowsOf({label});
    ASSERT_EQ(rows.size(), 1u);
    auto bytes = foreign.bytes();
    // The row must carry exactly the description's bytes, so fields a QFont lacks are not lost.
    EXPECT_EQ(rows[0].font, std::string(bytes.begin(), bytes.end()));
}

TEST(RateBoardLayout, DamagedOrMissingRowsLeaveWhatTheyCannotGive) {
    const QImage designFlag = flag(Qt::green);
    // Each call builds a fresh design with the same green flag, so the board under test starts
    // equal to original.
    auto board = [&] {
        std::vector<LayoutControl> controls = design();
        controls[2].picture = designFlag;
        return controls;
    };
    const std::vector<LayoutControl> original = board();
    std::vector<LayoutRow> stored = layoutRowsOf(original);
    // A description cut to 59 bytes is refused as a font, while the value and top of the same row
    // still apply.
    stored[0].font.resize(59);          // c1: a font cut short
    stored[0].value = "short";
    stored[0].top = 123;
    stored[2].font = "not a jpeg";      // image1
    stored[2].visible = false;
    // A duplicate c1b row with top 999. Only the first row of a name applies, so c1b's bounds stay
    // unchanged.
    LayoutRow second = stored[1];       // a later row of the same name does not count
    second.top = 999;
    stored.push_back(second);
    // Index 3 is Shape1 in row order; with no row, the yellow set below must survive.
    stored.erase(stored.begin() + 3);   // Shape1 has no row

    std::vector<LayoutControl> controls = board();
    controls[3].colour = Qt::yellow;
    applyLayout(stored, controls);

    EXPECT_EQ(controls[0].bounds.top(), 123);
    EXPECT_EQ(controls[0].text, "short");
    EXPECT_EQ(controls[0].storedFont, original[0].storedFont);
    EXPECT_EQ(controls[0].font, original[0].font);
    EXPECT_EQ(controls[1].bounds, original[1].bounds);
    EXPECT_FALSE(controls[2].visible);
    EXPECT_EQ(controls[2].picture, designFlag);
    EXPECT_EQ(controls[3].colour, QColor(Qt::yellow));

    // An empty picture row also leaves the picture.
    stored[2].font.clear();
    // Applying the same rows again with the picture column cleared.
    applyLayout(stored, controls);
    EXPECT_EQ(controls[2].picture, designFlag);
}

TEST(RateBoardLayout, TextThatGbkCannotHoldKeepsTheStoredLayout) {
    ClientFolder folder;
    LocalDatabase db;
    ASSERT_EQ(db.open(), LocalDatabase::OpenResult::opened);
    saveLayout(db, design());
    std::vector<LayoutRow> before = db.layoutRows(screenFormName);

    std::vector<LayoutControl> changed = design();
    changed[0].bounds.moveTo(500, 500);
    // A character outside GBK, so encoding this label's text throws.
    changed[1].text = QString::fromUtf8("\xF0\x9F\x98\x80");
    EXPECT_THROW(saveLayout(db, changed), GbkError);
    // The throw leaves every stored row as before, including the move of c1, which comes earlier
    // in the board.
    EXPECT_EQ(db.layoutRows(screenFormName), before);
}
