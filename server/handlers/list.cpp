// A list replies with the rows of one table, already turned into the texts of the
// client's grid cells.
//
// Reply shapes (int32 items raw, every other item a NUL-terminated string):
//   counted      int32 row count, the rows (some tables add an empty string)
//   until empty  the rows, then an empty string
//   paged        int32 total of matching records, at most one page of rows from the
//                client's offset, then an empty string
// A request cut short gets the empty reply of its shape and changes nothing.
//
// Queries. Condition text that the client sends is appended as query text and is
// compiled with the compiler's limits; every other value of the request is a bound
// parameter. A condition that does not compile selects nothing, so it is answered
// with the empty reply of its shape and the connection goes on.
//
// Who reads what. The server judges the compiled query, never its text: a query that
// reads an employee's password or disk serial (in its condition or its order, of the
// table itself or through any reference) lists nothing for a sender who may not read
// them, since it would answer yes or no about them. A filter the server adds to a
// client's condition is a query of its own that every selected record must also pass
// (the sender's own messages), or a test of each selected record (an employee bound
// to a branch lists the trading of that branch only): no text of the client's can
// loosen it.
//
// Work. A list works under the lock for at most listWorkLimit: a selection that would
// take longer (the engine's work meter, engine/work_meter.h) stops, the request is
// rolled back and gets the refusal of its shape, and the lock goes to the next
// request. Every list selects before it appends its first row, so a stop always finds
// the reply still empty. The lists of one employee, on however many connections, also
// draw on one budget of lock time (server/lock_budget.h): a list works at most what is
// left of it, and gets the refusal of its shape at once when nothing is.
//
// References. A row shows "" for a record it refers to that is missing or removed
// (where a missing reference has a meaning of its own, "所有" for instance, that
// text is shown instead); one bad record never stops the list.
#include "server/handlers/handlers.h"
#include "server/handlers/rows.h"

#include "engine/work_meter.h"
#include "records/format.h"
#include "server/amount_text.h"
#include "server/lock_budget.h"
#include "server/logins.h"
#include "server/startup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The longest that one list may work under the lock, whatever its condition.
constexpr std::chrono::milliseconds listWorkLimit{1000};
// One employee's lists together hold the lock at most listWorkLimit at once and a
// fifth of the time after it, so that another request (a login, a posting) waits for
// them about 1.25 s at most, whatever the number of connections they come on. A teller
// at work takes a few milliseconds a list. A spent budget refuses a list at once only
// while somebody else waits for the lock (withinWorkLimit).
constexpr double listLockShare = 0.2;
LockBudget listBudget(listWorkLimit, listLockShare);
// What a list whose budget is spent may still work while nobody else waits for the lock:
// an ordinary list, even on a slow machine, but a request that comes meanwhile (a login
// takes the lock more than once) waits no longer for it than for the budget's share.
constexpr std::chrono::milliseconds unbudgetedWorkLimit{200};

// The server's own texts, GBK.
constexpr const char* textYes = "\xCA\xC7";          // 是: cancelled
constexpr const char* textNo = "\xB7\xF1";           // 否
constexpr const char* textAll = "\xCB\xF9\xD3\xD0";  // 所有: no branch, every employee

// ---- Row items ------------------------------------------------------------------------

// The rate a receipt prints for an exchange: to / from, cut to the bought currency's
// printDec decimals; none when printDec is below 1.
std::string printedRate(const Foreign* bought, double fromAmount, double toAmount) {
    if (bought == nullptr || bought->printDec < 1) {
        return "";
    }
    if (fromAmount == 0) {
        return "0";
    }
    return cutDecimals(shortestText(toAmount / fromAmount), (size_t)bought->printDec);
}

// A message as the list shows it: up to and including its first line feed.
std::string firstLine(const char* message) {
    const char* feed = std::strchr(message, '\n');
    return feed != nullptr ? std::string(message, feed + 1) : std::string(message);
}

// ---- What the sender may ask ----------------------------------------------------------------

// Whether the compiled query reads an employee's password or disk serial.
bool readsSecrets(const dbCompiledQuery& query) {
    const char* employee = Employee::getTableDescriptor()->name;
    return query.loadsField(employee, "password") || query.loadsField(employee, "hdsn");
}

// Compiles the client's query for T and tells whether the sender may run it. A query
// that does not compile may run: it selects nothing.
template <class T>
bool senderMayRun(dbQuery& query) {
    dbCursor<T> cursor;
    if (!cursor.compile(query)) {
        return true;
    }
    return currentRequester().holds(rightEmployee) || !readsSecrets(query);
}

// ---- Reply shapes -------------------------------------------------------------------------

// Rows per page: the setting, at least one.
int4 pageSize() { return std::max<int4>(listMaxCount.load(), 1); }

template <class T, class Row>
void appendCounted(WWWconnection& c, dbCursor<T>& cursor, nat4 count, Row row) {
    appendInt32(c, (int4)count);
    forEachSelected(cursor, count, row);
}

template <class T, class Row>
void appendUntilEmpty(WWWconnection& c, dbCursor<T>& cursor, nat4 count, Row row) {
    forEachSelected(cursor, count, row);
    c.appendString("");
}

// Everything a paged list's query is built from but its offset: the table's name and
// the request's values, each string with its NUL so that no two requests run together.
class ListKey {
  public:
    explicit ListKey(const char* table) { add(table); }
    ListKey& add(int4 value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    ListKey& add(const char* text) {
        bytes.append(text, std::strlen(text) + 1);
        return *this;
    }
    std::string bytes;
};

// The selection of the last paged list that this worker thread served, in list order.
// It stands for the database state it was made at (the commit counter and the
// requests precommitted since, which a shared commit carries later), so paging through
// a long list selects it (walking the index, or sorting where no index gives its order)
// once, and every further page of it reads only its own rows; any commit, precommitted
// request or undone change in between makes the next page select afresh.
struct PagedSelection {
    bool made = false;
    nat4 commit = 0;
    nat4 precommits = 0;
    std::string key;
    std::vector<oid_t> oids;
};
thread_local PagedSelection lastPaged;

// Selecting afresh after a commit still walks the whole range, so that the order is
// the index's own (records of equal stamps included), but the condition's value and
// the branch test of each record are kept across commits, shared by the workers, for
// the last few keys (a teller switches between the valid and the cancelled exchanges,
// tellers of other branches list theirs): only the records that changed since (a new
// exchange, a cancelled one) are read again.
struct KeptVerdicts {
    std::string key;
    dbRecordVerdicts condition;
    dbRecordVerdicts listable;
};
class SharedVerdicts {
  public:
    // The verdicts of a key, the last used first; those of the least recently used
    // key make room. Used under `mutex`.
    KeptVerdicts& of(const std::string& listKey) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptVerdicts& k) { return k.key == listKey; });
        if (it == kept.end()) {
            it = kept.end() - 1;
            it->condition.clear();
            it->listable.clear();
            it->key = listKey;
        }
        std::rotate(kept.begin(), it, it + 1);
        return kept.front();
    }
    std::mutex mutex;

  private:
    std::array<KeptVerdicts, 4> kept;
};
SharedVerdicts sharedVerdicts;

// Keeps only the trading of the sender's branch, for an employee bound to one.
template <class T>
void keepOwnBranch(std::vector<oid_t>& oids, dbRecordVerdicts& listable) {
    const Requester& sender = currentRequester();
    if (sender.branch == 0) {
        return;
    }
    listable.follow(&appDatabase);
    dbCursor<T> cursor;
    std::erase_if(oids, [&](oid_t oid) {
        dbRecordVerdicts::Verdict known = listable.get(oid);
        if (known != dbRecordVerdicts::unknown) {
            return known == dbRecordVerdicts::no;
        }
        bool keep = findRecord(cursor, (int4)oid) && sender.worksAt((int4)cursor->branch.getOid());
        listable.set(oid, keep);
        return !keep;
    });
}

using OwnRows = void (*)(std::vector<oid_t>&, dbRecordVerdicts&);

// Where a paged list's rows come from: the query (compiled, or one that does not
// compile), the filter every selected record must pass (null: none), and the test
// that keeps the rows the sender may list (null: every row).
struct PagedQuery {
    dbQuery& query;
    dbQuery* filter = nullptr;
    OwnRows own = nullptr;
};

// The oids that the query selects, in order: the last paged selection when it was made
// from the same key in the same database state, else a new one.
template <class T>
const std::vector<oid_t>& pagedSelection(const PagedQuery& paged, const ListKey& key) {
    PagedSelection& last = lastPaged;
    nat4 commit = appDatabase.commitCounter();
    nat4 precommits = appDatabase.precommitCount();
    if (last.made && last.commit == commit && last.precommits == precommits && last.key == key.bytes) {
        return last.oids;
    }
    last.made = false;
    std::vector<oid_t>& oids = last.oids;   // its memory serves list after list
    {
        std::lock_guard<std::mutex> guard(sharedVerdicts.mutex);
        KeptVerdicts& verdicts = sharedVerdicts.of(key.bytes);
        dbCursor<T> cursor;
        cursor.setConditionVerdicts(&verdicts.condition);
        cursor.setFilter(paged.filter);
        oids.clear();
        // One that does not compile was reported when it was judged.
        if (paged.query.compiled()) {
            cursor.select(paged.query);
            cursor.selectedOids(oids);
        }
        if (paged.own != nullptr) {
            paged.own(oids, verdicts.listable);
        }
    }
    if (oids.capacity() > 4 * oids.size() + 65536) {
        oids.shrink_to_fit();   // a much longer earlier list leaves its memory
    }
    last.key = key.bytes;
    last.commit = commit;
    last.precommits = precommits;
    last.made = true;
    return last.oids;
}

// The paged shape. A negative offset counts as 0; one at or past the total gives no
// rows. Only the records of the page are read.
template <class T, class Row>
void appendPage(WWWconnection& c, const PagedQuery& paged, const ListKey& key, int4 offset, Row row) {
    const std::vector<oid_t>& oids = pagedSelection<T>(paged, key);
    appendInt32(c, (int4)oids.size());
    size_t first = (size_t)std::max<int4>(offset, 0);
    size_t end = std::min(oids.size(), first + (size_t)pageSize());
    dbCursor<T> cursor;
    for (size_t i = first; i < end; i++) {
        if (findRecord(cursor, (int4)oids[i])) {
            row(*cursor.get(), oids[i]);
        }
    }
    c.appendString("");
}

// The arguments of the lists of a date range (Exchange, ForeignAdj): int32 from and
// to stamps (both included), condition text, int32 offset.
struct DatedList {
    int4 from = 0;
    int4 to = 0;
    const char* condition = "";
    int4 offset = 0;

    // False when the request was cut short.
    bool read(WWWconnection& c) {
        from = readInt32(c);
        to = readInt32(c);
        condition = c.readString();
        offset = readInt32(c);
        return !requestCutShort(c);
    }
    // The sender's branch is part of it: the rows differ from branch to branch.
    ListKey key(const char* table) const {
        ListKey key(table);
        key.add(from).add(to).add(condition).add(currentRequester().branch);
        return key;
    }

    // The records of the range narrowed by the condition, newest first. With
    // `conditionMayReplace`, a non-empty condition that does not begin with " and"
    // stands alone in place of the range. The query reads the values bound while it
    // runs.
    void select(dbQuery& query, bool conditionMayReplace) {
        query.appendGroup(dateBetween("transDate", &from, &to));
        if (conditionMayReplace && *condition != '\0' && std::strncmp(condition, " and", 4) != 0) {
            query.reset();
        }
        query.appendText(condition).appendText(" order by").appendGroup(dateDescending("transDate"));
    }
};

// The reply of a counted list that ends with an empty string, or of a paged list,
// when nothing is listed.
bool noRows(WWWconnection& c) {
    appendInt32(c, 0);
    c.appendString("");
    return true;
}

// The reply of a counted list without an ending string when nothing is listed; and of
// the message list.
bool noCountedRows(WWWconnection& c) {
    appendInt32(c, 0);
    return true;
}

// ---- The tables -----------------------------------------------------------------------------

// Every branch, in the table's order: int32 oid, id, name.
bool listBranch(WWWconnection& c) {
    RequestTransaction transaction;
    dbCursor<Branch> branches;
    appendCounted(c, branches, branches.select(), [&](const Branch& b, oid_t oid) {
        appendInt32(c, (int4)oid);
        c.appendString(b.id);
        c.appendString(b.name);
    });
    return true;
}

// Condition text, int32 offset. Paged by name: oid text, the category's name, id,
// name, person, mobile.
bool listCustomer(WWWconnection& c) {
    const char* condition = c.readString();
    int4 offset = readInt32(c);
    if (requestCutShort(c)) {
        return noRows(c);
    }
    RequestTransaction transaction;
    dbQuery query;
    query.appendText(condition).appendText("order by name");
    if (!senderMayRun<Customer>(query)) {
        return noRows(c);
    }
    Referenced<CustomerCategory> categories;
    appendPage<Customer>(c, {query}, ListKey("Customer").add(condition), offset, [&](const Customer& r, oid_t oid) {
        appendOidText(c, oid);
        c.appendString(nameOf(categories.find(r.category)));
        c.appendString(r.id);
        c.appendString(r.name);
        c.appendString(r.person);
        c.appendString(r.mobile);
    });
    return true;
}

// By id: int32 oid, id, name; then an empty string.
bool listCustomerCategory(WWWconnection& c) {
    RequestTransaction transaction;
    dbQuery byId("order by id");
    dbCursor<CustomerCategory> categories;
    appendCounted(c, categories, categories.select(byId), [&](const CustomerCategory& r, oid_t oid) {
        appendInt32(c, (int4)oid);
        c.appendString(r.id);
        c.appendString(r.name);
    });
    c.appendString("");
    return true;
}

// int32 customer oid. The customer's pictures, oldest first: oid text, date, name.
bool listCustomerFile(WWWconnection& c) {
    int4 customer = readInt32(c);
    if (requestCutShort(c)) {
        c.appendString("");
        return true;
    }
    RequestTransaction transaction;
    dbQuery query;
    query.appendText("customer=").appendInt(&customer).appendText("order by").appendGroup(dateKey("transDate"));
    dbCursor<CustomerFile> files;
    appendUntilEmpty(c, files, files.select(query), [&](const CustomerFile& r, oid_t oid) {
        appendOidText(c, oid);
        appendString(c, dateText(r.transDate.getStamp()));
        c.appendString(r.name);
    });
    return true;
}

// Condition text (empty: every employee). In the table's order: int32 oid, id, the
// home branch's name or "所有", name; then an empty string.
bool listEmployee(WWWconnection& c) {
    const char* condition = c.readString();
    if (requestCutShort(c)) {
        return noRows(c);
    }
    RequestTransaction transaction;
    dbQuery query;
    query.appendText(condition);
    if (!senderMayRun<Employee>(query)) {
        return noRows(c);
    }
    dbCursor<Employee> employees;
    Referenced<Branch> branches;
    nat4 count = query.compiled() ? employees.select(query) : 0;
    appendCounted(c, employees, count, [&](const Employee& r, oid_t oid) {
        appendInt32(c, (int4)oid);
        c.appendString(r.id);
        c.appendString(r.branch.isNull() ? textAll : nameOf(branches.find(r.branch)));
        c.appendString(r.name);
    });
    c.appendString("");
    return true;
}

// int32 employee oid, int32 from and to stamps, condition text, int32 offset. The
// absolute value of the oid names the employee; a positive oid lists what it sent,
// what was sent to it and what was sent to everyone, a negative one leaves out the
// messages to everyone. The client's condition narrows the date range; which messages
// are the employee's is a filter of its own. Listing moves the employee's messageDate
// to now, so that its count of new messages starts again. Paged, newest first: oid
// text, int32 stamp, the sender's name, the receiver's name or "所有", the first line
// of the text; then for every logged-in connection its employee's oid text and name,
// and an empty string. An oid other than the sender's own (or a condition it may not
// run) gets the int32 0 alone. (The change of messageDate is committed with every such
// list, so its pages are always selected afresh.)
bool listEmpMsg(WWWconnection& c) {
    int4 requested = readInt32(c);
    int4 from = readInt32(c);
    int4 to = readInt32(c);
    const char* condition = c.readString();
    int4 offset = readInt32(c);
    int4 employee = requested == INT32_MIN ? 0 : std::abs(requested);
    // Only the sender's own messages: another's would be read, and marked seen.
    if (requestCutShort(c) || employee != currentRequester().oid) {
        appendInt32(c, 0);
        return true;
    }
    RequestTransaction transaction;
    dbQuery query;
    query.appendGroup(dateBetween("transDate", &from, &to));
    query.appendText(condition).appendText("order by").appendGroup(dateDescending("transDate"));
    if (!senderMayRun<EmpMsg>(query)) {
        appendInt32(c, 0);
        return true;
    }
    dbQuery ownMessages;
    ownMessages.appendText("from=").appendInt(&employee);
    ownMessages.appendText(requested > 0 ? " or to=null or to=" : " or to=").appendInt(&employee);

    dbCursor<Employee> employees(dbCursorForUpdate);
    if (!findRecord(employees, employee)) {
        appendInt32(c, 0);
        return true;
    }
    employees->messageDate = dbDateTime::now();
    employees.update();

    Referenced<Employee> senders;
    Referenced<Employee> receivers;
    ListKey key("EmpMsg");
    key.add(requested).add(from).add(to).add(condition);
    appendPage<EmpMsg>(c, {query, &ownMessages}, key, offset, [&](const EmpMsg& r, oid_t oid) {
        appendOidText(c, oid);
        appendInt32(c, r.transDate.getStamp());
        c.appendString(nameOf(senders.find(r.from)));
        c.appendString(r.to.isNull() ? textAll : nameOf(receivers.find(r.to)));
        appendString(c, firstLine(r.message));
    });
    for (const LoginRow& row : loginRegistry.rows()) {
        appendString(c, std::to_string(row.employee));
        appendString(c, row.name);
    }
    c.appendString("");
    transaction.keep();
    return true;
}

// A date range. A condition that begins with " and" narrows it; any other non-empty
// one (an exchange number, say) replaces it. Paged, newest first: oid text, int32
// stamp, branch name, the exchange number, the bought and the sold currency's names,
// "是" or "否", the customer's id and name, the rate, the amounts and profit to the
// branch's decimals, the printed rate.
bool listExchange(WWWconnection& c) {
    DatedList request;
    if (!request.read(c)) {
        return noRows(c);
    }
    RequestTransaction transaction;
    dbQuery query;
    request.select(query, true);
    if (!senderMayRun<Exchange>(query)) {
        return noRows(c);
    }
    Referenced<Branch> branches;
    Referenced<Foreign> boughtCurrencies;
    Referenced<Foreign> soldCurrencies;
    Referenced<Customer> customers;
    appendPage<Exchange>(c, {query, nullptr, keepOwnBranch<Exchange>}, request.key("Exchange"), request.offset,
                         [&](const Exchange& r, oid_t oid) {
        const Branch* branch = branches.find(r.branch);
        const Foreign* bought = boughtCurrencies.find(r.from);
        const Foreign* sold = soldCurrencies.find(r.to);
        const Customer* customer = customers.find(r.customer);
        double fromAmount = widenAmount(r.fromAmount);
        double toAmount = widenAmount(r.toAmount);
        int decimals = branch != nullptr ? branch->declen : -1;
        bool divide = bought != nullptr && bought->divide;

        appendOidText(c, oid);
        appendInt32(c, r.transDate.getStamp());
        c.appendString(nameOf(branch));
        appendString(c, std::to_string(r.id));
        c.appendString(nameOf(bought));
        c.appendString(nameOf(sold));
        c.appendString(r.cancel ? textYes : textNo);
        appendString(c, customer != nullptr ? std::string(customer->id) + " " + customer->name : "");
        appendString(c, exchangeRateText(divide, fromAmount, toAmount));
        appendString(c, serverAmountText(fromAmount, decimals));
        appendString(c, serverAmountText(toAmount, decimals));
        appendString(c, serverAmountText(r.profit, decimals));
        appendString(c, printedRate(bought, fromAmount, toAmount));
    });
    return true;
}

// The first rate block of the currency for the branch, or null.
const BranchExInfo* rateBlock(const Foreign& currency, int4 branch, Referenced<BranchExInfo>& blocks) {
    for (int i = 0; i < currency.branchExInfos.size(); i++) {
        const BranchExInfo* block = blocks.find(currency.branchExInfos[i]);
        if (block != nullptr && block->branch.getOid() == (oid_t)branch) {
            return block;
        }
    }
    return nullptr;
}

// The rate text of 1 / rate; "0" for a rate of 0.
std::string inverseRate(double rate) { return quotientRate(1, rate); }

// int32 branch oid. By id: oid text, id, name and, when the currency has a rate block
// for the branch, its buy, sell and dealer rates (inverted for a dividing currency)
// and its stock; then an empty string.
bool listForeign(WWWconnection& c) {
    int4 branch = readInt32(c);
    if (requestCutShort(c)) {
        c.appendString("");
        return true;
    }
    RequestTransaction transaction;
    dbQuery byId("order by id");
    dbCursor<Foreign> currencies;
    Referenced<BranchExInfo> blocks;
    appendUntilEmpty(c, currencies, currencies.select(byId), [&](const Foreign& r, oid_t oid) {
        appendOidText(c, oid);
        c.appendString(r.id);
        c.appendString(r.name);
        const BranchExInfo* rates = rateBlock(r, branch, blocks);
        if (rates == nullptr) {
            return;
        }
        if (r.divide && rates->buy > 0) {
            appendString(c, inverseRate(rates->buy));
            appendString(c, inverseRate(rates->sell));
            appendString(c, inverseRate(rates->sold));
        } else {
            appendString(c, shortestText(rates->buy));
            appendString(c, shortestText(rates->sell));
            appendString(c, shortestText(rates->sold));
        }
        appendString(c, serverAmountText(rates->balance, 1));
    });
    return true;
}

// A date range, narrowed by the condition. Paged, newest first: oid text, int32
// stamp, branch name, the currency's id and name, "是" or "否", amount.
bool listForeignAdj(WWWconnection& c) {
    DatedList request;
    if (!request.read(c)) {
        return noRows(c);
    }
    RequestTransaction transaction;
    dbQuery query;
    request.select(query, false);
    if (!senderMayRun<ForeignAdj>(query)) {
        return noRows(c);
    }
    Referenced<Branch> branches;
    Referenced<Foreign> currencies;
    appendPage<ForeignAdj>(c, {query, nullptr, keepOwnBranch<ForeignAdj>}, request.key("ForeignAdj"), request.offset,
                           [&](const ForeignAdj& r, oid_t oid) {
        const Foreign* currency = currencies.find(r.foreign);
        appendOidText(c, oid);
        appendInt32(c, r.transDate.getStamp());
        c.appendString(nameOf(branches.find(r.branch)));
        c.appendString(currency != nullptr ? currency->id : "");
        c.appendString(nameOf(currency));
        c.appendString(r.cancel ? textYes : textNo);
        appendString(c, serverAmountText(r.amount, 1));
    });
    return true;
}

// By id: int32 oid, id, name.
bool listFPosSetup(WWWconnection& c) {
    RequestTransaction transaction;
    dbQuery byId("order by id");
    dbCursor<FPosSetup> layouts;
    appendCounted(c, layouts, layouts.select(byId), [&](const FPosSetup& r, oid_t oid) {
        appendInt32(c, (int4)oid);
        c.appendString(r.id);
        c.appendString(r.name);
    });
    return true;
}

// Serves a list within what the sender's budget holds (at most listWorkLimit) of work,
// or, when the budget is spent, only while nobody else waits for the lock.
// A stop rolls the request back on its way out of the list (its RequestTransaction),
// and the list gets `refuse`, the refusal of its shape, on the same connection. The
// lists select before they append a row; a stop that found a reply begun would be a
// fault here, and ends the connection as any other error does. Whatever the list's
// end, the time it held the lock is settled with the budget.
template <TivraHandler serve, TivraHandler refuse>
bool withinWorkLimit(WWWconnection& c) {
    int4 employee = currentRequester().oid;
    LockBudget::Clock::time_point start = LockBudget::now();
    LockBudget::Clock::duration allowed = listBudget.take(employee, start);
    // A spent budget refuses the employee's list at once while somebody else waits for
    // the lock; while nobody does, the list may work unbudgetedWorkLimit, so that a
    // teller alone at the server, on however slow a machine, gets its pages. The request
    // holds the lock here already: whoever asks for it after this look waits for this
    // short list at most, and the employee's next list sees it waiting.
    const bool unbudgeted = allowed <= LockBudget::Clock::duration::zero();
    if (unbudgeted) {
        if (appDatabase.threadsAwaitingLock() != 0) {
            return refuse(c);
        }
        allowed = unbudgetedWorkLimit;
    }
    // The list's own transaction gives the lock back as the list ends, so the next list
    // of the same employee may begin before this one is settled: it finds the budget
    // taken all the same. A list served without budget kept nobody waiting: it costs none.
    auto charge = [&] {
        if (unbudgeted) {
            return;
        }
        LockBudget::Clock::time_point now = LockBudget::now();
        listBudget.settle(employee, allowed, now - start, now);
    };
    int4 replyStart = c.getRequestLength();
    try {
        dbWorkLimit limit(allowed);
        bool keep = serve(c);
        charge();
        return keep;
    } catch (const dbException& e) {
        charge();
        if (e.getErrCode() != dbWorkLimitExceeded || c.getRequestLength() != replyStart) {
            throw;
        }
    } catch (...) {
        charge();
        throw;
    }
    return refuse(c);
}

// A list, its rights and the refusal of its shape.
template <TivraHandler serve, TivraHandler refuse>
constexpr NamedRequest listOf(const char* name, RequiredRights rights) {
    return {name, withinWorkLimit<serve, refuse>, rights, refuse};
}

// The names served, compared exactly and in this order.
constexpr NamedRequest listRows[] = {
    listOf<listBranch, noCountedRows>("Branch", openToAll),
    listOf<listCustomer, noRows>("Customer", openToAll),
    listOf<listCustomerCategory, noRows>("CustomerCategory", openToAll),
    listOf<listCustomerFile, refuseWithEmptyString>("CustomerFile", openToAll),
    listOf<listEmployee, noRows>("Employee", openToAll),
    listOf<listEmpMsg, noCountedRows>("EmpMsg", openToAll),
    listOf<listExchange, noRows>("Exchange", needs(rightExchange) | needs(rightExchangeRecord)),
    listOf<listForeign, refuseWithEmptyString>("Foreign", openToAll),
    listOf<listForeignAdj, noRows>("ForeignAdj", needs(rightForeignAdj)),
    listOf<listFPosSetup, noCountedRows>("FPosSetup", needs(rightReceiptSetup) | needs(rightBranch)),
};

}  // namespace

const NamedRequestTable listRequests = listRows;

bool serveList(WWWconnection& c) {
    return serveNamedRequest(c, listRequests, UnknownName::emptyString, refuseWithEmptyString);
}
