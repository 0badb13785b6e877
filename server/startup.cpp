#include "server/startup.h"

#include "engine/cursor.h"
#include "engine/query.h"
#include "records/appdb.h"
#include "records/tables.h"
#include "server/handlers/handlers.h"
#include "server/log.h"
#include "server/serving.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

std::atomic<int4> listMaxCount{defaultListMaxCount};

namespace {

void insertAdministrator() {
    Employee admin;
    admin.id = adminId;
    admin.name = adminName;
    admin.password = defaultAdminPassword;
    admin.permission = allRights;
    admin.hdsn = 0;
    storeWithOid(admin);
}

std::string clientLimitLine(int4 maxClient) {
    return "最多支援 " + std::to_string(maxClient) + " 个客户端同一时间连线.";
}

}  // namespace

std::optional<ServerSettings> readServerSettings() {
    dbCursor<ServerSetup> setups;
    if (setups.select() == 0) {
        return std::nullopt;
    }
    return ServerSettings{setups->port, setups->autoStart, setups->maxCount, setups->maxClient};
}

void createServerDefaults(const ServerSettings& settings) {
    if (!isStoredWithId<Employee>(adminId)) {
        insertAdministrator();
    }
    ServerSetup setup;
    setup.port = settings.port;
    setup.autoStart = settings.autoStart;
    setup.maxCount = settings.maxCount;
    setup.maxClient = settings.maxClient;
    appDatabase.insert(setup);
}

StartUpSettings startUpSettings() {
    StartUpSettings out;
    appDatabase.lock();
    std::optional<ServerSettings> stored = readServerSettings();
    if (stored) {
        out.settings = *stored;
        listMaxCount = stored->maxCount;
        serverLog(clientLimitLine(stored->maxClient));
        out.startServing = stored->autoStart;
        if (!stored->autoStart) {
            serverLog("你现在可以按 [伺服器设定] 钮设定和开始伺服器.");
        }
    } else {
        createServerDefaults(out.settings);
        serverLog(clientLimitLine(out.settings.maxClient));
        serverLog("你可以按 [伺服器设定] 钮设定伺服器.");
        out.startServing = true;
    }
    appDatabase.commit();
    return out;
}

std::string hostAddressList() {
    char host[81] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return "";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0) {
        return "";
    }
    std::string list;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
            continue;
        }
        list += (list.empty() ? "" : " OR ") + std::string(text);
    }
    freeaddrinfo(found);
    return list;
}

void startServing(dbThread& listeningThread, int4 port, int4 maxClient) {
    auto* parameters = new ServingParameters;
    parameters->address = "localhost:" + std::to_string(port);
    parameters->maxClient = maxClient;
    listeningThread.create(serverThreadProc, parameters);
    std::string addresses = hostAddressList();
    // The client download page lies on this server's own web site.
    std::string site = addresses.empty() ? "localhost" : addresses.substr(0, addresses.find(' '));
    serverLog("伺服器已开启, 你可以用客户端输入以下网站址连接这个伺服器:");
    serverLog(addresses);
    serverLog("客户端系统可以在 http://" + site + "/KestoNet/KestoNet.htm 下载. ");
}
