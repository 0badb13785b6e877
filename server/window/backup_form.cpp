/*
 * Drives the backup window and the automatic backups. Manual backups and restores go through the
 * form's BackupFile1 object, whose MaxSize, OnNeedDisk and volumeBase are set before each run:
 * volumes sized to the free space with disk prompts, one growing volume without prompts, or
 * reading. dailyBackup and exitBackup go through automaticBackup, which writes only when a backup
 * is due and the database still takes changes, and claims it only after a whole archive. The
 * auto-backup choices are loaded into the controls on construction and stored back in FormClose; a
 * restore always ends the process through endProcess.
 */
#include "server/window/backup_form.h"

#include "records/appdb.h"
#include "server/backup/file_system.h"
#include "server/files.h"
#include "server/log.h"
#include "server/window/backup_jobs.h"
#include "ui/dialogs.h"
#include "ui/guard.h"
#include "ui/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int buttonWidth = 97;
constexpr int buttonHeight = 33;

// Converts to the byte file names the backup code uses, in the system's file-name encoding;
// windowPath is the reverse.
std::string fileName(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString windowPath(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// False when the look-up fails as well as when the file is missing.
bool fileExists(const std::string& path) {
    BackupFileSystem::FileInfo info;
    return BackupFileSystem::current()->info(path, &info) == 0 && info.exists;
}

// _Exit skips destructors and atexit handlers, so the flush is the only point at which buffered
// stdio output is written out.
void endProcessAtOnce(int exitCode) {
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

}  // namespace

// Any result other than mrOk counts as a refusal and stops the run.
bool askForDisk(int diskId, QWidget* owner) {
    ui::TYesNoForm form(owner);
    form.msg->setText("请输入磁碟片#" + QString::number(diskId));
    form.YesAction->setCaption("确定");
    form.NoAction->setCaption("取消");
    return form.showModal() == ui::mrOk;
}

// endProcess is held in a member, and restoreClick ends through whatever it holds. The progress
// hook ignores the file name and the cancel flag and only moves the bar.
TBackupForm::TBackupForm(QWidget* owner) : ui::Form(owner), endProcess(endProcessAtOnce) {
    setObjectName("BackupForm");
    setWindowTitle("备份");
    QFont font = this->font();
    font.setFamily("细明体");
    setFont(font);
    setFixedSize(430, 300);
    setPosition(Position::ScreenCenter);
    buildControls();
    BackupFile1.OnProgress = [this](const std::string&, int percent, bool&) { BackupFile1Progress(percent); };
    loadSettings();
}

void TBackupForm::buildControls() {
    auto button = [this](const char* name, const char* caption, int left, int top, std::function<void()> click) {
        auto* b = new ui::Button(caption, this);
        b->setObjectName(name);
        b->setGeometry(left, top, buttonWidth, buttonHeight);
        b->onClick = std::move(click);
        return b;
    };
    backup = button("backup", "执行备份", 16, 16, [this] { backupClick(); });
    restore = button("restore", "执行修复 ", 121, 16, [this] { restoreClick(); });
    NoButton = button("NoButton", "关闭", 226, 16, [this] { setModalResult(ui::mrCancel); });
    helpButton = button("helpButton", "说明", 331, 16, [this] { helpButtonClick(); });
    helpButton->setFocusPolicy(Qt::ClickFocus);

    GroupBox4 = new QGroupBox("自动备份", this);
    GroupBox4->setObjectName("GroupBox4");
    GroupBox4->setGeometry(16, 64, 398, 170);
    everytime = new ui::CheckBox("每次离开", GroupBox4);
    everytime->setObjectName("everytime");
    everytime->setGeometry(16, 28, 150, 24);
    everyday = new ui::CheckBox("每日", GroupBox4);
    everyday->setObjectName("everyday");
    everyday->setGeometry(180, 28, 150, 24);
    auto* remainLabel = new QLabel("保留数目:", GroupBox4);
    remainLabel->setGeometry(16, 72, 90, 24);
    totalBackup = new QSpinBox(GroupBox4);
    totalBackup->setObjectName("totalBackup");
    totalBackup->setGeometry(110, 70, 80, 28);
    totalBackup->setRange(minTotalBackup, maxTotalBackup);
    // A default-constructed BackupSettings gives the first value; loadSettings then replaces it
    // with the stored count.
    totalBackup->setValue(BackupSettings().totalBackup);
    // Read-only text: the count changes through the arrows only.
    remainEdit = totalBackup->findChild<QLineEdit*>();
    remainEdit->setObjectName("remainEdit");
    remainEdit->setReadOnly(true);
    auto* pathLabel = new QLabel("备份位置:", GroupBox4);
    pathLabel->setGeometry(16, 118, 90, 24);
    path = new ui::Edit(GroupBox4);
    path->setObjectName("path");
    path->setGeometry(110, 116, 272, 28);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(0, 276, 430, 24);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->hide();
}

void TBackupForm::loadSettings() {
    BackupSettings settings = loadBackupSettings();
    everytime->setChecked(settings.everytime);
    everyday->setChecked(settings.everyday);
    totalBackup->setValue(settings.totalBackup);
    path->setText(QString::fromStdString(settings.path));
}

int4 TBackupForm::now() const {
    return ui::toStamp(ui::platform().now());
}

namespace {

// An automatic backup asks nobody: a database too large for one volume simply goes on
// into the next volume file beside it. Shows nothing.
bool writeAutomaticArchive(TBackupForm& form, const std::string& name, std::string& error) {
    form.BackupFile1.MaxSize = INT32_MAX;
    form.BackupFile1.OnNeedDisk = nullptr;
    form.volumeBase = name;
    return backupDatabase(form.BackupFile1, name, error);
}

void tellAutomaticBackupFailed(QWidget* owner, const std::string& error) {
    serverLog("备份失败. " + error);
    ui::messageBox("备份失败.", owner);
}

// The text of what a database that stopped taking changes says of its stop.
std::string changesStoppedText(int error) {
    return std::string("资料库已停止接受更改 (") + std::strerror(error) + ")";
}

// A database that stopped taking changes after a failed write or flush is not backed up:
// its file may hold what the disk does not. A download of the newest archive waits
// until the archive is in place and its slot claimed; a failure is told only after
// that, so that no message keeps it waiting.
void automaticBackup(TBackupForm& form, AutomaticBackup kind, int4 now) {
    std::string error;
    bool ok = true;
    {
        AutomaticArchiveWriting writing;
        try {
            if (std::optional<DueBackup> due = dueAutomaticBackup(kind, now)) {
                // A nonzero error number means the database refuses changes; no archive is written
                // and the due backup stays unclaimed.
                if (int stopped = appDatabase.changesStopped()) {
                    ok = false;
                    error = changesStoppedText(stopped);
                } else if ((ok = writeAutomaticArchive(form, due->archive, error))) {
                    claimAutomaticBackup(kind, *due, now);
                }
            }
        } catch (const dbException& e) {
            ok = false;
            int stopped = appDatabase.changesStopped();
            error = stopped != 0 ? changesStoppedText(stopped) : std::string(e.what());
        }
    }
    if (!ok) {
        tellAutomaticBackupFailed(&form, error);
    }
}

}  // namespace

void TBackupForm::dailyBackup() { automaticBackup(*this, AutomaticBackup::daily, now()); }

void TBackupForm::exitBackup() { automaticBackup(*this, AutomaticBackup::onExit, now()); }

// Writes like an automatic backup, as one volume without prompts, but to a name the caller gives,
// with no due check or claim.
bool TBackupForm::backupToFile(const std::string& name) {
    std::string error;
    bool ok = writeAutomaticArchive(*this, name, error);
    if (!ok) {
        tellAutomaticBackupFailed(this, error);
    }
    return ok;
}

// The chosen archive replaces an existing one only once it is whole, so the old one is
// not deleted first.
void TBackupForm::backupClick() {
    QString chosen = ui::platform().saveFileName(
        this, saveDialogTitle, windowPath(joinPath(appDatabase.startDirectory(), appDatabase.openedName())),
        saveDialogFilter);
    if (chosen.isEmpty()) return;
    // A name without a suffix gets one, e.g. "monday" becomes "monday.tbf".
    if (QFileInfo(chosen).suffix().isEmpty()) chosen += ".tbf";
    std::string archive = fileName(chosen);
    // Refused before any overwrite prompt when the chosen file is the open database itself.
    if (isLiveDatabase(archive)) {
        serverLog("备份失败. " + archive + ": the live database cannot take a backup");
        ui::messageBox("备份失败.", this);
        return;
    }
    if (fileExists(archive) && !ui::yesNoBox(chosen + "已存在, 取代它吗?", this)) return;
    std::string error;
    bool ok;
    {
        ui::WaitCursor wait;
        // The first volume's size is the target folder's free space less 1024 bytes;
        // BackupFile1NeedDisk measures it again for each new disk.
        BackupFile1.MaxSize = volumeSizeFor(folderOf(archive));
        BackupFile1.OnNeedDisk = [this](int diskId, bool& go) { BackupFile1NeedDisk(diskId, go); };
        showProgress(true);
        volumeBase = archive;
        ok = backupDatabase(BackupFile1, archive, error);
        showProgress(false);
    }
    if (!ok) serverLog("备份失败. " + error);
    ui::messageBox(ok ? "备份完成." : "备份失败.", this);
}

void TBackupForm::BackupFile1NeedDisk(int diskId, bool& Continue) {
    // Goes on only if the operator confirms and the next volume's name is not the live database;
    // the size is then measured on the new disk.
    Continue = askForDisk(diskId, this) && !isLiveDatabase(TBackupFile::VolumeName(volumeBase, diskId));
    if (Continue) BackupFile1.MaxSize = volumeSizeFor(folderOf(volumeBase));
}

void TBackupForm::restoreNeedDisk(int diskId, bool& Continue) {
    Continue = askForDisk(diskId, this);
}

void TBackupForm::BackupFile1Progress(int percent) {
    ProgressBar1->setValue(percent);
    // Painted at once: the run holds the window's thread, and input must not be taken
    // in the middle of it.
    if (ProgressBar1->isVisible()) ProgressBar1->repaint();
}

// The archive is read whole before anything stops; then serving stops, the database
// closes and is replaced, and the process ends whatever the outcome, as the message
// tells the operator.
void TBackupForm::restoreClick() {
    QString folder = ui::trimBlanks(path->text());
    if (folder.isEmpty()) folder = windowPath(appDatabase.startDirectory());
    QString chosen = ui::platform().openFileName(this, QString(), folder, openDialogFilter);
    if (chosen.isEmpty()) return;
    std::string archive = fileName(chosen);
    if (!fileExists(archive)) {
        ui::messageBox("档案不存在.", this);
        return;
    }
    if (!ui::yesNoBox("修复会取代现有的资料库, 确定吗?", this)) return;
    std::string error;
    std::string kept;
    bool ok;
    {
        ui::WaitCursor wait;
        BackupFile1.MaxSize = 0;
        // Reading needs only the prompt: no volume written here can land on the live database.
        BackupFile1.OnNeedDisk = [this](int diskId, bool& go) { restoreNeedDisk(diskId, go); };
        showProgress(true);
        volumeBase = archive;
        size_t member = 0;
        // Locating the database member first means an unreadable archive fails here, while serving
        // and the open database are still untouched.
        ok = findDatabaseMember(BackupFile1, archive, member, error);
        if (ok) {
            std::string database = databaseFilePath();
            // stopServing is called only when one was set.
            if (stopServing) stopServing();
            appDatabase.close();
            ok = restoreDatabaseFile(BackupFile1, archive, member, database, now(), kept, error);
        }
        showProgress(false);
    }
    // kept names where the previous database was put, so the log tells the operator where to find
    // it.
    serverLog(ok ? "修复完成. " + archive + ", 原有资料库: " + kept : "修复失败. " + error);
    ui::messageBox(ok ? "修复完成. 请从新执行程式." : "修复失败. 请从新执行程式.", this);
    // Reached on success and failure alike; on a failure after the close, the process still ends
    // rather than running without its database.
    endProcess(0);
}

void TBackupForm::helpButtonClick() {
    QString folder = windowPath(appDatabase.startDirectory());
    // All three pages are opened in turn, each under the start folder.
    for (const char* page : {"\\help\\BackupForm.htm", "\\help\\install.htm", "\\server_help\\backup.htm"}) {
        ui::openHelpPage(ui::pathUnder(folder, page));
    }
}

void TBackupForm::FormClose() {
    BackupSettings settings;
    settings.everytime = everytime->isChecked();
    settings.everyday = everyday->isChecked();
    settings.totalBackup = totalBackup->value();
    settings.path = ui::trimBlanks(path->text()).toStdString();
    storeBackupSettings(settings);
}

void TBackupForm::showProgress(bool on) {
    ProgressBar1->setValue(0);
    ProgressBar1->setVisible(on);
}

// Free space less 1024 bytes, at least 1 and at most INT32_MAX; a failed query gives INT32_MAX.
// E.g. 5000 bytes free gives 3976 and 500 bytes free gives 1.
int32_t TBackupForm::volumeSizeFor(const std::string& folder) {
    int64_t space = 0;
    if (BackupFileSystem::current()->freeSpace(folder, &space) != 0) {
        return INT32_MAX;
    }
    return (int32_t)std::clamp<int64_t>(space - 1024, 1, INT32_MAX);
}
