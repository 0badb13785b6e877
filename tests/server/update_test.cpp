/*
 * Tests how the server handles update requests. It checks the version test that settles concurrent
 * edits, unique text fields per table, reference and number checks, the fields a client may not
 * change, currency rate blocks, unknown oids and cut-short requests, replacing document pictures
 * on disk, and the real process answering pipelined requests. Each test seeds records inside
 * `server.transaction`, sends payloads from a logged-in `TestClient`, and reads the records back
 * in a later transaction. Payloads built by `updatePayload` copy the stored record, version
 * included, at the moment they are built, so when each payload is built decides whether it is
 * current or stale.
 */
#include "support/change_support.h"
#include "support/posting_support.h"

#include "server/backup/file_system.h"
#include "server/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using namespace server_test;

// ---- Versions --------------------------------------------------------------------------------

// What a client reads with a get: the status, then the record.
Branch readBranchReply(Reply& reply) {
    WireReader in = reply.reader();
    // A wrong status is only reported; the record fields are still read from the bytes that follow
    // it.
    EXPECT_EQ(in.int32(), replyOk);
    Branch branch;
    readBranch(branch, in);
    return branch;
}

// An update request is laid out as the table name, the oid as an int32, then the record as
// `writeBranch` writes it. The oid here is what picks the record, not the `oid` field inside the
// record.
std::string branchPayload(oid_t oid, const Branch& branch) {
    Payload p;
    p.str("Branch");
    p.int32((int4)oid);
    writeBranch(branch, p);
    return p.out;
}

TEST(Update, OfTwoClientsThatReadTheSameRecordTheFirstWins) {
    TestServer server;
    oid_t branch = server.transaction([] { return addBranch({.id = "101", .name = "Central"}); });
    TestClient first(server.port()), second(server.port());
    ASSERT_GT(first.login(), 0);
    ASSERT_GT(second.login(), 0);
    Payload get;
    get.str("Branch");
    get.int32((int4)branch);
    // Both clients read before either one writes, so both replies carry the same stored version.
    Reply readByFirst = first.request(cmdGet, get.out);
    Reply readBySecond = second.request(cmdGet, get.out);
    // Both copies carry that same version, so only the first update sent can still match it.
    Branch mine = readBranchReply(readByFirst);
    Branch theirs = readBranchReply(readBySecond);
    mine.name = "North";
    mine.exId = 220500001;   // the operator sets the next exchange number
    mine.oid = 4242;         // not the server's to take from the request
    theirs.name = "South";
    // The reply bytes are compared as hex text, so the whole status word is checked and not just
    // its sign.
    EXPECT_EQ(hex(first.request(cmdUpdate, branchPayload(branch, mine)).bytes), "FFFFFFFF");
    // The first update moved the version on, so this one is refused and the name stays "North".
    EXPECT_EQ(hex(second.request(cmdUpdate, branchPayload(branch, theirs)).bytes), "FDFFFFFF");
    server.transaction([&] {
        dbCursor<Branch> stored;
        ASSERT_TRUE(findRecord(stored, (int4)branch));
        EXPECT_STREQ(stored->name, "North");
        EXPECT_EQ(stored->exId, 220500001);
        // The 4242 sent in the record is ignored, and the stored oid stays the record's own.
        EXPECT_EQ(stored->oid, (int4)branch);
        // One accepted update moved the version from 0 to 1.
        EXPECT_EQ(stored->version, 1);
    });
}

TEST(Update, TheVersionWrapsFrom127ToMinus128AndOnlyEqualityCounts) {
    TestServer server;
    oid_t branch = server.transaction([] { return addBranch({}); });
    server.transaction([&] {
        dbCursor<Branch> stored(dbCursorForUpdate);
        findRecord(stored, (int4)branch);
        // Setting the version to 127 directly means the next accepted update has to wrap the
        // one-byte counter.
        stored->version = 127;
        stored.update();
    });
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    Branch b;
    b.name = "Branch";
    // Each step gives the version sent, the reply expected, and the stored version after the
    // request. For example, 127 is accepted and then stored as -128, because 127 + 1 wraps in an
    // int1.
    struct Step {
        int1 sent;
        int4 answer;
        int1 stored;
    } steps[] = {
        {127, replyOk, -128},
        {127, replyVersionMismatch, -128},
        {-128, replyOk, -127},
        {-126, replyVersionMismatch, -127},
    };
    // The steps run in order and each one depends on the version the step before it left. Sending
    // -126 against a stored -127 is refused even though it is larger, because only an exact match
    // is accepted.
    for (const Step& s : steps) {
        // Only the version changes between steps; every accepted step stores the same name and
        // default fields.
        b.version = s.sent;
        EXPECT_EQ(answerOf(client.request(cmdUpdate, branchPayload(branch, b))), s.answer) << (int)s.sent;
        // Each check reads the version in a fresh transaction after the request has been answered.
        int1 stored = server.transaction([&] {
            dbCursor<Branch> r;
            findRecord(r, (int4)branch);
            return r->version;
        });
        EXPECT_EQ(stored, s.stored) << (int)s.sent;
    }
}

// ---- Name clashes, table by table ----------------------------------------------------------

// A table whose records must have different values of one text field.
struct ClashTable {
    // The table name that is sent in the payload.
    const char* table;
    // It creates a record with only the checked field set and returns its oid. It must be called
    // inside a server transaction.
    std::function<oid_t(const char* value)> add;                        // in a transaction
    // It builds the update payload when it is called, so the payload carries whatever version the
    // record has at that moment.
    std::function<std::string(oid_t, const char* value)> renamed;       // update payload
};

// The template builds the two callbacks from a pointer to the checked member and the table's
// record writer. `renamed` holds `server` by reference, so the table must not outlive the server.
template <class T>
ClashTable clashTable(TestServer& server, const char* table, const char* T::*field,
                      RecordWriter<T> write) {
    auto add = [field](const char* value) {
        T record;
        // Only a pointer to the text is stored, so `value` must stay valid until `addRecord` runs.
        record.*field = value;
        return addRecord(record);
    };
    // Building the payload is left until the request is sent, so a case that follows an accepted
    // rename is built from the new version.
    auto renamed = [&server, table, field, write](oid_t oid, const char* value) {
        return updatePayload<T>(server, table, oid, write, [&](T& r) { r.*field = value; });
    };
    return {table, add, renamed};
}

TEST(Update, ANameMayBeKeptButNotTakenFromAnotherRecord) {
    TestServer server;
    server.transaction([] { addBranch({.id = "101", .name = "Only"}); });
    // The clash field is `id` for Employee and `name` for every other table. Foreign uses the
    // writer that carries its stored rate blocks.
    ClashTable tables[] = {
        clashTable<Branch>(server, "Branch", &Branch::name, writeBranch),
        clashTable<CustomerCategory>(server, "CustomerCategory", &CustomerCategory::name, writeCategory),
        clashTable<Employee>(server, "Employee", &Employee::id, writeEmployee),
        clashTable<Foreign>(server, "Foreign", &Foreign::name, writeForeignWithStoredRates),
        clashTable<FPosSetup>(server, "FPosSetup", &FPosSetup::name, writeFPosSetup),
    };
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    for (const ClashTable& t : tables) {
        // Failures are reported under the table's name, since every table runs the same cases.
        SCOPED_TRACE(t.table);
        // New records are added for every table. The second "Twin" is added directly, with no
        // update check, so two records share a value and its oid is not kept.
        oid_t alpha = 0, beta = 0, twin = 0;
        server.transaction([&] {
            alpha = t.add("Alpha");
            beta = t.add("Beta");
            twin = t.add("Twin");
            t.add("Twin");
        });
        // The cases run in order and build on each other. In the second case `alpha` already holds
        // "Gamma" from the first, so it shows that keeping one's own value is accepted.
        struct Case {
            const char* what;
            oid_t record;
            const char* value;
            int4 answer;
        } cases[] = {
            {"no record has it", alpha, "Gamma", replyOk},
            {"only the record itself has it", alpha, "Gamma", replyOk},
            {"another record has it", alpha, "Beta", replyFailed},
            {"the record and another have it", twin, "Twin", replyFailed},
            // Bound, so compared as the text it is.
            {"text that would be query syntax", beta, "x' or 1=1 or ''='", replyOk},
            {"and again", alpha, "x' or 1=1 or ''='", replyFailed},
        };
        // Each call to `renamed` reads the current version, so an accepted case never makes the
        // next case stale.
        for (const Case& c : cases) {
            EXPECT_EQ(answerOf(client.request(cmdUpdate, t.renamed(c.record, c.value))), c.answer) << c.what;
        }
    }
}

// ---- The other rules ---------------------------------------------------------------------

TEST(Update, ReferencesAndNumbersAreCheckedAsForANewRecord) {
    // Records of several kinds are created, so each case can point a reference at the wrong table.
    TestServer server;
    struct {
        oid_t branch, layout, category, customer, other, employee, currency, admin;
    } w{};
    server.transaction([&] {
        w.branch = addBranch({});
        FPosSetup layout;
        layout.name = "L";
        w.layout = addRecord(layout);
        w.category = addCategory("101", "Regular");
        w.customer = addCustomer({.id = "1001", .category = w.category});
        w.other = addCustomer({.id = "1002", .category = w.category});
        w.employee = addEmployee({.id = "E"});
        w.currency = addCurrency({.id = "10", .name = "USD"});
        // The default login used below is this employee; the stored `employee` of the customer is
        // checked against it later.
        w.admin = adminOid();
    });
    // Each helper builds its payload right away from the stored record. All the cases below are
    // therefore built from the original versions before any request is sent.
    auto branch = [&](std::function<void(Branch&)> change) {
        return updatePayload<Branch>(server, "Branch", w.branch, writeBranch, change);
    };
    auto customer = [&](std::function<void(Customer&)> change) {
        return updatePayload<Customer>(server, "Customer", w.customer, writeCustomer, change);
    };
    auto employee = [&](std::function<void(Employee&)> change) {
        return updatePayload<Employee>(server, "Employee", w.employee, writeEmployee, change);
    };
    // Used to check that a float field outside the finite range is refused.
    constexpr float infinite = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::string payload;
        int4 answer;
    } cases[] = {
        {"branch with 3 decimals", branch([](Branch& b) { b.declen = 3; }), replyFailed},
        {"branch with -1 decimals", branch([](Branch& b) { b.declen = -1; }), replyFailed},
        {"branch whose layout is a customer", branch([&](Branch& b) { b.fPosSetup = w.customer; }), replyFailed},
        {"branch with a layout", branch([&](Branch& b) { b.fPosSetup = w.layout; }), replyOk},
        {"customer without a category", customer([](Customer& c) { c.category = 0; }), replyFailed},
        {"customer of a category that is a branch", customer([&](Customer& c) { c.category = w.branch; }),
         replyFailed},
        // The last editor is the sender, whatever the request says.
        {"customer with another customer's id, said to be edited by a branch", customer([&](Customer& c) {
             // This id is also held by `w.other`. The test expects the update to be accepted and
             // the id to be stored.
             c.id = "1002";
             // The editor reference sent here is not stored; the stored value is checked against
             // `w.admin` below.
             c.employee = w.branch;
         }),
         replyOk},
        {"employee of a branch that is a category", employee([&](Employee& e) { e.branch = w.category; }),
         replyFailed},
        {"employee of a branch", employee([&](Employee& e) { e.branch = w.branch; }), replyOk},
        {"layout of infinite height",
         updatePayload<FPosSetup>(server, "FPosSetup", w.layout, writeFPosSetup,
                                  [&](FPosSetup& l) { l.pageHeight = infinite; }),
         replyFailed},
        {"currency kept by a branch",
         updatePayload<Foreign>(server, "Foreign", w.currency, writeForeignWithStoredRates,
                                [&](Foreign& f) { f.employee = w.branch; }),
         replyFailed},
        {"currency kept by an employee",
         updatePayload<Foreign>(server, "Foreign", w.currency, writeForeignWithStoredRates,
                                [&](Foreign& f) { f.employee = w.admin; }),
         replyOk},
    };
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // Every payload was built from the records as they were first: only the first
    // accepted update of a record can still carry its version, so the accepted cases
    // each change a record of their own.
    for (const Case& c : cases) {
        // The refused cases never move a version on. Only the accepted case of each record changes
        // it.
        EXPECT_EQ(answerOf(client.request(cmdUpdate, c.payload)), c.answer) << c.what;
    }
    server.transaction([&] {
        dbCursor<Branch> b;
        findRecord(b, (int4)w.branch);
        // Only the accepted layout change was stored; the refused layout pointing at a customer
        // left no trace.
        EXPECT_EQ(b->fPosSetup.getOid(), w.layout);
        // Both decimal counts were refused, so the branch keeps its stored value of 2.
        EXPECT_EQ(b->declen, 2);
        dbCursor<Customer> c;
        findRecord(c, (int4)w.customer);
        EXPECT_STREQ(c->id, "1002");
        EXPECT_EQ(c->category.getOid(), w.category);
        EXPECT_EQ(c->employee.getOid(), w.admin);
        dbCursor<FPosSetup> l;
        findRecord(l, (int4)w.layout);
        // The update with the infinite height was refused, so the layout keeps height 0 and
        // version 0.
        EXPECT_EQ(l->pageHeight, 0);
        EXPECT_EQ(l->version, 0);
    });
}

TEST(Update, AnEmployeeKeepsTheMomentItLastReadItsMessages) {
    TestServer server;
    oid_t branch = 0;
    oid_t employee = server.transaction([&] {
        branch = addBranch({});
        oid_t oid = addEmployee({.id = "TELLER", .password = "OLD", .permission = 1});
        dbCursor<Employee> e(dbCursorForUpdate);
        findRecord(e, (int4)oid);
        // A known `messageDate` is stored before the payload is built, so it can be checked after
        // the update.
        e->messageDate = dbDateTime(1600000000);
        e.update();
        return oid;
    });
    std::string payload = updatePayload<Employee>(server, "Employee", employee, writeEmployee, [&](Employee& e) {
        e.id = "CASHIER";
        e.name = "New name";
        e.password = "NEW";
        e.remark = "r";
        e.email = "e@x";
        e.telephone = "123";
        e.branch = branch;
        e.permission = 3;
        e.hdsn = 77;
        e.messageDate = dbDateTime(1700000000);   // not on the wire, and not the client's
    });
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // This single update changes almost every field the client may send.
    EXPECT_EQ(answerOf(client.request(cmdUpdate, payload)), replyOk);
    server.transaction([&] {
        dbCursor<Employee> e;
        ASSERT_TRUE(findRecord(e, (int4)employee));
        EXPECT_STREQ(e->id, "CASHIER");
        EXPECT_STREQ(e->password, "NEW");
        EXPECT_EQ(e->branch.getOid(), branch);
        EXPECT_EQ(e->hdsn, 77);
        // The oid stays the record's own, and the version went up by one.
        EXPECT_EQ(e->oid, (int4)employee);
        EXPECT_EQ(e->version, 1);
        // The stamp set before the update survives, even though the payload's copy held another
        // value.
        EXPECT_EQ(e->messageDate.stamp, 1600000000);
    });
}

TEST(Update, OnlyItsSenderChangesAMessageAndItStaysTheirs) {
    TestServer server;
    oid_t admin = 0, teller = 0;
    oid_t message = server.transaction([&] {
        admin = adminOid();
        teller = addEmployee({.id = "TELLER", .password = "PASS"});
        return addMessage({.stamp = 1700000000, .from = admin, .text = "hello"});
    });
    // Each call builds the payload right away from the stored message. Refused edits leave the
    // version alone, so later calls stay current.
    auto edited = [&](oid_t from, oid_t to) {
        return updatePayload<EmpMsg>(server, "EmpMsg", message, writeEmpMsg, [=](EmpMsg& m) {
            m.message = "edited";
            m.from = from;
            m.to = to;
        });
    };
    TestClient sender(server.port()), other(server.port());
    ASSERT_GT(sender.login(), 0);
    ASSERT_GT(other.login("TELLER", "PASS"), 0);
    // The teller is not the sender, so it is refused even though the message's sender is left
    // unchanged.
    EXPECT_EQ(answerOf(other.request(cmdUpdate, edited(admin, 0))), replyFailed);
    // Claiming to be the sender does not help someone who is not the sender of the stored message.
    EXPECT_EQ(answerOf(other.request(cmdUpdate, edited(teller, 0))), replyFailed);
    // Even the sender cannot hand the message over to another employee.
    EXPECT_EQ(answerOf(sender.request(cmdUpdate, edited(teller, 0))), replyFailed);
    // A recipient oid far beyond the records added here is refused.
    EXPECT_EQ(answerOf(sender.request(cmdUpdate, edited(admin, teller + 1000))), replyFailed);
    server.transaction([&] {
        dbCursor<EmpMsg> m;
        findRecord(m, (int4)message);
        // None of the four refused edits changed the text.
        EXPECT_STREQ(m->message, "hello");
    });
    // Only the sender keeps `from` unchanged and names an existing recipient, so this edit is
    // accepted.
    EXPECT_EQ(answerOf(sender.request(cmdUpdate, edited(admin, teller))), replyOk);
    server.transaction([&] {
        dbCursor<EmpMsg> m;
        findRecord(m, (int4)message);
        EXPECT_STREQ(m->message, "edited");
        EXPECT_EQ(m->to.getOid(), teller);
        // The message's own stamp is kept through the edit.
        EXPECT_EQ(m->transDate.stamp, 1700000000);
    });
}

// ---- Currencies and their rate blocks ---------------------------------------------------------

TEST(Update, ACurrencysBlocksChangeRatesButNeverStockCostOrBranch) {
    TestServer server;
    oid_t branches[2] = {};
    oid_t currency = server.transaction([&] {
        branches[0] = addBranch({.id = "101", .name = "A"});
        branches[1] = addBranch({.id = "102", .name = "B"});
        // The currency is created with one rate block per branch, in the order of `branches`. The
        // blocks' buy, sell, sold and balance come from these values.
        oid_t oid = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.9, .sold = 7.8, .balance = 500});
        dbCursor<Foreign> f;
        findRecord(f, (int4)oid);
        dbCursor<BranchExInfo> rates(dbCursorForUpdate);
        // The second block is given a cost of its own, so the test can check that an update never
        // overwrites it.
        findRecord(rates, (int4)f->branchExInfos[1].getOid());
        rates->cost = 3900;
        rates.update();
        return oid;
    });
    // What a client sends: its own rates, and blocks naming other branches, stock and
    // cost than the stored ones.
    auto sent = [&](int blocks, double rate) {
        Payload p;
        p.str("Foreign");
        p.int32((int4)currency);
        server.transaction([&] {
            dbCursor<Foreign> f;
            findRecord(f, (int4)currency);
            Foreign changed = *f.get();
            changed.isShow = false;
            writeForeign(changed, p);
        });
        for (int i = 0; i < blocks; i++) {
            // For i = 0 this names `branches[1]` and for i = 1 it names `branches[0]`, the reverse
            // of the stored order.
            BranchExInfo b{.branch = branches[1 - i % 2], .buy = rate, .sell = rate + 0.2, .balance = 1e9,
                           .cost = 1e9, .sold = rate + 0.1};
            writeBranchExInfo(b, p);
        }
        return p.out;
    };
    // A snapshot of the posting state is taken, to prove the refused updates leave it unchanged.
    std::string before = server.transaction([] { return postingState(); });
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // These are all built before any request, from version 0. Each one is refused by the block
    // check, not by the version check.
    struct Refused {
        const char* what;
        std::string payload;
    } refused[] = {
        {"a block too few", sent(1, 7.5)},
        {"a block too many", sent(3, 7.5)},
        {"a rate that is no number", sent(2, std::numeric_limits<double>::quiet_NaN())},
        {"an infinite rate", sent(2, std::numeric_limits<double>::infinity())},
        {"a rate of 0", sent(2, 0)},
        {"a negative rate", sent(2, -8.3)},
        {"a denormal rate", sent(2, 5e-324)},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(answerOf(client.request(cmdUpdate, r.payload)), replyFailed) << r.what;
    }
    // None of the refused updates touched rates, stock or cost.
    EXPECT_EQ(server.transaction([] { return postingState(); }), before);

    // This payload is built at version 0 and holds five blocks. It is sent only after the update
    // below has moved the version on.
    std::string stale = sent(5, 7.5);
    // The sent rate is 7.5, so the stored sell becomes 7.7 and sold becomes 7.6.
    EXPECT_EQ(answerOf(client.request(cmdUpdate, sent(2, 7.5))), replyOk);
    // The version has moved on: a stale update is refused before its blocks are read.
    EXPECT_EQ(answerOf(client.request(cmdUpdate, stale)), replyVersionMismatch);
    server.transaction([&] {
        dbCursor<Foreign> f;
        ASSERT_TRUE(findRecord(f, (int4)currency));
        EXPECT_FALSE(f->isShow);
        EXPECT_EQ(f->version, 1);
        ASSERT_EQ(f->branchExInfos.size(), 2);
        for (int i = 0; i < 2; i++) {
            dbCursor<BranchExInfo> rates;
            ASSERT_TRUE(findRecord(rates, (int4)f->branchExInfos[i].getOid()));
            // Each block keeps its stored branch, even though the sent blocks named the branches
            // in reverse.
            EXPECT_EQ(rates->branch.getOid(), branches[i]);
            EXPECT_EQ(rates->buy, 7.5);
            EXPECT_EQ(rates->sell, 7.7);
            EXPECT_EQ(rates->sold, 7.6);
            // Stock and cost stay as they were, not 1e9: 500 for both blocks and 3900 kept on the
            // second.
            EXPECT_EQ(rates->balance, 500);
            EXPECT_EQ(rates->cost, i == 1 ? 3900 : 0);
        }
    });
}

// ---- Missing records, other tables, requests cut short ----------------------------------------

TEST(Update, AnOidOfNoRecordOfTheTableIsNotFound) {
    TestServer server;
    oid_t branch = 0, customer = 0;
    server.transaction([&] {
        branch = addBranch({});
        customer = addCustomer({.category = addCategory("101", "C")});
    });
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    // The table name and the oid are dropped: "Branch" plus its terminating zero is 7 bytes, plus
    // 4 bytes of int32 oid makes 11. What is left is the record's fields alone.
    std::string branchRecord = updatePayload<Branch>(server, "Branch", branch, writeBranch).substr(11);
    // The same record bytes are sent with any oid in front of them.
    auto branchAt = [&](int4 oid) {
        Payload p;
        p.str("Branch");
        p.int32(oid);
        return p.out + branchRecord;
    };
    // A picture update aimed at a branch's oid, with an empty name field and a byte count of 0.
    Payload pictureOfABranch;
    pictureOfABranch.str("CustomerFile");
    pictureOfABranch.int32((int4)branch);
    pictureOfABranch.str("name");
    pictureOfABranch.int32(0);
    struct Case {
        const char* what;
        std::string payload;
        const char* answer;
    } cases[] = {
        {"a customer as a branch", branchAt((int4)customer), "FCFFFFFF"},
        {"oid 0", branchAt(0), "FCFFFFFF"},
        {"a negative oid", branchAt(-7), "FCFFFFFF"},
        {"an oid past the end", branchAt(std::numeric_limits<int4>::max()), "FCFFFFFF"},
        {"a branch as a picture", pictureOfABranch.out, "FEFFFFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(client.request(cmdUpdate, c.payload).bytes), c.answer) << c.what;
    }
}

TEST(Update, ARequestCutShortAnywhereChangesNothing) {
    TestServer server;
    oid_t branch = 0, customer = 0, category = 0, employee = 0, message = 0, currency = 0, layout = 0,
          picture = 0;
    server.transaction([&] {
        branch = addBranch({});
        category = addCategory("101", "C");
        customer = addCustomer({.id = "1001", .category = category});
        employee = adminOid();
        message = addMessage({.from = employee, .text = "hi"});
        currency = addCurrency({.id = "10", .name = "USD", .balance = 5});
        // The layout gets a three-byte title font, so some cuts fall inside a byte field.
        static const int1 font[] = {1, 2, 3};
        FPosSetup l;
        l.name = "L";
        l.titleFont.assign(font, 3);
        layout = addRecord(l);
        picture = addPicture(customer, "card");
    });
    // A picture payload carrying four bytes, so that cuts fall inside the byte count and inside
    // the data.
    Payload pictureUpdate;
    pictureUpdate.str("CustomerFile");
    pictureUpdate.int32((int4)picture);
    pictureUpdate.str("passport");
    pictureUpdate.int32(4);
    pictureUpdate.appendBytes("JPEG", 4);
    // All payloads are built before any request, and each names a different record. Each one is
    // therefore still current when it is finally sent whole.
    std::string payloads[] = {
        updatePayload<Branch>(server, "Branch", branch, writeBranch),
        updatePayload<Customer>(server, "Customer", customer, writeCustomer),
        updatePayload<CustomerCategory>(server, "CustomerCategory", category, writeCategory),
        pictureUpdate.out,
        updatePayload<Employee>(server, "Employee", employee, writeEmployee),
        updatePayload<EmpMsg>(server, "EmpMsg", message, writeEmpMsg),
        updatePayload<Foreign>(server, "Foreign", currency, writeForeignWithStoredRates),
        updatePayload<FPosSetup>(server, "FPosSetup", layout, writeFPosSetup),
    };
    // A snapshot of every client-visible table is taken for the check after all the cut requests.
    std::string before = server.transaction(clientTablesState);
    auto client = std::make_unique<TestClient>(server.port());
    ASSERT_GT(client->login(), 0);
    for (const std::string& payload : payloads) {
        // The cuts start just after the zero that ends the table name. Every cut therefore keeps
        // the name whole and loses something from the oid onward.
        size_t name = payload.find('\0') + 1;
        SCOPED_TRACE(payload.substr(0, name - 1));
        // `cut` stays below the full size, so no request in this loop is whole.
        for (size_t cut = name; cut < payload.size(); cut++) {
            // A byte count beyond the request is refused like any other short request.
            Reply reply = client->request(cmdUpdate, payload.substr(0, cut));
            EXPECT_EQ(hex(reply.bytes), "FEFFFFFF") << "cut at " << cut;
        }
    }
    // No cut request changed any table, and none wrote the picture's file.
    EXPECT_EQ(server.transaction(clientTablesState), before);
    EXPECT_FALSE(std::filesystem::exists(photoPath(picture)));
    // And whole, each is accepted.
    for (const std::string& payload : payloads) {
        EXPECT_EQ(answerOf(client->request(cmdUpdate, payload)), replyOk) << payload.c_str();
    }
}

// ---- Document pictures --------------------------------------------------------------------------

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Refuses to put any file in place while `failing` is set. Installed before the server
// starts and removed after it stopped, so that no worker ever meets a change of it.
class FailingRename : public BackupFileSystem {
  public:
    // Installed in the constructor and removed in the destructor, so its lifetime sets when it is
    // active.
    FailingRename() { install(this); }
    ~FailingRename() override { install(nullptr); }
    // While `failing` is set, it returns EIO without calling the base class, so no file is moved.
    int rename(const std::string& from, const std::string& to) override {
        return failing ? EIO : BackupFileSystem::rename(from, to);
    }
    // It is atomic because server workers read it while the test thread sets it.
    std::atomic<bool> failing{false};
};

// The picture payload is the table name, the oid, the new name, an int32 byte count, then that
// many bytes. An empty `jpeg` gives a count of 0 and no bytes.
std::string pictureUpdate(oid_t picture, const char* name, const std::string& jpeg) {
    Payload p;
    p.str("CustomerFile");
    p.int32((int4)picture);
    p.str(name);
    p.int32((int4)jpeg.size());
    p.appendBytes(jpeg.data(), jpeg.size());
    return p.out;
}

// A stored picture named "card" of a new customer, its file holding "OLD".
oid_t cardPicture(TestServer& server) {
    // Each call adds a new category and customer, so the picture belongs to a customer made for
    // it.
    oid_t picture = server.transaction([] {
        oid_t customer = addCustomer({.category = addCategory("101", "C")});
        return addPicture(customer, "card", 1700000000);
    });
    // The file is written outside the transaction, so only the record is part of it.
    writePhoto(picture, "OLD", 3);
    return picture;
}

// The name is copied into a `std::string` inside the transaction, before the cursor goes away.
std::string storedPictureName(TestServer& server, oid_t picture) {
    return server.transaction([&] {
        dbCursor<CustomerFile> p;
        findRecord(p, (int4)picture);
        return std::string(p->name);
    });
}

TEST(Update, ADocumentPictureIsReplacedWholeOrRemoved) {
    // Declared before the server, so it is destroyed after the server stops, as its class comment
    // requires.
    FailingRename renames;
    TestServer server;
    oid_t picture = cardPicture(server);
    auto storedName = [&] { return storedPictureName(server, picture); };
    std::string folder = photoFolder();
    auto client = std::make_unique<TestClient>(server.port());
    ASSERT_GT(client->login(), 0);

    // The explicit length keeps the embedded zero byte in the string, so the file check compares
    // raw bytes and not C text.
    std::string jpeg("\xFF\xD8 new \0 picture \xFF\xD9", 18);
    EXPECT_EQ(answerOf(client->request(cmdUpdate, pictureUpdate(picture, "passport", jpeg))), replyOk);
    EXPECT_EQ(storedName(), "passport");
    EXPECT_EQ(fileText(photoPath(picture)), jpeg);
    // Exactly one file is left in the folder, so the write left nothing else behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // A picture that cannot be put in place changes nothing: neither the name nor the
    // file. The request is refused as a whole, and the connection serves on.
    renames.failing = true;
    // The rename fails, so the whole update is refused. The connection still answers the requests
    // that follow.
    EXPECT_EQ(answerOf(client->request(cmdUpdate, pictureUpdate(picture, "visa", "NEW"))), replyFailed);
    renames.failing = false;
    EXPECT_EQ(storedName(), "passport");
    EXPECT_EQ(fileText(photoPath(picture)), jpeg);
    // The failed replacement left no extra file in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // A count of 0 removes the file and still stores the new name.
    EXPECT_EQ(answerOf(client->request(cmdUpdate, pictureUpdate(picture, "no picture", ""))), replyOk);
    EXPECT_EQ(storedName(), "no picture");
    EXPECT_FALSE(std::filesystem::exists(photoPath(picture)));
    // Also when there was none to remove.
    EXPECT_EQ(answerOf(client->request(cmdUpdate, pictureUpdate(picture, "still none", ""))), replyOk);
    // A count below 0 carries no picture either: the picture goes, the name is stored.
    writePhoto(picture, "OLD", 3);
    Payload negative;
    negative.str("CustomerFile");
    negative.int32((int4)picture);
    negative.str("count -1");
    // A negative count is sent, and no picture bytes follow it.
    negative.int32(-1);
    EXPECT_EQ(answerOf(client->request(cmdUpdate, negative.out)), replyOk);
    EXPECT_EQ(storedName(), "count -1");
    EXPECT_FALSE(std::filesystem::exists(photoPath(picture)));
}

// The commit of the new name fails after the picture changed: the old picture is put
// back, whether the update replaced it or removed it.
TEST(Update, APictureIsPutBackWhenTheCommitFails) {
    FailingCommit commits;
    TestServer server;
    oid_t picture = cardPicture(server);
    // One pass replaces the picture and one removes it, because both paths must restore the old
    // file.
    for (std::string jpeg : {"NEW", ""}) {
        SCOPED_TRACE(jpeg.empty() ? "removed" : "replaced");
        // A new client is made for each pass.
        TestClient client(server.port());
        ASSERT_GT(client.login(), 0);
        // The disk refuses the update's write: the update is refused and stores nothing.
        commits.writeFailures = 1;
        Reply reply = client.request(cmdUpdate, pictureUpdate(picture, "visa", jpeg));
        // This is checked first, so the status is never read from a reply that did not arrive.
        ASSERT_TRUE(reply.received);
        EXPECT_EQ(reply.reader().int32(), replyFailed);
        // The single planned failure was used up by this update.
        EXPECT_EQ(commits.writeFailures, 0);
        // The old file is back, and the name is unchanged in the record.
        EXPECT_EQ(fileText(photoPath(picture)), "OLD");
        EXPECT_EQ(storedPictureName(server, picture), "card");
    }
}

// ---- The real program ------------------------------------------------------------------------

// The real program, updates sent back to back on one connection: every answer comes in
// the order of the requests, and each decides in the order missing record, changed
// since read, refused by the table's rule.
TEST(KestoServerProcess, UpdatesAnswerInOrderWithTheStatusOfTheirFirstFailedCheck) {
    ProcessWithBranches process;
    // Names the server, the client, and the oids of the admin and the two branches.
    auto& [server, client, admin, main, second] = process;
    ASSERT_GT(admin, 0);
    // The currency has one rate block for each of the two branches, main first.
    int4 usd = process.insert("Foreign", [&](Payload& p) {
        rateBlock(rateBlock(currencyItems(p, "", "USD", 0, 0), main, 7.75, 7.85, 0, 0, 7.8), second, 7.7, 7.9, 0,
                  0, 7.8);
    });
    // A stock of 100 USD at the main branch (stamp, employee, branch, currency, amount, cancel).
    int4 adjustment = process.insert("ForeignAdj", [&](Payload& p) {
        // A cancel flag of 0 means the 100 USD stays posted at the main branch.
        reals(ints(p, {-1, admin, main, usd}), {100}).int8(0);
    });
    int4 clerk = process.insert("Employee", [&](Payload& p) { employeeItems(p, "CLERK", "Clerk", main, 1, 0); });
    ASSERT_GT(main, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(usd, 0);
    ASSERT_GT(clerk, 0);
    ASSERT_GT(adjustment, 0);

    struct Step {
        const char* what;
        Payload request;
        const char* reply;
    };
    std::vector<Step> steps;
    // Each step starts its payload with the table name and oid, then adds its fields through
    // `items`.
    auto step = [&](const char* what, const std::string& table, int4 oid, const char* reply,
                    const std::function<void(Payload&)>& items) {
        Step s{what, named(table, oid), reply};
        items(s.request);
        steps.push_back(std::move(s));
    };
    // Each call sends the main branch with id "101" and the given name and version.
    auto mainBranch = [&](const std::string& name, int1 version) {
        return [=](Payload& p) { branchItems(p, "101", name, 120000001, main, version); };
    };
    // Each call sends the currency with one block per stored block. The stock and cost of 999 are
    // sent, and the test checks later that they are ignored.
    auto usdRates = [&](int1 version) {
        return [=](Payload& p) {
            rateBlock(rateBlock(currencyItems(p, "10", "US Dollar", usd, version), main, 7.7, 7.9, 999, 999, 7.79),
                      second, 7.6, 8.0, 999, 999, 7.81);
        };
    };
    // Version 0 matches, so this is accepted and moves the branch to version 1. The steps after it
    // depend on that.
    step("a branch as read", "Branch", main, okHex, mainBranch("Main", 0));
    step("the version read before that change", "Branch", main, versionMismatchHex, mainBranch("Central", 0));
    step("the name of another branch", "Branch", main, failedHex, mainBranch("Second", 1));
    // Both the version and the name are wrong, and the version mismatch is the answer.
    step("a stale version is told before a name clash", "Branch", main, versionMismatchHex, mainBranch("Second", 0));
    step("an employee's oid names no branch", "Branch", admin, notFoundHex, mainBranch("Main", 1));
    // A version that could never match still gets "not found", because the missing record is
    // reported first.
    step("an oid of nothing, whatever its version", "Branch", 0x3FFFFFFF, notFoundHex, mainBranch("Main", 77));
    // Accepted at version 0, which leaves the currency at 1 for the next step.
    step("a currency with one block per stored block", "Foreign", usd, okHex, usdRates(0));
    step("the currency at its old version", "Foreign", usd, versionMismatchHex, usdRates(0));
    step("an employee renamed", "Employee", admin, okHex,
         [](Payload& p) { employeeItems(p, "ADMIN", "Boss", 0, 0x1FFFF, 0); });
    step("an employee taking another's id", "Employee", clerk, failedHex,
         [&](Payload& p) { employeeItems(p, "ADMIN", "Clerk", main, 1, 0); });
    step("a picture of no document", "CustomerFile", main, failedHex, [](Payload& p) { strs(p, {"x"}).int32(0); });
    // All requests are sent before any reply is read, so every answer arrives while later requests
    // are still queued.
    for (const Step& s : steps) {
        ASSERT_TRUE(client.send(cmdUpdate, s.request.out)) << s.what;
    }
    // The answers are read in the order the requests were sent.
    for (const Step& s : steps) {
        EXPECT_EQ(hex(client.receive().bytes), s.reply) << s.what;
    }

    // What was stored, read back as the get replies lay it out.
    Payload branch;
    // The expected reply is the ok status followed by the branch as it was first accepted, now at
    // version 1.
    branchItems(ints(branch, {replyOk}), "101", "Main", 120000001, main, 1);
    EXPECT_EQ(hex(client.request(cmdGet, named("Branch", main).out).bytes), hex(branch.out));
    // The rates are the ones sent; stock and cost stay as posted.
    Payload currency;
    // The main block shows the 100 USD stock from the posted adjustment and a cost of 0, not the
    // 999 sent. The second block stays at 0.
    rateBlock(rateBlock(currencyItems(ints(currency, {replyOk}), "10", "US Dollar", usd, 1), main, 7.7, 7.9, 100, 0,
                        7.79),
              second, 7.6, 8.0, 0, 0, 7.81);
    EXPECT_EQ(hex(client.request(cmdGet, named("Foreign", usd).out).bytes), hex(currency.out));
    Payload employee;
    // The employee's version is now 1, after the single accepted rename.
    employeeItems(ints(employee, {replyOk}), "ADMIN", "Boss", 0, 0x1FFFF, 1);
    EXPECT_EQ(hex(client.request(cmdGet, named("Employee", admin).out).bytes), hex(employee.out));

    // A name not served gets no answer: the next answer is the next request's.
    Payload unknown = named("Branches", main);
    // "Branches" is not a table the server serves, so this request gets no answer.
    branchItems(unknown, "101", "Main", 1, main, 1);
    ASSERT_TRUE(client.send(cmdUpdate, unknown.out));
    Payload last = named("Branch", main);
    branchItems(last, "101", "Main", 120000001, main, 0);
    // The stale version 0 is refused, and that answer is the first one read after the request with
    // no answer.
    EXPECT_EQ(hex(client.request(cmdUpdate, last.out).bytes), versionMismatchHex);
}

}  // namespace
