/*
 * Drives Scanner against SANE's test backend, whose behaviour each SaneTestBackend sets from
 * config lines, and checks the pictures it reads, its failures and a cancel from another thread. A
 * scan needs its calls in order: loadModule, openSourceManager, selectSource with a listed device
 * name, openSource, then acquire. scanDocument and chooseScanner sit above that. They ask a
 * ScannerChooser when no usable device is stored and keep the answer in the local database's
 * ScannerSetup table. The last test drives the real chooser dialog through a modal script.
 */
#include "client/customers/scanner.h"

#include "client/customers/scanner_chooser.h"

#include "client/session/local_database.h"
#include "engine/cursor.h"
#include "records/local_tables.h"
#include "support/desk_fixture.h"
#include "support/sane_backend.h"
#include "ui/actions.h"
#include "ui/grid.h"
#include "ui/support/modal.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace testing_desk;

namespace {

// Opens test:0 and scans from it.
Scanner::AcquireResult scanTest0(QImage& picture, const ScanWish& wish = {}) {
    // EXPECT rather than ASSERT lets the helper still return a value; the caller checks the
    // acquire result.
    Scanner scanner;
    EXPECT_TRUE(scanner.loadModule());
    EXPECT_TRUE(scanner.openSourceManager());
    EXPECT_TRUE(scanner.selectSource("test:0"));
    EXPECT_TRUE(scanner.openSource());
    return scanner.acquire(picture, wish);
}

// The ScannerSetup rows of the local database.
std::vector<std::string> scannerRows() {
    // A second LocalDatabase is opened here, and the calling tests close their own first. Every
    // ScannerSetup row is collected, and each must be marked used.
    LocalDatabase local;
    EXPECT_EQ(local.open(), LocalDatabase::OpenResult::opened);
    std::vector<std::string> rows;
    dbCursor<ScannerSetup> cursor;
    // select returns the number of rows. With none, the loop is skipped and the result is empty.
    if (cursor.select() > 0) {
        do {
            rows.push_back(cursor->scanner);
            EXPECT_TRUE(cursor->used);
        } while (cursor.fetchNext() != nullptr);
    }
    local.close();
    return rows;
}

}  // namespace

TEST(Scanner, ListsTheDevicesWithTheirWholeNamesForTheChooser) {
    SaneTestBackend backend;
    Scanner scanner;
    ASSERT_TRUE(scanner.loadModule());
    ASSERT_TRUE(scanner.openSourceManager());
    // The test backend offers two devices, test:0 and test:1, of the same model.
    ASSERT_EQ(scanner.devices().size(), 2u);
    EXPECT_EQ(scanner.devices()[0].name, "test:0");
    EXPECT_EQ(scanner.devices()[1].name, "test:1");
    EXPECT_EQ(scanner.devices()[0].vendor, "Noname");
    EXPECT_EQ(scanner.devices()[0].model, scanner.devices()[1].model);

    std::vector<ScannerDevice> shown;
    // getSource hands the whole device list to the chooser and returns its answer when that names
    // a listed device.
    EXPECT_EQ(scanner.getSource([&](const std::vector<ScannerDevice>& devices) {
        shown = devices;
        return std::string("test:1");
    }), "test:1");
    EXPECT_EQ(shown, scanner.devices());
    // An empty answer is a cancelled choice and gives "".
    EXPECT_EQ(scanner.getSource([](const auto&) { return std::string(); }), "");
    // A name no device has is no choice.
    EXPECT_EQ(scanner.getSource([](const auto&) { return std::string("test"); }), "");
    EXPECT_FALSE(scanner.selectSource("test"));
    EXPECT_FALSE(scanner.selectSource(""));
}

// Every way of sending one picture gives the picture the plain single-pass scan at the same
// depth gives; the pattern itself differs between depths.
TEST(Scanner, ReadsEveryFrameKindIntoOnePicture) {
    struct Case {
        const char* conf;
        const char* sameAs;
        bool colour;
        int width;
    };
    // Each case names its backend config and the config of its reference scan. The width is the
    // part of the reference expected: for ppl-loss n it is 78 − n, so 5 gives 73.
    const Case cases[] = {
        {"three-pass true\n", "", true, 78},
        {"read-limit true\nread-limit-size 7\n", "", true, 78},
        {"ppl-loss 5\n", "", true, 73},   // longer lines than pixels: the rest is dropped
        {"depth 16\nthree-pass true\nthree-pass-order BGR\n", "depth 16\n", true, 78},
        {"depth 1\nthree-pass true\nthree-pass-order GBR\n", "depth 1\n", true, 78},
        {"depth 1\nppl-loss 6\n", "depth 1\n", true, 72},
        {"depth 16\nread-limit true\nread-limit-size 3\n", "depth 16\n", false, 78},
        {"depth 1\nppl-loss 3\n", "depth 1\n", false, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + (c.colour ? "colour" : "grey"));
        QImage reference, picture;
        {
            SaneTestBackend backend(c.sameAs);
            ASSERT_EQ(scanTest0(reference, {c.colour, 200}), Scanner::acquired);
        }
        ASSERT_EQ(reference.size(), QSize(78, 98));
        // A grey wish gives a Grayscale8 picture whose pixels are all grey; a colour wish gives
        // RGB32.
        EXPECT_EQ(reference.allGray(), !c.colour);
        EXPECT_EQ(reference.format(),
                  c.colour ? QImage::Format_RGB32 : QImage::Format_Grayscale8);
        SaneTestBackend backend(c.conf);
        ASSERT_EQ(scanTest0(picture, {c.colour, 200}), Scanner::acquired);
        // The case's picture must equal the reference cropped to the expected width over all 98
        // lines.
        EXPECT_EQ(picture, reference.copy(0, 0, c.width, 98));
    }
}

TEST(Scanner, ReadsAScanOfUnknownLengthAndGreyBits) {
    {
        // A hand scanner says -1 lines: the picture is as long as what it sent.
        SaneTestBackend backend("hand-scanner true\n");
        QImage picture;
        ASSERT_EQ(scanTest0(picture), Scanner::acquired);
        EXPECT_EQ(picture.width(), 108);   // 11 cm at 25 dpi
        // Any positive height is accepted, since the line count is not known in advance.
        EXPECT_GT(picture.height(), 0);
        EXPECT_FALSE(picture.allGray());
    }
    {
        // One bit a pixel: a set bit is black.
        SaneTestBackend backend("depth 1\ntest-picture \"Solid black\"\n");
        QImage picture;
        ASSERT_EQ(scanTest0(picture, {false, 200}), Scanner::acquired);
        EXPECT_EQ(picture.size(), QSize(78, 98));
        // A gray value of 0 shows that set bits came out black in a grey picture.
        EXPECT_EQ(qGray(picture.pixel(10, 10)), 0);
    }
    {
        SaneTestBackend backend("depth 1\ntest-picture \"Solid white\"\n");
        QImage picture;
        ASSERT_EQ(scanTest0(picture, {false, 200}), Scanner::acquired);
        EXPECT_EQ(qGray(picture.pixel(10, 10)), 255);
    }
    {
        // In a colour frame a set bit is full intensity.
        SaneTestBackend backend("depth 1\ntest-picture \"Solid white\"\n");
        QImage picture;
        // The default wish scans in colour, where the same white bits come out as 255 in every
        // channel.
        ASSERT_EQ(scanTest0(picture), Scanner::acquired);
        EXPECT_EQ(picture.pixel(10, 10), qRgb(255, 255, 255));
    }
}

TEST(Scanner, AsksForAboutTwoHundredDpiWhenOffered) {
    SaneTestBackend backend("", false);
    QImage picture;
    ASSERT_EQ(scanTest0(picture), Scanner::acquired);
    // 80 by 100 mm at 200 dpi.
    EXPECT_NEAR(picture.width(), 630, 1);
    EXPECT_NEAR(picture.height(), 787, 1);
}

TEST(Scanner, AFailedReadLeavesThePictureAndTheScannerUsable) {
    SaneTestBackend backend("read-status-code \"SANE_STATUS_JAMMED\"\n");
    QImage picture(5, 5, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QImage before = picture;
    Scanner scanner;
    ASSERT_TRUE(scanner.loadModule());
    ASSERT_TRUE(scanner.openSourceManager());
    ASSERT_TRUE(scanner.selectSource("test:0"));
    ASSERT_TRUE(scanner.openSource());
    // A jam makes acquire report failed, with the backend's reason in lastError, and leaves the
    // red picture unchanged.
    EXPECT_EQ(scanner.acquire(picture), Scanner::failed);
    EXPECT_NE(scanner.lastError().find("jammed"), std::string::npos) << scanner.lastError();
    EXPECT_EQ(picture, before);
    EXPECT_EQ(scanner.acquire(picture), Scanner::failed);   // and again, no hang
    scanner.closeTwainSession();
    scanner.unLoadTwainModule();
    // A Scanner that never went through the opening calls reports notOpen.
    EXPECT_EQ(Scanner().acquire(picture), Scanner::notOpen);
}

TEST(Scanner, CancelFromAnotherThreadEndsTheScan) {
    // 27 blocks of 30 lines, each 0.2 s late: more than five seconds uncancelled.
    SaneTestBackend backend("read-delay true\nread-delay-duration 200000\n", false);
    Scanner scanner;
    ASSERT_TRUE(scanner.loadModule());
    ASSERT_TRUE(scanner.openSourceManager());
    ASSERT_TRUE(scanner.selectSource("test:0"));
    ASSERT_TRUE(scanner.openSource());
    std::atomic<bool> done{false};
    // A second thread calls cancel every 20 ms until acquire has returned, so a cancel lands while
    // a read is waiting. done is atomic because both threads use it.
    std::thread canceller([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            scanner.cancel();
        }
    });
    QImage picture;
    Scanner::AcquireResult result = scanner.acquire(picture);
    done = true;
    canceller.join();
    EXPECT_EQ(result, Scanner::cancelled) << scanner.lastError();
    // A cancelled scan leaves the null picture null.
    EXPECT_TRUE(picture.isNull());
}

TEST(Scanner, TheFirstScanChoosesAndStoresTheDeviceTheNextDoesNotAsk) {
    ClientFolder folder;
    SaneTestBackend backend;
    LocalDatabase local;
    ASSERT_EQ(local.open(), LocalDatabase::OpenResult::opened);
    // nullopt: no device stored yet.
    EXPECT_EQ(local.scannerSetup(), std::nullopt);

    int asked = 0;
    std::string answer = "test:0";
    // The chooser counts its calls and returns whatever answer currently holds, so the test can
    // change the reply between scans.
    ScannerChooser chooser = [&](const std::vector<ScannerDevice>&) {
        ++asked;
        return answer;
    };
    Scanner scanner;
    QImage picture;
    ASSERT_EQ(scanDocument(scanner, local, chooser, picture), ScanOutcome::scanned);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(picture.size(), QSize(78, 98));
    EXPECT_FALSE(picture.allGray());
    EXPECT_EQ(local.scannerSetup(), "test:0");

    // The picture is cleared so the second scan must fill it, using the stored device without
    // asking.
    picture = QImage();
    ASSERT_EQ(scanDocument(scanner, local, chooser, picture), ScanOutcome::scanned);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(picture.size(), QSize(78, 98));

    // A stored name no device has any more is asked again, as is a cancelled choice.
    local.storeScanner("epson2:libusb:001:004");
    answer = "";
    picture = QImage();
    EXPECT_EQ(scanDocument(scanner, local, chooser, picture), ScanOutcome::noScanner);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(picture.isNull());
    EXPECT_EQ(local.scannerSetup(), "");
    answer = "test:1";
    EXPECT_EQ(scanDocument(scanner, local, chooser, picture), ScanOutcome::scanned);
    EXPECT_EQ(asked, 3);
    local.close();
    // A single row remains, so each stored choice replaces the previous row rather than adding
    // one.
    EXPECT_EQ(scannerRows(), std::vector<std::string>{"test:1"});

    // Choosing on its own stores the answer, whatever it is.
    ASSERT_EQ(local.open(), LocalDatabase::OpenResult::opened);
    answer = "test:0";
    // chooseScanner asks even with a device stored, and stores the answer.
    EXPECT_TRUE(chooseScanner(scanner, local, chooser));
    EXPECT_EQ(local.scannerSetup(), "test:0");
    local.close();
    EXPECT_EQ(scannerRows(), std::vector<std::string>{"test:0"});
}

TEST(Scanner, WhenSaneDoesNotStartNothingIsAskedOrStored) {
    ClientFolder folder;
    LocalDatabase local;
    ASSERT_EQ(local.open(), LocalDatabase::OpenResult::opened);
    int asked = 0;
    ScannerChooser chooser = [&](const std::vector<ScannerDevice>&) {
        ++asked;
        return std::string("test:0");
    };
    UnloadableScanner scanner;
    QImage picture;
    // UnloadableScanner fails at loading, so scanDocument stops with noModule before asking.
    EXPECT_EQ(scanDocument(scanner, local, chooser, picture), ScanOutcome::noModule);
    EXPECT_FALSE(chooseScanner(scanner, local, chooser));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(local.scannerSetup(), std::nullopt);
}

TEST(Scanner, TheChooserListsVendorModelAndNameAndGivesTheChosenName) {
    ClientFolder folder;
    SaneTestBackend backend;
    LocalDatabase local;
    ASSERT_EQ(local.open(), LocalDatabase::OpenResult::opened);
    Scanner scanner;
    QStringList shown;
    testing_ui::ModalScript script;
    // Three steps, one for each chooseScanner call: OK on row 2, then Cancel, then Return on the
    // grid as it opens.
    script
        .then([&](QWidget& dialog) {
            auto* grid = dialog.findChild<ui::StringGrid*>("grid");
            ASSERT_NE(grid, nullptr);
            // Row 0 plus the two devices. Row 2 is test:1, shown as vendor, model and name.
            ASSERT_EQ(grid->rowCount(), 3);
            shown = grid->rowTexts(2);
            grid->setRow(2);
            dialog.findChild<ui::Button*>("okButton")->click();
        })
        .then([&](QWidget& dialog) { dialog.findChild<ui::Button*>("cancelButton")->click(); })
        .then([&](QWidget& dialog) {
            testing_ui::pressKeyOn(*dialog.findChild<ui::StringGrid*>("grid"), Qt::Key_Return);
        });
    EXPECT_TRUE(chooseScanner(scanner, local, scannerChooseDialog(nullptr)));
    EXPECT_EQ(shown, (QStringList{"Noname", "frontend-tester", "test:1"}));
    EXPECT_EQ(local.scannerSetup(), "test:1");
    EXPECT_TRUE(chooseScanner(scanner, local, scannerChooseDialog(nullptr)));
    // Cancel stores "" and chooseScanner still returns true.
    EXPECT_EQ(local.scannerSetup(), "");
    // Enter takes the selected row, the first one as the list opens.
    EXPECT_TRUE(chooseScanner(scanner, local, scannerChooseDialog(nullptr)));
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(local.scannerSetup(), "test:0");
}
