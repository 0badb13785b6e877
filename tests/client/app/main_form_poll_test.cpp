/*
 * Tests the main window's message poll, the rate board it opens and configures, and reconnecting
 * after the server dies. Each test starts from the Polling fixture, which is already logged in,
 * and scripts the fake server's answers. It then calls Timer1Timer directly or clicks buttons, and
 * checks what the desk recorded: messages shown, boards made, dialogs answered and requests
 * received. Settings reach the form only through saveScreen, which answers the dialog and clicks
 * the display button. Later saves build on earlier ones, so the order of saveScreen calls within a
 * test matters.
 */
#include "client/app/main_form.h"

#include "client/session/client_globals.h"
#include "client/session/local_database.h"
#include "client/session/session.h"
#include "engine/cursor.h"
#include "records/appdb.h"
#include "records/local_tables.h"
#include "support/main_window.h"
#include "ui/image.h"

#include <QFile>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ui/support/print.h"

using namespace testing_desk;

namespace {

// The form's background colour while new messages are announced; tests compare form.colour()
// against it.
const QColor announced(0xA6, 0xCA, 0xF0);

// A desk logged in as an employee with every right at one branch.
class Polling : public ::testing::Test {
  protected:
    void SetUp() override {
        // The login sends three requests, so request counts and indexes in these tests start after
        // those three.
        desk.logIn(employeeRecord("TELLER", "Teller", allRights, 11), {{11, "01", "Central"}});
    }
    // Saves the rate board settings through the settings dialog.
    void saveScreen(const char* width, const char* height, const char* seconds, const char* left,
                    const char* top, const char* file = "") {
        // The pointers are captured by value because the answer is stored in desk.windows and
        // called later by the dialog, after this lambda's enclosing call has set it.
        desk.windows.settingsAnswer = [=](ScreenSettingTexts& texts) {
            texts = {width, height, seconds, left, top, file};
            // Returning mrOk confirms the dialog; a cancelled dialog stores nothing, as the
            // layout-reset test shows.
            return (int)ui::mrOk;
        };
        // Clicking the button rather than calling displayButtonClick also covers the button's
        // connection to its handler.
        desk.form->displayButton->click();
    }

    Desk desk;
    // Declared after desk so that desk, and with it desk.form, exists when this reference is
    // bound; members initialise in declaration order.
    TMainForm& form = *desk.form;
};

}  // namespace

TEST_F(Polling, NewMessagesAreAnnouncedOnce) {
    // The first poll is answered with zero new messages; every later poll gets three.
    desk.server.answer(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(3)));
    // A tick while the announcement is up announces nothing more.
    desk.platform.onMessage = [this](const QString&) { form.Timer1Timer(); };
    // Zero messages: nothing is shown and the colour is not changed.
    form.Timer1Timer();
    EXPECT_TRUE(desk.platform.messages.isEmpty());
    EXPECT_NE(form.colour(), announced);
    // This tick gets three messages and announces them; the nested tick from onMessage runs
    // meanwhile and adds nothing.
    form.Timer1Timer();
    // notifyMessages is now false, so a third tick with three messages stays silent.
    form.Timer1Timer();
    EXPECT_EQ(desk.platform.messages, QStringList{"你有 3 个新信息."});
    EXPECT_EQ(form.colour(), announced);
    EXPECT_FALSE(form.notifyMessages);
    auto requests = desk.server.requests();
    // Three login requests plus four polls: the ticks on the three direct calls and the one nested
    // tick.
    ASSERT_EQ(requests.size(), 3u + 4u);
    for (size_t i = 3; i < requests.size(); i++) EXPECT_EQ(requests[i].bytes, pollBytes(Desk::employeeOid));
}

// The message list window turns announcing back on while it is open, and restores the normal poll
// once closed.
TEST_F(Polling, TheOpenMessageListIsRefreshedInstead) {
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(2)));
    form.Timer1Timer();
    EXPECT_EQ(form.colour(), announced);
    // whileOpen runs while the list window is up: the poll interval is changed for the list and
    // announcing is re-armed.
    desk.windows.whileOpen = [this] {
        EXPECT_EQ(form.Timer1->interval(), TMainForm::pollIntervalWithMessageList);
        EXPECT_TRUE(form.notifyMessages);
        // This tick adds no second message while the list is open; the message count stays at one
        // after the window closes.
        form.Timer1Timer();
    };
    form.empMsgButton->click();
    EXPECT_EQ(desk.windows.listLoads, 1);
    EXPECT_EQ(desk.platform.messages.size(), 1);
    EXPECT_EQ(form.Timer1->interval(), TMainForm::pollInterval);
    EXPECT_NE(form.colour(), announced);
    // Closing the list clears the form's pointer to it and puts the colour back.
    EXPECT_EQ(form.messageListForm, nullptr);
    // Armed again by the list: the next new messages are announced.
    form.Timer1Timer();
    EXPECT_EQ(desk.platform.messages.size(), 2);
}

// The default settings make the first tick create a board that shows for 10 seconds at 1024x768,
// at 0,0.
TEST_F(Polling, TheFirstTickOpensTheRateBoardOnce) {
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
    EXPECT_EQ(form.Timer1->interval(), TMainForm::pollFirstInterval);
    form.Timer1Timer();
    ASSERT_EQ(desk.windows.boards.size(), 1u);
    RecordingRateBoard& board = *desk.windows.boards[0];
    EXPECT_EQ(board.connection, &form.connection);
    EXPECT_EQ(board.displayModes, 1);
    // The board's tick interval is the seconds setting in milliseconds: 10 becomes 10000, and 4
    // later becomes 4000.
    EXPECT_EQ(board.tickIntervals, std::vector<int>{10000});
    EXPECT_TRUE(board.board->isVisible());
    EXPECT_EQ(board.board->size(), QSize(1024, 768));
    EXPECT_EQ(board.board->pos(), QPoint(0, 0));
    // After the first tick, the interval moves from pollFirstInterval to pollInterval.
    EXPECT_EQ(form.Timer1->interval(), TMainForm::pollInterval);
    // A second tick finds the board already made: there is still one board and one display-mode
    // call.
    form.Timer1Timer();
    EXPECT_EQ(desk.windows.boards.size(), 1u);
    EXPECT_EQ(board.displayModes, 1);
}

TEST_F(Polling, WithoutARateBoardEveryTickGoesBackToThirtySeconds) {
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
    // A seconds value of 0 means no board is made when the tick runs inside the message list.
    saveScreen("1024", "768", "0", "0", "0");
    desk.windows.whileOpen = [this] { form.Timer1Timer(); };
    form.empMsgButton->click();
    EXPECT_TRUE(desk.windows.boards.empty());
    EXPECT_EQ(form.Timer1->interval(), TMainForm::pollInterval);
    // Nothing is created while there is no rate board window to make, and nothing is said.
    desk.windows.boardsAvailable = false;
    saveScreen("1024", "768", "10", "0", "0");
    form.Timer1Timer();
    EXPECT_TRUE(desk.platform.messages.isEmpty());
    EXPECT_EQ(form.screenForm, nullptr);
}

TEST_F(Polling, RateBoardSettingsMoveHideAndShowTheBoard) {
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
    form.Timer1Timer();
    // The first tick created the board that the saves below change.
    RecordingRateBoard& board = *desk.windows.boards.at(0);

    // With no answer set, the dialog only records the texts it was shown, which are the stored
    // settings.
    desk.windows.settingsAnswer = {};
    form.displayButtonClick();
    ASSERT_TRUE(desk.windows.settingsShown.has_value());
    EXPECT_EQ(desk.windows.settingsShown->width, "1024");
    EXPECT_EQ(desk.windows.settingsShown->secondTime, "10");
    EXPECT_EQ(desk.windows.settingsShown->filename, "");

    // Seconds 0 hides the board without destroying it.
    saveScreen("800", "600", "0", "5", "6");
    EXPECT_FALSE(board.board->isVisible());
    // A nonzero seconds value shows the board again at left 5, top 6, sized 800x600, ticking every
    // 4 × 1000 = 4000 ms.
    saveScreen("800", "600", "4", "5", "6");
    EXPECT_TRUE(board.board->isVisible());
    EXPECT_EQ(board.board->pos(), QPoint(5, 6));
    EXPECT_EQ(board.board->size(), QSize(800, 600));
    EXPECT_EQ(board.tickIntervals.back(), 4000);

    // A value that is not a whole number stores nothing.
    saveScreen("800", "abc", "0", "5", "6");
    // The message names the field and quotes the rejected text; the board stays as it was.
    EXPECT_EQ(desk.platform.messages, QStringList{"Height: 'abc' 不是有效的整数."});
    EXPECT_TRUE(board.board->isVisible());
    desk.windows.settingsAnswer = {};
    form.displayButtonClick();
    // The failed save stored nothing, so the dialog still shows height 600 and seconds 4 from the
    // last good save.
    EXPECT_EQ(desk.windows.settingsShown->height, "600");
    EXPECT_EQ(desk.windows.settingsShown->secondTime, "4");
    EXPECT_EQ(desk.windows.boards.size(), 1u);
}

TEST_F(Polling, BackgroundPictures) {
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
    QImage picture(4, 3, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray jpeg = ui::encodeJpeg(picture);
    // The board.png file holds JPEG bytes, so a failed load there comes from the name and not from
    // the bytes.
    desk.folder.write("board.jpg", jpeg.toStdString());
    desk.folder.write("board.png", jpeg.toStdString());
    desk.folder.write("broken.BMP", "not a picture");
    struct Case {
        const char* file;
        bool loaded;
        int messages;
    } cases[] = {{"missing.JPG", false, 0}, {"board.png", false, 0}, {"board.jpg", true, 0},
                 {"broken.BMP", false, 1}};
    for (const Case& c : cases) {
        desk.platform.messages.clear();
        saveScreen("100", "100", "10", "0", "0", c.file);
        // No tick has run in this test, so the board here was made by the saved settings; at()
        // fails the test if none exists.
        RecordingRateBoard& board = *desk.windows.boards.at(0);
        EXPECT_EQ(board.background.size(), c.loaded ? QSize(4, 3) : QSize(0, 0)) << c.file;
        EXPECT_EQ(desk.platform.messages.size(), c.messages) << c.file;
        // Clears the picture so the next case sees only what its own save loads.
        board.background = QImage();
    }
}

// The server dies while the teller works: the next poll says so and stops, the program
// goes on, and the reconnect button logs in again once the server is back.
TEST_F(Polling, ADeadServerIsReportedAndReconnectingResumesPolling) {
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
    // The timer is enabled by hand so the test can check that the failed poll turns it off.
    form.Timer1->setEnabled(true);
    int interval = form.Timer1->interval();
    // With the server gone, the next tick reports the lost connection, stops the timer and drops
    // the socket, but the form stays open.
    desk.server.kill();
    form.Timer1Timer();
    EXPECT_EQ(desk.platform.messages, QStringList{"断线了, 请从新连线."});
    EXPECT_FALSE(form.Timer1->isEnabled());
    EXPECT_FALSE(form.connection.hasSocket());
    EXPECT_FALSE(form.isClosed());

    desk.server.restart();
    Employee other = employeeRecord("OTHER", "Other", 0x1, 99);
    // The reconnect's login reply names another employee and company; the checks below show the
    // form keeps the first login's values.
    desk.server.answer(cmdLogin, "", Answer::reply(loginReply(77, other, "OTHER LTD")));
    desk.platform.messages.clear();
    form.reconnectButton->click();
    EXPECT_EQ(desk.platform.messages, QStringList{"己成功连线"});
    EXPECT_TRUE(form.Timer1->isEnabled());
    EXPECT_EQ(form.Timer1->interval(), interval);
    auto requests = desk.server.requests();
    // The login body is a 32-bit number, the disk serial, then the id and password, each ended by
    // a zero byte: "TELLER\0PW1\0" is 6+1+3+1 = 11 bytes.
    std::string login = int32Bytes(38) + int32Bytes(form.diskSerial) + std::string("TELLER\0PW1\0", 11);
    // Each request is framed as command, body length and body; the reconnect uses the server's
    // second connection.
    EXPECT_EQ(requests.back().bytes, int32Bytes(cmdLogin) + int32Bytes((int4)login.size()) + login);
    EXPECT_EQ(requests.back().connection, 2);
    // The first login's employee, rights and company stay.
    EXPECT_EQ(currentEmployee->oid, Desk::employeeOid);
    EXPECT_EQ(companyName, "KESTO LTD");
    EXPECT_TRUE(form.branchAction->isEnabled());

    // Polling resumes with the first login's employee oid.
    form.Timer1Timer();
    EXPECT_EQ(desk.server.requests().back().bytes, pollBytes(Desk::employeeOid));
}

// Each case takes a fresh logged-in desk, changes the server, and clicks reconnect once; every
// outcome leaves no socket and a stopped timer.
TEST(ReconnectButton, Outcomes) {
    struct Case {
        const char* what;
        std::function<void(Desk&)> serve;
        QStringList messages;
        bool closes;
        bool updater;
    } cases[] = {
        {"server gone", [](Desk& d) { d.server.kill(); }, {"无法连线"}, false, false},
        {"refused", [](Desk& d) { d.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-2))); },
         {"密码错误."}, false, false},
        {"version mismatch without updater",
         [](Desk& d) { d.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-3))); },
         {"版本错误, 请更新版本."}, true, false},
        {"version mismatch with updater",
         [](Desk& d) {
             d.folder.write(updaterFileName, "");
             // The updater file is made executable so the version-mismatch case starts it;
             // platform.programs records the started program.
             chmod(d.folder.file(updaterFileName).c_str(), 0700);
             d.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-3)));
         },
         {}, true, true},
    };
    for (const Case& c : cases) {
        Desk desk;
        desk.logIn(employeeRecord("T", "T", allRights), {{1, "01", "Central"}});
        c.serve(desk);
        desk.form->reconnectButton->click();
        EXPECT_EQ(desk.platform.messages, c.messages) << c.what;
        EXPECT_EQ(desk.form->isClosed(), c.closes) << c.what;
        EXPECT_EQ(desk.platform.programs.size(), c.updater ? 1u : 0u) << c.what;
        EXPECT_FALSE(desk.form->connection.hasSocket()) << c.what;
        EXPECT_FALSE(desk.form->Timer1->isEnabled()) << c.what;
        // In the refused case, the first three requests come from the initial login, the fourth is
        // the logout on connection 1, and the fifth is the new login on connection 2.
        if (std::string(c.what) == "refused") {
            // The live connection was logged out before the new one logged in.
            auto requests = desk.server.requests();
            ASSERT_EQ(requests.size(), 5u);
            EXPECT_EQ(requests[3].bytes, std::string("\x0B\0\0\0", 4));
            EXPECT_EQ(requests[3].connection, 1);
            EXPECT_EQ(requests[4].command, cmdLogin);
            EXPECT_EQ(requests[4].connection, 2);
        }
    }
}

namespace {

// The rate board's layout rows in the local database that the main window holds open.
nat4 storedLayoutRows() {
    // Counts the rows stored for the form named ScreenForm, then commits as storeLayoutRow does
    // after its insert.
    dbCursor<FieldRecord> rows;
    nat4 count = rows.select("formName='ScreenForm'");
    appDatabase.commit();
    return count;
}

// Stores one layout row for the rate board form under the given field name.
void storeLayoutRow(const char* name) {
    FieldRecord row;
    row.formName = "ScreenForm";
    row.fieldName = name;
    appDatabase.insert(row);
    appDatabase.commit();
}

}  // namespace

// The two stored layout rows are deleted only when reset is ticked, the dialog is confirmed and
// all texts are valid. A cancel, a bad height or an unticked reset leaves both rows.
TEST_F(Polling, AResetLayoutGoesOnlyWithTheSettingsItWasConfirmedWith) {
    desk.server.answerAlways(cmdGet, "EmpMsgCheck", Answer::reply(int32Bytes(0)));
    storeLayoutRow("c1");
    storeLayoutRow("c1b");
    struct Case {
        int answer;
        bool reset;
        const char* height;
        nat4 rowsAfter;
    };
    for (Case c : {Case{ui::mrCancel, true, "600", 2}, Case{ui::mrOk, true, "abc", 2},
                   Case{ui::mrOk, false, "600", 2}, Case{ui::mrOk, true, "500", 0}}) {
        // Captures the loop's copy c by reference; the answer runs during the click in the same
        // iteration.
        desk.windows.settingsAnswer = [&](ScreenSettingTexts& texts) {
            // The seventh field is the dialog's reset flag.
            texts = {"800", c.height, "10", "0", "0", "", c.reset};
            // A poll during the dialog must not apply the reset or the settings before the
            // dialog's result is known.
            form.Timer1Timer();   // the poll runs while the dialog is up
            return c.answer;
        };
        form.displayButton->click();
        EXPECT_EQ(storedLayoutRows(), c.rowsAfter) << c.answer << c.reset << c.height;
    }
    desk.windows.settingsAnswer = {};
    form.displayButtonClick();
    // The last confirmed case stored height 500, replacing the 600 saved by the third case.
    EXPECT_EQ(desk.windows.settingsShown->height, "500");
}
