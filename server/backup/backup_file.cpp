/*
 * Keeps the run state that every TBackupFile operation shares. beginRun refuses a nested run and
 * resets the counters, fail keeps only the first error and stops the run, and endRun sends the
 * last progress report and then hands the error to OnError. progress and needDisk turn a handler's
 * refusal into a stopped run, and failRun chains begin, fail and end for an operation that fails
 * before it starts.
 */
#include "server/backup/backup_file.h"

#include "server/backup/archive_format.h"

#include <cmath>

const char* TBackupFile::ErrorText(int code) {
    static const char* const texts[] = {
        "Cannot read file",
        "Overwriting file failed",
        "Cannot read archive",
        "Cannot write to archive",
        "Invalid archive type",
        "Compression error",
        "Cannot create temporary file to save the file IDs",
    };
    // Any other code, 0 included, gives the empty text, so a message built from it begins with ":
    // ".
    return code >= 1 && code <= 7 ? texts[code - 1] : "";
}

std::string TBackupFile::NeedDiskPrompt(int diskId) {
    return "Please insert disk " + std::to_string(diskId) + " and click OK to continue.";
}

std::string TBackupFile::VolumeName(const std::string& archiveName, int volume) {
    return archive::volumeName(archiveName, volume);
}

int TBackupFile::CompressionRate() const {
    if (totalBytes <= 0) {
        return 0;
    }
    // 250 bytes written for 1000 source bytes gives 100 - 25 = 75; an output larger than its input
    // gives a negative rate.
    return 100 - int(std::lround(double(bytesWritten) / double(totalBytes) * 100.0));
}

bool TBackupFile::beginRun() {
    if (busy) {
        return false;       // an event handler started a second run inside the first
    }
    busy = true;
    running = true;
    errorCode = 0;
    errorMessage.clear();
    totalBytes = 0;
    bytesDone = 0;
    bytesWritten = 0;
    filesDone = 0;
    currentFile.clear();
    currentVolume = 1;
    return true;
}

void TBackupFile::endRun(bool reportEnd) {
    if (reportEnd && OnProgress) {
        bool ignored = true;
        OnProgress(currentFile, 100, ignored);
    }
    // The flags are cleared before OnError runs, so the handler may start a new run.
    busy = false;
    running = false;
    if (errorCode != 0 && OnError) {
        OnError(errorCode, errorMessage);
    }
}

void TBackupFile::fail(int code, const std::string& detail) {
    if (errorCode == 0) {
        errorCode = code;
        errorMessage = std::string(ErrorText(code)) + ": " + detail;
    }
    running = false;
}

bool TBackupFile::failRun(int code, const std::string& detail) {
    if (beginRun()) {
        fail(code, detail);
        endRun(true);
    }
    return false;
}

void TBackupFile::recode(int code) {
    if (errorCode != 0 && errorCode != code) {
        // Drops the old code's text and the ": " that fail put after it, leaving only the detail.
        std::string detail = errorMessage.substr(std::string(ErrorText(errorCode)).size() + 2);
        errorCode = code;
        errorMessage = std::string(ErrorText(code)) + ": " + detail;
    }
}

int TBackupFile::percentDone() const {
    if (totalBytes <= 0 || bytesDone <= 0) {
        return 0;
    }
    if (bytesDone >= totalBytes) {
        return 100;
    }
    // 333 of 1000 bytes rounds to 33; the checks above keep the result within 0 to 100.
    return int(std::lround(double(bytesDone) / double(totalBytes) * 100.0));
}

bool TBackupFile::progress(int percent) {
    if (OnProgress) {
        bool go = true;
        OnProgress(currentFile, percent, go);
        if (!go) {
            running = false;
        }
    }
    return running;
}

bool TBackupFile::needDisk(int volume) {
    bool go = true;
    if (OnNeedDisk) {
        OnNeedDisk(volume, go);
    }
    if (!go) {
        running = false;
    }
    return go;
}
