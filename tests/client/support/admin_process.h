// The master-data windows against the real KestoServer: counter PCs logged in to it, as
// two employees meet there.
#pragma once

#include "client/session/server_connection.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "support/real_server.h"

#include <QString>

namespace ui {
class StringGrid;
}

namespace testing_admin {

// One counter PC logged in to the real server; the client's globals follow the PC that
// acts (act()).
struct Pc {
    Pc(const testing_desk::RealServer& server, const char* id, const char* password);
    void act();
    ServerConnection connection;
    int4 oid = 0;
};

// The oid of the branch named `name` (0 when the server lists none).
int4 branchOid(ServerConnection& connection, const QString& name);
// The first data row whose cell in `col` reads `text` (0 when none).
int rowWith(const ui::StringGrid& grid, int col, const QString& text);

struct ProcessFixture {
    testing_desk::ClientFolder folder;
    testing_desk::DeskPlatform platform;
    testing_desk::RealServer server;
};

}  // namespace testing_admin
