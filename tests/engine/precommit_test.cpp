// Precommitted work while another opener acts: a precommitted transaction keeps its
// changes in the working index and in the bitmap pages (changed in place), where every
// other opener sees them; another opener may close the file, carry the work into its own
// commit, or take over the slot of the one that made it after that one died. Whatever
// happens, the file checks clean once everybody has closed it, and everybody can read.
#include "support/storage_support.h"

#include "engine/check.h"
#include "engine/cursor.h"
#include "engine/record_macros.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

using namespace storage_test;

namespace {

struct PrecommitRow {
    int4 number;
    const char* text;
    TYPE_DESCRIPTOR(PrecommitRow, KEY(number, INDEXED), FIELD(text));
};

}  // namespace

REGISTER_OWNED(PrecommitRow)

namespace {

// The two ways a thread leaves its transaction pending: precommit, and detach without
// the commit flag (which keeps the thread's context).
struct PendingWay {
    const char* name;
    std::function<void(dbDatabase&)> leave;
};
const PendingWay pendingWays[] = {
    {"precommit", [](dbDatabase& db) { db.precommit(); }},
    {"detach(0)", [](dbDatabase& db) { db.detach(0); }},
};

// What the check finds in a file that everybody has closed: it must have been closed
// clean (so that every place the bitmap marks must be used) and hold no problem.
std::vector<std::string> checkClosedFile(const std::string& path) {
    std::vector<byte> f = readFile(path);
    std::vector<std::string> problems = dbCheckImageAndIndexes(f.data(), f.size());
    if (f.size() >= sizeof(dbHeader) && ((const dbHeader*)f.data())->dirty != 0) {
        problems.push_back("the file was not closed clean");
    }
    return problems;
}

class PrecommitProcess : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("precommit.tiv");
    oid_t a = 0;
    void SetUp() override {
        a = createWithOneRaw(path);
        ASSERT_NE(a, 0u);
    }
    // The opener reads `a` as textOfA and nothing after it (the pending work is gone),
    // closes the file, and the file checks clean.
    void expectOnlyA(dbDatabase& db, const std::string& textOfA) {
        db.startTransaction(dbDatabase::dbSharedLock);
        EXPECT_EQ(readRaw(db, a), textOfA);
        EXPECT_FALSE(db.isLiveRecord(a + 1));
        db.commit();
        db.close();
        EXPECT_EQ(checkClosedFile(path), std::vector<std::string>{});
    }
    // Opens the file in a child process and closes it again; its exit status.
    int openAndCloseElsewhere() {
        return runChild([&] {
            std::unique_ptr<dbDatabase> other(newProgramDatabase());
            if (!openTableless(*other, path)) return 3;
            other->close();
            return 0;
        });
    }
};

// A second opener's close clears the places that wait for release while the first
// opener's transaction is pending; the first one's rollback then must not mark them
// again from the bitmap pages it saved before its changes.
TEST_F(PrecommitProcess, ASecondOpenersCloseThenTheFirstOnesRollbackLeavesNothingMarked) {
    for (const PendingWay& way : pendingWays) {
        SCOPED_TRACE(way.name);
        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        replaceRaw(*db, a, way.name);
        ASSERT_GT(db->monitor()->awaitingCount, 0u);
        db->startTransaction(dbDatabase::dbExclusiveLock);
        for (int i = 0; i < 100; i++) addRaw(*db, "pending");
        way.leave(*db);

        EXPECT_EQ(openAndCloseElsewhere(), 0);
        db->rollback();
        expectOnlyA(*db, way.name);
    }
}

// An opener precommits and is killed; a newcomer that takes over its slot makes changes
// of its own and rolls them back. The dead one's changes are not the newcomer's to undo
// from its saved pages: nothing stays marked that nothing uses.
TEST_F(PrecommitProcess, ANewcomerInADeadOpenersSlotRollsBackWithoutKeepingItsMarks) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    int slot = -1;
    Channel slotOfDead;
    EXPECT_EQ(runChild([&] {
        std::unique_ptr<dbDatabase> dying(newProgramDatabase());
        if (!openTableless(*dying, path)) return 3;
        dying->startTransaction(dbDatabase::dbExclusiveLock);
        for (int i = 0; i < 200; i++) addRaw(*dying, "precommitted " + std::to_string(i));
        dying->allocate(3 * 1024 * 1024);
        dying->precommit();
        slotOfDead.send(dying->shared->slot);
        kill(getpid(), SIGKILL);
        return 4;
    }), 128 + SIGKILL);
    ASSERT_TRUE(slotOfDead.receive(&slot));

    EXPECT_EQ(runChild([&] {
        std::unique_ptr<dbDatabase> newcomer(newProgramDatabase());
        if (!openTableless(*newcomer, path)) return 3;
        if (newcomer->shared->slot != slot) return 5;     // the case needs the dead one's slot
        newcomer->startTransaction(dbDatabase::dbExclusiveLock);
        for (int i = 0; i < 20; i++) addRaw(*newcomer, "rolled back");
        newcomer->rollback();
        newcomer->close();
        return 0;
    }), 0);
    expectOnlyA(*db, "committed");
}

// A second opener closes while the first one's precommitted work is pending, and then
// the first one dies: the file must not have been marked clean over that work, so the
// next open recovers it (to the last commit) instead of refusing it.
TEST_F(PrecommitProcess, AFileClosedOverPrecommittedWorkOpensAfterItsMakerDied) {
    for (const PendingWay& way : pendingWays) {
        SCOPED_TRACE(way.name);
        Channel pending, go;
        int maker = startChild([&] {
            std::unique_ptr<dbDatabase> dying(newProgramDatabase());
            if (!openTableless(*dying, path)) return 3;
            dying->startTransaction(dbDatabase::dbExclusiveLock);
            for (int i = 0; i < 100; i++) addRaw(*dying, "precommitted");
            std::strcpy((char*)(dying->getRecordForUpdate(a) + 1), "changed");
            way.leave(*dying);
            pending.send(1);
            int v = 0;
            go.receive(&v);
            kill(getpid(), SIGKILL);
            return 4;
        });
        int v = 0;
        ASSERT_TRUE(pending.receive(&v));
        EXPECT_EQ(openAndCloseElsewhere(), 0);
        go.send(1);
        EXPECT_EQ(waitChild(maker), 128 + SIGKILL);

        std::unique_ptr<dbDatabase> db(newProgramDatabase());
        ASSERT_TRUE(openTableless(*db, path));
        expectOnlyA(*db, "committed");
    }
}

// An opener precommits a new record; a second opener frees that record and precommits;
// the first one commits both. Once everybody has closed, the freed record's place must
// not stay marked (the second opener used to keep its release for a commit of its own,
// which never came).
TEST_F(PrecommitProcess, APlaceThatAnotherOpenerFreedFromPrecommittedWorkIsReleased) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    ASSERT_TRUE(openTableless(*db, path));
    db->startTransaction(dbDatabase::dbExclusiveLock);
    oid_t mine = addRaw(*db, "precommitted");
    db->precommit();
    Channel freed, committed;
    int other = startChild([&] {
        std::unique_ptr<dbDatabase> odb(newProgramDatabase());
        if (!openTableless(*odb, path)) return 3;
        odb->startTransaction(dbDatabase::dbExclusiveLock);
        odb->freeRecord(mine);
        odb->precommit();
        freed.send(1);
        int go = 0;
        if (!committed.receive(&go)) return 2;
        odb->close();
        return 0;
    });
    int v = 0;
    ASSERT_TRUE(freed.receive(&v));
    db->commit();
    committed.send(1);
    EXPECT_EQ(waitChild(other), 0);
    expectOnlyA(*db, "committed");
}

// ---------------------------------------------------------------------------
// Precommitted records that another opener commits
// ---------------------------------------------------------------------------

std::unique_ptr<dbDatabase> openWithRows(const std::string& path) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    // A forked child finds the table bound to its parent's database object.
    PrecommitRow::getTableDescriptor()->db = nullptr;
    PrecommitRow::getTableDescriptor()->tableId = 0;
    if (!db->open("precommit", path.c_str(), 20)) db.reset();
    return db;
}

void insertRows(dbDatabase& db, int4 first, int4 end, const char* text) {
    for (int4 n = first; n < end; n++) {
        PrecommitRow row{n, text};
        db.insert(row);
    }
}

// The rows read through the record chain (fetchNext) and the T-tree, as "number text"
// lines in order; ends the thread's transaction.
std::string readRows(dbDatabase& db) {
    std::string chain, ordered;
    {
        dbCursor<PrecommitRow> all;
        if (all.select() > 0) {
            do chain += std::to_string(all->number) + " " + all->text + "\n";
            while (all.fetchNext() != nullptr);
        }
    }
    {
        dbCursor<PrecommitRow> byNumber;
        if (byNumber.select("number >= 0 order by number") > 0) {
            do ordered += std::to_string(byNumber->number) + " " + byNumber->text + "\n";
            while (byNumber.fetchNext() != nullptr);
        }
    }
    db.commit();
    return chain == ordered ? chain : "the chain and the T-tree differ:\n" + chain + "--\n" + ordered;
}

std::string expectedRows(const std::vector<std::pair<int4, const char*>>& ranges) {
    std::string text;
    int4 n = 0;
    for (auto& [end, what] : ranges) {
        for (; n < end; n++) text += std::to_string(n) + " " + what + "\n";
    }
    return text;
}

// An opener precommits inserts; a second opener, which had read the table before,
// reads them, adds a row and commits, which carries the first one's work. Both then
// read every row: the first one after its own commit (nothing left to do), and after
// inserts that it rolls back; the second one after its commit.
TEST(PrecommitRowsProcess, WorkThatAnotherOpenerCommittedIsReadByBoth) {
    dbRegisteredTable<PrecommitRow> table;
    TempDir dir;
    std::string path = dir.file("rows.tiv");
    {
        std::unique_ptr<dbDatabase> db = openWithRows(path);
        ASSERT_TRUE(db);
        insertRows(*db, 0, 5, "committed");
        db->commit();
        db->close();
    }
    const std::string carried = expectedRows({{5, "committed"}, {25, "precommitted"}, {26, "carrier"}});
    Channel toFirst, fromFirst, toSecond, fromSecond;
    const int wait = 20000;
    int first = startChild([&] {
        std::unique_ptr<dbDatabase> db = openWithRows(path);
        if (!db) return 3;
        int go = 0;
        if (!toFirst.receive(&go, wait)) return 2;
        insertRows(*db, 5, 25, "precommitted");
        db->precommit();
        fromFirst.send(1);
        if (!toFirst.receive(&go, wait)) return 2;
        db->commit();
        if (readRows(*db) != carried) return 10;
        db->startTransaction(dbDatabase::dbExclusiveLock);
        insertRows(*db, 100, 110, "rolled back");
        db->rollback();
        std::string rows = readRows(*db);
        if (rows != carried) {
            std::fprintf(stderr, "first opener reads:\n%s", rows.c_str());
            return 11;
        }
        db->close();
        return 0;
    });
    int second = startChild([&] {
        std::unique_ptr<dbDatabase> db = openWithRows(path);
        if (!db) return 3;
        if (readRows(*db) != expectedRows({{5, "committed"}})) return 20;
        fromSecond.send(1);
        int go = 0;
        if (!toSecond.receive(&go, wait)) return 2;
        std::string rows = readRows(*db);
        if (rows != expectedRows({{5, "committed"}, {25, "precommitted"}})) {
            std::fprintf(stderr, "second opener reads the precommitted work as:\n%s", rows.c_str());
            return 21;
        }
        db->startTransaction(dbDatabase::dbExclusiveLock);
        insertRows(*db, 25, 26, "carrier");
        db->commit();
        rows = readRows(*db);
        if (rows != carried) {
            std::fprintf(stderr, "second opener reads:\n%s", rows.c_str());
            return 22;
        }
        db->close();
        return 0;
    });
    int v = 0;
    ASSERT_TRUE(fromSecond.receive(&v, wait));
    toFirst.send(1);
    ASSERT_TRUE(fromFirst.receive(&v, wait));
    toSecond.send(1);
    EXPECT_EQ(waitChild(second), 0);
    toFirst.send(1);
    EXPECT_EQ(waitChild(first), 0);
    EXPECT_EQ(checkClosedFile(path), std::vector<std::string>{});
}

}  // namespace
