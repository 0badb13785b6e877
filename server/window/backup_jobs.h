// Backups and the restore of the business database, without widgets: the backup
// window (server/window/backup_form.h) drives them and shows what they return.
//
// What they guarantee:
//  1. A backup never archives a database that is half changed, and never holds the
//     clients up for the compression: the database file is copied under the lock (a
//     committed state that no request can change meanwhile) into a private copy (mode
//     0600) beside it, the lock is given back, and the copy is archived and removed.
//  2. An archive takes its place only once whole (TBackupFile writes every volume under
//     a temporary name, mode 0600, and renames it): a failed backup keeps the old
//     archive of its name. Nothing here deletes an archive.
//  3. A backup whose target is the live database file is refused.
//  4. A restore takes only an archive that reads whole (a dry run of every volume) and
//     holds exactly one copy of the database file. With the database closed by the
//     caller, that member is written to a temporary file beside the database, checked
//     with the engine's consistency check, and renamed into place; the old file is kept
//     beside it under another name.
//  5. Nothing here shows a dialog: the transactions are committed before these return,
//     and what failed comes back as text for the caller to show.
// Every file operation goes through BackupFileSystem, so that tests inject faults.
#pragma once

#include "engine/stdtp.h"
#include "server/backup/backup_file.h"

#include <optional>
#include <string>

// The settings of the automatic backups (the first BackupRecord).
struct BackupSettings {
    int4 lastBackupDate = -1;   // the local midnight of the day of the last daily backup
    bool everytime = false;     // back up whenever the server closes
    bool everyday = true;       // back up once a day
    int lastBackup = 0;         // the slot the next automatic backup writes
    int totalBackup = 7;        // slots kept
    std::string path;           // the folder of the automatic archives (UTF-8); "" = the database's
};

constexpr int minTotalBackup = 1;
constexpr int maxTotalBackup = 100;
int clampTotalBackup(int slots);

// The stored settings; a database without them gets a BackupRecord with the values of
// a new one first. In a transaction of its own, committed.
BackupSettings loadBackupSettings();
// Stores what the window edits: everytime, everyday, totalBackup (clamped) and the path
// (trimmed). A path that GBK cannot hold throws GbkError before anything is stored.
void storeBackupSettings(const BackupSettings& settings);

enum class AutomaticBackup { daily, onExit };
// An automatic backup that is due, and where its archive goes.
struct DueBackup {
    int slot = 0;
    std::string archive;
};
// The automatic backup due now, if any: the daily one once a day by the local date of
// `now`, the one on exit whenever it is switched on. Claims nothing: a backup that
// fails leaves the day unclaimed and the rotation where it was, so the next start and
// the next daily tick try it again, and the newest archive stays the newest whole one.
std::optional<DueBackup> dueAutomaticBackup(AutomaticBackup kind, int4 now);
// Once the archive of `due` is in place: the rotation moves on past its slot and, for
// the daily backup, the day of `now` counts as backed up. Committed.
void claimAutomaticBackup(AutomaticBackup kind, const DueBackup& due, int4 now);

// The database file (the database name with ".tiv" in its start directory).
std::string databaseFilePath();
// True when the path names the live database file (itself or another name of it).
bool isLiveDatabase(const std::string& path);

// Backs the database up into `archive` with `file` (whose volume size, events and
// settings the caller has set). False with what failed in `error`. Called with the
// exclusive lock held (by the clearing), it copies in that transaction and leaves it
// open; otherwise it takes the lock for the copy only.
bool backupDatabase(TBackupFile& file, const std::string& archive, std::string& error);
// The archive made before the trading data is cleared, one per clearing:
// "<database name>-clearing-<yyyyMMdd-HHmmss>.tbf" in the folder of the automatic
// backups. Reads the settings in the caller's transaction.
std::string clearingArchivePath(int4 now);

// The dry run of a restore: the archive reads whole and holds exactly one member that is
// the database file, whose number (as ExtractMember takes it) goes to `member`.
bool findDatabaseMember(TBackupFile& file, const std::string& archive, size_t& member, std::string& error);
// Restores the member over `databaseFile`, which no one may have open (the caller has
// stopped serving and closed the database). On success the old file lies beside it under
// the name in `keptFile`; on failure the database file is as it was.
bool restoreDatabaseFile(TBackupFile& file, const std::string& archive, size_t member,
                         const std::string& databaseFile, int4 now, std::string& keptFile,
                         std::string& error);
// The problems the engine's consistency check finds in a database file; empty when clean.
std::vector<std::string> checkDatabaseFile(const std::string& path);
