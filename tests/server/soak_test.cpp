// The real KestoServer killed with SIGKILL at random moments while clients post
// exchanges, stock adjustments and cancels, and started again: whatever it acknowledged
// is there after the restart, the exchange numbers of every branch run on without a gap
// or a repeat, every stock is exactly what its postings add up to, and the file passes
// `tivdb check`. The suite runs a few rounds; scripts/soak.sh runs many
// (KESTO_SOAK_ROUNDS, KESTO_SOAK_SEED).
#include "support/posting_support.h"

#include "engine/disk_model.h"
#include "server/handlers/handlers.h"
#include "server/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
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

// What the server acknowledged, over every round, and every oid or exchange number it
// acknowledged a second time (for another posting).
struct Acknowledged {
    std::mutex mutex;
    std::map<int4, Posted> exchanges;       // by oid
    std::map<int4, double> adjustments;     // by oid: the amount
    std::vector<int4> cancelledExchanges;
    std::set<std::pair<oid_t, int4>> numbers;   // branch and number of each exchange
    std::vector<std::string> repeats;

    Acknowledged() = default;
    // A copy of what was acknowledged so far.
    Acknowledged(Acknowledged& other) {
        std::lock_guard<std::mutex> guard(other.mutex);
        exchanges = other.exchanges;
        adjustments = other.adjustments;
        cancelledExchanges = other.cancelledExchanges;
    }
    // Under the mutex.
    void addExchange(int4 oid, const Posted& posted) {
        if (exchanges.count(oid) != 0 || adjustments.count(oid) != 0) {
            repeats.push_back("oid " + std::to_string(oid));
        }
        if (!numbers.insert({posted.branch, posted.number}).second) {
            repeats.push_back("exchange number " + std::to_string(posted.number));
        }
        exchanges[oid] = posted;
    }
    void addAdjustment(int4 oid, double amount) {
        if (exchanges.count(oid) != 0 || adjustments.count(oid) != 0) {
            repeats.push_back("oid " + std::to_string(oid));
        }
        adjustments[oid] = amount;
    }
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
            acknowledged.addExchange(reply.oid, {world.branch[b], reply.id, e.fromAmount, e.toAmount});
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
            acknowledged.addAdjustment(oid, a.amount);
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

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
        size_t postedBefore = 0;
        {
            std::lock_guard<std::mutex> guard(acknowledged.mutex);
            postedBefore = acknowledged.exchanges.size() + acknowledged.adjustments.size();
        }
        std::vector<std::thread> clients;
        for (int i = 0; i < branchCount * clientsPerBranch; i++) {
            clients.emplace_back([&, b = i % branchCount, seed = (unsigned)random()] {
                postWhile(server.port(), world, b, seed, acknowledged, [](int) { return true; });
            });
        }
        // The random moment counts from the round's first acknowledged posting: a slow
        // start on a busy machine must not leave a round with nothing to check.
        bool posted = waitFor(
            [&] {
                std::lock_guard<std::mutex> guard(acknowledged.mutex);
                return acknowledged.exchanges.size() + acknowledged.adjustments.size() > postedBefore;
            },
            std::chrono::seconds(120));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 300));
        server.kill(SIGKILL);
        for (std::thread& client : clients) {
            client.join();
        }
        EXPECT_TRUE(posted) << "nothing was acknowledged in the round";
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

// Writes that fail now and then (a disk that fills) while eight tellers post (the
// server's commits overlap, so the next requests work on while a round flushes): the
// requests whose change the failure dropped, and those that built on it, are refused;
// the tellers connect again and post on. Every acknowledged posting is there afterwards,
// no oid or number is acknowledged twice, the numbers run on without a gap, the stocks
// are exact and the file checks clean. (A flush that fails stops the server taking
// changes: FailingDisk below.)
TEST(ConcurrentPosting, FailingWritesAmongOverlappedCommitsLoseNoAcknowledgedPosting) {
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
        // A failure that meets the write of a commit's switch stops the server (nobody can
        // tell whether the switch reached the file): the tellers are refused from then on.
        // Each failure waits for a posting acknowledged since the one before, so that
        // there is always something the failure could have lost, however slow the machine.
        auto postingsAcknowledged = [&] {
            std::lock_guard<std::mutex> guard(acknowledged.mutex);
            return acknowledged.exchanges.size() + acknowledged.adjustments.size();
        };
        auto waitForAPosting = [&] {
            size_t before = postingsAcknowledged();
            return waitFor([&] { return postingsAcknowledged() > before || appDatabase.changesStopped() != 0; },
                           std::chrono::seconds(120));
        };
        for (int i = 0; i < failures && appDatabase.changesStopped() == 0; i++) {
            if (!waitForAPosting()) {
                ADD_FAILURE() << "no posting acknowledged before failure " << i;
                break;
            }
            commits.writeFailures = 1;
            waitFor([&] { return commits.writeFailures == 0 || appDatabase.changesStopped() != 0; },
                    std::chrono::seconds(120));
        }
        commits.writeFailures = 0;
        waitForAPosting();
        posting = false;
        for (std::thread& client : clients) {
            client.join();
        }
    }
    EXPECT_GE(cutOff, 1);
    checkAfterKill(folder.path(), world, acknowledged);
    std::lock_guard<std::mutex> guard(acknowledged.mutex);
    EXPECT_GT(acknowledged.exchanges.size(), 0u);
    EXPECT_EQ(acknowledged.repeats, std::vector<std::string>{});
}

namespace {

// The environment in force while the object lives.
struct Installed {
    explicit Installed(dbOsEnv* env) { dbOsEnv::install(env); }
    ~Installed() { dbOsEnv::install(nullptr); }
};

// One round's fault: a write, a flush or a growth of the file that fails, once or from
// then on.
dbDiskModel::Fault anyFault(std::mt19937& random) {
    dbDiskModel::Fault fault;
    int kind = (int)(random() % 10);
    fault.operation = kind < 5 ? dbDiskModel::Write : kind < 9 ? dbDiskModel::Flush : dbDiskModel::Growth;
    fault.nth = 1 + (int)(random() % (fault.operation == dbDiskModel::Write ? 40 : fault.operation == dbDiskModel::Flush ? 12 : 2));
    fault.fromThen = random() % 2 == 0;
    fault.error = random() % 2 == 0 ? EIO : ENOSPC;
    return fault;
}

std::string describe(const dbDiskModel::Fault& fault) {
    const char* names[] = {"write", "flush", "growth"};
    return std::string(names[fault.operation]) + " " + std::to_string(fault.nth) +
           (fault.fromThen ? " and every later one" : " once") + " fails with " +
           (fault.error == EIO ? "EIO" : "ENOSPC");
}

// One exchange posted by the first branch's teller, noted when acknowledged.
ExchangeReply postAsTeller101(TestClient& client, const SoakWorld& world, Acknowledged& acknowledged) {
    Exchange e = exchangeOf({.from = world.usd, .to = world.hkd, .fromAmount = 100, .toAmount = 700,
                             .employee = world.teller[0], .branch = world.branch[0]});
    ExchangeReply reply = postExchangeRequest(client, e);
    if (reply.accepted) {
        std::lock_guard<std::mutex> guard(acknowledged.mutex);
        acknowledged.addExchange(reply.oid, {world.branch[0], reply.id, e.fromAmount, e.toAmount});
    }
    return reply;
}

// A power cut and what had been acknowledged before it.
struct Cut {
    std::vector<byte> image;
    std::unique_ptr<Acknowledged> acknowledged;
};

// The disk as a cut left it, started as the server would start on it: checked as it is,
// recovered, and checked again, with every posting acknowledged before the cut there.
void checkCut(const Cut& cut, const SoakWorld& world) {
    TempFolder folder;
    std::string file = folder.path() + "/KestoNet.tiv";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.image.data()), (std::streamsize)cut.image.size());
    checkAfterKill(folder.path(), world, *cut.acknowledged);
}

}  // namespace

// The server on a disk that fails (engine/disk_model.h): in every round a write, a flush
// or a growth of the file fails, once or from then on, with EIO or ENOSPC, while four
// tellers post; the power is cut at random moments (each sector at its durable version
// or any newer one) and each cut is started on as a restarted server would: every posting
// acknowledged before the cut is there, no oid or number was acknowledged twice, the
// numbers run on without a gap, the stocks are exact and `tivdb check` is clean. The next
// round runs on the disk of the last cut. A failed write or growth is refused to its
// tellers and the server posts on; a failed flush stops it taking changes, and its log
// says why. scripts/soak.sh runs many rounds (KESTO_DISK_SOAK_ROUNDS, KESTO_SOAK_SEED).
TEST(FailingDisk, FaultsAndPowerCutsLoseNoAcknowledgedPosting) {
    const int rounds = fromEnvironment("KESTO_DISK_SOAK_ROUNDS", 3);
    constexpr int cutsPerRound = 6;
    const unsigned seed = (unsigned)fromEnvironment("KESTO_SOAK_SEED", (int)std::random_device()());
    SCOPED_TRACE("KESTO_SOAK_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    SoakWorld world;
    Acknowledged acknowledged;
    std::vector<byte> disk;   // where the next round starts: the last cut
    int cuts = 0, stops = 0;
    for (int round = 0; round < rounds; round++) {
        dbDiskModel::Fault fault = anyFault(random);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + describe(fault));
        TempFolder folder;
        if (!disk.empty()) {
            std::ofstream(folder.path() + "/KestoNet.tiv", std::ios::binary)
                .write(reinterpret_cast<const char*>(disk.data()), (std::streamsize)disk.size());
        }
        dbDiskModel model;
        std::vector<Cut> taken;
        {
            Installed scope(&model);
            TestServer server({.folder = folder.path(), .maxClient = branchCount * clientsPerBranch});
            if (round == 0) {
                fillWorld(world);
            }
            std::atomic<bool> posting{true};
            std::vector<std::thread> clients;
            for (int i = 0; i < branchCount * clientsPerBranch; i++) {
                clients.emplace_back([&, i, clientSeed = (unsigned)random()] {
                    for (unsigned attempt = 0; posting; attempt++) {
                        if (!postWhile(server.port(), world, i % branchCount, clientSeed + attempt, acknowledged,
                                       [&](int) { return posting.load(); })) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        }
                    }
                });
            }
            for (int c = 0; c < cutsPerRound; c++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 40));
                if (c == 1) {
                    model.arm(fault);
                }
                // What was acknowledged before the cut, taken first: its flushes came
                // before the replies, and so before the cut.
                auto before = std::make_unique<Acknowledged>(acknowledged);
                taken.push_back({model.cut((unsigned)random()), std::move(before)});
            }
            posting = false;
            for (std::thread& client : clients) {
                client.join();
            }
            stops += appDatabase.changesStopped() != 0 ? 1 : 0;
        }
        model.disarm();
        auto before = std::make_unique<Acknowledged>(acknowledged);
        taken.push_back({model.cut((unsigned)random()), std::move(before)});
        for (const Cut& cut : taken) {
            checkCut(cut, world);
            cuts += 1;
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
        disk = taken.back().image;
        std::lock_guard<std::mutex> guard(acknowledged.mutex);
        ASSERT_EQ(acknowledged.repeats, std::vector<std::string>{});
    }
    RecordProperty("cuts", cuts);
    RecordProperty("stops", stops);
    std::lock_guard<std::mutex> guard(acknowledged.mutex);
    RecordProperty("acknowledged_exchanges", (int)acknowledged.exchanges.size());
    EXPECT_GT(acknowledged.exchanges.size(), 0u);
}

// The disk refuses the file's writes while a teller posts. A write refused once (a disk
// that was full for a moment): that posting is refused with a reply that says so and
// stores nothing, and the teller posts on. Every write refused (a full disk on which
// every write needs new space): the posting is refused with a reply, and the repair of
// what it left cannot be written either, so the server stops taking changes; a flush
// that fails stops it too, and the posting under way gets no answer (its outcome is not
// known). Once stopped, every posting is refused with a reply, also with the disk sound
// again, and the log says why. Every acknowledged posting is stored in each case, and
// the numbers run on without a gap.
TEST(FailingDisk, ARefusedWriteRefusesThePostingWithAReplyAndAStopIsLogged) {
    struct Case {
        const char* what;
        dbDiskModel::Fault fault;
        bool answered;   // the posting the fault meets gets a reply
        bool stops;
    };
    const Case cases[] = {
        {"a write refused once", {dbDiskModel::Write, 1, false, ENOSPC}, true, false},
        {"every write refused", {dbDiskModel::Write, 1, true, ENOSPC}, true, true},
        {"a flush fails", {dbDiskModel::Flush, 1, false, EIO}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dbDiskModel model;
        TempFolder folder;
        SoakWorld world;
        Acknowledged acknowledged;
        LogCapture log;
        int accepted = 3;
        {
            Installed scope(&model);
            TestServer server({.folder = folder.path(), .maxClient = 2});
            fillWorld(world);
            auto client = std::make_unique<TestClient>(server.port());
            ASSERT_EQ(client->login("TELLER101", "PASS"), (int4)world.teller[0]);
            auto post = [&] { return postAsTeller101(*client, world, acknowledged); };
            for (int i = 0; i < 3; i++) {
                ASSERT_TRUE(post().accepted);
            }
            model.arm(c.fault);
            ExchangeReply met = post();
            EXPECT_FALSE(met.accepted);
            if (c.answered) {
                EXPECT_EQ(met.status, replyFailed) << "no refusal came";
                EXPECT_TRUE(client->connected());
            } else {
                EXPECT_TRUE(client->closedByServer()) << "a posting whose outcome is not known was answered";
                client = std::make_unique<TestClient>(server.port());
                ASSERT_EQ(client->login("TELLER101", "PASS"), (int4)world.teller[0]);
            }
            for (int sound : {0, 1}) {
                if (sound == 1) {
                    model.disarm();
                }
                for (int i = 0; i < 2; i++) {
                    ExchangeReply reply = post();
                    EXPECT_EQ(reply.accepted, !c.stops) << (sound ? "with the disk sound again" : "");
                    if (reply.accepted) {
                        accepted += 1;
                    } else {
                        EXPECT_EQ(reply.status, replyFailed) << "no refusal came";
                        EXPECT_TRUE(client->connected());
                    }
                }
            }
            EXPECT_EQ(appDatabase.changesStopped() != 0, c.stops);
        }
        std::vector<std::string> lines = log.lines();
        bool told = std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("资料库已停止接受更改") != std::string::npos; });
        EXPECT_EQ(told, c.stops);
        checkAfterKill(folder.path(), world, acknowledged);
        std::lock_guard<std::mutex> guard(acknowledged.mutex);
        EXPECT_EQ(acknowledged.exchanges.size(), (size_t)accepted);
        EXPECT_EQ(acknowledged.repeats, std::vector<std::string>{});
    }
}

namespace {

// Every line of the error stream that holds one of the engine's messages that once had
// no line end, and does not end right after it (another message ran into it).
std::vector<std::string> runTogether(const std::string& stream) {
    std::vector<std::string> found;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);) {
        for (const char* message : {"Attempt to modify readonly database", "Lock is revoked by some other client",
                                    "Deadlock is caused by upgrading shared locks to exclusive"}) {
            size_t at = line.find(message);
            if (at != std::string::npos && at + std::strlen(message) != line.size()) {
                found.push_back(line);
            }
        }
    }
    if (!stream.empty() && stream.back() != '\n') {
        found.push_back("(no line end at the end)");
    }
    return found;
}

}  // namespace

// A server whose flush failed takes no more changes, and every teller's change is refused
// until it is restarted: its error stream holds one line for each refused request at most,
// every line ended, and its log says once why it stopped, however long the tellers go on.
// The posting that the stop left unanswered is not among the postings the stopped server
// shows: only after the restart can it be found stored, or not.
TEST(FailingDisk, AStoppedServerLogsOneLinePerRefusedChangeAndTheStopOnce) {
    FailingCommit commits;
    SoakWorld world;
    Acknowledged acknowledged;
    LogCapture log;
    TestServer server({.maxClient = 2});
    fillWorld(world);
    auto client = std::make_unique<TestClient>(server.port());
    ASSERT_EQ(client->login("TELLER101", "PASS"), (int4)world.teller[0]);
    ExchangeReply posted = postAsTeller101(*client, world, acknowledged);
    ASSERT_TRUE(posted.accepted);
    nat4 exchanges = server.transaction([] { return countRecords<Exchange>(); });

    testing::internal::CaptureStderr();
    commits.failures = 1;
    EXPECT_FALSE(postAsTeller101(*client, world, acknowledged).accepted);
    EXPECT_TRUE(client->closedByServer()) << "a posting whose outcome is not known was answered";
    client = std::make_unique<TestClient>(server.port());
    ASSERT_EQ(client->login("TELLER101", "PASS"), (int4)world.teller[0]);
    std::string atTheStop = testing::internal::GetCapturedStderr();
    EXPECT_NE(appDatabase.changesStopped(), 0);
    EXPECT_EQ(server.transaction([] { return countRecords<Exchange>(); }), exchanges);

    constexpr int refusals = 20;
    testing::internal::CaptureStderr();
    for (int i = 0; i < refusals / 2; i++) {
        ExchangeReply reply = postAsTeller101(*client, world, acknowledged);
        EXPECT_FALSE(reply.accepted);
        EXPECT_EQ(reply.status, replyFailed);
        EXPECT_EQ(statusOf(client->request(cmdDelete, cancelPayload("Exchange", posted.oid, (int4)world.teller[0]))),
                  replyFailed);
    }
    std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runTogether(atTheStop + refused), std::vector<std::string>{}) << atTheStop << refused;
    EXPECT_LE(std::count(refused.begin(), refused.end(), '\n'), refusals) << refused;
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("资料库已停止接受更改") != std::string::npos; }),
              1);
}

// A read of the database file that fails under the real KestoServer while it serves: the
// file is cut shorter under the server's mapping, so that the pages it no longer holds
// fault as pages that the disk cannot read do (SIGBUS). The server ends at once with the
// status of a failed read, its log says in one dated line which file the disk failed to
// read, and nothing more is written to the file.
TEST(DiskReadFaultProcess, AReadTheDiskFailsEndsTheServerWithALineAndWritesNothingMore) {
    // No daily backup, whose claim would be a write of its own after the start.
    ServerProcess server({.fill = [] {
        appDatabase.lock();
        BackupRecord settings;
        settings.everyday = false;
        settings.totalBackup = 7;
        settings.path = "";
        appDatabase.insert(settings);
        appDatabase.commit();
    }});
    // Once a login is answered, the start-up has committed all it writes.
    ASSERT_GT(TestClient(server.port()).login(), 0);
    std::string file = server.folder() + "/KestoNet.tiv";
    ASSERT_EQ(truncate(file.c_str(), dbPageSize), 0);
    std::string left = fileBytes(file);
    // A login reads the file; the server's window may have read it first, and ended it.
    TestClient client(server.port());
    client.send(cmdLogin, loginPayload(adminId, defaultAdminPassword));
    EXPECT_EQ(server.waitForEnd(), dbReadFaultExitStatus);
    EXPECT_TRUE(fileBytes(file) == left) << "the server wrote to the file after the failed read";

    char real[PATH_MAX];
    ASSERT_NE(realpath(file.c_str(), real), nullptr);
    std::string log = server.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::string said = diskReadFaultText(real);
    size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    size_t lineStart = log.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string line = log.substr(lineStart, log.find('\n', at) - lineStart);
    // Dated as every line of the log: "dd/MM/yyyy HH:mm:ss ".
    std::string dated = line.substr(0, at - lineStart);
    const std::string shape = "00/00/0000 00:00:00 ";
    bool asDated = dated.size() == shape.size();
    for (size_t i = 0; asDated && i < shape.size(); i++) {
        asDated = shape[i] == '0' ? std::isdigit((unsigned char)dated[i]) != 0 : dated[i] == shape[i];
    }
    EXPECT_TRUE(asDated) << line;
    EXPECT_EQ(line.size(), at - lineStart + said.size()) << line;
}

// KestoServer on a real file system that fills up (scripts/full-disk.sh mounts a small
// one and names it in KESTO_FULL_DISK_DIR, the server's folder lying there too; skipped
// without it). Once the disk is full, a posting that needs the file to grow is refused
// with a reply and the teller stays connected, and so is a customer's document picture;
// every posting acknowledged before is stored. With room again the server posts on, and after a restart too.
TEST(FullDiskProcess, AFilledFileSystemRefusesPostingsWithAReplyAndLosesNone) {
    const char* disk = std::getenv("KESTO_FULL_DISK_DIR");
    if (disk == nullptr) {
        GTEST_SKIP() << "KESTO_FULL_DISK_DIR names no small file system (scripts/full-disk.sh)";
    }
    SoakWorld world;
    oid_t customer = 0;
    ServerProcess server({.maxClient = 2, .fill = [&world, &customer] {
                              fillWorld(world);
                              appDatabase.lock();
                              customer = addCustomer({.category = addCategory("101", "C")});
                              appDatabase.commit();
                          }});
    ASSERT_EQ(server.folder().rfind(disk, 0), 0u) << "the server's folder is not on " << disk;
    Acknowledged acknowledged;
    auto client = std::make_unique<TestClient>(server.port());
    ASSERT_EQ(client->login("TELLER101", "PASS"), (int4)world.teller[0]);
    auto post = [&] { return postAsTeller101(*client, world, acknowledged); };
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(post().accepted);
    }

    // The disk filled to the last block.
    std::string fillerPath = std::string(disk) + "/filler";
    {
        std::ofstream filler(fillerPath, std::ios::binary);
        std::vector<char> block(4096, 'x');
        for (size_t chunk : {(size_t)1 << 20, (size_t)4096}) {
            block.resize(chunk, 'x');
            while (filler.write(block.data(), (std::streamsize)block.size()) && filler.flush()) {
            }
            filler.clear();
        }
    }
    int refused = 0, accepted = 0;
    for (int i = 0; i < 200000 && refused == 0; i++) {
        ExchangeReply reply = post();
        ASSERT_TRUE(reply.accepted || client->connected()) << "a posting got no answer";
        (reply.accepted ? accepted : refused) += 1;
        if (!reply.accepted) {
            EXPECT_EQ(reply.status, replyFailed);
        }
    }
    ASSERT_EQ(refused, 1) << "the disk never filled";
    // What a refused posting had taken is free again, and a smaller change may fit:
    // each posting is answered either way.
    for (int i = 0; i < 50; i++) {
        ExchangeReply reply = post();
        ASSERT_TRUE(reply.accepted || client->connected()) << "a posting got no answer";
        if (!reply.accepted) {
            EXPECT_EQ(reply.status, replyFailed);
            refused += 1;
        }
    }
    EXPECT_GT(refused, 1);
    RecordProperty("accepted_on_the_full_disk", accepted);
    RecordProperty("refused", refused);
    // A customer's document picture is refused with a reply too, and leaves no file.
    CustomerFile document;
    document.name = "passport";
    document.customer = dbReference<Customer>(customer);
    Payload picture;
    picture.str("CustomerFile");
    writeCustomerFile(document, picture);
    std::string jpeg(1 << 20, 'J');
    picture.int32((int4)jpeg.size());
    picture.appendBytes(jpeg.data(), jpeg.size());
    Reply pictureReply = client->request(cmdInsert, picture.out);
    ASSERT_TRUE(pictureReply.received) << "the picture got no answer";
    EXPECT_EQ(pictureReply.reader().int32(), replyFailed);
    std::error_code noFolder;
    EXPECT_TRUE(std::filesystem::is_empty(server.folder() + "/photo", noFolder) || noFolder);

    // Room again: the server posts on, and once restarted too.
    ASSERT_EQ(std::remove(fillerPath.c_str()), 0);
    EXPECT_TRUE(post().accepted) << "no posting once there was room again";
    server.kill(SIGKILL);
    client.reset();
    checkAfterKill(server.folder(), world, acknowledged);
    ASSERT_TRUE(server.start());
    client = std::make_unique<TestClient>(server.port());
    ASSERT_EQ(client->login("TELLER101", "PASS"), (int4)world.teller[0]);
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(post().accepted);
    }
    server.kill(SIGKILL);
    client.reset();
    checkAfterKill(server.folder(), world, acknowledged);
    std::lock_guard<std::mutex> guard(acknowledged.mutex);
    EXPECT_EQ(acknowledged.repeats, std::vector<std::string>{});
}
