// Rights checked by the server itself: which employee may make which request, what an
// employee may read of another, and what holds while a session goes on.
#include "support/change_support.h"
#include "support/posting_support.h"

#include "server/handlers/handlers.h"
#include "server/handlers/rules.h"
#include "server/logins.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>

namespace {

using namespace server_test;

// Each right is a bit position in an employee's permission mask, so this is the two-bit mask
// TELLER is stored with. The "its own password" case sends it back unchanged, which is why that
// update is served while the others are refused.
constexpr int4 loginAndExchange = (1 << rightLogin) | (1 << rightExchange);

// Two branches, A and B, with trading at each, and employees of few rights:
//   TELLER   log in, exchange            at A
//   RECORDS  log in, exchange records    at A
//   REPORTER log in, branch reports      at A
//   CLERK    log in                      no branch
// All of them use the password "PASS".
struct World {
    // Every oid stays 0 until fillWorld runs. admin is the record adminOid finds, not one
    // fillWorld adds.
    oid_t admin = 0, a = 0, b = 0, hkd = 0, usd = 0;
    oid_t teller = 0, records = 0, reporter = 0, clerk = 0;
    // exchangeA gets an ExInfo sheet in fillWorld and sheetless never does, so an ExInfo insert is
    // refused for the first and served for the second. exchangeB and adjustmentB sit at branch B,
    // which is what the "another branch" refusals need.
    oid_t exchangeA = 0, exchangeB = 0, sheetless = 0, adjustmentB = 0, category = 0, customer = 0, messageToAdmin = 0;
};

// Stores the whole world inside one appDatabase lock/commit pair. The order is set by references:
// branches and currencies come before the employees and exchanges that name them, and exchangeA
// must exist before its sheet is attached. Both the ServerProcess fill callback and the
// RightsServer constructor call it.
void fillWorld(World& w) {
    appDatabase.lock();
    w.admin = adminOid();
    // A's exId 110500003 lies past both A exchange ids (110500001, 110500002). The update cases
    // expect lowering it to 110500002 to be refused and raising it to 110600000 to be served.
    w.a = addBranch({.id = "101", .name = "A", .exId = 110500003});
    w.b = addBranch({.id = "102", .name = "B", .exId = 120500002});
    w.hkd = addCurrency({.id = "0", .name = "HKD", .balance = 100000});
    w.usd = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.8, .balance = 5000});
    w.teller = addEmployee({.id = "TELLER", .password = "PASS", .permission = loginAndExchange, .branch = w.a});
    w.records = addEmployee({.id = "RECORDS", .password = "PASS",
                             .permission = (1 << rightLogin) | (1 << rightExchangeRecord), .branch = w.a});
    w.reporter = addEmployee({.id = "REPORTER", .password = "PASS",
                              .permission = (1 << rightLogin) | (1 << rightBranchReport), .branch = w.a});
    w.clerk = addEmployee({.id = "CLERK", .password = "PASS", .permission = 1 << rightLogin});
    // Stamps here are plain seconds (1000, 1001); the later list requests span 0..INT32_MAX, so
    // every one of them falls inside.
    w.exchangeA = addExchange({.stamp = 1000, .from = w.usd, .to = w.hkd, .fromAmount = 100, .toAmount = 770,
                               .employee = w.teller, .branch = w.a, .id = 110500001});
    w.sheetless = addExchange({.stamp = 1001, .from = w.usd, .to = w.hkd, .fromAmount = 10, .toAmount = 77,
                               .employee = w.teller, .branch = w.a, .id = 110500002});
    // Made by ADMIN at B; RECORDS may not read it and TELLER may not cancel it, each because the
    // branch is not theirs.
    w.exchangeB = addExchange({.stamp = 1000, .from = w.usd, .to = w.hkd, .fromAmount = 50, .toAmount = 385,
                               .employee = w.admin, .branch = w.b, .id = 120500001});
    // The sheet is inserted first and its oid is then written into exchangeA's info field through
    // an update cursor. From then on exchangeA counts as having its sheet.
    ExInfo sheet;
    sheet.name = "Chan";
    dbCursor<Exchange> first(dbCursorForUpdate);
    first.setCurrent(dbReference<Exchange>(w.exchangeA));
    first->info = appDatabase.insert(sheet);
    first.update();
    // An adjustment at B by ADMIN; every adjustment request in the cases is refused to TELLER and
    // CLERK, who lack the adjustment rights.
    w.adjustmentB = addAdjustment({.stamp = 1000, .foreign = w.usd, .amount = 10, .employee = w.admin, .branch = w.b});
    w.category = addCategory("01", "Regular");
    w.customer = addCustomer({.id = "C1", .name = "Chan", .category = w.category});
    // Sent by CLERK to ADMIN. CLERK, its sender, may read it; TELLER, neither sender nor receiver,
    // is refused.
    w.messageToAdmin = addMessage({.from = w.clerk, .to = w.admin, .text = "private"});
    // Ends the transaction opened by the lock above; nothing is visible to the server's requests
    // before it.
    appDatabase.commit();
}

// How a request is answered.
enum class Answer {
    // kindOf returns this for any reply that matches none of the exact byte shapes below, so a
    // longer reply of any content counts as served.
    served,      // a status of -1 or more (an oid), or a reply that is not a refusal shape
    refused,     // exactly the status replyFailed
    noRows,      // the empty counted or paged list: int32 0, ""
    noCount,     // int32 0 alone
    emptyText,   // one empty string (an empty report or list)
    nothing,     // no reply at all
};

// Lets EXPECT_STREQ print the names of both answers on a mismatch instead of enum numbers; the
// default arm covers Answer::nothing.
const char* answerName(Answer a) {
    switch (a) {
    case Answer::served: return "served";
    case Answer::refused: return "refused";
    case Answer::noRows: return "no rows";
    case Answer::noCount: return "int32 0";
    case Answer::emptyText: return "empty string";
    default: return "no reply";
    }
}

// Matches the hex of the whole reply against fixed shapes, so a reply with any extra byte falls
// through to served. noRows is five zero bytes: an int32 count of 0 and the one-byte empty string
// that ends the rows. noCount is the four bytes of the int32 alone, and emptyText is a single zero
// byte.
Answer kindOf(const Reply& reply) {
    if (!reply.received) return Answer::nothing;
    std::string h = hex(reply.bytes);
    if (h == failedHex) return Answer::refused;
    if (h == "0000000000") return Answer::noRows;
    if (h == "00000000") return Answer::noCount;
    if (h == "00") return Answer::emptyText;
    return Answer::served;
}

// The paged-list request used for Exchange and ForeignAdj: table name, the range 0..INT32_MAX, the
// client's condition text (empty by default), then an int32 0.
std::string listRange(const char* table, const std::string& condition = "") {
    Payload p;
    p.str(table);
    ints(p, {0, INT32_MAX});
    p.str(condition.c_str());
    p.int32(0);
    return p.out;
}

// An EmpMsg list for the given employee oid over the whole range with no condition. Per the cases,
// a positive oid of another employee gets int32 0 alone, while the sender's own oid negated is
// served.
std::string messageList(int4 employee) {
    Payload p;
    p.str("EmpMsg");
    ints(p, {employee, 0, INT32_MAX});
    p.str("");
    p.int32(0);
    return p.out;
}

// A report request over all time, 0..INT32_MAX, for one branch; ints returns the payload, whose
// bytes are taken directly.
std::string report(const char* name, int4 branch) {
    Payload p;
    p.str(name);
    return ints(p, {branch, 0, INT32_MAX}).out;
}

std::string employeeUpdate(int4 oid, const std::string& id, int4 branch, int4 permission, int1 version) {
    Payload p = named("Employee", oid);
    return employeeItems(p, id, "Employee", branch, permission, version).out;
}

std::string branchUpdate(int4 oid, const std::string& id, const std::string& name, int4 exId) {
    Payload p = named("Branch", oid);
    return branchItems(p, id, name, exId, oid, 0).out;
}

// Inserts a sheet named "Lee" for the given exchange; only sheetless, which has no sheet and is at
// TELLER's branch, expects served.
std::string exInfoInsert(int4 exchange) {
    Payload p;
    p.str("ExInfo");
    p.int32(exchange);
    ExInfo sheet;
    sheet.name = "Lee";
    writeExInfo(sheet, p);
    return p.out;
}

// who keys into the clients map. payload takes the World so oids are read when the case runs,
// after the world has been filled.
struct Case {
    const char* who;
    int4 code;
    std::function<std::string(const World&)> payload;
    Answer expected;
    const char* why;
};

TEST(RightsProcess, EachRequestIsServedOnlyToTheRightsAndBranchThatMayMakeIt) {
    World w;
    // maxClient 6 leaves room for the five clients logged in below.
    ServerProcess server({.maxClient = 6, .fill = [&w] { fillWorld(w); }});
    std::map<std::string, std::unique_ptr<TestClient>> clients;
    for (const char* id : {"ADMIN", "TELLER", "RECORDS", "REPORTER", "CLERK"}) {
        clients[id] = std::make_unique<TestClient>(server.port());
        // Only ADMIN has the default admin password; every employee fillWorld adds uses "PASS".
        ASSERT_GT(clients[id]->login(id, std::string(id) == "ADMIN" ? defaultAdminPassword : "PASS"), 0) << id;
    }
    // Every exchange sent in the cases names TELLER as its employee; only the branch and the two
    // amounts vary.
    auto exchange = [](const World& w, oid_t branch, float from, float to) {
        return exchangePayload(exchangeOf({.from = w.usd, .to = w.hkd, .fromAmount = from, .toAmount = to,
                                           .employee = w.teller, .branch = branch}));
    };
    const Case cases[] = {
        // Reading.
        {"TELLER", cmdGet, [](const World& w) { return named("Branch", w.a).out; }, Answer::served, "the desk reads its branch"},
        {"CLERK", cmdGet, [](const World& w) { return named("Branch", w.a).out; }, Answer::refused, "no desk, no branch window"},
        {"CLERK", cmdGet, [](const World& w) { return named("Customer", w.customer).out; }, Answer::served, "customers are everyone's"},
        {"CLERK", cmdGet, [](const World& w) { return named("Employee", w.admin).out; }, Answer::served, "names are everyone's"},
        {"TELLER", cmdGet, [](const World& w) { return named("Foreign", w.usd).out; }, Answer::refused, "the currency window"},
        {"ADMIN", cmdGet, [](const World& w) { return named("Foreign", w.usd).out; }, Answer::served, "the currency window"},
        {"TELLER", cmdGet, [](const World& w) { return named("Exchange", w.exchangeA).out; }, Answer::refused, "the exchange list's"},
        {"RECORDS", cmdGet, [](const World& w) { return named("Exchange", w.exchangeA).out; }, Answer::served, "own branch"},
        {"RECORDS", cmdGet, [](const World& w) { return named("Exchange", w.exchangeB).out; }, Answer::refused, "another branch"},
        {"TELLER", cmdGet, [](const World& w) { return named("ExInfo", w.exchangeA).out; }, Answer::served, "own branch's sheet"},
        {"ADMIN", cmdGet, [](const World& w) { return named("ExInfo", w.exchangeA).out; }, Answer::served, "no branch: all"},
        {"CLERK", cmdGet, [](const World& w) { return named("ExInfo", w.exchangeA).out; }, Answer::refused, "no desk"},
        {"CLERK", cmdGet, [](const World& w) { return named("ForeignAdj", w.adjustmentB).out; }, Answer::refused, "adjustments"},
        {"CLERK", cmdGet, [](const World& w) { return named("EmpMsg", w.messageToAdmin).out; }, Answer::served, "its own message"},
        {"TELLER", cmdGet, [](const World& w) { return named("EmpMsg", w.messageToAdmin).out; }, Answer::refused, "another's message"},
        {"CLERK", cmdGet, [](const World& w) { return named(requestEmpMsgCheck, w.clerk).out; }, Answer::noCount, "own count: none new"},
        {"CLERK", cmdGet, [](const World& w) { return named(requestEmpMsgCheck, w.admin).out; }, Answer::nothing, "another's count"},
        // Storing.
        {"TELLER", cmdInsert, [](const World&) { Payload p; p.str("Employee"); return employeeItems(p, "MINE", "M", 0, allRights, 0).out; }, Answer::refused, "employees"},
        {"TELLER", cmdInsert, [](const World&) { Payload p; p.str("Branch"); return branchItems(p, "", "C", 1, 0, 0).out; }, Answer::refused, "branches"},
        {"TELLER", cmdInsert, [](const World&) { Payload p; p.str("Foreign"); return currencyItems(p, "", "EUR", 0, 0).out; }, Answer::refused, "currencies"},
        {"TELLER", cmdInsert, [](const World& w) { return adjustmentPayload(adjustmentOf({.foreign = w.usd, .amount = 5, .employee = w.teller, .branch = w.a})); }, Answer::refused, "adjustments"},
        {"TELLER", cmdInsert, [&](const World& w) { return exchange(w, w.b, 10, 77); }, Answer::refused, "another branch"},
        {"TELLER", cmdInsert, [&](const World& w) { return exchange(w, w.a, 0, -300); }, Answer::refused, "amounts of 0 and below"},
        {"TELLER", cmdInsert, [&](const World& w) { return exchange(w, w.a, -300, 10); }, Answer::refused, "amounts of 0 and below"},
        {"TELLER", cmdInsert, [&](const World& w) { return exchange(w, w.a, 10, 77); }, Answer::served, "its desk"},
        {"CLERK", cmdInsert, [&](const World& w) { return exchange(w, w.a, 10, 77); }, Answer::refused, "no desk"},
        {"TELLER", cmdInsert, [](const World& w) { return exInfoInsert(w.exchangeA); }, Answer::refused, "a sheet is written once"},
        {"TELLER", cmdInsert, [](const World& w) { return exInfoInsert(w.exchangeB); }, Answer::refused, "another branch"},
        {"TELLER", cmdInsert, [](const World& w) { return exInfoInsert(w.sheetless); }, Answer::served, "the first sheet"},
        {"CLERK", cmdInsert, [](const World& w) { Payload p; p.str("Customer"); Customer c; c.id = "C9"; c.name = "New"; c.category = w.category; writeCustomer(c, p); return p.out; }, Answer::served, "customers are everyone's"},
        // Changing.
        {"TELLER", cmdUpdate, [](const World& w) { return employeeUpdate(w.teller, "TELLER", w.a, allRights, 0); }, Answer::refused, "its own rights"},
        {"TELLER", cmdUpdate, [](const World& w) { return employeeUpdate(w.teller, "TELLER", 0, loginAndExchange, 0); }, Answer::refused, "its own branch"},
        {"TELLER", cmdUpdate, [](const World& w) { return employeeUpdate(w.admin, "ADMIN", 0, allRights, 0); }, Answer::refused, "another's password"},
        {"TELLER", cmdUpdate, [](const World& w) { return employeeUpdate(w.teller, "TELLER", w.a, loginAndExchange, 0); }, Answer::served, "its own password"},
        {"TELLER", cmdUpdate, [](const World& w) { return branchUpdate(w.a, "101", "A", 110500001); }, Answer::refused, "branches"},
        {"ADMIN", cmdUpdate, [](const World& w) { return branchUpdate(w.a, "101", "A", 110500002); }, Answer::refused, "a number issued again"},
        {"ADMIN", cmdUpdate, [](const World& w) { return branchUpdate(w.a, "101", "A", 110600000); }, Answer::served, "numbers never issued"},
        // Deleting and cancelling.
        {"TELLER", cmdDelete, [](const World& w) { return named("Employee", w.clerk).out; }, Answer::refused, "employees"},
        {"TELLER", cmdDelete, [](const World& w) { return named("Branch", w.b).out; }, Answer::refused, "branches"},
        {"TELLER", cmdDelete, [](const World& w) { return cancelPayload("ForeignAdj", w.adjustmentB, w.teller); }, Answer::refused, "adjustments"},
        {"TELLER", cmdDelete, [](const World& w) { return cancelPayload("Exchange", w.exchangeB, w.teller); }, Answer::refused, "another branch"},
        {"ADMIN", cmdDelete, [](const World& w) { return named("Employee", w.admin).out; }, Answer::refused, "oneself"},
        // Listing.
        {"TELLER", cmdList, [](const World&) { Payload p; p.str("Employee"); p.str(""); return p.out; }, Answer::served, "employees by name, for the message picker"},
        {"CLERK", cmdList, [](const World&) { return listRange("Exchange"); }, Answer::noRows, "no desk"},
        {"TELLER", cmdList, [](const World&) { return listRange("ForeignAdj"); }, Answer::noRows, "adjustments"},
        {"TELLER", cmdList, [](const World& w) { return messageList((int4)w.admin); }, Answer::noCount, "another's messages"},
        {"TELLER", cmdList, [](const World& w) { return messageList(-(int4)w.teller); }, Answer::served, "its own"},
        {"CLERK", cmdList, [](const World&) { Payload p; p.str("FPosSetup"); return p.out; }, Answer::noCount, "the layout windows"},
        {"CLERK", cmdList, [](const World&) { Payload p; p.str("Branch"); return p.out; }, Answer::served, "branches are everyone's"},
        {"CLERK", cmdList, [](const World& w) { Payload p; p.str("Foreign"); p.int32(w.a); return p.out; }, Answer::served, "currencies are everyone's"},
        // Reports and the backup.
        {"TELLER", cmdReport, [](const World& w) { return report("B_BUY_SELL", w.a); }, Answer::emptyText, "reports"},
        {"REPORTER", cmdReport, [](const World& w) { return report("B_BUY_SELL", w.b); }, Answer::emptyText, "another branch"},
        {"REPORTER", cmdReport, [](const World& w) { return report("B_BUY_SELL", w.a); }, Answer::served, "its branch"},
        {"ADMIN", cmdReport, [](const World& w) { return report("B_BUY_SELL_SUM", w.b); }, Answer::served, "no branch: all"},
    };
    // No case is isolated: a served insert or update stays in place for every case after it.
    for (const Case& c : cases) {
        // The case index comes from pointer subtraction within the array, so a failure names its
        // row.
        SCOPED_TRACE(std::string(c.who) + ", code " + std::to_string(c.code) + ", case " +
                     std::to_string(&c - cases) + ": " + c.why);
        TestClient& client = *clients[c.who];
        // Cases expecting no reply wait 1s instead of 5s, since only the timeout can show that
        // nothing came.
        Reply reply = client.request(c.code, c.payload(w), c.expected == Answer::nothing ? 1s : 5s);
        EXPECT_STREQ(answerName(kindOf(reply)), answerName(c.expected));
    }

    // The exchange lists of an employee bound to a branch hold that branch only.
    for (const char* who : {"TELLER", "RECORDS", "ADMIN"}) {
        // Lists with no condition, so only the server's own branch filter limits the rows.
        Reply reply = clients[who]->request(cmdList, listRange("Exchange"));
        // Needs at least the four bytes of the int32 count before reading it.
        ASSERT_GE(reply.bytes.size(), 4u);
        // TELLER and RECORDS at A see exchangeA, sheetless and the exchange TELLER inserted in the
        // cases: 3. ADMIN, bound to no branch, also sees exchangeB: 4.
        EXPECT_EQ(reply.reader().int32(), std::string(who) == "ADMIN" ? 4 : 3) << who;
    }
    // The backup download: only for those who manage employees; anyone else is told
    // there is no archive, and the connection goes on.
    ASSERT_TRUE(clients["TELLER"]->send(2));
    // Read raw because this reply is four zero bytes with nothing after them, not a status and
    // payload.
    EXPECT_EQ(hex(clients["TELLER"]->readRaw(4)), "00000000");
    // A normal request after the refusal shows the connection still answers.
    EXPECT_EQ(kindOf(clients["TELLER"]->request(cmdGet, named("Branch", w.a).out)), Answer::served);
}

// A TestServer with the world stored; the clients log in on it.
struct RightsServer {
    // Runs in the constructor body, after the TestServer member is up, so the world is stored
    // before any client logs in.
    RightsServer() { fillWorld(w); }
    TestServer server{{.maxClient = 6}};
    World w;
    // Uses EXPECT, not ASSERT, so it can return the client; a failed login shows up as a failure
    // and the test goes on.
    std::unique_ptr<TestClient> login(const char* id) {
        auto client = std::make_unique<TestClient>(server.port());
        EXPECT_GT(client->login(id, std::string(id) == "ADMIN" ? defaultAdminPassword : "PASS"), 0) << id;
        return client;
    }
};

TEST(Rights, ARightTakenAwayCountsFromTheNextRequestAndLoginItselfEndsTheConnection) {
    RightsServer s;
    auto admin = s.login("ADMIN");
    auto teller = s.login("TELLER");
    // The Branch read needs a desk right, so served here and refused after the change shows the
    // permission is read again on each request.
    EXPECT_EQ(kindOf(teller->request(cmdGet, named("Branch", s.w.a).out)), Answer::served);
    // Still logged in, the teller loses the desk.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.teller, "TELLER", s.w.a, 1 << rightLogin, 0))),
              Answer::served);
    // The same connection, with no new login, is refused at once.
    EXPECT_EQ(kindOf(teller->request(cmdGet, named("Branch", s.w.a).out)), Answer::refused);
    EXPECT_EQ(kindOf(teller->request(cmdInsert, exchangePayload(exchangeOf({.from = s.w.usd, .to = s.w.hkd,
        .fromAmount = 10, .toAmount = 77, .employee = s.w.teller, .branch = s.w.a})))), Answer::refused);
    // Customer reads need no right, so TELLER can still be served without its desk.
    EXPECT_EQ(kindOf(teller->request(cmdGet, named("Customer", s.w.customer).out)), Answer::served);
    // Without the right to log in, its next request ends its connection and its row.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.teller, "TELLER", s.w.a, 0, 1))), Answer::served);
    // Sent without waiting for a reply, since the expected outcome is the server closing the
    // socket.
    ASSERT_TRUE(teller->send(cmdGet, named("Customer", s.w.customer).out));
    EXPECT_TRUE(teller->closedByServer());
    // Only ADMIN's login entry is left once TELLER's row has been removed.
    EXPECT_TRUE(waitFor([] { return loginRegistry.count() == 1; }));
}

TEST(Rights, AnEmployeesSecretsGoOnlyToItselfAndToThoseWhoManageEmployees) {
    RightsServer s;
    auto admin = s.login("ADMIN");
    auto teller = s.login("TELLER");
    // Reads the status int32 first, then decodes the employee record, and joins id, password and
    // hdsn so one string compares all three.
    auto secrets = [&](TestClient& client, oid_t oid) {
        Reply reply = client.request(cmdGet, named("Employee", (int4)oid).out);
        WireReader r = reply.reader();
        EXPECT_EQ(r.int32(), replyOk);
        Employee e;
        readEmployee(e, r);
        return std::string(e.id) + "/" + e.password + "/" + std::to_string(e.hdsn);
    };
    // Sets ADMIN's hdsn after the world is stored, so a value other than 0 shows whether that
    // field is sent.
    s.server.transaction([&] {
        dbCursor<Employee> admins(dbCursorForUpdate);
        admins.setCurrent(dbReference<Employee>(s.w.admin));
        admins->hdsn = 4242;
        admins.update();
    });
    // TELLER reading ADMIN gets the id but an empty password and hdsn 0.
    EXPECT_EQ(secrets(*teller, s.w.admin), "ADMIN//0");
    // TELLER reading itself gets its own password; its hdsn really is 0.
    EXPECT_EQ(secrets(*teller, s.w.teller), "TELLER/PASS/0");
    EXPECT_EQ(secrets(*admin, s.w.admin), std::string("ADMIN/") + defaultAdminPassword + "/4242");
    EXPECT_EQ(secrets(*admin, s.w.teller), "TELLER/PASS/0");

    // A condition that names a secret field answers nothing, so it cannot tell a
    // password by yes or no; the same condition from ADMIN runs.
    auto records = s.login("RECORDS");
    // Each condition begins with " and " because it is appended to the list's own condition.
    for (const std::string& condition :
         {std::string(" and employee.password='PASS'"), std::string(" and employee.hdsn=0")}) {
        SCOPED_TRACE(condition);
        // RECORDS lacks rightEmployee, so the reply is the exact empty list even though both
        // conditions hold for TELLER's exchanges.
        EXPECT_EQ(hex(records->request(cmdList, listRange("Exchange", condition)).bytes), "0000000000");
        Reply reply = admin->request(cmdList, listRange("Exchange", condition));
        // ADMIN's list is not branch-bound. TELLER's password is PASS and its hdsn is 0 (ADMIN's
        // is 4242), so both conditions match TELLER's exchanges and the count is above 0.
        EXPECT_GT(reply.reader().int32(), 0);
    }
    // A mixed-case spelling of the field is still treated as the secret and lists nothing.
    EXPECT_EQ(hex(records->request(cmdList, listRange("Exchange", " and employee.PassWord<>'X'")).bytes),
              "0000000000");
    Payload customers;
    customers.str("Customer");
    customers.str("employee.password='X' or id<>''");
    customers.int32(0);
    // The or-arm id<>'' holds for every customer, yet the reply is the empty list, so naming the
    // field alone decides it.
    EXPECT_EQ(hex(teller->request(cmdList, customers.out).bytes), "0000000000");
    // A field's name inside a string constant is only text.
    Payload byName;
    byName.str("Customer");
    byName.str("name<>'password'");
    byName.int32(0);
    // C1 is the only customer and its name is not 'password', so exactly 1 row is counted.
    EXPECT_EQ(teller->request(cmdList, byName.out).reader().int32(), 1);
}

// The oids of a list reply's rows: each row an oid text, an int32 stamp and `texts`
// further strings, ended by an empty string (the paged lists after their total).
std::set<std::string> pagedOids(Reply reply, int texts) {
    std::set<std::string> oids;
    WireReader in = reply.reader();
    // Skips the leading total of a paged list.
    in.int32();
    for (;;) {
        std::string oid = in.str();
        // Stops on the empty string that ends the rows, or on overrun. A refused or short reply
        // therefore gives a set holding at most what was read before it ran out.
        if (oid.empty() || in.overrun()) break;
        oids.insert(oid);
        // Skips the row's int32 stamp, then its fixed number of further strings.
        in.int32();
        for (int i = 0; i < texts; i++) in.str();
    }
    return oids;
}

// Passes through a set of strings so both overloads join in the same lexicographic order. For {9,
// 10} the result is "10 9 ", and a text set read off the wire gives the same string.
std::string oidsText(const std::set<oid_t>& oids) {
    std::set<std::string> texts;
    for (oid_t oid : oids) texts.insert(std::to_string(oid));
    std::string joined;
    for (const std::string& t : texts) joined += t + " ";
    return joined;
}

std::string oidsText(const std::set<std::string>& oids) {
    std::string joined;
    for (const std::string& t : oids) joined += t + " ";
    return joined;
}

// What a list condition reads is judged on the compiled condition: however the text
// hides it (a quote inside a comment, a newline, a reference, an ORDER BY), a
// condition that reads an employee's password or disk serial lists nothing for a
// sender without rightEmployee, in the empty reply of its list; ADMIN runs the same.
// A field named only in a comment or a string is not read.
TEST(Rights, AConditionThatReadsASecretListsNothingHoweverItIsWritten) {
    RightsServer s;
    // ADMIN logs in before its disk serial is set.
    auto admin = s.login("ADMIN");
    oid_t keeper = 0;
    s.server.transaction([&] {
        // The adjustment right makes KEEPER's ForeignAdj list served, so an empty reply there can
        // only come from the condition.
        keeper = addEmployee({.id = "KEEPER", .password = "PASS",
                              .permission = loginAndExchange | (1 << rightForeignAdj), .branch = s.w.a});
        // A row that KEEPER's own adjustment and message lists are allowed to hold, so the lists
        // have something a condition could filter.
        addAdjustment({.stamp = 1000, .foreign = s.w.usd, .amount = 5, .employee = keeper, .branch = s.w.a});
        addMessage({.stamp = 1000, .from = keeper, .to = s.w.admin, .text = "to admin"});
        // With hdsn 4242, conditions testing hdsn=4242 match ADMIN and nobody else.
        dbCursor<Employee> admins(dbCursorForUpdate);
        admins.setCurrent(dbReference<Employee>(s.w.admin));
        admins->hdsn = 4242;
        admins.update();
        // Links customer → ADMIN and exchangeA → customer, so the conditions can reach ADMIN's
        // fields through customer.employee and customer.employee.hdsn.
        dbCursor<Customer> customers(dbCursorForUpdate);
        customers.setCurrent(dbReference<Customer>(s.w.customer));
        customers->employee = s.w.admin;
        customers.update();
        dbCursor<Exchange> exchanges(dbCursorForUpdate);
        exchanges.setCurrent(dbReference<Exchange>(s.w.exchangeA));
        exchanges->customer = s.w.customer;
        exchanges.update();
    });
    // Holds KEEPER's client; KEEPER has no rightEmployee, so every secret condition should list
    // nothing for it.
    auto teller = s.login("KEEPER");
    enum List { employees, customers, exchanges, adjustments, messages };
    // Builds each list's own request shape. Employee lists carry name and condition; Customer adds
    // an int32 0; Exchange and ForeignAdj use listRange; messages carry the sender's oid and range
    // first.
    auto request = [](List list, oid_t sender, const std::string& condition) {
        Payload p;
        switch (list) {
        case employees: p.str("Employee"); p.str(condition.c_str()); return p.out;
        case customers: p.str("Customer"); p.str(condition.c_str()); p.int32(0); return p.out;
        case exchanges: return listRange("Exchange", condition);
        case adjustments: return listRange("ForeignAdj", condition);
        // Everything not handled above is the messages list.
        default:
            p.str("EmpMsg");
            ints(p, {(int4)sender, 0, INT32_MAX});
            p.str(condition.c_str());
            p.int32(0);
            return p.out;
        }
    };
    // The right first letter of ADMIN's password, of the others' ("PASS").
    const std::string admins = std::string(1, defaultAdminPassword[0]);
    struct Case {
        List list;
        std::string condition;
    };
    // Each condition reads password or hdsn in some disguise. Some put the read on a new line
    // after a "--'" comment, which resumes the condition. Others sort by the field, read it
    // through current., index its characters, or call length on it.
    const Case secrets[] = {
        {employees, "id='ADMIN' --'\nand password like '" + admins + "%' --'\n"},
        {employees, "id='ADMIN' --'\nand hdsn=4242 --'\n"},
        {employees, "id<>'' --'\norder by password desc --'\n"},
        {employees, "current.password like '" + admins + "%'"},
        {employees, "exists i:(password[i] = 80)"},
        {employees, "length(password) > 3 or hdsn > 0"},
        {customers, "employee<>null --'\nand employee.password like '" + admins + "%' --'\n"},
        {customers, "employee<>null and employee.hdsn=4242"},
        {customers, "id<>'' --'\norder by employee.password --'\n"},
        {exchanges, " and cancel = false --'\nand employee.password like 'P%' --'\n"},
        {exchanges, " and customer<>null and customer.employee.hdsn = 4242"},
        {adjustments, " --'\nand employee.hdsn = 0 --'\n"},
        {adjustments, " and employee.password like '%'"},
        {messages, " --'\nand from.password like '%' --'\n"},
        {messages, " and to<>null and to.hdsn=4242"},
    };
    for (const Case& c : secrets) {
        SCOPED_TRACE(c.condition);
        // Sent as KEEPER, with KEEPER's oid for the messages list.
        Reply refused = teller->request(cmdList, request(c.list, keeper, c.condition));
        // An empty messages list is the int32 0 alone; the other lists answer with the empty paged
        // list.
        EXPECT_EQ(kindOf(refused), c.list == messages ? Answer::noCount : Answer::noRows) << hex(refused.bytes);
        // ADMIN sends the same condition with its own oid; any reply beyond the refusal shapes
        // counts.
        Reply served = admin->request(cmdList, request(c.list, s.w.admin, c.condition));
        EXPECT_EQ(kindOf(served), Answer::served);
    }
    // A field named in a comment or a string is only text.
    for (const std::string& condition : {std::string("id<>'' -- password, hdsn"), std::string("name<>'password'")}) {
        SCOPED_TRACE(condition);
        Reply reply = teller->request(cmdList, request(employees, keeper, condition));
        EXPECT_GT(reply.reader().int32(), 0);
    }
}

// A filter the server adds to a client's condition holds whatever the condition says:
// the sender's own messages (a negative oid: without those to everyone), and an
// employee bound to a branch lists that branch's trading only.
TEST(Rights, AServersFilterHoldsWhateverTheConditionSays) {
    RightsServer s;
    oid_t keeper = 0, mine = 0, notice = 0, adjustmentA = 0;
    s.server.transaction([&] {
        keeper = addEmployee({.id = "KEEPER", .password = "PASS",
                              .permission = loginAndExchange | (1 << rightForeignAdj), .branch = s.w.a});
        // mine is from KEEPER and notice has no receiver. The two private messages neither come
        // from nor go to KEEPER, so no filter should let them through.
        mine = addMessage({.stamp = 1000, .from = keeper, .to = s.w.admin, .text = "mine"});
        notice = addMessage({.stamp = 1000, .from = s.w.admin, .text = "to everyone"});
        addMessage({.stamp = 1000, .from = s.w.admin, .to = s.w.clerk, .text = "private"});
        addMessage({.stamp = 1000, .from = s.w.clerk, .to = s.w.admin, .text = "private"});
        adjustmentA = addAdjustment({.stamp = 1000, .foreign = s.w.usd, .amount = 5, .employee = keeper, .branch = s.w.a});
    });
    auto teller = s.login("KEEPER");
    // Each text tries to widen the list past the server's filter: or-arms, unbalanced parentheses,
    // comments, newlines and an ORDER BY.
    const std::string hostile[] = {
        "",
        " or 1=1",
        "or 1=1",
        ") or (1=1",
        " and 1=1) or (1=1",
        " or 1=1 --",
        " --\n or 1=1",
        "\n or 1=1",
        " or true order by transDate",
        " ) or 1=1 or (",
        " or (from <> null or to = null)",
        " and id <> '' or cancel = false or cancel = true",
        " or branch <> null",
    };
    // Sends an EmpMsg list as KEEPER for the given oid, which may be negated, with the condition
    // text.
    auto messages = [&](int4 employee, const std::string& condition) {
        Payload p;
        p.str("EmpMsg");
        ints(p, {employee, 0, INT32_MAX});
        p.str(condition.c_str());
        p.int32(0);
        return teller->request(cmdList, p.out);
    };
    // Checks only that nothing outside allowed appears; an empty list passes. The exact checks
    // after the loop bound the lists from the other side.
    auto within = [](const std::set<std::string>& listed, const std::set<oid_t>& allowed) {
        for (const std::string& oid : listed) {
            if (allowed.count((oid_t)std::stoul(oid)) == 0) return false;
        }
        return true;
    };
    for (const std::string& condition : hostile) {
        SCOPED_TRACE(condition);
        // KEEPER's oid lists its own messages plus those to everyone: at most mine and notice.
        std::set<std::string> listed = pagedOids(messages((int4)keeper, condition), 3);
        EXPECT_TRUE(within(listed, {mine, notice})) << oidsText(listed);
        // The negated oid drops messages to everyone, leaving at most mine.
        listed = pagedOids(messages(-(int4)keeper, condition), 3);
        EXPECT_TRUE(within(listed, {mine})) << oidsText(listed);
        // Exchange rows carry 11 strings after the stamp; only A's two world exchanges may appear,
        // never exchangeB.
        listed = pagedOids(teller->request(cmdList, listRange("Exchange", condition)), 11);
        EXPECT_TRUE(within(listed, {s.w.exchangeA, s.w.sheetless})) << oidsText(listed);
        // Adjustment rows carry 5 strings; only KEEPER's adjustment at A may appear, not
        // adjustmentB.
        listed = pagedOids(teller->request(cmdList, listRange("ForeignAdj", condition)), 5);
        EXPECT_TRUE(within(listed, {adjustmentA})) << oidsText(listed);
    }
    // The filters take nothing that is the sender's own.
    EXPECT_EQ(oidsText(pagedOids(messages((int4)keeper, " or 1=1"), 3)), oidsText(std::set<oid_t>{mine, notice}));
    // With " or 1=1" the list equals exactly adjustmentA, so the filter neither widens nor drops
    // KEEPER's own row.
    EXPECT_EQ(oidsText(pagedOids(teller->request(cmdList, listRange("ForeignAdj", " or 1=1")), 5)),
              oidsText(std::set<oid_t>{adjustmentA}));
}

TEST(Rights, TheLastManagerOfEmployeesKeepsTheRight) {
    RightsServer s;
    auto admin = s.login("ADMIN");
    // ADMIN is the only one with rightEmployee: it cannot take it from itself ...
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.admin, "ADMIN", 0, allRights & ~(1 << rightEmployee), 0))),
              Answer::refused);
    // ... until another holds it; a deleted employee that is not logged in goes.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.clerk, "CLERK", 0, allRights, 0))), Answer::served);
    // Served once CLERK holds the right; ADMIN keeps login and exchange only.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.admin, "ADMIN", 0, 1 << rightLogin | 1 << rightExchange, 0))),
              Answer::served);
    // The update gave CLERK the password the employee items carry.
    auto clerk = std::make_unique<TestClient>(s.server.port());
    ASSERT_GT(clerk->login("CLERK", defaultAdminPassword), 0);
    {
        // Scoped so the client is destroyed at the closing brace, which ends REPORTER's
        // connection.
        auto reporter = s.login("REPORTER");
        // Refused while REPORTER is logged in.
        EXPECT_EQ(kindOf(clerk->request(cmdDelete, named("Employee", s.w.reporter).out)), Answer::refused)
            << "logged in";
    }
    // ADMIN and CLERK remain logged in once REPORTER's connection is gone.
    EXPECT_TRUE(waitFor([] { return loginRegistry.count() == 2; }));
    // The same delete is served now that REPORTER is not logged in.
    EXPECT_EQ(kindOf(clerk->request(cmdDelete, named("Employee", s.w.reporter).out)), Answer::served);
}

// Managing employees takes both rights: one who holds rightEmployee but cannot log in
// manages nobody, so the last employee holding both keeps both.
TEST(Rights, TheLastManagerIsTheLastWhoCanAlsoLogIn) {
    RightsServer s;
    // LOCKED holds every right but login; it uses the rightBits table where the other tests shift
    // 1 by the right.
    oid_t locked = s.server.transaction([] {
        return addEmployee({.id = "LOCKED", .password = "PASS", .permission = allRights & ~rightBits[rightLogin]});
    });
    auto admin = s.login("ADMIN");
    // Refused: LOCKED holds rightEmployee but cannot log in, so ADMIN is still the last employee
    // with both rights.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.admin, "ADMIN", 0, allRights & ~(1 << rightEmployee), 0))),
              Answer::refused);
    // Taking ADMIN's own login away is refused for the same reason.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.admin, "ADMIN", 0, allRights & ~(1 << rightLogin), 0))),
              Answer::refused);
    // Giving LOCKED the login right makes it a manager: then ADMIN may step down.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(locked, "LOCKED", 0, allRights, 0))), Answer::served);
    // Served now that LOCKED holds both rights; ADMIN's version is still 0 because both earlier
    // updates were refused.
    EXPECT_EQ(kindOf(admin->request(cmdUpdate, employeeUpdate(s.w.admin, "ADMIN", 0, allRights & ~(1 << rightEmployee), 0))),
              Answer::served);
    // Now LOCKED is the last manager: it cannot take its own login away.
    auto manager = std::make_unique<TestClient>(s.server.port());
    // LOCKED logs in with the password its update carried in.
    ASSERT_GT(manager->login("LOCKED", defaultAdminPassword), 0);
    EXPECT_EQ(kindOf(manager->request(cmdUpdate, employeeUpdate(locked, "LOCKED", 0, allRights & ~(1 << rightLogin), 1))),
              Answer::refused);
}

TEST(Rights, TextsAndPicturesOverTheirCapsAreRefusedWhole) {
    RightsServer s;
    auto clerk = s.login("CLERK");
    oid_t category = s.server.transaction([] { return addCategory("02", "Other"); });
    // Builds a Customer insert whose remark is the given number of 'r' characters; id C7 and the
    // new category keep it apart from C1.
    auto customer = [&](size_t remark) {
        Payload p;
        p.str("Customer");
        std::string text(remark, 'r');
        Customer c;
        c.id = "C7";
        c.name = "Cap";
        c.category = category;
        c.remark = text.c_str();
        writeCustomer(c, p);
        return p.out;
    };
    nat4 before = s.server.transaction([] { return countRecords<Customer>(); });
    // One character over maxLongText is refused, and the count check below shows no row was stored
    // from it.
    EXPECT_EQ(kindOf(clerk->request(cmdInsert, customer(maxLongText + 1))), Answer::refused);
    EXPECT_EQ(s.server.transaction([] { return countRecords<Customer>(); }), before);
    // Exactly maxLongText is still served, so the cap itself is allowed.
    EXPECT_EQ(kindOf(clerk->request(cmdInsert, customer(maxLongText))), Answer::served);

    Payload picture;
    picture.str("CustomerFile");
    CustomerFile file;
    file.name = "passport";
    file.customer = s.w.customer;
    writeCustomerFile(file, picture);
    // The length int32 and the bytes after the file record are both one over maxPictureBytes.
    picture.int32(maxPictureBytes + 1);
    picture.out.append((size_t)maxPictureBytes + 1, 'j');
    // Waits 30s because the payload is large.
    EXPECT_EQ(kindOf(clerk->request(cmdInsert, picture.out, 30s)), Answer::refused);
    // The world holds no CustomerFile, so 0 shows the refused picture left nothing behind.
    EXPECT_EQ(s.server.transaction([] { return countRecords<CustomerFile>(); }), 0u);
}

// Every row of every name table: the names each command serves and the rights each
// needs, as the client windows that send them hold them.
TEST(Rights, TheTableOfRequestsNamesTheRightOfEveryRow) {
    constexpr RequiredRights all = openToAll;
    // TELLER holds only rightExchange of the two and is served the Branch read, so a row's rights
    // are met by any one of its bits.
    constexpr RequiredRights desk = needs(rightExchange) | needs(rightExchangeRecord);
    // One entry for every (command, name) row the handler tables should hold, with the rights each
    // needs.
    const std::map<std::pair<int4, std::string>, RequiredRights> expected = {
        {{cmdGet, "Branch"}, desk | needs(rightBranch)}, {{cmdGet, "Customer"}, all},
        {{cmdGet, "CustomerCategory"}, all}, {{cmdGet, "CustomerFile"}, all}, {{cmdGet, "BranchExInfo"}, desk},
        {{cmdGet, "Employee"}, all}, {{cmdGet, "EmpMsg"}, all}, {{cmdGet, "EmpMsgCheck"}, all},
        {{cmdGet, "Exchange"}, needs(rightExchangeRecord)}, {{cmdGet, "ExInfo"}, desk},
        {{cmdGet, "Foreign"}, needs(rightForeignSetup)}, {{cmdGet, "ForeignAdj"}, needs(rightForeignAdj)},
        {{cmdGet, "ForeignRate"}, all}, {{cmdGet, "FPosSetup"}, all},
        {{cmdInsert, "Branch"}, needs(rightBranch)}, {{cmdInsert, "Customer"}, all},
        {{cmdInsert, "CustomerCategory"}, all}, {{cmdInsert, "CustomerFile"}, all},
        {{cmdInsert, "Employee"}, needs(rightEmployee)}, {{cmdInsert, "EmpMsg"}, all},
        {{cmdInsert, "Exchange"}, needs(rightExchange)}, {{cmdInsert, "ExInfo"}, needs(rightExchange)},
        {{cmdInsert, "Foreign"}, needs(rightForeignSetup)},
        {{cmdInsert, "ForeignAdj"}, needs(rightForeignSetup) | needs(rightForeignAdj)},
        {{cmdInsert, "FPosSetup"}, needs(rightReceiptSetup)},
        {{cmdUpdate, "Branch"}, needs(rightBranch)}, {{cmdUpdate, "Customer"}, all},
        {{cmdUpdate, "CustomerCategory"}, all}, {{cmdUpdate, "CustomerFile"}, all}, {{cmdUpdate, "Employee"}, all},
        {{cmdUpdate, "EmpMsg"}, all}, {{cmdUpdate, "Foreign"}, needs(rightForeignSetup)},
        {{cmdUpdate, "FPosSetup"}, needs(rightReceiptSetup)},
        {{cmdDelete, "Branch"}, needs(rightBranch)}, {{cmdDelete, "Customer"}, all},
        {{cmdDelete, "CustomerCategory"}, all}, {{cmdDelete, "CustomerFile"}, all},
        {{cmdDelete, "Employee"}, needs(rightEmployee)}, {{cmdDelete, "EmpMsg"}, all}, {{cmdDelete, "Exchange"}, desk},
        {{cmdDelete, "Foreign"}, needs(rightForeignSetup)}, {{cmdDelete, "ForeignAdj"}, needs(rightForeignAdj)},
        {{cmdDelete, "FPosSetup"}, needs(rightReceiptSetup)},
        {{cmdList, "Branch"}, all}, {{cmdList, "Customer"}, all}, {{cmdList, "CustomerCategory"}, all},
        {{cmdList, "CustomerFile"}, all}, {{cmdList, "Employee"}, all}, {{cmdList, "EmpMsg"}, all},
        {{cmdList, "Exchange"}, desk}, {{cmdList, "Foreign"}, all}, {{cmdList, "ForeignAdj"}, needs(rightForeignAdj)},
        {{cmdList, "FPosSetup"}, needs(rightReceiptSetup) | needs(rightBranch)},
        {{cmdReport, "B_BUY_SELL_SUM"}, needs(rightBranchReport)}, {{cmdReport, "B_BUY_SELL"}, needs(rightBranchReport)},
    };
    // The six command codes that serve named requests, each with its table.
    const std::pair<int4, NamedRequestTable> tables[] = {
        {cmdGet, getRequests}, {cmdInsert, insertRequests}, {cmdUpdate, updateRequests},
        {cmdDelete, deleteRequests}, {cmdList, listRequests}, {cmdReport, reportRequests},
    };
    std::set<std::pair<int4, std::string>> seen;
    for (const auto& [code, table] : tables) {
        for (const NamedRequest& row : table) {
            SCOPED_TRACE(std::to_string(code) + " " + row.name);
            // A name appearing twice under one code fails here.
            EXPECT_TRUE(seen.insert({code, row.name}).second) << "served twice";
            EXPECT_NE(row.serve, nullptr);
            auto right = expected.find({code, row.name});
            // ASSERT, since the comparison below reads the entry found.
            ASSERT_NE(right, expected.end()) << "a row without its right in this table";
            EXPECT_EQ(row.rights, right->second);
            // Only the rights that client windows use open a request.
            EXPECT_EQ(row.rights & ~((1 << rightNamedCount) - 1), 0);
            // Login is never a row's right; it is checked per command through needsLogin below.
            EXPECT_EQ(row.rights & needs(rightLogin), 0);
        }
    }
    // With no duplicates and every row found in expected, equal sizes mean every expected row
    // appears in some table.
    EXPECT_EQ(seen.size(), expected.size());
    // Before a login only the client program and the login are served; every code
    // that changes the database commits.
    for (int4 code = 0; code < serverCommandCount; code++) {
        SCOPED_TRACE(code);
        // Only the client-program and login commands run without a login.
        EXPECT_EQ(serverCommands[code].needsLogin, code != cmdClientProgram && code != cmdLogin);
        // Exactly insert, update, delete and list are marked as changing the database.
        EXPECT_EQ(serverCommands[code].changes, code == cmdInsert || code == cmdUpdate || code == cmdDelete || code == cmdList);
    }
}

}  // namespace
