/*
 * Carries out the backup and restore work declared in backup_jobs.h, with every file step going
 * through BackupFileSystem. The automatic-backup settings live in the first BackupRecord. Loading,
 * storing, the due check and the claim each open their own transaction, and each inserts a record
 * with default values when none exists, so callers never meet an empty table. A backup copies the
 * database file under a shared lock (or the caller's lock, when it already holds one) into a
 * temporary file, hands that copy to TBackupFile under the live file's name and date, and then
 * removes it. A restore has findDatabaseMember verify the archive and locate the one database
 * member; restoreDatabaseFile then extracts it beside the database, checks it, and swaps it in
 * with two renames.
 */
#include "server/window/backup_jobs.h"

#include "engine/check.h"
#include "engine/cursor.h"
#include "engine/thread_locks.h"
#include "records/appdb.h"
#include "records/format.h"
#include "records/gbk.h"
#include "records/tables.h"
#include "server/backup/archive_format.h"
#include "server/backup/file_system.h"
#include "server/files.h"
#include "server/window/daily.h"
#include "server/transaction.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The copy moves 1 << 20 = 1048576 bytes per read and write, through one buffer allocated once per
// copy.
constexpr size_t copyBlockSize = 1 << 20;

std::string errorText(int err) {
    return std::strerror(err);
}

// Keeps what follows the last slash or backslash, so "data/shop.tiv" gives "shop.tiv"; a path with
// neither comes back whole.
std::string bareName(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Compares byte by byte, ignoring the case of letters; the cast to unsigned char keeps the
// argument of tolower in its defined range for bytes above 127.
bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

// Inserts, in the caller's transaction, a record carrying the member defaults of BackupSettings
// and an empty path; the defaults 0 and 7 fit the int1 columns.
void insertNewBackupRecord() {
    BackupSettings defaults;
    BackupRecord record;
    record.lastBackupDate.stamp = defaults.lastBackupDate;
    record.everytime = defaults.everytime;
    record.everyday = defaults.everyday;
    record.lastBackup = (int1)defaults.lastBackup;
    record.totalBackup = (int1)defaults.totalBackup;
    record.path = "";
    appDatabase.insert(record);
}

// The database file copied whole, inside the caller's transaction, into a new private
// file; its path, or "" with the error. The archive dates the copy as the database file
// is dated (the copy's own date is the moment of the backup), read at the same moment.
std::string copyDatabaseFile(const std::string& database, int32_t& fileDate, std::string& error) {
    BackupFileSystem* fs = BackupFileSystem::current();
    int in = -1;
    // An open failure returns before any temporary file exists, so nothing needs removing.
    if (int err = fs->openRead(database, &in)) {
        error = database + ": " + errorText(err);
        return "";
    }
    BackupFileSystem::FileInfo info;
    fs->info(database, &info);
    // The archive keeps the date in the packed FAT date and time form that archive::fatDateTime
    // gives.
    fileDate = archive::fatDateTime(info.modified);
    std::string copy;
    int out = -1;
    // The temporary goes in the database's own folder, named from a prefix of a dot, the bare name
    // and ".copy-"; createTemp puts the created path in copy.
    int err = fs->createTemp(joinPath(folderOf(database), "." + bareName(database) + ".copy-"), &copy, &out);
    if (err == 0) {
        std::vector<char> block(copyBlockSize);
        for (;;) {
            size_t got = 0;
            // The loop ends at the first read error, at end of file (got == 0), or at the first
            // write error; err stays 0 only at end of file.
            if ((err = fs->read(in, block.data(), block.size(), &got)) != 0 || got == 0 ||
                (err = fs->write(out, block.data(), got)) != 0) {
                break;
            }
        }
        // out is closed even after a failed copy, and a close error counts only when the copy
        // itself succeeded, so a failure that first shows at close still fails the copy.
        int closed = fs->close(out);
        err = err != 0 ? err : closed;
    }
    fs->close(in);
    if (err != 0) {
        error = "copy of " + database + ": " + errorText(err);
        // copy is empty when createTemp failed, so only a file that was actually made is removed.
        if (!copy.empty()) {
            fs->remove(copy);
        }
        return "";
    }
    return copy;
}

// A failed run that left no message in TBackupFile is reported as "stopped".
std::string runError(const TBackupFile& file) {
    return file.ErrorMessage().empty() ? std::string("stopped") : file.ErrorMessage();
}

// "yyyyMMdd-HHmmss" of the local time, for names that say when they were made.
std::string timeStampText(int4 stamp) {
    LocalDateTime t = stampToDateTime(stamp);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// A name beside the database for the old file that no earlier restore has taken.
std::string keptFileName(const std::string& databaseFile, int4 now) {
    std::string base = databaseFile + ".before-restore-" + timeStampText(now);
    BackupFileSystem* fs = BackupFileSystem::current();
    std::string name = base;
    BackupFileSystem::FileInfo info;
    for (int n = 2; fs->info(name, &info) == 0 && info.exists; n++) {
        name = base + "-" + std::to_string(n);
    }
    return name;
}

}  // namespace

// For example, 0 becomes 1 and 250 becomes 100.
int clampTotalBackup(int slots) {
    return std::clamp(slots, minTotalBackup, maxTotalBackup);
}

BackupSettings loadBackupSettings() {
    ScopedTransaction transaction;
    BackupSettings settings;
    dbCursor<BackupRecord> records;
    // With no record, the defaults of BackupSettings come back, and a record holding them is
    // inserted for later updates to find.
    if (records.select() > 0) {
        settings.lastBackupDate = records->lastBackupDate.stamp;
        settings.everytime = records->everytime;
        settings.everyday = records->everyday;
        settings.lastBackup = records->lastBackup;
        // A stored count outside 1..100 is clamped on the way in.
        settings.totalBackup = clampTotalBackup(records->totalBackup);
        // The path is stored as GBK and converted to UTF-8 here; a null column reads as empty.
        settings.path = fromGbk(records->path != nullptr ? records->path : "");
    } else {
        insertNewBackupRecord();
    }
    transaction.commit();
    return settings;
}

void storeBackupSettings(const BackupSettings& settings) {
    // Converted before the transaction opens, so a GbkError thrown here leaves the database
    // untouched.
    std::string path = toGbk(trimmedPath(settings.path));
    ScopedTransaction transaction;
    dbCursor<BackupRecord> records(dbCursorForUpdate);
    if (records.select() == 0) {
        insertNewBackupRecord();
        // Selects again so the cursor stands on the record just inserted.
        records.select();
    }
    // Only the fields the window edits are written; lastBackup and lastBackupDate keep their
    // stored values.
    records->everytime = settings.everytime;
    records->everyday = settings.everyday;
    records->totalBackup = (int1)clampTotalBackup(settings.totalBackup);
    records->path = path.c_str();
    records.update();
    transaction.commit();
}

std::optional<DueBackup> dueAutomaticBackup(AutomaticBackup kind, int4 now) {
    ScopedTransaction transaction;
    dbCursor<BackupRecord> records;
    if (records.select() == 0) {
        insertNewBackupRecord();
        records.select();
    }
    // The daily backup is due when it is switched on and the stored day differs from the local
    // midnight of now. With lastBackupDate at the midnight that began today, a tick later today
    // finds nothing due, while the first tick after the next midnight does. The backup on exit
    // depends only on its switch.
    bool due = kind == AutomaticBackup::daily
                   ? records->everyday && records->lastBackupDate.stamp != localMidnight(now)
                   : records->everytime;
    std::optional<DueBackup> backup;
    if (due) {
        // A negative stored slot is taken as slot 0.
        int slot = std::max<int>(records->lastBackup, 0);
        backup = DueBackup{slot, backupArchivePath(*records.get(), slot)};
    }
    transaction.commit();
    return backup;
}

void claimAutomaticBackup(AutomaticBackup kind, const DueBackup& due, int4 now) {
    ScopedTransaction transaction;
    dbCursor<BackupRecord> records(dbCursorForUpdate);
    if (records.select() == 0) {
        insertNewBackupRecord();
        records.select();
    }
    if (kind == AutomaticBackup::daily) {
        // Only the daily backup claims the day; a backup on exit moves the rotation on but leaves
        // the day due.
        records->lastBackupDate.stamp = localMidnight(now);
    }
    // Advances modulo the current slot count: with 7 slots, slot 6 goes to (6 + 1) % 7 = 0.
    // Because the modulus is read now, the next slot stays in range even if the count was lowered
    // after due was read.
    records->lastBackup = (int1)((due.slot + 1) % clampTotalBackup(records->totalBackup));
    records.update();
    transaction.commit();
}

std::string databaseFilePath() {
    return joinPath(appDatabase.startDirectory(), appDatabase.openedName() + ".tiv");
}

namespace {

// Both names lead to one existing file.
bool sameFile(const std::string& a, const std::string& b) {
    BackupFileSystem* fs = BackupFileSystem::current();
    BackupFileSystem::FileInfo first, second;
    // Files are compared by device and inode, so a hard link or another spelling of the path
    // matches. The result is false when either info call fails, or when the first path is missing
    // or is not a regular file.
    return fs->info(a, &first) == 0 && first.exists && first.regular && fs->info(b, &second) == 0 &&
           second.exists && first.device == second.device && first.inode == second.inode;
}

}  // namespace

bool isLiveDatabase(const std::string& path) {
    return sameFile(path, databaseFilePath());
}

bool backupDatabase(TBackupFile& file, const std::string& archive, std::string& error) {
    std::string database = databaseFilePath();
    // Checked before anything else, since writing the archive over the live file would destroy the
    // database.
    if (isLiveDatabase(archive)) {
        error = archive + ": the live database cannot take a backup";
        return false;
    }
    // A shared lock keeps every writer out while the file is copied; it waits only for
    // the writers queued before it, however busy the server is.
    std::string copy;
    int32_t fileDate = 0;
    // When the caller already holds the lock, the copy runs inside its transaction and leaves that
    // transaction open; otherwise a shared-lock transaction covers only the copy and is committed
    // before the compression starts.
    if (dbHoldsReadLock(appDatabase)) {
        copy = copyDatabaseFile(database, fileDate, error);
    } else {
        ScopedTransaction locked(dbDatabase::dbSharedLock);
        copy = copyDatabaseFile(database, fileDate, error);
        locked.commit();
    }
    if (copy.empty()) {
        return false;
    }
    // The member carries the live database's path and date, not the temporary's, so a restore
    // finds it by the database's name.
    bool ok = file.Backup(std::vector<TBackupSource>{{copy, database, fileDate}}, archive);
    // The copy is removed whether or not the archive was made.
    BackupFileSystem::current()->remove(copy);
    if (!ok) {
        error = archive + ": " + runError(file);
    }
    return ok;
}

// The folder is the folder of slot 0's archive path, or the start directory when there is no
// record or that folder is empty. For the name "shop", the result is "shop-clearing-" followed by
// the stamp and ".tbf".
std::string clearingArchivePath(int4 now) {
    std::string folder;
    dbCursor<BackupRecord> records;
    if (records.select() > 0) {
        folder = folderOf(backupArchivePath(*records.get(), 0));
    }
    if (folder.empty()) {
        folder = appDatabase.startDirectory();
    }
    return joinPath(folder, appDatabase.openedName() + "-clearing-" + timeStampText(now) + ".tbf");
}

bool findDatabaseMember(TBackupFile& file, const std::string& archive, size_t& member, std::string& error) {
    TBackupListing listing;
    // Verify reads every volume as a dry run and fills the listing; a failure here stops before
    // any member is examined.
    if (!file.Verify(archive, listing)) {
        error = archive + ": " + runError(file);
        return false;
    }
    std::string wanted = appDatabase.openedName() + ".tiv";
    int found = 0;
    // Matches on the bare name, ignoring folder and case, so "data/SHOP.TIV" matches "shop.tiv".
    // Every match is counted, so an archive with none or with several is refused.
    for (size_t i = 0; i < listing.members.size(); i++) {
        if (sameNameIgnoringCase(bareName(listing.members[i].name), wanted)) {
            member = i;
            found++;
        }
    }
    if (found != 1) {
        error = archive + ": " + std::to_string(found) + " copies of " + wanted + " in the archive";
        return false;
    }
    return true;
}

std::vector<std::string> checkDatabaseFile(const std::string& path) {
    return dbCheckFile(path);
}

bool restoreDatabaseFile(TBackupFile& file, const std::string& archive, size_t member,
                         const std::string& databaseFile, int4 now, std::string& keptFile,
                         std::string& error) {
    BackupFileSystem* fs = BackupFileSystem::current();
    // The extraction target is a hidden ".<name>.restored" beside the database, so both renames
    // below stay within one folder.
    std::string restored = joinPath(folderOf(databaseFile), "." + bareName(databaseFile) + ".restored");
    // Extracting onto the archive itself would overwrite it, so an archive at that very path is
    // refused.
    if (sameFile(archive, restored)) {
        error = archive + ": the archive lies where the database is restored to";
        return false;
    }
    if (!file.ExtractMember(archive, member, restored)) {
        error = archive + ": " + runError(file);
        return false;
    }
    // A member that fails the engine's check is removed before the live file is touched.
    std::vector<std::string> problems = checkDatabaseFile(restored);
    if (!problems.empty()) {
        fs->remove(restored);
        error = archive + ": the database in it fails the consistency check: " + problems.front();
        return false;
    }
    std::string kept = keptFileName(databaseFile, now);
    // The live file is moved aside first; if that fails, only the extracted file is removed.
    if (int err = fs->rename(databaseFile, kept)) {
        fs->remove(restored);
        error = databaseFile + ": " + errorText(err);
        return false;
    }
    if (int err = fs->rename(restored, databaseFile)) {
        // If the second rename fails, the kept file is moved back under the database's name and
        // the extracted file is dropped.
        fs->rename(kept, databaseFile);
        fs->remove(restored);
        error = databaseFile + ": " + errorText(err);
        return false;
    }
    keptFile = kept;
    return true;
}
