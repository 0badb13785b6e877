// bench/lock: how long a bystander waits for the lock while a teller lists customers
// with the costliest conditions it can send.
//   lock [--dir DIR] [--customers N] [--long-remarks N] [--markdown FILE]
// The real KestoServer serves a database of N customers with short remarks, then one
// of N customers with 64 KiB remarks (the caps a teller may store). For every condition
// below, a teller sends the customer list (open to every employee) while a bystander
// on its own connection sends requests one after another, each taking the lock: a get
// of a branch, and a login on a new connection. The figures are the longest that a
// bystander's request took while the list ran, the list's own time and its answer.
// Goal: no bystander's request waits more than 1.5 s (the list's limit of work under
// the lock, listWorkLimit, is 1 s).
#include "bench/common.h"

#include "records/tables.h"
#include "server/handlers/rules.h"
#include "tests/server/support/server_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace server_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double bystanderGoalSeconds = 1.5;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: lock [--dir DIR] [--customers N] [--long-remarks N] [--markdown FILE]\n");
    std::exit(2);
}

// The remarks of the stored customers: a few words, or a text of `length` bytes.
std::string remarkOf(size_t index, size_t length) {
    std::string remark = "customer " + std::to_string(index) + " of the bench, ";
    while (remark.size() < length) remark += "remark text abcdefghij " + std::to_string(remark.size()) + " ";
    remark.resize(length);
    return remark;
}

struct World {
    oid_t branch = 0;
    oid_t teller = 0;
};

void fill(World& world, size_t customers, size_t remarkLength) {
    appDatabase.lock();
    world.branch = addBranch({.id = "101", .name = "Main"});
    int4 desk = (1 << rightLogin) | (1 << rightExchange);
    world.teller = addEmployee({.id = "TELLER", .password = "PASS", .permission = desk, .branch = world.branch});
    addEmployee({.id = "OTHER", .password = "PASS", .permission = desk, .branch = world.branch});
    oid_t category = addCategory("01", "Regular");
    appDatabase.commit();
    constexpr size_t batch = 20000;
    for (size_t done = 0; done < customers;) {
        appDatabase.lock();
        for (size_t end = std::min(customers, done + batch); done < end; done++) {
            std::string id = "C" + std::to_string(done);
            std::string name = "Name " + std::to_string((done * 7919) % customers);
            std::string remark = remarkOf(done, remarkLength);
            Customer c;
            c.id = id.c_str();
            c.name = name.c_str();
            c.person = "P";
            c.mobile = "9";
            c.remark = remark.c_str();
            c.category = category;
            c.employee = world.teller;
            addRecord(c);
        }
        appDatabase.commit();
    }
}

// The costliest conditions a teller can write, each near the 64 KiB of text a
// condition may have.
struct Hostile {
    const char* what;
    std::string condition;
};

std::vector<Hostile> hostileConditions() {
    const size_t room = dbQueryMaxLength - 200;
    std::vector<Hostile> list;
    std::string likes = "id = ''";
    for (int i = 0; likes.size() < room; i++) likes += " or remark like '%q" + std::to_string(i) + "z%'";
    list.push_back({"2,500 ORed remark likes", likes});
    list.push_back({"one 4 KB like pattern", "remark like '%" + std::string(4000, 'q') + "%'"});
    std::string underscores = "remark like '%";
    for (int i = 0; i < 2000; i++) underscores += "q_";
    list.push_back({"one 4 KB like pattern with '_'", underscores + "%'"});
    list.push_back({"pairs of a remark's bytes", "exists i:(exists j:(remark[i] + remark[j] = 0))"});
    std::string text(4000, 'q');
    list.push_back({"triples of a 4 KB text", "exists i:(exists j:(exists k:('" + text + "'[i] + '" + text +
                                                  "'[j] + '" + text + "'[k] = 0)))"});
    std::string keys = "id <> '' order by lower(remark)";
    while (keys.size() < room) keys += ", upper(remark)";
    list.push_back({"order by 4,000 computed keys", keys});
    std::string in = "id in ('x'";
    for (int i = 0; in.size() < room; i++) in += ", 'x" + std::to_string(i) + "'";
    list.push_back({"id in 8,000 texts", in + ")"});
    std::string concat = "length(remark";
    while (concat.size() < 4000) concat += " || remark";
    list.push_back({"remark concatenated 400 times", concat + ") = 0"});
    list.push_back({"category and editor through references",
                    "category.name like '%q%' or employee.name like '%q%' or employee.branch.name like '%q%'"});
    return list;
}

std::string customerList(const std::string& condition) {
    Payload p;
    p.str("Customer");
    p.str(condition.c_str());
    p.int32(0);
    return p.out;
}

struct Figures {
    std::string what;
    double listSeconds = 0;
    std::string answer;             // "refused", or the total the list gave
    double longestWait = 0;         // seconds, of the bystander's requests meanwhile
    double longestLogin = 0;
    size_t requests = 0;
};

// The list with `condition` on `teller`'s connection while the bystander's requests
// go on, the bystander's waits measured.
Figures measure(const ServerProcess& server, TestClient& teller, TestClient& bystander, const Hostile& hostile) {
    Figures f;
    f.what = hostile.what;
    std::atomic<bool> listing{true};
    std::atomic<bool> broken{false};
    std::thread other([&] {
        Payload branch;
        branch.str("Branch");
        branch.int32(0);
        while (listing) {
            Clock::time_point start = Clock::now();
            Reply reply = bystander.request(cmdGet, branch.out, std::chrono::seconds(120));
            f.longestWait = std::max(f.longestWait, secondsSince(start));
            if (!reply.received) broken = true;
            f.requests += 1;
            start = Clock::now();
            TestClient fresh(server.port());
            bool in = fresh.login("OTHER", "PASS") > 0;
            f.longestLogin = std::max(f.longestLogin, secondsSince(start));
            if (!in) broken = true;
            f.requests += 1;
        }
    });
    // Let the bystander's first request in before the list takes the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Clock::time_point start = Clock::now();
    Reply reply = teller.request(cmdList, customerList(hostile.condition), std::chrono::seconds(600));
    f.listSeconds = secondsSince(start);
    // A few requests after the list too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listing = false;
    other.join();
    if (broken) fail(std::string("a bystander's request was not answered: ") + hostile.what);
    if (!reply.received || reply.bytes.size() < 4) {
        // An error while the condition is evaluated (its strings past the memory a
        // record's evaluation may take, say) ends the connection.
        f.answer = "connection ended";
    } else {
        int4 total = reply.reader().int32();
        f.answer = reply.bytes == std::string(5, '\0') ? "empty" : std::to_string(total) + " found";
    }
    return f;
}

std::vector<Figures> runSet(size_t customers, size_t remarkLength) {
    World world;
    std::fprintf(stderr, "bench: %zu customers with remarks of %zu bytes ...\n", customers, remarkLength);
    ServerProcess server({.maxClient = 4, .fill = [&] { fill(world, customers, remarkLength); }});
    TestClient bystander(server.port());
    if (bystander.login("OTHER", "PASS") <= 0) fail("the bench's bystander cannot log in");
    std::vector<Figures> figures;
    for (const Hostile& hostile : hostileConditions()) {
        std::fprintf(stderr, "bench:   %s\n", hostile.what);
        // A connection of its own for each list: one that an error ended is not reused.
        TestClient teller(server.port());
        if (teller.login("TELLER", "PASS") != (int4)world.teller) fail("the bench's teller cannot log in");
        figures.push_back(measure(server, teller, bystander, hostile));
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "bench-data", markdown;
    size_t customers = 100000, longRemarks = 1000;
    for (CommandLine options(argc, argv, usage); options.next();) {
        if (options.is("--dir")) dir = options.value();
        else if (options.is("--customers")) customers = std::strtoul(options.value().c_str(), nullptr, 10);
        else if (options.is("--long-remarks")) longRemarks = std::strtoul(options.value().c_str(), nullptr, 10);
        else if (options.is("--markdown")) markdown = options.value();
        else usage();
    }
    if (customers < 1 || longRemarks < 1) usage();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + dir);
    setenv("TMPDIR", dir.c_str(), 1);
    registerServerTables();

    const std::string loadAtStart = loadAverage();
    struct Set {
        std::string name;
        std::vector<Figures> figures;
    };
    std::vector<Set> sets;
    sets.push_back({std::to_string(customers) + " customers", runSet(customers, 64)});
    sets.push_back({std::to_string(longRemarks) + " customers of 64 KiB remarks", runSet(longRemarks, maxLongText)});

    std::string machine = machineText(dir) + " (at the start: " + loadAtStart + ")";
    bool met = true;
    std::string table = "| data | condition | list took | list answered | longest bystander get | longest login |\n"
                        "|---|---|---|---|---|---|\n";
    std::printf("\nLock benchmark: %s\n\n", machine.c_str());
    for (const Set& set : sets) {
        for (const Figures& f : set.figures) {
            met = met && f.longestWait <= bystanderGoalSeconds && f.longestLogin <= bystanderGoalSeconds;
            std::printf("%-40s %-40s list %6.2f s (%s), bystander get %5.2f s, login %5.2f s, %zu requests\n",
                        set.name.c_str(), f.what.c_str(), f.listSeconds, f.answer.c_str(), f.longestWait,
                        f.longestLogin, f.requests);
            table += "| " + set.name + " | " + f.what + " | " + number(f.listSeconds) + " s | " + f.answer + " | " +
                     number(f.longestWait) + " s | " + number(f.longestLogin) + " s |\n";
        }
    }
    std::printf("\nGoal: no bystander's request waits more than %.1f s: %s\n", bystanderGoalSeconds,
                met ? "met" : "MISSED");
    if (!markdown.empty()) {
        FILE* out = std::fopen(markdown.c_str(), "w");
        if (out == nullptr) fail("cannot write " + markdown);
        std::fprintf(out, "Machine: %s.\n\n%s\nGoal (at most %.1f s): %s.\n", machine.c_str(), table.c_str(),
                     bystanderGoalSeconds, met ? "met" : "missed");
        if (std::ferror(out) != 0 || std::fclose(out) != 0) fail("cannot write " + markdown);
    }
    return met ? 0 : 1;
}
