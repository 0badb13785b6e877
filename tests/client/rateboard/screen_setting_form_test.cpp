// The rate board settings and design window as the main window opens them, with the board
// the message poll hosts: a reset of the layout lands only with the settings' OK, and
// settings that are not whole numbers store nothing.
#include "client/rateboard/screen_form.h"
#include "client/rateboard/screen_setting_form.h"

#include "support/admin_fixture.h"
#include "support/main_window.h"
#include "ui/controls.h"
#include "ui/support/modal.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_desk::Desk;
using testing_desk::RecordingWindows;
using testing_desk::employeeRecord;
using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {

// The recording windows with the real settings dialog and rate board.
struct RealBoardWindows : RecordingWindows {
    int screenSettings(QWidget* owner, ScreenSettingTexts& texts) override {
        return DeskWindows::screenSettings(owner, texts);
    }
    std::unique_ptr<RateBoard> createRateBoard(QWidget* owner) override {
        return DeskWindows::createRateBoard(owner);
    }
};

const QRect storedC1(100, 300, 300, 60);
const QRect designedC1(160, 60, 300, 60);

class RateBoardSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        desk.logIn(employeeRecord("TELLER", "Teller", allRights, 11), {{11, "01", "Central"}});
        desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
        desk.server.answerAlways(cmdGet, "ForeignRate", Answer::reply(int32Bytes(replyFailed)));
        LayoutRow c1;
        c1.fieldName = "c1";
        c1.top = storedC1.top();
        c1.left = storedC1.left();
        c1.width = storedC1.width();
        c1.height = storedC1.height();
        c1.value = "SAVED";
        c1.visible = true;
        local.replaceLayout(screenFormName, {c1});
    }
    TScreenForm& board() {
        EXPECT_NE(form.screenForm, nullptr);
        return *dynamic_cast<TScreenForm*>(form.screenForm.get());
    }
    size_t storedRows() { return local.layoutRows(screenFormName).size(); }
    // Runs the settings dialog with `script`'s steps.
    void openSettings(ModalScript& script) {
        form.displayButton->click();
        EXPECT_TRUE(script.finished());
    }

    Desk desk;
    RealBoardWindows windows;
    TMainForm& form = *desk.form;
    // The program's local database, which the main window opened.
    LocalDatabase local;
};

// Clicks "顯示設定" once the step has returned, so that the script's next step runs on the
// design window.
void openDesign(QWidget& settings) {
    auto* button = as<TScreenSettingForm>(settings).screenButton;
    QTimer::singleShot(0, button, [button] { button->click(); });
}

}  // namespace

TEST_F(RateBoardSettings, ResetWaitsForOkAndCancelKeepsTheLayout) {
    ModalScript script;
    script.then(openDesign)
        .then([](QWidget& design) {
            EXPECT_EQ(as<TScreenForm>(design).name[0]->geometry(), storedC1);
            as<TScreenForm>(design).resetAction->execute();
        })
        .then([&](QWidget& settings) {
            // The poll opens the board meanwhile: the stored layout is still in force.
            form.Timer1Timer();
            EXPECT_EQ(board().name[0]->geometry(), storedC1);
            openDesign(settings);
        })
        .then([](QWidget& design) {
            // A design window opened after the reset shows the default design.
            EXPECT_EQ(as<TScreenForm>(design).name[0]->geometry(), designedC1);
            pressKey(design, Qt::Key_Escape);
        })
        .then([](QWidget& settings) { pressKey(settings, Qt::Key_Escape); });
    openSettings(script);
    EXPECT_EQ(desk.platform.questions, QStringList{"这功能返回最初系统的预设, 确定吗?"});
    EXPECT_EQ(storedRows(), 1u);

    ModalScript again;
    again.then(openDesign)
        .then([](QWidget& design) { as<TScreenForm>(design).resetAction->execute(); })
        .then([](QWidget& settings) { pressKey(settings, Qt::Key_F4); });
    openSettings(again);
    EXPECT_EQ(storedRows(), 0u);
    // The live board is back to its design.
    EXPECT_EQ(board().name[0]->geometry(), designedC1);
    EXPECT_TRUE(board().isVisible());
}

TEST_F(RateBoardSettings, ASaveAfterResetKeepsTheSavedLayout) {
    desk.platform.answers = {false, true};
    ModalScript script;
    script.then(openDesign)
        .then([](QWidget& design) {
            // Answered No: nothing happens.
            as<TScreenForm>(design).resetAction->execute();
            EXPECT_TRUE(design.isVisible());
            as<TScreenForm>(design).resetAction->execute();
        })
        .then(openDesign)
        .then([](QWidget& design) { pressKey(design, Qt::Key_F4); })
        .then([](QWidget& settings) { pressKey(settings, Qt::Key_F4); });
    openSettings(script);
    EXPECT_EQ(storedRows(), 17u);
}

TEST_F(RateBoardSettings, SettingsThatAreNoWholeNumbersStoreNothing) {
    form.Timer1Timer();
    ASSERT_TRUE(board().isVisible());
    std::optional<ScreenValues> before = local.screenSetting();
    ModalScript script;
    script.then([&](QWidget& dialog) {
        auto& settings = as<TScreenSettingForm>(dialog);
        settings.width->setText("abc");
        pressKey(dialog, Qt::Key_F4);
        settings.screenButton->click();   // sized from the width typed: opens nothing
        settings.width->setText("800");
        settings.secondTime->setText("-1");
        pressKey(dialog, Qt::Key_F4);
        EXPECT_TRUE(dialog.isVisible());
        pressKey(dialog, Qt::Key_Escape);
    });
    openSettings(script);
    EXPECT_EQ(script.dialogsSeen(), 1);
    EXPECT_EQ(desk.platform.messages,
              (QStringList{"Width: 'abc' 不是有效的整数.", "Width: 'abc' 不是有效的整数.",
                           "时间不能少过0."}));
    EXPECT_EQ(local.screenSetting(), before);
    EXPECT_EQ(storedRows(), 1u);

    // A time of 0 is taken and switches the board off.
    ModalScript off;
    off.then([](QWidget& dialog) {
        as<TScreenSettingForm>(dialog).secondTime->setText("0");
        pressKey(dialog, Qt::Key_F4);
    });
    openSettings(off);
    EXPECT_EQ(local.screenSetting()->secondTime, 0);
    EXPECT_FALSE(board().isVisible());
}

TEST_F(RateBoardSettings, AfterAResetTheSettingsDialogHasTheKeysAgain) {
    ModalScript script;
    script.then(openDesign)
        .then([](QWidget& design) {
            design.activateWindow();
            as<TScreenForm>(design).resetAction->execute();
        })
        // The activation the dialog asks for is queued: wait for it, however busy the
        // machine. Without it the dialog never becomes active and the script times out.
        .thenWhen(
            [](QWidget& dialog) {
                return dynamic_cast<TScreenSettingForm*>(&dialog) != nullptr &&
                       QApplication::activeWindow() == &dialog;
            },
            [](QWidget& settings) {
                // F4 and Esc reach the dialog without a click.
                EXPECT_EQ(QApplication::activeWindow(), &settings);
                EXPECT_TRUE(settings.isAncestorOf(QApplication::focusWidget()));
                pressKey(settings, Qt::Key_F4);
            });
    openSettings(script);
    EXPECT_EQ(storedRows(), 0u);
}

// The design window at the board's size as far as the screen holds it, with room for the
// frame and title bar a window manager puts around it (openbox: 1 and 23 pixels).
TEST_F(RateBoardSettings, TheDesignWindowFitsTheScreenItIsOn) {
    constexpr int titleBar = 30;
    struct Case {
        QSize screen;
        QString width, height;
        QSize exact;   // the board's size when the screen holds it whole, else empty
    };
    const Case cases[] = {
        {{1024, 768}, "1024", "768", {}},
        {{1024, 768}, "800", "560", {800, 560}},
        {{800, 600}, "1024", "768", {}},
        {{1280, 1024}, "1024", "768", {1024, 768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width.toStdString() + "x" + c.height.toStdString() + " on " +
                     std::to_string(c.screen.width()));
        desk.platform.screen = c.screen;
        QSize shown;
        QRect frame;
        ModalScript script;
        script
            .then([&](QWidget& settings) {
                as<TScreenSettingForm>(settings).width->setText(c.width);
                as<TScreenSettingForm>(settings).height->setText(c.height);
                openDesign(settings);
            })
            .then([&](QWidget& design) {
                shown = design.size();
                frame = design.frameGeometry();
                pressKey(design, Qt::Key_Escape);
            })
            .then([](QWidget& settings) { pressKey(settings, Qt::Key_Escape); });
        openSettings(script);
        if (c.exact.isValid()) {
            EXPECT_EQ(shown, c.exact);
        } else {
            EXPECT_GE(shown.width(), c.screen.width() * 9 / 10);
            EXPECT_GE(shown.height(), c.screen.height() * 9 / 10 - titleBar);
        }
        QRect screen(QPoint(0, 0), c.screen);
        // Placed by its frame's top left, its title bar on top of it.
        EXPECT_TRUE(screen.contains(QRect(frame.topLeft(), frame.size() + QSize(0, titleBar))))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    }
}
