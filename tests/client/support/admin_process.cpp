/*
 * Logs counter PCs in to the real server and searches lists. A Pc logs in with an id and password,
 * then act() loads its employee record into the client's globals, so a test that switches PCs
 * calls act() on the one that works next.
 */
#include "support/admin_process.h"

#include "client/session/client_globals.h"
#include "client/session/session.h"
#include "records/gbk.h"
#include "ui/grid.h"

#include <gtest/gtest.h>

namespace testing_admin {

Pc::Pc(const testing_desk::RealServer& server, const char* id, const char* password) {
    LoginResult login = logIn(connection, server.address(), 0, id, password);
    EXPECT_EQ(login.outcome, LoginResult::accepted) << id << server.log();
    oid = login.employeeOid;
    act();
}

void Pc::act() {
    EXPECT_TRUE(fetchEmployee(connection, oid, currentEmployee));
    currentEmployeeName = windowText(currentEmployee->name);
}

int4 branchOid(ServerConnection& connection, const QString& name) {
    for (const BranchRow& row : fetchBranchList(connection)) {
        if (row.name == name) return row.oid;
    }
    return 0;
}

int rowWith(const ui::StringGrid& grid, int col, const QString& text) {
    // Starting at 1 skips row 0, which holds no data, so 0 is free to mean no match.
    for (int row = 1; row < grid.rowCount(); row++) {
        if (grid.cell(col, row) == text) return row;
    }
    return 0;
}

}  // namespace testing_admin
