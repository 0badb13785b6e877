/*
 * Tests the receipt layout window through its public controls, with a DeskPlatform that records
 * the messages, printed documents, offered fonts, chosen files and opened help pages and sets the
 * screen size. Records are compared by their serialised wire bytes, so a round trip from a
 * ReceiptLayout through toFPosSetup, the window's controls and back through getFPosSetup must keep
 * every field exactly. Invalid control texts make both drawing calls and getFPosSetup throw
 * ConversionError, while the update action reports them as one message and leaves the preview
 * untouched.
 */
#include "client/receipt/fpossetup_form.h"

#include "client/receipt/receipt_font.h"
#include "client/receipt/receipt_preview.h"
#include "records/format.h"
#include "records/wire.h"
#include "support/desk_platform.h"
#include "support/receipt_ops.h"
#include "ui/controls.h"
#include "ui/image.h"
#include "ui/support/print.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testing_desk::describe;
using testing_desk::DeskPlatform;

namespace {

// Two records count as equal here only when writeFPosSetup gives identical bytes for them, so
// fields the window does not show are checked too.
std::string written(const FPosSetup& record) {
    BufferWireWriter w;
    writeFPosSetup(record, w);
    return w.out;
}

// Reads the record back from the window's controls; this throws ConversionError when a control
// holds text that does not convert.
std::string windowRecord(TFPosSetupForm& form) {
    FPosSetup record;
    form.getFPosSetup(record);
    return written(record);
}

// sendEvent delivers both events at once to the widget, so whatever the key triggers has finished
// before the next line runs.
void press(QWidget& target, Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(&target, &up);
}

// A fresh platform per test, so recorded messages, documents and answers never carry over between
// tests.
class ReceiptWindow : public ::testing::Test {
  protected:
    DeskPlatform platform;
};

}  // namespace

// With no record loaded, the layout id stays empty, the version stays 0, nothing is drawn, and the
// foot text holds four lines.
TEST_F(ReceiptWindow, FreshWindowHoldsTheServersDefaultLayout) {
    TFPosSetupForm form;
    tivraBuffer texts;
    FPosSetup serverDefault;
    toFPosSetup(defaultReceiptLayout(), serverDefault, texts);
    EXPECT_EQ(windowRecord(form), written(serverDefault));
    EXPECT_EQ(form.layoutId, "");
    EXPECT_EQ(form.layoutVersion, 0);
    EXPECT_FALSE(form.headerDrawn());
    EXPECT_TRUE(form.previewPage().isEmpty());
    EXPECT_EQ(form.windowTitle(), "外幣找換單據設定");
    EXPECT_EQ(form.foot->toPlainText().split('\n').size(), 4);
}

// Edge values that must survive the controls unchanged: an empty foot, CRLF lines with a blank one
// between, a negative top, a non-default charset, the last byte of the face name, a print count of
// 0.
TEST_F(ReceiptWindow, RecordThroughTheControlsComesBackTheSame) {
    ReceiptLayout l = defaultReceiptLayout();
    l.id = "104";
    l.version = 9;
    l.chinese = "九龍找換";
    l.address = "一\r\n\r\nthree\r\n";
    l.foot = "";
    l.pageWidth = 57.3f;
    l.printCount = 0;
    l.block(blockTable).top = -4;
    l.block(blockTitle).color = 0x00FF0000;
    l.block(blockFoot).font.charSet = 136;
    l.block(blockFoot).font.faceName[31] = 'z';
    l.imageTop = 0;
    // These bytes decode to no picture, yet the record must still carry them back byte for byte.
    l.image = "not a picture, kept as it came";
    tivraBuffer texts;
    FPosSetup record;
    toFPosSetup(l, record, texts);

    TFPosSetupForm form;
    form.setFPosSetup(record);
    EXPECT_EQ(form.layoutId, "104");
    EXPECT_EQ(form.layoutVersion, 9);
    EXPECT_EQ(form.pageWidth->text(), "57.3");
    EXPECT_EQ(windowRecord(form), written(record));

    // A picture that decodes is shown, and saved back as it came.
    QImage logo(40, 20, QImage::Format_RGB32);
    logo.fill(Qt::blue);
    l.image = ui::encodeJpeg(logo).toStdString();
    toFPosSetup(l, record, texts);
    form.setFPosSetup(record);
    EXPECT_EQ(form.image->picture().size(), QSize(40, 20));
    EXPECT_EQ(windowRecord(form), written(record));
}

// Each case puts one invalid text into the control chosen by the member pointer, after
// refreshClick has drawn a full sample to compare against.
TEST_F(ReceiptWindow, BadTextsStopDrawingBeforeAnythingIsDrawn) {
    struct Case {
        ui::Edit* TFPosSetupForm::*edit;
        const char* text;
        const char* message;
    } cases[] = {
        {&TFPosSetupForm::chineseTop, "x", "公司名稱 (中) 直(mm): 'x' 不是有效的整数."},
        {&TFPosSetupForm::tableLeft, "1.5", "內容設定 橫(mm): '1.5' 不是有效的整数."},
        {&TFPosSetupForm::footTop, "40000", "尾部 直(mm): '40000' 不是以毫米计的位置 (-32768 至 32767)."},
        {&TFPosSetupForm::imageLeft, "", "圖案 橫: '' 不是有效的整数."},
        {&TFPosSetupForm::pageWidth, "0", "寬度: '0' 不是以毫米计的纸张大小 (要大过 0)."},
        {&TFPosSetupForm::pageHeight, "11O", "高度: '11O' 不是有效的数字."},
        {&TFPosSetupForm::printCount, "300", "儲存後自動列印張數: '300' 不是收据的张数 (-128 至 127)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TFPosSetupForm form;
        form.refreshClick();
        const QStringList before = describe(form.previewPage());
        (form.*c.edit)->setText(c.text);

        // Both drawing calls must throw before they draw, which is why the preview after the
        // update action still matches the earlier one.
        EXPECT_THROW(form.renderReceiptBody("d", "n", "r", "f", "t", "1", "2", "", ""), ConversionError);
        EXPECT_THROW(form.renderHeaderFoot(0), ConversionError);
        platform.messages.clear();
        form.updateAction->execute();
        EXPECT_EQ(platform.messages, QStringList{c.message});
        EXPECT_EQ(describe(form.previewPage()), before) << "not a line of a half-drawn receipt";
        FPosSetup record;
        EXPECT_THROW(form.getFPosSetup(record), ConversionError);
    }
}

// Drawing the foot at stage 1 starts from the top and leaves the cursor at 17. At stage 2 the foot
// follows the content, so its top control takes the current 64 and the cursor moves on to 76,
// which gives a page height of 76 + 5 = 81.
TEST_F(ReceiptWindow, FootAfterTheContentMovesItsTopControl) {
    TFPosSetupForm form;
    form.renderHeaderFoot(1);
    EXPECT_EQ(form.currentY(), 17);
    form.setCurrentY(64);
    form.renderHeaderFoot(2);
    EXPECT_EQ(form.footTop->text(), "64");
    EXPECT_EQ(form.currentY(), 76);
    form.setPageSize(80, form.currentY() + 5);
    EXPECT_EQ(form.previewPage().size(), QSizeF(80, 81));
    EXPECT_EQ(describe(form.previewPage()).last(), "text 0,77 8 _");

    // With the preview cleared and the header flag reset, drawing the body must first draw the
    // header and foot again.
    form.clearPreview();
    form.setHeaderDrawn(false);
    EXPECT_TRUE(form.previewPage().isEmpty());
    form.renderReceiptBody("", "", "", "", "RMB", "", "9", "", "");
    EXPECT_TRUE(form.headerDrawn()) << "a body draws the header and foot first";
}

// The captions must appear in this order. After that the test checks each key binding, printing,
// and zoom steps of 10 that start at 50.
TEST_F(ReceiptWindow, ActionsKeysAndPrinting) {
    TFPosSetupForm form;
    QStringList captions;
    for (ui::Action* a : form.actions()->actions()) captions << a->caption();
    EXPECT_EQ(captions, (QStringList{"預覽收據", "放大", "縮小", "儲存設定", "列印收據", "退出 Esc", "說明 F1"}));
    form.show();

    press(*form.chinese, Qt::Key_F10);
    EXPECT_TRUE(platform.documents().empty()) << "F10 belongs to the save action, which does nothing";
    EXPECT_TRUE(form.previewPage().isEmpty());

    press(*form.chinese, Qt::Key_F5);
    EXPECT_FALSE(form.previewPage().isEmpty()) << "F5 draws the sample";

    form.setReceiptPrinterIndex(1);
    for (auto* button : form.findChildren<ui::Button*>()) {
        if (button->action() == form.printAction) button->click();
    }
    ASSERT_EQ(platform.documents().size(), 1u) << "the print button prints the sample";
    EXPECT_EQ(platform.documents()[0].printer, "報表");

    EXPECT_EQ(form.GmPreview1->zoom(), 50);
    press(*form.chinese, Qt::Key_F8);
    EXPECT_EQ(form.GmPreview1->zoom(), 60);
    // Ten F9 presses would take 60 down to -40, but the zoom stops at 10.
    for (int i = 0; i < 10; i++) press(*form.chinese, Qt::Key_F9);
    EXPECT_EQ(form.GmPreview1->zoom(), 10) << "the zoom never goes below its increment";

    // The help page is looked up under the folder passed in the context. An empty file is enough,
    // because only the opened path is checked.
    QTemporaryDir start;
    QDir(start.path()).mkpath("client_help");
    QFile page(start.filePath("client_help/receipt.htm"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.close();
    TFPosSetupForm help(FPosSetupContext{nullptr, 0, start.path()});
    help.helpAction->execute();
    EXPECT_EQ(platform.documentsOpened, QStringList{start.filePath("client_help/receipt.htm")});
    form.close();
}

// While platform.fonts is empty, the font dialog counts as cancelled. It still records the font it
// offered, which is then pushed back to confirm the font unchanged.
TEST_F(ReceiptWindow, FontsFromTheDialog) {
    TFPosSetupForm form;
    const std::string before = windowRecord(form);

    form.chineseFont->click();   // cancelled
    ASSERT_EQ(platform.fontsOffered.size(), 1u);
    EXPECT_EQ(platform.fontsOffered[0].family(), drawingFamily("細明體"))
        << "the dialog starts on the face drawn for the stored one";
    EXPECT_EQ(platform.fontsOffered[0].pointSize(), 18);
    EXPECT_FALSE(form.previewPage().isEmpty()) << "the sample is drawn again in any case";
    platform.fonts.push_back(platform.fontsOffered[0]);
    form.chineseFont->click();   // confirmed unchanged
    EXPECT_EQ(windowRecord(form), before);

    // Choosing 14 points gives a stored height of -19 and a normal weight of 400, and the sample's
    // date line is drawn at size 14.
    QFont chosen("DejaVu Sans", 14);
    platform.fonts.push_back(chosen);
    form.tableFont->click();
    FPosSetup record;
    form.getFPosSetup(record);
    ReceiptLayout l;
    fromFPosSetup(record, l);
    EXPECT_EQ(l.block(blockTable).font.face(), "DejaVu Sans");
    EXPECT_EQ(l.block(blockTable).font.height, -19);
    EXPECT_EQ(l.block(blockTable).font.weight, 400);
    EXPECT_EQ(describe(form.previewPage()).filter("日期").value(0), "text 5,30 14 日期: 20/12/2002  15:34");
}

// The dialog's filter offers only JPEG and BMP. A BMP is loaded and stored as JPEG, a PNG is
// ignored, and a broken JPEG gives one message and keeps the current picture.
TEST_F(ReceiptWindow, PictureFromFiles) {
    QTemporaryDir dir;
    QImage logo(64, 32, QImage::Format_RGB32);
    logo.fill(Qt::green);
    const QString bmp = dir.filePath("logo.bmp");
    ASSERT_TRUE(logo.save(bmp, "BMP"));
    const QString png = dir.filePath("logo.png");
    ASSERT_TRUE(logo.save(png, "PNG"));
    const QString broken = dir.filePath("broken.JPG");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Only a JPEG start marker followed by junk, so the file looks like a JPEG but cannot be
    // decoded.
    file.write("\xff\xd8\xff\xe0 broken");
    file.close();

    TFPosSetupForm form;
    platform.files = {bmp};
    form.imageButton->click();
    EXPECT_EQ(platform.filters, QStringList{"JPeg Image (*.jpg);;Bitmap (*.bmp)"});
    EXPECT_EQ(form.image->picture().size(), QSize(64, 32));
    FPosSetup record;
    form.getFPosSetup(record);
    ASSERT_GT(record.image.size(), 2);
    EXPECT_EQ(static_cast<unsigned char>(record.image.get()[0]), 0xFF) << "stored as JPEG";
    EXPECT_EQ(static_cast<unsigned char>(record.image.get()[1]), 0xD8);
    EXPECT_EQ(describe(form.previewPage()).value(0), "picture 10,5 8.46667x4.23333");

    platform.files = {png, broken};
    form.imageButton->click();   // another extension: nothing loaded
    form.imageButton->click();   // a broken JPEG: a message, and the picture stays
    EXPECT_EQ(platform.messages.size(), 1);
    EXPECT_EQ(form.image->picture().size(), QSize(64, 32));

    // Deleting the picture empties both the shown image and the stored bytes.
    form.deleteImageButton->click();
    EXPECT_TRUE(form.image->picture().isNull());
    form.getFPosSetup(record);
    EXPECT_EQ(record.image.size(), 0);
}

// The window opens maximised on a screen of exactly 800 by 600, but not on one of 1024 by 768.
TEST_F(ReceiptWindow, MaximisedOnAnExactly800By600Screen) {
    platform.screen = QSize(800, 600);
    TFPosSetupForm small;
    EXPECT_TRUE(small.windowState() & Qt::WindowMaximized);
    platform.screen = QSize(1024, 768);
    TFPosSetupForm large;
    EXPECT_FALSE(large.windowState() & Qt::WindowMaximized);
}
