// The backup window: the operator's manual backups onto volumes, the restore, and the
// settings of the automatic backups. The same class, made and never shown, runs the
// daily backup and the backup on exit. The work itself is server/window/backup_jobs.h;
// this window asks, shows and never holds the database lock while a dialog is up.
#pragma once

#include "engine/stdtp.h"
#include "server/backup/backup_file.h"
#include "ui/actions.h"
#include "ui/controls.h"
#include "ui/form.h"

#include <QString>

#include <functional>
#include <string>

class QGroupBox;
class QProgressBar;
class QSpinBox;

class TBackupForm : public ui::Form {
    Q_OBJECT
  public:
    explicit TBackupForm(QWidget* owner = nullptr);

    ui::Button* backup;
    ui::Button* restore;
    ui::Button* NoButton;
    ui::Button* helpButton;
    QProgressBar* ProgressBar1;
    QGroupBox* GroupBox4;
    ui::CheckBox* everytime;
    ui::CheckBox* everyday;
    QLineEdit* remainEdit;       // the read-only text of the up-down control
    QSpinBox* totalBackup;
    ui::Edit* path;
    TBackupFile BackupFile1;

    // The save and open dialogs' texts.
    static constexpr const char* saveDialogTitle = "请输入备份档案";
    static constexpr const char* saveDialogFilter = "沃岚备份档案 (*.tbf)";
    static constexpr const char* openDialogFilter = "Tivra Backup File (*.tbf)";

    // The archive being written or read; its further volumes lie in its folder.
    std::string volumeBase;

    // Stops serving (and every timer that would use the database) before a restore
    // closes the database; set by the server window.
    std::function<void()> stopServing;
    // Ends the process after a restore; tests put their own in place.
    std::function<void(int exitCode)> endProcess;

    void dailyBackup();
    void exitBackup();
    // One automatic backup into the archive `name`.
    bool backupToFile(const std::string& name);

    void backupClick();
    void restoreClick();
    void BackupFile1NeedDisk(int diskId, bool& Continue);
    void BackupFile1Progress(int percent);
    void helpButtonClick();
    void FormClose();

  protected:
    void formClose() override { FormClose(); }

  private:
    void buildControls();
    void loadSettings();
    // Asks for volume n of a restore; no file is touched.
    void restoreNeedDisk(int diskId, bool& Continue);
    void showProgress(bool on);
    // The volume size for an archive or volume written in `folder`: its free space less
    // 1024 bytes, at most 2147483647, at least 1.
    static int32_t volumeSizeFor(const std::string& folder);
    int4 now() const;
};

// The question for the next volume, "请输入磁碟片#<n>" with "确定" (yes) and "取消" (no).
bool askForDisk(int diskId, QWidget* owner);
