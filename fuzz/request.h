// The fixture of the request target: a server database with records in every table a
// request reads or changes, built once per process, and the seeds that name them.
#pragma once

#include "fuzz/seeds.h"
#include "tests/server/support/posting_support.h"

#include <string>
#include <vector>

struct RequestFixture {
    // Who logs in (the first byte of an input picks one): the administrator (every
    // right, no branch), a teller of the main branch (every right), a clerk of the
    // north branch (the right to log in only), a cashier of the north branch (log in
    // and exchange). All but the administrator use "PASS". What the clerk and the
    // cashier send is held to what their rights allow (see fuzzRequest).
    oid_t admin = 0;
    oid_t teller = 0;
    oid_t clerk = 0;
    oid_t cashier = 0;
    oid_t main = 0;
    oid_t north = 0;
    oid_t layout = 0;
    // HKD, USD, RMB (divides), each with a rate and stock block per branch; JPY has
    // none.
    oid_t hkd = 0;
    oid_t usd = 0;
    oid_t rmb = 0;
    oid_t jpy = 0;
    oid_t category = 0;
    oid_t customer = 0;
    oid_t otherCustomer = 0;   // nothing refers to it
    oid_t picture = 0;         // a document picture of the customer, with its file
    oid_t message = 0;         // from the teller to everyone
    std::vector<oid_t> exchanges;     // posted by the teller; the first has an identity
                                      // sheet, the last is cancelled
    std::vector<oid_t> adjustments;   // the last is cancelled
    server_test::StockBalances opening;   // the stock before any posting
};

// The fixture, made on first use in the fuzz scratch folder.
const RequestFixture& requestFixture();

// Settings byte of a request input: bits 0-1 pick who logs in (0 the administrator, 1
// the teller, 2 the clerk, 3 the cashier); bit 2 clear: the next byte is the command
// code (modulo 12) and the rest the request's payload, framed by the target; bit 2
// set: the rest is sent as it is, after the login.
enum RequestInputMode : uint8_t {
    requestAsAdmin = 0,
    requestAsTeller = 1,
    requestAsClerk = 2,
    requestAsCashier = 3,
    requestRaw = 4,
};

std::vector<Seed> requestSeeds();
