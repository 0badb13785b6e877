// Transactions that share one commit: each precommits, and a later lock that was taken
// over that pending work and is rolled back undoes its own changes alone (a savepoint).
// Whatever mix of inserts, updates that move or keep a record, removals and growth
// (of the object index, of the file) a rolled-back lock made, the others' pending work
// is read unchanged, the commit carries exactly what was kept, and the file checks
// clean.
#include "support/storage_support.h"

#include "engine/check.h"
#include "engine/cursor.h"
#include "engine/record_macros.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

using namespace storage_test;

namespace {

struct SharedRow {
    int4 number;
    const char* text;
    TYPE_DESCRIPTOR(SharedRow, KEY(number, INDEXED), KEY(text, HASHED));
};

}  // namespace

REGISTER_OWNED(SharedRow)

namespace {

using Model = std::map<int4, std::string>;

std::unique_ptr<dbDatabase> openShared(const std::string& path) {
    std::unique_ptr<dbDatabase> db(newProgramDatabase());
    SharedRow::getTableDescriptor()->db = nullptr;
    SharedRow::getTableDescriptor()->tableId = 0;
    if (!db->open("shared", path.c_str(), 20)) db.reset();
    db->setSavepoints(true);
    return db;
}

// What the chain, the T-tree and the hash index show, against the model; under the
// calling thread's lock.
std::string differences(const Model& model) {
    std::string out;
    Model chain, ordered;
    {
        dbCursor<SharedRow> all;
        if (all.select() > 0) {
            do chain[all->number] = all->text;
            while (all.fetchNext() != nullptr);
        }
    }
    {
        dbCursor<SharedRow> byNumber;
        if (byNumber.select("number >= -1000000 order by number") > 0) {
            do ordered[byNumber->number] = byNumber->text;
            while (byNumber.fetchNext() != nullptr);
        }
    }
    if (chain != model) out += "the chain differs; ";
    if (ordered != model) out += "the T-tree differs; ";
    for (auto& [n, text] : model) {
        dbCursor<SharedRow> byText;
        std::string t = text;
        dbQuery q;
        q = "text =";
        q.appendStringParameter(t.c_str());
        bool found = false;
        if (byText.select(q) > 0) {
            do found = found || byText->number == n;
            while (byText.fetchNext() != nullptr);
        }
        if (!found) {
            out += "hash misses " + std::to_string(n) + "; ";
            break;
        }
    }
    return out;
}

// One transaction's random changes to the rows, applied to `model` as well.
void change(dbDatabase& db, std::mt19937& rng, Model& model, int4& next, int steps) {
    for (int s = 0; s < steps; s++) {
        int what = (int)(rng() % 10);
        if (what < 4 || model.empty()) {
            // Inserts; now and then a burst that grows the object index and the file.
            int count = rng() % 25 == 0 ? 3000 : 1;
            for (int i = 0; i < count; i++) {
                std::string text = "r" + std::to_string(next) + std::string(rng() % 200, 'x');
                SharedRow row{next, text.c_str()};
                db.insert(row);
                model[next++] = text;
            }
            continue;
        }
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        dbCursor<SharedRow> cursor(dbCursorForUpdate);
        dbQuery q;
        int4 n = it->first;
        q = "number =";
        q.appendInt(&n);
        if (cursor.select(q) != 1) {
            ADD_FAILURE() << "row " << n << " not found";
            return;
        }
        if (what < 8) {
            // Same size, another size, or much larger than a page.
            size_t length = it->second.size();
            size_t size = what == 4 ? length : what == 7 ? 5000 + rng() % 3000 : rng() % 300;
            std::string text = "u" + std::to_string(n) + std::string(size, (char)('a' + rng() % 26));
            cursor->text = text.c_str();
            cursor.update();
            it->second = text;
        } else {
            cursor.remove();
            model.erase(it);
        }
    }
}

// Rounds of transactions over one database: each takes the lock over the pending work of
// the ones before it, changes, and precommits or rolls back; a commit now and then. The
// reader's view is checked after every transaction, the file after every commit.
TEST(SharedCommit, ARolledBackLockUndoesItsOwnChangesAndKeepsThePendingOnes) {
    dbRegisteredTable<SharedRow> table;
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir dir;
        std::string path = dir.file("shared.tiv");
        std::mt19937 rng(seed);
        Model committed, pending;
        int4 next = 0;
        {
            auto db = openShared(path);
            ASSERT_TRUE(db);
            for (int round = 0; round < 60 && !HasFailure(); round++) {
                db->lock();
                Model attempt = pending;
                change(*db, rng, attempt, next, 1 + (int)(rng() % 12));
                int end = (int)(rng() % 6);
                if (end < 2) {
                    db->rollback();
                } else {
                    pending = attempt;
                    if (end == 5) {
                        db->commit();
                        committed = pending;
                    } else {
                        db->precommit();
                    }
                }
                db->startTransaction(dbDatabase::dbSharedLock);
                EXPECT_EQ(differences(pending), "") << "round " << round;
                db->precommit();    // a reader's end leaves the pending work as it is
                if (end == 5) {
                    // The file as a commit leaves it checks clean (the bitmap may hold
                    // places back while pending work is open: not a fault).
                    std::vector<byte> image = readFile(path);
                    EXPECT_EQ(dbCheckImageAndIndexes(image.data(), image.size()), std::vector<std::string>{})
                        << "round " << round;
                }
            }
            db->commit();
            committed = pending;
            db->close();
        }
        EXPECT_EQ(checkFile(path), std::vector<std::string>{});
        auto db = openShared(path);
        ASSERT_TRUE(db);
        db->startTransaction(dbDatabase::dbSharedLock);
        EXPECT_EQ(differences(committed), "");
        db->commit();
        db->close();
    }
}

}  // namespace
