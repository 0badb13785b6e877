/*
 * Tests the ui::Platform layer by putting a recording or PDF-capturing implementation in place
 * through a PlatformOverride local, so that ui::platform() and ui::openHelpPage calls made in that
 * scope reach the test's object. The tests cover four behaviours: help pages reach openDocument
 * only once their file exists, startProgram hands its arguments straight to the program,
 * PdfCapture turns each print job into a listed PDF file, and diskSerial tells one volume from
 * another.
 */
#include "ui/platform.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "support/print.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

namespace {

// Stands in for the shell: it records each path it is asked to open and reports success, so a test
// can see whether openDocument was reached without launching anything.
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
    // The relative part uses backslashes, yet the result joins it under start with forward
    // slashes, as the next line expects.
    QString page = ui::pathUnder(start.path(), "\\client_help\\index.htm");
    EXPECT_EQ(page, start.path() + "/client_help/index.htm");

    RecordingShell shell;
    ui::PlatformOverride use(shell);
    // The directory exists but index.htm does not yet, so openHelpPage returns false and the shell
    // is never called.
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
    // startProgram may return before touch has finished, so the test polls for the file for up to
    // 10 seconds before judging.
    ASSERT_TRUE(ui::platform().startProgram("touch", {name}, dir.path()));
    QString made = QDir(dir.path()).filePath(name);
    QElapsedTimer clock;
    clock.start();
    while (!QFileInfo::exists(made) && clock.elapsed() < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(QFileInfo::exists(made));
    // No file named b shows the semicolon stayed inside the one argument.
    EXPECT_FALSE(QFileInfo::exists(QDir(dir.path()).filePath("b")));
}

TEST(Platform, PdfCaptureKeepsEveryPrintout) {
    QTemporaryDir dir;
    ui::PdfCapture capture(dir.path(), {"收據", "報表"});
    ui::PlatformOverride use(capture);
    EXPECT_EQ(ui::platform().printerNames(), (QStringList{"收據", "報表"}));
    EXPECT_EQ(ui::platform().defaultPrinterName(), "收據");
    // Two printouts to the same printer must give two separate PDF files, not one file
    // overwritten.
    for (int i = 0; i < 2; i++) {
        std::unique_ptr<QPrinter> printer = ui::platform().printer("報表");
        // The painter is declared after the printer, so it is destroyed first and ends the page
        // before the printer goes.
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

// The serial names the volume: one value, not 0, for every path on it and every time
// it is asked (an empty path is the current directory), another for a path on another
// volume, and 0 for a path that does not exist.
TEST(Platform, DiskSerialIsStable) {
    QString here = QDir::currentPath();
    int32_t serial = ui::platform().diskSerial(here);
    EXPECT_NE(serial, 0);
    EXPECT_EQ(ui::platform().diskSerial(here), serial);
    EXPECT_EQ(ui::platform().diskSerial(""), serial);
    QTemporaryFile file(here + "/serial-XXXXXX");
    ASSERT_TRUE(file.open());
    EXPECT_EQ(ui::platform().diskSerial(file.fileName()), serial);
    EXPECT_EQ(ui::platform().diskSerial("/no/such/path"), 0);

    struct stat own;
    ASSERT_EQ(stat(QFile::encodeName(here).constData(), &own), 0);
    int others = 0;
    // These usually sit on devices of their own; only those whose st_dev differs from the current
    // directory's are compared, and at least one must be.
    for (const char* other : {"/proc", "/sys", "/dev", "/dev/shm"}) {
        struct stat st;
        if (stat(other, &st) == 0 && st.st_dev != own.st_dev) {
            EXPECT_NE(ui::platform().diskSerial(other), serial) << other;
            others++;
        }
    }
    EXPECT_GT(others, 0) << "no other volume to compare with";
}
