// Seeds of the request target: every request the server serves, well formed and
// naming the fixture's records, a few near the edges, and raw streams.
#include "fuzz/request.h"
#include "fuzz/support.h"

#include "records/protocol.h"
#include "records/wire.h"
#include "server/startup.h"

#include <climits>

using namespace server_test;

namespace {

// Builds a request payload by chaining. The optional name goes first as a string, then each i()
// appends an int32 and each s() a string in call order, so the chain order is the order in which
// the server reads the fields.
struct Request {
    Payload p;
    explicit Request(const char* name = nullptr) {
        if (name != nullptr) p.str(name);
    }
    Request& i(int4 v) {
        p.int32(v);
        return *this;
    }
    Request& s(const char* text) {
        p.str(text);
        return *this;
    }
};

// A framed-mode input: the settings byte carries only the login choice (bit 2 clear), then the
// command code as one byte, then the payload unframed. For example, framed("code-3", admin, 3,
// "Branch") gives 0x00, 0x03 and then the six letters.
Seed framed(const std::string& name, uint8_t who, int4 code, const std::string& payload = "") {
    return {name, std::string{char(who), char(code)} + payload};
}

// A raw-mode input. requestRaw is OR-ed into the login choice, so the teller's byte becomes 5. The
// bytes after it reach the server as they are, so they must carry their own codes and blocks (see
// oneRequest).
Seed raw(const std::string& name, uint8_t who, const std::string& bytes) {
    return {name, std::string(1, char(who | requestRaw)) + bytes};
}

// A request as a raw stream carries it: the code as an int32, then the payload as a framed block.
// An empty payload adds no block, so the request is just the four code bytes.
std::string oneRequest(int4 code, const std::string& payload) {
    Payload p;
    p.int32(code);
    return p.out + (payload.empty() ? "" : framedBlock(payload));
}

// Writes the record after its table name using the record's own write function. T is deduced from
// both arguments, so the writer and the record must name the same type.
template <class T>
std::string recordOf(const char* name, void (*write)(const T&, WireWriter&), const T& record) {
    Request r(name);
    write(record, r.p);
    return r.p.out;
}

// An update: the name, the oid, the record.
template <class T>
std::string updateOf(const char* name, oid_t oid, void (*write)(const T&, WireWriter&), const T& record) {
    // The oid is narrowed to int4 before the record, the same form every get, update and delete
    // seed here uses for an oid.
    Request r(name);
    r.i((int4)oid);
    write(record, r.p);
    return r.p.out;
}

// Arguments for dated lists: two int32 bounds spanning 0 to INT32_MAX, then the condition text and
// an int32 offset. Below, a condition either stands alone (id=110500002), begins with " and", or
// is empty.
std::string dated(const char* name, const char* condition, int4 offset) {
    return Request(name).i(0).i(INT32_MAX).s(condition).i(offset).p.out;
}

} // namespace

// Every seed uses the fixture's oids, so the seeds fit only the database that requestFixture
// built. The branch, customer, employee, message, exchange and layout objects are reused from
// inserts to updates to later seeds, so fields set earlier carry over unless they are set again.
std::vector<Seed> requestSeeds() {
    const RequestFixture& f = requestFixture();
    // Narrowed once to uint8_t, so each framed() call passes the login choice without a cast.
    const uint8_t admin = requestAsAdmin, teller = requestAsTeller, clerk = requestAsClerk,
                  cashier = requestAsCashier;
    std::vector<Seed> seeds = {
        framed("program", admin, cmdClientProgram),
        framed("login-again", teller, cmdLogin, loginPayload("TELLER", "PASS")),
        framed("login-version", clerk, cmdLogin, loginPayload("", "", 0, 37)),
        framed("backup", admin, cmdBackupFile),
        framed("logout", teller, cmdLogout),
        framed("code-3", admin, 3, "Branch"),
    };

    // Gets.
    const std::pair<const char*, oid_t> gets[] = {
        {"Branch", f.main}, {"Customer", f.customer}, {"CustomerCategory", f.category},
        {"CustomerFile", f.picture}, {"Employee", f.teller}, {"EmpMsg", f.message},
        {requestEmpMsgCheck, f.teller}, {"Exchange", f.exchanges.front()}, {"ExInfo", f.exchanges.front()},
        {"Foreign", f.usd}, {"ForeignAdj", f.adjustments.front()}, {"FPosSetup", f.layout},
    };
    // One get per table: the table name and the oid of a fixture record in that table.
    // requestEmpMsgCheck takes an employee, the teller, rather than a message.
    for (const auto& [name, oid] : gets) {
        seeds.push_back(framed(std::string("get-") + name, teller, cmdGet, Request(name).i((int4)oid).p.out));
    }
    // BranchExInfo is keyed by two oids: the currency first, the branch second.
    seeds.push_back(framed("get-BranchExInfo", teller, cmdGet, Request("BranchExInfo").i((int4)f.rmb).i((int4)f.main).p.out));
    // Sent as the clerk, whose only right is logging in.
    seeds.push_back(framed("get-ForeignRate", clerk, cmdGet, Request(requestForeignRate).i(7).i((int4)f.north).p.out));
    // Names the Branch table but gives a currency's oid, so the lookup meets a record of another
    // table.
    seeds.push_back(framed("get-other-table", teller, cmdGet, Request("Branch").i((int4)f.usd).p.out));
    seeds.push_back(framed("get-unknown", teller, cmdGet, Request("Nothing").i(1).p.out));

    // Inserts.
    Branch branch;
    branch.name = "East";
    branch.declen = 2;
    seeds.push_back(framed("insert-Branch", admin, cmdInsert, recordOf("Branch", writeBranch, branch)));
    Customer customer;
    customer.name = "Wong";
    customer.category = f.category;
    seeds.push_back(framed("insert-Customer", teller, cmdInsert, recordOf("Customer", writeCustomer, customer)));
    CustomerCategory category;
    category.name = "VIP";
    seeds.push_back(framed("insert-CustomerCategory", admin, cmdInsert, recordOf("CustomerCategory", writeCategory, category)));
    CustomerFile picture;
    picture.customer = f.customer;
    picture.name = "licence";
    {
        Request r("CustomerFile");
        writeCustomerFile(picture, r.p);
        // The picture is a length followed by bytes: the int32 6, then six bytes appended straight
        // to p.out. The length-taking std::string constructor keeps the two trailing '\0' bytes
        // that a plain literal would drop, so the count matches the bytes.
        r.i(6).p.out += std::string("\xff\xd8\xff\xd9\0\0", 6);
        seeds.push_back(framed("insert-CustomerFile", teller, cmdInsert, r.p.out));
    }
    Employee employee;
    employee.id = "NEW";
    employee.name = "New";
    employee.password = "PW";
    employee.permission = 3;
    employee.branch = f.north;
    // Permission 3 at the north branch. The same object is changed and sent again as the clerk's
    // update below.
    seeds.push_back(framed("insert-Employee", admin, cmdInsert, recordOf("Employee", writeEmployee, employee)));
    EmpMsg message;
    message.from = f.teller;
    message.to = f.clerk;
    // Keeps a CR LF pair inside the string field.
    message.message = "closing early\r\ntoday";
    seeds.push_back(framed("insert-EmpMsg", teller, cmdInsert, recordOf("EmpMsg", writeEmpMsg, message)));
    Exchange exchange;
    exchange.branch = f.main;
    exchange.employee = f.teller;
    exchange.from = f.usd;
    exchange.fromAmount = 50;
    exchange.to = f.rmb;
    exchange.toAmount = 320;
    seeds.push_back(framed("insert-Exchange", teller, cmdInsert, recordOf("Exchange", writeExchange, exchange)));
    // The same exchange with toAmount 1e30f, far beyond any stock. The exchange object keeps this
    // value, so the raw post-then-list seed further down posts this amount.
    exchange.toAmount = 1e30f;
    seeds.push_back(framed("insert-Exchange-oversold", teller, cmdInsert, recordOf("Exchange", writeExchange, exchange)));
    {
        ExInfo sheet;
        sheet.name = "Lee";
        Request r("ExInfo");
        // Uses exchanges[1] rather than front() because the fixture's first exchange already has
        // an identity sheet. The oid comes before the sheet's fields.
        r.i((int4)f.exchanges[1]);
        writeExInfo(sheet, r.p);
        seeds.push_back(framed("insert-ExInfo", teller, cmdInsert, r.p.out));
    }
    {
        Foreign currency;
        currency.id = "30";
        currency.name = "EUR";
        // One rate block per fixture branch, all with the same buy, sell and sold values, written
        // after the currency with the count 2.
        BranchExInfo rates[2];
        rates[0].branch = f.main;
        rates[1].branch = f.north;
        for (BranchExInfo& rate : rates) {
            rate.buy = 8.4;
            rate.sell = 8.6;
            rate.sold = 8.5;
        }
        Request r("Foreign");
        writeForeignWithRates(currency, rates, 2, r.p);
        seeds.push_back(framed("insert-Foreign", admin, cmdInsert, r.p.out));
    }
    ForeignAdj adjustment;
    adjustment.branch = f.main;
    adjustment.employee = f.teller;
    adjustment.foreign = f.hkd;
    adjustment.amount = -2500;
    seeds.push_back(framed("insert-ForeignAdj", teller, cmdInsert, recordOf("ForeignAdj", writeForeignAdj, adjustment)));
    FPosSetup layout;
    layout.id = "02";
    layout.name = "Wide";
    seeds.push_back(framed("insert-FPosSetup", admin, cmdInsert, recordOf("FPosSetup", writeFPosSetup, layout)));
    // Only the table name and one int32 follow, so the Exchange record ends before its fields.
    seeds.push_back(framed("insert-cut-short", teller, cmdInsert, Request("Exchange").i((int4)f.usd).p.out));

    // Updates: each record as a client that read it sends it back, version 0 as stored.
    branch.name = "Main Street";
    seeds.push_back(framed("update-Branch", admin, cmdUpdate,
                           updateOf("Branch", f.main, writeBranch, branch)));
    customer.id = "C001";
    customer.name = "Chan Tai Man";
    seeds.push_back(framed("update-Customer", teller, cmdUpdate,
                           updateOf("Customer", f.customer, writeCustomer, customer)));
    category.id = "01";
    category.name = "Regular customers";
    seeds.push_back(framed("update-CustomerCategory", admin, cmdUpdate,
                           updateOf("CustomerCategory", f.category, writeCategory, category)));
    // No record writer is used here. The payload is the oid, the new name, then the picture length
    // 4 with its four bytes appended after that int.
    seeds.push_back(framed("update-CustomerFile", teller, cmdUpdate,
                           Request("CustomerFile").i((int4)f.picture).s("passport, renewed").i(4).p.out + "\xff\xd8\xff\xd9"));
    // Length 0 with no bytes after it, so the update carries an empty picture.
    seeds.push_back(framed("update-CustomerFile-removed", teller, cmdUpdate,
                           Request("CustomerFile").i((int4)f.picture).s("passport").i(0).p.out));
    // Reuses the inserted employee, so branch stays f.north. With permission 1 and password PASS,
    // the record matches what the fixture says of the clerk.
    employee.id = "CLERK";
    employee.name = "Clerk";
    employee.password = "PASS";
    employee.permission = 1;
    seeds.push_back(framed("update-Employee", admin, cmdUpdate,
                           updateOf("Employee", f.clerk, writeEmployee, employee)));
    // The recipient becomes a default-constructed Employee reference, while from still names the
    // teller.
    message.to = dbReference<Employee>();
    message.message = "rates changed\r\nsee the board twice";
    seeds.push_back(framed("update-EmpMsg", teller, cmdUpdate,
                           updateOf("EmpMsg", f.message, writeEmpMsg, message)));
    {
        // These rate blocks leave branch at its default; only the three values are set.
        Foreign currency;
        currency.id = "10";
        currency.name = "USD";
        BranchExInfo rates[2];
        for (BranchExInfo& rate : rates) {
            rate.buy = 7.71;
            rate.sell = 7.86;
            rate.sold = 7.79;
        }
        Request r("Foreign");
        r.i((int4)f.usd);
        writeForeignWithRates(currency, rates, 2, r.p);
        seeds.push_back(framed("update-Foreign", admin, cmdUpdate, r.p.out));
    }
    layout.id = "01";
    layout.name = "Receipt, wider";
    seeds.push_back(framed("update-FPosSetup", admin, cmdUpdate,
                           updateOf("FPosSetup", f.layout, writeFPosSetup, layout)));
    // The stored branch is at version 0, so sending version 5 gives the mismatch the seed is named
    // for.
    branch.version = 5;
    seeds.push_back(framed("update-version-mismatch", admin, cmdUpdate,
                           updateOf("Branch", f.main, writeBranch, branch)));
    // A Branch update with a currency's oid and no record after it.
    seeds.push_back(framed("update-not-found", admin, cmdUpdate, Request("Branch").i((int4)f.usd).p.out));

    // Deletes and cancels.
    const std::pair<const char*, oid_t> deletes[] = {
        {"Branch", f.north}, {"Customer", f.otherCustomer}, {"CustomerCategory", f.category},
        {"CustomerFile", f.picture}, {"Employee", f.clerk}, {"Foreign", f.jpy}, {"FPosSetup", f.layout},
    };
    // All seven are sent by the administrator. otherCustomer is the customer nothing refers to.
    for (const auto& [name, oid] : deletes) {
        seeds.push_back(framed(std::string("delete-") + name, admin, cmdDelete, Request(name).i((int4)oid).p.out));
    }
    // These deletes carry a second oid after the record's oid: the teller, who sent or posted the
    // record.
    seeds.push_back(framed("delete-EmpMsg", teller, cmdDelete,
                           Request("EmpMsg").i((int4)f.message).i((int4)f.teller).p.out));
    seeds.push_back(framed("delete-Exchange", teller, cmdDelete,
                           Request("Exchange").i((int4)f.exchanges[1]).i((int4)f.teller).p.out));
    // The fixture's last exchange is already cancelled, so this seed cancels it a second time.
    seeds.push_back(framed("delete-Exchange-cancelled", teller, cmdDelete,
                           Request("Exchange").i((int4)f.exchanges.back()).i((int4)f.teller).p.out));
    seeds.push_back(framed("delete-ForeignAdj", teller, cmdDelete,
                           Request("ForeignAdj").i((int4)f.adjustments.front()).i((int4)f.teller).p.out));

    // Lists.
    for (const char* name : {"Branch", "CustomerCategory", "FPosSetup"}) {
        // These three tables take no argument beyond the name.
        seeds.push_back(framed(std::string("list-") + name, teller, cmdList, Request(name).p.out));
    }
    seeds.push_back(framed("list-Customer", teller, cmdList, Request("Customer").s("name like '%a%'").i(0).p.out));
    seeds.push_back(framed("list-CustomerFile", teller, cmdList, Request("CustomerFile").i((int4)f.customer).p.out));
    seeds.push_back(framed("list-Employee", admin, cmdList, Request("Employee").s("").p.out));
    // The employee, the bounds 0 to INT32_MAX, an empty condition and offset 0. The hostile clerk
    // seed below reuses this exact shape.
    seeds.push_back(framed("list-EmpMsg", teller, cmdList,
                           Request("EmpMsg").i((int4)f.teller).i(0).i(INT32_MAX).s("").i(0).p.out));
    seeds.push_back(framed("list-Exchange", teller, cmdList, dated("Exchange", "", 0)));
    seeds.push_back(framed("list-Exchange-number", teller, cmdList, dated("Exchange", "id=110500002", 0)));
    // Offset 2 here, where every other dated list passes 0.
    seeds.push_back(framed("list-Exchange-narrowed", teller, cmdList, dated("Exchange", " and cancel=false", 2)));
    // A Foreign list for one branch, sent by the clerk.
    seeds.push_back(framed("list-Foreign", clerk, cmdList, Request("Foreign").i((int4)f.north).p.out));
    seeds.push_back(framed("list-ForeignAdj", teller, cmdList, dated("ForeignAdj", " and amount>0", 0)));
    seeds.push_back(framed("list-unknown", teller, cmdList, Request("Nothing").p.out));

    // Reports.
    for (const char* name : {reportBuySellSum, reportBuySell}) {
        // Each report takes the branch, then the bounds 0 and INT32_MAX.
        seeds.push_back(framed(std::string("report-") + name, teller, cmdReport,
                               Request(name).i((int4)f.main).i(0).i(INT32_MAX).p.out));
    }

    // Raw streams after the login: two requests, a code the table does not hold, a
    // block cut short.
    seeds.push_back(raw("raw-post-then-list", teller,
                        oneRequest(cmdInsert, recordOf("Exchange", writeExchange, exchange)) +
                            oneRequest(cmdList, dated("Exchange", "", 0))));
    // Framed mode takes the code modulo 12, so it can never send 12; only a raw stream carries it.
    seeds.push_back(raw("raw-code-12", admin, oneRequest(12, "Branch")));
    // Twelve bytes keep the four code bytes and the first eight after them, so the stream stops
    // inside the request.
    seeds.push_back(raw("raw-cut-block", teller, oneRequest(cmdGet, Request("Branch").i(1).p.out).substr(0, 12)));
    // Hostile requests of employees with few rights: each must be refused, change
    // nothing beyond its rights and read no secret.
    {
        // The cashier tries to raise its own record to allRights. The same self object then goes
        // out as the clerk's change to the administrator's record and as the cashier's new
        // employee, so both keep allRights and the north branch.
        Employee self;
        self.id = "CASHIER";
        self.name = "Employee";
        self.password = "PASS";
        self.permission = allRights;
        self.branch = f.north;
        seeds.push_back(framed("hostile-own-rights", cashier, cmdUpdate,
                               updateOf("Employee", f.cashier, writeEmployee, self)));
        self.id = "ADMIN";
        self.password = "MINE";
        seeds.push_back(framed("hostile-admin-password", clerk, cmdUpdate,
                               updateOf("Employee", f.admin, writeEmployee, self)));
        self.id = "ROGUE";
        seeds.push_back(framed("hostile-new-employee", cashier, cmdInsert, recordOf("Employee", writeEmployee, self)));
    }
    // The clerk, whose only right is logging in, asks for the administrator's record.
    seeds.push_back(framed("hostile-get-admin", clerk, cmdGet, Request("Employee").i((int4)f.admin).p.out));
    // Condition text naming employee.password: once appended to an exchange list and once as a
    // whole customer condition.
    seeds.push_back(framed("hostile-password-condition", cashier, cmdList,
                           dated("Exchange", " and employee.password='PASS'", 0)));
    seeds.push_back(framed("hostile-customer-condition", clerk, cmdList,
                           Request("Customer").s("employee.password like '%'").i(0).p.out));
    // The clerk asks for the teller's messages, and in the next seed for the teller's message
    // check.
    seeds.push_back(framed("hostile-others-messages", clerk, cmdList,
                           Request("EmpMsg").i((int4)f.teller).i(0).i(INT32_MAX).s("").i(0).p.out));
    seeds.push_back(framed("hostile-others-count", clerk, cmdGet, Request(requestEmpMsgCheck).i((int4)f.teller).p.out));
    {
        // First sends fromAmount 0 for toAmount -300 at the cashier's own branch. The same record
        // is then moved to the main branch, outside the cashier's branch.
        Exchange negative;
        negative.branch = f.north;
        negative.employee = f.cashier;
        negative.from = f.hkd;
        negative.fromAmount = 0;
        negative.to = f.usd;
        negative.toAmount = -300;
        seeds.push_back(framed("hostile-negative-exchange", cashier, cmdInsert,
                               recordOf("Exchange", writeExchange, negative)));
        negative.branch = f.main;
        negative.fromAmount = 100;
        negative.toAmount = 12;
        seeds.push_back(framed("hostile-other-branch-exchange", cashier, cmdInsert,
                               recordOf("Exchange", writeExchange, negative)));
    }
    // The cashier cancels the main branch's first exchange, giving its own oid.
    seeds.push_back(framed("hostile-cancel-main", cashier, cmdDelete,
                           Request("Exchange").i((int4)f.exchanges.front()).i((int4)f.cashier).p.out));
    // A sheet for a main-branch exchange, written field by field as five strings instead of
    // through writeExInfo.
    seeds.push_back(framed("hostile-sheet-main", cashier, cmdInsert,
                           Request("ExInfo").i((int4)f.exchanges.front()).s("X").s("").s("").s("").s("").p.out));
    // The report is named by a literal string rather than by the report constants used above.
    seeds.push_back(framed("hostile-report-main", cashier, cmdReport,
                           Request("B_BUY_SELL").i((int4)f.main).i(0).i(INT32_MAX).p.out));
    // None of the last three fits its sender's rights: the cashier may log in and exchange, and
    // the clerk may only log in.
    seeds.push_back(framed("hostile-backup", cashier, cmdBackupFile));
    seeds.push_back(framed("hostile-delete-branch", clerk, cmdDelete, Request("Branch").i((int4)f.north).p.out));
    // The aggregate passed to adjustmentOf names four fields; any field it does not name is
    // value-initialized.
    seeds.push_back(framed("hostile-adjust", cashier, cmdInsert,
                           recordOf("ForeignAdj", writeForeignAdj,
                                    adjustmentOf({.foreign = f.usd, .amount = 1000, .employee = f.cashier,
                                                  .branch = f.north}))));
    return seeds;
}
