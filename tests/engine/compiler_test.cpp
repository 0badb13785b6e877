// The query compiler: accepted conditions, every error with its exact text and
// position, the shapes of the trees it builds, the programs' query forms, and limits.
#include "support/query_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One compile result: acceptance, the compiler's message and position, and the exact stderr text.
struct Outcome {
    bool ok;
    std::string message;
    int position;
    std::string written;    // what went to stderr
};

// A fresh compiler for each call. stderr is captured only around compile, so the text is the
// compiler's alone.
Outcome compile(dbTableDescriptor* table, dbQuery& query) {
    dbQueryCompiler compiler;
    testing::internal::CaptureStderr();
    bool ok = compiler.compile(table, query);
    std::string written = testing::internal::GetCapturedStderr();
    return {ok, compiler.errorMessage(), compiler.errorPosition(), written};
}

Outcome compile(dbTableDescriptor* table, const std::string& text) {
    dbQuery query(text.c_str());
    return compile(table, query);
}

// error null means the text must be accepted. Otherwise both message and position must match
// exactly.
struct Case {
    const char* text;
    const char* error;    // null: accepted
    int position;
};

// The case table comes from the included list of text, error and position rows.
const Case cases[] = {
#include "compiler_cases.inc"
};

}  // namespace

TEST(QueryCompiler, AcceptsOrRejectsWithExactMessageAndPosition) {
    QueryTables tables;
    for (const Case& c : cases) {
        Outcome out = compile(tables.item.get(), c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(out.ok) << c.text << ": " << out.message << " at " << out.position;
            EXPECT_EQ(out.written, "") << c.text;
        } else {
            EXPECT_FALSE(out.ok) << c.text;
            EXPECT_EQ(out.message, c.error) << c.text;
            EXPECT_EQ(out.position, c.position) << c.text;
            // On rejection, the compiler writes the message, " in position ", the number and a
            // newline.
            EXPECT_EQ(out.written, std::string(c.error) + " in position " + std::to_string(c.position) + "\n")
                << c.text;
        }
    }
}

TEST(QueryCompiler, ErrorOffsetIsAddedToPositions) {
    QueryTables tables;
    dbQuery query("number = 1 and nosuch = 2");
    query.errorOffset = 100;
    Outcome out = compile(tables.item.get(), query);
    // nosuch starts at 15 in "number = 1 and nosuch = 2", so 15 + 100 gives 115.
    EXPECT_EQ(out.position, 115);
    query.errorOffset = -200;     // a negative sum is not applied
    out = compile(tables.item.get(), query);
    // 15 - 200 would be -185, so the raw 15 is reported.
    EXPECT_EQ(out.position, 15);
}

TEST(QueryCompiler, RejectedQueryHasNoTreeAndCompilesAgainLater) {
    QueryTables tables;
    dbQuery query("nosuch = 1");
    EXPECT_FALSE(compile(tables.item.get(), query).ok);
    // A rejected query keeps neither a tree nor ORDER BY keys.
    EXPECT_EQ(query.tree, nullptr);
    EXPECT_EQ(query.orderBy, nullptr);
    // Assigning text replaces the query's text, and compile then builds it anew.
    query = "number = 1 order by name";
    EXPECT_TRUE(compile(tables.item.get(), query).ok);
    EXPECT_NE(query.tree, nullptr);
    EXPECT_EQ(query.table, tables.item.get());
    // Compiled again for another table: the old tree goes, the new one fits that table.
    query = "name = 'x'";
    EXPECT_TRUE(compile(tables.owner.get(), query).ok);
    EXPECT_EQ(query.table, tables.owner.get());
    // The new text has no ORDER BY, so the earlier keys are gone.
    EXPECT_EQ(query.orderBy, nullptr);
}

// ---------------------------------------------------------------------------
// Shapes of trees
// ---------------------------------------------------------------------------

namespace {

struct Tree {
    dbQuery query;
    // Compiles once at construction. A rejection fails the test but leaves the object usable.
    explicit Tree(dbTableDescriptor* table, const char* text) : query(text) {
        Outcome out = compile(table, query);
        EXPECT_TRUE(out.ok) << text << ": " << out.message;
    }
    const dbExprNode* root() const { return query.tree; }
};

}  // namespace

// A query rejected after some ORDER BY keys were built gives back every node it took,
// the keys' own expressions and string literals included.
TEST(QueryCompiler, RejectedOrderByGivesBackEveryNode) {
    QueryTables tables;
    dbExprNodeAllocator& allocator = dbExprNodeAllocator::instance;
    // Counts allocator nodes before, so each rejected text must return to exactly this number.
    size_t before = allocator.nodesInUse();
    for (const char* text : {"order by 'key', number + 'x'", "number = 1 order by name || 'a', (price",
                             "order by lower('A') desc, 1 +"}) {
        EXPECT_FALSE(compile(tables.item.get(), text).ok) << text;
        EXPECT_EQ(allocator.nodesInUse(), before) << text;
    }
    dbQuery accepted("order by name || 'a'");
    EXPECT_TRUE(compile(tables.item.get(), accepted).ok);
    EXPECT_GT(allocator.nodesInUse(), before);
    // reset and destroy together give back every node the accepted query took.
    accepted.reset();
    accepted.destroy();
    EXPECT_EQ(allocator.nodesInUse(), before);
}

TEST(QueryCompiler, InListBecomesChainOfEqualities) {
    QueryTables tables;
    Tree t(tables.item.get(), "number in (1, 2, 3)");
    // Right-nested: or(eq 1, or(eq 2, eq 3)). Values 1 and 2 are the left side of an or, and 3 is
    // the innermost node itself.
    const dbExprNode* n = t.root();
    for (int value = 1; value <= 3; value++) {
        const dbExprNode* eq = value < 3 ? n->operand[0] : n;
        if (value < 3) {
            ASSERT_EQ(n->opcode, dbvmOrBool);
        }
        ASSERT_EQ(eq->opcode, dbvmEqInt);
        EXPECT_EQ(eq->operand[0]->opcode, dbvmLoadSelfInt4);
        EXPECT_EQ(eq->operand[1]->ivalue, value);
        if (value < 3) n = n->operand[1];
    }
}

TEST(QueryCompiler, LiteralsAndConversions) {
    QueryTables tables;
    {
        Tree t(tables.item.get(), "number = -5 and price = -2.5");
        EXPECT_EQ(t.root()->operand[0]->operand[1]->opcode, dbvmLoadIntConstant);
        // The minus is folded into the constant, not left as a negation node.
        EXPECT_EQ(t.root()->operand[0]->operand[1]->ivalue, -5);
        EXPECT_EQ(t.root()->operand[1]->operand[1]->fvalue, -2.5);
    }
    {
        Tree t(tables.item.get(), "1 + 2.5 = price");
        const dbExprNode* sum = t.root()->operand[0];
        EXPECT_EQ(sum->opcode, dbvmAddReal);
        EXPECT_EQ(sum->operand[0]->opcode, dbvmLoadRealConstant);   // the literal became real
        EXPECT_EQ(sum->operand[0]->fvalue, 1.0);
    }
    {
        Tree t(tables.item.get(), "number + 0.5 > 1");
        // The int field is promoted when mixed with a real literal.
        EXPECT_EQ(t.root()->operand[0]->operand[0]->opcode, dbvmIntToReal);
    }
    {
        Tree t(tables.item.get(), "'a' + 'b' = name");
        // + on two strings becomes concatenation.
        EXPECT_EQ(t.root()->operand[0]->opcode, dbvmStringConcat);
    }
    {
        Tree t(tables.item.get(), "owner = 8279");
        EXPECT_EQ(t.root()->opcode, dbvmEqReference);
        // An integer compared with a reference is converted to a reference.
        EXPECT_EQ(t.root()->operand[1]->opcode, dbvmIntToReference);
    }
    {
        Tree t(tables.item.get(), "when.stamp < 100");
        EXPECT_EQ(t.root()->opcode, dbvmLtInt);
        EXPECT_EQ(t.root()->operand[0]->opcode, dbvmLoadSelfInt4);
        EXPECT_EQ(t.root()->operand[0]->ref.field, tables.item->find("when.stamp"));
        // A field load carries both the descriptor and the stored offset it reads.
        EXPECT_EQ(t.root()->operand[0]->offset, (nat4)tables.item->find("when.stamp")->storedOffset);
    }
}

TEST(QueryCompiler, PrecedenceAndAssociativity) {
    QueryTables tables;
    {
        Tree t(tables.item.get(), "active or number = 1 and price = 2");
        EXPECT_EQ(t.root()->opcode, dbvmOrBool);
        // and binds tighter than or, so it is the right operand of the or.
        EXPECT_EQ(t.root()->operand[1]->opcode, dbvmAndBool);
    }
    {
        Tree t(tables.item.get(), "2 ^ 3 ^ 2 = number");
        const dbExprNode* power = t.root()->operand[0];
        EXPECT_EQ(power->opcode, dbvmPowerInt);
        EXPECT_EQ(power->operand[0]->ivalue, 2);
        // ^ groups to the right: 2 ^ (3 ^ 2).
        EXPECT_EQ(power->operand[1]->opcode, dbvmPowerInt);
    }
    {
        Tree t(tables.item.get(), "8 - 2 - 1 = number");
        const dbExprNode* diff = t.root()->operand[0];
        EXPECT_EQ(diff->opcode, dbvmSubInt);
        // - groups to the left: (8 - 2) - 1.
        EXPECT_EQ(diff->operand[0]->opcode, dbvmSubInt);
        EXPECT_EQ(diff->operand[1]->ivalue, 1);
    }
    {
        // not negates the whole comparison; x not like is the same
        Tree a(tables.item.get(), "not name like 'a%'");
        Tree b(tables.item.get(), "name not like 'a%'");
        EXPECT_EQ(a.root()->opcode, dbvmNotBool);
        EXPECT_EQ(b.root()->opcode, dbvmNotBool);
        EXPECT_EQ(a.root()->operand[0]->opcode, dbvmLikeString);
        EXPECT_EQ(b.root()->operand[0]->opcode, dbvmLikeString);
    }
}

TEST(QueryCompiler, ParameterOnTheLeftIsSwappedWithMirroredRelation) {
    QueryTables tables;
    int4 limit = 5;
    dbQuery query;
    query.appendInt(&limit).appendText("< number");
    ASSERT_TRUE(compile(tables.item.get(), query).ok);
    // "limit < number" becomes "number > limit", so the field sits on the left and the relation is
    // mirrored.
    EXPECT_EQ(query.tree->opcode, dbvmGtInt);
    EXPECT_EQ(query.tree->operand[0]->opcode, dbvmLoadSelfInt4);
    EXPECT_EQ(query.tree->operand[1]->opcode, dbvmLoadVarInt4);
    EXPECT_EQ(query.tree->operand[1]->var, &limit);
    // A literal on the left keeps its place.
    Tree t(tables.item.get(), "5 < number");
    EXPECT_EQ(t.root()->opcode, dbvmLtInt);
}

TEST(QueryCompiler, ExistsLoopsOnlyOverSubscripts) {
    QueryTables tables;
    {
        Tree t(tables.item.get(), "exists i:(values[i] > 3)");
        EXPECT_EQ(t.root()->opcode, dbvmExists);
        EXPECT_EQ(t.root()->offset, 0u);
    }
    {
        Tree t(tables.item.get(), "exists i:(number = 1)");   // the variable is unused
        // A variable used nowhere produces no loop, just the plain condition.
        EXPECT_EQ(t.root()->opcode, dbvmEqInt);
    }
    {
        Tree t(tables.item.get(), "exists i:(values[i] = 1 and i > 2)");
        EXPECT_EQ(t.root()->opcode, dbvmExists);
    }
    // Nothing but the array's end stops the loop, so a variable that no subscript
    // reaches on every pass is refused.
    for (const char* text : {"exists i:(i > 1)", "exists i:(number > 1 and values[i] = 1)",
                             "exists i:(number between 0 and values[i])"}) {
        Outcome out = compile(tables.item.get(), text);
        EXPECT_FALSE(out.ok) << text;
        EXPECT_EQ(out.message, "Variable of EXISTS clause should be used as an array index") << text;
    }
}

TEST(QueryCompiler, OrderByComponents) {
    QueryTables tables;
    // Four keys: a plain field, an expression, a length of an array and a parenthesised key with
    // desc.
    Tree t(tables.item.get(), "number > 0 order by number desc, upper(name), length(values), (when.stamp desc)");
    const dbOrderByNode* o = t.query.orderBy;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->field, tables.item->find("number"));
    EXPECT_FALSE(o->ascending);
    o = o->next;
    ASSERT_NE(o, nullptr);
    // An expression key has no field and keeps its compiled expression instead.
    EXPECT_EQ(o->field, nullptr);
    EXPECT_EQ(o->expr->opcode, dbvmUpperString);
    EXPECT_TRUE(o->ascending);
    o = o->next;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->field, tables.item->find("values"));   // sorts by element count
    o = o->next;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->field, tables.item->find("when.stamp"));
    EXPECT_FALSE(o->ascending);
    EXPECT_EQ(o->table, tables.item.get());
    EXPECT_EQ(o->next, nullptr);

    Tree empty(tables.item.get(), "order by name");
    // A query with only ORDER BY gets a void root.
    EXPECT_EQ(empty.root()->opcode, dbvmVoid);
    EXPECT_EQ(empty.root()->resultType, tpVoid);
}

TEST(QueryCompiler, RawValuesNeedARecordField) {
    QueryTables tables;
    char a[4] = {}, b[4] = {};
    dbQuery query;
    query.append(dbQueryElement::qVarRawData, a).appendText("=").append(dbQueryElement::qVarRawData, b);
    Outcome out = compile(tables.item.get(), query);
    // Two raw parameters with no record field between them are refused with this message.
    EXPECT_EQ(out.message, "Operations with raw binary types should include at least one record field");
}

// ---------------------------------------------------------------------------
// The query forms that the programs compose
// ---------------------------------------------------------------------------

TEST(QueryCompiler, EveryQueryFormOfTheProgramsCompiles) {
    QueryTables tables;
    dbTableDescriptor* named = tables.program.get();      // tables whose id is text
    dbTableDescriptor* numbered = tables.numbered.get();  // tables whose id is a number
    int4 number = 1, low = 0, high = 100, other = 2;
    dbReference<QtOwner> ref(8300);
    const std::string typed = "AB";
    // Includes the closing quote, so each use appends it after "like '". With "AB" that gives
    // "%AB%'".
    const std::string like = "%" + typed + "%'";

    std::vector<std::pair<dbTableDescriptor*, std::unique_ptr<dbQuery>>> queries;
    // Each text lives here as long as its query, since appendText receives only the c_str()
    // pointer.
    std::vector<std::unique_ptr<std::string>> texts;
    // Creates an empty query paired with the table it must compile against.
    auto query = [&](dbTableDescriptor* table) {
        queries.emplace_back(table, std::make_unique<dbQuery>());
        return queries.back().second.get();
    };
    auto text = [&](dbTableDescriptor* table, const std::string& t) {
        texts.push_back(std::make_unique<std::string>(t));
        return &query(table)->appendText(texts.back()->c_str());
    };

    // client, rate board layout (one text)
    text(named, "formName='ScreenForm'");
    text(named, "formName='ScreenForm' and fieldName='" + std::string("Label1") + "'");
    // client list conditions (sent to the server and appended after its prefix)
    text(numbered, "branch=3");
    text(numbered, "id=7");
    // The tail is glued with and without a leading space, and the parse must not depend on that
    // space.
    for (const char* tail : {" and branch=", "and branch=", " and id="}) {
        // the server's own text, then the client's as a text element of its own
        texts.push_back(std::make_unique<std::string>(std::string(tail) + "3"));
        query(numbered)->appendText("cancel=false").appendText(texts.back()->c_str());
    }
    text(numbered, "oid=1 and cancel=false");
    text(numbered, "oid=1 and cancel=true");
    text(numbered, "oid=1 and message like '" + like);
    text(numbered, "oid=1 and customer!=null and customer.id like '" + like);
    text(numbered, "oid=1 and foreign.id like '" + like);
    for (const char* field : {"id", "name", "mobile", "telephone"}) {
        text(named, std::string(field) + " like '" + like);
        text(named, "oid=1 and " + std::string(field) + " like '" + like);
    }
    text(named, "category.name='" + typed + "'");
    // server, one record
    query(named)->appendText("oid=").appendInt(&number);
    // The string parameter holds an apostrophe, which must not end a literal.
    query(named)->appendText("id=").appendString("O'Brien");
    text(named, "id='X'");
    text(named, "name='X'");
    query(numbered)->appendText("branch=").appendInt(&number);
    // "or" comes right after an int parameter, with no space before it.
    query(numbered)->appendText("from=").appendInt(&number).appendText("or to=").appendInt(&other);
    for (const char* t : {"foreign=8279", "customer=8279", "category=8279", "fPosSetup=8279", "isShow=true"}) {
        text(named, t);
    }
    // server, arrays
    query(named)->appendText("exists i:(branchExInfos[i]=").appendReference(&ref).appendText(")");
    // server, date ranges
    {
        dbQuery* q = query(numbered);
        q->appendGroup(dateBetween("transDate", &low, &high));
        q->appendText(" and (from=").appendInt(&number).appendText(" or to=null or to=").appendInt(&other);
        q->appendText(")").appendText(" order by").appendGroup(dateDescending("transDate"));
    }
    {
        dbQuery* q = query(numbered);
        q->appendGroup(dateBetween("transDate", &low, &high));
        q->appendText(" and (from=").appendInt(&number).appendText(" or to=").appendInt(&other).appendText(")");
        q->appendText("order by").appendGroup(dateKey("transDate"));
    }
    {
        dbQuery* q = query(numbered);
        q->appendGroup(dateBetween("transDate", &low, &high));
        q->appendString(" and cancel=false");     // client text after a group is text
        q->appendText(" order by").appendGroup(dateDescending("transDate"));
    }
    for (const char* glue : {" and cancel=false and branch=", "and cancel=false and branch="}) {
        dbQuery* q = query(numbered);
        q->appendGroup(dateBetween("transDate", &low, &high)).appendText(glue).appendInt(&number);
        q->appendText("order by").appendGroup(dateKey("transDate"));
    }
    {
        dbQuery* q = query(numbered);
        q->appendGroup(dateAfter("transDate", &low));
        q->appendText(" and (to=null or to=").appendReference(&ref).appendText(")");
    }
    query(numbered)->assignGroup(dateBefore("transDate", &high));
    // server, ordering and data upgrade
    for (const char* t : {"order by id", "order by id desc", "order by name", "foreign=8279", "id='0'", "id='01'"}) {
        text(named, t);
    }
    text(numbered, "from=8279 or to=8279");

    // Each query compiles against the table it was built for.
    for (auto& [table, q] : queries) {
        Outcome out = compile(table, *q);
        EXPECT_TRUE(out.ok) << q->text() << ": " << out.message << " at " << out.position;
    }
    // 47 counts every form above, loops included, so a form that is never built shows up here.
    EXPECT_EQ(queries.size(), 47u);
}

TEST(QueryCompiler, FromAndStringStayFieldNames) {
    // A field named like a keyword is a field, whenever its table was registered.
    QueryTables tables;
    // Built before the late table below, so its keywords exist before that table's field names.
    dbQueryCompiler compiler;     // keywords loaded
    struct Late {
        int4 string;
        TYPE_DESCRIPTOR(Late, FIELD(string));
    };
    // A table created after the compiler, whose only field is named string.
    dbTableDescriptor late("QtLate", nullptr, sizeof(Late), &Late::describeFields);
    EXPECT_TRUE(compile(&late, "string = 1").ok);
    EXPECT_TRUE(compile(tables.program.get(), "from=8279 or to=8279").ok);
    // On the same table, START followed by from is refused with this exact message.
    Outcome out = compile(tables.program.get(), "start from first");
    EXPECT_EQ(out.message, "FROM expected after START");
}

// ---------------------------------------------------------------------------
// Limits: conditions from the network never recurse without bound
// ---------------------------------------------------------------------------

TEST(QueryCompiler, HugeConditionsFailCleanly) {
    QueryTables tables;
    dbTableDescriptor* table = tables.item.get();
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        r.reserve(s.size() * n);
        for (int i = 0; i < n; i++) r += s;
        return r;
    };
    // Beyond the length limit: refused before any parsing.
    Outcome out = compile(table, repeat("(", 100000) + "number = 1" + repeat(")", 100000));
    EXPECT_EQ(out.message, "Condition is too long");
    EXPECT_EQ(out.position, (int)dbQueryMaxLength);
    out = compile(table, "number = 1" + repeat(" or number = 1", 100000));
    EXPECT_EQ(out.message, "Condition is too long");

    // Within the length limit but nested too deeply.
    out = compile(table, repeat("(", 10000) + "number = 1" + repeat(")", 10000));
    EXPECT_EQ(out.message, "Condition is nested too deeply");
    EXPECT_EQ(out.position, dbQueryMaxNesting);
    out = compile(table, repeat("- ", 10000) + "1 = number");
    EXPECT_EQ(out.message, "Condition is nested too deeply");
    out = compile(table, repeat("not ", 10000) + "active");
    EXPECT_EQ(out.message, "Condition is nested too deeply");
    // Chains of + and ^ count as nesting here, unlike the or/and chains below.
    out = compile(table, "number = 1" + repeat(" + 1", 2000));
    EXPECT_EQ(out.message, "Condition is nested too deeply");
    out = compile(table, "number = 2" + repeat(" ^ 2", 2000));
    EXPECT_EQ(out.message, "Condition is nested too deeply");

    // Long or/and chains are fine: they are walked iteratively.
    EXPECT_TRUE(compile(table, "number = 1" + repeat(" or number = 1", 4000)).ok);
    EXPECT_TRUE(compile(table, "number = 1" + repeat(" and number = 1", 4000)).ok);
    std::string list = "number in (0";
    for (int i = 1; i < 4000; i++) list += "," + std::to_string(i);
    // 4000 IN elements become a chain of equalities without hitting the nesting limit.
    EXPECT_TRUE(compile(table, list + ")").ok);

    // A short text whose IN list copies a long left side once per element would need
    // millions of nodes; it is refused, and every node taken goes back.
    size_t nodesBefore = dbExprNodeAllocator::instance.nodesInUse();
    // About 4000 nodes of left side, copied once for each of 4001 elements.
    std::string left = "(active" + repeat(" or active", 2000) + ")";
    out = compile(table, left + " in (true" + repeat(",true", 4000) + ")");
    EXPECT_EQ(out.message, "Condition is too complex");
    // The refusal gives back every node taken before it.
    EXPECT_EQ(dbExprNodeAllocator::instance.nodesInUse(), nodesBefore);
}

// ---------------------------------------------------------------------------
// What a compiled query reads
// ---------------------------------------------------------------------------

// The fields a query reads come from its compiled form, whatever the text looks like:
// a field named only in a string or a comment is not read, one reached through any
// reference, array element, method or ORDER BY key is.
TEST(QueryCompiler, TellsWhichFieldsTheCompiledQueryReads) {
    QueryTables tables;
    const char* owner = tables.owner->name;
    const char* item = tables.item->name;
    struct Read {
        const char* text;
        const char* table;
        const char* field;
        bool reads;
    };
    const Read reads[] = {
        {"owner.name = 'x'", owner, "name", true},
        {"owner.rank = 1", owner, "name", false},
        {"owner.rank = 1", owner, "rank", true},
        {"name = 'owner.name'", owner, "name", false},
        {"name = 'x'", owner, "name", false},
        {"name = 'x'", item, "name", true},
        {"number = 1 -- owner.name", owner, "name", false},
        {"number = 1 --'\nand owner.name like 'A%' --'\n", owner, "name", true},
        {"number = 1 --'\nor owner.name = 'x'", owner, "name", true},
        {"exists i:(owners[i].name = 'Bob')", owner, "name", true},
        {"current.owner.name = 'x'", owner, "name", true},
        {"length(owner.name) > 0 or upper(owner.name) = 'X'", owner, "name", true},
        {"'x' in owner.name", owner, "name", true},
        {"number in (1, 2) and owner.scores[0] = 3", owner, "scores", true},
        {"number > 0 order by owner.rank, owner.name desc", owner, "name", true},
        {"order by name", item, "name", true},
        {"order by length(owner.name)", owner, "name", true},
        {"when.year = 2014", item, "when.stamp", true},
        {"order by when.stamp", item, "when.stamp", true},
        {"when.stamp = 0", item, "when", false},
    };
    for (const Read& r : reads) {
        Tree t(tables.item.get(), r.text);
        // loadsField takes a table name and a field name, and answers from the compiled tree only.
        EXPECT_EQ(t.query.loadsField(r.table, r.field), r.reads) << r.text << " / " << r.table << "." << r.field;
    }
    dbQuery notCompiled("owner.name = 'x'");
    // A query never compiled reports reading nothing.
    EXPECT_FALSE(notCompiled.loadsField(owner, "name"));
}

// A literal like pattern is cut into its pieces when the condition is compiled, a
// copy (of the left side of `in`) with its own; any other pattern is cut as it is met.
TEST(QueryCompiler, LiteralLikePatternsAreCutOnce) {
    QueryTables tables;
    dbExprNodeAllocator& allocator = dbExprNodeAllocator::instance;
    size_t before = allocator.nodesInUse();
    {
        Tree escaped(tables.item.get(), "name like 'A\\%%' escape '\\'");
        ASSERT_EQ(escaped.root()->opcode, dbvmLikeEscapeString);
        const dbLikePattern* cut = escaped.root()->operand[1]->svalue.like;
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(cut->patternLength(), 4u);

        Tree computed(tables.item.get(), "name like name || '%'");
        // A computed pattern stays an expression node and is cut only when evaluated.
        EXPECT_EQ(computed.root()->operand[1]->opcode, dbvmStringConcat);

        Tree copied(tables.item.get(), "(name like 'A%') in (true, false)");
        const dbExprNode* first = copied.root()->operand[0]->operand[0];
        const dbExprNode* second = copied.root()->operand[1]->operand[0];
        ASSERT_EQ(first->opcode, dbvmLikeString);
        ASSERT_EQ(second->opcode, dbvmLikeString);
        EXPECT_NE(first->operand[1]->svalue.like, nullptr);
        EXPECT_NE(second->operand[1]->svalue.like, nullptr);
        // Each copy of the left side of in owns its own cut pattern.
        EXPECT_NE(first->operand[1]->svalue.like, second->operand[1]->svalue.like);
    }
    // With all three trees gone at the brace, every node is back.
    EXPECT_EQ(allocator.nodesInUse(), before);
}
