// Crashes over tables with a hash index, a T-tree and a record chain: a process that
// stays open while another dies inside a commit or inside file growth or is killed
// at random, and power losses at any flush of a longer run, with pages torn in
// 512-byte pieces.
#include "support/data_support.h"
#include "support/storage_support.h"

#include "engine/cursor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <random>
#include <string>

using namespace storage_test;

namespace {

struct CrashRow {
    const char* code;
    int4 number;
    const char* text;
    TYPE_DESCRIPTOR(CrashRow, KEY(code, HASHED), KEY(number, INDEXED), FIELD(text));
};

}  // namespace

REGISTER_OWNED(CrashRow)

namespace {

// What a table should hold: number -> text (the code is "C" and the number).
using Rows = std::map<int4, std::string>;

std::string codeOf(int4 number) { return "C" + std::to_string(number); }

std::string textOf(int4 number, int version, size_t length = 40) {
    std::string text = std::to_string(number) + "/" + std::to_string(version) + " ";
    if (text.size() < length) text.append(length - text.size(), (char)('a' + number % 26));
    return text;
}

// A change of one row: its new text, or "" to remove it.
struct Change {
    int4 number;
    std::string text;
};
using Changes = std::vector<Change>;

void applyToModel(Rows& rows, const Changes& changes) {
    for (const Change& c : changes) {
        if (c.text.empty()) rows.erase(c.number);
        else rows[c.number] = c.text;
    }
}

// Makes the changes inside the thread's write transaction (an update or a removal
// through the T-tree, an insert when the row is new) and in the model.
void apply(dbDatabase& db, Rows& rows, const Changes& changes) {
    for (const Change& change : changes) {
        int4 number = change.number;
        dbCursor<CrashRow> c(dbCursorForUpdate);
        dbQuery q;
        q.appendText("number =").appendInt(&number);
        bool found = c.select(q) == 1;
        if (change.text.empty()) {
            if (found) c.remove();
        } else if (found) {
            c->text = change.text.c_str();
            c.update();
        } else {
            std::string code = codeOf(number);
            CrashRow row{code.c_str(), number, change.text.c_str()};
            db.insert(row);
        }
    }
    applyToModel(rows, changes);
}

Changes rowsFrom(int4 first, int4 end, int version, size_t length = 40) {
    Changes changes;
    for (int4 n = first; n < end; n++) changes.push_back({n, textOf(n, version, length)});
    return changes;
}

// The first difference between the table and the rows it should hold, read through
// the record chain, the T-tree in key order and the hash index; "" when none. Ends
// the thread's transaction.
std::string differences(dbDatabase& db, const Rows& rows) {
    std::string problem;
    {
        Rows seen;
        dbCursor<CrashRow> all;
        if (all.select() > 0) {
            do seen[all->number] = all->text;
            while (all.fetchNext() != nullptr);
        }
        if (seen != rows) {
            problem = "the chain holds " + std::to_string(seen.size()) + " rows, expected "
                      + std::to_string(rows.size());
            for (auto& [number, text] : rows) {
                auto it = seen.find(number);
                if (it == seen.end() || it->second != text) {
                    problem += "; row " + std::to_string(number) + " is "
                               + (it == seen.end() ? std::string("missing") : "'" + it->second.substr(0, 20) + "'");
                    break;
                }
            }
        }
    }
    if (problem.empty()) {
        dbCursor<CrashRow> ordered;
        ordered.select("number >= -1000000 order by number");
        std::vector<int4> numbers;
        if (ordered.selectionCount() > 0) {
            do numbers.push_back(ordered->number);
            while (ordered.fetchNext() != nullptr);
        }
        std::vector<int4> expected;
        for (auto& r : rows) expected.push_back(r.first);
        if (numbers != expected) problem = "the T-tree walk differs from the chain";
    }
    if (problem.empty()) {
        char code[32];
        dbQuery byCode;
        byCode.appendText("code =").appendStringParameter(code);
        dbCursor<CrashRow> c;
        for (auto& [number, text] : rows) {
            std::snprintf(code, sizeof code, "%s", codeOf(number).c_str());
            if (c.select(byCode) != 1 || c->number != number) {
                problem = "the hash index does not find " + std::string(code);
                break;
            }
        }
    }
    db.commit();
    return problem;
}

// A child's check: prints the difference (the test shows the child's stderr) and
// turns it into an exit status.
int expectRows(dbDatabase& db, const Rows& rows, const char* who, int failure) {
    std::string problem = differences(db, rows);
    if (problem.empty()) return 0;
    std::fprintf(stderr, "%s: %s\n", who, problem.c_str());
    return failure;
}

std::unique_ptr<dbDatabase> openCrashDb(const std::string& path) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    // A forked child finds the tables bound to its parent's database object: they are
    // bound to this one instead.
    for (dbTableDescriptor* t = dbTableDescriptor::chain; t != nullptr; t = t->next) {
        t->db = nullptr;
        t->tableId = 0;
    }
    if (!db->open("crash", path.c_str(), 20)) db.reset();
    return db;
}

// ---------------------------------------------------------------------------
// A process that stays open through another's death
// ---------------------------------------------------------------------------

// The writer's changes: an update, a removal, new rows, and a row big enough to grow
// the file past what every other process has mapped.
Changes writersChanges() {
    Changes changes = rowsFrom(100, 120, 1);
    changes.push_back({2, textOf(2, 1)});
    changes.push_back({3, ""});
    changes.push_back({200, textOf(200, 1, 1500000)});
    return changes;
}

// A survivor opens the database, reads it, and stays open while a writer dies in
// its commit or inside file growth. A newcomer opens the file (and so recovers it);
// the survivor reads it then, before anybody commits again: it must see the state
// recovery made (the previous or the new commit) through every index. The newcomer
// then writes rows that land in the grown part of the file without growing it
// further, and the survivor reads those too, writes, and reads again.
TEST(CrashProcess, ASurvivorSeesWhatRecoveryMadeOfAWritersDeath) {
    std::vector<CrashCase> cases = commitCrashCases();
    cases.push_back({dbDatabase::crashInGrowth, false});
    dbRegisteredTable<CrashRow> table;
    // About 800 KB: more than the first megabyte has free, less than the writer grew.
    const Changes newcomersRows = rowsFrom(300, 500, 2, 4000);
    const Changes survivorsChanges = {{0, textOf(0, 3)}, {1, ""}, {1000, textOf(1000, 3)}};
    const int wait = 30000;
    for (const CrashCase& d : cases) {
        SCOPED_TRACE(d.point);
        TempDir dir;
        std::string path = dir.file("survivor.tiv");
        Rows base;
        applyToModel(base, rowsFrom(0, 40, 0));
        Rows afterDeath = base;
        if (d.newStateSurvives) applyToModel(afterDeath, writersChanges());
        Rows afterNewcomer = afterDeath;
        applyToModel(afterNewcomer, newcomersRows);

        Channel toSurvivor, fromSurvivor, toNewcomer, fromNewcomer;
        int survivor = startChild([&] {
            std::unique_ptr<dbDatabase> db = openCrashDb(path);
            if (!db) return 3;
            Rows rows;
            apply(*db, rows, rowsFrom(0, 40, 0));
            db->commit();
            if (int rc = expectRows(*db, rows, "survivor before", 10)) return rc;
            fromSurvivor.send(1);
            int go = 0;
            if (!toSurvivor.receive(&go, wait)) return 2;
            if (int rc = expectRows(*db, afterDeath, "survivor after the recovery", 11)) return rc;
            fromSurvivor.send(2);
            if (!toSurvivor.receive(&go, wait)) return 2;
            if (int rc = expectRows(*db, afterNewcomer, "survivor after the newcomer", 12)) return rc;
            rows = afterNewcomer;
            apply(*db, rows, survivorsChanges);
            db->commit();
            if (int rc = expectRows(*db, rows, "survivor after writing", 13)) return rc;
            db->close();
            return 0;
        });
        fromSurvivor.closeWrite();
        int v = 0;
        ASSERT_TRUE(fromSurvivor.receive(&v, wait));

        int writer = startChild([&] {
            std::unique_ptr<dbDatabase> db = openCrashDb(path);
            if (!db) return 3;
            FaultEnv env;
            env.crashAt = d.point;
            dbOsEnv::install(&env);
            Rows rows = base;
            db->startTransaction(dbDatabase::dbExclusiveLock);
            apply(*db, rows, writersChanges());
            if (*d.point == '\0') _exit(77);
            db->commit();
            return 0;
        });
        ASSERT_EQ(waitChild(writer), 77);

        int newcomer = startChild([&] {
            std::unique_ptr<dbDatabase> db = openCrashDb(path);
            if (!db) return 3;
            if (int rc = expectRows(*db, afterDeath, "newcomer", 20)) return rc;
            fromNewcomer.send(1);
            int go = 0;
            if (!toNewcomer.receive(&go, wait)) return 2;
            Rows rows = afterDeath;
            apply(*db, rows, newcomersRows);
            db->commit();
            db->close();
            return 0;
        });
        fromNewcomer.closeWrite();
        EXPECT_TRUE(fromNewcomer.receive(&v, wait));
        toSurvivor.send(1);
        EXPECT_TRUE(fromSurvivor.receive(&v, wait));
        toNewcomer.send(1);
        EXPECT_EQ(waitChild(newcomer), 0);
        toSurvivor.send(1);
        EXPECT_EQ(waitChild(survivor), 0);
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// Power loss over indexed tables
// ---------------------------------------------------------------------------

// Commit i of the run: a marker row (number -1) names the commit; rows are added,
// older ones rewritten and removed, and now and then a large one grows the file.
Changes commitOfRun(int i) {
    Changes changes = {{-1, "commit " + std::to_string(i)}};
    for (int4 k = 0; k < 6; k++) changes.push_back({i * 10 + k, textOf(i * 10 + k, i, 30 + (size_t)(i * k) % 300)});
    if (i > 3) {
        changes.push_back({(i - 3) * 10, textOf((i - 3) * 10, i, 120)});
        changes.push_back({(i - 2) * 10 + 1, ""});
    }
    if (i % 9 == 5) changes.push_back({100000 + i, textOf(100000 + i, i, 200000)});
    return changes;
}

constexpr int powerLossCommits = 40;

void runCommits(dbDatabase& db, const std::function<void(int)>& committed) {
    Rows rows;
    for (int i = 1; i <= powerLossCommits; i++) {
        db.startTransaction(dbDatabase::dbExclusiveLock);
        apply(db, rows, commitOfRun(i));
        db.commit();
        committed(i);
    }
}

// Two threads take turns at commits first to last of the run, with commits overlapped:
// each takes the lock while the other's commit flushes (handed over, or lent when it
// comes late) and commits behind it.
void commitInTurns(dbDatabase& db, int first, int last, const std::function<void(int)>& committed) {
    db.setSavepoints(true);
    db.setOverlappedCommits(true);
    Rows rows;
    std::mutex mutex;
    std::condition_variable turn;
    int next = first;
    auto taker = [&](int mine) {
        for (int i = mine; i <= last; i += 2) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                turn.wait(lock, [&] { return next == i; });
            }
            db.startTransaction(dbDatabase::dbExclusiveLock);
            apply(db, rows, commitOfRun(i));
            {
                std::lock_guard<std::mutex> lock(mutex);
                next = i + 1;
            }
            turn.notify_all();
            db.commit();
            committed(i);
        }
        db.detach();
    };
    std::thread one(taker, first), other(taker, first + 1);
    one.join();
    other.join();
}

void runCommitsInTurns(dbDatabase& db, const std::function<void(int)>& committed) {
    commitInTurns(db, 1, powerLossCommits, committed);
}

// A power loss at any flush of a run of commits: the file reopens at the last
// acknowledged commit or the one being made, with every older row as it was then,
// sound indexes and sound chains.
// `unacknowledged`: how many commits may be durable beyond the last one acknowledged
// (with two threads, one may not have said so yet when the other's commit flushes).
void expectPowerLossKeepsEveryCommittedRow(const std::function<void(dbDatabase&, const std::function<void(int)>&)>& run,
                                          int unacknowledged) {
    dbRegisteredTable<CrashRow> table;
    int seeds = getenv("KESTO_POWER_LOSS_SEEDS") ? atoi(getenv("KESTO_POWER_LOSS_SEEDS")) : 12;
    // How many flushes the whole run makes, so that every one of them can be hit.
    int flushes = 0;
    {
        TempDir dir;
        std::string path = dir.file("count.tiv");
        std::string image = dir.file("unused.tiv");
        Channel counted;
        EXPECT_EQ(runChild([&] {
            std::unique_ptr<dbDatabase> db = openCrashDb(path);
            if (!db) return 3;
            PowerLossEnv env(1, -1, image);
            env.disk = readFile(path);
            EnvScope scope(&env);
            run(*db, [](int) {});
            counted.send(env.flushCount);
            return 0;
        }), 0);
        ASSERT_TRUE(counted.receive(&flushes));
        ASSERT_GE(flushes, 2 * powerLossCommits);
    }
    for (int seed = 1; seed <= seeds; seed++) {
        int crashAt = 1 + (int)(((unsigned)seed * 2654435761u) % (unsigned)flushes);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", flush " << crashAt << " of " << flushes);
        TempDir dir;
        std::string path = dir.file("power.tiv");
        std::string image = dir.file("image.tiv");
        Channel committed;
        int rc = runChild([&] {
            std::unique_ptr<dbDatabase> db = openCrashDb(path);
            if (!db) return 3;
            PowerLossEnv env((unsigned)seed, crashAt, image);
            env.disk = readFile(path);
            dbOsEnv::install(&env);
            run(*db, [&](int i) { committed.send(i); });
            return 0;
        });
        ASSERT_EQ(rc, 77);
        int last = 0, v = 0;
        committed.closeWrite();
        while (committed.receive(&v, 0)) last = std::max(last, v);

        std::unique_ptr<dbDatabase> db = openCrashDb(image);
        ASSERT_TRUE(db);
        int newest = 0;
        {
            dbCursor<CrashRow> marker;
            if (marker.select("number = -1") == 1) newest = std::atoi(marker->text + 7);
            db->commit();
        }
        EXPECT_TRUE(newest >= last && newest <= last + unacknowledged) << newest << " after " << last;
        Rows model;
        for (int i = 1; i <= newest; i++) applyToModel(model, commitOfRun(i));
        EXPECT_EQ(differences(*db, model), "");
        EXPECT_EQ(data_test::checkTable(*db, CrashRow::getTableDescriptor()), std::vector<std::string>{});
        db->commit();
        db->close();
        EXPECT_EQ(checkFile(image), std::vector<std::string>{});
    }
}

TEST(CrashProcess, PowerLossOverIndexedTablesKeepsEveryCommittedRow) {
    expectPowerLossKeepsEveryCommittedRow(runCommits, 1);
}

TEST(CrashProcess, PowerLossUnderOverlappedCommitsKeepsEveryAcknowledgedRow) {
    expectPowerLossKeepsEveryCommittedRow(runCommitsInTurns, 2);
}

// A writer killed at random moments while it commits, round after round, while a
// survivor keeps the database open: after each death the survivor finds every
// acknowledged commit with every older row as it was (through the chain and both
// indexes), then writes a row of its own, which the next writer's commits leave alone.
// `inTurns`: the writer commits in two threads that take turns (commitInTurns), so that
// one commit beyond the newest acknowledged may be durable whose thread has not said so.
void survivorThroughKilledWriters(bool inTurns) {
    dbRegisteredTable<CrashRow> table;
    int rounds = getenv("KESTO_KILL9_ROUNDS") ? atoi(getenv("KESTO_KILL9_ROUNDS")) : 6;
    TempDir dir;
    std::string path = dir.file("kill9-survivor.tiv");
    std::unique_ptr<dbDatabase> db = openCrashDb(path);
    ASSERT_TRUE(db);
    std::mt19937 rng(4242);
    Rows survivorsRows;
    int newest = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        int start = newest;
        int last = killWriterAtRandom(rng, start, [&](const std::function<void(int)>& acknowledge) {
            std::unique_ptr<dbDatabase> writer = openCrashDb(path);
            if (!writer) _exit(3);
            if (inTurns) {
                commitInTurns(*writer, start + 1, INT_MAX - 1, acknowledge);
            }
            Rows ignored;
            for (int i = start + 1;; i++) {
                writer->startTransaction(dbDatabase::dbExclusiveLock);
                apply(*writer, ignored, commitOfRun(i));
                writer->commit();
                acknowledge(i);
            }
        });

        {
            dbCursor<CrashRow> marker;
            newest = marker.select("number = -1") == 1 ? std::atoi(marker->text + 7) : 0;
            db->commit();
        }
        ASSERT_TRUE(newest >= last && newest <= last + (inTurns ? 2 : 1)) << newest << " after " << last;
        Rows expected = survivorsRows;
        for (int i = 1; i <= newest; i++) applyToModel(expected, commitOfRun(i));
        ASSERT_EQ(differences(*db, expected), "");
        db->startTransaction(dbDatabase::dbExclusiveLock);
        apply(*db, survivorsRows, {{-1000 - round, textOf(-1000 - round, round)}});
        db->commit();
    }
    EXPECT_EQ(data_test::checkTable(*db, CrashRow::getTableDescriptor()), std::vector<std::string>{});
    db->commit();
    db->close();
    EXPECT_EQ(checkFile(path), std::vector<std::string>{});
}

TEST(CrashProcess, ASurvivorReadsAndWritesThroughKilledWriters) {
    survivorThroughKilledWriters(false);
}

// The same with the writer's commits overlapped: killed while a commit flushes and its
// other thread works on under the lock handed or lent to it.
TEST(CrashProcess, ASurvivorReadsAndWritesThroughKilledWritersOfOverlappedCommits) {
    survivorThroughKilledWriters(true);
}

}  // namespace
