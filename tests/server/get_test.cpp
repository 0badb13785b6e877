/*
 * Sends cmdGet requests from a logged-in client and compares each reply, as hexadecimal, with
 * bytes built from the stored records by the same wire writers. GetRequest's SetUp fills three
 * branches, an employee, a customer with its category and picture record, a currency, two
 * exchanges, an adjustment, a message and a layout. One exchange has an identity sheet and one has
 * none. The tests cover found and missing records, rate lookups, message counts, picture files,
 * and a request ended over a lost rate block.
 */
#include "support/server_support.h"

#include "server/files.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>

namespace {

using namespace server_test;

// A get that finds nothing answers a lone -2; this is the hex of those four bytes, low byte first.
const std::string minusTwo = "FEFFFFFF";

// The table name, then each argument as a 32-bit integer; an empty list gives a request cut short
// after the name.
std::string getPayload(const std::string& name, const std::vector<int4>& arguments) {
    Payload p;
    p.str(name.c_str());
    for (int4 argument : arguments) {
        p.int32(argument);
    }
    return p.out;
}

// The reply payload of a get, as hexadecimal ("" when none came).
std::string get(TestClient& client, const std::string& name, const std::vector<int4>& arguments) {
    Reply reply = client.request(cmdGet, getPayload(name, arguments));
    return reply.received ? hex(reply.bytes) : "";
}

// -1 and the stored record in its wire form, read in the caller's transaction.
template <class T>
std::string storedReply(oid_t oid, void (*write)(const T&, WireWriter&)) {
    // Must run inside server.transaction, since the cursor reads the record straight from its oid;
    // T and the writer must match the record's table.
    dbCursor<T> records;
    records.setCurrent(dbReference<T>(oid));
    Payload p;
    p.int32(replyOk);
    write(*records.get(), p);
    return p.out;
}

void appendRates(const Foreign& currency, Payload& p) {
    dbCursor<BranchExInfo> rates;
    // Each block in the order of the currency's array, back to back.
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
        rates.setCurrent(currency.branchExInfos[i]);
        writeBranchExInfo(*rates.get(), p);
    }
}

class GetRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.transaction([this] {
            for (const char* id : {"101", "102", "103"}) {
                // Branches come first so that the employee, the exchange and the adjustment can
                // point at them.
                branches.push_back(addBranch({.id = id, .name = std::string("Branch ") + id}));
            }
            employee = addEmployee({.id = "T1", .password = "P", .branch = branches[0]});
            CustomerCategory category;
            category.name = "VIP";
            category.id = "101";
            this->category = addRecord(category);
            Customer c;
            c.id = "1001";
            c.name = "\xC0\xEE\xCB\xC4";   // GBK
            c.category = this->category;
            customer = addRecord(c);
            CustomerFile file;
            file.name = "passport";
            file.customer = customer;
            file.transDate = dbDateTime(1400000000);
            picture = addRecord(file);
            // divide and printDec give the two bytes that a BranchExInfo reply adds after its
            // block.
            currency = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.8, .divide = true,
                                    .printDec = 3});
            ExInfo sheet;
            sheet.name = "Chan";
            sheet.id = "A123";
            this->sheet = addRecord(sheet);
            Exchange x;
            x.transDate = dbDateTime(1400000100);
            x.from = currency;
            x.to = currency;
            x.fromAmount = 100;
            x.toAmount = 770;
            x.branch = branches[0];
            x.employee = employee;
            x.info = this->sheet;
            exchange = addRecord(x);
            // A null sheet reference turns the same exchange fields into plainExchange, the
            // exchange with no identity sheet.
            x.info = dbReference<ExInfo>();
            plainExchange = addRecord(x);
            ForeignAdj adj;
            adj.foreign = currency;
            adj.amount = -5;
            adj.branch = branches[1];
            adjustment = addRecord(adj);
            EmpMsg m;
            m.from = employee;
            m.message = "hello";
            message = addRecord(m);
            FPosSetup layout;
            layout.name = "Receipt";
            // The explicit length of four keeps the zero byte inside the font array.
            layout.chineseFont.assign((const int1*)"\x01\x02\x00\x03", 4);
            this->layout = addRecord(layout);
        });
        ASSERT_GT(client.login(), 0);
    }

    // The oid of a record that was removed. The engine gives it to the next insert, so
    // a test takes it after its own inserts.
    oid_t removedRecord() {
        return server.transaction([] {
            oid_t oid = addBranch({.id = "999", .name = "removed"});
            dbCursor<Branch> branches(dbCursorForUpdate);
            branches.setCurrent(dbReference<Branch>(oid));
            branches.remove();
            return oid;
        });
    }

    // Declared before client, so the server is built first and its port is ready for the client's
    // constructor; members are destroyed in reverse, so the client goes first.
    TestServer server;
    TestClient client{server.port()};
    std::vector<oid_t> branches;
    // 0 means no record until SetUp fills these, and several tests also send 0 as an oid that must
    // find nothing.
    oid_t employee = 0, category = 0, customer = 0, picture = 0, currency = 0, sheet = 0;
    oid_t exchange = 0, plainExchange = 0, adjustment = 0, message = 0, layout = 0;
};

TEST_F(GetRequest, EveryTableNameAnswersItsRecordOrMinusTwo) {
    struct Case {
        const char* name;
        oid_t present;
        std::string expected;
        oid_t otherTable;   // a live record of another table
    };
    oid_t removed = removedRecord();
    // The expected replies are read in one transaction before any get, so every case compares
    // against the records as SetUp left them.
    std::vector<Case> cases = server.transaction([&] {
        std::string foreign = storedReply<Foreign>(currency, writeForeign);
        Payload rates;
        dbCursor<Foreign> currencies;
        currencies.setCurrent(dbReference<Foreign>(currency));
        appendRates(*currencies.get(), rates);
        return std::vector<Case>{
            {"Branch", branches[1], storedReply<Branch>(branches[1], writeBranch), employee},
            {"Customer", customer, storedReply<Customer>(customer, writeCustomer), category},
            {"CustomerCategory", category, storedReply<CustomerCategory>(category, writeCategory), customer},
            {"Employee", employee, storedReply<Employee>(employee, writeEmployee), branches[0]},
            {"EmpMsg", message, storedReply<EmpMsg>(message, writeEmpMsg), employee},
            {"Exchange", exchange, storedReply<Exchange>(exchange, writeExchange), adjustment},
            // The identity sheet is asked for by its exchange.
            {"ExInfo", exchange, storedReply<ExInfo>(sheet, writeExInfo), sheet},
            // A currency brings one rate block per branch, with no count.
            {"Foreign", currency, foreign + rates.out, exchange},
            {"ForeignAdj", adjustment, storedReply<ForeignAdj>(adjustment, writeForeignAdj), exchange},
            {"FPosSetup", layout, storedReply<FPosSetup>(layout, writeFPosSetup), branches[0]},
        };
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(client, c.name, {(int4)c.present}), hex(c.expected));
        // Zero, negative, the extremes, a removed oid and a live oid of another table all find
        // nothing. For ExInfo, the other table's oid is the sheet itself, which fails because the
        // sheet is asked for through its exchange.
        for (int4 missing : {0, -1, INT_MIN, INT_MAX, (int4)removed, (int4)c.otherTable}) {
            SCOPED_TRACE(missing);
            EXPECT_EQ(get(client, c.name, {missing}), minusTwo);
        }
        // Cut short: no oid at all.
        EXPECT_EQ(get(client, c.name, {}), minusTwo);
    }
    // An exchange without an identity sheet has none to show.
    EXPECT_EQ(get(client, "ExInfo", {(int4)plainExchange}), minusTwo);
}

TEST_F(GetRequest, BranchRatesAnswerTheCurrencysBlockAtThatBranch) {
    // Branch 104 is added after the currency, so the currency holds no rate block for it.
    oid_t later = server.transaction([] { return addBranch({.id = "104", .name = "no rates yet"}); });
    oid_t removed = removedRecord();
    // The expected reply is this branch's block from the currency's array, followed by the
    // currency's divide and printDec bytes.
    for (oid_t branch : branches) {
        SCOPED_TRACE(branch);
        std::string expected = server.transaction([&] {
            dbCursor<Foreign> currencies;
            currencies.setCurrent(dbReference<Foreign>(currency));
            dbCursor<BranchExInfo> rates;
            for (int i = 0; i < currencies->branchExInfos.size(); i++) {
                rates.setCurrent(currencies->branchExInfos[i]);
                if (rates->branch.getOid() == branch) {
                    break;
                }
            }
            Payload p;
            p.int32(replyOk);
            writeBranchExInfo(*rates.get(), p);
            p.int8(1);   // divide
            p.int8(3);   // printDec
            return p.out;
        });
        EXPECT_EQ(get(client, "BranchExInfo", {(int4)currency, (int4)branch}), hex(expected));
    }
    struct Case {
        const char* what;
        std::vector<int4> arguments;
    } missing[] = {
        {"a branch the currency has no block for", {(int4)currency, (int4)later}},
        {"no branch", {(int4)currency, 0}},
        {"a currency that is not there", {(int4)removed, (int4)branches[0]}},
        {"a record of another table as the currency", {(int4)branches[0], (int4)branches[0]}},
        {"a negative currency", {-7, (int4)branches[0]}},
        {"no branch oid sent", {(int4)currency}},
    };
    // Each case answers the lone -2, whether the currency, the branch or the second argument is
    // what is missing.
    for (const Case& c : missing) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(get(client, "BranchExInfo", c.arguments), minusTwo);
    }
}

// A reply short of a block would put every later read of the client out of step.
TEST_F(GetRequest, ACurrencyThatLostARateBlockEndsTheRequest) {
    // Removes the rate block record at index 1 of the currency's array.
    server.transaction([&] {
        dbCursor<Foreign> currencies;
        currencies.setCurrent(dbReference<Foreign>(currency));
        dbCursor<BranchExInfo> rates(dbCursorForUpdate);
        rates.setCurrent(currencies->branchExInfos[1]);
        rates.remove();
    });
    for (const char* name : {"Foreign", "ForeignRate"}) {
        SCOPED_TRACE(name);
        // A fresh logged-in connection for each name, since the server ends the connection whose
        // request failed.
        TestClient other(server.port());
        ASSERT_GT(other.login(), 0);
        ASSERT_TRUE(other.send(cmdGet, getPayload(name, {(int4)currency, (int4)branches[2]})));
        EXPECT_TRUE(other.closedByServer());
    }
    // Two exception records: one for each request that was ended.
    server.transaction([] { EXPECT_EQ(countRecords<TivraException>(), 2u); });
}

TEST_F(GetRequest, EmpMsgCheckCountsNewMessagesToEveryoneOrTheEmployee) {
    oid_t other = server.transaction([&] {
        oid_t other = addEmployee({.id = "T2", .password = "P"});   // messageDate: none
        dbCursor<Employee> employees(dbCursorForUpdate);
        employees.setCurrent(dbReference<Employee>(employee));
        employees->messageDate = dbDateTime(1500000000);
        employees.update();
        struct Message {
            int4 at;
            oid_t from, to;
        } messages[] = {
            {1500000000 - 10, other, 0},       // old for T1
            {1500000000, other, 0},            // not after T1's date
            {1500000000 + 10, other, 0},
            {1500000000 + 20, other, employee},
            {1500000000 + 30, employee, other},
            {1500000000 + 40, employee, 0},    // T1's own message to everyone
        };
        for (const Message& m : messages) {
            EmpMsg msg;
            msg.transDate = dbDateTime(m.at);
            msg.from = m.from;
            msg.to = m.to;
            addRecord(msg);
        }
        return other;
    });
    oid_t removed = removedRecord();
    // A count reply is a bare 32-bit number with no -1 before it.
    auto count = [](int4 n) {
        Payload p;
        p.int32(n);
        return hex(p.out);
    };
    // Each employee asks for its own count (two connections: the fixture's goes).
    client.close();
    TestClient t1(server.port()), t2(server.port());
    // login returns the employee's oid, which ties each connection to the employee whose count it
    // asks for.
    ASSERT_EQ(t1.login("T1", "P"), (int4)employee);
    ASSERT_EQ(t2.login("T2", "P"), (int4)other);
    // T1's date is 1500000000, so only messages after it that go to everyone or to T1 count: +10,
    // +20 and +40 make 3. For T2, which has no date, -10, +0, +10, +30 and +40 make 5, and +20
    // goes to T1.
    EXPECT_EQ(get(t1, "EmpMsgCheck", {(int4)employee}), count(3));
    // With no date every message to everyone or to it is new (the fixture's own
    // message has no date and is not).
    EXPECT_EQ(get(t2, "EmpMsgCheck", {(int4)other}), count(5));
    // Another's count, or one of an employee that is not there, gets no reply: the next
    // reply is the next request's.
    for (int4 missing : {(int4)other, (int4)removed, (int4)branches[0], 0, -1}) {
        // Five counts this connection may not ask for, then one request cut short. None of them
        // may answer, or the get below would read that reply instead of count(3).
        ASSERT_TRUE(t1.send(cmdGet, getPayload("EmpMsgCheck", {missing})));
    }
    ASSERT_TRUE(t1.send(cmdGet, getPayload("EmpMsgCheck", {})));
    EXPECT_EQ(get(t1, "EmpMsgCheck", {(int4)employee}), count(3));
}

TEST_F(GetRequest, APictureIsTheFileNamedByItsRecord) {
    std::filesystem::create_directory(server.folder() + "/photo");
    auto writeFile = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    std::string small("\xFF\xD8\x00\x01jpeg\x00\xFF\xD9", 11);
    std::string large(70000, '\0');   // travels in acknowledged pieces
    for (size_t i = 0; i < large.size(); i++) {
        // A repeating pattern rather than zeros, so a piece that is lost, repeated or out of order
        // changes the bytes.
        large[i] = (char)(i * 7);
    }
    auto addPicture = [this] {
        return server.transaction([this] {
            CustomerFile file;
            file.customer = customer;
            return addRecord(file);
        });
    };
    // Three more picture records: second gets the large file, one gets no file, and one gets a
    // folder at its path.
    oid_t second = addPicture(), withoutFile = addPicture(), folderInstead = addPicture();
    oid_t removed = removedRecord();
    writeFile(photoPath(picture), small);
    writeFile(photoPath(second), large);
    // Files named by oids that are no pictures are not served.
    writeFile(photoPath(employee), small);
    writeFile(photoPath(removed), small);
    std::filesystem::create_directory(photoPath(folderInstead));

    // A picture reply is its size, then its bytes, with no -1 before them; nothing to send gives a
    // size of 0 alone.
    auto sized = [](const std::string& bytes) {
        Payload p;
        p.int32((int4)bytes.size());
        return hex(p.out + bytes);
    };
    EXPECT_EQ(get(client, "CustomerFile", {(int4)picture}), sized(small));
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print two hex strings of 140000
    // characters.
    EXPECT_TRUE(get(client, "CustomerFile", {(int4)second}) == sized(large));
    // Each of these answers a size of 0: a record with no file, a folder instead of a file, files
    // named by other tables' oids or by a removed oid, and oids that are no records.
    for (int4 none : {(int4)withoutFile, (int4)folderInstead, (int4)employee, (int4)removed, 0, -1, INT_MIN}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(get(client, "CustomerFile", {none}), "00000000");
    }
    EXPECT_EQ(get(client, "CustomerFile", {}), "00000000");
}

TEST_F(GetRequest, ForeignRateTakesTheShownCurrenciesInTurn) {
    // Shown: the fixture's USD, then EUR and JPY; GBP is not shown.
    std::vector<oid_t> shown = server.transaction([&] {
        oid_t eur = addCurrency({.id = "11", .name = "EUR"});
        addCurrency({.id = "12", .name = "GBP", .isShow = false});
        oid_t jpy = addCurrency({.id = "13", .name = "JPY"});
        return std::vector<oid_t>{currency, eur, jpy};
    });
    // Added after every currency, so none of them holds a block for it.
    oid_t later = server.transaction([] { return addBranch({.id = "104", .name = "no rates yet"}); });
    // -1, the currency, and its block at the branch (index into its array), if any.
    auto expected = [&](oid_t oid, int block) {
        return server.transaction([&] {
            dbCursor<Foreign> currencies;
            currencies.setCurrent(dbReference<Foreign>(oid));
            Payload p;
            p.int32(replyOk);
            writeForeign(*currencies.get(), p);
            if (block >= 0) {
                dbCursor<BranchExInfo> rates;
                rates.setCurrent(currencies->branchExInfos[block]);
                writeBranchExInfo(*rates.get(), p);
            }
            return hex(p.out);
        });
    };
    struct Case {
        int4 tick;
        oid_t branch;
        size_t currency;   // index into shown
        int block;         // -1: no block follows
    } cases[] = {
        {0, 0, 0, 0},
        {1, 0, 1, 0},
        {7, 0, 1, 0},               // 7 mod 3
        {2, branches[2], 2, 2},
        {3, branches[1], 0, 1},
        {4, later, 1, -1},          // the reply ends after the currency
        {-5, 0, 0, 0},              // counts as tick 0
        {INT_MIN, branches[1], 0, 1},
    };
    // The currency is the tick modulo 3 among the shown ones, with a negative tick counting as 0,
    // so 7 takes EUR and INT_MIN takes USD. Branch 0 takes the currency's first block; any other
    // branch takes its own block, or none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        EXPECT_EQ(get(client, "ForeignRate", {c.tick, (int4)c.branch}),
                  expected(shown[c.currency], c.block));
    }
    EXPECT_EQ(get(client, "ForeignRate", {0}), minusTwo);   // cut short

    server.transaction([] {
        dbCursor<Foreign> currencies(dbCursorForUpdate);
        // select must find at least one currency, since the do-while updates the current record
        // before it fetches the next.
        ASSERT_GT(currencies.select(), 0u);
        do {
            currencies->isShow = false;
            currencies.update();
        } while (currencies.fetchNext() != nullptr);
    });
    // With no currency shown, even tick 0 finds nothing and gets -2.
    EXPECT_EQ(get(client, "ForeignRate", {0, 0}), minusTwo);
}

}  // namespace
