/*
 * Checks TPrintPreviewForm: how it lays out titles, grids and form controls as PrintOps in its
 * PrintDocument, how its page navigation and range printing behave, and how it exports the printed
 * grid to CSV or spreadsheet files. The helpers pick ops by kind from a page or find a text op
 * anywhere in the document. The fixture supplies a temporary folder and a DeskPlatform that
 * records messages, questions, scripted answers, save names and printed documents. Printed PDFs
 * are read back through pdftotext only when it is installed. Tests that go through printGridReport
 * inspect the modal preview from a ModalScript callback while the call is running.
 */
#include "client/print/printpreview.h"

#include "support/desk_platform.h"
#include "support/xlsxread.h"
#include "ui/grid.h"
#include "ui/image.h"
#include "ui/support/modal.h"
#include "ui/support/pdftext.h"
#include "ui/support/print.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using desk::TPrintPreviewForm;
using ui::PrintOp;

namespace {

// The returned pointers point into the page's op list, so they stay usable only until the document
// is changed.
std::vector<const PrintOp*> opsOn(TPrintPreviewForm& preview, int page,
                                  PrintOp::Kind kind = PrintOp::Kind::Text) {
    std::vector<const PrintOp*> ops;
    for (const PrintOp& op : preview.GmPreview1->document().page(page).ops) {
        if (op.kind == kind) ops.push_back(&op);
    }
    return ops;
}

// Pages are searched in order and the first exact text match wins; returns null when no op carries
// the text.
const PrintOp* textOp(TPrintPreviewForm& preview, const QString& text) {
    for (int p = 0; p < preview.GmPreview1->document().pageCount(); p++) {
        for (const PrintOp* op : opsOn(preview, p)) {
            if (op->text == text) return op;
        }
    }
    return nullptr;
}

// Row 0 is the header and rows 1..rows hold "header-row", so header "名称" gives "名称-120" in row
// 120. Width 0 or 1 marks a column the tests expect to stay unprinted.
void fillGrid(ui::StringGrid& grid, const std::vector<int>& widths, const QStringList& header,
              int rows) {
    grid.setColCount(static_cast<int>(widths.size()));
    for (size_t c = 0; c < widths.size(); c++) grid.setColWidth(static_cast<int>(c), widths[c]);
    grid.setRowCount(rows + 1);
    grid.setRowTexts(0, header);
    for (int r = 1; r <= rows; r++) {
        QStringList row;
        for (int c = 0; c < grid.colCount(); c++) row << QString("%1-%2").arg(header[c]).arg(r);
        grid.setRowTexts(r, row);
    }
}

class PrintPreviewTest : public ::testing::Test {
  protected:
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    // Returns one text per page of the last printed document, or nothing when nothing was printed
    // or pdftotext is missing. Callers therefore check havePdfText before they count pages.
    QStringList printedPages() {
        if (platform.documents().empty() || !testing_ui::havePdfText()) return {};
        return testing_ui::pdfPageTexts(platform.documents().back().path);
    }

    QTemporaryDir dir;
    testing_desk::DeskPlatform platform;
};

}  // namespace

// oid and secret have widths 1 and 0 and must never print. The header repeats on every page: at
// top 130, as passed to printGrid, on page 1 and at the 15 mm margin after that.
TEST_F(PrintPreviewTest, AHundredAndTwentyRowsPrintOnPagesThatAllAgree) {
    ui::StringGrid grid;
    fillGrid(grid, {1, 100, 0, 120, 90}, {"oid", "名称", "secret", "金额", "日期"}, 120);
    TPrintPreviewForm preview;
    EXPECT_EQ(preview.printer->count(), 2);
    EXPECT_EQ(preview.printer->itemIndex(), 0);   // the system's default printer
    preview.printTitle("公司", "外币找换列表", "");
    preview.printGrid(50, 130, grid, 1);
    preview.show();

    // 120 rows at this row height need exactly three pages.
    const int pages = preview.GmPreview1->document().pageCount();
    ASSERT_EQ(pages, 3);
    EXPECT_EQ(preview.statusText(0), "总 3 页");
    EXPECT_EQ(preview.statusText(1), "第 1 页");
    EXPECT_EQ(preview.toPage->text(), "3");
    EXPECT_FALSE(preview.uPrevious->isEnabled());
    EXPECT_TRUE(preview.uNext->isEnabled());
    // Jumping to the last page must disable Last and enable First.
    preview.uLast->click();
    EXPECT_EQ(preview.statusText(1), "第 3 页");
    EXPECT_FALSE(preview.uLast->isEnabled());
    EXPECT_TRUE(preview.uFirst->isEnabled());

    std::map<QString, int> printed;
    for (int p = 0; p < pages; p++) {
        const PrintOp* header = nullptr;
        for (const PrintOp* op : opsOn(preview, p)) {
            printed[op->text]++;
            if (op->text == "名称" && header == nullptr) header = op;
        }
        ASSERT_NE(header, nullptr) << "page " << p + 1;
        double top = p == 0 ? 130 : ui::mmToUnits(15);
        EXPECT_NEAR(header->box.top(), top, 2.01) << "page " << p + 1;
    }
    // One header per page and each data row exactly once; the last row, 名称-120, appears once.
    EXPECT_EQ(printed["名称"], 3);
    EXPECT_EQ(printed["oid"] + printed["oid-1"] + printed["secret"] + printed["secret-7"], 0);
    EXPECT_EQ(printed["名称-120"], 1);
    const PrintOp* last = textOp(preview, "名称-120");
    // gridBottom is the last row's top, since a text box sits 2 units below its row's top, plus
    // one default row height.
    EXPECT_EQ(preview.gridBottom, static_cast<int>(last->box.top() - 2 + grid.defaultRowHeight()));

    // On paper, every page must carry the header, the page total, its own number and the timestamp
    // line, and never the hidden column.
    preview.printButtonClick();
    QStringList texts = printedPages();
    if (!testing_ui::havePdfText()) GTEST_SKIP() << "pdftotext is not installed";
    ASSERT_EQ(texts.size(), 3);
    for (int p = 0; p < 3; p++) {
        EXPECT_TRUE(texts[p].contains("名称")) << p;
        EXPECT_TRUE(texts[p].contains("总 3 页")) << texts[p].toStdString();
        EXPECT_TRUE(texts[p].contains(QString("第 %1 页").arg(p + 1)));
        EXPECT_TRUE(texts[p].contains("05/03/2024 10:20:30"));
        EXPECT_FALSE(texts[p].contains("secret"));
    }
}

// Each title line has a fixed top and pixel size and is centred within 0.5 unit on the page width.
// That holds in landscape too, where the page is wider.
TEST_F(PrintPreviewTest, TitleLinesAndRules) {
    struct Case {
        QString line2, line3;
        bool landscape;
        QStringList drawn;
        double rule;
    };
    const Case cases[] = {
        {"", "", false, {"公司"}, 80},
        {"外币找换列表", "", false, {"公司", "外币找换列表"}, 100},
        {"外币找换列表", "由 01/03/2024", false, {"公司", "外币找换列表", "由 01/03/2024"}, 120},
        {" ", "由 01/03/2024", false, {"公司", "由 01/03/2024"}, 80},
        {"外币找换列表", "由 01/03/2024", true, {"公司", "外币找换列表", "由 01/03/2024"}, 120},
    };
    const std::map<QString, std::pair<double, int>> placeAndSize{
        {"公司", {50, 24}}, {"外币找换列表", {75, 19}}, {"由 01/03/2024", {100, 16}}};
    for (const Case& c : cases) {
        TPrintPreviewForm preview;
        preview.setLandscape(c.landscape);
        preview.printTitle("公司", c.line2, c.line3);
        const double width = preview.GmPreview1->document().pageSize().width();
        QStringList drawn;
        for (const PrintOp* op : opsOn(preview, 0)) {
            drawn << op->text;
            auto [y, pixels] = placeAndSize.at(op->text);
            EXPECT_EQ(op->box.top(), y);
            EXPECT_EQ(op->font.pixelSize(), pixels);
            double middle = op->box.left() + QFontMetricsF(op->font).horizontalAdvance(op->text) / 2;
            EXPECT_NEAR(middle, width / 2, 0.5) << op->text.toStdString();
        }
        EXPECT_EQ(drawn, c.drawn);
        // Two black rules run from x 50 to width − 50, five units apart.
        auto lines = opsOn(preview, 0, PrintOp::Kind::Line);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0]->line, QLineF(50, c.rule, width - 50, c.rule));
        EXPECT_EQ(lines[1]->line, QLineF(50, c.rule + 5, width - 50, c.rule + 5));
        EXPECT_EQ(lines[0]->pen.color(), QColor(Qt::black));
    }
}

// Columns summing to 0 + 400 + 301 = 701 stay portrait, and 702 turns the paper. A non-empty third
// line moves the grid from 130 to 150.
TEST_F(PrintPreviewTest, ListPrintoutsTurnThePaperForWideGrids) {
    struct Case {
        int lastWidth;
        QString line3;
        bool landscape;
        double gridTop;
    };
    for (const Case& c : {Case{301, "", false, 130}, Case{302, "", true, 130},
                          Case{302, "日期: 05/03/2024", true, 150}}) {
        ui::StringGrid grid;
        fillGrid(grid, {0, 400, c.lastWidth}, {"oid", "名称", "金额"}, 2);
        EXPECT_EQ(desk::landscapeForGrid(grid), c.landscape);
        QWidget caller;
        caller.setWindowTitle("分店报表");
        bool checked = false;
        testing_ui::ModalScript script;
        // printGridReport shows the preview modally, so all checks run inside this callback before
        // the call returns. The pair passed to printGridReport shows up as the company title
        // "金石公司" and printer index 1.
        script.then([&](QWidget& dialog) {
            auto* preview = qobject_cast<TPrintPreviewForm*>(&dialog);
            ASSERT_NE(preview, nullptr);
            EXPECT_EQ(preview->GmPreview1->document().isLandscape(), c.landscape);
            EXPECT_EQ(preview->printer->itemIndex(), 1);
            // The caller's window title is printed as the report's second title line.
            EXPECT_NE(textOp(*preview, "金石公司"), nullptr);
            EXPECT_NE(textOp(*preview, "分店报表"), nullptr);
            EXPECT_NEAR(textOp(*preview, "名称")->box.top(), c.gridTop, 2.01);
            // Columns after the first left-aligned count are right-aligned and vertically centred,
            // as figures are.
            EXPECT_EQ(textOp(*preview, "金额-1")->alignment, int(Qt::AlignRight | Qt::AlignVCenter));
            checked = true;
            preview->Button1->click();
        });
        desk::printGridReport(&caller, {"金石公司", 1}, grid, 1, c.line3);
        EXPECT_TRUE(checked);
    }
}

// The rightmost header is squeezed to end inside the right margin, but no more than 10 units
// inside it. Every clipped op fits the margin and its own box, so no figure is cut.
TEST_F(PrintPreviewTest, AGridWiderThanThePaperPrintsSmallerWithEveryFigureWhole) {
    // The exchange list's columns: 1,080 units from x = 50 run past turned A4's 1,104.
    ui::StringGrid grid;
    fillGrid(grid, {1, 130, 100, 80, 100, 100, 40, 150, 80, 100, 100, 100},
             {"oid", "日期", "分店", "编号", "由外币", "对换外币", "注销", "客户", "对换率", "由金额",
              "对换外币", "毛利"},
             3);
    // Column 11 (毛利) gets "50.00" in every row, so the PDF check can count three whole figures.
    for (int r = 1; r <= 3; r++) grid.setCell(11, r, "50.00");
    ASSERT_TRUE(desk::landscapeForGrid(grid));
    bool checked = false;
    testing_ui::ModalScript script;
    script.then([&](QWidget& dialog) {
        auto* preview = qobject_cast<TPrintPreviewForm*>(&dialog);
        ASSERT_NE(preview, nullptr);
        ui::PrintDocument& doc = preview->GmPreview1->document();
        const double right = doc.pageSize().width() - ui::mmToUnits(doc.margins().right());
        const PrintOp* profit = textOp(*preview, "毛利");
        ASSERT_NE(profit, nullptr);
        EXPECT_LE(profit->box.right(), right);
        EXPECT_GT(profit->box.right(), right - 10);   // narrowed to the paper, not far within
        for (const PrintOp* op : opsOn(*preview, 0)) {
            if (!op->clip) continue;
            EXPECT_LE(op->box.right(), right) << op->text.toStdString();
            // The text still fits its narrowed box.
            EXPECT_LE(QFontMetricsF(op->font).horizontalAdvance(op->text), op->box.width())
                << op->text.toStdString();
        }
        checked = true;
        preview->printButton->click();
        preview->Button1->click();
    });
    QWidget caller;
    caller.setWindowTitle("外幣找換列表");
    desk::printGridReport(&caller, {"金石公司", 1}, grid, 7);
    ASSERT_TRUE(checked);

    // 5 mm is 5 × 72 / 25.4 ≈ 14.17 points, so on the PDF every word must end at least that far
    // from the page's right edge.
    QStringList texts = printedPages();
    if (!testing_ui::havePdfText()) GTEST_SKIP() << "pdftotext is not installed";
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains("毛利")) << texts[0].toStdString();
    EXPECT_EQ(texts[0].count("50.00"), 3) << texts[0].toStdString();
    // On the paper, every word ends inside the printable width (5 mm margins, in points).
    std::vector<testing_ui::PdfWord> words = testing_ui::pdfWords(platform.documents().back().path);
    ASSERT_FALSE(words.empty());
    for (const testing_ui::PdfWord& word : words) {
        EXPECT_LE(word.box.right(), word.pageSize.width() - 5 * 72 / 25.4) << word.text.toStdString();
    }
}

// The count passed to printGrid is the last column index kept left-aligned. Given 2, columns 0–2
// are left and 3–4 right; −1 means every column (4 of 5); 0 leaves only column 0 left. Every cell
// op clips.
TEST_F(PrintPreviewTest, ColumnsAreLeftAlignedUpToTheCountGiven) {
    struct Case {
        int given;
        int leftUpTo;
    };
    for (const Case& c : {Case{2, 2}, Case{-1, 4}, Case{0, 0}}) {
        ui::StringGrid grid;
        fillGrid(grid, {60, 60, 60, 60, 60}, {"a", "b", "c", "d", "e"}, 1);
        TPrintPreviewForm preview;
        preview.printGrid(50, 130, grid, c.given);
        EXPECT_EQ(preview.leftAlignedColumns, c.leftUpTo);
        const QStringList names{"a", "b", "c", "d", "e"};
        for (int col = 0; col < 5; col++) {
            const PrintOp* op = textOp(preview, names[col] + "-1");
            ASSERT_NE(op, nullptr);
            int expected = col <= c.leftUpTo ? int(Qt::AlignLeft | Qt::AlignTop)
                                             : int(Qt::AlignRight | Qt::AlignVCenter);
            EXPECT_EQ(op->alignment, expected) << "given " << c.given << ", column " << col;
            EXPECT_TRUE(op->clip);
        }
    }
}

// printControls shifts every control by (30, 50); the label at (10, 10) prints at (40, 60). A
// child's place adds its parent's: the panel's label at (5, 20) lands at 300 + 30 + 5 = 335, 100 +
// 50 + 20 = 170.
TEST_F(PrintPreviewTest, EveryKindOfControlPrintsAtItsPlace) {
    QWidget form;
    auto place = [](QWidget* w, int x, int y, int width = 100, int height = 24) {
        w->setGeometry(x, y, width, height);
        return w;
    };
    place(new QLabel("姓名", &form), 10, 10);
    auto* right = new QLabel("右", &form);
    right->setAlignment(Qt::AlignRight);
    place(right, 100, 10, 50, 20);
    // Text in the grey 0x80 colour is expected not to print at all.
    auto* grey = new QLabel("灰", &form);
    QPalette palette = grey->palette();
    palette.setColor(QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    grey->setPalette(palette);
    // The hidden label must not print.
    place(new QLabel("隐藏", &form), 10, 500)->hide();
    auto* name = new ui::Edit(&form);
    name->setText("ABC");
    place(name, 10, 40);
    // The password prints as one asterisk per character, "******" for "secret", and never in plain
    // text.
    auto* password = new ui::Edit(&form);
    password->setPassword(true);
    password->setText("secret");
    place(password, 10, 70);
    auto* amount = new ui::Edit(&form);
    amount->setRightAligned(true);
    amount->setText("1,000.00");
    place(amount, 200, 40);
    auto* currency = new ui::ComboBox(&form);
    currency->addItems({"港币", "美元"});
    currency->setItemIndex(1);
    place(currency, 10, 100);
    // The mask is applied on paper, so "1234" prints as "12/34".
    auto* masked = new QLineEdit(&form);
    masked->setInputMask("99/99");
    masked->setText("1234");
    place(masked, 10, 130);
    auto* date = new ui::DatePicker(&form);
    date->setDateTime(QDateTime(QDate(2024, 3, 5), QTime(9, 0)));
    place(date, 10, 160);
    auto* paid = new ui::CheckBox("已付", &form);
    paid->setChecked(true);
    place(paid, 10, 190);
    auto* male = new QRadioButton("男", &form);
    male->setChecked(true);
    place(male, 10, 220);
    auto* panel = new ui::Panel(&form);
    panel->setCaption("资料");
    panel->setBevel(ui::Panel::Bevel::Raised);
    place(panel, 300, 100, 200, 100);
    place(new QLabel("内", panel), 5, 20);
    auto* group = new QGroupBox("组", &form);
    place(group, 300, 250, 200, 100);
    auto* inGroup = new ui::Edit(group);
    inGroup->setText("G");
    place(inGroup, 10, 30);
    auto* rule = new ui::Shape(&form);
    place(rule, 10, 300, 200, 1);
    auto* ring = new ui::Shape(&form);
    ring->setKind(ui::Shape::Kind::Circle);
    ring->setBrushColour(Qt::red);
    place(ring, 10, 310, 20, 20);
    auto* photo = new ui::ImageView(&form);
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    photo->setPicture(picture);
    place(photo, 10, 340);
    place(new QPushButton("按钮", &form), 10, 370);
    auto* grid = new ui::StringGrid(&form);
    fillGrid(*grid, {2, 80}, {"oid", "列"}, 1);
    place(grid, 10, 400, 200, 60);

    TPrintPreviewForm preview;
    preview.printControls(&form, 30, 50);

    struct Expected {
        QString text;
        QPointF at;
        int alignment;
    };
    const int left = Qt::AlignLeft | Qt::AlignTop;
    const int toRight = Qt::AlignRight | Qt::AlignTop;
    // The check box text sits 30 units right of its box (70 against 40) and the radio text 23
    // units right (63). Captions print padded with spaces, 20 units right of and 7 units above
    // their frame.
    const Expected texts[] = {
        {"姓名", {40, 60}, left},          {"右", {130, 60}, toRight},
        {"ABC", {40, 90}, left},           {"******", {40, 120}, left},
        {"1,000.00", {230, 90}, toRight},  {"美元", {40, 150}, left},
        {"12/34", {40, 180}, left},        {"05/03/2024", {40, 210}, left},
        {"已付", {70, 240}, left},         {"男", {63, 270}, left},
        {" 资料 ", {350, 143}, left},      {"内", {335, 170}, left},
        {" 组 ", {350, 293}, left},        {"G", {340, 330}, left},
    };
    for (const Expected& e : texts) {
        const PrintOp* op = textOp(preview, e.text);
        ASSERT_NE(op, nullptr) << e.text.toStdString();
        EXPECT_EQ(op->box.topLeft(), e.at) << e.text.toStdString();
        EXPECT_EQ(op->alignment, e.alignment) << e.text.toStdString();
    }
    // Push buttons, grey and hidden labels, and the grid's narrow oid column must leave no text at
    // all.
    for (const char* absent : {"灰", "隐藏", "secret", "按钮", "oid", "oid-1"}) {
        EXPECT_EQ(textOp(preview, absent), nullptr) << absent;
    }
    // The grid's first shown column starts at the grid's own left (10 + 30), because the 2-wide
    // oid column takes no room.
    EXPECT_NEAR(textOp(preview, "列")->box.top(), 450, 2.01);
    EXPECT_NEAR(textOp(preview, "列")->box.left(), 40, 2.01);

    auto rects = opsOn(preview, 0, PrintOp::Kind::Rectangle);
    ASSERT_EQ(rects.size(), 3u);   // the check box, the panel, the group box
    EXPECT_EQ(rects[0]->box, QRectF(40, 240, 20, 20));
    EXPECT_EQ(rects[1]->box, QRectF(330, 150, 200, 100));
    // The raised panel's frame is drawn in the 0xC0 grey pen.
    EXPECT_EQ(rects[1]->pen.color(), QColor(0xC0, 0xC0, 0xC0));
    EXPECT_EQ(rects[2]->box, QRectF(330, 300, 200, 100));
    auto lines = opsOn(preview, 0, PrintOp::Kind::Line);
    ASSERT_EQ(lines.size(), 3u);   // the tick, then the one-pixel shape
    EXPECT_EQ(lines[0]->line, QLineF(43, 247, 47, 257));
    EXPECT_EQ(lines[1]->line, QLineF(47, 257, 57, 243));
    EXPECT_EQ(lines[2]->line, QLineF(40, 350, 240, 350));
    // The checked radio is a 14×14 ring with a 6×6 black dot inside; the circle shape keeps its
    // 20×20 box and red brush.
    auto ellipses = opsOn(preview, 0, PrintOp::Kind::Ellipse);
    ASSERT_EQ(ellipses.size(), 3u);
    EXPECT_EQ(ellipses[0]->box, QRectF(43, 273, 14, 14));
    EXPECT_EQ(ellipses[1]->box, QRectF(47, 277, 6, 6));
    EXPECT_EQ(ellipses[1]->brush.color(), QColor(Qt::black));
    EXPECT_EQ(ellipses[2]->box, QRectF(40, 360, 20, 20));
    EXPECT_EQ(ellipses[2]->brush.color(), QColor(Qt::red));
    // The 40×20 picture prints as a 20×10 box at the control's shifted place.
    auto pictures = opsOn(preview, 0, PrintOp::Kind::Picture);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0]->box, QRectF(40, 390, 20, 10));
}

// With no wrap, each of the 200 lines becomes one text op at left 10, one font height below the
// previous. Page 1 starts at the memo's top (20) and later pages start at 50 plus one line height.
TEST_F(PrintPreviewTest, ALongMemoGoesOnToTheNextPages) {
    QWidget form;
    auto* memo = new ui::Memo(&form);
    memo->setWordWrap(false);
    memo->setGeometry(10, 20, 300, 100);
    QStringList lines;
    for (int i = 1; i <= 200; i++) lines << QString("line %1").arg(i);
    memo->setText(lines.join("\r\n"));
    TPrintPreviewForm preview;
    preview.printControls(&form, 0, 0);

    ui::PrintDocument& doc = preview.GmPreview1->document();
    ASSERT_GE(doc.pageCount(), 2);
    const double height = QFontMetricsF(ui::paperFont(memo->font())).height();
    // A page ends with the first line whose top passes page height − 80; the line before it must
    // still be at or above that foot.
    const int foot = static_cast<int>(doc.pageSize().height()) - 80;
    int seen = 0;
    for (int p = 0; p < doc.pageCount(); p++) {
        auto texts = opsOn(preview, p);
        ASSERT_FALSE(texts.empty());
        double expected = p == 0 ? 20 : 50 + height;
        for (const PrintOp* op : texts) {
            EXPECT_EQ(op->text, lines[seen]);
            EXPECT_NEAR(op->box.top(), expected, 0.001) << op->text.toStdString();
            EXPECT_EQ(op->box.left(), 10);
            expected += height;
            seen++;
        }
        if (p + 1 < doc.pageCount()) {
            EXPECT_GT(texts.back()->box.top(), foot);
            EXPECT_LE(texts.back()->box.top() - height, foot);
        }
    }
    EXPECT_EQ(seen, 200);
}

// The document starts with one page and gets two more, so 3 is the highest valid page.
// Out-of-range input shows a message, "x" is silently ignored, " 3" is accepted, and the typed
// text is left selected each time.
TEST_F(PrintPreviewTest, EnterInTheFromPageChecksTheNumber) {
    TPrintPreviewForm preview;
    preview.GmPreview1->document().newPage();
    preview.GmPreview1->document().newPage();
    preview.show();
    struct Case {
        QString typed;
        QString message;
        int page;
    };
    const Case cases[] = {{"0", "页数不能少过零.", 1},  {"-2", "页数不能少过零.", 1},
                          {"4", "页数不能太过总页数.", 1}, {"x", "", 1},
                          {"2", "", 2},                  {" 3", "", 3}};
    for (const Case& c : cases) {
        platform.messages.clear();
        preview.fromPage->setText(c.typed);
        testing_ui::pressKeyOn(*preview.fromPage, Qt::Key_Return);
        EXPECT_EQ(platform.messages, c.message.isEmpty() ? QStringList() : QStringList{c.message})
            << c.typed.toStdString();
        EXPECT_EQ(preview.GmPreview1->currentPage(), c.page) << c.typed.toStdString();
        EXPECT_EQ(preview.statusText(1), QString("第 %1 页").arg(c.page));
        EXPECT_EQ(preview.fromPage->selectedText(), c.typed);
    }
}

// Printer index 1 is named "報表" on this platform. A "to" beyond the last page ("99") is cut to
// page 3. A bad from page, or a field that is no integer, only shows a message and records no
// document.
TEST_F(PrintPreviewTest, PrintingTakesTheRangeThePrinterAndEveryPageWithoutThePreview) {
    TPrintPreviewForm preview;
    ui::PrintDocument& doc = preview.GmPreview1->document();
    doc.drawText(QPointF(50, 50), "page-1");
    doc.newPage();
    doc.drawText(QPointF(50, 50), "page-2");
    doc.newPage();
    doc.drawText(QPointF(50, 50), "page-3");
    preview.printer->setItemIndex(1);

    struct Case {
        QString from, to;
        QString message;
        QStringList pages;
    };
    const Case cases[] = {
        {"2", "99", "", {"page-2", "page-3"}},
        {"1", "1", "", {"page-1"}},
        {"0", "2", "页数不能少过零.", {}},
        {"4", "5", "页数不能太过总页数.", {}},
        {"x", "2", "列印页数由: 'x' 不是有效的整数.", {}},
        {"1", "2y", "列印页数至: '2y' 不是有效的整数.", {}},
    };
    for (const Case& c : cases) {
        platform.messages.clear();
        size_t before = platform.documents().size();
        preview.fromPage->setText(c.from);
        preview.toPage->setText(c.to);
        preview.printButton->click();
        EXPECT_EQ(platform.messages, c.message.isEmpty() ? QStringList() : QStringList{c.message});
        EXPECT_EQ(platform.documents().size(), before + (c.pages.isEmpty() ? 0 : 1)) << c.from.toStdString();
        if (c.pages.isEmpty()) continue;
        EXPECT_EQ(platform.documents().back().printer, "報表");
        QStringList texts = printedPages();
        if (!testing_ui::havePdfText()) continue;
        ASSERT_EQ(texts.size(), c.pages.size());
        for (int i = 0; i < texts.size(); i++) EXPECT_TRUE(texts[i].contains(c.pages[i]));
    }

    // printCurrentButton prints just the shown page, page 2 here.
    preview.uNext->click();
    preview.GmPreview1->setCurrentPage(2);
    preview.printCurrentButton->click();
    QStringList current = printedPages();
    if (testing_ui::havePdfText()) {
        ASSERT_EQ(current.size(), 1);
        EXPECT_TRUE(current[0].contains("page-2"));
    }

    // Ctrl+P prints the range as the button does.
    size_t before = platform.documents().size();
    preview.fromPage->setText("2");
    preview.toPage->setText("3");
    testing_ui::pressKey(preview, QKeyCombination(Qt::CTRL, Qt::Key_P));
    ASSERT_EQ(platform.documents().size(), before + 1);
    if (testing_ui::havePdfText()) {
        EXPECT_EQ(printedPages().size(), 2);
    }

    // print() prints all three pages whatever range is typed.
    preview.fromPage->setText("1");
    preview.toPage->setText("1");
    preview.print();
    QStringList all = printedPages();
    if (testing_ui::havePdfText()) {
        EXPECT_EQ(all.size(), 3);
    }
}

// Columns of width 1 and 5 are left out, while width 6 is kept. The file starts with a UTF-8 BOM
// and ends each line with "\n". A comma in a cell becomes a space and a quote is doubled inside
// quotes. Thousands separators are dropped ("1,234.00" to "1234.00") and CRLF becomes two spaces.
TEST_F(PrintPreviewTest, ExportWritesExactCsvAndOffersToOpenIt) {
    ui::StringGrid grid;
    grid.setColCount(5);
    for (auto [col, width] : {std::pair{0, 1}, {1, 80}, {2, 5}, {3, 6}, {4, 100}}) {
        grid.setColWidth(col, width);
    }
    grid.setRowCount(3);
    grid.setRowTexts(0, {"oid", "名称", "x5", "x6", "金额"});
    grid.setRowTexts(1, {"7", "陈, 大文", "h", "a\"b", "1,234.00"});
    grid.setRowTexts(2, {"8", "line1\r\nline2", "h", "", "-5.00"});
    TPrintPreviewForm preview;
    preview.printGrid(50, 130, grid, 1);

    QString file = path("out.csv");
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    platform.saveName = file;
    // Both questions are answered yes: replace the old file, then open the new one, which the
    // platform records.
    platform.answers = {true, true};   // replace it; open it
    preview.exportButton->click();

    EXPECT_EQ(testing_desk::fileBytes(file),
              "\xEF\xBB\xBF名称,x6,金额\n陈 大文,\"a\"\"b\",1234.00\nline1  line2,,-5.00\n");
    EXPECT_EQ(platform.questions,
              (QStringList{"档案存在, 取代它吗?", "2 个资料已成功输出到" + file + ", 开启吗?"}));
    EXPECT_EQ(platform.documentsOpened, QStringList{file});
    EXPECT_TRUE(platform.filters[0].contains("*.csv"));
    EXPECT_TRUE(platform.messages.isEmpty());
}

// Both a .xlsx and an .xls name must produce a workbook that sheetCells can read, holding only the
// shown columns from A on. Text becomes a shared string ("s"). "1,234.00" becomes the number 1234
// with format #,##0.00. The date 05/03/2024 becomes serial 45356, the spreadsheet day number for 5
// March 2024.
TEST_F(PrintPreviewTest, ExportWritesASpreadsheetOfTheShownColumns) {
    ui::StringGrid grid;
    fillGrid(grid, {1, 80, 80, 80}, {"oid", "客户", "金额", "日期"}, 1);
    grid.setRowTexts(1, {"9", "陈大文", "1,234.00", "05/03/2024"});
    TPrintPreviewForm preview;
    preview.printGrid(50, 130, grid, 1);
    for (const QString& name : {QString("out.xlsx"), QString("old-style.xls")}) {
        platform.saveName = path(name);
        // Declining the offer to open keeps the platform's list of opened documents untouched.
        platform.answers = {false};
        preview.exportButton->click();
        QByteArray book = testing_desk::fileBytes(path(name));
        auto cells = testing_desk::sheetCells(book);
        EXPECT_EQ(cells["A1"].value, "客户");
        EXPECT_EQ(cells["A2"].type, "s");
        EXPECT_EQ(cells["A2"].value, "陈大文");
        EXPECT_EQ(cells["B2"].type, "");
        EXPECT_EQ(cells["B2"].value, "1234");
        EXPECT_EQ(testing_desk::numberFormatOf(book, cells["B2"].style), "#,##0.00");
        EXPECT_EQ(cells["C2"].value, "45356");
        EXPECT_EQ(cells.count("D1"), 0u);
    }
    EXPECT_TRUE(platform.messages.isEmpty());
}

// Whatever goes wrong, the wait cursor must be restored and kept.csv left as it was. Only the
// no-extension case may leave a new file, and nothing is opened.
TEST_F(PrintPreviewTest, AnExportThatCannotBeDoneNeverClaimsSuccess) {
    ui::StringGrid grid;
    fillGrid(grid, {1, 80}, {"oid", "名称"}, 2);
    QFile kept(path("kept.csv"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("kept");
    kept.close();
    struct Case {
        const char* what;
        bool printed;
        QString name;
        std::deque<bool> answers;
        QString message;   // the start of it
        QStringList questions;
        QString written;   // the file that then exists
    };
    // The extension check treats "A.CSV" as not .csv. An empty save name counts as cancelling and
    // shows nothing. A name with no extension gets ".csv" added.
    const Case cases[] = {
        {"no grid printed", false, path("a.csv"), {}, "无法使用这功能.", {}, ""},
        {"a .txt name", true, path("a.txt"), {}, "只能输出", {}, ""},
        {"a name in capitals", true, path("A.CSV"), {}, "只能输出", {}, ""},
        {"cancelled", true, "", {}, "", {}, ""},
        {"keeps the old file", true, path("kept.csv"), {false}, "", {"档案存在, 取代它吗?"}, ""},
        {"a folder that is missing", true, path("none/a.csv"), {}, "资料输出失败: ", {}, ""},
        {"no extension", true, path("plain"), {false}, "", {"2 个资料已成功输出到" + path("plain.csv") + ", 开启吗?"}, "plain.csv"},
    };
    for (const Case& c : cases) {
        platform.messages.clear();
        platform.questions.clear();
        platform.answers = c.answers;
        platform.saveName = c.name;
        TPrintPreviewForm preview;
        if (c.printed) preview.printGrid(50, 130, grid, 1);
        preview.exportButton->click();
        if (c.message.isEmpty()) {
            EXPECT_TRUE(platform.messages.isEmpty()) << c.what;
        } else {
            ASSERT_EQ(platform.messages.size(), 1) << c.what;
            EXPECT_TRUE(platform.messages[0].startsWith(c.message)) << c.what;
        }
        EXPECT_EQ(platform.questions, c.questions) << c.what;
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << c.what;
        QStringList files = QDir(dir.path()).entryList(QDir::Files);
        files.removeAll("kept.csv");
        EXPECT_EQ(files, c.written.isEmpty() ? QStringList() : QStringList{c.written}) << c.what;
        EXPECT_EQ(testing_desk::fileBytes(path("kept.csv")), "kept") << c.what;
    }
    EXPECT_TRUE(platform.documentsOpened.isEmpty());
}
