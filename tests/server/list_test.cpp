#include "support/server_support.h"

#include "engine/support/stepping_clock.h"

#include "server/lock_budget.h"
#include "server/logins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace server_test;

// The server's GBK texts.
const std::string yes = "\xCA\xC7";          // 是
const std::string no = "\xB7\xF1";           // 否
const std::string all = "\xCB\xF9\xD3\xD0";  // 所有

Payload listOf(const char* table) {
    Payload p;
    p.str(table);
    return p;
}

// A paged request of Exchange or ForeignAdj.
Payload dated(const char* table, int4 from, int4 to, const std::string& condition, int4 offset) {
    Payload p = listOf(table);
    p.int32(from);
    p.int32(to);
    p.str(condition.c_str());
    p.int32(offset);
    return p;
}

Payload customers(const std::string& condition, int4 offset) {
    Payload p = listOf("Customer");
    p.str(condition.c_str());
    p.int32(offset);
    return p;
}

Payload messages(int4 employee, int4 from, int4 to, const std::string& condition, int4 offset) {
    Payload p = listOf("EmpMsg");
    p.int32(employee);
    p.int32(from);
    p.int32(to);
    p.str(condition.c_str());
    p.int32(offset);
    return p;
}

std::string oidText(oid_t oid) { return std::to_string(oid); }

// A logged-in client of the server.
struct Client : TestClient {
    explicit Client(int port) : TestClient(port) { EXPECT_GT(login(), 0); }

    std::string list(const Payload& request) {
        Reply reply = TestClient::request(cmdList, request.out);
        EXPECT_TRUE(reply.received);
        return reply.bytes;
    }
};

template <class T>
void removeRecord(oid_t oid) {
    ASSERT_TRUE(appDatabase.remove(T::getTableDescriptor(), oid));
}

// The page size for one test.
struct PageSize {
    explicit PageSize(int4 rows) : saved(listMaxCount.load()) { listMaxCount = rows; }
    ~PageSize() { listMaxCount = saved; }
    int4 saved;
};

// A paged reply read back: the total and the oid texts of its rows, each row being the
// oid text, an int32 stamp (when stamped) and `texts` further strings.
struct Page {
    int4 total = -1;
    std::vector<std::string> oids;
    bool wellFormed = false;
};

// The clock of the lists' budgets of lock time stands still while it lives: no list
// uses up its sender's budget.
struct StillBudgetClock {
    StillBudgetClock() {
        LockBudget::setClock([] { return LockBudget::Clock::time_point{}; });
    }
    ~StillBudgetClock() { LockBudget::setClock(nullptr); }
};

Page readPage(std::string bytes, int texts, bool stamped = true) {
    Page page;
    WireReader in(bytes.data(), bytes.size());
    page.total = in.int32();
    for (;;) {
        std::string oid = in.str();
        if (oid.empty() || in.overrun()) break;
        page.oids.push_back(oid);
        if (stamped) in.int32();
        for (int i = 0; i < texts; i++) in.str();
    }
    page.wellFormed = !in.overrun() && in.remaining() == 0;
    return page;
}

// A counted reply: the number of rows, each an int32 oid and its texts, and an empty
// string after them when `ended`.
struct CountedRow {
    oid_t oid;
    std::vector<std::string> texts;
};

std::string counted(const std::vector<CountedRow>& rows, bool ended) {
    Payload p;
    p.int32((int4)rows.size());
    for (const CountedRow& row : rows) {
        p.int32((int4)row.oid);
        for (const std::string& text : row.texts) p.str(text.c_str());
    }
    if (ended) p.str("");
    return p.out;
}

oid_t addLayout(const char* id, const char* name) {
    FPosSetup layout;
    layout.id = id;
    layout.name = name;
    return addRecord(layout);
}

oid_t addPicture(int4 stamp, const char* name, oid_t customer) {
    CustomerFile file;
    file.transDate = dbDateTime(stamp);
    file.name = name;
    file.customer = customer;
    return addRecord(file);
}

oid_t addCurrencyWithBlocks(const char* id, std::vector<dbReference<BranchExInfo>> blocks) {
    Foreign currency;
    currency.id = id;
    currency.name = id;
    currency.branchExInfos.assign(blocks.data(), (int)blocks.size());
    return addRecord(currency);
}

void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// ---- Names and shapes ---------------------------------------------------------------

TEST(List, ANameNotServedGetsOneEmptyStringAndTheConnectionGoesOn) {
    TestServer server;
    Client client(server.port());
    for (const char* name : {"Nothing", "branch", "BranchExInfo", "", "Exchange "}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(client.send(cmdList, listOf(name).out));
        EXPECT_EQ(hex(client.readRaw(5)), "0100000000");
    }
    EXPECT_EQ(client.list(listOf("Branch")), std::string(4, '\0'));
}

TEST(List, CountedListsOfBranchesCategoriesLayoutsAndEmployees) {
    TestServer server;
    oid_t admin, main, north, gone, first, second, withBranch, noBranch, lostBranch, layoutB, layoutA;
    server.transaction([&] {
        main = addBranch({.id = "A", .name = "Main"});
        north = addBranch({.id = "B", .name = "\xB1\xB1"});   // GBK passes through as it is
        gone = addBranch({.id = "C", .name = "Gone"});
        second = addCategory("2", "Second");
        first = addCategory("1", "First");
        layoutB = addLayout("B", "Wide");
        layoutA = addLayout("A", "Narrow");
        dbCursor<Employee> e;
        e.select("id='ADMIN'");
        admin = e.currentOid().getOid();
        withBranch = addEmployee({.id = "E1", .name = "Ann", .branch = main});
        noBranch = addEmployee({.id = "E2", .name = "Bob"});
        lostBranch = addEmployee({.id = "E3", .name = "Cat", .branch = gone});
        removeRecord<Branch>(gone);
    });
    Client client(server.port());

    EXPECT_EQ(client.list(listOf("Branch")), counted({{main, {"A", "Main"}}, {north, {"B", "\xB1\xB1"}}}, false));
    EXPECT_EQ(client.list(listOf("CustomerCategory")),
              counted({{first, {"1", "First"}}, {second, {"2", "Second"}}}, true));
    EXPECT_EQ(client.list(listOf("FPosSetup")), counted({{layoutA, {"A", "Narrow"}}, {layoutB, {"B", "Wide"}}}, false));

    Payload every = listOf("Employee");
    every.str("");
    EXPECT_EQ(client.list(every), counted({{admin, {"ADMIN", all, "Adminstrator"}},
                                           {withBranch, {"E1", "Main", "Ann"}},
                                           {noBranch, {"E2", all, "Bob"}},
                                           {lostBranch, {"E3", "", "Cat"}}},
                                          true));
    Payload one = listOf("Employee");
    one.str("id='E2'");
    EXPECT_EQ(client.list(one), counted({{noBranch, {"E2", all, "Bob"}}}, true));
}

// ---- Row texts ----------------------------------------------------------------------

TEST(List, ExchangeRowsShowTheBranchDecimalsRatesAndMissingReferencesAsEmpty) {
    TestServer server;
    struct Row {
        oid_t oid;
        int4 stamp;
        std::vector<std::string> texts;
    };
    std::vector<Row> newestFirst;
    server.transaction([&] {
        oid_t whole = addBranch({.id = "A", .name = "Whole", .declen = 0});
        oid_t cents = addBranch({.id = "B", .name = "Cents", .declen = 2});
        oid_t goneBranch = addBranch({.id = "C", .name = "Gone"});
        oid_t hkd = addCurrency({.id = "0", .name = "HKD"});
        oid_t usd = addCurrency({.id = "USD", .name = "USD", .printDec = 2});
        oid_t rmb = addCurrency({.id = "01", .name = "RMB", .divide = true, .printDec = 0});
        oid_t goneCurrency = addCurrency({.id = "X", .name = "Gone"});
        oid_t category = addCategory("1", "Regular");
        oid_t chan = addCustomer({.id = "C001", .name = "Chan", .category = category});
        oid_t goneCustomer = addCustomer({.id = "C002", .name = "Gone", .category = category});
        auto add = [&](int4 stamp, oid_t branch, oid_t from, oid_t to, float fromAmount, float toAmount,
                       double profit, int4 id, bool cancel, oid_t customer, std::vector<std::string> texts) {
            oid_t oid = addExchange({.stamp = stamp, .from = from, .to = to, .fromAmount = fromAmount,
                                     .toAmount = toAmount, .branch = branch, .cancel = cancel, .id = id,
                                     .profit = profit, .customer = customer});
            newestFirst.insert(newestFirst.begin(), Row{oid, stamp, std::move(texts)});
        };
        // 1000 bought at 7.8 where amounts have no decimals.
        add(1000, whole, usd, hkd, 1000, 7800, 12.5, 110500001, false, chan,
            {"Whole", "110500001", "USD", "HKD", no, "C001 Chan", "7.8", "1,000.00", "7,800.00", "13.00", "7.8"});
        // 1/8 is 0.125: the rate keeps four decimals, the printed rate is cut to two.
        add(2000, cents, usd, hkd, 8, 1, -3.456, 7, false, 0,
            {"Cents", "7", "USD", "HKD", no, "", "0.125", "8.00", "1.00", "-3.46", "0.12"});
        // A dividing currency divides the other way; printDec 0 prints no rate.
        add(3000, cents, rmb, hkd, 1000, 1170, 0.00004, 8, true, 0,
            {"Cents", "8", "RMB", "HKD", yes, "", "0.8547", "1,000.00", "1,170.00", "0", ""});
        add(4000, cents, usd, hkd, 8, 1000, 1, 9, false, 0,
            {"Cents", "9", "USD", "HKD", no, "", "125", "8.00", "1,000.00", "1.00", "125"});
        // Single precision 7.8 is taken as 7.8, not 7.80000019.
        add(5000, cents, usd, hkd, 1000, 7.8f, 0, 10, false, 0,
            {"Cents", "10", "USD", "HKD", no, "", "0.0078", "1,000.00", "7.80", "0", "0.00"});
        // Nothing to divide by.
        add(6000, cents, usd, hkd, 0, 5, 0, 11, false, 0,
            {"Cents", "11", "USD", "HKD", no, "", "0", "0", "5.00", "0", "0"});
        // Every reference removed: empty texts, the default two decimals.
        add(7000, goneBranch, goneCurrency, goneCurrency, 8, 1000, -2, 12, false, goneCustomer,
            {"", "12", "", "", no, "", "125", "8.00", "1,000.00", "-2.00", ""});
        removeRecord<Branch>(goneBranch);
        removeRecord<Foreign>(goneCurrency);
        removeRecord<Customer>(goneCustomer);
    });
    Payload expected;
    expected.int32((int4)newestFirst.size());
    for (const Row& row : newestFirst) {
        expected.str(oidText(row.oid).c_str());
        expected.int32(row.stamp);
        for (const std::string& text : row.texts) expected.str(text.c_str());
    }
    expected.str("");
    Client client(server.port());
    EXPECT_EQ(client.list(dated("Exchange", 0, INT32_MAX, "", 0)), expected.out);
}

TEST(List, ForeignRowsShowTheBranchRatesInvertedForDividingCurrencies) {
    TestServer server;
    oid_t here, hkd, rmb, usd, patched;
    server.transaction([&] {
        here = addBranch({.id = "A", .name = "Here"});
        hkd = addCurrency({.id = "0", .name = "HKD", .buy = 1, .sell = 1.05, .sold = 1, .balance = 1234.56});
        rmb = addCurrency({.id = "01", .name = "RMB", .buy = 0.08, .sell = 0, .sold = 0.085, .balance = -5.5,
                           .divide = true});
        addBranch({.id = "B", .name = "There"});
        auto block = [](oid_t branch, double buy, double sell, double balance) {
            BranchExInfo rates;
            rates.branch = branch;
            rates.buy = buy;
            rates.sell = sell;
            rates.balance = balance;
            return appDatabase.insert(rates);
        };
        auto elsewhere = block(999, 7.8, 7.8, 0);
        usd = addCurrencyWithBlocks("USD", {elsewhere});
        // A removed block is passed over; the first block of the branch counts.
        auto removed = block(here, 1, 1, 1);
        patched = addCurrencyWithBlocks("JPY", {elsewhere, removed, block(here, 7.75, 7.85, 0.04),
                                                block(here, 99, 99, 99)});
        removeRecord<BranchExInfo>(removed.getOid());
    });
    Client client(server.port());
    auto request = [](int4 branch) {
        Payload p = listOf("Foreign");
        p.int32(branch);
        return p;
    };
    struct Row {
        oid_t oid;
        const char* id;
        const char* name;
        std::vector<std::string> rates;
    };
    auto reply = [](const std::vector<Row>& rows, bool withRates) {
        Payload p;
        for (const Row& row : rows) {
            p.str(oidText(row.oid).c_str());
            p.str(row.id);
            p.str(row.name);
            if (withRates) {
                for (const std::string& text : row.rates) p.str(text.c_str());
            }
        }
        p.str("");
        return p.out;
    };
    std::vector<Row> byId = {
        {hkd, "0", "HKD", {"1", "1.05", "1", "1,234.60"}},
        {rmb, "01", "RMB", {"12.5", "0", "11.7647", "-5.50"}},
        {patched, "JPY", "JPY", {"7.75", "7.85", "0", "0"}},
        {usd, "USD", "USD", {}},
    };
    EXPECT_EQ(client.list(request((int4)here)), reply(byId, true));
    EXPECT_EQ(client.list(request(123456)), reply(byId, false));
}

TEST(List, CustomerAdjustmentAndPictureRows) {
    useUtc();
    TestServer server;
    oid_t chan, lee, orphan, newer, older, adjust, lost;
    server.transaction([&] {
        oid_t branch = addBranch({.id = "A", .name = "Here"});
        oid_t gone = addBranch({.id = "B", .name = "Gone"});
        oid_t usd = addCurrency({.id = "USD", .name = "Dollar"});
        oid_t goneCurrency = addCurrency({.id = "X", .name = "Gone"});
        oid_t vip = addCategory("1", "VIP");
        oid_t goneCategory = addCategory("2", "Gone");
        lee = addCustomer({.id = "C2", .name = "Lee", .person = "P2", .mobile = "M2", .category = vip});
        chan = addCustomer({.id = "C1", .name = "Chan", .person = "P1", .mobile = "M1", .category = vip});
        orphan = addCustomer({.id = "C3", .name = "Zed", .category = goneCategory});
        newer = addPicture(2 * 86400 + 5, "Passport", chan);
        older = addPicture(86400, "Card", chan);
        addPicture(0, "Other", lee);
        adjust = addAdjustment({.stamp = 100, .foreign = usd, .amount = -5.55, .branch = branch, .cancel = true});
        lost = addAdjustment({.stamp = 200, .foreign = goneCurrency, .amount = 1234.56, .branch = gone});
        removeRecord<Branch>(gone);
        removeRecord<Foreign>(goneCurrency);
        removeRecord<CustomerCategory>(goneCategory);
    });
    Client client(server.port());

    Payload people;
    people.int32(3);
    for (auto [oid, category, id, name, person, mobile] :
         {std::tuple{chan, "VIP", "C1", "Chan", "P1", "M1"}, {lee, "VIP", "C2", "Lee", "P2", "M2"},
          {orphan, "", "C3", "Zed", "", ""}}) {
        std::string oidItem = oidText(oid);
        for (const char* text : {oidItem.c_str(), category, id, name, person, mobile}) people.str(text);
    }
    people.str("");
    EXPECT_EQ(client.list(customers("", 0)), people.out);

    Payload pictures = listOf("CustomerFile");
    pictures.int32((int4)chan);
    Payload files;
    files.str(oidText(older).c_str());
    files.str("02/01/1970");
    files.str("Card");
    files.str(oidText(newer).c_str());
    files.str("03/01/1970");
    files.str("Passport");
    files.str("");
    EXPECT_EQ(client.list(pictures), files.out);

    Payload adjustments;
    adjustments.int32(2);
    adjustments.str(oidText(lost).c_str());
    adjustments.int32(200);
    for (const char* text : {"", "", "", no.c_str(), "1,234.60"}) adjustments.str(text);
    adjustments.str(oidText(adjust).c_str());
    adjustments.int32(100);
    for (const char* text : {"Here", "USD", "Dollar", yes.c_str(), "-5.60"}) adjustments.str(text);
    adjustments.str("");
    EXPECT_EQ(client.list(dated("ForeignAdj", 0, 1000, "", 0)), adjustments.out);
    // The client's condition narrows the date range.
    Page valid = readPage(client.list(dated("ForeignAdj", 0, 1000, " and cancel=false", 0)), 5);
    EXPECT_EQ(valid.total, 1);
    EXPECT_EQ(valid.oids, std::vector<std::string>{oidText(lost)});
    EXPECT_EQ(readPage(client.list(dated("ForeignAdj", 150, 1000, "", 0)), 5).oids,
              std::vector<std::string>{oidText(lost)});
}

// ---- Selections and paging ---------------------------------------------------------------

TEST(List, ExchangeConditionsNarrowTheDateRangeOrReplaceIt) {
    TestServer server;
    std::vector<std::string> oids;   // stamps 100, 200, 300; numbers 12, 12, 13
    server.transaction([&] {
        oid_t branch = addBranch({});
        for (auto [stamp, id, cancel] : {std::tuple{100, 12, false}, {200, 12, true}, {300, 13, false}}) {
            oids.push_back(oidText(addExchange({.stamp = stamp, .branch = branch, .cancel = cancel, .id = id})));
        }
    });
    Client client(server.port());
    struct Case {
        const char* condition;
        int4 from;
        std::vector<std::string> oids;
    } cases[] = {
        {"", 150, {oids[2], oids[1]}},
        {" and cancel=false", 150, {oids[2]}},
        {" and id=12", 0, {oids[1], oids[0]}},
        {"id=12", 150, {oids[1], oids[0]}},   // the range no longer applies
        {"and id=12", 0, {}},                 // not " and": replaces, and does not compile
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        Page page = readPage(client.list(dated("Exchange", c.from, 1000, c.condition, 0)), 11);
        EXPECT_TRUE(page.wellFormed);
        EXPECT_EQ(page.total, (int4)c.oids.size());
        EXPECT_EQ(page.oids, c.oids);
    }
}

TEST(List, PagesComeFromTheOffsetAndNeverPastTheTotal) {
    TestServer server;
    PageSize rows(25);
    std::vector<std::string> newestFirst;
    oid_t branch = 0;
    server.transaction([&] {
        branch = addBranch({});
        for (int i = 0; i < 60; i++) {
            // Stored out of date order, so that the order comes from the index.
            int4 stamp = 1000 + (i * 37) % 60;
            addExchange({.stamp = stamp, .branch = branch, .id = stamp});
        }
        dbCursor<Exchange> all;
        dbQuery byDate("order by transDate.stamp desc");
        all.select(byDate);
        do newestFirst.push_back(oidText(all.currentOid().getOid())); while (all.fetchNext() != nullptr);
    });
    auto slice = [&](size_t from, size_t n) {
        return std::vector<std::string>(newestFirst.begin() + from, newestFirst.begin() + from + n);
    };
    Client client(server.port());
    struct Case {
        int4 offset;
        std::vector<std::string> oids;
    } cases[] = {
        {0, slice(0, 25)}, {25, slice(25, 25)}, {50, slice(50, 10)}, {59, slice(59, 1)},
        {60, {}},          {61, {}},            {INT32_MAX, {}},     {-7, slice(0, 25)},
        {INT32_MIN, slice(0, 25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        Page page = readPage(client.list(dated("Exchange", 0, INT32_MAX, "", c.offset)), 11);
        EXPECT_TRUE(page.wellFormed);
        EXPECT_EQ(page.total, 60);
        EXPECT_EQ(page.oids, c.oids);
    }

    // A new exchange between two pages: the total grows and the next page starts one later.
    server.transaction([&] { addExchange({.stamp = 5000, .branch = branch}); });
    Page second = readPage(client.list(dated("Exchange", 0, INT32_MAX, "", 25)), 11);
    EXPECT_EQ(second.total, 61);
    EXPECT_EQ(second.oids, slice(24, 25));

    // A page size below one lists one row.
    for (int4 size : {0, -3}) {
        PageSize tiny(size);
        EXPECT_EQ(readPage(client.list(dated("Exchange", 0, INT32_MAX, "", 1)), 11).oids, slice(0, 1));
    }

    // A new exchange between two pages that is only precommitted, as a request that
    // waits for a shared commit leaves it: no commit has been counted since the last page.
    appDatabase.setSavepoints(true);
    appDatabase.lock();
    addExchange({.stamp = 5001, .branch = branch});
    appDatabase.precommit();
    EXPECT_EQ(readPage(client.list(dated("Exchange", 0, INT32_MAX, "", 0)), 11).total, 62);
    appDatabase.lock();
    appDatabase.commit();
}

// A list that the server keeps across changes (the worker's last selection, and each
// exchange's condition value and branch test, kept across commits) must answer every
// page byte for byte as a fresh select does. The fresh answer comes from the same
// request with its condition written differently (trailing blanks, a new text each
// time), which nothing kept can serve. Runs of equal stamps span index nodes; the
// conditions read the exchange only or follow its customer; the teller of branch A
// lists A's exchanges only.
TEST(List, PagesKeptAcrossChangesAreThoseOfAFreshSelect) {
    TestServer server;
    PageSize rows(25);
    oid_t a = 0, b = 0, customer = 0;
    std::vector<oid_t> live;
    server.transaction([&] {
        a = addBranch({.id = "101", .name = "A"});
        b = addBranch({.id = "102", .name = "B"});
        oid_t hkd = addCurrency({.id = "0", .name = "HKD"});
        oid_t usd = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.8});
        addEmployee({.id = "TELLER", .password = "PASS",
                     .permission = (1 << rightLogin) | (1 << rightExchange), .branch = a});
        customer = addCustomer({.id = "C7", .name = "N", .category = addCategory("1", "C")});
        for (int i = 0; i < 700; i++) {
            live.push_back(addExchange({.stamp = 1000 + i % 5, .from = usd, .to = hkd, .fromAmount = 10.0f + (float)i,
                                        .toAmount = 77, .branch = i % 3 != 0 ? a : b, .cancel = i % 4 == 0,
                                        .id = 110500001 + i, .customer = i % 2 != 0 ? customer : 0}));
        }
    });
    std::mt19937 rng(3);
    auto pick = [&] { return live[rng() % live.size()]; };
    auto changeExchange = [&](auto change) {
        dbCursor<Exchange> c(dbCursorForUpdate);
        ASSERT_TRUE(findRecord(c, (int4)pick()));
        change(*c.get());
        c.update();
    };
    // Changes between pages; each commits but the last, which is undone.
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] { live.push_back(addExchange({.stamp = 1002, .branch = a, .id = 1})); },   // an equal stamp
        [&] { changeExchange([](Exchange& e) { e.cancel = true; }); },
        [&] { changeExchange([](Exchange& e) { e.cancel = false; }); },
        [&] {
            size_t at = rng() % live.size();
            removeRecord<Exchange>(live[at]);
            live.erase(live.begin() + (ptrdiff_t)at);
        },
        [&] { changeExchange([](Exchange& e) { e.transDate = dbDateTime(1001); }); },
        [&] { changeExchange([&](Exchange& e) { e.branch = dbReference<Branch>(e.branch.getOid() == a ? b : a); }); },
        [&] {
            dbCursor<Customer> c(dbCursorForUpdate);
            ASSERT_TRUE(findRecord(c, (int4)customer));
            c->id = std::string(c->id) == "C7" ? "D9" : "C7";
            c.update();
        },
    };
    Client admin(server.port());
    Client teller(server.port());
    ASSERT_GT(teller.login("TELLER", "PASS"), 0);
    int rewrites = 0;
    for (Client* client : {&admin, &teller}) {
        for (std::string condition : {" and cancel=false", " and cancel=true", "", " and customer!=null and customer.id like '%7%'"}) {
            for (auto [from, to] : {std::pair<int4, int4>{0, INT32_MAX}, {1001, 1003}, {1002, 1002}}) {
                for (size_t step = 0; step <= changes.size(); step++) {
                    if (step < changes.size()) {
                        server.transaction(changes[step]);
                    } else {
                        server.transaction([&] {
                            changes[2]();
                            appDatabase.rollback();
                        });
                    }
                    for (int4 offset : {0, 25, 150, 275}) {
                        SCOPED_TRACE(testing::Message() << (client == &admin ? "admin" : "teller") << " '" << condition
                                                        << "' " << from << ".." << to << " step " << step << " offset "
                                                        << offset);
                        std::string kept = client->list(dated("Exchange", from, to, condition, offset));
                        std::string fresh = (condition.empty() ? std::string(" and true") : condition) +
                                            std::string((size_t)++rewrites, ' ');
                        ASSERT_EQ(kept, client->list(dated("Exchange", from, to, fresh, offset)));
                    }
                }
            }
        }
    }
}

TEST(List, CustomersArePagedByName) {
    TestServer server;
    PageSize rows(25);
    server.transaction([] {
        oid_t category = addCategory("1", "Any");
        for (int i = 0; i < 60; i++) {
            int n = (i * 7) % 60;   // stored out of name order
            addCustomer({.name = (n < 10 ? "N0" : "N") + std::to_string(n), .category = category});
        }
    });
    Client client(server.port());
    std::vector<std::string> names;
    std::string bytes = client.list(customers("", 50));
    WireReader in(bytes.data(), bytes.size());
    EXPECT_EQ(in.int32(), 60);
    while (*in.str() != '\0') {
        in.str();
        in.str();
        names.push_back(in.str());
        in.str();
        in.str();
    }
    EXPECT_EQ(in.remaining(), 0u);
    std::vector<std::string> last10;
    for (int n = 50; n < 60; n++) last10.push_back("N" + std::to_string(n));
    EXPECT_EQ(names, last10);
    EXPECT_EQ(readPage(client.list(customers("name like 'N1%'", 0)), 5, false).total, 10);
}

// ---- Messages ---------------------------------------------------------------------------

TEST(List, MessagesOfAnEmployeeWithTheLoggedInList) {
    TestServer server;
    oid_t admin, ann, bob, cat;
    std::vector<oid_t> m(8);
    server.transaction([&] {
        dbCursor<Employee> e;
        e.select("id='ADMIN'");
        admin = e.currentOid().getOid();
        ann = addEmployee({.id = "ANN", .password = "PW", .name = "Ann"});
        bob = addEmployee({.id = "BOB", .name = "Bob"});
        cat = addEmployee({.id = "CAT", .name = "Cat"});
        oid_t gone = addEmployee({.id = "GONE", .name = "Gone"});
        auto add = [](int4 stamp, oid_t from, oid_t to, const char* text) {
            return addMessage({.stamp = stamp, .from = from, .to = to, .text = text});
        };
        m[1] = add(100, ann, 0, "hello all\r\nsecond line\r\n");
        m[2] = add(200, bob, ann, "to ann");
        m[3] = add(300, ann, bob, "to bob");
        m[4] = add(400, bob, cat, "not for ann");
        m[5] = add(500, cat, 0, "cat to all");
        m[6] = add(50, bob, ann, "too early");
        m[7] = add(600, gone, ann, "from one who left");
        removeRecord<Employee>(gone);
    });
    Client client(server.port());
    Client second(server.port());
    ASSERT_GT(second.login("ANN", "PW"), 0);

    struct Row {
        int i;
        const char* from;
        std::string to;
        const char* text;
    };
    std::vector<Row> rows = {
        {7, "", "Ann", "from one who left"}, {5, "Cat", all, "cat to all"}, {3, "Ann", "Bob", "to bob"},
        {2, "Bob", "Ann", "to ann"},         {1, "Ann", all, "hello all\r\n"},
    };
    auto reply = [&](int4 total, std::vector<int> shown) {
        Payload p;
        p.int32(total);
        for (int i : shown) {
            const Row& row = *std::find_if(rows.begin(), rows.end(), [i](const Row& r) { return r.i == i; });
            p.str(oidText(m[i]).c_str());
            p.int32(i == 7 ? 600 : i * 100);
            p.str(row.from);
            p.str(row.to.c_str());
            p.str(row.text);
        }
        p.str("");
        for (auto [oid, name] : {std::pair{admin, "Adminstrator"}, {ann, "Ann"}}) {
            p.str(oidText(oid).c_str());
            p.str(name);
        }
        p.str("");
        return p.out;
    };
    auto messageDate = [&] {
        return server.transaction([&] {
            dbCursor<Employee> e;
            e.setCurrent(dbReference<Employee>(ann));
            return e->messageDate.getStamp();
        });
    };
    ASSERT_EQ(messageDate(), -1);
    int4 before = (int4)time(nullptr);

    // Sent by, sent to, and sent to everyone; the others' and those out of range not.
    EXPECT_EQ(second.list(messages((int4)ann, 60, 1000, "", 0)), reply(5, {7, 5, 3, 2, 1}));
    EXPECT_GE(messageDate(), before);
    EXPECT_EQ(second.list(messages((int4)ann, 60, 1000, "", 4)), reply(5, {1}));
    // A negative oid leaves out the messages to everyone.
    EXPECT_EQ(second.list(messages(-(int4)ann, 60, 1000, "", 0)), reply(4, {7, 3, 2, 1}));
    EXPECT_EQ(second.list(messages((int4)ann, 60, 1000, " and message like '%bob%'", 0)), reply(1, {3}));

    // No such employee: the int32 0 alone, and no message date moves.
    server.transaction([&] {
        dbCursor<Employee> e(dbCursorForUpdate);
        e.setCurrent(dbReference<Employee>(ann));
        e->messageDate = dbDateTime(-1);
        e.update();
    });
    for (int4 who : {0, 999999, -999999, INT32_MIN, (int4)m[1]}) {
        SCOPED_TRACE(who);
        EXPECT_EQ(hex(client.list(messages(who, 0, 1000, "", 0))), "00000000");
    }
    Payload cut = listOf("EmpMsg");
    cut.int32((int4)ann);
    EXPECT_EQ(hex(client.list(cut)), "00000000");
    EXPECT_EQ(messageDate(), -1);
}

// ---- Hostile input --------------------------------------------------------------------------

TEST(List, HostileConditionsGetTheEmptyReplyAndTheConnectionGoesOn) {
    TestServer server;
    oid_t admin = 0;
    server.transaction([&] {
        oid_t branch = addBranch({});
        addCustomer({.id = "C1", .name = "Chan", .category = addCategory("1", "Any")});
        addExchange({.stamp = 100, .branch = branch});
        addAdjustment({.stamp = 100, .branch = branch});
        dbCursor<Employee> e;
        e.select("id='ADMIN'");
        admin = e.currentOid().getOid();
        addMessage({.stamp = 100, .from = admin});
    });
    std::string longCondition;
    while (longCondition.size() < 100 * 1024) longCondition += " and id='x'";
    std::string deep = std::string(20000, '(') + "id='x'" + std::string(20000, ')');
    // Each fails to compile wherever the client's text goes: a text after a complete
    // condition that begins with neither "and" nor "order" would not be examined.
    const std::string hostile[] = {
        " and (", " and )", " and id='", " and ' or ''='", longCondition, " and " + deep,
        " and nosuchfield=1", " and 1", "\xFF\xFE", " and id like 'a' escape", " and 1=1 order by",
    };
    std::string emptyPage = hex(std::string(5, '\0'));
    Payload loggedIn;
    loggedIn.int32(0);
    loggedIn.str("");
    loggedIn.str(oidText(admin).c_str());
    loggedIn.str("Adminstrator");
    loggedIn.str("");
    Client client(server.port());
    for (const std::string& condition : hostile) {
        SCOPED_TRACE(condition.substr(0, 20));
        Payload employees = listOf("Employee");
        employees.str(condition.c_str());
        EXPECT_EQ(hex(client.list(employees)), emptyPage);
        EXPECT_EQ(hex(client.list(customers(condition, 0))), emptyPage);
        EXPECT_EQ(hex(client.list(dated("Exchange", 0, 1000, condition, 0))), emptyPage);
        EXPECT_EQ(hex(client.list(dated("ForeignAdj", 0, 1000, condition, 0))), emptyPage);
        EXPECT_EQ(hex(client.list(messages((int4)admin, 0, 1000, condition, 0))), hex(loggedIn.out));
        // The same connection is served as before.
        EXPECT_EQ(readPage(client.list(dated("Exchange", 0, 1000, "", 0)), 11).total, 1);
    }
}

TEST(List, ARequestCutShortGetsTheEmptyReplyOfItsShape) {
    TestServer server;
    server.transaction([] {
        oid_t branch = addBranch({});
        addExchange({.stamp = 100, .branch = branch});
        addCurrency({.id = "USD"});
        addCustomer({.id = "C1", .category = addCategory("1", "Any")});
    });
    Client client(server.port());
    Payload exchange = listOf("Exchange");
    exchange.int32(0);
    exchange.int32(1000);
    Payload noOffset = listOf("Customer");
    noOffset.str("");
    Payload noBranch = listOf("Foreign");
    noBranch.int8(1);
    Payload noCustomer = listOf("CustomerFile");
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"paged", exchange.out, std::string(5, '\0')},
        {"paged without its offset", noOffset.out, std::string(5, '\0')},
        {"until empty", noBranch.out, std::string(1, '\0')},
        {"until empty without its argument", noCustomer.out, std::string(1, '\0')},
        {"counted", listOf("Employee").out, std::string(5, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = client.request(cmdList, c.request);
        EXPECT_EQ(hex(reply.bytes), hex(c.reply));
    }
}

// A condition's `like` over a text of 16 MB (stored before texts had caps) takes
// time that grows with the text, not with the text times the pattern: the list is
// answered within a bounded wait, and a second client asking meanwhile is served too.
TEST(List, LikeOverAHugeTextIsBoundedAndABystanderIsServed) {
    TestServer server;
    std::string remark(16 << 20, 'a');
    remark += "xb";
    server.transaction([&] {
        oid_t category = addCategory("01", "Regular");
        Customer c;
        c.id = "C1";
        c.name = "Huge";
        c.category = category;
        c.remark = remark.c_str();
        addRecord(c);
    });
    TestClient searcher(server.port());
    TestClient bystander(server.port());
    ASSERT_GT(searcher.login(), 0);
    ASSERT_GT(bystander.login(), 0);
    // The time of the match itself, whatever the list's work limit and the searcher's
    // budget of lock time (a machine running sanitizers may take longer than them).
    SteppingClock still(0s);
    StillBudgetClock stillBudget;
    auto search = [](const std::string& pattern) {
        Payload p;
        p.str("Customer");
        p.str(("remark like '" + pattern + "'").c_str());
        p.int32(0);
        return p.out;
    };
    struct Case {
        std::string pattern;
        int4 total;
    };
    const Case cases[] = {
        {"%" + std::string(4000, 'a') + "b", 0},   // the piece is nowhere: one pass
        {"%" + std::string(4000, 'a') + "%b", 1},
        {"%a_b", 1},                                 // a piece with '_' over the long text
        {"%" + std::string(100, '_') + "c%", 0},
        {[] { std::string p = "%"; for (int i = 0; i < 40; i++) p += "a_"; return p + "x%"; }(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 12));
        ASSERT_TRUE(searcher.send(cmdList, search(c.pattern)));
        Payload branch;
        branch.str("Branch");
        branch.int32(0);
        Reply answer = bystander.request(cmdGet, branch.out, 60s);
        EXPECT_TRUE(answer.received);
        Reply found = searcher.receive(60s);
        ASSERT_TRUE(found.received);
        EXPECT_EQ(found.reader().int32(), c.total);
    }
}

// The budgets' clock of a slow machine: every reading is `step` after the one before,
// so that every list seems to hold the lock that long.
struct SlowBudgetClock {
    static inline std::atomic<long long> msNow{0};
    static inline std::atomic<long long> msStep{0};
    explicit SlowBudgetClock(std::chrono::milliseconds step) {
        msStep = step.count();
        LockBudget::setClock([] {
            return LockBudget::Clock::time_point(std::chrono::milliseconds(msNow += msStep));
        });
    }
    ~SlowBudgetClock() { LockBudget::setClock(nullptr); }
};

// One employee whose lists have spent its budget of lock time (on a slow machine, say)
// is still served while nobody else waits for the lock: the budget keeps bystanders from
// waiting, and there is none. While somebody waits, the same list gets the refusal of its
// shape at once, and the one waiting is served.
TEST(List, ASpentBudgetRefusesAListOnlyWhileSomebodyElseWaitsForTheLock) {
    TestServer server;
    oid_t branch = 0;
    server.transaction([&] { branch = addBranch({.id = "A", .name = "Main"}); });
    const std::string page = counted({{branch, {"A", "Main"}}}, false);
    Client client(server.port());
    Client bystander(server.port());
    SlowBudgetClock slow(2s);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(hex(client.list(listOf("Branch"))), hex(page)) << "list " << i;
    }
    // A list that the budget served spent 2 s of it and gets 0.4 s back at each reading
    // since: the budget is empty for the three lists after it, the next one here among them.
    Payload get;
    get.str("Branch");
    get.int32((int4)branch);
    server.transaction([&] {
        // The list asks for the lock first, then the bystander's get; both wait.
        ASSERT_TRUE(client.send(cmdList, listOf("Branch").out));
        ASSERT_TRUE(waitFor([] { return appDatabase.threadsAwaitingLock() == 1; }, 60s));
        ASSERT_TRUE(bystander.send(cmdGet, get.out));
        ASSERT_TRUE(waitFor([] { return appDatabase.threadsAwaitingLock() == 2; }, 60s));
    });
    Reply refused = client.receive(60s);
    ASSERT_TRUE(refused.received);
    EXPECT_EQ(hex(refused.bytes), hex(std::string(4, '\0')));
    EXPECT_TRUE(bystander.receive(60s).received);
    // Nobody waits any more.
    EXPECT_EQ(hex(client.list(listOf("Branch"))), hex(page));
}

// A list whose work under the lock would pass the limit stops there, whatever its
// condition: it gets the refusal of its shape, changes nothing (not even the message
// date of a message list), the connection goes on, and the next request (another
// client's too) is served. The meters' clock here moves a whole second at each
// reading, so a list is stopped at its first reading of the clock once armed, that is
// after unitsPerCheck units of work; the others read it never.
TEST(List, AListThatWouldHoldTheLockTooLongStopsWithTheRefusalOfItsShape) {
    TestServer server;
    oid_t admin = 0;
    server.transaction([&] {
        admin = adminOid();
        oid_t branch = addBranch({});
        oid_t category = addCategory("1", "Any");
        std::string remark(4096, 'r');
        for (int i = 0; i < 300; i++) {
            Customer c;
            std::string id = "C" + std::to_string(i);
            c.id = id.c_str();
            c.name = id.c_str();
            c.category = category;
            c.remark = remark.c_str();
            addRecord(c);
        }
        addExchange({.stamp = 100, .branch = branch});
        addAdjustment({.stamp = 100, .branch = branch});
        addMessage({.stamp = 100, .from = admin});
    });
    auto messageDate = [&] {
        return server.transaction([&] {
            dbCursor<Employee> e;
            e.setCurrent(dbReference<Employee>(admin));
            return e->messageDate.getStamp();
        });
    };
    int4 dateBefore = messageDate();
    std::string stateBefore = server.transaction([] { return databaseState(); });

    // Every pair of places of a long text: far more work than any limit allows, for
    // every record of any table.
    std::string text(2000, 'a');
    std::string pairs = "exists i:(exists j:('" + text + "'[i] + '" + text + "'[j] = 0))";
    std::string likes = "id = ''";
    for (int i = 0; i < 200; i++) likes += " or remark like '%x" + std::to_string(i) + "%'";
    Payload employees = listOf("Employee");
    employees.str(pairs.c_str());
    struct Case {
        const char* what;
        Payload request;
        std::string refusal;
    };
    const std::string noRows = std::string(5, '\0');
    const Case cases[] = {
        {"customers by many likes", customers(likes, 0), noRows},
        {"customers by pairs", customers(pairs, 0), noRows},
        {"employees", employees, noRows},
        {"exchanges", dated("Exchange", 0, 1000, " and " + pairs, 0), noRows},
        {"adjustments", dated("ForeignAdj", 0, 1000, " and " + pairs, 0), noRows},
        {"messages", messages((int4)admin, 0, 1000, " and " + pairs, 0), std::string(4, '\0')},
    };
    Client client(server.port());
    Client bystander(server.port());
    SteppingClock clock(1s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(client.list(c.request)), hex(c.refusal));
        // The same connection and another are served at once.
        EXPECT_EQ(readPage(client.list(dated("Exchange", 0, 1000, "", 0)), 11).total, 1);
        EXPECT_EQ(readPage(bystander.list(customers("id = 'C7'", 0)), 5, false).total, 1);
    }
    EXPECT_EQ(messageDate(), dateBefore);
    EXPECT_EQ(server.transaction([] { return databaseState(); }), stateBefore);
}

// One teller on seven connections, each listing with a condition past any limit of
// work, and a bystander asking right behind them: the teller's lists together hold the
// lock about as long as one list may, not seven times that, so the bystander is answered
// long before seven lists could have run to their limit one after another. Every list is
// answered, with the empty reply of its shape.
TEST(KestoServerProcess, OneTellerOnSevenConnectionsHoldsTheLockAboutAsLongAsOneList) {
    ServerProcess server({.maxClient = 9, .fill = [] {
                              appDatabase.lock();
                              oid_t category = addCategory("1", "Any");
                              for (int i = 0; i < 3; i++) {
                                  std::string id = "C" + std::to_string(i);
                                  addCustomer({.id = id, .name = id, .category = category});
                              }
                              addEmployee({.id = "OTHER", .password = "PASS"});
                              appDatabase.commit();
                          }});
    std::string text(2000, 'a');
    std::string triples = "exists i:(exists j:(exists k:('" + text + "'[i] + '" + text + "'[j] + '" + text +
                          "'[k] = 0)))";
    std::vector<std::unique_ptr<TestClient>> teller;
    for (int i = 0; i < 7; i++) {
        teller.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_GT(teller.back()->login(), 0);
    }
    TestClient bystander(server.port());
    ASSERT_GT(bystander.login("OTHER", "PASS"), 0);
    for (auto& connection : teller) {
        ASSERT_TRUE(connection->send(cmdList, customers(triples, 0).out));
    }
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(readPage(bystander.request(cmdList, customers("id = 'C1'", 0).out, 60s).bytes, 5, false).total, 1);
    // Seven lists at their limit would take 7 s; the budget's bound is about 1.25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
    for (auto& connection : teller) {
        EXPECT_EQ(hex(connection->receive(60s).bytes), hex(std::string(5, '\0')));
    }
}

}  // namespace
