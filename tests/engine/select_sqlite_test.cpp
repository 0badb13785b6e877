// Differential test of selection: generated tables and generated conditions and
// orderings, run through the engine with indexes (a hashed string, a T-tree date),
// through the engine without any index, and through SQLite on the same rows. The
// selected records must be the same and come in the same key order.
//
// SQLite runs with case-sensitive LIKE and compares text as bytes, as the engine
// does. Generated text is ASCII only (SQLite's '_' matches one UTF-8 character).
#include "support/data_support.h"

#include "engine/cursor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <charconv>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Indexed variant: code has a hash index and when a T-tree; the other fields can only be matched
// by scanning.
struct Diff {
    int4 id;
    const char* code;
    dbDateTime when;
    int4 qty;
    real8 price;
    const char* name;
    bool flag;
    int1 tiny;
    TYPE_DESCRIPTOR(Diff, FIELD(id), KEY(code, HASHED), KEY(when, INDEXED), FIELD(qty), FIELD(price),
                    FIELD(name), FIELD(flag), FIELD(tiny));
};

// The same rows without any index.
struct DiffPlain {
    // Same fields and values as Diff, so a query run on both must select the same ids.
    int4 id;
    const char* code;
    dbDateTime when;
    int4 qty;
    real8 price;
    const char* name;
    bool flag;
    int1 tiny;
    TYPE_DESCRIPTOR(DiffPlain, FIELD(id), FIELD(code), FIELD(when), FIELD(qty), FIELD(price),
                    FIELD(name), FIELD(flag), FIELD(tiny));
};

}  // namespace

REGISTER_OWNED(Diff)
REGISTER_OWNED(DiffPlain)

namespace {

// One generated record as plain values, inserted into both engine tables and into SQLite. Its id
// equals its position in the rows vector, and the order check looks rows up by id.
struct Row {
    int4 id;
    std::string code;
    int4 stamp;
    int4 qty;
    double price;
    std::string name;
    bool flag;
    int tiny;
};

// Fixed notation with two decimals: -12.25 gives "-12.25". Generated prices are multiples of 0.25,
// so the text is exact.
std::string realText(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

// Doubles each single quote, as in SQL: it's becomes 'it''s'. The same literal is given to the
// engine and to SQLite.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c;
        if (c == '\'') q += '\'';
    }
    return q + "'";
}

class Generator {
  public:
    explicit Generator(unsigned seed) : rng(seed) {}

    int pick(int n) { return (int)(rng() % (unsigned)n); }
    bool chance(int percent) { return pick(100) < percent; }

    // Includes the empty string and lower-case letters, so byte order and empty keys are
    // exercised.
    std::string code() {
        static const char* codes[] = {"", "A", "B", "C", "AA", "AB", "BA", "CC", "ABC", "b", "a"};
        return codes[pick(11)];
    }
    // Up to six characters, 85% of them from "abcXY" and the rest from the whole set, so LIKE
    // patterns also meet literal %, _ and space.
    std::string name() {
        static const char letters[] = "abcXY%_ ";
        std::string s;
        int n = pick(7);
        for (int i = 0; i < n; i++) s += letters[pick(chance(85) ? 5 : 8)];
        return s;
    }
    // 3% are -1; the rest are 1600000000 plus a whole number of hours from 0 to 399.
    int4 stamp() { return chance(3) ? -1 : 1600000000 + pick(400) * 3600; }
    // 3% are zero, half of them negative zero; the rest run from -100.0 to 99.75 in steps of 0.25.
    double price() {
        if (chance(3)) return chance(50) ? 0.0 : -0.0;
        return (pick(800) - 400) / 4.0;
    }

    // qty runs from -50 to 50, tiny from -128 to 127 to fit int1, and flag is true 40% of the
    // time.
    Row row(int4 id) {
        return Row{id, code(), stamp(), pick(101) - 50, price(), name(), chance(40), pick(256) - 128};
    }

    // A condition, written once for the engine and once for SQLite.
    struct Condition {
        std::string engine;
        std::string sql;
    };

    // Each case writes the same text for both sides, except the date cases, where the engine names
    // when.stamp and SQLite the stamp column.
    Condition atom() {
        static const char* relations[] = {"=", "<>", "<", "<=", ">", ">="};
        std::string rel = relations[pick(6)];
        switch (pick(16)) {
          case 0: {
            // 15% compare with Z, which no generated code equals.
            std::string v = quoted(chance(85) ? code() : "Z");
            return same("code " + rel + " " + v);
          }
          case 1: {
            std::string v = quoted(code());
            return same("code = " + v);
          }
          case 2: {
            std::string a = quoted(code()), b = quoted(code());
            return same("code between " + a + " and " + b);
          }
          case 3: {
            static const char* patterns[] = {"A%", "_", "%B", "A_", "%", "", "AB", "%A%"};
            return same(std::string("code like '") + patterns[pick(8)] + "'");
          }
          case 4:
          case 5: {
            std::string v = std::to_string(stamp());
            return {"when.stamp " + rel + " " + v, "stamp " + rel + " " + v};
          }
          case 6: {
            int4 a = stamp(), b = chance(80) ? a + pick(50) * 3600 : stamp();
            return {"when.stamp between " + std::to_string(a) + " and " + std::to_string(b),
                    "stamp between " + std::to_string(a) + " and " + std::to_string(b)};
          }
          case 7: {
            // Literals outside the int4 or int1 range of the compared column; both sides must
            // still agree on the comparison.
            static const char* wide[] = {"4294967297", "-4294967297", "2147483648", "300", "-129"};
            std::string v = chance(30) ? wide[pick(5)] : std::to_string(pick(101) - 50);
            return same((chance(50) ? "qty " : "tiny ") + rel + " " + v);
          }
          case 8:
            return same("qty between " + std::to_string(pick(60) - 30) + " and " + std::to_string(pick(60) - 10));
          case 9:
            return same("qty in (" + std::to_string(pick(20)) + ", " + std::to_string(pick(20) - 20) + ", 7)");
          case 10:
            return same(chance(50) ? "qty + 3 > " + std::to_string(pick(40)) : "qty * 2 = " + std::to_string(2 * pick(20)));
          case 11:
            return same("price " + rel + " " + realText((pick(400) - 200) / 4.0));
          case 12: {
            static const char* patterns[] = {"a%", "%b%", "a_c", "_", "%", "", "ab", "%Y", "X%Y%", "%_%", "b_"};
            return same(std::string("name like '") + patterns[pick(11)] + "'");
          }
          case 13:
            // The escaped percent is literal, so this matches names beginning with "a%".
            if (chance(50)) return same("name like 'a\\%%' escape '\\'");
            return same("name " + rel + " " + quoted(name()));
          case 14:
            return chance(50) ? same("flag = true") : same("flag = false");
          default:
            return same("length(name) " + rel + " " + std::to_string(pick(5)));
        }
    }

    // At depth zero, and 35% of the time above it, an atom is returned. "and" and "or" join the
    // two sides without parentheses, so both sides must apply the same precedence.
    Condition condition(int depth) {
        if (depth == 0 || chance(35)) return atom();
        switch (pick(4)) {
          case 0: {
            Condition a = condition(depth - 1), b = condition(depth - 1);
            return {a.engine + " and " + b.engine, a.sql + " and " + b.sql};
          }
          case 1: {
            Condition a = condition(depth - 1), b = condition(depth - 1);
            return {a.engine + " or " + b.engine, a.sql + " or " + b.sql};
          }
          case 2: {
            Condition a = condition(depth - 1);
            return {"not (" + a.engine + ")", "not (" + a.sql + ")"};
          }
          default: {
            Condition a = condition(depth - 1);
            return {"(" + a.engine + ")", "(" + a.sql + ")"};
          }
        }
    }

    struct Key {
        std::string engine;
        std::string sql;
        int column;      // index into the key tuple of a row
        bool descending;
    };
    // 30% of orderings have no key, 49% one key and 21% two. Each key is the date column 40% of
    // the time, otherwise any of the eight columns.
    std::vector<Key> ordering() {
        static const char* engineNames[] = {"id", "code", "when.stamp", "qty", "price", "name", "flag", "tiny"};
        static const char* sqlNames[] = {"id", "code", "stamp", "qty", "price", "name", "flag", "tiny"};
        std::vector<Key> keys;
        int n = pick(10) < 3 ? 0 : (pick(10) < 7 ? 1 : 2);
        for (int i = 0; i < n; i++) {
            int c = chance(40) ? 2 : pick(8);
            keys.push_back({engineNames[c], sqlNames[c], c, chance(50)});
        }
        return keys;
    }

  private:
    static Condition same(const std::string& text) { return {text, text}; }
    std::mt19937 rng;
};

// The value of one ORDER BY column of a row, comparable as the engine compares it.
struct KeyValue {
    // kind decides which member is compared: i for integer columns, r for price, s for text.
    int kind;        // 0 integer, 1 real, 2 text
    long long i;
    double r;
    std::string s;
    // r is compared only for reals, with double ==, so 0.0 and -0.0 count as the same key value.
    bool operator==(const KeyValue& o) const {
        return kind == o.kind && i == o.i && (kind != 1 || r == o.r) && s == o.s;
    }
};

// Column numbers follow the name arrays in ordering(): 0 id through 7 tiny, with the date as its
// stamp and flag as 0 or 1.
KeyValue keyOf(const Row& row, int column) {
    switch (column) {
      case 0: return {0, row.id, 0, {}};
      case 1: return {2, 0, 0, row.code};
      case 2: return {0, row.stamp, 0, {}};
      case 3: return {0, row.qty, 0, {}};
      case 4: return {1, 0, row.price, {}};
      case 5: return {2, 0, 0, row.name};
      case 6: return {0, row.flag, 0, {}};
      default: return {0, row.tiny, 0, {}};
    }
}

// In-memory database with case-sensitive LIKE; exec reports a failed statement through ADD_FAILURE
// and carries on.
class Sqlite {
  public:
    Sqlite() {
        sqlite3_open(":memory:", &db);
        exec("PRAGMA case_sensitive_like = ON");
        exec("CREATE TABLE t(id INTEGER, code TEXT, stamp INTEGER, qty INTEGER, price REAL, name TEXT,"
             " flag INTEGER, tiny INTEGER)");
    }
    ~Sqlite() { sqlite3_close(db); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
            sqlite3_free(error);
        }
    }

    // All rows go in one transaction through one reused prepared statement; SQLITE_TRANSIENT makes
    // SQLite copy each string before the Row goes away.
    void insert(const std::vector<Row>& rows) {
        exec("BEGIN");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?,?,?,?,?,?,?)", -1, &st, nullptr);
        for (const Row& r : rows) {
            sqlite3_bind_int(st, 1, r.id);
            sqlite3_bind_text(st, 2, r.code.c_str(), (int)r.code.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 3, r.stamp);
            sqlite3_bind_int(st, 4, r.qty);
            sqlite3_bind_double(st, 5, r.price);
            sqlite3_bind_text(st, 6, r.name.c_str(), (int)r.name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 7, r.flag);
            sqlite3_bind_int(st, 8, r.tiny);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec("COMMIT");
    }

    // An empty condition or ordering leaves out its clause; a statement that fails to prepare is
    // reported and yields no ids.
    std::vector<int4> ids(const std::string& where, const std::string& order) {
        std::string sql = "SELECT id FROM t";
        if (!where.empty()) sql += " WHERE " + where;
        if (!order.empty()) sql += " ORDER BY " + order;
        std::vector<int4> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
        sqlite3_finalize(st);
        return out;
    }

  private:
    sqlite3* db = nullptr;
};

template <class T>
std::vector<int4> engineIds(const std::string& query) {
    dbCursor<T> c;
    std::vector<int4> ids;
    // select returns the number of selected records and leaves the cursor on the first one, so ids
    // are collected until fetchNext returns null.
    if (c.select(query.c_str()) > 0) {
        do ids.push_back(c->id); while (c.fetchNext() != nullptr);
    }
    return ids;
}

struct Run {
    unsigned seed;
    int rows;
    int conditions;
};

// Inserts each generated row into both engine tables and into SQLite. For each generated condition
// and ordering, it then compares the ids from SQLite with those from the indexed and the unindexed
// engine table.
void runDifferential(const Run& run) {
    dbRegisteredTable<Diff> diff;
    dbRegisteredTable<DiffPlain> plain;
    data_test::TestDb t;
    Generator gen(run.seed);
    std::vector<Row> rows;
    for (int i = 0; i < run.rows; i++) rows.push_back(gen.row(i));
    for (const Row& r : rows) {
        Diff d{r.id, r.code.c_str(), dbDateTime(r.stamp), r.qty, r.price, r.name.c_str(), r.flag, (int1)r.tiny};
        t.db.insert(d);
        DiffPlain p{r.id, r.code.c_str(), dbDateTime(r.stamp), r.qty, r.price, r.name.c_str(), r.flag, (int1)r.tiny};
        t.db.insert(p);
    }
    t.db.commit();
    Sqlite sql;
    sql.insert(rows);

    for (int n = 0; n < run.conditions; n++) {
        // 5% of queries have no condition and select every row.
        Generator::Condition cond = gen.chance(5) ? Generator::Condition{} : gen.condition(3);
        std::vector<Generator::Key> keys = gen.ordering();
        std::string engineOrder, sqlOrder;
        for (const auto& k : keys) {
            engineOrder += (engineOrder.empty() ? "" : ", ") + k.engine + (k.descending ? " desc" : "");
            sqlOrder += (sqlOrder.empty() ? "" : ", ") + k.sql + (k.descending ? " DESC" : "");
        }
        std::string query = cond.engine + (engineOrder.empty() ? "" : " order by " + engineOrder);
        SCOPED_TRACE(query);
        std::vector<int4> expected = sql.ids(cond.sql, sqlOrder);
        std::vector<int4> indexed = engineIds<Diff>(query);
        std::vector<int4> scanned = engineIds<DiffPlain>(query);
        // Ends the transaction opened by the selections before the next query.
        t.db.commit();
        for (const std::vector<int4>* got : {&indexed, &scanned}) {
            // The same ids must come back, each the same number of times, whatever their order.
            ASSERT_EQ(std::multiset<int4>(got->begin(), got->end()),
                      std::multiset<int4>(expected.begin(), expected.end()))
                << (got == &indexed ? "with indexes" : "without indexes");
            // Ties may come in any order: the keys must follow the same sequence.
            for (const auto& k : keys) {
                for (size_t i = 0; i < got->size(); i++) {
                    // Compares key values position by position, not ids, so records tied on every
                    // key may come back in any order.
                    ASSERT_TRUE(keyOf(rows[(*got)[i]], k.column) == keyOf(rows[expected[i]], k.column))
                        << "order differs at " << i << " on " << k.engine;
                }
            }
        }
    }
}

TEST(SelectDifferential, EngineWithAndWithoutIndexesAgreesWithSqlite) {
    // Seed, number of rows, number of conditions.
    runDifferential({20240611, 10000, 300});
}

// One test per seed: each runs on its own (and beside the others), so that a slow build
// such as ThreadSanitizer's stays well inside the time-out of one test.
class SelectDifferentialSlow : public testing::TestWithParam<unsigned> {};

TEST_P(SelectDifferentialSlow, ManySeedsAndConditions) {
    // Same row count as the single run, with five times as many conditions for each seed.
    runDifferential({GetParam(), 10000, 1500});
}

INSTANTIATE_TEST_SUITE_P(Seeds, SelectDifferentialSlow, testing::Values(1u, 2u, 3u, 4u));

}  // namespace
