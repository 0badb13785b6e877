// The document picture dialog on its own: files, printing, its buttons and keys, and
// scanning from SANE's test backend with the scanner kept in the local database.
#include "client/customers/image_scan_form.h"

#include "support/admin_fixture.h"
#include "client/customers/scanner_chooser.h"
#include "client/session/client_globals.h"
#include "client/session/local_database.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/sane_backend.h"
#include "ui/controls.h"
#include "ui/image.h"
#include "ui/support/modal.h"
#include "ui/support/pdftext.h"
#include "ui/support/print.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace testing_desk;
using testing_admin::filled;
using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file never equals real
// content.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT in this void helper ends only the helper; the calling test goes on.
void writeFile(const std::filesystem::path& path, const QByteArray& bytes) {
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Runs the event loop until `done` holds, for at most ten seconds.
bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// A counter PC with its local database open, and a dialog whose device choices are
// counted and answered by `answer`.
struct ScanDesk {
    // Members are built in declaration order, so the folder and platform exist before the local
    // database opens here. The chooser counts each call and returns whatever answer holds at that
    // moment.
    ScanDesk() {
        EXPECT_EQ(local.open(), LocalDatabase::OpenResult::opened);
        chooser = [this](const std::vector<ScannerDevice>&) {
            ++asked;
            return answer;
        };
    }
    // Each dialog gets a copy of the chooser, which still reaches this desk's asked and answer
    // through the captured pointer. The ScanDesk must therefore outlive its dialogs.
    std::unique_ptr<TImageScanForm> dialog() {
        auto form = std::make_unique<TImageScanForm>();
        form->chooser = chooser;
        return form;
    }

    ClientFolder folder;
    DeskPlatform platform;
    LocalDatabase local;
    int asked = 0;
    std::string answer = "test:0";
    ScannerChooser chooser;
};

}  // namespace

TEST(ImageScanForm, LoadsOnlyBmpAndJpgFilesAndKeepsThePictureWhenOneDoesNotRead) {
    ClientFolder folder;
    DeskPlatform platform;
    // The dialog goes by the file's extension, in any letter case. .jpeg and .png files are
    // refused silently even with JPEG bytes inside. Only an accepted name whose bytes fail to
    // decode gives a message.
    const QImage bmp = filled(40, 30, Qt::blue);
    QByteArray bmpFile;
    {
        QBuffer buffer(&bmpFile);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(bmp.save(&buffer, "BMP"));
    }
    const QByteArray jpgFile = ui::encodeJpeg(filled(50, 20, Qt::green));
    struct Case {
        const char* file;
        QByteArray bytes;
        QSize loaded;   // invalid: the picture stays
        bool message;
    };
    const Case cases[] = {
        {"a.BMP", bmpFile, {40, 30}, false},
        {"b.bmp", bmpFile, {40, 30}, false},
        {"c.JPG", jpgFile, {50, 20}, false},
        {"d.jpeg", jpgFile, {}, false},
        {"e.png", jpgFile, {}, false},
        {"f.JPG", jpgFile.left(jpgFile.size() / 3) + QByteArray(64, 'x'), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case writes its file and queues its path as the open-file answer. A fresh form
        // holding a 7x7 red picture shows whether the picture was replaced.
        writeFile(folder.file(c.file), c.bytes);
        TImageScanForm form;
        const QImage before = filled(7, 7, Qt::red);
        form.setPicture(before);
        platform.messages.clear();
        platform.files.push_back(QString::fromStdString(folder.file(c.file).string()));
        form.imageButton->click();
        // An invalid size marks the cases where the earlier picture must remain.
        if (c.loaded.isValid()) {
            EXPECT_EQ(form.picture().size(), c.loaded);
        } else {
            EXPECT_EQ(form.picture(), before);
        }
        EXPECT_EQ(platform.messages.size(), c.message ? 1 : 0) << platform.messages.join("|").toStdString();
    }
    // The first filter string given to the file dialog offers JPG before BMP.
    EXPECT_EQ(platform.filters.value(0), "JPeg Image (*.jpg);;Bitmap (*.bmp)");
}

TEST(ImageScanForm, SavesAsJpgOrBmpByTheNameAndSaysWhere) {
    ClientFolder folder;
    DeskPlatform platform;
    TImageScanForm form;
    form.setPicture(filled(60, 40, Qt::darkCyan));

    // A name without an extension is saved as JPEG with ".jpg" added, and the message names the
    // full file.
    platform.saveName = "x";
    form.saveButton->click();
    EXPECT_EQ(platform.messages, QStringList{"咭片已储存在x.jpg"});
    QImage back;
    ASSERT_TRUE(ui::decodeJpeg(fileBytes("x.jpg"), back));
    EXPECT_EQ(back.size(), QSize(60, 40));

    // An upper-case ".BMP" keeps its name and writes a bitmap, whose file starts with "BM".
    platform.saveName = "y.BMP";
    form.saveButton->click();
    EXPECT_TRUE(fileBytes("y.BMP").startsWith("BM"));
    EXPECT_EQ(platform.messages.last(), "咭片已储存在y.BMP");

    // Another kind of name is left alone, as is a save with nothing to save.
    platform.messages.clear();
    platform.saveName = "z.jpeg";
    form.saveButton->click();
    EXPECT_FALSE(QFile::exists("z.jpeg"));
    EXPECT_TRUE(platform.messages.isEmpty());
    // A null picture is refused with a message before any file is written.
    form.setPicture(QImage());
    platform.saveName = "w.jpg";
    form.saveButton->click();
    EXPECT_FALSE(QFile::exists("w.jpg"));
    EXPECT_EQ(platform.messages, QStringList{"请输入图案."});

    // A file that cannot be written is told, and what was there before stays.
    form.setPicture(filled(60, 40, Qt::darkCyan));
    platform.messages.clear();
    // The folder "missing" does not exist, so the write fails. Exactly one message appears, and it
    // is not the success message.
    platform.saveName = "missing/v.jpg";
    form.saveButton->click();
    ASSERT_EQ(platform.messages.size(), 1);
    EXPECT_FALSE(platform.messages[0].startsWith("咭片已储存在"));
}

TEST(ImageScanForm, PrintsThePictureOnATurnedPage1024Wide) {
    ClientFolder folder;
    DeskPlatform platform;
    // Printer index 1 sends the job to the printer the test expects by name. The index is set back
    // to 0 at the end so that later tests get the default.
    reportPrinterIndex = 1;
    TImageScanForm form;
    // With no picture set, printing is refused and no document is produced.
    form.cPrint->click();
    EXPECT_EQ(platform.messages, QStringList{"请输入图案."});
    EXPECT_TRUE(platform.documents().empty());

    // 512 pixels across 1024 units (1024/96 inch) are 48 pixels an inch.
    form.setPicture(filled(512, 300, Qt::darkRed));
    form.cPrint->click();
    ASSERT_EQ(platform.documents().size(), 1u);
    EXPECT_EQ(platform.documents()[0].printer, "報表");
    const QString pdf = platform.documents()[0].path;
    // The printed PDF is read back with the poppler tools. pdfinfo gives the page size, and a
    // width greater than the height means the page is turned.
    auto size = QRegularExpression(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)")
                    .match(testing_ui::popplerOutput("pdfinfo", {pdf}));
    ASSERT_TRUE(size.hasMatch());
    EXPECT_GT(size.captured(1).toDouble(), size.captured(2).toDouble());
    const QStringList images = testing_ui::popplerOutput("pdfimages", {"-list", pdf}).split('\n');
    ASSERT_GE(images.size(), 3);
    const QStringList columns = images[2].simplified().split(' ');
    ASSERT_GE(columns.size(), 14);
    EXPECT_EQ(columns[3], "512");
    EXPECT_EQ(columns[4], "300");
    // 1024 units at 96 per inch are 10.67 inches, and 512 pixels over that are 48 per inch.
    EXPECT_EQ(columns[12], "48");
    reportPrinterIndex = 0;
}

TEST(ImageScanForm, SaveNeedsANameAndAPictureDeleteAsksAndEscCancels) {
    ClientFolder folder;
    DeskPlatform platform;
    {
        TImageScanForm form;
        ModalScript script;
        // Every check runs inside one modal loop, and each refused F4 leaves the dialog open with
        // a new message. The order is a blank name, a character GBK lacks, a name too long, and no
        // picture. A final valid store ends the loop with mrOk.
        script.then([&](QWidget& dialog) {
            form.name->setText("  ");
            pressKey(dialog, Qt::Key_F4);
            EXPECT_EQ(platform.messages, QStringList{"请输入名称."});
            // A name that could not be stored is named here, where it can be mended.
            form.name->setText(QString::fromUtf8("Kim \xED\x95\x9C"));   // 한
            pressKey(dialog, Qt::Key_F4);
            EXPECT_EQ(platform.messages.last(),
                      "文件名稱: 不能储存字符 '한' (U+D55C): 系统的字集 (GBK) 没有这个字.");
            // 1025 single-byte characters are one byte over the 1024-byte limit.
            form.name->setText(QString(1025, 'N'));
            pressKey(dialog, Qt::Key_F4);
            EXPECT_EQ(platform.messages.last(),
                      "文件名稱: 太长, 最多可以储存 1024 字节 (一个中文字占 2 字节), 现在有 1025 字节.");
            EXPECT_TRUE(dialog.isVisible());
            form.name->setText(QStringLiteral("身份證"));
            pressKey(dialog, Qt::Key_F4);
            EXPECT_EQ(platform.messages.last(), "请输入图案.");
            EXPECT_TRUE(dialog.isVisible());
            form.setPicture(filled(5, 5, Qt::red));
            pressKey(dialog, Qt::Key_F4);
        });
        EXPECT_EQ(form.showModal(), ui::mrOk);
        EXPECT_TRUE(script.finished());
    }
    {
        TImageScanForm form;
        form.setPicture(filled(5, 5, Qt::red));
        // The first confirmation is answered no, the second yes.
        platform.answers = {false, true};
        ModalScript script;
        script.then([&](QWidget& dialog) {
            // A refused delete keeps both the dialog and the picture.
            form.deleteImageButton->click();
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_FALSE(form.picture().isNull());
            form.deleteImageButton->click();
        });
        EXPECT_EQ(form.showModal(), ui::mrOk);
        EXPECT_TRUE(form.picture().isNull());
        EXPECT_EQ(platform.questions, (QStringList{"删除现在图案?", "删除现在图案?"}));
    }
    {
        TImageScanForm form;
        ModalScript script;
        // Escape ends the modal loop with mrCancel.
        script.then([](QWidget& dialog) { pressKey(dialog, Qt::Key_Escape); });
        EXPECT_EQ(form.showModal(), ui::mrCancel);
    }
}

TEST(ImageScanForm, TheFirstScanAsksForTheDeviceAndLaterOnesScanAtOnce) {
    SaneTestBackend backend;
    // All four blocks share one desk, so its local database and ask count carry over from block to
    // block.
    ScanDesk desk;
    {
        auto form = desk.dialog();
        form->show();
        // Nothing stored yet: showing the dialog does not scan.
        QApplication::processEvents();
        EXPECT_EQ(desk.asked, 0);
        form->scanButton->click();
        EXPECT_EQ(desk.asked, 1);
        EXPECT_EQ(form->picture().size(), QSize(78, 98));
        EXPECT_FALSE(form->picture().allGray());
        // The device chosen on the first scan is stored in the local database.
        EXPECT_EQ(desk.local.scannerSetup(), "test:0");
    }
    {
        // Stored and no picture: it scans as it shows, without asking.
        auto form = desk.dialog();
        form->show();
        // show() does not wait for the scan on show, so the loop runs until a picture appears, for
        // up to ten seconds.
        EXPECT_TRUE(waitFor([&] { return !form->picture().isNull(); }));
        EXPECT_EQ(desk.asked, 1);
        EXPECT_EQ(form->picture().size(), QSize(78, 98));
    }
    {
        // Opened with a picture: it keeps it.
        auto form = desk.dialog();
        const QImage given = filled(9, 9, Qt::yellow);
        form->setPicture(given);
        form->show();
        // Twenty short rounds of events give an automatic scan the chance to run; the given
        // picture must still be there.
        for (int i = 0; i < 20; i++) QApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(form->picture(), given);
    }
    {
        // Choosing on its own: a cancelled choice stores "", and the next scan asks again.
        auto form = desk.dialog();
        desk.answer = "";
        form->selectScanerButton->click();
        EXPECT_EQ(desk.asked, 2);
        // The empty answer is stored as "", which differs from std::nullopt, meaning nothing was
        // ever stored.
        EXPECT_EQ(desk.local.scannerSetup(), "");
        desk.answer = "test:1";
        form->scanButton->click();
        EXPECT_EQ(desk.asked, 3);
        EXPECT_EQ(desk.local.scannerSetup(), "test:1");
        EXPECT_EQ(form->picture().size(), QSize(78, 98));
    }
}

TEST(ImageScanForm, AJammedOrCancelledScanLeavesThePictureAndTheDialogUsable) {
    ScanDesk desk;
    // The device is stored up front, so no scan in this test asks; asked is still 0 at the end.
    desk.local.storeScanner("test:0");
    auto form = desk.dialog();
    const QImage before = filled(6, 6, Qt::magenta);
    form->setPicture(before);
    {
        // The backend reports a jam on read. The picture stays and no message is shown.
        SaneTestBackend jammed("read-status-code \"SANE_STATUS_JAMMED\"\n");
        form->scanButton->click();
        EXPECT_EQ(form->picture(), before);
        EXPECT_TRUE(desk.platform.messages.isEmpty());
    }
    {
        // Without the cancel this scan would take more than five seconds.
        SaneTestBackend slow("read-delay true\nread-delay-duration 200000\n", false);
        ModalScript script;
        // thenWhen waits for the progress window among the dialogs that open; Escape there cancels
        // the scan.
        script.thenWhen([](QWidget& dialog) { return dialog.inherits("TScanProgressForm"); },
                        [](QWidget& dialog) {
                            EXPECT_EQ(dialog.windowTitle(), "掃描文件");
                            pressKey(dialog, Qt::Key_Escape);
                        });
        form->scanButton->click();
        EXPECT_TRUE(script.finished());
        EXPECT_EQ(form->picture(), before);
    }
    // After both failed scans, the same dialog still scans with the stored device.
    SaneTestBackend working;
    form->scanButton->click();
    EXPECT_EQ(form->picture().size(), QSize(78, 98));
    EXPECT_EQ(desk.asked, 0);
}

TEST(ImageScanForm, WithoutSaneScanningSaysSoAndChoosingDoesNothing) {
    ScanDesk desk;
    auto form = desk.dialog();
    // With a scanner that cannot load, scanning and choosing both stop before the chooser is
    // asked, and only the scan reports a message.
    form->scanner = std::make_unique<UnloadableScanner>();
    form->scanButton->click();
    EXPECT_EQ(desk.platform.messages, QStringList{"找不到TWAIN_32.DLL档案."});
    form->selectScanerButton->click();
    EXPECT_EQ(desk.platform.messages.size(), 1);
    EXPECT_EQ(desk.asked, 0);
    // nullopt: choosing stored nothing, not even "".
    EXPECT_EQ(desk.local.scannerSetup(), std::nullopt);
}
