// The two file downloads, raw on the socket and not framed: int32 size n, then the
// file's name with its NUL and its n bytes; a file that cannot be opened is the size 0
// alone. Nothing is left in the outgoing payload, so the loop sends no reply after it,
// and the connection serves the next request as usual.
#include "server/handlers/handlers.h"

#include "records/server_tables.h"
#include "server/files.h"

#include <memory>
#include <string>

namespace {

constexpr const char* clientProgramName = "KestoClient.exe";
constexpr size_t downloadBlockSize = 8192;

void sendInt32(WWWconnection& c, int4 value) {
    c.writeBlock(&value, 4);
}

std::string clientProgramPath() { return joinPath(appDatabase.startDirectory(), clientProgramName); }

// Sends the file that lies at `path` under the name given, straight to the socket. A
// file that cannot deliver what its size promised ends the connection through the
// exception path, recorded as a failed request, instead of leaving the stream out of
// step; a client that stops taking the bytes only ends the connection (a framing
// failure).
void sendFile(WWWconnection& c, const std::string& path, const std::string& name) {
    FileDownload download(path, name);
    char block[downloadBlockSize];
    for (size_t got; (got = download.next(block, sizeof block)) > 0;) {
        c.writeBlock(block, (int4)got);
    }
}

// Where the newest automatic backup archive lies and its name, read under the lock;
// false when no backup settings exist.
bool findNewestBackup(std::string& path, std::string& name) {
    RequestTransaction transaction;
    dbCursor<BackupRecord> settings;
    if (settings.select() == 0) {
        return false;
    }
    int slot = newestBackupSlot(*settings.get());
    if (slot < 0) {
        return false;
    }
    name = backupArchiveName(slot);
    path = backupArchivePath(*settings.get(), slot);
    return true;
}

}  // namespace

// Takes no lock: the program file is no part of the database. A stranger's download
// is sent by the lobby (clientProgramDownload); this serves a client that logged in.
bool serveClientProgram(WWWconnection& c) {
    sendFile(c, clientProgramPath(), clientProgramName);
    return true;
}

std::unique_ptr<FileDownload> clientProgramDownload() {
    return std::make_unique<FileDownload>(clientProgramPath(), clientProgramName);
}

// The archive holds every password: only those who manage employees take it; anyone
// else gets the answer of a server without an archive. The sender and the settings are
// read under the lock, which is given back before the archive moves. A server that has
// no backup settings yet has no archive either. An automatic backup under way is waited
// for before the settings are read, so that its archive is the one sent.
bool serveBackupFile(WWWconnection& c) {
    std::string path, name;
    {
        RequestTransaction transaction;
        if (!loadRequester(c)) {
            return false;
        }
    }
    if (!currentRequester().holds(rightEmployee)) {
        sendInt32(c, 0);
        return true;
    }
    waitForAutomaticArchive();
    if (!findNewestBackup(path, name)) {
        sendInt32(c, 0);
        return true;
    }
    sendFile(c, path, name);
    return true;
}
