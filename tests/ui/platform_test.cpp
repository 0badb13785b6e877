#include "ui/platform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPrinter>
#include <QTemporaryDir>

#include "support/print.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class RecordingShell : public ui::Platform {
  public:
    bool openDocument(const QString& path) override {
        opened << path;
        return true;
    }
    QStringList opened;
};

}  // namespace

TEST(Platform, HelpPagesOpenOnlyWhenTheFileExists) {
    QTemporaryDir start;
    QDir(start.path()).mkdir("client_help");
    QString page = ui::pathUnder(start.path(), "\\client_help\\index.htm");
    EXPECT_EQ(page, start.path() + "/client_help/index.htm");

    RecordingShell shell;
    ui::PlatformOverride use(shell);
    EXPECT_FALSE(ui::openHelpPage(page));
    EXPECT_TRUE(shell.opened.isEmpty());

    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(ui::openHelpPage(page));
    EXPECT_EQ(shell.opened, QStringList{page});
}

TEST(Platform, ProgramsStartWithoutAShell) {
    QTemporaryDir dir;
    // Through a shell this name would run a second command and make two files.
    QString name = "a;touch b";
    ASSERT_TRUE(ui::platform().startProgram("touch", {name}, dir.path()));
    QString made = QDir(dir.path()).filePath(name);
    QElapsedTimer clock;
    clock.start();
    while (!QFileInfo::exists(made) && clock.elapsed() < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(QFileInfo::exists(made));
    EXPECT_FALSE(QFileInfo::exists(QDir(dir.path()).filePath("b")));
}

TEST(Platform, PdfCaptureKeepsEveryPrintout) {
    QTemporaryDir dir;
    ui::PdfCapture capture(dir.path(), {"收據", "報表"});
    ui::PlatformOverride use(capture);
    EXPECT_EQ(ui::platform().printerNames(), (QStringList{"收據", "報表"}));
    EXPECT_EQ(ui::platform().defaultPrinterName(), "收據");
    for (int i = 0; i < 2; i++) {
        std::unique_ptr<QPrinter> printer = ui::platform().printer("報表");
        QPainter painter(printer.get());
        painter.drawText(100, 100, "Kesto");
    }
    ASSERT_EQ(capture.documents().size(), 2u);
    for (const auto& document : capture.documents()) {
        EXPECT_EQ(document.printer, "報表");
        QFile pdf(document.path);
        ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
        EXPECT_TRUE(pdf.read(5) == "%PDF-");
    }
}

TEST(Platform, DiskSerialIsStable) {
    int32_t serial = ui::platform().diskSerial(QDir::currentPath());
    EXPECT_EQ(ui::platform().diskSerial(QDir::currentPath()), serial);
    EXPECT_EQ(ui::platform().diskSerial("/no/such/path"), 0);
}
