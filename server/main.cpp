// KestoServer: opens the business database in the current directory and serves it.
// Until the server window exists it runs without one and logs to the error stream.
#include "engine/socket.h"
#include "records/appdb.h"
#include "records/registration.h"
#include "server/log.h"
#include "server/startup.h"

int main() {
    ignoreBrokenPipe();
    auto tables = registerTables(KestoProgram::server);
    if (!openProgramDatabase(appDatabase, serverDatabaseName)) {
        serverLog("资料库开启错误.");
        return 1;
    }
    if (appDatabase.getUserCount() >= 2) {
        appDatabase.close();
        serverLog("资料库不能同时开启.");
        return 1;
    }
    appDatabase.commit();
    StartUpSettings startUp = startUpSettings();
    if (!startUp.startServing) {
        appDatabase.close();
        return 0;
    }
    dbThread listeningThread;
    startServing(listeningThread, startUp.settings.port, startUp.settings.maxClient);
    // The thread ends only when the port cannot be listened on or accepting failed
    // for good: without a window there is nothing left to do then.
    listeningThread.join();
    appDatabase.close();
    return 1;
}
