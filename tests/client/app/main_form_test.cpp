/*
 * Tests the main window's start-up and login, close and logout, rights, branch combo, function
 * keys, resize and the lock on its local database. Most tests drive a Desk against a fake server
 * and compare the exact bytes of each request. The MainWindowProcess tests run the client as a
 * separate process or against a real server; one routes through a ByteRelay so the bytes the
 * client sent can be checked. The helpers read the local database and collect the enabled state of
 * every action and button.
 */
#include "client/app/main_form.h"

#include "client/app/login_wait.h"
#include "client/session/client_globals.h"
#include "client/session/local_database.h"
#include "client/session/session.h"
#include "client/session/settings_file.h"
#include "engine/cursor.h"
#include "records/appdb.h"
#include "records/local_tables.h"
#include "server/startup.h"
#include "support/byte_relay.h"
#include "support/client_process.h"
#include "support/main_window.h"
#include "support/real_server.h"
#include "support/sane_backend.h"
#include "ui/support/modal.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ui/support/print.h"

using namespace testing_desk;

namespace {

// The four bytes a logout sends, as checked after each close.
const std::string logoutBytes("\x0B\0\0\0", 4);

// The ScreenSetting rows of the local database in the current directory.
std::vector<ScreenValues> screenRows() {
    // Opens the folder's local database itself; the tests call this only after their form has
    // closed, because a held lock makes a second open fail.
    LocalDatabase local;
    EXPECT_EQ(local.open(), LocalDatabase::OpenResult::opened);
    std::vector<ScreenValues> rows;
    dbCursor<ScreenSetting> cursor;
    // select returns the row count; with zero rows the loop is skipped, and otherwise the first
    // row is read before each fetchNext.
    if (cursor.select() > 0) {
        do {
            rows.push_back({cursor->width, cursor->height, cursor->secondTime, cursor->top,
                            cursor->left, cursor->filename});
        } while (cursor.fetchNext() != nullptr);
    }
    local.close();
    return rows;
}

// Every action and button whose state the rights decide, or that stays as it is.
std::vector<std::pair<std::string, bool>> enabledStates(TMainForm& form) {
    // Collects every action of the form and every button inside Panel2, keyed by object name.
    std::vector<std::pair<std::string, bool>> states;
    for (ui::Action* action : form.actions()->actions()) {
        states.emplace_back(action->objectName().toStdString(), action->isEnabled());
    }
    for (ui::Button* button : form.Panel2->findChildren<ui::Button*>()) {
        states.emplace_back(button->objectName().toStdString(), button->isEnabled());
    }
    return states;
}

}  // namespace

TEST(MainWindow, StartUpLogsInAndClosingLogsOut) {
    Desk desk;
    // A negative serial is used and stored as its magnitude: -99 becomes diskSerial 99 and is sent
    // in the login as 99.
    desk.platform.serial = -99;
    Employee teller = employeeRecord("TELLER", "Teller", allRights, 12);
    desk.serveLogin(teller, {{11, "01", "Central"}, {12, "02", "North"}});
    desk.startUp();
    TMainForm& form = *desk.form;

    auto requests = desk.server.requests();
    // Start-up sends exactly three requests: login, get the employee, list the branches.
    ASSERT_EQ(requests.size(), 3u);
    std::string login = int32Bytes(38) + int32Bytes(99) + std::string("TELLER\0PW1\0", 11);
    EXPECT_EQ(requests[0].bytes, int32Bytes(cmdLogin) + int32Bytes((int4)login.size()) + login);
    // The length 13 is "Employee\0" (9 bytes) plus the 4-byte oid.
    EXPECT_EQ(requests[1].bytes, int32Bytes(cmdGet) + int32Bytes(13) + std::string("Employee\0", 9) +
                                     int32Bytes(Desk::employeeOid));
    // The length 7 is "Branch\0" with its zero byte.
    EXPECT_EQ(requests[2].bytes, int32Bytes(cmdList) + int32Bytes(7) + std::string("Branch\0", 7));

    EXPECT_EQ(form.windowTitle(), "Tivra連鎖外幣找換系統 (客戶端 2012.38)");
    EXPECT_EQ(form.regName->text(), "KESTO LTD");
    EXPECT_EQ(companyName, "KESTO LTD");
    EXPECT_EQ(form.employee->text(), "登入员工: Teller      ");
    EXPECT_EQ(currentEmployee->oid, Desk::employeeOid);
    EXPECT_EQ(currentEmployeeName, "Teller");
    EXPECT_EQ(form.loginId, "TELLER");
    EXPECT_EQ(form.diskSerial, 99);
    EXPECT_TRUE(form.notifyMessages);
    EXPECT_TRUE(form.Timer1->isEnabled());
    EXPECT_EQ(form.Timer1->interval(), 1000);
    EXPECT_EQ(serverAddress, desk.server.address());
    // The settings file is written as the address, an empty line, the port, 0, 0 and an empty
    // line.
    EXPECT_EQ(desk.folder.read(clientSettingsFileName),
              "127.0.0.1\n\n" + std::to_string(desk.server.port()) + "\n0\n0\n\n");

    form.FormClose();
    // The server receives asynchronously, so the test waits for the fourth request before reading
    // it.
    ASSERT_TRUE(desk.server.waitForRequests(4));
    EXPECT_EQ(desk.server.requests()[3].bytes, logoutBytes);
    EXPECT_FALSE(form.connection.hasSocket());
    EXPECT_FALSE(form.Timer1->isEnabled());
    // Closed once: the window's own end sends nothing more.
    form.closeActionExecute();
    desk.form.reset();
    EXPECT_TRUE(desk.server.waitForIdle());
    EXPECT_EQ(desk.server.requests().size(), 4u);
}

TEST(MainWindow, FirstStartCreatesTheScreenSettingRowOnce) {
    ClientFolder folder;
    DeskPlatform platform;
    // Two starts in the same folder: the first creates the database and its default screen row,
    // and the second must not add another.
    for (int start = 0; start < 2; start++) {
        // The form lives inside the loop, so each start's form is destroyed before the next start
        // opens the database.
        TMainForm form;
        testing_ui::ModalScript script;
        // Escape cancels the login dialog, so the form closes without logging in.
        script.then([](QWidget& dialog) { testing_ui::pressKey(dialog, Qt::Key_Escape); });
        form.FormShow();
        EXPECT_TRUE(form.isClosed());
        EXPECT_TRUE(std::filesystem::exists(folder.file("TivPropertyClient.tiv")));
        const std::vector<ScreenValues> defaults{ScreenValues{1024, 768, 10, 0, 0, ""}};
        EXPECT_EQ(screenRows(), defaults);
    }
}

TEST(MainWindow, FailedLoginsShowTheirMessage) {
    struct Case {
        const char* what;
        std::function<void(Desk&)> serve;
        int attempts;
        bool dialogAgain;
        QStringList messages;
        bool updaterStarted;
    } cases[] = {
        {"refused", [](Desk& d) { d.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-2))); },
         1, true, {"密码错误"}, false},
        {"lost reply", [](Desk& d) { d.server.answer(cmdLogin, "", Answer::hangUp()); }, 1, true,
         {"密码错误"}, false},
        {"employee refused",
         [](Desk& d) {
             Employee e = employeeRecord("T", "T", allRights);
             d.server.answer(cmdLogin, "", Answer::reply(loginReply(5, e)));
             d.server.answer(cmdGet, "Employee", Answer::reply(int32Bytes(-2)));
         },
         1, true, {"无法登入."}, false},
        {"employee lost",
         [](Desk& d) {
             Employee e = employeeRecord("T", "T", allRights);
             d.server.answer(cmdLogin, "", Answer::reply(loginReply(5, e)));
             d.server.answer(cmdGet, "Employee", Answer::hangUp());
         },
         1, true, {"无法登入."}, false},
        {"no server", [](Desk& d) { d.server.kill(); }, 1, true, {"无法连线"}, false},
        {"login not taken within the read time-out",
         [](Desk& d) {
             // A 1500 ms read time-out against a server that never answers gives the login
             // dialog's time-out message.
             d.form->connection.setReadTimeout(std::chrono::milliseconds(1500));
             d.server.answer(cmdLogin, "", Answer::silence());
         },
         1, true, {loginWaitTimedOutText}, false},
        {"version mismatch without updater",
         [](Desk& d) { d.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-3))); }, 1, false,
         {"找不到 TivUpdate.exe 档案."}, false},
        {"version mismatch with updater",
         [](Desk& d) {
             d.folder.write(updaterFileName, "#!/bin/sh\n");
             chmod(d.folder.file(updaterFileName).c_str(), 0755);
             d.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-3)));
         },
         1, false, {}, true},
    };
    // Every failure ends with the window closed and no socket held.
    for (const Case& c : cases) {
        Desk desk;
        c.serve(desk);
        desk.startUp(c.attempts, c.dialogAgain);
        EXPECT_TRUE(desk.form->isClosed()) << c.what;
        EXPECT_EQ(desk.platform.messages, c.messages) << c.what;
        EXPECT_EQ(desk.platform.programs.size(), c.updaterStarted ? 1u : 0u) << c.what;
        EXPECT_FALSE(desk.form->connection.hasSocket()) << c.what;
    }
}

TEST(MainWindow, ASecondLoginAfterARefusalGoesThrough) {
    Desk desk;
    desk.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-2)));
    desk.serveLogin(employeeRecord("T", "T", allRights), {{3, "01", "Central"}});
    // The first login is refused and the second is served; each attempt opens its own connection,
    // so the server sees two.
    desk.startUp(2);
    EXPECT_FALSE(desk.form->isClosed());
    EXPECT_EQ(desk.platform.messages, QStringList{"密码错误"});
    EXPECT_EQ(desk.server.connectionsAccepted(), 2);
}

// A character that GBK cannot encode is refused before any connection. The message names the
// field, the character and its code point, and loginId stays empty.
TEST(MainWindow, LoginTextThatGbkCannotHoldIsRefusedBeforeConnecting) {
    struct Case {
        const char* id;
        const char* password;
        QString message;
    } cases[] = {
        {"te한", "pw1", "登入編號: 不能储存字符 '한' (U+D55C): 系统的字集 (GBK) 没有这个字."},
        {"teller", "pw₩1", "登入密碼: 不能储存字符 '₩' (U+20A9): 系统的字集 (GBK) 没有这个字."},
    };
    for (const Case& c : cases) {
        Desk desk;
        desk.startUp(1, true, c.id, c.password);
        EXPECT_EQ(desk.platform.messages, QStringList{c.message}) << c.id;
        EXPECT_TRUE(desk.form->isClosed()) << c.id;
        EXPECT_EQ(desk.server.connectionsAccepted(), 0) << c.id;
        EXPECT_EQ(desk.form->loginId, "") << c.id;
    }
}

// The start-up runs from the event loop once the window is shown; an error that escapes it
// half way is shown and closes the window, which then holds no connection.
TEST(MainWindow, AStartUpThatFailsHalfWayClosesTheWindow) {
    Desk desk;
    desk.server.answer(cmdLogin, "", Answer::reply(int32Bytes(-2)));
    bool thrown = false;
    // Only the first message throws; the flag lets the second message, which shows the escaped
    // error's text, go through.
    desk.platform.onMessage = [&](const QString&) {
        if (thrown) return;
        thrown = true;
        throw std::runtime_error("the message could not be shown");
    };
    testing_ui::ModalScript script;
    script.then([](QWidget& login) {
        typeText(*login.findChild<ui::Edit*>("id"), "teller");
        typeText(*login.findChild<ui::Edit*>("password"), "pw1");
        // F4 submits the login dialog.
        testing_ui::pressKey(login, Qt::Key_F4);
    });
    desk.form->show();
    // Start-up runs from the event loop after show, so events are processed until the window
    // closes, for at most 1000 passes.
    for (int pass = 0; pass < 1000 && !desk.form->isClosed(); pass++) {
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(script.finished());
    EXPECT_EQ(desk.platform.messages, (QStringList{"密码错误", "the message could not be shown"}));
    EXPECT_TRUE(desk.form->isClosed());
    EXPECT_FALSE(desk.form->isVisible());
    EXPECT_FALSE(desk.form->connection.hasSocket());
}

TEST(MainWindow, RightsEnableTheirActionsAndButtons) {
    // Each name's index in this list is the bit passed to hasRight; index 0 is empty so no name is
    // gated by bit 0.
    const std::vector<std::string> gated = {
        "",                     "exchangeAction", "exchangeRecordAction", "fPosSetupAction",
        "foreignAction",        "foreignAdjAction", "branchAction",       "bReportAction",
        "employeeButton"};
    // Buttons follow the action they belong to; employeeButton is gated under its own name.
    const std::map<std::string, std::string> buttonOf = {
        {"BitBtn4", "exchangeAction"},       {"XiButton3", "exchangeRecordAction"},
        {"addGeneralLedgerButton", "fPosSetupAction"}, {"foreignButton", "foreignAction"},
        {"BitBtn3", "foreignAdjAction"},     {"branchButton", "branchAction"},
        {"branchReportButton", "bReportAction"}, {"employeeButton", "employeeButton"}};
    const std::set<std::string> neverEnabled = {"saveDrawAction", "exitAction", "screenAction"};
    for (int4 permission : {0x1FF, 0x1, 0x3, 0x101, 0x0A9, 0x1FFFF, 0x200}) {
        Desk desk;
        desk.logIn(employeeRecord("T", "T", permission), {{3, "01", "Central"}});
        // A name is expected enabled unless it is in neverEnabled; a gated name follows its bit
        // instead. For example, branchButton maps to branchAction at index 6 and so follows
        // hasRight(permission, 6).
        for (const auto& [name, enabled] : enabledStates(*desk.form)) {
            std::string gate = buttonOf.count(name) ? buttonOf.at(name) : name;
            bool expected = !neverEnabled.count(name);
            for (size_t bit = 1; bit < gated.size(); bit++) {
                if (gated[bit] == gate) expected = hasRight(permission, (int)bit);
            }
            EXPECT_EQ(enabled, expected) << name << " with permission " << permission;
        }
    }
}

TEST(MainWindow, HomeBranchIsSelectedAndLocked) {
    struct Case {
        const char* what;
        oid_t home;
        std::vector<BranchEntry> branches;
        int index;
        bool locked;
    } cases[] = {
        {"home listed", 12, {{11, "01", "Central"}, {12, "02", "North"}}, 1, true},
        {"home not listed", 13, {{11, "01", "Central"}, {12, "02", "North"}}, 0, false},
        {"no home branch", 0, {{11, "01", "Central"}, {12, "02", "North"}}, 0, false},
        {"no branches at all", 12, {}, -1, false},
    };
    for (const Case& c : cases) {
        Desk desk;
        desk.logIn(employeeRecord("T", "T", allRights, c.home), c.branches);
        TMainForm& form = *desk.form;
        EXPECT_EQ(form.branch->count(), (int)c.branches.size()) << c.what;
        EXPECT_EQ(form.branch->itemIndex(), c.index) << c.what;
        EXPECT_EQ(form.branch->isEnabled(), !c.locked) << c.what;
        std::vector<int4> oids;
        for (const BranchEntry& b : c.branches) oids.push_back(b.oid);
        // branchOids holds the branch oids in the order they were listed.
        EXPECT_EQ(branchOids, oids) << c.what;
        if (!c.branches.empty()) {
            EXPECT_EQ(form.branch->itemText(c.index), c.branches[(size_t)c.index].name);
        }
    }
}

TEST(MainWindow, FunctionKeysWithoutBranches) {
    Desk desk;
    // The help file exists, so the keys that open help open this absolute path.
    QDir().mkpath("client_help");
    desk.folder.write("client_help/index.htm", "");
    desk.logIn(employeeRecord("T", "T", allRights), {});
    const QString noBranch = "没有分行, 请先在 [分行管理] 设定分行.";
    const QString help = QDir::current().filePath("client_help/index.htm");
    struct Case {
        Qt::Key key;
        QStringList messages;
        QStringList documents;
        std::vector<std::string> opened;
    } cases[] = {
        {Qt::Key_F2, {noBranch}, {help}, {}},
        {Qt::Key_F3, {noBranch}, {help}, {}},
        {Qt::Key_F5, {noBranch}, {help}, {}},
        {Qt::Key_F6, {noBranch}, {help}, {}},
        {Qt::Key_F8, {noBranch}, {}, {}},
        {Qt::Key_F4, {}, {}, {"receiptSetup"}},
        {Qt::Key_F1, {}, {help}, {}},
        {Qt::Key_F11, {}, {}, {}},
        {Qt::Key_F12, {}, {}, {}},
        {Qt::Key_Escape, {}, {}, {}},
    };
    for (const Case& c : cases) {
        desk.platform.messages.clear();
        desk.platform.documentsOpened.clear();
        desk.windows.opened.clear();
        testing_ui::pressKeyOn(*desk.form, c.key);
        EXPECT_EQ(desk.platform.messages, c.messages) << c.key;
        EXPECT_EQ(desk.platform.documentsOpened, c.documents) << c.key;
        EXPECT_EQ(desk.windows.opened, c.opened) << c.key;
        EXPECT_FALSE(desk.form->isClosed()) << c.key;
        EXPECT_TRUE(desk.windows.boards.empty()) << c.key;
    }
}

TEST(MainWindow, FunctionKeysOpenTheirWindows) {
    Desk desk;
    desk.logIn(employeeRecord("T", "T", allRights), {{11, "01", "Central"}, {12, "02", "North"}});
    // The chosen branch is passed to the windows that are opened, as comboIndex shows.
    desk.form->branch->setItemIndex(1);
    const std::pair<Qt::Key, const char*> keys[] = {
        {Qt::Key_F2, "exchangeDesk"}, {Qt::Key_F3, "exchangeList"}, {Qt::Key_F4, "receiptSetup"},
        {Qt::Key_F5, "foreignList"},  {Qt::Key_F6, "foreignAdjList"}, {Qt::Key_F8, "branchReport"}};
    for (auto [key, window] : keys) {
        desk.windows.opened.clear();
        testing_ui::pressKeyOn(*desk.form, key);
        EXPECT_EQ(desk.windows.opened, std::vector<std::string>{window}) << key;
    }
    EXPECT_EQ(desk.windows.comboIndex, 1);
    const std::pair<ui::Button*, const char*> buttons[] = {
        {desk.form->employeeButton, "employeeList"}, {desk.form->customerButton, "customerList"},
        {desk.form->XiButton2, "passwordChange"}};
    for (auto [button, window] : buttons) {
        desk.windows.opened.clear();
        button->click();
        EXPECT_EQ(desk.windows.opened, std::vector<std::string>{window});
    }
    EXPECT_TRUE(desk.platform.messages.isEmpty());
}

TEST(MainWindow, TheBranchWindowLeavesTheComboOnTheSameBranch) {
    struct Case {
        const char* what;
        oid_t home;
        int chosen;
        std::vector<BranchEntry> after;
        std::vector<int4> oids;
        int selected;
    };
    const std::vector<BranchEntry> before = {{11, "01", "Central"}, {12, "02", "North"}};
    // After F7, the branch list is reloaded, and the combo follows the chosen branch's oid. In the
    // added case, oid 12 moves from index 1 to 2. If that oid is gone, the first branch is chosen.
    const Case cases[] = {
        // A branch added before the home branch moves it one down; the lock stays.
        {"added", 12, 1, {{10, "00", "Head"}, {11, "01", "Central"}, {12, "02", "North"}},
         {10, 11, 12}, 2},
        // A branch before the chosen one deleted moves it up.
        {"deleted before", 0, 1, {{12, "02", "North"}}, {12}, 0},
        // The chosen branch deleted: the first.
        {"deleted", 0, 1, {{11, "01", "Central"}, {13, "03", "East"}}, {11, 13}, 0},
    };
    for (const Case& c : cases) {
        Desk desk;
        desk.logIn(employeeRecord("T", "T", allRights, c.home), before);
        desk.form->branch->setItemIndex(c.chosen);
        desk.server.answer(cmdList, "Branch", Answer::reply(branchListReply(c.after)));
        testing_ui::pressKeyOn(*desk.form, Qt::Key_F7);
        EXPECT_EQ(desk.windows.opened, std::vector<std::string>{"branchList"}) << c.what;
        EXPECT_EQ(branchOids, c.oids) << c.what;
        EXPECT_EQ(desk.form->branch->itemIndex(), c.selected) << c.what;
        // The combo stays locked only for an employee with a home branch.
        EXPECT_EQ(desk.form->branch->isEnabled(), c.home == 0) << c.what;
    }
}

// The reconnect logs in with the password in force: the new one after a change.
TEST(MainWindow, APasswordChangeIsTheReconnectsPassword) {
    Desk desk;
    desk.logIn(employeeRecord("T", "T", allRights), {{11, "01", "Central"}});
    ASSERT_EQ(desk.form->loginPassword, "PW1");
    desk.form->XiButton2->click();
    // The password window changes nothing unless it returns a new password.
    EXPECT_EQ(desk.form->loginPassword, "PW1") << "nothing changed";
    desk.windows.changedPassword = "NEW";
    desk.form->XiButton2->click();
    EXPECT_EQ(desk.form->loginPassword, "NEW");
}

TEST(MainWindow, ASecondClientInTheSameFolderIsRefused) {
    ClientFolder folder;
    DeskPlatform platform;
    // Holding an exclusive non-blocking flock on the database file makes the form's own open fail.
    int held = open("TivPropertyClient.tiv", O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    TMainForm form;
    form.FormShow();
    EXPECT_EQ(platform.messages, QStringList{"资料库不能同时开启."});
    EXPECT_TRUE(form.isClosed());
    // Closing the descriptor releases the lock.
    close(held);
}

TEST(MainWindow, ResizeCentresTheButtons) {
    ClientFolder folder;
    DeskPlatform platform;
    TMainForm form;
    for (QSize size : {QSize(1000, 800), QSize(1281, 1023), QSize(700, 500)}) {
        form.resize(size);
        form.FormResize();
        QSize outer = form.frameGeometry().size();
        // Panel2 is centred in the frame: if the outer width were 1281, x would be (1281 - 737) /
        // 2 = 272 with integer division.
        EXPECT_EQ(form.Panel2->x(), (outer.width() - 737) / 2);
        // Vertically, the space left after Panel1, regName and the panel's 465 is halved and
        // placed below regName.
        EXPECT_EQ(form.Panel2->y(),
                  (outer.height() - form.Panel1->height() - form.regName->height() - 465) / 2 +
                      form.regName->height());
    }
}

// Two programs: a running KestoClient holds its folder's local database while its login
// dialog is up; a second one started there is told so at once. The first one then ends
// as its user ends it there, with the dialog's Esc.
TEST(MainWindowProcess, ASecondRunningClientIsRefused) {
    ClientFolder folder;
    ClientProcess first;
    // The database file grows once the first client has claimed and opened it.
    std::filesystem::path file = folder.file("TivPropertyClient.tiv");
    // Waits up to 1000 × 10 ms for the first client to give the database file a nonzero size,
    // stopping early if that client exits.
    for (int i = 0; i < 1000 && first.running(); i++) {
        std::error_code error;
        if (std::filesystem::file_size(file, error) > 0 && !error) break;
        usleep(10000);
    }
    ASSERT_TRUE(first.running());
    ASSERT_GT(std::filesystem::file_size(file), 0u);

    DeskPlatform platform;
    TMainForm second;
    second.FormShow();
    EXPECT_EQ(platform.messages, QStringList{"资料库不能同时开启."});
    EXPECT_TRUE(second.isClosed());
    // The refusal of the second form leaves the first client running; it then exits with status 0.
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.end(), 0) << first.output();
}

// The program itself, past its login: its message poll goes on (here every 50 ms) while a
// document is scanned from SANE's test device on the scan's own thread, which the backend
// makes take two seconds; the document is stored, and the program ends at its close.
TEST(MainWindowProcess, PollsOnWhileADocumentIsScannedAndLogsOutAtTheClose) {
    SaneTestBackend backend("read-delay true\nread-delay-duration 500000\n");
    // The seeded customer belongs to the teller, so the teller's customer window lists it.
    RealServer server([](const SeededRecords& records) {
        CustomerCategory category;
        category.id = "1";
        category.name = "VIP";
        Customer customer;
        customer.id = "A1";
        customer.name = "Chan";
        customer.category = storedWithOid(category);
        customer.employee = records.teller;
        storedWithOid(customer);
    });
    ClientFolder folder;
    folder.write(clientSettingsFileName, "127.0.0.1\n\n" + std::to_string(server.port()) + "\n0\n0\n\n");
    ClientProcess client({"scan", RealServer::tellerId, RealServer::tellerPassword});
    // The remaining lines are already printed once "done" appears, so the later waits use a zero
    // time-out.
    std::optional<std::string> done = client.waitForLine("done");
    ASSERT_TRUE(done.has_value()) << client.output() << server.log();
    std::optional<std::string> scanned = client.waitForLine("scanned ", std::chrono::seconds(0));
    ASSERT_TRUE(scanned.has_value()) << client.output();
    EXPECT_EQ(scanned->substr(0, 14), "scanned 78x98 ") << client.output();
    // The last field of the scanned line must be at least 2.
    EXPECT_GE(std::stoi(scanned->substr(scanned->rfind(' ') + 1)), 2) << client.output();
    // The client's output must not contain this text at any point.
    EXPECT_EQ(client.output().find("driven: message"), std::string::npos) << client.output();
    // Stored: the customer window lists it once the server gave it its number.
    EXPECT_TRUE(client.waitForLine("stored 身份證", std::chrono::seconds(0))) << client.output();
    EXPECT_EQ(client.end(), 0) << client.output();
}

// A counter PC's whole road against the real KestoServer: the first start in an empty
// folder, where the administrator logs in through the login dialog after pointing it at
// the server; the server dying under it and coming back on the same folder (at another port, which
// the relay follows); and
// the close. A relay in between shows what the client sent.
TEST(MainWindowProcess, FirstStartSurvivesTheServerDyingAndLogsOut) {
    RealServer server;
    ByteRelay relay(server.port());
    ClientFolder folder;
    DeskPlatform platform;
    RecordingWindows windows;
    startProgramRun();
    TMainForm form;
    // Sets the connection's retry for the test.
    form.connection.setConnectRetry(1, 0);
    testing_ui::ModalScript script;
    script.then([&](QWidget& login) {
        EXPECT_EQ(login.findChild<ui::Edit*>("id")->text(), adminId);
        EXPECT_EQ(login.findChild<ui::Edit*>("password")->text(), defaultAdminPassword);
        // The settings dialog opens inside this step, so a script of its own answers it.
        testing_ui::ModalScript settings;
        settings.then([&](QWidget& setup) {
            auto* port = setup.findChild<ui::Edit*>("port");
            port->clear();
            typeText(*port, QString::number(relay.port()));
            testing_ui::pressKey(setup, Qt::Key_F4);
        });
        // The server button opens the settings dialog, where the port is changed to the relay's
        // port before F4 confirms the login.
        login.findChild<ui::Button*>("serverButton")->click();
        testing_ui::pressKey(login, Qt::Key_F4);
    });
    form.FormShow();
    ASSERT_TRUE(script.finished());
    ASSERT_FALSE(form.isClosed()) << platform.messages.join(" / ").toStdString() << server.log();
    EXPECT_EQ(form.loginId, adminId);
    EXPECT_EQ(form.employee->text(), QString("登入员工: ") + adminName + "      ");
    EXPECT_EQ(form.branch->count(), 1);
    EXPECT_EQ(form.branch->itemText(0), "中環");
    EXPECT_TRUE(form.branch->isEnabled()) << "the administrator belongs to no branch";
    EXPECT_TRUE(form.branchAction->isEnabled());
    // The settings file keeps the port entered in the dialog, which is the relay's port.
    EXPECT_EQ(folder.read(clientSettingsFileName),
              "127.0.0.1\n\n" + std::to_string(relay.port()) + "\n0\n0\n\n");
    ASSERT_TRUE(form.Timer1->isEnabled());
    const int4 admin = currentEmployee->oid;

    // The first tick polls, shows nothing and creates one board.
    form.Timer1Timer();
    EXPECT_TRUE(platform.messages.isEmpty());
    EXPECT_EQ(windows.boards.size(), 1u);

    server.stop();
    form.Timer1Timer();
    EXPECT_EQ(platform.messages, QStringList{"断线了, 请从新连线."});
    EXPECT_FALSE(form.Timer1->isEnabled());
    EXPECT_FALSE(form.connection.hasSocket());
    EXPECT_FALSE(form.isClosed());
    // The relay's first connection ends once the client has dropped it.
    EXPECT_TRUE(relay.waitForEnd(1));

    server.restart();
    // The restarted server listens on another port; the relay is pointed at it so the client
    // reconnects through the same relay port.
    relay.setServerPort(server.port());
    platform.messages.clear();
    form.reconnectButton->click();
    EXPECT_EQ(platform.messages, QStringList{"己成功连线"});
    EXPECT_TRUE(form.Timer1->isEnabled());
    form.Timer1Timer();
    // The poll after reconnecting adds no message beyond the success message.
    EXPECT_EQ(platform.messages.size(), 1);

    form.closeButton->click();
    EXPECT_TRUE(form.isClosed());
    ASSERT_TRUE(relay.waitForEnd(2));
    std::string login = int32Bytes(clientVersion) + int32Bytes(form.diskSerial) + adminId +
                        std::string(1, '\0') + defaultAdminPassword + std::string(1, '\0');
    // The second connection carries exactly the login, one poll for the administrator and the
    // logout.
    EXPECT_EQ(relay.sent(2), int32Bytes(cmdLogin) + int32Bytes((int4)login.size()) + login +
                                 pollBytes(admin) + logoutBytes);
    const std::vector<ScreenValues> defaults{ScreenValues{1024, 768, 10, 0, 0, ""}};
    EXPECT_EQ(screenRows(), defaults);
}
