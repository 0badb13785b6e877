// The real KestoServer killed with SIGKILL at random moments while clients post
// exchanges, stock adjustments and cancels, and started again: whatever it acknowledged
// is there after the restart, the exchange numbers of every branch run on without a gap
// or a repeat, every stock is exactly what its postings add up to, and the file passes
// `tivdb check`. The suite runs a few rounds; scripts/soak.sh runs many
// (KESTO_SOAK_ROUNDS, KESTO_SOAK_SEED).
#include "support/posting_support.h"

#include "server/handlers/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace server_test;

constexpr int branchCount = 2;
constexpr int clientsPerBranch = 2;
constexpr int4 firstNumbers[branchCount] = {110500001, 120500001};

struct SoakWorld {
    oid_t branch[branchCount] = {};
    oid_t teller[branchCount] = {};
    oid_t hkd = 0;
    oid_t usd = 0;
    oid_t jpy = 0;   // no stock anywhere: every sale of it is refused
    StockBalances opening;
};

// Two branches with a teller each and two currencies, with stocks so large that no
// sale is ever refused for want of stock, and a third one that has none.
void fillWorld(SoakWorld& world) {
    appDatabase.lock();
    for (int b = 0; b < branchCount; b++) {
        std::string id = std::to_string(101 + b);
        world.branch[b] = addBranch({.id = id, .name = "Branch " + id, .exId = firstNumbers[b]});
        world.teller[b] = addEmployee({.id = "TELLER" + id, .password = "PASS", .branch = world.branch[b]});
    }
    world.hkd = addCurrency({.id = "0", .name = "HKD", .balance = 1e12});
    world.usd = addCurrency({.id = "10", .name = "USD", .buy = 7.7, .sell = 7.85, .sold = 7.78, .balance = 1e12});
    world.jpy = addCurrency({.id = "20", .name = "JPY", .sold = 0.05});
    world.opening = stockBalances();
    appDatabase.commit();
}

struct Posted {
    oid_t branch = 0;
    int4 number = 0;
    float fromAmount = 0;
    float toAmount = 0;
};

// What the server acknowledged, over every round.
struct Acknowledged {
    std::mutex mutex;
    std::map<int4, Posted> exchanges;       // by oid
    std::map<int4, double> adjustments;     // by oid: the amount
    std::vector<int4> cancelledExchanges;
};

// One client: logs in as the branch's teller and posts while `more` (given the number of
// steps taken) says so; false when a request went unanswered (the server was killed).
// Whole amounts, so that every sum is exact.
bool postWhile(int port, const SoakWorld& world, int b, unsigned seed, Acknowledged& acknowledged,
               const std::function<bool(int)>& more) {
    std::mt19937 random(seed);
    TestClient client(port);
    if (client.login("TELLER" + std::to_string(101 + b), "PASS") != (int4)world.teller[b]) {
        return false;
    }
    std::vector<int4> mine;
    for (int step = 0; more(step); step++) {
        int action = (int)(random() % 10);
        if (action < 7) {
            bool buysUsd = random() % 2 == 0;
            // Whole amounts near the branch's rates (the server refuses amounts that no
            // such rate allows).
            unsigned taken = 1 + (unsigned)(random() % 5000);
            unsigned paid = buysUsd ? taken * 7 + (unsigned)(random() % taken) : std::max(1u, taken / 8 + (unsigned)(random() % 3));
            Exchange e = exchangeOf({.from = buysUsd ? world.usd : world.hkd,
                                     .to = buysUsd ? world.hkd : world.usd,
                                     .fromAmount = (float)taken,
                                     .toAmount = (float)paid,
                                     .employee = world.teller[b],
                                     .branch = world.branch[b]});
            ExchangeReply reply = postExchangeRequest(client, e);
            if (!reply.accepted) {
                return false;
            }
            std::lock_guard<std::mutex> guard(acknowledged.mutex);
            acknowledged.exchanges[reply.oid] = {world.branch[b], reply.id, e.fromAmount, e.toAmount};
            mine.push_back(reply.oid);
        } else if (action < 9) {
            ForeignAdj a = adjustmentOf({.foreign = random() % 2 == 0 ? world.usd : world.hkd,
                                         .amount = (double)(int)(random() % 2001) - 1000,
                                         .employee = world.teller[b],
                                         .branch = world.branch[b]});
            int4 oid = statusOf(client.request(cmdInsert, adjustmentPayload(a)));
            if (oid <= 0) {
                return false;
            }
            std::lock_guard<std::mutex> guard(acknowledged.mutex);
            acknowledged.adjustments[oid] = a.amount;
        } else if (!mine.empty()) {
            int4 oid = mine[random() % mine.size()];
            mine.erase(std::find(mine.begin(), mine.end(), oid));
            if (statusOf(client.request(cmdDelete, cancelPayload("Exchange", oid, (int4)world.teller[b]))) != replyOk) {
                return false;
            }
            std::lock_guard<std::mutex> guard(acknowledged.mutex);
            acknowledged.cancelledExchanges.push_back(oid);
        }
    }
    return true;
}

// `tivdb check` on the file of the stopped server; its exit status.
int tivdbCheck(const std::string& file) {
    std::string program = std::string(KESTO_BINARY_DIR) + "/tools/tivdb";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "check", file.c_str(), (char*)nullptr);
        _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything that must hold after a kill, read from the file.
void checkReopened(const std::string& folder, const SoakWorld& world, Acknowledged& acknowledged) {
    TestDatabase reopened(false, folder);
    std::lock_guard<std::mutex> guard(acknowledged.mutex);
    reopened.transaction([&] {
        dbCursor<Exchange> exchanges;
        for (const auto& [oid, posted] : acknowledged.exchanges) {
            ASSERT_TRUE(findRecord(exchanges, oid)) << "acknowledged exchange " << oid << " is gone";
            EXPECT_EQ(exchanges->branch.getOid(), posted.branch);
            EXPECT_EQ(exchanges->id, posted.number);
            EXPECT_EQ(exchanges->fromAmount, posted.fromAmount);
            EXPECT_EQ(exchanges->toAmount, posted.toAmount);
        }
        for (int4 oid : acknowledged.cancelledExchanges) {
            ASSERT_TRUE(findRecord(exchanges, oid));
            EXPECT_TRUE(exchanges->cancel) << "acknowledged cancel of " << oid << " is gone";
        }
        dbCursor<ForeignAdj> adjustments;
        for (const auto& [oid, amount] : acknowledged.adjustments) {
            ASSERT_TRUE(findRecord(adjustments, oid)) << "acknowledged adjustment " << oid << " is gone";
            EXPECT_EQ(adjustments->amount, amount);
        }

        std::map<oid_t, std::vector<int4>> numbers;
        if (exchanges.select() > 0) {
            do {
                numbers[exchanges->branch.getOid()].push_back(exchanges->id);
            } while (exchanges.fetchNext() != nullptr);
        }
        for (int b = 0; b < branchCount; b++) {
            std::vector<int4>& taken = numbers[world.branch[b]];
            std::sort(taken.begin(), taken.end());
            for (size_t i = 0; i < taken.size(); i++) {
                ASSERT_EQ(taken[i], firstNumbers[b] + (int4)i) << "branch " << b << ": a gap or a repeat";
            }
            dbCursor<Branch> branch;
            ASSERT_TRUE(findRecord(branch, (int4)world.branch[b]));
            EXPECT_EQ(branch->exId, firstNumbers[b] + (int4)taken.size());
        }
        std::vector<std::string> violations = stockInvariantViolations(world.opening, 0);
        EXPECT_TRUE(violations.empty()) << violations.front();
    });
}

// The file as the kill left it, then again once reopened (which recovers it) and closed:
// a closed file may hold no space that the bitmap marks and nothing uses.
void checkAfterKill(const std::string& folder, const SoakWorld& world, Acknowledged& acknowledged) {
    ASSERT_EQ(tivdbCheck(folder + "/KestoNet.tiv"), 0);
    checkReopened(folder, world, acknowledged);
    ASSERT_EQ(tivdbCheck(folder + "/KestoNet.tiv"), 0);
}

int fromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

TEST(SoakProcess, KilledAtRandomTheServerKeepsEveryAcknowledgedPosting) {
    const int rounds = fromEnvironment("KESTO_SOAK_ROUNDS", 3);
    const unsigned seed = (unsigned)fromEnvironment("KESTO_SOAK_SEED", (int)std::random_device()());
    SCOPED_TRACE("KESTO_SOAK_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    SoakWorld world;
    ServerProcess server({.maxClient = branchCount * clientsPerBranch, .fill = [&world] { fillWorld(world); }});
    Acknowledged acknowledged;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_TRUE(server.start());
        }
        std::vector<std::thread> clients;
        for (int i = 0; i < branchCount * clientsPerBranch; i++) {
            clients.emplace_back([&, b = i % branchCount, seed = (unsigned)random()] {
                postWhile(server.port(), world, b, seed, acknowledged, [](int) { return true; });
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 300));
        server.kill(SIGKILL);
        for (std::thread& client : clients) {
            client.join();
        }
        checkAfterKill(server.folder(), world, acknowledged);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
    std::lock_guard<std::mutex> guard(acknowledged.mutex);
    RecordProperty("acknowledged_exchanges", (int)acknowledged.exchanges.size());
    EXPECT_GT(acknowledged.exchanges.size(), 0u);
}

}  // namespace

// Eight tellers post at once, and so share commits, while a ninth sends exchanges that
// the server refuses: one that moves the bought stock and is then refused for want of
// the sold one, and one refused before it changes anything. Each refusal undoes its own
// change alone: every acknowledged posting is there and nothing else, the numbers run
// on without a gap, every stock is exactly what the acknowledged postings add up to.
TEST(ConcurrentPostingProcess, ARefusalAmongSharedCommitsUndoesOnlyItsOwnChange) {
    constexpr int posters = 8;
    constexpr int refusals = 40;
    SoakWorld world;
    ServerProcess server({.maxClient = posters + 1, .fill = [&world] { fillWorld(world); }});
    Acknowledged acknowledged;
    std::atomic<bool> refusing{true};
    std::atomic<int> cutOff{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < posters; i++) {
        clients.emplace_back([&, i] {
            // On until the refusals are through, so that every refusal comes among postings.
            if (!postWhile(server.port(), world, i % branchCount, (unsigned)i + 1, acknowledged,
                           [&](int step) { return step < 50 || refusing; })) {
                cutOff += 1;
            }
        });
    }
    int refused = 0;
    {
        TestClient client(server.port());
        EXPECT_EQ(client.login("TELLER101", "PASS"), (int4)world.teller[0]);
        for (int i = 0; i < refusals; i++) {
            Exchange e = exchangeOf({.from = world.hkd,
                                     .to = world.jpy,
                                     .fromAmount = i % 2 == 0 ? 100.0f : -100.0f,
                                     .toAmount = 2000,
                                     .employee = world.teller[0],
                                     .branch = world.branch[0]});
            Reply reply = client.request(cmdInsert, exchangePayload(e));
            refused += reply.received && statusOf(reply) == replyFailed ? 1 : 0;
        }
    }
    refusing = false;
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(refused, refusals);
    EXPECT_EQ(cutOff, 0);
    EXPECT_EQ(server.close(), 0);
    checkAfterKill(server.folder(), world, acknowledged);
    TestDatabase stored(false, server.folder());
    stored.transaction([&] { EXPECT_EQ(countRecords<Exchange>(), acknowledged.exchanges.size()); });
}

// Flushes that fail now and then while eight tellers post (the server's commits overlap,
// so the next requests work on while a round flushes): the requests of a failed round,
// and those that built on it, end without a reply; the tellers connect again and post
// on. Every acknowledged posting is there afterwards, the numbers run on without a gap,
// the stocks are exact and the file checks clean.
TEST(ConcurrentPosting, FailingFlushesAmongOverlappedCommitsLoseNoAcknowledgedPosting) {
    constexpr int posters = 8;
    constexpr int failures = 6;
    FailingCommit commits;
    TempFolder folder;
    SoakWorld world;
    Acknowledged acknowledged;
    std::atomic<int> cutOff{0};
    {
        TestServer server({.folder = folder.path(), .maxClient = posters});
        fillWorld(world);
        std::atomic<bool> posting{true};
        std::vector<std::thread> clients;
        for (int i = 0; i < posters; i++) {
            clients.emplace_back([&, i] {
                for (unsigned attempt = 0; posting; attempt++) {
                    if (!postWhile(server.port(), world, i % branchCount, (unsigned)i * 100 + attempt + 1,
                                   acknowledged, [&](int) { return posting.load(); })) {
                        cutOff += 1;
                    }
                }
            });
        }
        for (int i = 0; i < failures; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            commits.failures = 1;
            waitFor([&] { return commits.failures == 0; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        posting = false;
        for (std::thread& client : clients) {
            client.join();
        }
    }
    EXPECT_GE(cutOff, 1);
    checkAfterKill(folder.path(), world, acknowledged);
    std::lock_guard<std::mutex> guard(acknowledged.mutex);
    EXPECT_GT(acknowledged.exchanges.size(), 0u);
}
