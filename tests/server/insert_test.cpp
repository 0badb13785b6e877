/*
 * Tests of the server's insert request, and of picture replacement through update. Each test
 * starts a TestServer, sends payloads from a client logged in as ADMIN, and checks the reply
 * status and, inside server transactions, the stored records and the picture files. Every payload
 * starts with a table name followed by that table's record fields. The cut-short test relies on
 * the name being followed by a zero byte. FullDisk must be declared before TestServer so that it
 * is destroyed after the server stops.
 */
#include "support/posting_support.h"

#include "server/handlers/handlers.h"
#include "server/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <type_traits>

namespace {

using namespace server_test;

// The payload of an insert: the table name and the record.
template <class T>
std::string insertPayload(const char* table, const T& record, void (*write)(const T&, WireWriter&)) {
    // The writer appends the record's fields after the name, so the server sees the table name
    // before any record bytes.
    Payload p;
    p.str(table);
    write(record, p);
    return p.out;
}

// The rate blocks go to the writer as a pointer and a count, so an empty vector sends a currency
// with no blocks.
std::string foreignPayload(const Foreign& currency, const std::vector<BranchExInfo>& rates) {
    Payload p;
    p.str("Foreign");
    writeForeignWithRates(currency, rates.data(), rates.size(), p);
    return p.out;
}

// The byte count is sent separately from the bytes, so a test can claim more bytes than it sends
// (23 against 22) or a negative length.
std::string customerFilePayload(const char* name, int4 customer, int4 stamp, const std::string& jpeg,
                                int4 count) {
    Payload p;
    p.str("CustomerFile");
    p.str(name);
    p.int32(customer);
    p.int32(stamp);
    p.int32(count);
    p.appendBytes(jpeg.data(), jpeg.size());
    return p.out;
}

std::string customerFilePayload(const char* name, int4 customer, const std::string& jpeg) {
    // The stamp is fixed so that the stored transDate can be compared exactly. The count is always
    // the true length of the picture.
    return customerFilePayload(name, customer, 1700000000, jpeg, (int4)jpeg.size());
}

// A client logged in as ADMIN, connected again whenever the server ended the
// connection.
class Session {
  public:
    explicit Session(int port) : port(port) {}
    // The client is made and logged in on first use. It is dropped whenever no reply arrives, so
    // the next request reconnects and a test can go on after the server has closed a connection.
    Reply request(int4 code, const std::string& payload) {
        if (client == nullptr) {
            client = std::make_unique<TestClient>(port);
            EXPECT_GT(client->login(), 0);
        }
        Reply reply = client->request(code, payload);
        if (!reply.received) {
            client.reset();
        }
        return reply;
    }
    // A positive status is the new record's oid. A refusal gives replyFailed.
    int4 insert(const std::string& payload) { return statusOf(request(cmdInsert, payload)); }

  private:
    int port;
    std::unique_ptr<TestClient> client;
};

// ---- Identifiers and duplicates, table by table ------------------------------------------

// A table whose records get generated identifiers, with a record of it by id and name.
struct IdentifiedTable {
    const char* table;
    // The id expected when an empty id is sent and the table holds no whole-number id yet.
    const char* startingValue;
    std::function<std::string(const char* id, const char* name)> payload;
    // This must run inside a server transaction, because it reads the database directly.
    std::function<std::string(oid_t)> storedId;   // "" when there is no such record
};

// The table's payload of a record with the id and name given (customers of the
// category given), and the id stored under an oid.
template <class T>
IdentifiedTable identified(const char* table, const char* startingValue,
                           void (*write)(const T&, WireWriter&), const oid_t& category) {
    // category is captured by reference. A Customer payload therefore uses whatever value the
    // caller's variable holds when the payload is built, not when the table list was made.
    auto payload = [table, write, &category](const char* id, const char* name) {
        T record;
        record.id = id;
        record.name = name;
        // Only customers carry a category, so other record types skip this assignment at compile
        // time.
        if constexpr (std::is_same_v<T, Customer>) {
            record.category = category;
        }
        // A currency's rate blocks follow it: none while there is no branch.
        return insertPayload(table, record, write);
    };
    // The marker text cannot equal any expected id, so a missing record, or one whose oid field
    // differs from the key used to find it, fails the comparison visibly.
    auto storedId = [](oid_t oid) {
        dbCursor<T> record;
        if (!findRecord(record, (int4)oid) || record->oid != (int4)oid) {
            return std::string("<missing or without its oid>");
        }
        return std::string(record->id);
    };
    return {table, startingValue, payload, storedId};
}

// Currencies come first: they are sent with one rate block per branch, and have none
// to send because there is no branch yet.
std::vector<IdentifiedTable> identifiedTables(const oid_t& category) {
    // Tests index into this list: [1] is Branch and [4] is Customer. CustomerCategory must come
    // before Customer, so the identifier test has a category to give customers.
    return {
        identified<Foreign>("Foreign", "10", writeForeign, category),
        identified<Branch>("Branch", "101", writeBranch, category),
        identified<CustomerCategory>("CustomerCategory", "101", writeCategory, category),
        identified<FPosSetup>("FPosSetup", "101", writeFPosSetup, category),
        identified<Customer>("Customer", "1001", writeCustomer, category),
    };
}

// For Branch the steps trace as follows: "" gives 101, "" gives 102, then "X7", "9999" and "10000"
// are stored as sent, "" gives 10001, "00042" is kept, and "" gives 10002.
TEST(Insert, IdentifiersFollowTheGreatestNumberOrStartAtTheTablesValue) {
    TestServer server;
    oid_t category = 0;
    Session session(server.port());
    for (const IdentifiedTable& t : identifiedTables(category)) {
        SCOPED_TRACE(t.table);
        // The category chosen is the first one in the table, which an earlier pass of this loop
        // inserted. Assigning it here reaches the Customer payload through its captured reference.
        if (std::strcmp(t.table, "Customer") == 0) {
            // Customers need a category; the category table is done by now.
            category = server.transaction([] {
                dbCursor<CustomerCategory> categories;
                categories.select();
                return categories.currentOid().getOid();
            });
        }
        struct Step {
            const char* sent;
            // "+1" stands for one more than the id stored by the step before.
            const char* stored;   // null: the table's starting value
        } steps[] = {
            {"", nullptr},
            {"", "+1"},
            {"X7", "X7"},          // a given identifier stays as sent
            {"9999", "9999"},
            {"10000", "10000"},
            {"", "10001"},         // by number, not text ("9999" is the greatest text)
            {"00042", "00042"},
            {"", "10002"},
        };
        // Holds the id stored by the last step, which is the base for the next "+1". With Foreign,
        // "10" then becomes "11".
        std::string previous;
        int n = 0;
        for (const Step& s : steps) {
            std::string name = std::string("N") + std::to_string(n++);
            // Each record gets a distinct name, N0 to N7, so the name checks never refuse these
            // inserts.
            int4 oid = session.insert(t.payload(s.sent, name.c_str()));
            ASSERT_GT(oid, 0) << s.sent;
            std::string id = server.transaction([&] { return t.storedId((oid_t)oid); });
            std::string want = s.stored == nullptr                ? t.startingValue
                               : std::strcmp(s.stored, "+1") == 0 ? std::to_string(std::stoi(previous) + 1)
                                                                  : s.stored;
            EXPECT_EQ(id, want) << "sent \"" << s.sent << "\"";
            previous = id;
        }
    }
}

// "HQ" and "12AB" are both not whole numbers, so there is no greatest number to follow. Branch's
// starting value is not used either once the table has records.
TEST(Insert, WithNoWholeNumberAmongTheIdentifiersTheNewOneStaysEmpty) {
    TestServer server;
    Session session(server.port());
    // Index 1 is the Branch entry of the table list.
    IdentifiedTable branches = identifiedTables(0)[1];
    ASSERT_GT(session.insert(branches.payload("HQ", "head office")), 0);
    ASSERT_GT(session.insert(branches.payload("12AB", "second")), 0);
    int4 oid = session.insert(branches.payload("", "third"));
    ASSERT_GT(oid, 0);
    EXPECT_EQ(server.transaction([&] { return branches.storedId((oid_t)oid); }), "");
}

TEST(Insert, DuplicateNamesAndIdentifiersAreRefusedAsTheTextTheyAre) {
    TestServer server;
    Session session(server.port());
    // The category is stored up front so that customers sent by id pass the category check, and
    // only the duplicate rule can refuse them.
    oid_t category = server.transaction([] {
        CustomerCategory c;
        c.name = "Regular";
        return appDatabase.insert(c).getOid();
    });
    std::vector<IdentifiedTable> tables = identifiedTables(category);
    for (const IdentifiedTable& t : tables) {
        SCOPED_TRACE(t.table);
        // Every table except Customer is tested for duplicate names, sent with an empty id.
        // Customers are tested for duplicate ids instead.
        bool byName = std::strcmp(t.table, "Customer") != 0;
        // Text that would be query syntax if it were spliced into the condition.
        for (const char* value : {"O'Brien", "x' or name<>'", "Plain"}) {
            // For customers, the two payloads differ in name, so only the id can collide.
            std::string first = byName ? t.payload("", value) : t.payload(value, "one");
            std::string again = byName ? t.payload("", value) : t.payload(value, "two");
            EXPECT_GT(session.insert(first), 0) << value;
            EXPECT_EQ(session.insert(again), replyFailed) << value;
        }
    }
    // Customers with an empty id are not duplicates of each other.
    EXPECT_GT(session.insert(tables[4].payload("", "A")), 0);
    // The second insert repeats the first exactly and is still accepted.
    EXPECT_GT(session.insert(tables[4].payload("", "A")), 0);

    // The apostrophe in the id checks that employee ids are compared as plain text too.
    Employee e;
    e.id = "O'NEIL";
    e.password = "P";
    EXPECT_GT(session.insert(insertPayload("Employee", e, writeEmployee)), 0);
    EXPECT_EQ(session.insert(insertPayload("Employee", e, writeEmployee)), replyFailed);
    // Two employees: the ADMIN account the session logs in as, and O'NEIL. The repeated insert
    // added nothing.
    server.transaction([] { EXPECT_EQ(countRecords<Employee>(), 2u); });
}

// ---- The rules of each table ---------------------------------------------------------------

TEST(Insert, ANewBranchGetsAStockRecordOfEveryCurrencyWithTheFirstBranchsRates) {
    TestServer server;
    // Holds the first branch, a currency with rates, a currency with no rate blocks, and a layout
    // that a branch can point to.
    struct {
        oid_t first = 0, usd = 0, bare = 0, layout = 0;
    } w;
    server.transaction([&] {
        w.first = addBranch({.id = "101", .name = "first"});
        w.usd = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.78, .balance = 400});
        Foreign bare;
        bare.name = "bare";
        w.bare = appDatabase.insert(bare).getOid();
        FPosSetup layout;
        w.layout = appDatabase.insert(layout).getOid();
    });
    Session session(server.port());
    // exId is set to a distinct value so the test can see that it is stored as sent.
    auto branch = [](const char* name, int1 declen, oid_t layout) {
        Branch b;
        b.name = name;
        b.declen = declen;
        b.fPosSetup = layout;
        b.exId = 330500001;
        return insertPayload("Branch", b, writeBranch);
    };
    // A snapshot of the posting state, so the test can check that refused inserts leave it
    // unchanged.
    std::string before = server.transaction([] { return postingState(); });
    // Decimals of -1, 3 and 100 are refused. Values 2 and 1 appear below, with 1 accepted.
    for (int1 declen : {-1, 3, 100}) {
        EXPECT_EQ(session.insert(branch("wrong decimals", declen, 0)), replyFailed) << (int)declen;
    }
    // Decimals of 2 are combined with a currency's oid as the layout, so only the layout reference
    // can be the cause of refusal.
    EXPECT_EQ(session.insert(branch("wrong layout", 2, w.usd)), replyFailed);
    EXPECT_EQ(server.transaction([] { return postingState(); }), before);

    int4 oid = session.insert(branch("second", 1, w.layout));
    ASSERT_GT(oid, 0);
    server.transaction([&] {
        dbCursor<Branch> stored;
        ASSERT_TRUE(findRecord(stored, oid));
        EXPECT_EQ(stored->oid, oid);
        EXPECT_EQ(stored->exId, 330500001);
        EXPECT_EQ(stored->declen, 1);
        EXPECT_EQ(stored->fPosSetup.getOid(), w.layout);
        struct Expected {
            oid_t currency;
            int blocks;
            double rate;   // buy, sell and sold of the new block
        } expected[] = {{w.usd, 2, 0}, {w.bare, 1, 1.0}};
        for (const Expected& x : expected) {
            dbCursor<Foreign> currency;
            ASSERT_TRUE(findRecord(currency, (int4)x.currency));
            // Both currencies are expected at version 1 after the branch insert.
            EXPECT_EQ(currency->version, 1);
            ASSERT_EQ(currency->branchExInfos.size(), x.blocks);
            dbCursor<BranchExInfo> added;
            // The new branch's block is expected to be the last one in the list: block 2 of USD
            // and block 1 of the bare currency.
            ASSERT_TRUE(findRecord(added, (int4)currency->branchExInfos[x.blocks - 1].getOid()));
            EXPECT_EQ(added->branch.getOid(), (oid_t)oid);
            EXPECT_EQ(added->balance, 0);
            EXPECT_EQ(added->cost, 0);
            // USD copies 7.7, 7.85 and 7.78 from the first branch. The bare currency had no block
            // to copy from and gets 1.0 for each rate.
            if (x.rate == 0) {
                EXPECT_EQ(added->buy, 7.7);
                EXPECT_EQ(added->sell, 7.85);
                EXPECT_EQ(added->sold, 7.78);
            } else {
                EXPECT_EQ(added->buy, x.rate);
                EXPECT_EQ(added->sell, x.rate);
                EXPECT_EQ(added->sold, x.rate);
            }
        }
    });
}

TEST(Insert, ACurrencyTakesOneRateBlockPerBranchWithoutStock) {
    TestServer server;
    oid_t branches[2] = {};
    oid_t category = server.transaction([&] {
        branches[0] = addBranch({.id = "101", .name = "A"});
        branches[1] = addBranch({.id = "102", .name = "B"});
        CustomerCategory c;
        return appDatabase.insert(c).getOid();
    });
    Session session(server.port());
    Foreign usd;
    usd.name = "USD";
    // Non-default flags, decimals and image bytes, so the test can check that each field is stored
    // as sent.
    usd.divide = true;
    usd.isShow = true;
    usd.printDec = 3;
    dbByteArray flag;
    flag.assign((const int1*)"\xFF\xD8\xFF\xD9", 4);
    usd.image = flag;
    auto block = [](oid_t branch, double buy) {
        BranchExInfo b;
        b.branch = branch;
        b.buy = buy;
        b.sell = buy + 0.1;
        b.sold = buy + 0.05;
        b.balance = 1e6;   // stock is never sent into existence
        b.cost = 5e5;
        return b;
    };
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    BranchExInfo withNan = block(branches[1], 7.8);
    withNan.sold = nan;
    // Two valid blocks followed by trailing zero bytes make up the "a block too many" case.
    std::string extra = foreignPayload(usd, {block(branches[1], 7.8), block(branches[0], 7.7)});
    extra += std::string(44, '\0');
    struct Refused {
        const char* what;
        std::string payload;
    } refused[] = {
        {"a block too few", foreignPayload(usd, {block(branches[0], 7.7)})},
        {"a block too many", extra},
        {"a branch twice", foreignPayload(usd, {block(branches[0], 7.7), block(branches[0], 7.8)})},
        {"no such branch", foreignPayload(usd, {block(branches[0], 7.7), block(category, 7.8)})},
        {"no branch", foreignPayload(usd, {block(branches[0], 7.7), block(0, 7.8)})},
        {"a rate that is no number", foreignPayload(usd, {block(branches[0], 7.7), withNan})},
        // Below the currency window's lowest rate: no rate at all.
        {"a rate of 0", foreignPayload(usd, {block(branches[0], 7.7), block(branches[1], 0)})},
        {"a negative rate", foreignPayload(usd, {block(branches[0], 7.7), block(branches[1], -8.3)})},
        {"a denormal rate", foreignPayload(usd, {block(branches[0], 5e-324), block(branches[1], 7.8)})},
        {"a rate below 0.0001", foreignPayload(usd, {block(branches[0], 7.7), block(branches[1], 0.00009)})},
    };
    // Every refused currency must leave the posting state unchanged, and so no block either.
    std::string before = server.transaction([] { return postingState(); });
    for (const Refused& r : refused) {
        EXPECT_EQ(session.insert(r.payload), replyFailed) << r.what;
    }
    EXPECT_EQ(server.transaction([] { return postingState(); }), before);

    Foreign vnd;
    vnd.name = "VND";
    // A rate of exactly 0.0001 is accepted, so this is the lower bound that the 0.00009 case falls
    // just below.
    EXPECT_GT(session.insert(foreignPayload(vnd, {block(branches[0], 0.0001), block(branches[1], 0.0001)})), 0);
    // Blocks in any order, kept in the order sent.
    int4 oid = session.insert(foreignPayload(usd, {block(branches[1], 7.8), block(branches[0], 7.7)}));
    ASSERT_GT(oid, 0);
    server.transaction([&] {
        dbCursor<Foreign> stored;
        ASSERT_TRUE(findRecord(stored, oid));
        EXPECT_EQ(stored->oid, oid);
        // VND was inserted first with an empty id and no currency before it, so it got the
        // starting value "10". USD then follows it with "11".
        EXPECT_STREQ(stored->id, "11");
        EXPECT_TRUE(stored->divide);
        EXPECT_EQ(stored->printDec, 3);
        ASSERT_EQ(stored->image.size(), 4);
        EXPECT_EQ(stored->image[3], (int1)0xD9);
        ASSERT_EQ(stored->branchExInfos.size(), 2);
        for (int i = 0; i < 2; i++) {
            dbCursor<BranchExInfo> rates;
            ASSERT_TRUE(findRecord(rates, (int4)stored->branchExInfos[i].getOid()));
            // The block sent first was branch B's, so entry 0 holds branches[1] at 7.8, and entry
            // 1 holds branches[0] at 7.7.
            EXPECT_EQ(rates->branch.getOid(), branches[1 - i]);
            EXPECT_EQ(rates->buy, i == 0 ? 7.8 : 7.7);
            EXPECT_EQ(rates->balance, 0);
            EXPECT_EQ(rates->cost, 0);
        }
    });
}

TEST(Insert, ReferencesAndNumbersOfTheOtherTablesAreChecked) {
    TestServer server;
    oid_t category = 0, branch = 0, admin = 0;
    server.transaction([&] {
        branch = addBranch({});
        CustomerCategory c;
        category = appDatabase.insert(c).getOid();
        admin = adminOid();
    });
    Session session(server.port());
    // The employee field is filled in so the test can check that the server replaces it with the
    // sender.
    auto customer = [&](oid_t withCategory, oid_t employee) {
        Customer c;
        c.category = withCategory;
        c.employee = employee;
        return insertPayload("Customer", c, writeCustomer);
    };
    auto employee = [&](const char* id, oid_t home) {
        Employee e;
        e.id = id;
        e.branch = home;
        return insertPayload("Employee", e, writeEmployee);
    };
    auto layout = [](const char* name, float width) {
        FPosSetup l;
        l.name = name;
        l.pageWidth = width;
        l.pageHeight = 80;
        return insertPayload("FPosSetup", l, writeFPosSetup);
    };
    Foreign currency;
    currency.name = "EUR";
    // The currency's employee reference points at a branch. The single block matches the single
    // branch, so only that reference can cause the refusal.
    currency.employee = branch;
    struct Case {
        const char* what;
        std::string payload;
        bool accepted;
    } cases[] = {
        {"customer without a category", customer(0, 0), false},
        {"customer of a category that is a branch", customer(branch, 0), false},
        // The last editor is the sender, whatever the request says.
        {"customer said to be made by a branch", customer(category, branch), true},
        {"customer", customer(category, admin), true},
        {"employee of a branch that is a category", employee("E1", category), false},
        {"employee of a branch", employee("E2", branch), true},
        {"employee of no branch", employee("E3", 0), true},
        {"layout of infinite width", layout("L1", std::numeric_limits<float>::infinity()), false},
        {"layout", layout("L2", 72), true},
        {"currency kept by a branch", foreignPayload(currency, {BranchExInfo{.branch = branch}}), false},
    };
    // Only acceptance is compared, as a positive status. The status itself is printed on a
    // mismatch.
    for (const Case& c : cases) {
        int4 status = session.insert(c.payload);
        EXPECT_EQ(status > 0, c.accepted) << c.what << ": " << status;
    }
    server.transaction([&] {
        // Two customers are accepted: the one with a branch given as its employee and the one with
        // admin.
        EXPECT_EQ(countRecords<Customer>(), 2u);
        dbCursor<Customer> customers;
        customers.select();
        // select() positions the cursor on the first customer, and do-while checks it before
        // fetching the next. The count of two above guarantees there is a first.
        do {
            EXPECT_EQ(customers->employee.getOid(), admin);
        } while (customers.fetchNext() != nullptr);
        // Three employees: ADMIN, E2 and E3. E1 was refused.
        EXPECT_EQ(countRecords<Employee>(), 3u);
        EXPECT_EQ(countRecords<FPosSetup>(), 1u);
        EXPECT_EQ(countRecords<Foreign>(), 0u);
    });
}

TEST(Insert, EmployeesAndMessagesAreDatedByTheServer) {
    TestServer server;
    oid_t admin = server.transaction([] { return adminOid(); });
    Session session(server.port());
    // The stored dates must fall between this stamp and the one taken after the message is sent.
    int4 before = dbDateTime::now().stamp;
    Employee e;
    e.id = "NEW";
    e.password = "P";
    int4 employee = session.insert(insertPayload("Employee", e, writeEmployee));
    ASSERT_GT(employee, 0);
    auto message = [](oid_t from, oid_t to) {
        EmpMsg m;
        m.message = "hello";
        m.from = from;
        m.to = to;
        // The date sent is ignored. The server stamps its own time, as the window checks below
        // show.
        m.transDate = dbDateTime(12345);
        return insertPayload("EmpMsg", m, writeEmpMsg);
    };
    // Only the employee logged in sends, to everybody or to a stored employee.
    EXPECT_EQ(session.insert(message((oid_t)employee, 0)), replyFailed);
    // Refused because the recipient oid has no stored employee.
    EXPECT_EQ(session.insert(message(admin, admin + 100000)), replyFailed);
    int4 sent = session.insert(message(admin, (oid_t)employee));
    ASSERT_GT(sent, 0);
    int4 after = dbDateTime::now().stamp;
    server.transaction([&] {
        EXPECT_EQ(countRecords<EmpMsg>(), 1u);
        dbCursor<Employee> stored;
        ASSERT_TRUE(findRecord(stored, employee));
        EXPECT_EQ(stored->oid, employee);
        // The new employee's messageDate falls inside the window.
        EXPECT_GE(stored->messageDate.stamp, before);
        EXPECT_LE(stored->messageDate.stamp, after);
        dbCursor<EmpMsg> msg;
        ASSERT_TRUE(findRecord(msg, sent));
        EXPECT_EQ(msg->oid, sent);
        EXPECT_GE(msg->transDate.stamp, before);
        EXPECT_LE(msg->transDate.stamp, after);
        ASSERT_TRUE(findRecord(stored, (int4)admin));
        // The sender's messageDate is expected to match the message's own date exactly.
        EXPECT_EQ(stored->messageDate, msg->transDate);
    });
}

// ---- Document pictures ------------------------------------------------------------------------

mode_t modeOf(const std::string& path) {
    struct stat info;
    // Keeps the permission, setuid, setgid and sticky bits. A missing path gives 0, which never
    // matches 0700 or 0600.
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string fileText(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Insert, APictureIsInPlaceBeforeItsRecordIsStored) {
    TestServer server;
    oid_t category = 0;
    oid_t customer = server.transaction([&] {
        Customer c;
        // The category is stored first, and the customer points at it through the reference that
        // insert returns.
        c.category = appDatabase.insert(CustomerCategory());
        category = c.category.getOid();
        return appDatabase.insert(c).getOid();
    });
    Session session(server.port());
    // The length is given explicitly, so the embedded zero byte is kept and the picture is 22
    // bytes long.
    std::string jpeg("\xFF\xD8\xFF\xE0 picture \0 bytes \xFF\xD9", 22);
    std::string folder = server.folder() + "/photo";
    struct Refused {
        const char* what;
        std::string payload;
    } refused[] = {
        {"no such customer", customerFilePayload("ID card", (int4)customer + 1000, jpeg)},
        {"a customer that is a category", customerFilePayload("ID card", (int4)category, jpeg)},
        {"no picture", customerFilePayload("ID card", (int4)customer, "")},
        {"a negative length", customerFilePayload("ID card", (int4)customer, 0, "", -5)},
        {"fewer bytes than said", customerFilePayload("ID card", (int4)customer, 0, jpeg, 23)},
    };
    // All of these must fail before any file or folder is made. The next two checks confirm that.
    for (const Refused& r : refused) {
        EXPECT_EQ(session.insert(r.payload), replyFailed) << r.what;
    }
    server.transaction([] { EXPECT_EQ(countRecords<CustomerFile>(), 0u); });
    EXPECT_FALSE(std::filesystem::exists(folder));

    int4 oid = session.insert(customerFilePayload("ID card", (int4)customer, jpeg));
    ASSERT_GT(oid, 0);
    // Pictures are named by their record's oid under the server folder's photo directory.
    std::string path = folder + "/" + std::to_string(oid) + ".jpg";
    EXPECT_EQ(photoPath((oid_t)oid), path);
    EXPECT_EQ(fileText(path), jpeg);
    // The folder is readable only by its owner, and so is the picture file.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    // No temporary file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    server.transaction([&] {
        dbCursor<CustomerFile> stored;
        ASSERT_TRUE(findRecord(stored, oid));
        EXPECT_EQ(stored->oid, oid);
        EXPECT_STREQ(stored->name, "ID card");
        EXPECT_EQ(stored->customer.getOid(), customer);
        EXPECT_EQ(stored->transDate.stamp, 1700000000);
    });

    // A picture that cannot be written leaves no record: the request is refused as a whole.
    std::filesystem::remove_all(folder);
    // A plain file now stands where the folder should be, so the picture cannot be written there.
    std::ofstream(folder) << "not a folder";
    Reply unwritten = session.request(cmdInsert, customerFilePayload("passport", (int4)customer, jpeg));
    ASSERT_TRUE(unwritten.received) << "the connection ended without a reply";
    EXPECT_EQ(unwritten.reader().int32(), replyFailed);
    server.transaction([] {
        EXPECT_EQ(countRecords<CustomerFile>(), 1u);
        // The earlier picture is still the only record, and one TivraException record exists
        // afterward.
        EXPECT_EQ(countRecords<TivraException>(), 1u);
    });
}

std::string storedPictureName(TestServer& server, int4 picture) {
    return server.transaction([&] {
        dbCursor<CustomerFile> stored;
        // "(none)" differs from every name the tests use, so a lost record fails the comparison.
        return findRecord(stored, picture) ? std::string(stored->name) : std::string("(none)");
    });
}

// A disk that takes no more bytes, while `full` is set. Installed before the server
// starts and removed after it stopped, so that no worker ever meets a change of it.
class FullDisk : public BackupFileSystem {
  public:
    FullDisk() { install(this); }
    ~FullDisk() override { install(nullptr); }
    int write(int fd, const void* data, size_t size) override {
        // While full is set, each write reports ENOSPC and writes nothing. Otherwise the write
        // passes on to the base class.
        return full ? ENOSPC : BackupFileSystem::write(fd, data, size);
    }
    // Atomic, because the test thread sets it while server workers read it.
    std::atomic<bool> full{false};
};

// A document picture refused by a full disk, added or replaced, is answered with the
// failed reply as a posting refused so is, on a connection that serves on; nothing of it
// is stored: no record, no new name, no file but the pictures there were.
TEST(Insert, APictureRefusedByAFullDiskIsAnsweredAndStoresNothing) {
    FullDisk disk;
    TestServer server;
    oid_t customer = server.transaction([] { return addCustomer({.category = addCategory("101", "C")}); });
    // A plain TestClient is used rather than a Session, which would reconnect silently. This lets
    // the test prove that the same connection keeps serving after a refusal.
    TestClient client(server.port());
    ASSERT_GT(client.login(), 0);
    int4 card = statusOf(client.request(cmdInsert, customerFilePayload("card", (int4)customer, "OLD")));
    ASSERT_GT(card, 0);
    // The update payload is the table name, the picture's oid, the new name, the byte count, then
    // the bytes. It has no customer or stamp, unlike the insert payload.
    Payload replaced;
    replaced.str("CustomerFile");
    replaced.int32(card);
    replaced.str("visa");
    replaced.int32(3);
    replaced.appendBytes("NEW", 3);
    struct Case {
        const char* what;
        int4 code;
        std::string payload;
    } cases[] = {
        {"a new picture", cmdInsert, customerFilePayload("passport", (int4)customer, "NEW")},
        {"a picture replaced", cmdUpdate, replaced.out},
    };
    std::string photos = server.folder() + "/photo";
    auto filesIn = [](const std::string& folder) {
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before each case, because a successful first case adds a record that the second
        // case must account for.
        nat4 pictures = server.transaction([] { return countRecords<CustomerFile>(); });
        // The disk is full only for the first request of each case. The retry below runs with
        // room.
        disk.full = true;
        Reply reply = client.request(c.code, c.payload);
        disk.full = false;
        ASSERT_TRUE(reply.received) << "the connection ended without a reply";
        EXPECT_EQ(reply.reader().int32(), replyFailed);
        EXPECT_EQ(server.transaction([] { return countRecords<CustomerFile>(); }), pictures);
        EXPECT_EQ(storedPictureName(server, card), "card");
        EXPECT_EQ(fileText(photoPath((oid_t)card)), "OLD");
        // There is one file per stored picture, so a partly written file would show up here.
        EXPECT_EQ(filesIn(photos), (long)pictures);
        // With room again the same connection stores it.
        int4 status = statusOf(client.request(c.code, c.payload));
        // An insert answers with the new oid. An update answers with replyOk.
        EXPECT_TRUE(c.code == cmdInsert ? status > 0 : status == replyOk) << status;
    }
    // After the successful update, the card's file holds the replacement bytes.
    EXPECT_EQ(fileText(photoPath((oid_t)card)), "NEW");
}

// A picture whose record cannot be committed is taken away again: no file outlives the
// request that failed.
TEST(Insert, APictureWhoseRecordFailsToCommitIsRemoved) {
    FailingCommit commits;
    TestServer server;
    oid_t customer = server.transaction([&] {
        Customer c;
        c.category = appDatabase.insert(CustomerCategory());
        return appDatabase.insert(c).getOid();
    });
    Session session(server.port());
    // One commit is set to fail. The count dropping to 0 afterward shows that the failure was used
    // by this request.
    commits.failures = 1;
    // The failed commit ends the connection with no reply, and Session drops that client.
    EXPECT_FALSE(session.request(cmdInsert, customerFilePayload("ID card", (int4)customer, "JPEG")).received);
    EXPECT_EQ(commits.failures, 0);
    std::filesystem::path photos(server.folder() + "/photo");
    EXPECT_TRUE(!std::filesystem::exists(photos) || std::filesystem::is_empty(photos));
    server.transaction([] { EXPECT_EQ(countRecords<CustomerFile>(), 0u); });
}

// ---- Requests cut short ----------------------------------------------------------------------

TEST(Insert, ARequestCutShortAnywhereStoresNothing) {
    TestServer server;
    oid_t branch = 0, teller = 0, usd = 0, hkd = 0, category = 0, customer = 0, exchange = 0;
    server.transaction([&] {
        branch = addBranch({});
        teller = adminOid();
        usd = addCurrency({.id = "10", .name = "USD", .balance = 100});
        hkd = addCurrency({.id = "0", .name = "HKD", .balance = 100});
        CustomerCategory c;
        category = appDatabase.insert(c).getOid();
        Customer cu;
        cu.category = category;
        customer = appDatabase.insert(cu).getOid();
        Exchange e;
        exchange = appDatabase.insert(e).getOid();
    });
    // The font bytes give the layout a variable-length field, so cuts also land inside it.
    auto withFont = [](FPosSetup l) {
        static const int1 font[] = {1, 2, 3};
        l.titleFont.assign(font, 3);
        l.name = "L";
        return l;
    };
    Exchange e;
    e.branch = branch;
    e.employee = teller;
    e.from = usd;
    e.fromAmount = 1;
    e.to = hkd;
    e.toAmount = 1;
    ForeignAdj a;
    a.branch = branch;
    a.employee = teller;
    a.foreign = usd;
    a.amount = 1;
    Customer cu;
    cu.id = "C1";
    cu.category = category;
    Employee em;
    em.id = "E";
    EmpMsg m;
    m.message = "hi";
    m.from = teller;
    Branch b;
    b.name = "B";
    CustomerCategory ca;
    ca.name = "C";
    Foreign f;
    f.name = "EUR";
    // A two-byte image gives the currency payload a variable-length field to cut into.
    f.image.assign((const int1*)"\xFF\xD8", 2);
    // ExInfo is sent with the exchange's oid after the table name, then its fields.
    Payload exInfo;
    exInfo.str("ExInfo");
    exInfo.int32((int4)exchange);
    writeExInfo(ExInfo{.name = "N", .idType = "T"}, exInfo);
    std::string payloads[] = {
        insertPayload("Branch", b, writeBranch),
        insertPayload("Customer", cu, writeCustomer),
        insertPayload("CustomerCategory", ca, writeCategory),
        customerFilePayload("card", (int4)customer, "JPEG"),
        insertPayload("Employee", em, writeEmployee),
        insertPayload("EmpMsg", m, writeEmpMsg),
        exchangePayload(e),
        exInfo.out,
        foreignPayload(f, {BranchExInfo{.branch = branch, .buy = 1, .sell = 1, .sold = 1}}),
        adjustmentPayload(a),
        insertPayload("FPosSetup", withFont(FPosSetup()), writeFPosSetup),
    };
    // Posting state and record counts are joined into one string. Any change in any of them alters
    // the text compared.
    auto everything = [] {
        return postingState() + std::to_string(countRecords<Customer>()) + std::to_string(countRecords<CustomerCategory>()) +
               std::to_string(countRecords<CustomerFile>()) + std::to_string(countRecords<EmpMsg>()) +
               std::to_string(countRecords<FPosSetup>()) + std::to_string(countRecords<TivraException>());
    };
    std::string before = server.transaction(everything);
    Session session(server.port());
    for (const std::string& payload : payloads) {
        // The first byte after the zero that ends the table name. Cuts start here, so every
        // request names a real table.
        size_t name = payload.find('\0') + 1;
        SCOPED_TRACE(payload.substr(0, name - 1));
        // A byte count beyond the request is refused like any other cut.
        for (size_t cut = name; cut < payload.size(); cut++) {
            Reply reply = session.request(cmdInsert, payload.substr(0, cut));
            // Every cut must get the same exact four-byte reply.
            EXPECT_EQ(hex(reply.bytes), "FEFFFFFF") << "cut at " << cut;
        }
    }
    EXPECT_EQ(server.transaction(everything), before);
    std::filesystem::path photos(server.folder() + "/photo");
    EXPECT_TRUE(!std::filesystem::exists(photos) || std::filesystem::is_empty(photos));
    // And whole, each is accepted (the currency before the branch that would ask for a
    // second rate block).
    for (auto payload = std::rbegin(payloads); payload != std::rend(payloads); ++payload) {
        // The reversed order puts the currency before the branch. Any status from replyOk upward
        // counts as accepted.
        EXPECT_GE(session.insert(*payload), replyOk) << payload->c_str();
    }
}

}  // namespace
