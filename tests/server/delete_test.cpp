/*
 * Tests the server's delete request on each client table. A record is refused while another record
 * still names it. An oid of the wrong table, or of nothing, is refused. A refusal leaves every
 * client table as clientTablesState saw it. Deleting a branch removes that branch's rate block
 * from every currency and keeps the other blocks in order. Employees, messages and customer
 * pictures each follow their own rules, and a picture's file goes only after its record's removal
 * commits. Payloads that are cut short, and the real program answering pipelined deletes, are
 * checked as well.
 */
#include "support/change_support.h"
#include "support/posting_support.h"

#include "engine/os.h"
#include "server/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

using namespace server_test;

// Must run inside a transaction. findRecord also fails for an oid of another class, so this tells
// "stored as T" apart from "stored at all".
template <class T>
bool stored(oid_t oid) {
    dbCursor<T> records;
    return findRecord(records, (int4)oid);
}

// The oids of a currency's rate blocks, in the order of its array.
std::vector<oid_t> blocksOf(oid_t currency) {
    // An oid that names no Foreign record gives an empty list. The reads go through a cursor, so
    // this needs a transaction.
    dbCursor<Foreign> f;
    std::vector<oid_t> blocks;
    if (findRecord(f, (int4)currency)) {
        for (int i = 0; i < f->branchExInfos.size(); i++) {
            blocks.push_back(f->branchExInfos[i].getOid());
        }
    }
    return blocks;
}

// ---- Reference rules --------------------------------------------------------------------

TEST(Delete, WhatOtherRecordsStillNameStays) {
    TestServer server;
    struct {
        oid_t staffed, traded, adjusted, bare;                // branches
        oid_t adjustedCurrency, bought, sold, unused;         // currencies
        oid_t usedCategory, unusedCategory, trader, client;   // categories, customers
        oid_t usedLayout, unusedLayout, teller;
    } w{};
    server.transaction([&] {
        // Two layouts: the first is tied to the staffed branch below, and the second to nothing.
        w.usedLayout = addRecord(FPosSetup());
        w.unusedLayout = addRecord(FPosSetup());
        w.staffed = addBranch({.id = "101", .name = "staffed"});
        w.traded = addBranch({.id = "102", .name = "traded"});
        w.adjusted = addBranch({.id = "103", .name = "adjusted"});
        w.bare = addBranch({.id = "104", .name = "bare"});
        // Pointing the staffed branch at usedLayout is what makes that layout's deletion refused.
        dbCursor<Branch> b(dbCursorForUpdate);
        findRecord(b, (int4)w.staffed);
        b->fPosSetup = w.usedLayout;
        b.update();
        w.teller = addEmployee({.id = "TELLER", .branch = w.staffed});
        w.adjustedCurrency = addCurrency({.id = "1", .name = "adjusted"});
        w.bought = addCurrency({.id = "2", .name = "bought"});
        w.sold = addCurrency({.id = "3", .name = "sold"});
        w.unused = addCurrency({.id = "4", .name = "unused"});
        w.usedCategory = addCategory("101", "used");
        w.unusedCategory = addCategory("102", "unused");
        w.trader = addCustomer({.id = "1001", .category = w.usedCategory});
        w.client = addCustomer({.id = "1002", .category = w.usedCategory});
        // A cancelled exchange still names what it named.
        addExchange({.from = w.bought, .to = w.sold, .employee = w.teller, .branch = w.traded, .cancel = true,
                     .customer = w.trader});
        addAdjustment({.foreign = w.adjustedCurrency, .amount = 5, .employee = w.teller, .branch = w.adjusted,
                       .cancel = true});
    });
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    struct Case {
        const char* table;
        oid_t oid;
        const char* why;
    } refused[] = {
        {"Branch", w.staffed, "an employee's branch"},
        {"Branch", w.traded, "an exchange's branch"},
        {"Branch", w.adjusted, "an adjustment's branch"},
        {"Foreign", w.adjustedCurrency, "adjusted"},
        {"Foreign", w.bought, "bought in an exchange"},
        {"Foreign", w.sold, "sold in an exchange"},
        {"CustomerCategory", w.usedCategory, "a customer's category"},
        {"Customer", w.trader, "named by an exchange"},
        {"FPosSetup", w.usedLayout, "a branch's layout"},
        {"Branch", w.client, "a customer, not a branch"},
        {"Customer", w.bare, "a branch, not a customer"},
        {"CustomerFile", w.client, "a customer, not a picture"},
        {"FPosSetup", 0, "no oid"},
        {"Foreign", (oid_t)-3, "a negative oid"},
    };
    // Snapshot of every client table. A refused delete that still changed part of a record would
    // show up as a difference here.
    std::string before = server.transaction(clientTablesState);
    for (const Case& c : refused) {
        // FEFFFFFF is the refusal reply and FFFFFFFF the acceptance, as the accepted cases below
        // confirm.
        EXPECT_EQ(hex(client.request(cmdDelete, deletePayload(c.table, (int4)c.oid)).bytes), "FEFFFFFF")
            << c.table << ": " << c.why;
    }
    EXPECT_EQ(server.transaction(clientTablesState), before);

    // Taken before the delete so the blocks can be checked gone afterwards. There are four because
    // four branches existed when the currency was added.
    std::vector<oid_t> unusedBlocks = server.transaction([&] { return blocksOf(w.unused); });
    ASSERT_EQ(unusedBlocks.size(), 4u);
    // Order matters. The unused currency goes first, taking its four blocks with it. Removing the
    // bare branch last then takes one block from each of the three remaining currencies: 3 × 4 − 3
    // = 9.
    Case accepted[] = {
        {"Foreign", w.unused, "named by nothing"},
        {"CustomerCategory", w.unusedCategory, "named by nothing"},
        {"Customer", w.client, "named by nothing"},
        {"CustomerCategory", w.unusedCategory, "already gone"},
        {"FPosSetup", w.unusedLayout, "named by nothing"},
        {"Branch", w.bare, "named by nothing"},
    };
    for (const Case& c : accepted) {
        // The second delete of the unused category finds nothing, so it is refused like any wrong
        // oid.
        bool again = std::string(c.why) == "already gone";
        EXPECT_EQ(hex(client.request(cmdDelete, deletePayload(c.table, (int4)c.oid)).bytes),
                  again ? "FEFFFFFF" : "FFFFFFFF")
            << c.table << ": " << c.why;
    }
    server.transaction([&] {
        EXPECT_FALSE(stored<Foreign>(w.unused));
        for (oid_t block : unusedBlocks) {
            EXPECT_FALSE(stored<BranchExInfo>(block));
        }
        EXPECT_FALSE(stored<CustomerCategory>(w.unusedCategory));
        EXPECT_FALSE(stored<Customer>(w.client));
        EXPECT_FALSE(stored<FPosSetup>(w.unusedLayout));
        EXPECT_FALSE(stored<Branch>(w.bare));
        EXPECT_TRUE(stored<Customer>(w.trader));
        // The three currencies left lost their block at the bare branch only.
        EXPECT_EQ(countRecords<BranchExInfo>(), 9u);
    });
}

TEST(Delete, ABranchLeavesEveryCurrencyWithTheOtherBlocksInOrder) {
    TestServer server;
    oid_t branches[3] = {};
    oid_t currencies[2] = {};
    server.transaction([&] {
        branches[0] = addBranch({.id = "101", .name = "A"});
        branches[1] = addBranch({.id = "102", .name = "B"});
        branches[2] = addBranch({.id = "103", .name = "C"});
        // All three branches exist before the currencies, so each currency gets three blocks, in
        // branch order A, B, C.
        currencies[0] = addCurrency({.id = "10", .name = "USD", .buy = 7.7});
        currencies[1] = addCurrency({.id = "20", .name = "JPY", .buy = 0.06});
    });
    // Block oids per currency, in array order; index 1 is branch B's block.
    std::vector<oid_t> blocks[2];
    server.transaction([&] {
        for (int i = 0; i < 2; i++) {
            blocks[i] = blocksOf(currencies[i]);
        }
    });
    // Read by a client before the branch goes: three blocks.
    std::string stale = updatePayload<Foreign>(server, "Foreign", currencies[0], writeForeignWithStoredRates);
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // B is the middle branch, so the test shows that the blocks on either side keep their order.
    EXPECT_EQ(answerOf(client.request(cmdDelete, deletePayload("Branch", (int4)branches[1]))), replyOk);
    server.transaction([&] {
        for (int i = 0; i < 2; i++) {
            // Blocks 0 and 2 remain in their old order, and B's block is gone as a record too. The
            // currency's version is not raised by losing a block.
            EXPECT_EQ(blocksOf(currencies[i]), (std::vector<oid_t>{blocks[i][0], blocks[i][2]}));
            EXPECT_FALSE(stored<BranchExInfo>(blocks[i][1]));
            dbCursor<Foreign> f;
            findRecord(f, (int4)currencies[i]);
            EXPECT_EQ(f->version, 0);
        }
        // Two currencies times the two branches left.
        EXPECT_EQ(countRecords<BranchExInfo>(), 4u);
    });
    // The client's update no longer fits the currency and changes nothing.
    std::string before = server.transaction(clientTablesState);
    EXPECT_EQ(answerOf(client.request(cmdUpdate, stale)), replyFailed);
    EXPECT_EQ(server.transaction(clientTablesState), before);
    // Rebuilt from the stored currency, which now has two blocks, so the same update is accepted.
    std::string fresh = updatePayload<Foreign>(server, "Foreign", currencies[0], writeForeignWithStoredRates);
    EXPECT_EQ(answerOf(client.request(cmdUpdate, fresh)), replyOk);
}

// ---- Employees and their messages --------------------------------------------------------------

TEST(Delete, AnEmployeeGoesOnlyWhenNothingNamesItAndAnotherCanManageEmployees) {
    TestServer server;
    struct {
        oid_t admin, clerk, teller, sender, addressee, editor, keeper, adjuster, idle;
    } w{};
    server.transaction([&] {
        w.admin = adminOid();
        // CLERK holds the employee right, so it may delete employees. It is also the manager that
        // remains once the admin is deleted.
        w.clerk = addEmployee({.id = "CLERK", .password = "PASS", .permission = 1 | rightBits[rightEmployee]});
        w.teller = addEmployee({.id = "TELLER", .permission = 1});
        w.sender = addEmployee({.id = "SENDER", .permission = 1});
        w.addressee = addEmployee({.id = "ADDRESSEE", .permission = 1});
        w.editor = addEmployee({.id = "EDITOR", .permission = 1});
        w.keeper = addEmployee({.id = "KEEPER", .permission = 1});
        w.adjuster = addEmployee({.id = "ADJUSTER", .permission = 1});
        w.idle = addEmployee({.id = "IDLE", .permission = 1});
        // Each of the other employees is named by exactly one record: the teller by an exchange,
        // the adjuster by an adjustment, the sender and addressee by messages, the editor by a
        // customer and the keeper by a currency.
        oid_t branch = addBranch({});
        oid_t currency = addCurrency({.id = "10", .name = "USD", .employee = w.keeper});
        addExchange({.from = currency, .to = currency, .employee = w.teller, .branch = branch});
        addAdjustment({.foreign = currency, .employee = w.adjuster, .branch = branch});
        addMessage({.from = w.sender, .text = "to all"});
        addMessage({.from = w.clerk, .to = w.addressee, .text = "to one"});
        Customer c;
        c.category = addCategory("101", "C");
        c.employee = w.editor;
        addRecord(c);
    });
    TestClient client(server.port());
    // Logged in as CLERK, so the first refused case is deleting the employee who is asking.
    ASSERT_EQ(client.login("CLERK", "PASS"), (int4)w.clerk);
    auto remove = [&](oid_t employee) {
        return hex(client.request(cmdDelete, deletePayload("Employee", (int4)employee)).bytes);
    };
    struct Case {
        oid_t employee;
        const char* why;
    } refused[] = {
        {w.clerk, "the one asking"},
        {w.teller, "an exchange's teller"},
        {w.adjuster, "an adjustment's employee"},
        {w.sender, "a message's sender"},
        {w.addressee, "a message's addressee"},
        {w.editor, "a customer's last editor"},
        {w.keeper, "a currency's keeper"},
        {w.idle + 1000, "no such employee"},
    };
    std::string before = server.transaction(clientTablesState);
    for (const Case& c : refused) {
        EXPECT_EQ(remove(c.employee), "FEFFFFFF") << c.why;
    }
    EXPECT_EQ(server.transaction(clientTablesState), before);

    // IDLE is named by nothing, so it goes.
    EXPECT_EQ(remove(w.idle), "FFFFFFFF");
    // Another that may manage employees remains.
    EXPECT_EQ(remove(w.admin), "FFFFFFFF");
    server.transaction([&] {
        EXPECT_FALSE(stored<Employee>(w.idle));
        EXPECT_FALSE(stored<Employee>(w.admin));
        // Nine employees less IDLE and the admin.
        EXPECT_EQ(countRecords<Employee>(), 7u);
    });
}

TEST(Delete, OnlyItsSenderDeletesAMessageAndOnlyAsThemselves) {
    TestServer server;
    oid_t admin = 0, teller = 0, message = 0;
    server.transaction([&] {
        admin = adminOid();
        teller = addEmployee({.id = "TELLER", .password = "PASS"});
        message = addMessage({.from = admin, .to = teller, .text = "hello"});
    });
    // Two connections: the admin, who sent the message, and the teller it was sent to.
    TestClient sender(server.port()), other(server.port());
    ASSERT_GT(sender.login(), 0);
    ASSERT_GT(other.login("TELLER", "PASS"), 0);
    auto remove = [&](TestClient& client, oid_t oid, oid_t asking) {
        // The payload carries the message oid and the employee who asks. The cases below show that
        // the asker must be the sender and must also be the logged-in employee.
        return hex(client.request(cmdDelete, cancelPayload("EmpMsg", (int4)oid, (int4)asking)).bytes);
    };
    EXPECT_EQ(remove(other, message, teller), "FEFFFFFF");    // not the sender
    EXPECT_EQ(remove(other, message, admin), "FEFFFFFF");     // the sender, named by someone else
    EXPECT_EQ(remove(sender, message, teller), "FEFFFFFF");   // the sender naming someone else
    EXPECT_EQ(remove(sender, teller, admin), "FEFFFFFF");     // an employee, not a message
    EXPECT_TRUE(server.transaction([&] { return stored<EmpMsg>(message); }));
    // Only the sender asking as themselves succeeds. A second try finds no message and is refused.
    EXPECT_EQ(remove(sender, message, admin), "FFFFFFFF");
    EXPECT_FALSE(server.transaction([&] { return stored<EmpMsg>(message); }));
    EXPECT_EQ(remove(sender, message, admin), "FEFFFFFF");
}

// ---- Customers and their document pictures ---------------------------------------------------

bool onDisk(oid_t picture) {
    // Used after each request to see whether the server removed the picture's file.
    return std::filesystem::exists(photoPath(picture));
}

TEST(Delete, ACustomerWithDocumentsStaysAndNoPictureOutlivesItsRecord) {
    TestServer server;
    oid_t customer = 0, card = 0, passport = 0;
    server.transaction([&] {
        customer = addCustomer({.id = "1001", .category = addCategory("101", "C")});
        card = addPicture(customer, "card");
        passport = addPicture(customer, "passport");
    });
    writePhoto(card, "CARD", 4);
    writePhoto(passport, "PASSPORT", 8);
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    auto remove = [&](const char* table, oid_t oid) {
        return hex(client.request(cmdDelete, deletePayload(table, (int4)oid)).bytes);
    };
    // Refused while two pictures still name the customer. A customer's oid sent as a CustomerFile
    // is refused too.
    EXPECT_EQ(remove("Customer", customer), "FEFFFFFF");
    EXPECT_EQ(remove("CustomerFile", customer), "FEFFFFFF");
    server.transaction([&] { EXPECT_EQ(countRecords<CustomerFile>(), 2u); });
    EXPECT_TRUE(onDisk(card));
    EXPECT_TRUE(onDisk(passport));

    // Deleting a picture record also removes its file, and the other picture's file stays.
    EXPECT_EQ(remove("CustomerFile", card), "FFFFFFFF");
    EXPECT_FALSE(onDisk(card));
    EXPECT_TRUE(onDisk(passport));
    // A picture already gone does not keep its record.
    std::filesystem::remove(photoPath(passport));
    EXPECT_EQ(remove("CustomerFile", passport), "FFFFFFFF");
    // The record is gone now, so repeating the delete is refused.
    EXPECT_EQ(remove("CustomerFile", passport), "FEFFFFFF");
    EXPECT_EQ(remove("Customer", customer), "FFFFFFFF");
    server.transaction([&] {
        EXPECT_EQ(countRecords<CustomerFile>(), 0u);
        EXPECT_EQ(countRecords<Customer>(), 0u);
    });
    // No stray file is left behind in the photo folder.
    EXPECT_TRUE(std::filesystem::is_empty(photoFolder()));
}

TEST(Delete, APictureStaysUntilTheRemovalOfItsRecordIsDurable) {
    // Created before the server so that the server's commits can be made to fail on demand.
    FailingCommit commits;
    TestServer server;
    oid_t picture = server.transaction([] {
        return addPicture(addCustomer({.category = addCategory("101", "C")}), "card");
    });
    writePhoto(picture, "CARD", 4);
    {
        TestClient client(server.port());
        ASSERT_GT(client.login(), 0);
        // The disk refuses the removal's write: the removal is refused and stores nothing.
        commits.writeFailures = 1;
        EXPECT_EQ(answerOf(client.request(cmdDelete, deletePayload("CustomerFile", (int4)picture))), replyFailed);
        // The counter reaching zero shows the injected failure was consumed by the delete's commit
        // and not skipped.
        EXPECT_EQ(commits.writeFailures, 0);
    }
    EXPECT_TRUE(server.transaction([&] { return stored<CustomerFile>(picture); }));
    // The file stays because the record's removal never became durable. Removing the file first
    // would leave a stored record whose picture is lost.
    EXPECT_TRUE(onDisk(picture));

    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // With commits working again, the same delete succeeds, and only then does the file go.
    EXPECT_EQ(answerOf(client.request(cmdDelete, deletePayload("CustomerFile", (int4)picture))), replyOk);
    EXPECT_FALSE(onDisk(picture));
}

// ---- Requests cut short --------------------------------------------------------------------------

TEST(Delete, EveryDeleteCutShortIsAnsweredAndChangesNothing) {
    TestServer server;
    oid_t admin = server.transaction([] {
        addBranch({});
        addCategory("101", "C");
        return adminOid();
    });
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    std::string before = server.transaction(clientTablesState);
    for (const char* table : {"Branch", "Customer", "CustomerCategory", "CustomerFile", "Employee", "EmpMsg",
                              "Foreign", "FPosSetup"}) {
        // Full payload for every table: table name, oid 1 and the asking employee.
        std::string payload = cancelPayload(table, 1, (int4)admin);
        size_t name = std::strlen(table) + 1;
        // Cuts start right after the table name and its terminating byte. For EmpMsg, every
        // shorter length is tried. For the other tables, the last four bytes (the asking employee)
        // are left off as well, so every cut still lacks part of the oid.
        for (size_t cut = name; cut < payload.size() - (std::string(table) == "EmpMsg" ? 0 : 4); cut++) {
            EXPECT_EQ(hex(client.request(cmdDelete, payload.substr(0, cut)).bytes), "FEFFFFFF")
                << table << " cut at " << cut;
        }
    }
    // None of the cut-short requests changed any client table.
    EXPECT_EQ(server.transaction(clientTablesState), before);
}

// ---- The real program ------------------------------------------------------------------------

// The real program, deletes sent back to back on one connection: each answer comes in
// the order of the requests; what other records name stays until they are gone.
TEST(KestoServerProcess, DeletesAnswerInOrderAndKeepWhatIsStillNamed) {
    ProcessWithBranches process;
    // Names the test server, its connection, the admin's oid and the two branch oids.
    auto& [server, client, admin, main, second] = process;
    ASSERT_GT(admin, 0);
    auto currency = [&](const std::string& id) {
        return process.insert("Foreign", [&](Payload& p) {
            // Each currency gets a rate block for both branches, so deleting a branch has a block
            // to remove from each.
            rateBlock(rateBlock(currencyItems(p, id, id, 0, 0), main, 1, 1, 0, 0, 1), second, 2, 2, 0, 0, 2);
        });
    };
    int4 hkd = currency("HKD");
    int4 usd = currency("USD");
    // The clerk works at the main branch, and that is what refuses the first step.
    int4 clerk = process.insert("Employee", [&](Payload& p) { employeeItems(p, "CLERK", "Clerk", main, 1, 0); });
    // stamp, employee, branch, currency, amount, not cancelled
    int4 adjustment = process.insert("ForeignAdj", [&](Payload& p) {
        // This adjustment keeps usd from being deleted. Its 1000 reappears in the main branch's
        // block read back below.
        reals(ints(p, {-1, admin, main, usd}), {1000}).int8(0);
    });
    int4 category = process.insert("CustomerCategory", [](Payload& p) { ints(strs(p, {"", "VIP"}), {0}).int8(0); });
    // id, category, name, lastUpdate, employee, mobile ... person, sex, version
    int4 customer = process.insert("Customer", [&](Payload& p) {
        strs(ints(strs(ints(strs(p, {""}), {category}), {"Chan Tai Man"}), {-1, admin}),
             {"", "", "", "", "", "", "", "", ""});
        p.int8(0);
        p.int8(0);
    });
    int4 picture = process.insert("CustomerFile", [&](Payload& p) {
        ints(strs(p, {"passport"}), {customer, -1, 4}).appendBytes("JPEG", 4);
    });
    int4 message = process.insert("EmpMsg", [&](Payload& p) { ints(strs(p, {"hello"}), {-1, admin, 0}).int8(0); });
    // Every insert must have succeeded, or the later steps would test nothing.
    for (int4 oid : {main, second, hkd, usd, clerk, adjustment, category, customer, picture, message}) {
        ASSERT_GT(oid, 0);
    }
    // Inserting the picture stored its bytes as a file named by its oid in the photo folder.
    std::string pictureFile = server.folder() + "/photo/" + std::to_string(picture) + ".jpg";
    ASSERT_TRUE(std::filesystem::exists(pictureFile));

    struct Step {
        const char* what;
        std::string request;
        const char* reply;
    } steps[] = {
        {"a branch an employee works at", deletePayload("Branch", main), failedHex},
        {"a category a customer has", deletePayload("CustomerCategory", category), failedHex},
        {"a currency an adjustment names", deletePayload("Foreign", usd), failedHex},
        {"a message asked away by another than its sender", cancelPayload("EmpMsg", message, clerk), failedHex},
        {"a message of nobody", cancelPayload("EmpMsg", 0x3FFFFFFF, admin), failedHex},
        {"a branch nothing names", deletePayload("Branch", second), okHex},
        {"the same branch again", deletePayload("Branch", second), failedHex},
        {"a branch's oid named as a currency", deletePayload("Foreign", main), failedHex},
        {"a customer's document picture", deletePayload("CustomerFile", picture), okHex},
        {"then the customer", deletePayload("Customer", customer), okHex},
        {"then its category", deletePayload("CustomerCategory", category), okHex},
        {"a currency nothing names", deletePayload("Foreign", hkd), okHex},
        {"a message by its sender", cancelPayload("EmpMsg", message, admin), okHex},
        {"a receipt layout of nothing", deletePayload("FPosSetup", 0x3FFFFFFF), failedHex},
    };
    // All deletes are sent before any answer is read, so the answers must come back in request
    // order. The steps depend on that order: the picture goes before its customer, and the
    // customer before its category.
    for (const Step& s : steps) {
        ASSERT_TRUE(client.send(cmdDelete, s.request)) << s.what;
    }
    for (const Step& s : steps) {
        EXPECT_EQ(hex(client.receive().bytes), s.reply) << s.what;
    }

    // The deleted branch left the currency's blocks, the other one in its place.
    Payload remaining;
    // Expected reply: ok, then usd with only the main branch's block, which now carries the
    // adjustment's 1000.
    rateBlock(currencyItems(ints(remaining, {replyOk}), "USD", "USD", usd, 0), main, 1, 1, 1000, 0, 1);
    EXPECT_EQ(hex(client.request(cmdGet, named("Foreign", usd).out).bytes), hex(remaining.out));
    // HKD was deleted, so reading it is refused.
    EXPECT_EQ(hex(client.request(cmdGet, named("Foreign", hkd).out).bytes), failedHex);
    EXPECT_FALSE(std::filesystem::exists(pictureFile));

    // A name not served gets no answer: the next answer is the next request's.
    ASSERT_TRUE(client.send(cmdDelete, named("Branches", main).out));
    // Had the unserved request replied, this read would get that answer instead. The Customer
    // delete is refused because that customer is already gone.
    EXPECT_EQ(hex(client.request(cmdDelete, named("Customer", customer).out).bytes), failedHex);
}

}  // namespace
