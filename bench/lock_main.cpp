// bench/lock: how long a bystander waits while others hold the server: a teller listing
// customers with the costliest conditions it can send, on one connection or several,
// and strangers taking the client program slowly.
//   lock [--dir DIR] [--customers N] [--long-remarks N] [--parts LIST] [--markdown FILE]
// LIST names the parts to run (all three by default):
//   conditions   The real KestoServer serves a database of N customers with short
//                remarks, then one of N customers with 64 KiB remarks (the caps a teller
//                may store). For every condition below, a teller sends the customer list
//                (open to every employee) while a bystander on its own connection sends
//                requests one after another, each taking the lock: a get of a branch, and
//                a login on a new connection. The figures are the longest that a
//                bystander's request took while the list ran, the list's own time and its
//                answer.
//   connections  One teller on 1, 2, 4 and 7 connections sends the costliest list on
//                each of them, again and again, while the bystander goes on as above.
//   downloads    A new database (2 clients served at once, then 4) with a client program
//                of 20 MB beside it; as many strangers as clients ask for it and read
//                8 KiB of it every 5 s, while ADMIN logs in on a new connection, again and
//                again. The figures are ADMIN's login times.
// Goal: no bystander's request waits more than 1.5 s (the list's limit of work under
// the lock, listWorkLimit, is 1 s), and ADMIN is answered within 2 s.
#include "bench/common.h"

#include "records/tables.h"
#include "server/handlers/rules.h"
#include "tests/server/support/server_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace server_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double bystanderGoalSeconds = 1.5;
constexpr double loginGoalSeconds = 2;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: lock [--dir DIR] [--customers N] [--long-remarks N] "
                         "[--parts conditions,connections,downloads] [--markdown FILE]\n");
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

// The bystander's requests, one after another, each taking the lock: a get of a branch
// on its own connection, and a login of OTHER on a new connection; the longest of each.
struct BystanderWaits {
    double longestWait = 0;   // seconds
    double longestLogin = 0;
    size_t requests = 0;
    bool broken = false;

    void once(const ServerProcess& server, TestClient& bystander) {
        Payload branch;
        branch.str("Branch");
        branch.int32(0);
        Clock::time_point start = Clock::now();
        Reply reply = bystander.request(cmdGet, branch.out, std::chrono::seconds(120));
        longestWait = std::max(longestWait, secondsSince(start));
        if (!reply.received) broken = true;
        requests += 1;
        start = Clock::now();
        TestClient fresh(server.port());
        Reply login = fresh.request(cmdLogin, loginPayload("OTHER", "PASS"), std::chrono::seconds(120));
        bool in = login.received && login.reader().int32() > 0;
        longestLogin = std::max(longestLogin, secondsSince(start));
        if (!in) broken = true;
        requests += 1;
    }
};

struct Figures {
    std::string what;
    double listSeconds = 0;
    std::string answer;             // "refused", or the total the list gave
    BystanderWaits bystander;       // meanwhile
};

// The list with `condition` on `teller`'s connection while the bystander's requests
// go on, the bystander's waits measured.
Figures measure(const ServerProcess& server, TestClient& teller, TestClient& bystander, const Hostile& hostile) {
    Figures f;
    f.what = hostile.what;
    std::atomic<bool> listing{true};
    std::thread other([&] {
        while (listing) f.bystander.once(server, bystander);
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
    if (f.bystander.broken) fail(std::string("a bystander's request was not answered: ") + hostile.what);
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

// ---- One teller on several connections ----------------------------------------------------

struct ConnectionFigures {
    int connections = 0;
    BystanderWaits bystander;
    size_t lists = 0;     // the teller's lists answered
    size_t empty = 0;     // of them, with the empty reply (stopped or refused)
    double seconds = 0;   // of the bystander's measuring
};

// The teller `id` lists with `condition` on every one of its connections, again and
// again, from just after the bystander's requests began until they have gone on for
// `duration`.
ConnectionFigures measureConnections(const ServerProcess& server, const std::string& id, int connections,
                                     const std::string& condition, std::chrono::seconds duration) {
    ConnectionFigures f;
    f.connections = connections;
    std::vector<std::unique_ptr<TestClient>> tellers;
    for (int i = 0; i < connections; i++) {
        tellers.push_back(std::make_unique<TestClient>(server.port()));
        if (tellers.back()->login(id, "PASS") <= 0) fail("the bench's teller cannot log in");
    }
    TestClient bystander(server.port());
    if (bystander.login("OTHER", "PASS") <= 0) fail("the bench's bystander cannot log in");
    std::atomic<bool> listing{true};
    std::atomic<bool> broken{false};
    std::atomic<size_t> lists{0}, empty{0};
    Clock::time_point start = Clock::now();
    std::thread other([&] {
        while (Clock::now() - start < duration && !f.bystander.broken) f.bystander.once(server, bystander);
        f.seconds = secondsSince(start);
    });
    // Let the bystander's first request in before the lists take the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::thread> threads;
    for (auto& teller : tellers) {
        threads.emplace_back([&, client = teller.get()] {
            while (listing) {
                Reply reply = client->request(cmdList, customerList(condition), std::chrono::seconds(600));
                if (!reply.received) {
                    broken = true;
                    return;
                }
                lists += 1;
                if (reply.bytes == std::string(5, '\0')) empty += 1;
            }
        });
    }
    other.join();
    listing = false;
    for (std::thread& t : threads) t.join();
    if (broken || f.bystander.broken) fail("a request was not answered with the teller on " + std::to_string(connections) + " connections");
    f.lists = lists;
    f.empty = empty;
    return f;
}

std::vector<ConnectionFigures> runConnections(size_t customers, std::chrono::seconds duration) {
    World world;
    const int counts[] = {1, 2, 4, 7};
    std::fprintf(stderr, "bench: one teller on several connections, %zu customers ...\n", customers);
    // A teller of its own for each count of connections, each starting with its whole
    // budget of lock time.
    ServerProcess server({.maxClient = 10, .fill = [&] {
                              fill(world, customers, 64);
                              appDatabase.lock();
                              for (int connections : counts) {
                                  addEmployee({.id = "TELLER" + std::to_string(connections), .password = "PASS",
                                               .permission = 1 << rightLogin, .branch = world.branch});
                              }
                              appDatabase.commit();
                          }});
    // Every triple of places of a 4 KB text for every customer: past the limit of work
    // whatever the data.
    const Hostile hostile = hostileConditions()[4];
    std::vector<ConnectionFigures> figures;
    for (int connections : counts) {
        std::fprintf(stderr, "bench:   %d connections\n", connections);
        figures.push_back(measureConnections(server, "TELLER" + std::to_string(connections), connections,
                                             hostile.condition, duration));
    }
    return figures;
}

// ---- Strangers downloading slowly ------------------------------------------------------------

constexpr size_t programBytes = 20u << 20;
constexpr size_t strangerReadBytes = 8192;
constexpr auto strangerPause = std::chrono::seconds(5);
constexpr auto loginPatience = std::chrono::seconds(120);

struct DownloadFigures {
    int clients = 0;
    std::vector<double> logins;    // seconds, of those answered
    size_t unanswered = 0;         // not answered within loginPatience
    size_t strangersReading = 0;   // at the end, with the program not yet whole
    size_t strangerBytes = 0;      // read by all strangers together
};

// As many strangers as clients read the program slowly, while ADMIN logs in `logins`
// times on new connections, a second apart. Once a login is not answered within
// loginPatience the others would not be either: the measuring stops there.
DownloadFigures measureDownloads(int clients, int logins) {
    std::fprintf(stderr, "bench: %d strangers reading the client program slowly, %d clients ...\n", clients, clients);
    DownloadFigures f;
    f.clients = clients;
    ServerProcess server({.maxClient = clients});
    std::string program = server.folder() + "/KestoClient.exe";
    std::ofstream(program, std::ios::binary).close();
    std::filesystem::resize_file(program, programBytes);
    std::atomic<bool> reading{true};
    std::atomic<size_t> stillReading{0}, bytes{0};
    std::vector<std::thread> strangers;
    for (int i = 0; i < clients; i++) {
        strangers.emplace_back([&] {
            TestClient stranger(server.port());
            if (!stranger.send(cmdClientProgram)) return;
            size_t got = 0;
            bool open = true;
            while (reading && open) {
                std::string block = stranger.readRaw(strangerReadBytes, std::chrono::seconds(1));
                open = !block.empty();
                got += block.size();
                for (auto paused = Clock::duration::zero(); reading && paused < strangerPause;
                     paused += std::chrono::milliseconds(100)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            bytes += got;
            if (open && got < programBytes) stillReading += 1;
        });
    }
    // The strangers ask first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < logins; i++) {
        Clock::time_point start = Clock::now();
        TestClient admin(server.port());
        Reply reply = admin.request(cmdLogin, loginPayload(adminId, defaultAdminPassword), loginPatience);
        if (!reply.received || reply.reader().int32() <= 0) {
            f.unanswered += 1;
            break;
        }
        f.logins.push_back(secondsSince(start));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    reading = false;
    for (std::thread& t : strangers) t.join();
    f.strangersReading = stillReading;
    f.strangerBytes = bytes;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "bench-data", markdown, parts = "conditions,connections,downloads";
    size_t customers = 100000, longRemarks = 1000;
    for (CommandLine options(argc, argv, usage); options.next();) {
        if (options.is("--dir")) dir = options.value();
        else if (options.is("--customers")) customers = std::strtoul(options.value().c_str(), nullptr, 10);
        else if (options.is("--long-remarks")) longRemarks = std::strtoul(options.value().c_str(), nullptr, 10);
        else if (options.is("--parts")) parts = options.value();
        else if (options.is("--markdown")) markdown = options.value();
        else usage();
    }
    std::vector<std::string> partList = splitList(parts);
    std::set<std::string> chosen(partList.begin(), partList.end());
    for (const std::string& part : chosen) {
        if (part != "conditions" && part != "connections" && part != "downloads") usage();
    }
    if (customers < 1 || longRemarks < 1 || chosen.empty()) usage();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + dir);
    setenv("TMPDIR", dir.c_str(), 1);
    registerServerTables();

    const std::string loadAtStart = loadAverage();
    std::string machine = machineText(dir) + " (at the start: " + loadAtStart + ")";
    std::printf("\nLock benchmark: %s\n", machine.c_str());
    bool met = true;
    std::string tables;

    if (chosen.count("conditions") != 0) {
        struct Set {
            std::string name;
            std::vector<Figures> figures;
        };
        std::vector<Set> sets;
        sets.push_back({std::to_string(customers) + " customers", runSet(customers, 64)});
        sets.push_back({std::to_string(longRemarks) + " customers of 64 KiB remarks", runSet(longRemarks, maxLongText)});
        std::string table = "| data | condition | list took | list answered | longest bystander get | longest login |\n"
                            "|---|---|---|---|---|---|\n";
        std::printf("\n");
        for (const Set& set : sets) {
            for (const Figures& f : set.figures) {
                const BystanderWaits& b = f.bystander;
                met = met && b.longestWait <= bystanderGoalSeconds && b.longestLogin <= bystanderGoalSeconds;
                std::printf("%-40s %-40s list %6.2f s (%s), bystander get %5.2f s, login %5.2f s, %zu requests\n",
                            set.name.c_str(), f.what.c_str(), f.listSeconds, f.answer.c_str(), b.longestWait,
                            b.longestLogin, b.requests);
                table += "| " + set.name + " | " + f.what + " | " + number(f.listSeconds) + " s | " + f.answer +
                         " | " + number(b.longestWait) + " s | " + number(b.longestLogin) + " s |\n";
            }
        }
        tables += table + "\n";
    }

    if (chosen.count("connections") != 0) {
        std::string table = "| teller's connections | teller's lists answered (empty) | longest bystander get | "
                            "longest login | bystander's requests |\n|---:|---|---:|---:|---:|\n";
        std::printf("\n");
        for (const ConnectionFigures& f : runConnections(1000, std::chrono::seconds(10))) {
            const BystanderWaits& b = f.bystander;
            met = met && b.longestWait <= bystanderGoalSeconds && b.longestLogin <= bystanderGoalSeconds;
            std::printf("teller on %d connections: %zu lists in %.1f s (%zu empty), bystander get %5.2f s, "
                        "login %5.2f s, %zu requests\n",
                        f.connections, f.lists, f.seconds, f.empty, b.longestWait, b.longestLogin, b.requests);
            table += "| " + std::to_string(f.connections) + " | " + std::to_string(f.lists) + " (" +
                     std::to_string(f.empty) + ") | " + number(b.longestWait) + " s | " + number(b.longestLogin) +
                     " s | " + std::to_string(b.requests) + " |\n";
        }
        tables += table + "\n";
    }

    if (chosen.count("downloads") != 0) {
        std::string table = "| clients served at once, strangers | ADMIN's logins answered | median login | "
                            "longest login | strangers still reading at the end |\n|---|---:|---:|---:|---:|\n";
        std::printf("\n");
        for (int clients : {2, 4}) {
            DownloadFigures f = measureDownloads(clients, 10);
            std::sort(f.logins.begin(), f.logins.end());
            double longest = f.logins.empty() ? 0 : f.logins.back();
            met = met && f.unanswered == 0 && longest <= loginGoalSeconds;
            std::string longestText = f.unanswered > 0 ? "not answered in " + std::to_string(loginPatience.count()) + " s"
                                                       : number(longest) + " s";
            std::printf("%d strangers, %d clients: %zu logins answered, median %.2f s, longest %s; %zu strangers "
                        "still reading (%zu bytes read)\n",
                        clients, clients, f.logins.size(), percentile(f.logins, 0.5), longestText.c_str(),
                        f.strangersReading, f.strangerBytes);
            table += "| " + std::to_string(clients) + ", " + std::to_string(clients) + " | " +
                     std::to_string(f.logins.size()) + " of " + std::to_string(f.logins.size() + f.unanswered) +
                     " | " + number(percentile(f.logins, 0.5)) + " s | " + longestText + " | " +
                     std::to_string(f.strangersReading) + " of " + std::to_string(clients) + " |\n";
        }
        tables += table + "\n";
    }

    std::printf("\nGoal: no bystander's request waits more than %.1f s, ADMIN is answered within %.0f s: %s\n",
                bystanderGoalSeconds, loginGoalSeconds, met ? "met" : "MISSED");
    if (!markdown.empty()) {
        FILE* out = std::fopen(markdown.c_str(), "w");
        if (out == nullptr) fail("cannot write " + markdown);
        std::fprintf(out, "Machine: %s.\n\n%sGoal (a bystander at most %.1f s, ADMIN's login at most %.0f s): %s.\n",
                     machine.c_str(), tables.c_str(), bystanderGoalSeconds, loginGoalSeconds, met ? "met" : "missed");
        if (std::ferror(out) != 0 || std::fclose(out) != 0) fail("cannot write " + markdown);
    }
    return met ? 0 : 1;
}
