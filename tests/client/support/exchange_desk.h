// The exchange desk against the fake server: the branch's currencies and their rates as
// the server sends them, the requests as they must arrive, and a desk opened as the main
// window opens it (but shown without a modal loop, so that a test drives it).
#pragma once

#include "client/desk/customer_windows.h"
#include "client/desk/exchange_form.h"
#include "client/receipt/fpossetup_form.h"
#include "client/session/server_connection.h"
#include "fake_server.h"
#include "desk_platform.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace testing_desk {

// The customer windows of the desk tests: a typed number is looked up as the real picker
// first does, and the customer list and dialog are only counted.
struct CountingCustomers : CustomerWindows {
    int32_t findCustomer(QWidget* owner, ServerConnection* connection,
                         const QString& number) override;
    int32_t insertCustomer(QWidget* owner, ServerConnection* connection) override;
    void showCustomer(QWidget* owner, ServerConnection* connection, int32_t customerOid) override;

    int inserts = 0;
    std::vector<int32_t> shown;
};

// A currency with its rates and stock at the desk's branch.
struct Currency {
    int4 oid;
    const char* id;
    const char* name;
    double buy;
    double sell;
    double sold;      // dealer rate
    double balance;
    bool divide = false;
    int printDec = 0;
};

// The list "Foreign" reply: seven texts a row, then an empty string.
std::string foreignListReply(const std::vector<Currency>& currencies);
// The get "BranchExInfo" reply: replyOk, the rates at `branch`, divide and printDec.
std::string ratesReply(const Currency& currency, int4 branch);
// replyOk and a record written by `write`.
template <class T>
std::string recordReply(const T& record, void (*write)(const T&, WireWriter&)) {
    BufferWireWriter w;
    w.int32(replyOk);
    write(record, w);
    return w.out;
}

// A request payload: the name, then int32 arguments.
std::string payloadOf(const char* name, std::initializer_list<int4> args);
// The names of the recorded requests, in order, with the int32 arguments of gets.
std::vector<std::string> requestLog(const std::vector<RecordedRequest>& requests);

class ExchangeDeskTest : public ::testing::Test {
  protected:
    static constexpr int4 branchOid = 11;
    static constexpr int4 otherBranchOid = 12;
    static constexpr int4 tellerOid = 41;

    ExchangeDeskTest();
    ~ExchangeDeskTest() override;

    // HKD 1, USD 2, JPY 12 (dividing): the desk opens buying USD for HKD.
    std::vector<Currency> currencies;

    // Answers the next get "BranchExInfo" with the currency's rates.
    void serveRates(const Currency& currency);
    // Loads the currencies and starts the desk as the main window does (the bought
    // currency of row 2, the sold one of row 1), then shows it without a modal loop.
    std::unique_ptr<TExchangeForm> openDesk(int decimals = 0, int threshold = 0);
    // A stored exchange shown as the exchange list shows it: view mode, the record, the
    // list row's rate and amount texts, the branch of `branchIndex`, the currencies.
    // The employee and customer gets that the record asks for are the test's to answer.
    std::unique_ptr<TExchangeForm> openView(int4 viewedOid, const Exchange& exchange,
                                            const char* rate, const char* fromAmount,
                                            const char* toAmount, int branchIndex = 1);
    // The requests of the desk from `first` on.
    std::vector<RecordedRequest> requestsFrom(size_t first);

    DeskPlatform platform;
    FakeServer server;
    ServerConnection connection;
    CountingCustomers customers;
    // The customer windows the desks of openDesk and openView are built with.
    CustomerWindows* deskCustomers = &customers;
    std::unique_ptr<TFPosSetupForm> receipt;
};

}  // namespace testing_desk
