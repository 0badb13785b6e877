#include "server/window/server_form.h"

#include "server/backup/backup_file.h"
#include "server/log.h"
#include "server/window/daily.h"
#include "server/window/server_setup_form.h"
#include "support/window_support.h"
#include "ui/support/modal.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace window_test;
using testing_ui::ModalScript;
using testing_ui::pressKey;

QStringList logLines(TServerForm& form) {
    return form.log->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// The log once it holds at least n lines.
QStringList waitForLog(TServerForm& form, int n) {
    waitForWindow([&] { return logLines(form).size() >= n; });
    return logLines(form);
}

QStringList serverLines() {
    std::string addresses = hostAddressList();
    std::string site = addresses.empty() ? "localhost" : addresses.substr(0, addresses.find(' '));
    return {"伺服器已开启, 你可以用客户端输入以下网站址连接这个伺服器:", QString::fromStdString(addresses),
            QString::fromStdString("客户端系统可以在 http://" + site + "/KestoNet/KestoNet.htm 下载. ")};
}

// True once the port answers a login of another protocol version, which logs nobody in
// (the listening thread opens its socket a moment after serving starts).
bool servesAt(int port) {
    return waitFor([port] {
        TestClient client(port);
        Reply reply = client.request(cmdLogin, loginPayload("", "", 0, 0));
        return reply.received && reply.reader().int32() == replyVersionMismatch;
    });
}

// The port the window's server listens at, once it does (its settings say 0, so that
// the system gives it a free one); 0 when it does not listen within the wait.
int servingPort() {
    waitFor([] { return listeningPort() != 0; });
    return listeningPort();
}

// The file's bytes, "" for anything but a regular file.
std::string fileBytes(const std::string& path) {
    return std::filesystem::is_regular_file(path) ? readFile(path) : std::string();
}

ServerSettings storedSettings() {
    std::optional<ServerSettings> stored;
    inTransaction([&] { stored = readServerSettings(); });
    return stored.value_or(ServerSettings{});
}

// Ends the window as the program does: its close, then serving stops and the database
// closes.
void endWindow(TServerForm& form) {
    form.close();
    form.shutDown();
}

TEST(ServerWindow, AFirstStartCreatesTheDatabaseServesAndListsTheLogins) {
    WindowFolder folder;
    ServerPlatform platform;
    std::filesystem::create_directory(folder.file("server_help"));
    std::ofstream(folder.file("server_help/index.htm")) << "<html></html>";
    TServerForm form;
    form.newDatabaseSettings.port = 0;
    form.FormShow();
    ASSERT_FALSE(form.startFailed);
    int port = servingPort();
    ASSERT_NE(port, 0);

    EXPECT_EQ(form.windowTitle(), "連鎖外幣找換系統 V.38");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.file("KestoNet.tiv")));
    // The daily backup of the first day.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.file("KestoNet0.tbf")));
    EXPECT_EQ(platform.documents, QStringList{QString::fromStdString(folder.file("server_help/index.htm"))});
    inTransaction([&] {
        dbCursor<Employee> employees;
        ASSERT_EQ(employees.select(), 1u);
        EXPECT_STREQ(employees->id, "ADMIN");
        EXPECT_EQ(employees->permission, allRights);
        dbCursor<BackupRecord> backups;
        ASSERT_EQ(backups.select(), 1u);
        EXPECT_EQ(backups->lastBackup, 1);
    });
    ServerSettings stored = storedSettings();
    EXPECT_EQ(stored.port, 0);
    EXPECT_TRUE(stored.autoStart);
    EXPECT_EQ(stored.maxCount, 25);
    EXPECT_EQ(stored.maxClient, 2);
    QStringList expected = {"最多支援 2 个客户端同一时间连线.", "你可以按 [伺服器设定] 钮设定伺服器."};
    expected += serverLines();
    EXPECT_EQ(waitForLog(form, 5), expected);
    EXPECT_TRUE(form.backupTimer->isEnabled());

    // Logins and logouts of the workers reach the grid; a refused one the log.
    ASSERT_TRUE(servesAt(port));
    TestClient refused(port);
    EXPECT_EQ(refused.login("ADMIN", "WRONG"), replyFailed);
    QStringList lines = waitForLog(form, 6);
    EXPECT_TRUE(lines.last().endsWith(" 登入失败: ADMIN IP: 127.0.0.1")) << lines.last().toStdString();
    TestClient client(port);
    int4 oid = client.login();
    ASSERT_GT(oid, 0);
    ASSERT_TRUE(waitForWindow([&] { return form.grid->rowCount() == 2; }));
    EXPECT_EQ(form.grid->rowTexts(0), (QStringList{"ID", "登入时间", "员工", "IP"}));
    EXPECT_EQ(form.grid->cell(0, 1), QString::number(oid));
    EXPECT_EQ(form.grid->cell(2, 1), "Adminstrator");
    EXPECT_EQ(form.grid->cell(3, 1), "127.0.0.1");
    EXPECT_EQ(form.grid->colWidth(0), 1);
    EXPECT_EQ(form.totalLogin->text(), "总登入: 1");
    ASSERT_TRUE(client.send(cmdLogout));
    ASSERT_TRUE(waitForWindow([&] { return form.grid->rowCount() == 1; }));
    EXPECT_EQ(form.totalLogin->text(), "总登入: 0");

    form.helpActionExecute();
    EXPECT_EQ(platform.documents.size(), 2);
    endWindow(form);
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join('|').toStdString();
}

// Nothing is opened, let alone changed, when the database cannot be had.
TEST(ServerWindow, AStartThatCannotHaveTheDatabaseSaysWhyAndCloses) {
    struct Case {
        const char* what;
        std::function<int(const WindowFolder&)> arrange;   // returns a descriptor to close, or -1
        QString message;
    } cases[] = {
        {"another server holds it",
         [](const WindowFolder& f) {
             prepareDatabase(f.path(), {.port = 0});
             int held = open(f.file("KestoNet.tiv").c_str(), O_RDWR);
             EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
             return held;
         },
         "资料库不能同时开启."},
        {"the database's name is taken by a folder",
         [](const WindowFolder& f) {
             std::filesystem::create_directory(f.file("KestoNet.tiv"));
             return -1;
         },
         "资料库开启错误."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowFolder folder;
        int held = c.arrange(folder);
        struct stat before {};
        stat(folder.file("KestoNet.tiv").c_str(), &before);
        std::string bytes = fileBytes(folder.file("KestoNet.tiv"));
        ServerPlatform platform;
        TServerForm form;
        form.FormShow();
        EXPECT_EQ(platform.messages, QStringList{c.message});
        EXPECT_TRUE(form.startFailed);
        EXPECT_FALSE(appDatabase.isOpen());
        EXPECT_FALSE(form.serverStarted);
        struct stat after {};
        stat(folder.file("KestoNet.tiv").c_str(), &after);
        EXPECT_EQ(fileBytes(folder.file("KestoNet.tiv")), bytes);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_FALSE(std::filesystem::exists(folder.file("KestoNet0.tbf")));
        if (held >= 0) close(held);
    }
}

TEST(ServerWindow, WithoutAutomaticStartNothingListensUntilTheSettingsStartIt) {
    WindowFolder folder;
    int port = freePort();
    prepareDatabase(folder.path(), {.port = port, .autoStart = false});
    ServerPlatform platform;
    TServerForm form;
    form.FormShow();
    EXPECT_EQ(waitForLog(form, 2), (QStringList{"最多支援 2 个客户端同一时间连线.",
                                                "你现在可以按 [伺服器设定] 钮设定和开始伺服器."}));
    EXPECT_FALSE(TestClient(port).connected());

    int newPort = freePort();
    ModalScript script;
    script.then([&](QWidget& dialog) {
        auto& setup = dynamic_cast<TServerSetupForm&>(dialog);
        EXPECT_EQ(setup.windowTitle(), "伺服器設定");
        EXPECT_EQ(setup.port->text(), QString::number(port));
        EXPECT_FALSE(setup.autoStart->isChecked());
        EXPECT_TRUE(setup.startAction->isEnabled());
        setup.port->setText(QString::number(newPort));
        pressKey(dialog, Qt::Key_F5);
    });
    form.serverActionExecute();
    EXPECT_TRUE(script.finished());
    // Started on the new port at once, with no word about restarting.
    EXPECT_TRUE(platform.messages.isEmpty());
    EXPECT_TRUE(form.serverStarted);
    EXPECT_TRUE(servesAt(newPort));
    EXPECT_EQ(storedSettings().port, newPort);
    EXPECT_EQ(waitForLog(form, 5).mid(2), serverLines());
    endWindow(form);
}

TEST(ServerWindow, SettingsAreCheckedBeforeAnythingIsStoredAndTakeEffectAsTheySay) {
    WindowFolder folder;
    prepareDatabase(folder.path(), {.port = 0});
    ServerPlatform platform;
    {
        TServerForm form;
        form.FormShow();
        int port = servingPort();
        ASSERT_TRUE(servesAt(port));

        // Every bad text is refused in the dialog, which stays open; Esc stores nothing.
        struct Bad {
            const char* port;
            const char* maxCount;
            const char* message;
        } bad[] = {
            {"70000", "25", TServerSetupForm::badPortText}, {"0", "25", TServerSetupForm::badPortText},
            {"80x", "25", TServerSetupForm::badPortText},   {"", "25", TServerSetupForm::badPortText},
            {"9000", "0", TServerSetupForm::badCountText},  {"9000", "-3", TServerSetupForm::badCountText},
            {"9000", "ten", TServerSetupForm::badCountText},
        };
        ModalScript script;
        for (const Bad& b : bad) {
            script.then([&](QWidget& dialog) {
                auto& setup = dynamic_cast<TServerSetupForm&>(dialog);
                EXPECT_FALSE(setup.startAction->isEnabled());
                setup.port->setText(b.port);
                setup.maxCount->setText(b.maxCount);
                pressKey(dialog, Qt::Key_F2);
            });
        }
        script.then([](QWidget& dialog) { pressKey(dialog, Qt::Key_Escape); });
        form.serverActionExecute();
        EXPECT_TRUE(script.finished());
        QStringList expected;
        for (const Bad& b : bad) expected.append(b.message);
        EXPECT_EQ(platform.messages, expected);
        EXPECT_EQ(storedSettings().port, 0);
        EXPECT_EQ(storedSettings().maxCount, 25);

        // A good port is stored, but the running server keeps its own until the next
        // start; the page size takes effect at once.
        platform.messages.clear();
        int newPort = freePort();
        ModalScript save;
        save.then([&](QWidget& dialog) {
            auto& setup = dynamic_cast<TServerSetupForm&>(dialog);
            setup.port->setText(QString::number(newPort));
            setup.maxCount->setText("10");
            pressKey(dialog, Qt::Key_F2);
        });
        form.serverActionExecute();
        EXPECT_EQ(platform.messages, QStringList{"更改 Port 值後, 需要重新执行系统, 才会生效."});
        EXPECT_EQ(storedSettings().port, newPort);
        EXPECT_EQ(listMaxCount.load(), 10);
        EXPECT_TRUE(servesAt(port));
        EXPECT_FALSE(TestClient(newPort).connected());
        endWindow(form);
    }
    TServerForm next;
    next.FormShow();
    EXPECT_EQ(next.port, storedSettings().port);
    EXPECT_TRUE(servesAt(next.port));
    EXPECT_EQ(listMaxCount.load(), 10);
    endWindow(next);
    listMaxCount = defaultListMaxCount;
}

// A window destroyed while it serves (a program or a test that ends without the window's
// close) stops serving first: no listening thread or worker outlives it.
TEST(ServerWindow, DestroyingTheWindowStopsServing) {
    WindowFolder folder;
    prepareDatabase(folder.path(), {.port = 0});
    ServerPlatform platform;
    auto form = std::make_unique<TServerForm>();
    form->FormShow();
    int port = servingPort();
    ASSERT_TRUE(servesAt(port));
    TestClient client(port);
    ASSERT_GT(client.login(), 0);
    form.reset();
    EXPECT_TRUE(client.closedByServer());
}

// The timer follows the calendar: started at 23:59:30 the first tick comes at 00:00:01,
// the next one a day later; a tick makes that day's backup and purges old messages.
TEST(ServerWindow, TheDailyTickComesAfterMidnightBacksUpAndPurgesOldMessages) {
    TimeZone zone("HKT-8");
    WindowFolder folder;
    prepareDatabase(folder.path(), {.port = 0});
    ServerPlatform platform;
    platform.setClock("2026-05-10 23:59:30");
    TServerForm form;
    form.FormShow();
    EXPECT_TRUE(form.backupTimer->isEnabled());
    EXPECT_EQ(form.backupTimer->interval(), 31000);
    EXPECT_TRUE(std::filesystem::exists(folder.file("KestoNet0.tbf")));

    platform.setClock("2026-05-11 00:00:01");
    int4 now = ui::toStamp(platform.clock);
    inTransaction([&] {
        for (int days : {6, 8}) {
            EmpMsg message;
            message.transDate.stamp = now - days * 86400;
            message.message = days == 6 ? "six" : "eight";
            addRecord(message);
        }
    });
    form.backupTimerTimer();
    EXPECT_EQ(form.backupTimer->interval(), 86400000);
    EXPECT_TRUE(std::filesystem::exists(folder.file("KestoNet1.tbf")));
    inTransaction([] {
        dbCursor<EmpMsg> messages;
        ASSERT_EQ(messages.select(), 1u);
        EXPECT_STREQ(messages->message, "six");
    });
    endWindow(form);
}

// Only a daily backup that succeeded claims its day. The disk full at the morning's start,
// and still at the next midnight: each time the backup fails and says "备份失败.", and the
// day stays unclaimed. With room again, the next start makes that day's archive, into the
// slot the failures left free; a later tick that day makes none.
TEST(ServerWindow, AFailedDailyBackupIsMadeAtTheNextStartOrTick) {
    TimeZone zone("HKT-8");
    WindowFolder folder;
    prepareDatabase(folder.path(), {.port = 0});
    ServerPlatform platform;
    FaultyFileSystem disk;
    disk.spaceLeft = 0;
    InstalledFileSystem installed(&disk);
    platform.setClock("2026-05-10 08:00:00");
    auto form = std::make_unique<TServerForm>();
    form->FormShow();
    EXPECT_EQ(platform.messages, QStringList{"备份失败."});
    EXPECT_EQ(storedBackupRecord().lastBackupDate.stamp, -1);

    platform.setClock("2026-05-11 00:00:01");
    form->backupTimerTimer();
    EXPECT_EQ(platform.messages, QStringList({"备份失败.", "备份失败."}));
    EXPECT_EQ(storedBackupRecord().lastBackupDate.stamp, -1);
    EXPECT_EQ(storedBackupRecord().lastBackup, 0);
    endWindow(*form);
    form.reset();

    disk.spaceLeft = INT64_MAX;
    platform.setClock("2026-05-11 09:00:00");
    form = std::make_unique<TServerForm>();
    form->FormShow();
    EXPECT_TRUE(std::filesystem::exists(folder.file("KestoNet0.tbf")));
    EXPECT_EQ(storedBackupRecord().lastBackupDate.stamp, localMidnight(ui::toStamp(platform.clock)));
    EXPECT_EQ(storedBackupRecord().lastBackup, 1);
    platform.setClock("2026-05-11 12:00:00");
    form->backupTimerTimer();
    EXPECT_FALSE(std::filesystem::exists(folder.file("KestoNet1.tbf")));
    EXPECT_EQ(platform.messages.size(), 2);
    endWindow(*form);
}

// A database that stopped taking changes (a flush failed) is not backed up at the daily
// tick: its file may hold what the disk does not. The tick says so as a failed backup
// does, and leaves the old messages for after the restart, without an engine error.
TEST(ServerWindow, ADatabaseThatStoppedTakingChangesIsNotBackedUpAndSaysSo) {
    TimeZone zone("HKT-8");
    WindowFolder folder;
    prepareDatabase(folder.path(), {.port = 0});
    FailingCommit commits;
    ServerPlatform platform;
    platform.setClock("2026-05-10 08:00:00");
    TServerForm form;
    form.FormShow();
    ASSERT_TRUE(std::filesystem::exists(folder.file("KestoNet0.tbf")));
    int4 now = ui::toStamp(platform.clock);
    inTransaction([&] {
        EmpMsg message;
        message.transDate.stamp = now - 8 * 86400;
        message.message = "old";
        addRecord(message);
    });
    commits.failures = 1;
    EXPECT_ANY_THROW(inTransaction([] { addRecord(EmpMsg{}); }));
    ASSERT_NE(appDatabase.changesStopped(), 0);

    LogCapture log;
    platform.setClock("2026-05-11 00:00:01");
    form.backupTimerTimer();
    EXPECT_EQ(platform.messages, QStringList{"备份失败."});
    EXPECT_FALSE(std::filesystem::exists(folder.file("KestoNet1.tbf")));
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("备份失败. 资料库已停止接受更改", 0) == 0; }),
              1);
    inTransaction([] { EXPECT_EQ(countRecords<EmpMsg>(), 1u); });
    endWindow(form);
}

// Closing hides the window, switches its actions off and makes the backup on exit.
TEST(ServerWindow, ClosingMakesTheBackupOnExit) {
    WindowFolder folder;
    prepareDatabase(folder.path(), {.port = 0});
    ServerPlatform platform;
    TServerForm form;
    form.show();
    form.FormShow();
    inTransaction([] {
        dbCursor<BackupRecord> backups(dbCursorForUpdate);
        ASSERT_EQ(backups.select(), 1u);
        backups->everytime = true;
        backups.update();
    });
    ASSERT_FALSE(std::filesystem::exists(folder.file("KestoNet1.tbf")));
    form.closeAction->execute();
    EXPECT_FALSE(form.isVisible());
    for (ui::Action* action : form.actions()->actions()) EXPECT_FALSE(action->isEnabled());
    EXPECT_TRUE(std::filesystem::exists(folder.file("KestoNet1.tbf")));
    form.shutDown();
    EXPECT_FALSE(appDatabase.isOpen());
}

// The clearing archives the database before it deletes anything, under the same lock;
// without an archive nothing is cleared.
TEST(ServerWindow, TheClearingArchivesFirst) {
    struct Case {
        const char* what;
        int64_t diskSpace;
        QString message;
        nat4 exchangesLeft;
    } cases[] = {
        {"archived, then cleared", INT64_MAX, "成功清除记录.", 0},
        {"the disk is full", 0, "备份失败, 没有清除记录.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowFolder folder;
        prepareDatabase(folder.path(), {.port = 0, .autoStart = false});
        ServerPlatform platform;
        TServerForm form;
        form.FormShow();
        inTransaction([] {
            addCurrency({.id = "0"});
            addCurrency({.id = "01"});
            addRecord(Exchange{});
        });
        FaultyFileSystem faulty;
        faulty.spaceLeft = c.diskSpace;
        InstalledFileSystem installed(&faulty);
        form.clearAction->execute();
        EXPECT_EQ(platform.questions, QStringList{"清除所有记录吗?"});
        EXPECT_EQ(platform.messages, QStringList{c.message});
        inTransaction([&] { EXPECT_EQ(countRecords<Exchange>(), c.exchangesLeft); });
        std::vector<std::string> archives;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            std::string name = entry.path().filename().string();
            if (name.rfind("KestoNet-clearing-", 0) == 0) archives.push_back(entry.path().string());
        }
        ASSERT_EQ(archives.size(), c.exchangesLeft == 0 ? 1u : 0u);
        if (!archives.empty()) {
            TBackupFile reader;
            TBackupListing listing;
            EXPECT_TRUE(reader.Verify(archives[0], listing)) << reader.ErrorMessage();
        }
        endWindow(form);
    }
}

}  // namespace
