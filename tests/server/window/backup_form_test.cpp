/*
 * Tests the backup window TBackupForm and its archives. It covers automatic daily and on-exit
 * backups that rotate over numbered slot files, and the download command that sends the newest
 * archive. It also covers manual backups and restores driven through a scripted ServerPlatform,
 * and the settings kept in the single BackupRecord. Hooks derived from BackupFileSystem and set
 * with InstalledFileSystem act at chosen moments: starting a download while an archive is written,
 * slowing the database copy while clients post, or running out of space. Archives must verify with
 * one member naming the database file, and restored databases must pass checkDatabaseFile and the
 * posting invariants.
 */
#include "server/window/backup_form.h"

#include "records/gbk.h"
#include "server/files.h"
#include "server/window/backup_jobs.h"
#include "server/window/daily.h"
#include "server/support/posting_support.h"
#include "support/window_support.h"
#include "ui/dialogs.h"
#include "ui/support/modal.h"

#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <utime.h>

namespace {

using namespace window_test;
using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace fs = std::filesystem;

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no set order, so sorting lets the lists be compared whole.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> archivesIn(const std::string& folder) {
    std::vector<std::string> names = namesIn(folder);
    // Keeps every name that contains .tbf anywhere, so a second volume such as split.002 is left
    // out.
    std::erase_if(names, [](const std::string& n) { return n.find(".tbf") == std::string::npos; });
    return names;
}

// Applies change to the one BackupRecord in a transaction of its own and writes it back; the
// assert fails unless exactly one record exists.
void changeRecord(const std::function<void(BackupRecord&)>& change) {
    inTransaction([&] {
        dbCursor<BackupRecord> records(dbCursorForUpdate);
        ASSERT_EQ(records.select(), 1u);
        change(*records.get());
        records.update();
    });
}

// Counts the EmpMsg records whose message equals text, through a parameterised query in a
// transaction of its own.
int4 countMessages(const char* text) {
    int4 n = 0;
    inTransaction([&] {
        dbQuery byText;
        byText.appendText("message=").appendStringParameter(text);
        dbCursor<EmpMsg> messages;
        n = (int4)messages.select(byText);
    });
    return n;
}

// Stores one EmpMsg with the given text in its own transaction; the two-volume test uses these to
// mark states before and after a backup.
void addMessage(const char* text) {
    inTransaction([&] {
        EmpMsg message;
        message.message = text;
        addRecord(message);
    });
}

// The archive reads whole and holds the database file as its one member.
void expectDatabaseArchive(const std::string& archive) {
    TBackupFile reader;
    TBackupListing listing;
    ASSERT_TRUE(reader.Verify(archive, listing)) << reader.ErrorMessage();
    ASSERT_EQ(listing.members.size(), 1u);
    EXPECT_EQ(listing.members[0].name, databaseFilePath());
    // Masked to the permission bits, the archive must be readable and writable by its owner and by
    // no one else.
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Each test holds a TimeZone built from the POSIX rule HKT-8, eight hours ahead of UTC; the day
// boundaries below are written against that zone.
class BackupWindow : public testing::Test {
  protected:
    TimeZone zone{"HKT-8"};
};

TEST_F(BackupWindow, AutomaticBackupsRotateOverTheSlots) {
    TestDatabase db;
    ServerPlatform platform;
    // lastBackup is the slot the next backup uses. After slot 3 with totalBackup lowered to 2 it
    // wraps to 0. With totalBackup 0 taken as 1, it goes from 1 straight back to 0.
    struct Step {
        const char* what;
        const char* clock;
        AutomaticBackup kind;
        std::function<void(BackupRecord&)> change;
        std::vector<std::string> written;
        int lastBackup;
    } steps[] = {
        {"the first day's", "2026-03-01 09:00:00", AutomaticBackup::daily, {}, {"KestoNet0.tbf"}, 1},
        {"none later the same day", "2026-03-01 23:59:59", AutomaticBackup::daily, {}, {}, 1},
        {"the next day's", "2026-03-02 00:00:01", AutomaticBackup::daily, {}, {"KestoNet1.tbf"}, 2},
        {"none on exit unless asked", "2026-03-02 12:00:00", AutomaticBackup::onExit, {}, {}, 2},
        {"on exit, in the same rotation", "2026-03-02 12:00:00", AutomaticBackup::onExit,
         [](BackupRecord& r) { r.everytime = true; }, {"KestoNet2.tbf"}, 3},
        {"none when daily backups are off", "2026-03-03 09:00:00", AutomaticBackup::daily,
         [](BackupRecord& r) { r.everyday = false; }, {}, 3},
        {"fewer slots: the next one once more", "2026-03-03 09:00:00", AutomaticBackup::daily,
         [](BackupRecord& r) { r.everyday = true; r.totalBackup = 2; }, {"KestoNet3.tbf"}, 0},
        {"then the rotation starts again", "2026-03-04 09:00:00", AutomaticBackup::daily, {}, {"KestoNet0.tbf"}, 1},
        {"a slot count of 0 counts as 1", "2026-03-05 09:00:00", AutomaticBackup::daily,
         [](BackupRecord& r) { r.totalBackup = 0; }, {"KestoNet1.tbf"}, 0},
    };
    // Each step clears the old archives so that only its own writes are seen. It then sets the
    // clock, opens a fresh form, applies its change and runs the daily or exit backup.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const std::string& name : archivesIn(db.folder())) fs::remove(db.folder() + "/" + name);
        platform.setClock(step.clock);
        TBackupForm form;
        if (step.change) changeRecord(step.change);
        // Kept so that steps writing no daily archive can show the date was left alone.
        int4 lastDate = storedBackupRecord().lastBackupDate.stamp;
        step.kind == AutomaticBackup::daily ? form.dailyBackup() : form.exitBackup();
        EXPECT_EQ(archivesIn(db.folder()), step.written);
        for (const std::string& name : step.written) expectDatabaseArchive(db.folder() + "/" + name);
        BackupRecord record = storedBackupRecord();
        EXPECT_EQ(record.lastBackup, step.lastBackup);
        // Only a daily backup that wrote an archive claims the day by storing local midnight; the
        // on-exit step writes slot 2 but leaves the date.
        bool dailyDone = step.kind == AutomaticBackup::daily && !step.written.empty();
        EXPECT_EQ(record.lastBackupDate.stamp, dailyDone ? localMidnight(ui::toStamp(platform.clock)) : lastDate);
    }
    // Every step, whether it wrote an archive or skipped, must show no message.
    EXPECT_TRUE(platform.messages.isEmpty()) << platform.messages.join('|').toStdString();
}

TEST_F(BackupWindow, TheDownloadRequestSendsTheNewestArchive) {
    TestServer server;
    ServerPlatform platform;
    // Daily backups on two days fill slots 0 and 1, so the newest archive is slot 1.
    for (const char* day : {"2026-03-01 09:00:00", "2026-03-02 09:00:00"}) {
        platform.setClock(day);
        TBackupForm(nullptr).dailyBackup();
    }
    std::string archive = readFile(server.folder() + "/KestoNet1.tbf");
    ASSERT_FALSE(archive.empty());
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    ASSERT_TRUE(client.send(cmdBackupFile));
    Payload expected;
    // The reply is a 32-bit size, the file name as Payload::str writes it, then the raw archive
    // bytes.
    expected.int32((int4)archive.size());
    expected.str("KestoNet1.tbf");
    // Reads only as many bytes as the expected reply holds, then compares them whole.
    std::string got = client.readRaw(expected.out.size() + archive.size());
    EXPECT_TRUE(got == expected.out + archive) << hex(got.substr(0, 32));
}

// Runs `whenArchiving` once, when the first archive is about to be written: by then the
// slot is claimed and the database copied, and the lock is free.
class ArchivingHook : public BackupFileSystem {
  public:
    std::function<void()> whenArchiving;
    // Fires on the first createTemp whose prefix ends in .tbf., the temporary archive;
    // std::exchange clears the hook before it runs, so a later archive does not fire it again.
    int createTemp(const std::string& prefix, std::string* path, int* fd) override {
        if (whenArchiving && prefix.ends_with(".tbf.")) {
            std::exchange(whenArchiving, nullptr)();
        }
        return BackupFileSystem::createTemp(prefix, path, fd);
    }
};

// The daily backup moves the rotation on before it writes its archive outside the lock:
// a download asked for meanwhile waits for that archive, rather than finding none (size
// 0) or the slot's archive of a week ago under the newest name.
TEST_F(BackupWindow, ADownloadDuringAnAutomaticBackupWaitsForItsArchive) {
    TestServer server;
    ServerPlatform platform;
    // Seeds slot 0 with stale text, so the test fails if the download sends that instead of the
    // new archive.
    std::ofstream(server.folder() + "/KestoNet0.tbf") << "the slot's archive of a week ago";
    TBackupForm form;
    std::string got;
    std::thread client;
    ArchivingHook hook;
    // Runs inside createTemp on the backup's own thread. It starts a client that asks for the
    // newest archive and waits until the server shows one waiter, then returns. The backup
    // therefore goes on with the download blocked.
    hook.whenArchiving = [&] {
        client = std::thread([&] {
            TestClient connection(server.port());
            ASSERT_GT(connection.login(), 0);
            ASSERT_TRUE(connection.send(cmdBackupFile));
            std::string size = connection.readRaw(4);
            ASSERT_EQ(size.size(), 4u);
            int4 n = 0;
            std::memcpy(&n, size.data(), 4);
            // sizeof of the literal counts its terminating zero, so this reads the name's length
            // plus one byte, then n archive bytes; the max keeps a negative size from turning into
            // a huge count.
            got = size + connection.readRaw(sizeof "KestoNet0.tbf" + (size_t)std::max(n, 0));
        });
        EXPECT_TRUE(waitFor([] { return automaticArchiveWaiters() == 1; }));
    };
    {
        // The block limits the installed hook to this one backup.
        InstalledFileSystem installed(&hook);
        form.dailyBackup();
    }
    // Joined only after the backup returns, because the client waits for the archive the backup is
    // still writing.
    client.join();
    std::string archive = readFile(server.folder() + "/KestoNet0.tbf");
    expectDatabaseArchive(server.folder() + "/KestoNet0.tbf");
    Payload expected;
    expected.int32((int4)archive.size());
    expected.str("KestoNet0.tbf");
    EXPECT_TRUE(got == expected.out + archive) << hex(got.substr(0, 32));
    EXPECT_TRUE(platform.messages.isEmpty());
}

// The exchange numbers of every branch run without a gap or a repeat from the first
// one stored to the highest, and the branch's next number follows the highest: the
// numbers and the counter were committed together. One line per fault. In the caller's
// transaction.
std::vector<std::string> exchangeNumberFaults() {
    std::map<oid_t, std::vector<int4>> numbers;
    dbCursor<Exchange> exchanges;
    if (exchanges.select() > 0) {
        do {
            // Groups the exchange ids by branch oid.
            numbers[exchanges->branch.getOid()].push_back(exchanges->id);
        } while (exchanges.fetchNext() != nullptr);
    }
    std::vector<std::string> faults;
    for (auto& [branch, ids] : numbers) {
        std::sort(ids.begin(), ids.end());
        std::string where = "branch " + std::to_string(branch) + ": ";
        for (size_t i = 1; i < ids.size(); i++) {
            // Ids 4, 5, 7 give one fault, "5 then 7"; a repeat such as 5, 5 is also a fault, since
            // 5 is not 5 + 1.
            if (ids[i] != ids[i - 1] + 1) {
                faults.push_back(where + std::to_string(ids[i - 1]) + " then " + std::to_string(ids[i]));
            }
        }
        dbCursor<Branch> stored;
        // Loads the branch record by oid, so its exId can be read.
        stored.setCurrent(dbReference<Branch>(branch));
        // With 7 as the highest id, the branch's exId must be 8.
        if (stored->exId != ids.back() + 1) {
            faults.push_back(where + "next number " + std::to_string(stored->exId) + " after " +
                             std::to_string(ids.back()));
        }
    }
    return faults;
}

// Reads the live database file in small pieces and, after the first piece of each
// copy, gives the clients a moment to post: a copy taken without keeping them out
// would mix two states. Keeping them out is right, so the moment is short.
class SlowDatabaseReads : public BackupFileSystem {
  public:
    explicit SlowDatabaseReads(const std::atomic<int>& posted) : posted(posted) {}
    // Remembers the descriptor only for the live database file, and resets the piece count so each
    // copy pauses once.
    int openRead(const std::string& path, int* fd) override {
        int err = BackupFileSystem::openRead(path, fd);
        if (err == 0 && path == databaseFilePath()) {
            database = *fd;
            pieces = 0;
        }
        return err;
    }
    int read(int fd, void* buffer, size_t size, size_t* got) override {
        if (fd != database) {
            return BackupFileSystem::read(fd, buffer, size, got);
        }
        // On the second read (pieces was 1), waits up to ten 2 ms sleeps for the posted counter to
        // move, and goes on as soon as a client posts.
        if (pieces++ == 1) {
            int before = posted;
            for (int i = 0; i < 10 && posted == before; i++) {
                std::this_thread::sleep_for(2ms);
            }
        }
        // Caps each database read at 64 KiB, so a copy takes several pieces and the pause falls in
        // its middle.
        return BackupFileSystem::read(fd, buffer, std::min<size_t>(size, 64 * 1024), got);
    }
    int close(int fd) override {
        // Forgets the descriptor on close, since the same number can be handed out later for
        // another file.
        if (fd == database) {
            database = -1;
        }
        return BackupFileSystem::close(fd);
    }

  private:
    // Refers to the test's counter, which must outlive this object.
    const std::atomic<int>& posted;
    int database = -1;
    int pieces = 0;
};

// Three clients post, adjust and cancel through the protocol while the database is
// backed up five times: every archive holds a committed state that passes the engine's check,
// and the database restored from the last one holds whole transactions only (the stock
// invariant holds and the exchange numbers run without a gap).
TEST_F(BackupWindow, ABackupTakenWhileClientsPostExchangesRestoresToAConsistentDatabase) {
    TestServer server({.maxClient = 4});
    ServerPlatform platform;
    PostingFixture fixture(server);
    struct Login {
        const char* id;
        const char* password;
        oid_t employee;
    } logins[] = {
        {"TELLER", "PASS", fixture.teller},
        {"SECOND", "PASS",
         server.transaction([&] { return addEmployee({.id = "SECOND", .password = "PASS", .branch = fixture.branch}); })},
        {adminId, defaultAdminPassword, server.transaction([] { return adminOid(); })},
    };
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    // Each client logs in, then loops until stop. Seven actions in ten post an exchange, one posts
    // an adjustment, and two cancel one of its own accepted exchanges when it has any.
    auto client = [&](const Login& login, unsigned seed) {
        TestClient connection(server.port());
        // login returns the employee's oid on success, so any other value counts as a failed
        // login.
        if (connection.login(login.id, login.password) != (int4)login.employee) {
            ADD_FAILURE() << login.id << " cannot log in";
            return;
        }
        std::mt19937 random(seed);
        auto pick = [&](int n) { return (int)(random() % (unsigned)n); };
        // Quarters are exact in single and double precision, so every sum is exact.
        auto quarters = [&](int most) { return (float)pick(most * 4) / 4; };
        auto currency = [&] { return fixture.currency[pick(fixtureJpy)]; };
        std::vector<int4> mine;
        while (!stop) {
            int action = pick(10);
            Reply reply;
            if (action < 7) {
                Exchange e;
                e.branch = fixture.branch;
                e.employee = login.employee;
                e.from = currency();
                e.fromAmount = quarters(800);
                e.to = currency();
                e.toAmount = quarters(800);
                ExchangeReply answer = postExchangeRequest(connection, e);
                if (answer.accepted) {
                    EXPECT_TRUE(answer.whole);
                    mine.push_back(answer.oid);
                    // Counts accepted exchanges only; the backup loop and SlowDatabaseReads watch
                    // this counter.
                    posted++;
                }
                continue;   // a refusal reads as a lost connection; the next request tells
            }
            if (action < 8) {
                ForeignAdj a;
                a.branch = fixture.branch;
                a.employee = login.employee;
                a.foreign = currency();
                // Quarters from -200 to 199.75: pick 0 gives -200 and pick 1599 gives 199.75.
                a.amount = quarters(400) - 200;
                reply = connection.request(cmdInsert, adjustmentPayload(a));
            } else if (!mine.empty()) {
                int4 oid = mine[(size_t)pick((int)mine.size())];
                reply = connection.request(cmdDelete, cancelPayload("Exchange", oid, (int4)login.employee));
            } else {
                continue;
            }
            // A missing reply ends this client with a failure while the others keep posting.
            if (!reply.received) {
                ADD_FAILURE() << login.id << ": a request got no reply";
                return;
            }
        }
    };
    std::vector<std::thread> clients;
    for (const Login& login : logins) {
        // Seeds 1, 2 and 3, taken before each emplace, make each client's run of actions
        // repeatable.
        clients.emplace_back(client, login, (unsigned)clients.size() + 1);
    }
    SlowDatabaseReads slow(posted);
    InstalledFileSystem installed(&slow);
    TBackupForm form;
    std::string last;
    int postedBeforeLast = 0;
    for (int i = 0; i < 5; i++) {
        int before = posted;
        // Waits for at least two new posts before each backup, so each archive is taken while
        // clients are active.
        ASSERT_TRUE(waitFor([&] { return posted > before + 1; }));
        // Read before the last backup starts, so each exchange counted here was answered before it
        // and must be in the archive.
        postedBeforeLast = posted;
        last = server.folder() + "/during" + std::to_string(i) + ".tbf";
        ASSERT_TRUE(form.backupToFile(last));
        TBackupFile reader;
        size_t member = 0;
        std::string error;
        // Each archive's database member is extracted to its own file and must pass
        // checkDatabaseFile with no findings.
        ASSERT_TRUE(findDatabaseMember(reader, last, member, error)) << error;
        std::string copy = server.folder() + "/check" + std::to_string(i) + ".tiv";
        ASSERT_TRUE(reader.ExtractMember(last, member, copy)) << reader.ErrorMessage();
        EXPECT_EQ(checkDatabaseFile(copy), std::vector<std::string>{});
    }
    // Clients and server stop first, so nothing writes while the live database is closed and
    // replaced from the last archive.
    stop = true;
    for (std::thread& c : clients) {
        c.join();
    }
    server.stop();

    std::string database = databaseFilePath();
    appDatabase.close();
    TBackupFile reader;
    size_t member = 0;
    std::string error, kept;
    ASSERT_TRUE(findDatabaseMember(reader, last, member, error)) << error;
    // Replaces the closed database file with the last archive's member, then checks the file
    // before reopening it.
    ASSERT_TRUE(restoreDatabaseFile(reader, last, member, database, 0, kept, error)) << error;
    EXPECT_EQ(checkDatabaseFile(database), std::vector<std::string>{});
    ASSERT_TRUE(appDatabase.open(serverDatabaseName, database.c_str()));
    inTransaction([&] {
        EXPECT_EQ(stockInvariantViolations(fixture.opening, 0), std::vector<std::string>{});
        EXPECT_EQ(exchangeNumberFaults(), std::vector<std::string>{});
        // The last archive's state: every exchange answered before it began, none that
        // was never answered.
        EXPECT_GE(countRecords<Exchange>(), (nat4)(postingFixtureExchangeCount + postedBeforeLast));
        // The upper bound is every exchange posted by the end, plus the fixture's own.
        EXPECT_LE(countRecords<Exchange>(), (nat4)(postingFixtureExchangeCount + posted));
    });
    EXPECT_TRUE(platform.messages.isEmpty());
}

// The disk fills while the database is copied, or while the archive is written: the
// slot's old archive stays as it was, no temporary file is left, and the failure is
// shown and logged with what failed. The day stays unclaimed: with room again, the
// next try that day makes its archive.
TEST_F(BackupWindow, AFailedWriteKeepsTheOldArchiveAndSaysSo) {
    struct Case {
        const char* what;
        int64_t spaceAfterCopy;   // bytes left once the database copy is written (< 0: less)
    } cases[] = {{"while copying the database", -1000}, {"while writing the archive", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase db;
        ServerPlatform platform;
        // With one slot, both days write the same file, so the failed second write must leave the
        // first day's archive.
        storeBackupSettings({.everyday = true, .totalBackup = 1, .path = ""});
        platform.setClock("2026-03-01 09:00:00");
        TBackupForm(nullptr).dailyBackup();
        std::string archive = db.folder() + "/KestoNet0.tbf";
        std::string old = readFile(archive);
        ASSERT_FALSE(old.empty());
        std::vector<std::string> before = namesIn(db.folder());

        FaultyFileSystem faulty;
        // Free space is the database size plus the case's margin. Being 1000 bytes short fails the
        // copy itself. Having 200 bytes to spare lets the copy through and fails the archive.
        faulty.spaceLeft = (int64_t)fs::file_size(db.file()) + c.spaceAfterCopy;
        InstalledFileSystem installed(&faulty);
        LogCapture log;
        platform.setClock("2026-03-02 09:00:00");
        TBackupForm(nullptr).dailyBackup();
        EXPECT_TRUE(readFile(archive) == old);
        EXPECT_EQ(namesIn(db.folder()), before);
        EXPECT_EQ(platform.messages, QStringList{"备份失败."});
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("备份失败. ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(strerror(ENOSPC)), std::string::npos) << lines[0];
        int4 today = localMidnight(ui::toStamp(platform.clock));
        // The stored date is still the first day's midnight, 86400 seconds before today, so the
        // day is still unclaimed.
        EXPECT_EQ(storedBackupRecord().lastBackupDate.stamp, today - 86400);

        // With unlimited space, a later try that same day writes the archive and claims the day; a
        // successful automatic backup adds no message, so only the earlier failure is listed.
        faulty.spaceLeft = INT64_MAX;
        platform.setClock("2026-03-02 10:00:00");
        TBackupForm(nullptr).dailyBackup();
        EXPECT_FALSE(readFile(archive) == old);
        expectDatabaseArchive(archive);
        EXPECT_EQ(storedBackupRecord().lastBackupDate.stamp, today);
        EXPECT_EQ(platform.messages, QStringList{"备份失败."});
    }
}

TEST_F(BackupWindow, AManualBackupAsksBeforeReplacingAndNeverTakesTheLiveDatabase) {
    TestDatabase db;
    ServerPlatform platform;
    std::string existing = db.folder() + "/old.tbf";
    // Choosing the live database fails and writes nothing. An existing file is replaced only after
    // a yes. A name without an extension is written with .tbf added.
    struct Case {
        const char* what;
        QString chosen;          // "" = the dialog was cancelled
        std::deque<bool> answers;
        QStringList questions;
        QStringList messages;
        std::string archive;     // what must be a whole backup afterwards ("" = none)
        bool oldKept;
    } cases[] = {
        {"cancelled", "", {}, {}, {}, "", true},
        {"the live database", QString::fromStdString(db.file()), {}, {}, {"备份失败."}, "", true},
        {"an existing archive, not replaced", QString::fromStdString(existing), {false},
         {QString::fromStdString(existing) + "已存在, 取代它吗?"}, {}, "", true},
        {"an existing archive, replaced", QString::fromStdString(existing), {true},
         {QString::fromStdString(existing) + "已存在, 取代它吗?"}, {"备份完成."}, existing, false},
        {"a name without extension", QString::fromStdString(db.folder() + "/monday"), {}, {}, {"备份完成."},
         db.folder() + "/monday.tbf", true},
    };
    // Each case rewrites old.tbf first and scripts the file dialog and the yes/no answers before
    // backupClick. The live database's bytes must never change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(existing, std::ios::binary) << "an older archive";
        TBackupForm form;
        std::string database = readFile(db.file());
        platform.messages.clear();
        platform.questions.clear();
        platform.answers = c.answers;
        // With no file chosen, platform.files stays as it is; an empty chosen value marks a
        // cancelled dialog in the table.
        if (!c.chosen.isEmpty()) platform.files = {c.chosen};
        form.backupClick();
        EXPECT_EQ(platform.questions, c.questions);
        EXPECT_EQ(platform.messages, c.messages);
        EXPECT_EQ(readFile(existing) == "an older archive", c.oldKept);
        EXPECT_TRUE(readFile(db.file()) == database);
        if (!c.archive.empty()) expectDatabaseArchive(c.archive);
    }
}

// A volume that is too small for the archive: the window asks for the next one, and the
// restore asks for it again, reads both and ends the process.
TEST_F(BackupWindow, AManualBackupOnTwoVolumesRestoresTheDatabase) {
    TestServer server;
    ServerPlatform platform;
    addMessage("kept");
    TBackupForm form;
    int stops = 0;
    int exitCode = -1;
    // Swapping in these two callbacks lets the test count the stops and record the exit code, so
    // the test process does not end.
    form.stopServing = [&] {
        stops++;
        server.stop();
    };
    form.endProcess = [&](int code) { exitCode = code; };
    // A first backup with no limit on space gives the whole archive's size, which sets the volume
    // size below.
    platform.files = {QString::fromStdString(server.folder() + "/whole.tbf")};
    form.backupClick();
    int64_t whole = (int64_t)fs::file_size(server.folder() + "/whole.tbf");

    FaultyFileSystem faulty;
    // Free space covers only part of the archive, so the window has to ask for a second volume.
    faulty.freeBytes = 1024 + 16484 + whole * 6 / 10;
    InstalledFileSystem installed(&faulty);
    // Checks the prompt for disk 2 and its button texts, then answers it with F10.
    auto answerDisk2 = [](QWidget& dialog) {
        auto& box = dynamic_cast<ui::TYesNoForm&>(dialog);
        EXPECT_EQ(box.msg->text(), "请输入磁碟片#2");
        EXPECT_EQ(box.YesButton->text(), "确定");
        EXPECT_EQ(box.NoButton->text(), "取消");
        pressKey(dialog, Qt::Key_F10);
    };
    {
        ModalScript script;
        script.then(answerDisk2);
        platform.files = {QString::fromStdString(server.folder() + "/split")};
        form.backupClick();
    }
    // The first volume keeps the .tbf name, and the second is split.002 beside it.
    EXPECT_EQ(archivesIn(server.folder()), (std::vector<std::string>{"split.tbf", "whole.tbf"}));
    EXPECT_TRUE(fs::exists(server.folder() + "/split.002"));
    EXPECT_EQ(platform.messages, (QStringList{"备份完成.", "备份完成."}));

    // Stored after the backup, so it must be gone once the database is restored from split.tbf.
    addMessage("after");
    platform.messages.clear();
    platform.files = {QString::fromStdString(server.folder() + "/split.tbf")};
    {
        ModalScript script;
        script.then(answerDisk2).then(answerDisk2);   // the dry run, then the restore
        form.restoreClick();
    }
    EXPECT_EQ(platform.questions.last(), "修复会取代现有的资料库, 确定吗?");
    EXPECT_EQ(platform.dialogDirs.last(), QString::fromStdString(server.folder()));
    EXPECT_EQ(platform.messages, QStringList{"修复完成. 请从新执行程式."});
    EXPECT_EQ(exitCode, 0);
    // The restore stops serving once and reports exit code 0. It also leaves the database closed
    // and the port refusing clients.
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(appDatabase.isOpen());
    EXPECT_FALSE(TestClient(server.port()).connected());
    // The old database lies beside the restored one; the archives are all still there.
    std::vector<std::string> names = namesIn(server.folder());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("KestoNet.tiv.before-restore-", 0) == 0; }),
              1);
    EXPECT_TRUE(fs::exists(server.folder() + "/split.002"));
    ASSERT_TRUE(appDatabase.open(serverDatabaseName, server.file().c_str()));
    EXPECT_EQ(countMessages("kept"), 1);
    EXPECT_EQ(countMessages("after"), 0);
}

// A restore that cannot be trusted replaces nothing: the database file stays as it was
// and no archive is touched. Once the operator has said yes, the process ends as the
// message says; the serving stops only when the archive itself read whole.
TEST_F(BackupWindow, ARestoreOfAnUntrustworthyArchiveKeepsTheDatabase) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& folder)> archive;
        bool answer;
        QStringList messages;
        int exitCode;
        int stops;
    };
    auto backupOf = [](const std::vector<TBackupSource>& files, const std::string& archive) {
        TBackupFile writer;
        EXPECT_TRUE(writer.Backup(files, archive)) << writer.ErrorMessage();
        return archive;
    };
    const QString failed = "修复失败. 请从新执行程式.";
    // Only a missing archive and a no from the operator leave endProcess uncalled (-1); every
    // other case ends with code 0. The two cases whose archive reads whole also stop serving.
    Case cases[] = {
        {"a missing archive", [](const std::string& f) { return f + "/none.tbf"; }, true, {"档案不存在."}, -1, 0},
        {"the operator says no",
         [&](const std::string& f) { return backupOf({{f + "/KestoNet.tiv", "", std::nullopt}}, f + "/a.tbf"); },
         false, {}, -1, 0},
        {"not an archive",
         [](const std::string& f) {
             std::ofstream(f + "/junk.tbf", std::ios::binary) << "not an archive at all";
             return f + "/junk.tbf";
         },
         true, {failed}, 0, 0},
        {"no database in it",
         [&](const std::string& f) {
             std::ofstream(f + "/notes.txt") << "notes";
             return backupOf({{f + "/notes.txt", "", std::nullopt}}, f + "/notes.tbf");
         },
         true, {failed}, 0, 0},
        {"two databases in it",
         [&](const std::string& f) {
             // The two stored names differ in folder and letter case, and the restore must still
             // refuse this archive.
             return backupOf({{f + "/KestoNet.tiv", "C:\\a\\KestoNet.tiv", std::nullopt},
                              {f + "/KestoNet.tiv", "C:\\b\\KESTONET.TIV", std::nullopt}},
                             f + "/two.tbf");
         },
         true, {failed}, 0, 0},
        {"an archive where the restore would write",
         [&](const std::string& f) {
             // This archive reads whole, so serving stops, but the restore must not write over the
             // archive itself.
             return backupOf({{f + "/KestoNet.tiv", "", std::nullopt}}, f + "/.KestoNet.tiv.restored");
         },
         true, {failed}, 0, 1},
        {"a database that fails the engine's check",
         [&](const std::string& f) {
             std::string bytes = readFile(f + "/KestoNet.tiv");
             // Keeps only the first third of the database bytes, so the member reads whole but
             // fails the engine's check.
             std::ofstream(f + "/cut.bin", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
             return backupOf({{f + "/cut.bin", "D:\\kesto\\KestoNet.tiv", std::nullopt}}, f + "/cut.tbf");
         },
         true, {failed}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase db;
        ServerPlatform platform;
        // The archive is built in the fresh database's folder before the form opens, so the names
        // listed next include it.
        std::string archive = c.archive(db.folder());
        std::string archiveBytes = readFile(archive);
        std::vector<std::string> names = namesIn(db.folder());
        TBackupForm form;
        std::string database = readFile(db.file());
        struct stat before {};
        // Comparing inodes shows the database file was never swapped for another one, even where
        // its bytes change.
        stat(db.file().c_str(), &before);
        int stops = 0;
        int exitCode = -1;
        form.stopServing = [&] { stops++; };
        form.endProcess = [&](int code) { exitCode = code; };
        platform.files = {QString::fromStdString(archive)};
        platform.answers = {c.answer};
        form.restoreClick();
        EXPECT_EQ(platform.messages, c.messages);
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(stops, c.stops);
        // The same file, closed cleanly when the restore got as far as closing it.
        struct stat after {};
        stat(db.file().c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino);
        // The bytes must match only when serving never stopped; after a stop the file may differ,
        // but it must still pass the check.
        EXPECT_EQ(readFile(db.file()) == database, c.stops == 0);
        EXPECT_EQ(checkDatabaseFile(db.file()), std::vector<std::string>{});
        EXPECT_EQ(namesIn(db.folder()), names);
        EXPECT_TRUE(readFile(archive) == archiveBytes);
    }
}

TEST_F(BackupWindow, TheWindowKeepsItsSettingsInTheBackupRecord) {
    TestDatabase db;
    ServerPlatform platform;
    {
        TBackupForm form;
        // Opening the window creates the record with no backup date (-1), daily backups on, exit
        // backups off, and slot 0 of 7.
        BackupRecord created = storedBackupRecord();
        EXPECT_EQ(created.lastBackupDate.stamp, -1);
        EXPECT_FALSE(created.everytime);
        EXPECT_TRUE(created.everyday);
        EXPECT_EQ(created.lastBackup, 0);
        EXPECT_EQ(created.totalBackup, 7);
        EXPECT_EQ(form.windowTitle(), "备份");
        EXPECT_EQ(form.restore->text(), "执行修复 ");
        EXPECT_TRUE(form.remainEdit->isReadOnly());
        form.everytime->setChecked(true);
        form.everyday->setChecked(false);
        form.totalBackup->setValue(3);
        // The path is given with spaces around it, and the record stores it trimmed, in GBK.
        form.path->setText("  " + QString::fromStdString(db.folder()) + "/备份  ");
        form.FormClose();
    }
    inTransaction([&] {
        dbCursor<BackupRecord> records;
        ASSERT_EQ(records.select(), 1u);
        EXPECT_TRUE(records->everytime);
        EXPECT_FALSE(records->everyday);
        EXPECT_EQ(records->totalBackup, 3);
        EXPECT_EQ(std::string(records->path), toGbk(db.folder() + "/备份"));
    });
    // Slot counts outside 1..100 come back within them, whether stored by an older
    // program or asked for.
    for (auto [stored, shown] : {std::pair{0, 1}, {-5, 1}, {100, 100}, {127, 100}}) {
        // Writes the raw count as int1: 127 comes back as 100, and -5 as 1.
        changeRecord([stored = stored](BackupRecord& r) { r.totalBackup = (int1)stored; });
        TBackupForm form;
        EXPECT_EQ(form.totalBackup->value(), shown) << stored;
        EXPECT_EQ(form.path->text(), QString::fromStdString(db.folder()) + "/备份");
    }
    // A count of 500 asked for through storeBackupSettings is capped at maxTotalBackup.
    storeBackupSettings({.totalBackup = 500, .path = ""});
    EXPECT_EQ(storedBackupRecord().totalBackup, maxTotalBackup);
}

// A member is dated as the file it holds: the database file's own time of change, not
// the moment the backup read it.
TEST_F(BackupWindow, TheDatabaseMemberCarriesTheDatabaseFilesDate) {
    TestDatabase db;
    const time_t changed = 1772326830;  // 2026-03-01 09:00:30 in Hong Kong
    // Sets both the access time and the change time to that moment before the backup.
    struct utimbuf times = {changed, changed};
    ASSERT_EQ(utime(db.file().c_str(), &times), 0);
    TBackupFile file;
    std::string error;
    std::string archive = db.folder() + "/dated.tbf";
    ASSERT_TRUE(backupDatabase(file, archive, error)) << error;
    TBackupListing listing;
    ASSERT_TRUE(file.Verify(archive, listing)) << file.ErrorMessage();
    ASSERT_EQ(listing.members.size(), 1u);
    EXPECT_EQ(listing.members[0].name, databaseFilePath());
    // (2026 - 1980) << 9 | 3 << 5 | 1, then 9 << 11 | 0 << 5 | 30 / 2
    EXPECT_EQ(uint32_t(listing.members[0].fileDate), 0x5C61480Fu);
}

}  // namespace
