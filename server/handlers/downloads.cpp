// The two file downloads, raw on the socket: int32 size, then the name and the bytes.
// Until the downloads are built, both answer as for a file that cannot be opened: the
// size 0 alone, and the connection stays usable.
#include "server/handlers/handlers.h"

namespace {

bool sendNoFile(WWWconnection& c) {
    const char zero[4] = {0, 0, 0, 0};
    c.writeBlock(zero, 4);
    return true;
}

}  // namespace

bool serveClientProgram(WWWconnection& c) {
    return sendNoFile(c);
}

bool serveBackupFile(WWWconnection& c) {
    return sendNoFile(c);
}
