/*
 * Tests the helpers that handler code relies on: looking a record up by an oid a client sent, the
 * guard that scopes a request's transaction, the server's handling of table names it does not
 * serve, and the fixture that builds a currency. Each test makes its own database or server, so no
 * test depends on another's state.
 */
#include "support/server_support.h"

#include "server/handlers/handlers.h"

#include <gtest/gtest.h>

namespace {

using namespace server_test;

TEST(HandlerHelpers, WrongOidsAreNotFoundAndNeverThrow) {
    TestDatabase db;
    db.transaction([] {
        oid_t branch = addBranch({});
        oid_t removed = addBranch({.id = "102", .name = "gone"});
        dbCursor<Branch> toRemove(dbCursorForUpdate);
        // Removed within this same transaction, so its oid is later checked as one that no longer
        // names anything.
        ASSERT_TRUE(findRecord(toRemove, (int4)removed));
        toRemove.remove();
        oid_t employee = addEmployee({.id = "T1", .password = "P"});

        dbCursor<Branch> branches;
        EXPECT_TRUE(findRecord(branches, (int4)branch));
        EXPECT_STREQ(branches->name, "Branch");
        EXPECT_TRUE(isRecordOf<Branch>((int4)branch));
        // The wrong oids are zero, both ends of the int4 range, a removed record and a record of
        // another class. Each must leave the cursor empty and not throw.
        for (int4 wrong : {0, -1, -2147483647 - 1, 2147483647, (int4)removed, (int4)employee}) {
            SCOPED_TRACE(wrong);
            EXPECT_FALSE(findRecord(branches, wrong));
            EXPECT_TRUE(branches.isEmpty());
            EXPECT_FALSE(isRecordOf<Branch>(wrong));
        }
    });
}

TEST(HandlerHelpers, ARequestTransactionRollsBackUnlessKept) {
    TestDatabase db;
    {
        // Goes out of scope without keep or commit, so this branch is rolled back.
        RequestTransaction refused;
        addBranch({.id = "101", .name = "refused"});
    }
    {
        RequestTransaction kept;
        addBranch({.id = "102", .name = "kept"});
        kept.keep();
    }
    appDatabase.commit();   // what the request loop does after the handler
    {
        RequestTransaction early;
        addBranch({.id = "103", .name = "committed early"});
        early.commit();
    }
    // Anything the early commit did not cover is dropped here. Only the kept branch and the branch
    // committed early should survive.
    appDatabase.rollback();
    db.transaction([] {
        dbCursor<Branch> branches;
        // Ordering by id returns the survivors as 102, then 103.
        ASSERT_EQ(branches.select("order by id"), 2u);
        EXPECT_STREQ(branches->name, "kept");
        EXPECT_STREQ(branches.fetchNext()->name, "committed early");
    });
}

TEST(HandlerHelpers, ANameNotServedGetsNothingButFromTheList) {
    TestServer server;
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    Payload name;
    name.str("NoSuchTable");
    // Requests are served in order, so the list's reply comes first only when none
    // of the others replied.
    for (int4 code : {cmdGet, cmdInsert, cmdUpdate, cmdDelete, cmdReport, cmdList}) {
        ASSERT_TRUE(client.send(code, name.out));
    }
    EXPECT_EQ(hex(client.readRaw(5)), "0100000000");
    // A further read gets nothing within 200 ms, so no other request replied after the list
    // either.
    EXPECT_EQ(client.readRaw(1, 200ms), "");
}

// The fixture builder that every handler's tests use.
TEST(TestFixtures, ACurrencyHasOneRateBlockPerBranchInTableOrder) {
    TestDatabase db;
    db.transaction([] {
        oid_t first = addBranch({.id = "101", .name = "first"});
        oid_t second = addBranch({.id = "102", .name = "second"});
        oid_t currency = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.9, .balance = 100});
        dbCursor<Foreign> foreign;
        ASSERT_TRUE(findRecord(foreign, (int4)currency));
        EXPECT_EQ(foreign->oid, (int4)currency);
        // Two branches existed when the currency was added. It therefore holds two BranchExInfo
        // blocks, in the order the branches were added, each copying the currency's buy rate and
        // balance.
        ASSERT_EQ(foreign->branchExInfos.size(), 2);
        oid_t branches[] = {first, second};
        for (int i = 0; i < 2; i++) {
            dbCursor<BranchExInfo> rates;
            ASSERT_TRUE(findRecord(rates, (int4)foreign->branchExInfos[i].getOid()));
            EXPECT_EQ(rates->branch.getOid(), branches[i]);
            EXPECT_EQ(rates->buy, 7.7);
            EXPECT_EQ(rates->balance, 100);
        }
    });
}

}  // namespace
