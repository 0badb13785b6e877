// Savepoints under shared commits: the transactions of several threads share one commit,
// and a thread that took the exclusive lock over pending work undoes with its rollback
// only what it changed under that lock. A model of what the last commit holds and what is
// pending is compared with what the writer and the readers see (the chains, the T-tree,
// the hash index, fetches by oid with the right and the wrong table, the changes since a
// position); after commits the file checks clean while open and once closed (nothing
// marked that nothing uses), and a second opener and a reopen read the same.
#include "support/storage_support.h"

#include "engine/check.h"
#include "engine/cursor.h"
#include "engine/record_macros.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace storage_test;

namespace {

// Items in groups: an item's group and the group's items are inverse references.
struct SpItem;
struct SpGroup {
    const char* name;
    dbArray<dbReference<SpItem>> items;
    TYPE_DESCRIPTOR(SpGroup, FIELD(name), RELATION(items, group));
};
struct SpItem {
    int4 key;
    const char* code;
    const char* text;
    dbReference<SpGroup> group;
    TYPE_DESCRIPTOR(SpItem, KEY(key, INDEXED), KEY(code, HASHED), FIELD(text), RELATION(group, items));
};

}  // namespace

REGISTER_OWNED(SpGroup)
REGISTER_OWNED(SpItem)

namespace {

dbTableDescriptor* itemTable() { return SpItem::getTableDescriptor(); }
dbTableDescriptor* groupTable() { return SpGroup::getTableDescriptor(); }

// ---------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------

// Texts are kept as a length and a seed and made when needed.
struct Item {
    int4 key;
    int4 code;
    int4 length;
    nat4 seed;
    oid_t group;
    bool operator==(const Item&) const = default;
};
struct Group {
    int4 length;
    nat4 seed;
    bool operator==(const Group&) const = default;
};
struct State {
    std::map<oid_t, Item> items;
    std::map<oid_t, Group> groups;
    // Each group's items, in oid order.
    std::map<oid_t, std::vector<oid_t>> members() const {
        std::map<oid_t, std::vector<oid_t>> m;
        for (auto& [g, v] : groups) m[g];
        for (auto& [oid, item] : items) {
            if (item.group != 0) m[item.group].push_back(oid);
        }
        return m;
    }
};

std::string textOf(int4 length, nat4 seed) {
    std::string head = std::to_string(seed) + ":";
    std::string text((size_t)length, ' ');
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = i < head.size() ? head[i] : (char)('a' + (seed + i) % 26);
    }
    return text;
}

std::string codeOf(int4 code) { return "c" + std::to_string(code); }

// The records whose content differs between two states (inserted, removed or changed,
// a group's items included).
std::set<oid_t> changedBetween(const State& a, const State& b) {
    std::set<oid_t> changed;
    auto compare = [&](const auto& x, const auto& y) {
        for (auto& [oid, v] : x) {
            auto it = y.find(oid);
            if (it == y.end() || !(it->second == v)) changed.insert(oid);
        }
        for (auto& [oid, v] : y) {
            if (!x.count(oid)) changed.insert(oid);
        }
    };
    compare(a.items, b.items);
    compare(a.groups, b.groups);
    compare(a.members(), b.members());
    return changed;
}

// What the threads of one process share: the last commit, the pending work (the last
// commit and everything precommitted since), every oid that ever named a record, and a
// position for changedRecordsSince with the state it names. Used under `mutex`,
// which a thread takes after its database lock; `readers` gives the shared locks turns.
struct Model {
    std::mutex mutex;
    std::mutex readers;
    bool savepoints = true;
    bool oneThread = false;
    State committed;
    State pending;
    std::set<oid_t> seen;
    bool hasPosition = false;
    dbChangePosition position;
    State atPosition;
    int4 nextKey = 1;
    int4 nextCode = 1;
    nat4 nextSeed = 1;
};

// ---------------------------------------------------------------------------
// Changes, made in the database and in a working state together
// ---------------------------------------------------------------------------

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

void storeItem(dbDatabase& db, oid_t& oid, const Item& v) {
    std::string code = codeOf(v.code);
    std::string text = textOf(v.length, v.seed);
    SpItem record{v.key, code.c_str(), text.c_str(), dbReference<SpGroup>(v.group)};
    if (oid == 0) {
        oid = db.insert(record).getOid();
    } else {
        require(db.update(oid, itemTable(), &record), "the update of item " + std::to_string(oid) + " is refused");
    }
}

oid_t addItem(dbDatabase& db, State& w, Model& m, int4 length, oid_t group) {
    Item v{m.nextKey++, m.nextCode++, length, m.nextSeed++, group};
    oid_t oid = 0;
    storeItem(db, oid, v);
    require(!w.items.count(oid) && !w.groups.count(oid), "insert reuses live oid " + std::to_string(oid));
    w.items[oid] = v;
    m.seen.insert(oid);
    return oid;
}

void setItem(dbDatabase& db, State& w, oid_t oid, const Item& v) {
    storeItem(db, oid, v);
    w.items[oid] = v;
}

void dropItem(dbDatabase& db, State& w, oid_t oid) {
    require(db.remove(itemTable(), oid), "the removal of item " + std::to_string(oid) + " is refused");
    w.items.erase(oid);
}

void storeGroup(dbDatabase& db, State& w, Model& m, oid_t& oid, const Group& v) {
    std::string name = textOf(v.length, v.seed);
    SpGroup record{};
    if (oid != 0) {
        // The stored items stay as they are: only the name changes.
        require(db.fetchRecord(groupTable(), oid, &record), "group " + std::to_string(oid) + " is not fetched");
    }
    record.name = name.c_str();
    if (oid == 0) {
        oid = db.insert(record).getOid();
        require(!w.items.count(oid) && !w.groups.count(oid), "insert reuses live oid " + std::to_string(oid));
        m.seen.insert(oid);
    } else {
        require(db.update(oid, groupTable(), &record), "the update of group " + std::to_string(oid) + " is refused");
    }
    w.groups[oid] = v;
}

// A group's items lose their reference to it.
void dropGroup(dbDatabase& db, State& w, oid_t oid) {
    require(db.remove(groupTable(), oid), "the removal of group " + std::to_string(oid) + " is refused");
    w.groups.erase(oid);
    for (auto& [i, item] : w.items) {
        if (item.group == oid) item.group = 0;
    }
}

template <class Map>
oid_t anyOf(const Map& map, std::mt19937& rng) {
    if (map.empty()) return 0;
    auto it = map.begin();
    std::advance(it, rng() % map.size());
    return it->first;
}

// A text length: mostly short, often of several hundred bytes, now and then past a page.
int4 anyLength(std::mt19937& rng) {
    switch (rng() % 10) {
      case 0: case 1: case 2: case 3: case 4: case 5: return 1 + (int4)(rng() % 60);
      case 6: case 7: return 100 + (int4)(rng() % 3000);
      default: return 4100 + (int4)(rng() % 26000);
    }
}

oid_t anyGroupOrNone(const State& w, std::mt19937& rng) { return rng() % 4 == 0 ? 0 : anyOf(w.groups, rng); }

// One random change of the writer's transaction.
void change(dbDatabase& db, State& w, Model& m, std::mt19937& rng) {
    int what = (int)(rng() % 100);
    if (w.items.size() > 2500 && what < 25 && rng() % 2 == 0) what = 70;   // remove rather than grow
    if (w.items.empty() && what >= 25 && (what < 82 || what == 96)) what = 0;
    if (w.groups.empty() && what >= 87 && what < 94) what = 82;
    oid_t oid = anyOf(w.items, rng);
    Item v = oid != 0 ? w.items[oid] : Item{};
    if (what < 25) {
        addItem(db, w, m, anyLength(rng), anyGroupOrNone(w, rng));
    } else if (what < 40) {               // the same size, another content
        v.seed = m.nextSeed++;
        setItem(db, w, oid, v);
    } else if (what < 50) {               // another size
        v.length = anyLength(rng);
        v.seed = m.nextSeed++;
        setItem(db, w, oid, v);
    } else if (what < 55) {               // T-tree key
        v.key = m.nextKey++;
        setItem(db, w, oid, v);
    } else if (what < 60) {               // hash key
        v.code = m.nextCode++;
        setItem(db, w, oid, v);
    } else if (what < 65) {               // inverse reference
        v.group = anyGroupOrNone(w, rng);
        setItem(db, w, oid, v);
    } else if (what < 70) {               // one record changed several times
        for (int n = 2 + (int)(rng() % 4); n-- > 0;) {
            switch (rng() % 4) {
              case 0: v.length = anyLength(rng); break;
              case 1: v.key = m.nextKey++; break;
              case 2: v.code = m.nextCode++; break;
              default: v.group = anyGroupOrNone(w, rng); break;
            }
            v.seed = m.nextSeed++;
            setItem(db, w, oid, v);
        }
    } else if (what < 82) {
        dropItem(db, w, oid);
    } else if (what < 87) {
        oid_t g = 0;
        storeGroup(db, w, m, g, Group{anyLength(rng), m.nextSeed++});
    } else if (what < 91) {
        oid_t g = anyOf(w.groups, rng);
        storeGroup(db, w, m, g, Group{anyLength(rng), m.nextSeed++});
    } else if (what < 94) {
        dropGroup(db, w, anyOf(w.groups, rng));
    } else if (what < 96) {               // enough records to grow the object index
        oid_t g = anyOf(w.groups, rng);
        for (int n = 300 + (int)(rng() % 600); n-- > 0;) addItem(db, w, m, 1 + (int4)(rng() % 40), g);
    } else if (what < 97) {               // a record that grows the file (or one that shrinks)
        auto huge = std::find_if(w.items.begin(), w.items.end(), [](auto& e) { return e.second.length > 100000; });
        if (huge != w.items.end()) {
            oid = huge->first;
            v = huge->second;
            v.length = anyLength(rng);
        } else {
            v.length = 300000 + (int4)(rng() % 900000);
        }
        v.seed = m.nextSeed++;
        setItem(db, w, oid, v);
    } else {                              // many removals
        for (size_t n = w.items.size() / 3; n-- > 0;) dropItem(db, w, anyOf(w.items, rng));
    }
}

// ---------------------------------------------------------------------------
// What a thread holding a lock reads
// ---------------------------------------------------------------------------

std::string describe(oid_t oid) { return "record " + std::to_string(oid); }

std::string itemDifference(const SpItem& got, const Item& v) {
    if (got.key != v.key) return "key " + std::to_string(got.key) + ", expected " + std::to_string(v.key);
    if (codeOf(v.code) != got.code) return std::string("code ") + got.code + ", expected " + codeOf(v.code);
    if (textOf(v.length, v.seed) != got.text) {
        return "text of " + std::to_string(std::string(got.text).size()) + " bytes, expected " + std::to_string(v.length);
    }
    if (got.group.getOid() != v.group) {
        return "group " + std::to_string(got.group.getOid()) + ", expected " + std::to_string(v.group);
    }
    return "";
}

std::string groupDifference(const SpGroup& got, const Group& v, const std::vector<oid_t>& members) {
    if (textOf(v.length, v.seed) != got.name) return "name differs";
    std::vector<oid_t> items;
    for (int i = 0; i < got.items.size(); i++) items.push_back(got.items[i].getOid());
    std::sort(items.begin(), items.end());
    if (items != members) {
        return "holds " + std::to_string(items.size()) + " items, expected " + std::to_string(members.size());
    }
    return "";
}

std::string scanDifference(const State& s, const std::map<oid_t, std::vector<oid_t>>& members) {
    {
        dbCursor<SpItem> all;
        nat4 n = all.select();
        if (n != s.items.size()) return "the scan finds " + std::to_string(n) + " items, expected " + std::to_string(s.items.size());
        std::set<oid_t> found;
        if (n > 0) {
            do {
                auto it = s.items.find(all.getOid());
                if (it == s.items.end()) return "the scan finds " + describe(all.getOid()) + ", which is no item";
                std::string d = itemDifference(*all.get(), it->second);
                if (!d.empty()) return "the scan reads item " + std::to_string(it->first) + " with " + d;
                found.insert(it->first);
            } while (all.fetchNext() != nullptr);
        }
        if (found.size() != s.items.size()) return "the scan finds an item twice";
    }
    dbCursor<SpGroup> all;
    nat4 n = all.select();
    if (n != s.groups.size()) return "the scan finds " + std::to_string(n) + " groups, expected " + std::to_string(s.groups.size());
    if (n > 0) {
        do {
            auto it = s.groups.find(all.getOid());
            if (it == s.groups.end()) return "the scan finds " + describe(all.getOid()) + ", which is no group";
            std::string d = groupDifference(*all.get(), it->second, members.at(it->first));
            if (!d.empty()) return "group " + std::to_string(it->first) + " " + d;
        } while (all.fetchNext() != nullptr);
    }
    return "";
}

std::string indexDifference(const State& s, std::mt19937& rng) {
    std::vector<std::pair<int4, oid_t>> byKey;
    std::set<int4> keys, codes;
    int4 maxKey = 0, maxCode = 0;
    for (auto& [oid, v] : s.items) {
        byKey.emplace_back(v.key, oid);
        keys.insert(v.key);
        codes.insert(v.code);
        maxKey = std::max(maxKey, v.key);
        maxCode = std::max(maxCode, v.code);
    }
    std::sort(byKey.begin(), byKey.end());
    {
        dbCursor<SpItem> ordered;
        ordered.select("key >= 0 order by key");
        std::vector<std::pair<int4, oid_t>> walked;
        if (ordered.selectionCount() > 0) {
            do walked.emplace_back(ordered->key, ordered.getOid());
            while (ordered.fetchNext() != nullptr);
        }
        if (walked != byKey) {
            return "the T-tree walk finds " + std::to_string(walked.size()) + " items, expected "
                   + std::to_string(byKey.size()) + " (or another order)";
        }
    }
    int4 key = 0;
    char code[32];
    dbQuery byKeyQuery, byCodeQuery;
    byKeyQuery.appendText("key =").appendInt(&key);
    byCodeQuery.appendText("code =").appendStringParameter(code);
    dbCursor<SpItem> c;
    for (int n = 0; n < 24 && !byKey.empty(); n++) {
        auto& [k, oid] = byKey[rng() % byKey.size()];
        key = k;
        if (c.select(byKeyQuery) != 1 || c.getOid() != oid) return "the T-tree does not find key " + std::to_string(k);
        const Item& v = s.items.at(oid);
        std::snprintf(code, sizeof code, "%s", codeOf(v.code).c_str());
        if (c.select(byCodeQuery) != 1 || c.getOid() != oid) return std::string("the hash index does not find ") + code;
    }
    for (int n = 0; n < 8; n++) {
        key = 1 + (int4)(rng() % (nat4)(maxKey + 1));
        if (!keys.count(key) && c.select(byKeyQuery) != 0) return "the T-tree finds key " + std::to_string(key) + " of no item";
        int4 absent = 1 + (int4)(rng() % (nat4)(maxCode + 1));
        std::snprintf(code, sizeof code, "%s", codeOf(absent).c_str());
        if (!codes.count(absent) && c.select(byCodeQuery) != 0) return std::string("the hash index finds ") + code + " of no item";
    }
    return "";
}

// Every oid that ever named a record: fetched with its own table's descriptor, refused
// with the other one's (and with both once nothing is there).
std::string fetchDifference(dbDatabase& db, const State& s, const Model& m) {
    for (oid_t oid : m.seen) {
        auto item = s.items.find(oid);
        auto group = s.groups.find(oid);
        SpItem i{};
        SpGroup g{};
        bool gotItem = db.fetchRecord(itemTable(), oid, &i);
        bool gotGroup = db.fetchRecord(groupTable(), oid, &g);
        if (gotItem != (item != s.items.end()) || gotGroup != (group != s.groups.end())) {
            return "fetching " + describe(oid) + " as an item " + (gotItem ? "works" : "is refused") + ", as a group "
                   + (gotGroup ? "works" : "is refused");
        }
        if (gotItem) {
            std::string d = itemDifference(i, item->second);
            if (!d.empty()) return "the fetch of item " + std::to_string(oid) + " reads " + d;
        }
    }
    return "";
}

// changedRecordsSince may say that it cannot tell; when it tells, nothing that changed is
// missing.
std::string changeDifference(dbDatabase& db, const State& s, const Model& m) {
    if (!m.hasPosition) return "";
    std::vector<oid_t> reported;
    if (!db.changedRecordsSince(m.position, reported)) return "";
    std::set<oid_t> told(reported.begin(), reported.end());
    for (oid_t oid : changedBetween(m.atPosition, s)) {
        if (!told.count(oid)) {
            return "changedRecordsSince misses " + describe(oid) + " (of " + std::to_string(told.size()) + " told)";
        }
    }
    return "";
}

// The first difference between what the calling thread's lock shows and the state; ""
// when none.
std::string differences(dbDatabase& db, const State& s, const Model& m, std::mt19937& rng) {
    std::map<oid_t, std::vector<oid_t>> members = s.members();
    std::string d = scanDifference(s, members);
    if (d.empty()) d = indexDifference(s, rng);
    if (d.empty()) d = fetchDifference(db, s, m);
    if (d.empty()) d = changeDifference(db, s, m);
    return d;
}

// The state that the calling thread's lock shows, read back from the records (texts
// start with their seed, or as much of it as they hold; codes hold their number).
State stateOf() {
    State s;
    {
        dbCursor<SpItem> all;
        if (all.select() > 0) {
            do {
                s.items[all.getOid()] = Item{all->key, std::atoi(all->code + 1), (int4)std::strlen(all->text),
                                             (nat4)std::strtoul(all->text, nullptr, 10), all->group.getOid()};
            } while (all.fetchNext() != nullptr);
        }
    }
    dbCursor<SpGroup> all;
    if (all.select() > 0) {
        do s.groups[all.getOid()] = Group{(int4)std::strlen(all->name), (nat4)std::strtoul(all->name, nullptr, 10)};
        while (all.fetchNext() != nullptr);
    }
    return s;
}

// A digest of a state, for one that another process holds. Of the texts themselves: a
// state read back knows the seed of a text shorter than its seed's digits only in part.
nat4 digestOf(const State& s) {
    nat4 h = 2166136261u;
    auto mix = [&](nat4 v) { h = (h ^ v) * 16777619u; };
    auto mixText = [&](int4 length, nat4 seed) {
        for (char c : textOf(length, seed)) mix((nat4)(unsigned char)c);
    };
    for (auto& [oid, v] : s.items) {
        for (nat4 x : {oid, (nat4)v.key, (nat4)v.code, v.group}) mix(x);
        mixText(v.length, v.seed);
    }
    mix(0);
    for (auto& [oid, v] : s.groups) {
        mix(oid);
        mixText(v.length, v.seed);
    }
    return h;
}

// ---------------------------------------------------------------------------
// Opening and checking the file
// ---------------------------------------------------------------------------

// A small object index and a small file, so that transactions grow both (and add bitmap
// pages) early.
std::unique_ptr<dbDatabase> openDb(const std::string& path, bool savepoints = true) {
    std::unique_ptr<dbDatabase> db(new dbDatabase(dbDatabase::dbAllAccess, 512 * 1024, 512 * 1024, 0));
    // A forked child finds the tables bound to its parent's database object.
    for (dbTableDescriptor* t : {itemTable(), groupTable()}) {
        t->db = nullptr;
        t->tableId = 0;
    }
    if (!db->open("savepoints", path.c_str(), 20)) return nullptr;
    db->setSavepoints(savepoints);
    return db;
}

// What the check finds in the file once everybody has closed it: it must be closed
// clean, hold no problem and mark nothing that nothing uses.
std::vector<std::string> closedFileProblems(const std::string& path) {
    std::vector<byte> f = readFile(path);
    dbCheckCounts counts;
    std::vector<std::string> problems = dbCheckImageAndIndexes(f.data(), f.size(), &counts);
    if (f.size() >= sizeof(dbHeader) && ((const dbHeader*)f.data())->dirty != 0) {
        problems.push_back("the file was not closed clean");
    }
    if (counts.unreleasedBytes != 0) {
        problems.push_back(std::to_string(counts.unreleasedBytes) + " bytes are marked that nothing uses");
    }
    return problems;
}

std::vector<std::string> openFileProblems(dbDatabase& db) {
    std::vector<std::string> problems;
    if (!dbCheckOpenDatabase(db, problems)) problems.push_back("the check could not take its lock");
    return problems;
}

// What a reader of the calling thread sees, against the state; its shared lock is given
// up by a precommit, which leaves pending work pending.
std::string readerSees(dbDatabase& db, const State& s, Model& m, std::mt19937& rng) {
    db.startTransaction(dbDatabase::dbSharedLock);
    std::string d;
    {
        std::lock_guard<std::mutex> guard(m.mutex);
        d = differences(db, s, m, rng);
    }
    db.precommit();
    return d;
}

// ---------------------------------------------------------------------------
// The randomized run
// ---------------------------------------------------------------------------

// The first failure of a thread; the others stop at their next transaction.
struct Failure {
    std::mutex mutex;
    std::string message;
    std::atomic<bool> raised{false};
    void raise(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex);
        if (message.empty()) message = what;
        raised = true;
    }
};

// A transaction of a thread: the exclusive lock, up to 12 changes with the writer's view
// checked now and then, and an end: a precommit, a rollback, now and then a commit (then
// true).
bool transaction(dbDatabase& db, Model& m, Failure& failure, std::mt19937& rng) {
    // A lone thread takes the exclusive lock now and then by upgrading a shared one (of
    // several threads, the second to upgrade would be refused).
    bool upgrade = m.oneThread && rng() % 4 == 0;
    db.startTransaction(upgrade ? dbDatabase::dbSharedLock : dbDatabase::dbExclusiveLock);
    std::lock_guard<std::mutex> guard(m.mutex);
    if (failure.raised) {
        db.rollback();
        return false;
    }
    if (upgrade) {
        std::string d = differences(db, m.pending, m, rng);
        require(d.empty(), "a reader about to write sees: " + d);
        db.startTransaction(dbDatabase::dbExclusiveLock);
    }
    if (!m.hasPosition || rng() % 6 == 0) {
        m.position = db.changePosition();
        // The position names the state this lock shows, pending work included.
        m.atPosition = m.pending;
        m.hasPosition = true;
    }
    State w = m.pending;
    for (int n = (int)(rng() % 13); n-- > 0;) {
        change(db, w, m, rng);
        if (rng() % 6 == 0) {
            std::string d = differences(db, w, m, rng);
            require(d.empty(), "the writer sees: " + d);
        }
    }
    int end = (int)(rng() % 100);
    if (end < 12) {
        db.commit();
        m.committed = m.pending = w;
        return true;
    }
    if (end < 55) {
        db.precommit();
        m.pending = w;
    } else {
        db.rollback();
        // Without savepoints the rollback takes back every pending change.
        if (!m.savepoints) m.pending = m.committed;
    }
    return false;
}

// A thread's transactions, each followed by what a reader sees; `endAtCommit`: the
// thread stops after its first commit, so that the checks after a commit follow it.
void worker(dbDatabase& db, Model& m, Failure& failure, unsigned seed, int transactions, bool endAtCommit) {
    std::mt19937 rng(seed);
    try {
        for (int t = 0; t < transactions && !failure.raised; t++) {
            bool committed = transaction(db, m, failure, rng);
            // What is pending once this thread holds a shared lock (other threads may
            // have ended transactions in between). The readers take turns: a shared lock
            // taken beside another of this process rewrites the index view that the other
            // reads through (DatabaseOpen.DISABLED_TwoReadersOfOneProcess...).
            std::unique_lock<std::mutex> turn(m.readers);
            db.startTransaction(dbDatabase::dbSharedLock);
            std::string d;
            {
                std::lock_guard<std::mutex> guard(m.mutex);
                d = differences(db, m.pending, m, rng);
            }
            // A rollback without the exclusive lock only gives up the lock held.
            if (m.savepoints && rng() % 2 == 0) db.rollback();
            else db.precommit();
            turn.unlock();
            require(d.empty(), "a reader sees: " + d);
            if (m.savepoints && rng() % 8 == 0) db.rollback();
            if (committed && endAtCommit) break;
        }
    } catch (const std::exception& e) {
        failure.raise(e.what());
        try {
            db.rollback();
        } catch (const std::exception&) {
        }
    }
    db.detach(dbDatabase::DESTROY_CONTEXT);
}

// The commit that ends a round, by a thread that took part in none of its transactions
// (nothing is left to commit when the round ended with a commit); then the checks: the
// file open, and by turns the file closed and reopened, or a second opener that reads
// the commit and checks the file too.
// Another process opens the file and reads the state (and, with nothing pending, checks
// the file); its exit status.
int secondOpenerSees(const std::string& path, const State& s, Model& m, bool check) {
    return runChild([&] {
        std::unique_ptr<dbDatabase> other = openDb(path);
        if (!other) return 3;
        std::mt19937 r(1);
        std::string d = readerSees(*other, s, m, r);
        if (!d.empty()) {
            std::fprintf(stderr, "the second opener sees: %s\n", d.c_str());
            return 4;
        }
        std::vector<std::string> problems = check ? openFileProblems(*other) : std::vector<std::string>{};
        if (!problems.empty()) {
            std::fprintf(stderr, "the second opener's check: %s\n", problems.front().c_str());
            return 5;
        }
        other->close();
        return 0;
    });
}

void endRound(std::unique_ptr<dbDatabase>& db, const std::string& path, Model& m, int round, std::mt19937& rng) {
    if (round % 3 == 1) {
        // What the savepoints took back never reached the file.
        EXPECT_EQ(secondOpenerSees(path, m.pending, m, false), 0);
    }
    db->commit();
    m.committed = m.pending;
    ASSERT_EQ(openFileProblems(*db), std::vector<std::string>{});
    if (round % 3 == 0) {
        db->close();
        ASSERT_EQ(closedFileProblems(path), std::vector<std::string>{});
        db = openDb(path, m.savepoints);
        ASSERT_TRUE(db);
    } else if (round % 3 == 1) {
        EXPECT_EQ(secondOpenerSees(path, m.committed, m, true), 0);
    }
    EXPECT_EQ(readerSees(*db, m.committed, m, rng), "");
}

// Rounds of transactions, each ended by a commit and the checks after it. One thread
// ends a round with its first commit; several threads commit now and then inside one.
struct RunShape {
    int threads;
    int rounds;
    int transactionsPerThread;
    bool savepoints;
};

void runModel(unsigned seed, const RunShape& shape) {
    dbRegisteredTable<SpGroup> groups;
    dbRegisteredTable<SpItem> items;
    TempDir dir;
    std::string path = dir.file("savepoints.tiv");
    std::unique_ptr<dbDatabase> db = openDb(path, shape.savepoints);
    ASSERT_TRUE(db);
    Model m;
    m.savepoints = shape.savepoints;
    m.oneThread = shape.threads == 1;
    std::mt19937 rng(seed);
    for (int round = 0; round < shape.rounds; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Failure failure;
        std::vector<std::thread> threads;
        for (int t = 0; t < shape.threads; t++) {
            unsigned s = seed * 7919u + (unsigned)(round * shape.threads + t);
            threads.emplace_back([&, s] { worker(*db, m, failure, s, shape.transactionsPerThread, shape.threads == 1); });
        }
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(failure.message, "");
        endRound(db, path, m, round, rng);
        if (testing::Test::HasFatalFailure()) return;
    }
    db->close();
    EXPECT_EQ(closedFileProblems(path), std::vector<std::string>{});
}

// KESTO_SAVEPOINT_SEED runs that seed alone; KESTO_SAVEPOINT_SEEDS runs that many.
void runSeeds(const RunShape& shape, unsigned defaultSeeds) {
    std::vector<unsigned> seeds;
    if (const char* one = std::getenv("KESTO_SAVEPOINT_SEED")) {
        seeds.push_back((unsigned)std::strtoul(one, nullptr, 10));
    } else {
        const char* many = std::getenv("KESTO_SAVEPOINT_SEEDS");
        unsigned n = many != nullptr ? (unsigned)std::strtoul(many, nullptr, 10) : defaultSeeds;
        for (unsigned s = 1; s <= n; s++) seeds.push_back(s);
    }
    for (unsigned seed : seeds) {
        SCOPED_TRACE(testing::Message() << "KESTO_SAVEPOINT_SEED=" << seed);
        runModel(seed, shape);
        if (testing::Test::HasFailure()) return;
    }
}

TEST(SavepointModel, OneThreadsTransactionsMatchTheModel) {
    runSeeds({1, 14, 30, true}, 4);
}

// The threads' transactions interleave as the lock falls to them; with more than one
// thread a seed names the changes, not their order.
TEST(SavepointModel, SeveralThreadsTransactionsMatchTheModel) {
    runSeeds({3, 4, 12, true}, 2);
}

TEST(SavepointModel, WithoutSavepointsARollbackTakesBackAllPendingWork) {
    runSeeds({2, 3, 12, false}, 2);
}

// ---------------------------------------------------------------------------
// Edges
// ---------------------------------------------------------------------------

class Savepoints : public ::testing::Test {
  protected:
    dbRegisteredTable<SpGroup> groups;
    dbRegisteredTable<SpItem> items;
    TempDir dir;
    std::string path = dir.file("edges.tiv");
    std::unique_ptr<dbDatabase> db;
    Model m;
    std::mt19937 rng{17};

    void SetUp() override {
        db = openDb(path);
        ASSERT_TRUE(db);
        // A committed base: items in two groups and some without one.
        db->startTransaction(dbDatabase::dbExclusiveLock);
        State w;
        oid_t a = 0, b = 0;
        storeGroup(*db, w, m, a, Group{10, m.nextSeed++});
        storeGroup(*db, w, m, b, Group{5000, m.nextSeed++});
        for (int i = 0; i < 60; i++) addItem(*db, w, m, anyLength(rng), i % 3 == 0 ? 0 : i % 3 == 1 ? a : b);
        db->commit();
        m.committed = m.pending = w;
        m.position = db->changePosition();
        m.atPosition = w;
        m.hasPosition = true;
    }

    // Changes under the exclusive lock of the calling thread, starting from the pending
    // work; the state they make.
    State changed(int count) {
        db->startTransaction(dbDatabase::dbExclusiveLock);
        State w = m.pending;
        for (int n = 0; n < count; n++) change(*db, w, m, rng);
        return w;
    }
    void precommitted(int count) {
        State w = changed(count);
        db->precommit();
        m.pending = w;
    }
    // On another thread, which ends with its context.
    void onThread(const std::function<void()>& fn) {
        std::string failure;
        std::thread t([&] {
            try {
                fn();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            db->detach(dbDatabase::DESTROY_CONTEXT);
        });
        t.join();
        ASSERT_EQ(failure, "");
    }
    std::string sees(const State& s) { return readerSees(*db, s, m, rng); }
    // Commits the pending work from a thread holding no lock, and checks the file
    // closed and reopened.
    void commitAndReopen() {
        db->commit();
        m.committed = m.pending;
        EXPECT_EQ(openFileProblems(*db), std::vector<std::string>{});
        db->close();
        EXPECT_EQ(closedFileProblems(path), std::vector<std::string>{});
        db = openDb(path);
        ASSERT_TRUE(db);
        EXPECT_EQ(sees(m.committed), "");
    }
};

TEST_F(Savepoints, RollingBackASavepointThatGrewTheFileAndTheIndexKeepsThePendingWork) {
    precommitted(30);
    State w = changed(10);
    size_t fileSize = (size_t)(nat4)db->header->size;
    size_t indexSize = db->currIndexSize;
    oid_t g = anyOf(w.groups, rng);
    for (int i = 0; i < 3000; i++) addItem(*db, w, m, 1 + i % 50, i % 2 == 0 ? g : 0);
    for (int i = 0; i < 3; i++) addItem(*db, w, m, 1500000, 0);
    for (int i = 0; i < 10; i++) change(*db, w, m, rng);
    EXPECT_GE((size_t)(nat4)db->header->size, fileSize + 4 * dbBitmapSegmentSize);
    EXPECT_GT(db->currIndexSize, indexSize);
    EXPECT_EQ(differences(*db, w, m, rng), "");
    db->rollback();
    EXPECT_EQ(sees(m.pending), "");
    // The space the savepoint took is free again: a transaction after it commits, and the
    // closed file marks nothing that nothing uses.
    precommitted(5);
    commitAndReopen();
}

TEST_F(Savepoints, ARollbackRightAfterOtherThreadsPrecommitsUndoesOnlyItsOwnChanges) {
    oid_t x = anyOf(m.pending.items, rng);
    for (int t = 0; t < 2; t++) {
        onThread([&] {
            db->startTransaction(dbDatabase::dbExclusiveLock);
            State w = m.pending;
            Item v = w.items.at(x);
            v.seed = m.nextSeed++;
            v.length = 100 + 5000 * t;
            setItem(*db, w, x, v);
            for (int n = 0; n < 10; n++) addItem(*db, w, m, anyLength(rng), 0);
            for (int n = 0; n < 8; n++) change(*db, w, m, rng);
            db->precommit();
            m.pending = w;
        });
    }
    // The records both threads changed, and some that they inserted, changed again and
    // removed, then all of it taken back.
    State w = changed(0);
    Item v = w.items.at(x);
    v.key = m.nextKey++;
    setItem(*db, w, x, v);
    oid_t newest = w.items.rbegin()->first;
    dropItem(*db, w, newest);
    for (int n = 0; n < 20; n++) change(*db, w, m, rng);
    db->rollback();
    EXPECT_EQ(sees(m.pending), "");
    onThread([&] { db->commit(); });
    m.committed = m.pending;
    EXPECT_EQ(sees(m.committed), "");
    commitAndReopen();
}

TEST_F(Savepoints, ARollbackWithoutTheExclusiveLockLeavesThePendingWork) {
    precommitted(20);
    onThread([&] { db->rollback(); });
    EXPECT_EQ(sees(m.pending), "");
    onThread([&] {
        db->startTransaction(dbDatabase::dbSharedLock);
        db->rollback();
        require(!db->getThreadContext()->holdsLock(), "the rollback kept the shared lock");
    });
    EXPECT_EQ(sees(m.pending), "");
    commitAndReopen();
}

// A commit whose flush fails took all pending work in: the rollback after it takes back
// all of it, and the database takes no change until it is opened again. The committing
// thread held the lock with changes of its own, or no lock at all. Once reopened it holds
// the last commit, or the failed one when only the switch's sync failed (the switch was
// written: a new opener may find it).
TEST_F(Savepoints, AFailedCommitsRollbackTakesBackAllPendingWork) {
    for (int failingFlush : {0, 1})
    for (bool ownChanges : {true, false}) {
        SCOPED_TRACE(testing::Message() << "flush " << failingFlush << " fails, "
                                        << (ownChanges ? "changes of its own" : "no lock before"));
        precommitted(15);
        State attempted = ownChanges ? changed(10) : m.pending;
        {
            FaultEnv env;
            env.failFlushAfter = failingFlush;
            EnvScope scope(&env);
            EXPECT_THROW(db->commit(), dbException);
        }
        EXPECT_TRUE(db->getThreadContext()->state.holdsExclusive());
        db->rollback();
        m.pending = m.committed;
        EXPECT_EQ(sees(m.committed), "");
        EXPECT_NE(db->changesStopped(), 0);
        db->close();
        db = openDb(path);
        ASSERT_TRUE(db);
        if (failingFlush == 1) m.committed = m.pending = attempted;
        EXPECT_EQ(sees(m.committed), "");
        precommitted(5);
        commitAndReopen();
    }
}

// The smallest form of the above: one precommitted record, and a commit that takes the
// lock itself.
TEST_F(Savepoints, AFailedCommitOfAThreadThatHeldNoLockIsRolledBackWhole) {
    db->startTransaction(dbDatabase::dbExclusiveLock);
    State w = m.pending;
    addItem(*db, w, m, 10, 0);
    db->precommit();
    {
        FaultEnv env;
        env.failFlushAfter = 0;
        EnvScope scope(&env);
        EXPECT_THROW(db->commit(), dbException);
    }
    db->rollback();
    EXPECT_EQ(sees(m.committed), "");
}

// Threads that hold no lock end their part beside a writer that keeps savepoints: a
// rollback leaves the pending work, a commit makes it durable, and neither reads the
// writer's savepoint while the writer changes it (a ThreadSanitizer build tells).
TEST_F(Savepoints, ThreadsWithoutALockEndBesideAWriterThatKeepsSavepoints) {
    for (bool commits : {false, true}) {
        SCOPED_TRACE(commits ? "commits" : "rollbacks");
        precommitted(3);
        std::atomic<bool> writing{true};
        std::thread other([&] {
            db->attach();
            while (writing) {
                if (commits) db->commit();
                else db->rollback();
            }
            db->detach(dbDatabase::DESTROY_CONTEXT);
        });
        for (int i = 0; i < 100; i++) precommitted(1);
        writing = false;
        other.join();
        EXPECT_EQ(sees(m.pending), "");
        commitAndReopen();
    }
}

// Forty random changes, committed: the state both process cases start from.
State commitBase(dbDatabase& db, Model& m, std::mt19937& rng) {
    db.startTransaction(dbDatabase::dbExclusiveLock);
    State w;
    for (int n = 0; n < 40; n++) change(db, w, m, rng);
    db.commit();
    m.committed = m.pending = w;
    return w;
}

// A state that another process made: its records are known to the fetch checks.
void noteSeen(Model& m, const State& s) {
    for (auto& [oid, item] : s.items) m.seen.insert(oid);
    for (auto& [oid, group] : s.groups) m.seen.insert(oid);
}

// A writer precommits, rolls a savepoint back and precommits again, and is killed before
// anybody commits: idle, or inside a further savepoint (holding the exclusive lock). The
// opener that stayed open finds the precommitted work pending as the writer left it
// (without what the savepoint took back), or, when the writer died holding the lock,
// the last commit; reopened, the file holds exactly the last commit, takes a commit
// after it and checks clean.
TEST(SavepointProcess, AWriterKilledBeforeItsCommitLeavesTheLastCommit) {
    dbRegisteredTable<SpGroup> groups;
    dbRegisteredTable<SpItem> items;
    for (bool insideSavepoint : {false, true}) {
        SCOPED_TRACE(insideSavepoint ? "killed inside a savepoint" : "killed after its precommit");
        TempDir dir;
        std::string path = dir.file("killed.tiv");
        std::unique_ptr<dbDatabase> db = openDb(path);
        ASSERT_TRUE(db);
        Model m;
        std::mt19937 rng(5);
        State w = commitBase(*db, m, rng);

        Channel ready;
        int writer = startChild([&] {
            std::unique_ptr<dbDatabase> other = openDb(path);
            if (!other) return 3;
            State mine = m.committed;
            try {
                for (int round = 0; round < 3; round++) {
                    other->startTransaction(dbDatabase::dbExclusiveLock);
                    State before = mine;
                    for (int n = 0; n < 15; n++) change(*other, mine, m, rng);
                    if (round == 1) {
                        for (int n = 0; n < 2000; n++) addItem(*other, mine, m, 20, 0);
                        addItem(*other, mine, m, 1500000, 0);
                        other->rollback();
                        mine = before;
                    } else {
                        other->precommit();
                    }
                }
                if (insideSavepoint) {
                    other->startTransaction(dbDatabase::dbExclusiveLock);
                    for (int n = 0; n < 15; n++) change(*other, mine, m, rng);
                    for (int n = 0; n < 1000; n++) addItem(*other, mine, m, 20, 0);
                    mine = m.committed;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "the writer: %s\n", e.what());
                return 5;
            }
            ready.send((int)digestOf(mine));
            pause();
            return 4;
        });
        ready.closeWrite();
        int digest = 0;
        bool precommitted = ready.receive(&digest, 30000);
        kill(writer, SIGKILL);
        EXPECT_EQ(waitChild(writer), 128 + SIGKILL);
        ASSERT_TRUE(precommitted);

        db->startTransaction(dbDatabase::dbSharedLock);
        State left = stateOf();
        EXPECT_EQ((int)digestOf(left), digest);
        noteSeen(m, left);
        EXPECT_EQ(differences(*db, left, m, rng), "");
        db->precommit();
        db->close();
        db = openDb(path);
        ASSERT_TRUE(db);
        EXPECT_EQ(readerSees(*db, m.committed, m, rng), "");
        db->startTransaction(dbDatabase::dbExclusiveLock);
        w = m.committed;
        for (int n = 0; n < 10; n++) change(*db, w, m, rng);
        db->commit();
        m.committed = w;
        EXPECT_EQ(readerSees(*db, m.committed, m, rng), "");
        db->close();
        EXPECT_EQ(closedFileProblems(path), std::vector<std::string>{});
        db = openDb(path);
        ASSERT_TRUE(db);
        EXPECT_EQ(readerSees(*db, m.committed, m, rng), "");
        db->close();
    }
}

// Work that another opener precommitted lies below this process's savepoint along with
// this process's own (precommitted before or after the other's): the rollback keeps
// both, and the commit makes both durable.
TEST(SavepointProcess, ARollbackKeepsWhatAnotherOpenerPrecommittedBeforeTheSavepoint) {
    dbRegisteredTable<SpGroup> groups;
    dbRegisteredTable<SpItem> items;
    for (bool mineFirst : {false, true}) {
        SCOPED_TRACE(mineFirst ? "this process precommits first" : "the other opener precommits first");
        TempDir dir;
        std::string path = dir.file("two.tiv");
        std::unique_ptr<dbDatabase> db = openDb(path);
        ASSERT_TRUE(db);
        Model m;
        std::mt19937 rng(11);
        State w = commitBase(*db, m, rng);

        Channel toOther, fromOther;
        int other = startChild([&] {
            std::unique_ptr<dbDatabase> odb = openDb(path);
            if (!odb) return 3;
            int go = 0;
            if (!toOther.receive(&go, 30000)) return 2;
            odb->startTransaction(dbDatabase::dbExclusiveLock);
            State theirs = stateOf();
            // Keys and codes of their own.
            m.nextKey += 1000000;
            m.nextCode += 1000000;
            m.nextSeed += 1000000;
            for (int n = 0; n < 30; n++) change(*odb, theirs, m, rng);
            odb->precommit();
            fromOther.send(1);
            if (!toOther.receive(&go, 30000)) return 2;
            odb->close();
            return 0;
        });
        fromOther.closeWrite();
        auto precommitMine = [&] {
            db->startTransaction(dbDatabase::dbExclusiveLock);
            w = m.pending;
            for (int n = 0; n < 20; n++) change(*db, w, m, rng);
            db->precommit();
            m.pending = w;
        };
        if (mineFirst) precommitMine();
        toOther.send(1);
        int v = 0;
        bool ready = fromOther.receive(&v, 30000);
        EXPECT_TRUE(ready);
        if (ready) {
            db->startTransaction(dbDatabase::dbSharedLock);
            m.pending = stateOf();
            db->precommit();
            noteSeen(m, m.pending);
            if (!mineFirst) precommitMine();
            db->startTransaction(dbDatabase::dbExclusiveLock);
            w = m.pending;
            for (int n = 0; n < 30; n++) change(*db, w, m, rng);
            for (int n = 0; n < 1500; n++) addItem(*db, w, m, 30, 0);
            db->rollback();
            EXPECT_EQ(readerSees(*db, m.pending, m, rng), "");
            db->commit();
            m.committed = m.pending;
        }
        toOther.send(2);
        EXPECT_EQ(waitChild(other), 0);
        EXPECT_EQ(readerSees(*db, m.committed, m, rng), "");
        db->close();
        EXPECT_EQ(closedFileProblems(path), std::vector<std::string>{});
    }
}

}  // namespace
