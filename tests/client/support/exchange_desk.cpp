/*
 * Builds the reply bytes the fake server sends the exchange desk and turns recorded requests into
 * readable log lines. It also sets up the fixture: client globals for a teller at branch 11, a
 * connection to the fake server and a receipt form. openDesk and openView queue their server
 * answers before the form loads, because rules are used up in the order the desk sends its
 * requests. requestsFrom and requestLog then let a test check what was sent.
 */
#include "exchange_desk.h"

#include "client/desk/exchange_requests.h"
#include "client/session/client_globals.h"
#include "records/format.h"
#include "records/gbk.h"
#include "records/wire.h"

#include <cstring>

namespace testing_desk {

int32_t CountingCustomers::findCustomer(QWidget*, ServerConnection* connection,
                                        const QString& number) {
    // Does the real lookup over the connection, so a typed number sends requests the test must
    // answer.
    return findCustomerByNumber(*connection, number);
}

int32_t CountingCustomers::insertCustomer(QWidget*, ServerConnection*) {
    inserts++;
    return 0;
}

void CountingCustomers::showCustomer(QWidget*, ServerConnection*, int32_t customerOid) {
    shown.push_back(customerOid);
}

std::string foreignListReply(const std::vector<Currency>& currencies) {
    BufferWireWriter w;
    // Each currency becomes seven strings: oid, id, GBK name, buy, sell and dealer rates, then
    // balance. For example, USD gives "102", "2", its name and its three rates through formatRate.
    for (const Currency& c : currencies) {
        w.str(std::to_string(c.oid).c_str());
        w.str(c.id);
        w.str(toGbk(c.name).c_str());
        w.str(formatRate(c.buy).c_str());
        w.str(formatRate(c.sell).c_str());
        w.str(formatRate(c.sold).c_str());
        w.str(formatAmount(c.balance, 0, 1).c_str());
    }
    // The empty string ends the list.
    w.str("");
    return w.out;
}

std::string ratesReply(const Currency& c, int4 branch) {
    BranchExInfo rates;
    rates.branch = dbReference<Branch>((oid_t)branch);
    rates.buy = c.buy;
    rates.sell = c.sell;
    rates.balance = c.balance;
    rates.sold = c.sold;
    BufferWireWriter w;
    w.int32(replyOk);
    writeBranchExInfo(rates, w);
    // divide travels as an int8 1 or 0 after the rates record, followed by printDec.
    w.int8(c.divide ? 1 : 0);
    w.int8((int1)c.printDec);
    return w.out;
}

std::string payloadOf(const char* name, std::initializer_list<int4> args) {
    BufferWireWriter w;
    w.str(name);
    for (int4 a : args) w.int32(a);
    return w.out;
}

std::vector<std::string> requestLog(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> log;
    for (const RecordedRequest& r : requests) {
        const char* verbs[] = {"", "login", "", "", "", "get", "insert", "update", "delete", "list",
                               "report", "logout"};
        // Codes outside 0..cmdLogout log as "?". For example, code 5 with name Exchange and one
        // int32 7 gives "get Exchange 7".
        std::string line = r.command >= 0 && r.command <= cmdLogout ? verbs[r.command] : "?";
        std::string name = r.name();
        if (!name.empty()) line += " " + name;
        if (r.command == cmdGet || r.command == cmdDelete) {
            // Skips the name and the byte after it, then reads each whole 4-byte argument; a
            // trailing piece shorter than 4 bytes is ignored.
            size_t at = name.size() + 1;
            while (at + 4 <= r.payload.size()) {
                int4 value;
                std::memcpy(&value, r.payload.data() + at, 4);
                line += " " + std::to_string(value);
                at += 4;
            }
        }
        log.push_back(line);
    }
    return log;
}

ExchangeDeskTest::ExchangeDeskTest() {
    // USD is the currency the desk buys; JPY divides and prints two decimals.
    currencies = {
        {101, "1", "港幣 HKD", 1, 1, 1, 50000},
        {102, "2", "美元 USD", 7.75, 7.85, 7.8, 1000},
        {103, "12", "日圓 JPY", 16.5, 15.5, 16, 200000, true, 2},
    };
    branchOids = {branchOid, otherBranchOid};
    Employee teller;
    teller.id = "TELLER";
    teller.name = "Teller";
    teller.permission = allRights;
    teller.branch = dbReference<Branch>((oid_t)branchOid);
    currentEmployee = Owned<Employee>(teller, std::make_shared<ReplyBytes>(nullptr, 0));
    currentEmployee->oid = tellerOid;
    currentEmployeeName = "Teller";
    companyName = "KESTO LTD";
    receiptPrinterIndex = 0;
    reportPrinterIndex = 1;
    // The connection must reach the fake server before any desk opens; a failure is reported, but
    // the test goes on.
    EXPECT_TRUE(connection.connect(server.address()));
    receipt = std::make_unique<TFPosSetupForm>(FPosSetupContext{nullptr, 0, QString()});
}

ExchangeDeskTest::~ExchangeDeskTest() {
    // The receipt form goes first, then the connection, and the client globals are reset so the
    // next test starts without this teller.
    receipt.reset();
    connection.drop();
    resetClientGlobals();
}

void ExchangeDeskTest::serveRates(const Currency& currency) {
    server.answer(cmdGet, "BranchExInfo", Answer::reply(ratesReply(currency, branchOid)));
}

std::unique_ptr<TExchangeForm> ExchangeDeskTest::openDesk(int decimals, int threshold) {
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(currencies)));
    // Both rules match get BranchExInfo, so the first such request gets USD's rates and the second
    // HKD's: the bought currency first, then the sold one.
    serveRates(currencies[1]);
    serveRates(currencies[0]);
    auto form = std::make_unique<TExchangeForm>(*deskCustomers);
    form->connection = &connection;
    form->state.decimals = (int8_t)decimals;
    form->state.threshold = threshold;
    form->receiptForm = receipt.get();
    form->branch->addItem(QStringLiteral("中環"));
    form->branch->addItem(QStringLiteral("旺角"));
    // The branch is chosen before the currencies load, and locked only after the exchange starts.
    form->branch->setItemIndex(0);
    form->loadCurrencies();
    form->startExchange();
    form->employee->setText(currentEmployeeName);
    form->branch->setEnabled(false);
    form->show();
    return form;
}

std::unique_ptr<TExchangeForm> ExchangeDeskTest::openView(int4 viewedOid, const Exchange& e,
                                                          const char* rate, const char* fromAmount,
                                                          const char* toAmount, int branchIndex) {
    server.answer(cmdList, "Foreign", Answer::reply(foreignListReply(currencies)));
    // Rates are served for the from side, then the to side. A side whose oid matches no currency
    // gets no rule, so its get is hung up.
    for (oid_t side : {e.from.getOid(), e.to.getOid()}) {
        for (const Currency& c : currencies) {
            if ((oid_t)c.oid == side) serveRates(c);
        }
    }
    auto form = std::make_unique<TExchangeForm>(*deskCustomers);
    form->connection = &connection;
    QStringList branches{QStringLiteral("中環"), QStringLiteral("旺角")};
    // branchIndex 1 passes both branch names; 0 passes only the first.
    form->viewExchange(e, {viewedOid, branches.mid(0, branchIndex + 1), rate, fromAmount, toAmount});
    form->show();
    return form;
}

std::vector<RecordedRequest> ExchangeDeskTest::requestsFrom(size_t first) {
    std::vector<RecordedRequest> all = server.requests();
    // For example, three recorded requests with first 3 give an empty list.
    if (first >= all.size()) return {};
    return std::vector<RecordedRequest>(all.begin() + (long)first, all.end());
}

}  // namespace testing_desk
