/*
 * Compiles the text of a query condition into a tree of typed expression nodes plus a list of
 * ORDER BY keys, and later answers whether a compiled query reads a given table field. Tables
 * built at compile time give each opcode its result type, its operand count and the opcode of the
 * same relation with its operands swapped. A shared allocator hands out nodes from 1024-node
 * blocks through a free list linked through operand[0]. dbQueryCompiler::Impl parses the scanner's
 * tokens by recursive descent: disjunction, conjunction, comparison, addition, multiplication,
 * power and term each call the next, check operand types and add conversion nodes. Every node made
 * is recorded, so after a successful parse the ones the result does not reach are returned, and
 * after a failed one all are.
 */
#include "engine/compiler.h"
#include "engine/database.h"
#include "engine/query_scanner.h"
#include "engine/symtab.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// Node kinds
// ---------------------------------------------------------------------------

namespace {

// Three opcode-indexed tables: the result type a node of each opcode produces, the number of
// operand slots it uses, and the opcode that means the same relation with its operands swapped.
struct KindTables {
    std::array<nat1, dbvmLastCode> types;
    std::array<nat1, dbvmLastCode> operands;
    std::array<nat1, dbvmLastCode> mirror;
};

// Evaluated at compile time. Every opcode starts as void, with no operands, mirrored to itself;
// the families below then overwrite their entries. Families are addressed as a base opcode plus an
// offset, so the opcodes of each family must be consecutive and in the order the type arrays give.
constexpr KindTables makeKindTables() {
    KindTables t{};
    for (int i = 0; i < dbvmLastCode; i++) {
        t.types[i] = tpVoid;
        t.operands[i] = 0;
        t.mirror[i] = (nat1)i;
    }
    // loads and method calls, by field type (bool, int1..int8, real4, real8, string,
    // reference, array)
    const nat1 byFieldType[] = {tpBoolean, tpInteger, tpInteger, tpInteger, tpInteger,
                                tpReal,    tpReal,    tpString,  tpReference, tpArray};
    // Ten field types for plain and self loads; method calls and IN-array tests cover only the
    // first nine, leaving out the array entry. Self loads and self method calls keep zero
    // operands, as they have no base object.
    for (int i = 0; i < 10; i++) {
        t.types[dbvmLoadBool + i] = byFieldType[i];
        t.operands[dbvmLoadBool + i] = 1;
        t.types[dbvmLoadSelfBool + i] = byFieldType[i];
        if (i < 9) {
            t.types[dbvmInvokeMethodBool + i] = byFieldType[i];
            t.operands[dbvmInvokeMethodBool + i] = 1;
            t.types[dbvmInvokeSelfMethodBool + i] = byFieldType[i];
            t.types[dbvmInArrayBool + i] = tpBoolean;
            t.operands[dbvmInArrayBool + i] = 2;
        }
    }
    t.types[dbvmLoadRawBinary] = tpRawBinary;
    t.operands[dbvmLoadRawBinary] = 1;
    t.types[dbvmLoadSelfRawBinary] = tpRawBinary;
    t.types[dbvmInString] = tpBoolean;
    t.operands[dbvmInString] = 2;
    t.types[dbvmLength] = tpInteger;
    t.operands[dbvmLength] = 1;
    t.types[dbvmStringLength] = tpInteger;
    t.operands[dbvmStringLength] = 1;
    // A subscript's own type stays void: the load that postfixes places on top of it gives the
    // element's type.
    t.types[dbvmGetAt] = tpVoid;
    t.operands[dbvmGetAt] = 2;
    t.types[dbvmCharAt] = tpInteger;
    t.operands[dbvmCharAt] = 2;
    const nat1 byParameterType[] = {tpBoolean, tpInteger, tpInteger, tpInteger, tpInteger, tpReal, tpReal,
                                    tpString,  tpString,  tpReference, tpArray, tpArray, tpRawBinary};
    // Thirteen parameter kinds, with two string kinds, two array kinds and raw binary; parameter
    // loads keep zero operands, as their value comes through the node's var pointer.
    for (int i = 0; i < 13; i++) {
        t.types[dbvmLoadVarBool + i] = byParameterType[i];
    }
    t.types[dbvmLoadTrue] = t.types[dbvmLoadFalse] = tpBoolean;
    t.types[dbvmCurrent] = t.types[dbvmFirst] = t.types[dbvmLast] = t.types[dbvmLoadNull] = tpReference;
    t.types[dbvmLoadIntConstant] = tpInteger;
    t.types[dbvmLoadRealConstant] = tpReal;
    t.types[dbvmLoadStringConstant] = tpString;
    t.types[dbvmOrBool] = t.types[dbvmAndBool] = t.types[dbvmNotBool] = t.types[dbvmIsNull] = tpBoolean;
    t.operands[dbvmOrBool] = t.operands[dbvmAndBool] = 2;
    t.operands[dbvmNotBool] = t.operands[dbvmIsNull] = 1;
    // Every opcode from NegInt to PowerInt is an integer operation with two operands; the unary
    // ones are set back to one just after. The real range is handled the same way.
    for (int i = dbvmNegInt; i <= dbvmPowerInt; i++) {
        t.types[i] = tpInteger;
        t.operands[i] = 2;
    }
    t.operands[dbvmNegInt] = t.operands[dbvmNotInt] = t.operands[dbvmAbsInt] = 1;
    for (int i = dbvmNegReal; i <= dbvmPowerRealInt; i++) {
        t.types[i] = tpReal;
        t.operands[i] = 2;
    }
    t.operands[dbvmNegReal] = t.operands[dbvmAbsReal] = 1;
    // relations: = <> > >= < <= between
    const int relationFamilies[] = {dbvmEqInt, dbvmEqBinary, dbvmEqReal, dbvmEqString};
    // Each relation family is seven consecutive opcodes in the order =, <>, >, >=, <, <=, BETWEEN;
    // only BETWEEN takes three operands.
    for (int base : relationFamilies) {
        for (int k = 0; k < 7; k++) {
            t.types[base + k] = tpBoolean;
            t.operands[base + k] = k == 6 ? 3 : 2;
        }
        // Swapping operands turns > into < and >= into <=, so these pairs mirror each other, while
        // =, <> and BETWEEN keep mirroring to themselves. With the integer family, base+2 (>) maps
        // to base+4 (<).
        t.mirror[base + 2] = (nat1)(base + 4);
        t.mirror[base + 4] = (nat1)(base + 2);
        t.mirror[base + 3] = (nat1)(base + 5);
        t.mirror[base + 5] = (nat1)(base + 3);
    }
    t.types[dbvmEqBool] = t.types[dbvmNeBool] = t.types[dbvmEqReference] = t.types[dbvmNeReference] = tpBoolean;
    t.operands[dbvmEqBool] = t.operands[dbvmNeBool] = t.operands[dbvmEqReference] = t.operands[dbvmNeReference] = 2;
    t.types[dbvmLikeString] = t.types[dbvmLikeEscapeString] = tpBoolean;
    t.operands[dbvmLikeString] = 2;
    t.operands[dbvmLikeEscapeString] = 3;
    t.types[dbvmUpperString] = t.types[dbvmLowerString] = tpString;
    t.operands[dbvmUpperString] = t.operands[dbvmLowerString] = 1;
    t.types[dbvmIntToReference] = tpReference;
    t.types[dbvmIntToReal] = tpReal;
    t.types[dbvmRealToInt] = tpInteger;
    t.operands[dbvmIntToReference] = t.operands[dbvmIntToReal] = t.operands[dbvmRealToInt] = 1;
    t.types[dbvmStringConcat] = tpString;
    t.operands[dbvmStringConcat] = 2;
    t.types[dbvmDeref] = tpVoid;
    t.operands[dbvmDeref] = 1;
    t.types[dbvmExists] = tpBoolean;
    t.operands[dbvmExists] = 1;
    // A free variable of EXISTS has its own type, which isInteger accepts wherever an integer is
    // expected.
    t.types[dbvmVariable] = tpFreeVar;
    // A parenthesized list is a right-nested chain: operand 0 holds one element and operand 1 the
    // rest, or null at the end.
    t.types[dbvmList] = tpList;
    t.operands[dbvmList] = 2;
    t.types[dbvmVoid] = tpVoid;
    return t;
}

// Built once; the three public arrays below are copied from it.
constexpr KindTables kindTables = makeKindTables();

}  // namespace

const std::array<nat1, dbvmLastCode> dbExprNode::nodeTypes = kindTables.types;
const std::array<nat1, dbvmLastCode> dbExprNode::nodeOperands = kindTables.operands;
const std::array<nat1, dbvmLastCode> dbExprNode::mirrorOpcode = kindTables.mirror;

// Stores in out the addresses of this node's non-null child pointers and returns their count, 0 to
// 3, so a caller can read or replace each child. The opcode decides where they live: base loads
// keep their object in ref.base, Deref its reference, the six raw-binary relations raw.left and
// raw.right, and other opcodes from InArrayBool up the first nodeOperands entries of operand.
int dbExprNode::childLinks(dbExprNode** out[3]) {
    int n = 0;
    auto add = [&](dbExprNode*& link) {
        if (link != nullptr) out[n++] = &link;
    };
    if (opcode <= dbvmLoadRawBinary) {
        add(ref.base);
        return n;
    }
    // Opcodes after the base loads and before InArrayBool have no child links.
    if (opcode < dbvmInArrayBool) {
        return 0;
    }
    switch (opcode) {
    case dbvmDeref:
        add(deref.reference);
        return n;
    case dbvmEqBinary: case dbvmNeBinary: case dbvmGtBinary:
    case dbvmGeBinary: case dbvmLtBinary: case dbvmLeBinary:
        add(raw.left);
        add(raw.right);
        return n;
    default:
        for (int i = 0; i < nodeOperands[opcode]; i++) add(operand[i]);
        return n;
    }
}

// Read-only form of childLinks: the const_cast only lets it reuse that code, and nothing is
// written through the links.
int dbExprNode::children(dbExprNode* out[3]) const {
    dbExprNode** links[3];
    int n = const_cast<dbExprNode*>(this)->childLinks(links);
    for (int i = 0; i < n; i++) out[i] = *links[i];
    return n;
}

// ---------------------------------------------------------------------------
// Node allocator
// ---------------------------------------------------------------------------

constinit dbExprNodeAllocator dbExprNodeAllocator::instance;

// Nodes come in blocks of 1024 that only the allocator's destructor frees; a free node points to
// the next free one through operand[0].
struct dbExprNodeAllocator::Block {
    static constexpr int nodes = 1024;
    dbExprNode node[nodes];
    Block* next;
};

// Pops the head of the free list under the mutex. When the list is empty, a new block is pushed on
// the block list, its first 1023 nodes are threaded onto the free list and the last one is handed
// out, so after that call the free list's head is node[1022]. Each returned node has all its bytes
// zeroed.
dbExprNode* dbExprNodeAllocator::allocate() {
    std::lock_guard<std::mutex> guard(mutex);
    dbExprNode* node = freeList;
    if (node == nullptr) {
        Block* block = new Block;
        block->next = blocks;
        blocks = block;
        for (int i = 0; i < Block::nodes - 1; i++) {
            block->node[i].operand[0] = freeList;
            freeList = &block->node[i];
        }
        node = &block->node[Block::nodes - 1];
    } else {
        freeList = node->operand[0];
    }
    std::memset((void*)node, 0, sizeof(dbExprNode));
    inUse += 1;
    return node;
}

// Takes no lock itself: both callers here, destroy and freeUnreachable, hold the allocator mutex
// around it. A string constant owns its text and its cut LIKE pattern, so both are released; the
// opcode becomes void before operand[0] is reused as the free-list link.
void dbExprNodeAllocator::deallocate(dbExprNode* node) {
    if (node->opcode == dbvmLoadStringConstant) {
        delete[] node->svalue.str;
        delete node->svalue.like;
    }
    node->opcode = dbvmVoid;
    node->operand[0] = freeList;
    freeList = node;
    inUse -= 1;
}

// Frees every block, whatever nodes are still in use, and marks the allocator destroyed, after
// which destroy does nothing.
dbExprNodeAllocator::~dbExprNodeAllocator() {
    std::lock_guard<std::mutex> guard(mutex);
    while (blocks != nullptr) {
        Block* next = blocks->next;
        delete blocks;
        blocks = next;
    }
    freeList = nullptr;
    destroyed = true;
}

// Frees a whole tree without recursion. Each node's children are pushed before the node goes back
// to the free list, because deallocate overwrites operand[0] with the free-list link. A null tree,
// or an allocator already destroyed, frees nothing.
void dbExprNode::destroy(dbExprNode* tree) {
    if (tree == nullptr) return;
    dbExprNodeAllocator& allocator = dbExprNodeAllocator::instance;
    std::lock_guard<std::mutex> guard(allocator.mutex);
    if (!allocator.isAlive()) return;
    std::vector<dbExprNode*> stack;
    stack.push_back(tree);
    while (!stack.empty()) {
        dbExprNode* node = stack.back();
        stack.pop_back();
        dbExprNode* kids[3];
        int n = node->children(kids);
        for (int i = 0; i < n; i++) stack.push_back(kids[i]);
        allocator.deallocate(node);
    }
}

// ---------------------------------------------------------------------------
// The compiler
// ---------------------------------------------------------------------------

namespace {

// Free variables of EXISTS are array indices, so every type check counts them as integers.
bool isInteger(int type) { return type == tpInteger || type == tpFreeVar; }

}  // namespace

// The parser over the scanner's tokens: it builds the typed tree of a condition and
// its order.
struct dbQueryCompiler::Impl : dbQueryScanner {
    dbQueryCompiler&   owner;
    dbTableDescriptor* table = nullptr;
    dbQuery*           query = nullptr;

    // An EXISTS variable in scope: its name, the level that its dbvmVariable nodes carry in
    // offset, and whether the body referred to it.
    struct Binding {
        std::string name;
        int         level;
        bool        used;
    };
    // Innermost binding last; lookups start from the back, so an inner variable hides an outer one
    // with the same name.
    std::vector<Binding> bindings;
    // existsDepth is the number of EXISTS clauses open around the current point; nesting counts
    // the term calls now active.
    int existsDepth = 0;
    int nesting = 0;
    // Every node made during one compile, in allocation order; freeUnreachable returns the ones
    // the result does not use.
    std::vector<dbExprNode*> allocated;
    // Head of the ORDER BY keys being built, owned here until compile hands the list to the query.
    dbOrderByNode* orderBy = nullptr;

    explicit Impl(dbQueryCompiler& c) : owner(c) {}

    // ---- nodes -----------------------------------------------------------------

    void checkNodeCount() {
        // Counts every node made in this compile, including those dropped later and those made by
        // copyNode, against dbQueryMaxNodes.
        if (allocated.size() >= dbQueryMaxNodes) {
            error("Condition is too complex", pos);
        }
    }

    // Makes a node with the opcode's result type from nodeTypes and up to three operands, records
    // it in allocated and sets its depth. Operands must be built before it, because the depth is
    // taken from theirs.
    dbExprNode* newNode(int opcode, dbExprNode* a = nullptr, dbExprNode* b = nullptr, dbExprNode* c = nullptr) {
        checkNodeCount();
        dbExprNode* node = dbExprNodeAllocator::instance.allocate();
        allocated.push_back(node);
        node->opcode = (nat1)opcode;
        node->resultType = dbExprNode::nodeTypes[opcode];
        node->operand[0] = a;
        node->operand[1] = b;
        node->operand[2] = c;
        setDepth(node);
        return node;
    }

    // Height of a node's subtree; or/and chains (and expression lists) are walked
    // iteratively along their right operand, so it counts only their left operands.
    void setDepth(dbExprNode* node) {
        dbExprNode* kids[3];
        int n = node->children(kids);
        int depth = 0;
        // For a or (b or c) with leaves of depth 0, the inner OR gets max(0+1, 0) = 1 and the
        // outer max(0+1, 1) = 1, so a chain of any length stays one above its deepest left
        // operand.
        if ((node->opcode == dbvmOrBool || node->opcode == dbvmAndBool || node->opcode == dbvmList) && n == 2) {
            depth = std::max(kids[0]->depth + 1, (int)kids[1]->depth);
        } else if (node->opcode == dbvmList && n == 1) {
            depth = kids[0]->depth + 1;
        } else {
            for (int i = 0; i < n; i++) depth = std::max(depth, kids[i]->depth + 1);
        }
        // This bound limits how deep copy and reach recurse into operands other than chain tails.
        if (depth > dbQueryMaxTreeDepth) {
            error("Condition is nested too deeply", pos);
        }
        node->depth = (nat2)depth;
    }

    // Raw copy of one node whose children are still the source's; callers must replace them.
    dbExprNode* copyNode(const dbExprNode* src) {
        checkNodeCount();
        dbExprNode* node = dbExprNodeAllocator::instance.allocate();
        allocated.push_back(node);
        std::memcpy((void*)node, (const void*)src, sizeof(dbExprNode));
        return node;
    }

    // A copy of a subtree. Its depth is bounded, except along the right operands of
    // or/and chains and expression lists, which are copied in a loop.
    dbExprNode* copy(const dbExprNode* src) {
        // Walks the right spine with link pointing at the slot to fill, so a chain of n ORs costs
        // n loop turns and only the left operands recurse.
        dbExprNode* head = nullptr;
        dbExprNode** link = &head;
        while ((src->opcode == dbvmOrBool || src->opcode == dbvmAndBool || src->opcode == dbvmList)
               && src->operand[1] != nullptr) {
            dbExprNode* node = copyNode(src);
            *link = node;
            // Cleared before the left operand is copied, so the copy never keeps a link into the
            // source chain; the next turn fills it.
            node->operand[1] = nullptr;
            node->operand[0] = copy(src->operand[0]);
            link = &node->operand[1];
            src = src->operand[1];
        }
        *link = copyOperands(src);
        return head;
    }

    dbExprNode* copyOperands(const dbExprNode* src) {
        dbExprNode* node = copyNode(src);
        if (src->opcode == dbvmLoadStringConstant) {
            // Nothing of the source's stays owned twice, even if a copy fails.
            node->svalue.str = nullptr;
            node->svalue.like = nullptr;
            // len counts the terminating zero, so the whole text with its terminator is copied.
            node->svalue.str = new char[src->svalue.len];
            std::memcpy(node->svalue.str, src->svalue.str, src->svalue.len);
            if (src->svalue.like != nullptr) node->svalue.like = new dbLikePattern(*src->svalue.like);
        }
        // The copied node still points to the operands of `src`: each gets its copy.
        dbExprNode** links[3];
        int n = node->childLinks(links);
        // Each child goes through copy, which handles any chain under it.
        for (int i = 0; i < n; i++) *links[i] = copy(*links[i]);
        return node;
    }

    dbExprNode* intLiteral(db_int8 value) {
        dbExprNode* node = newNode(dbvmLoadIntConstant);
        node->ivalue = value;
        return node;
    }

    // An integer operand in a real context.
    dbExprNode* toReal(dbExprNode* node) {
        // A literal is converted in place: 3 becomes the real constant 3.0 with no extra node. Any
        // other integer expression gets an IntToReal node on top.
        if (node->opcode == dbvmLoadIntConstant) {
            db_int8 v = node->ivalue;
            node->opcode = dbvmLoadRealConstant;
            node->resultType = tpReal;
            node->fvalue = (real8)v;
            return node;
        }
        return newNode(dbvmIntToReal, node);
    }

    // Unlike toReal, no literal is folded: the integer is always wrapped.
    dbExprNode* toReference(dbExprNode* node) { return newNode(dbvmIntToReference, node); }

    // ---- grammar -------------------------------------------------------------------

    struct Operand {
        // A parsed operand with the source position where it began, kept for error messages.
        dbExprNode* node;
        int         pos;
    };

    // `operand {token operand}`, joined from the right (a or (b or c)): the or and and
    // chains, boolean or bitwise on integers.
    dbExprNode* chain(dbExprNode* (Impl::*operand)(), int token, int boolOpcode, int intOpcode,
                      const char* message) {
        // All operands are parsed first, left to right, then joined from the last one back: for a
        // or b or c the loop makes Or(b, c) and then Or(a, Or(b, c)). A lone operand is returned
        // as it is, whatever its type.
        std::vector<Operand> operands;
        int p = peekPosition();
        operands.push_back({(this->*operand)(), p});
        while (lex == token) {
            p = peekPosition();
            operands.push_back({(this->*operand)(), p});
        }
        dbExprNode* right = operands.back().node;
        for (size_t i = operands.size() - 1; i-- > 0;) {
            dbExprNode* left = operands[i].node;
            // Two booleans give the logical opcode and two integers the bitwise one; any other
            // pair fails at the position of its left operand.
            if (left->resultType == tpBoolean && right->resultType == tpBoolean) {
                right = newNode(boolOpcode, left, right);
            } else if (isInteger(left->resultType) && isInteger(right->resultType)) {
                right = newNode(intOpcode, left, right);
            } else {
                error(message, operands[i].pos);
            }
        }
        return right;
    }

    dbExprNode* disjunction() {
        return chain(&Impl::conjunction, tkn_or, dbvmOrBool, dbvmOrInt, "Bad operands for OR operator");
    }

    dbExprNode* conjunction() {
        return chain(&Impl::comparison, tkn_and, dbvmAndBool, dbvmAndInt, "Bad operands for AND operator");
    }

    // Relation `k` (0 =, 1 <>, 2 >, 3 >=, 4 <, 5 <=) between two operands, or null with
    // `message` set when their types do not allow it.
    dbExprNode* relation(int k, dbExprNode* left, dbExprNode* right, const char*& message) {
        // Taken before any conversion, since toReal or toReference may put a new node above a
        // parameter.
        bool leftIsParameter = left->isParameter();
        int lt = left->resultType;
        int rt = right->resultType;
        int opcode;
        nat4 size = 0;
        dbUDTComparator comparator = nullptr;
        // Any real side makes a real comparison, with integer sides converted; a string, boolean
        // or reference against a real fails.
        if (lt == tpReal || rt == tpReal) {
            if (isInteger(lt)) left = toReal(left);
            if (isInteger(rt)) right = toReal(right);
            if (left->resultType != tpReal || right->resultType != tpReal) {
                // "intger": the system's own text, kept as it is.
                message = "operands of relation operator should be of intger, real or string type";
                return nullptr;
            }
            opcode = dbvmEqReal + k;
        } else if (isInteger(lt) && isInteger(rt)) {
            opcode = dbvmEqInt + k;
        } else if (lt == tpString && rt == tpString) {
            opcode = dbvmEqString + k;
        } else if (lt == tpBoolean && rt == tpBoolean) {
            if (k > 1) {
                message = "Boolean variables can be checked only for equality";
                return nullptr;
            }
            opcode = dbvmEqBool + k;
        } else if ((lt == tpReference || isInteger(lt)) && (rt == tpReference || isInteger(rt))) {
            if (k > 1) {
                message = "References can be checked only for equality";
                return nullptr;
            }
            if (lt != tpReference) left = toReference(left);
            if (rt != tpReference) right = toReference(right);
            opcode = dbvmEqReference + k;
        } else if (lt == tpRawBinary && rt == tpRawBinary) {
            // At least one side must be a raw-binary field load, which gives the stored size and
            // the comparator; when both sides are, the left one is used.
            const dbExprNode* fieldNode = nullptr;
            if (left->opcode == dbvmLoadRawBinary || left->opcode == dbvmLoadSelfRawBinary) {
                fieldNode = left;
            } else if (right->opcode == dbvmLoadRawBinary || right->opcode == dbvmLoadSelfRawBinary) {
                fieldNode = right;
            }
            if (fieldNode == nullptr) {
                message = "Operations with raw binary types should include at least one record field";
                return nullptr;
            }
            opcode = dbvmEqBinary + k;
            size = (nat4)fieldNode->ref.field->storedSize;
            comparator = fieldNode->ref.field->comparator;
        } else {
            message = "operands of relation operator should be of integer, real or string type";
            return nullptr;
        }
        dbExprNode* node = newNode(opcode, left, right);
        // Size and comparator are stored only when the field has a comparator; offset then holds
        // the compared size, not a field offset.
        if (comparator != nullptr) {
            node->raw.comparator = comparator;
            node->offset = size;
        }
        // A parameter on the left moves to the right and the relation is mirrored: for ?p < x the
        // integer Lt opcode (base+4) becomes Gt (base+2), giving x > ?p.
        if (leftIsParameter) {
            std::swap(node->operand[0], node->operand[1]);
            node->opcode = dbExprNode::mirrorOpcode[node->opcode];
        }
        return node;
    }

    dbExprNode* comparison() {
        // When addition returns, lex holds the token after the left operand, and that token picks
        // the form of this comparison.
        int leftPos = peekPosition();
        dbExprNode* left = addition();
        int cop = lex;
        // Relies on the six relation tokens running from tkn_eq to tkn_le in the same order as k
        // in relation.
        if (cop >= tkn_eq && cop <= tkn_le) {
            dbExprNode* right = addition();
            const char* message = nullptr;
            dbExprNode* node = relation(cop - tkn_eq, left, right, message);
            if (node == nullptr) error(message, leftPos);
            return node;
        }
        bool negate = false;
        if (cop == tkn_not) {
            negate = true;
            cop = scan();
            // After NOT only LIKE, BETWEEN or IN may follow here; a NOT in front of an operand is
            // handled in term.
            if (cop != tkn_like && cop != tkn_between && cop != tkn_in) {
                error("LIKE, BETWEEN or IN expected", pos);
            }
        }
        dbExprNode* node;
        switch (cop) {
        case tkn_between: node = between(left, leftPos); break;
        case tkn_like: node = like(left, leftPos); break;
        case tkn_in: node = in(left, leftPos); break;
        // IS reads its NOT and NULL tokens itself, so it scans once more at the end to leave lex
        // on the token that follows, as the other branches do through addition.
        case tkn_is: {
            int next = scan();
            bool isNot = false;
            if (next == tkn_not) {
                isNot = true;
                if (scan() != tkn_null) error("NULL expected", pos);
            } else if (next != tkn_null) {
                error("[NOT] NULL expected", pos);
            }
            if (left->resultType != tpReference) {
                error("IS [NOT] NULL predicate can be applied only to references", leftPos);
            }
            node = newNode(dbvmIsNull, left);
            if (isNot) node = newNode(dbvmNotBool, node);
            lex = scan();
            return node;
        }
        // Any other token ends the comparison: the operand is returned unchanged, and the caller
        // checks its type.
        default:
            return left;
        }
        // NOT LIKE, NOT BETWEEN and NOT IN are built as the positive test under a NotBool node.
        if (negate) node = newNode(dbvmNotBool, node);
        return node;
    }

    // Each bound is parsed by addition, which stops at AND; BETWEEN takes that AND as its own, so
    // in x between 1 and 5 and y the second AND is left for conjunction.
    dbExprNode* between(dbExprNode* x, int leftPos) {
        dbExprNode* low = addition();
        if (lex != tkn_and) error("AND expected", pos);
        dbExprNode* high = addition();
        int tx = x->resultType, tl = low->resultType, th = high->resultType;
        int opcode;
        // Types follow relation: any real operand makes all three real, with integer ones
        // converted.
        if (tx == tpReal || tl == tpReal || th == tpReal) {
            if (isInteger(tx)) x = toReal(x);
            if (isInteger(tl)) low = toReal(low);
            if (isInteger(th)) high = toReal(high);
            if (x->resultType != tpReal || low->resultType != tpReal || high->resultType != tpReal) {
                error("operand of BETWEEN operator should be of integer, real or string type", leftPos);
            }
            opcode = dbvmBetweenReal;
        } else if (isInteger(tx) && isInteger(tl) && isInteger(th)) {
            opcode = dbvmBetweenInt;
        } else if (tx == tpString && tl == tpString && th == tpString) {
            opcode = dbvmBetweenString;
        } else if (tx == tpRawBinary && tl == tpRawBinary && th == tpRawBinary
                   && (x->opcode == dbvmLoadRawBinary || x->opcode == dbvmLoadSelfRawBinary)) {
            // Only a raw-binary field on the left may be tested; its stored size goes into offset,
            // and no comparator is set.
            dbExprNode* node = newNode(dbvmBetweenBinary, x, low, high);
            node->offset = (nat4)x->ref.field->storedSize;
            return node;
        } else {
            error("operands of BETWEEN operator should be of integer, real or string type", leftPos);
        }
        return newNode(opcode, x, low, high);
    }

    dbExprNode* like(dbExprNode* left, int leftPos) {
        // The pattern is a whole additive expression, so it may be built by concatenation.
        dbExprNode* pattern = addition();
        if (left->resultType != tpString || pattern->resultType != tpString) {
            error("operands of LIKE operator should be of string type", leftPos);
        }
        if (lex == tkn_escape) {
            // "espected": the system's own text, kept as it is.
            if (scan() != tkn_sconst) error("String literal espected after ESCAPE", pos);
            dbExprNode* escape = stringLiteral();
            lex = scan();
            // An empty ESCAPE literal means no escape character and is passed as -1; otherwise its
            // first byte is passed, read as unsigned so bytes above 127 stay positive.
            cutLiteralPattern(pattern, escape->svalue.str[0] != '\0' ? (unsigned char)escape->svalue.str[0] : -1);
            return newNode(dbvmLikeEscapeString, left, pattern, escape);
        }
        cutLiteralPattern(pattern, -1);
        return newNode(dbvmLikeString, left, pattern);
    }

    // A literal pattern is the same for every record: it is cut into its pieces once.
    static void cutLiteralPattern(dbExprNode* pattern, int escape) {
        // Only a string literal is cut, and only once; patterns from any other expression are left
        // alone.
        if (pattern->opcode == dbvmLoadStringConstant && pattern->svalue.like == nullptr) {
            pattern->svalue.like = new dbLikePattern(pattern->svalue.str, escape);
        }
    }

    // The right side picks the form: a string gives InString, an array an InArray test for its
    // element type, and a parenthesized list a chain of equalities. One value in parentheses is
    // not a list, so x in (5) fails with the list-or-array message.
    dbExprNode* in(dbExprNode* left, int leftPos) {
        int rightPos = peekPosition();
        dbExprNode* right = addition();
        int lt = left->resultType;
        switch (right->resultType) {
        case tpString:
            if (lt != tpString) error("Left operand of IN expression hasn't string type", leftPos);
            return newNode(dbvmInString, left, right);
        case tpArray: {
            // The element type code is added to InArrayBool, so the dbField element codes must
            // follow the order of that opcode family; -1, an unknown array, fails the type check.
            int elementType = arrayElementType(right);
            bool ok;
            switch (elementType) {
            case dbField_tpBool: ok = lt == tpBoolean; break;
            case dbField_tpInt1: case dbField_tpInt2: case dbField_tpInt4: case dbField_tpInt8:
                ok = isInteger(lt);
                break;
            case dbField_tpReal4: case dbField_tpReal8:
                // An integer is converted to real for a real array, and to a reference for an
                // array of references.
                if (isInteger(lt)) left = toReal(left);
                ok = left->resultType == tpReal;
                break;
            case dbField_tpString: ok = lt == tpString; break;
            case dbField_tpReference:
                if (isInteger(lt)) left = toReference(left);
                ok = left->resultType == tpReference;
                break;
            default: ok = false; break;
            }
            if (!ok) error("Type of selective expression of IN operator doesn't match type of the array", leftPos);
            return newNode(dbvmInArrayBool + elementType, left, right);
        }
        case tpList: {
            std::vector<dbExprNode*> elements;
            // Flattens the right-nested list into its elements; the list nodes themselves are
            // dropped, to be freed by freeUnreachable.
            for (dbExprNode* e = right; e != nullptr; e = e->operand[1]) elements.push_back(e->operand[0]);
            std::vector<dbExprNode*> lefts{left};
            // Each equality needs its own left subtree, since a node reached twice would be freed
            // twice; for x in (1, 2, 3) the parsed x is used once and two copies are made.
            for (size_t i = 1; i < elements.size(); i++) lefts.push_back(copy(left));
            std::vector<dbExprNode*> equalities;
            for (size_t i = 0; i < elements.size(); i++) {
                const char* message = nullptr;
                // Relation 0 is equality, so each element gets the same conversions as x =
                // element; an element of the wrong type is reported by its 1-based index.
                dbExprNode* eq = relation(0, lefts[i], elements[i], message);
                if (eq == nullptr) {
                    char buf[128];
                    std::snprintf(buf, sizeof buf, "Expression %d in right part of IN operator have incompatible type",
                                  (int)i + 1);
                    error(buf, rightPos);
                }
                equalities.push_back(eq);
            }
            // Joined from the right like chain: x = 1 or (x = 2 or x = 3).
            dbExprNode* chain = equalities.back();
            for (size_t i = equalities.size() - 1; i-- > 0;) {
                chain = newNode(dbvmOrBool, equalities[i], chain);
            }
            return chain;
        }
        default:
            error("List of expressions or array expected", rightPos);
        }
    }

    // Element type code of an array expression: parameter arrays of references give the reference
    // type, array field loads their component's type, and anything else -1.
    static int arrayElementType(const dbExprNode* array) {
        if (array->opcode == dbvmLoadVarArrayOfRef || array->opcode == dbvmLoadVarArrayOfRefPtr) {
            return dbField_tpReference;
        }
        if ((array->opcode == dbvmLoadArray || array->opcode == dbvmLoadSelfArray) && array->ref.field != nullptr) {
            return array->ref.field->components->type;
        }
        return -1;
    }

    // One additive or multiplicative step. k indexes the two opcode arrays and relies on the add,
    // sub, mul and div tokens being consecutive in that order.
    dbExprNode* arithmetic(int cop, dbExprNode* left, dbExprNode* right, int leftPos, int rightPos) {
        int lt = left->resultType, rt = right->resultType;
        static const int intCodes[] = {dbvmAddInt, dbvmSubInt, dbvmMulInt, dbvmDivInt};
        static const int realCodes[] = {dbvmAddReal, dbvmSubReal, dbvmMulReal, dbvmDivReal};
        int k = cop - tkn_add;   // add, sub, mul, div
        // As in relation, a real side makes the whole operation real and an integer side is
        // converted; a non-numeric side is reported at its own position.
        if (lt == tpReal || rt == tpReal) {
            if (isInteger(lt)) left = toReal(left);
            else if (lt != tpReal) error("operands of arithmetic operators should be of integer or real type", leftPos);
            if (isInteger(rt)) right = toReal(right);
            else if (rt != tpReal) error("operands of arithmetic operator should be of integer or real type", rightPos);
            return newNode(realCodes[k], left, right);
        }
        if (isInteger(lt) && isInteger(rt)) {
            return newNode(intCodes[k], left, right);
        }
        // Strings support only +, as concatenation.
        if (lt == tpString && rt == tpString && (cop == tkn_add || cop == tkn_sub)) {
            if (cop == tkn_sub) error("Operation - is not defined for strings", leftPos);
            return newNode(dbvmStringConcat, left, right);
        }
        // "arithmentic": the system's own text, kept as it is.
        error("operands of arithmentic operator should be of integer or real type", leftPos);
    }

    // Left-associative: a - b - c becomes Sub(Sub(a, b), c). leftPos stays at the start of the
    // whole sum, so an error in a later step still points there.
    dbExprNode* addition() {
        int leftPos = peekPosition();
        dbExprNode* left = multiplication();
        while (lex == tkn_add || lex == tkn_sub) {
            int cop = lex;
            int rightPos = peekPosition();
            dbExprNode* right = multiplication();
            left = arithmetic(cop, left, right, leftPos, rightPos);
        }
        return left;
    }

    // Same shape as addition one level tighter, so a + b * c builds Mul(b, c) first.
    dbExprNode* multiplication() {
        int leftPos = peekPosition();
        dbExprNode* left = power();
        while (lex == tkn_mul || lex == tkn_div) {
            int cop = lex;
            int rightPos = peekPosition();
            dbExprNode* right = power();
            left = arithmetic(cop, left, right, leftPos, rightPos);
        }
        return left;
    }

    // Right-associative, like chain: 2 ^ 3 ^ 2 is 2 ^ (3 ^ 2). The operands are terms, so a unary
    // minus binds tighter: -2 ^ 2 parses as (-2) ^ 2.
    dbExprNode* power() {
        std::vector<Operand> operands;
        int p = peekPosition();
        operands.push_back({term(), p});
        while (lex == tkn_power) {
            p = peekPosition();
            operands.push_back({term(), p});
        }
        dbExprNode* right = operands.back().node;
        int rightPos = operands.back().pos;
        for (size_t i = operands.size() - 1; i-- > 0;) {
            dbExprNode* left = operands[i].node;
            int leftPos = operands[i].pos;
            int lt = left->resultType, rt = right->resultType;
            // integer ^ integer and real ^ integer keep an integer exponent; an integer base with
            // a real exponent is converted, giving a real power.
            if (isInteger(lt) && isInteger(rt)) {
                right = newNode(dbvmPowerInt, left, right);
            } else if (lt == tpReal && isInteger(rt)) {
                right = newNode(dbvmPowerRealInt, left, right);
            } else if ((lt == tpReal || isInteger(lt)) && rt == tpReal) {
                if (isInteger(lt)) left = toReal(left);
                right = newNode(dbvmPowerReal, left, right);
            } else if (lt != tpReal && !isInteger(lt)) {
                error("operands of arithmetic operators should be of integer or real type", leftPos);
            } else {
                error("operands of arithmetic operator should be of integer or real type", rightPos);
            }
            // The left operand's start becomes the start of the combined right side, for an error
            // in the next step.
            rightPos = leftPos;
        }
        return right;
    }

    dbExprNode* stringLiteral() {
        dbExprNode* node = newNode(dbvmLoadStringConstant);
        // len includes the terminating zero; copyOperands copies exactly len bytes.
        node->svalue.len = (int)svalue.size() + 1;
        node->svalue.str = new char[svalue.size() + 1];
        std::memcpy(node->svalue.str, svalue.c_str(), svalue.size() + 1);
        return node;
    }

    // A load of field `fd` of the object that `base` designates (null: the record).
    dbExprNode* load(dbFieldDescriptor* fd, dbExprNode* base) {
        // The opcode is a family base plus a type offset: the base family for a field reached
        // through another object, the self family for a field of the current record. Method fields
        // are indexed from dbField_tpMethodBool, raw binary has its own pair, and other fields add
        // their type code to LoadBool or LoadSelfBool.
        int opcode;
        if (fd->method != nullptr) {
            opcode = (base != nullptr ? dbvmInvokeMethodBool : dbvmInvokeSelfMethodBool)
                     + (fd->type - dbField_tpMethodBool);
        } else if (fd->type == dbField_tpRawBinary) {
            opcode = base != nullptr ? dbvmLoadRawBinary : dbvmLoadSelfRawBinary;
        } else {
            opcode = (base != nullptr ? dbvmLoadBool : dbvmLoadSelfBool) + fd->type;
        }
        dbExprNode* node = newNode(opcode, base);
        node->ref.field = fd;
        node->offset = (nat4)fd->storedOffset;
        return node;
    }

    // `.` and `[ ]` after a primary. `expr` is the primary's value, or null when it is a
    // structure (`structField` of the object that `structBase` designates). `refTable`
    // is the table that a reference value points into. `lex` is the token after it.
    dbExprNode* postfixes(dbExprNode* expr, dbExprNode* structBase, dbFieldDescriptor* structField,
                          dbTableDescriptor* refTable) {
        // Loops until a token that is neither '.' nor '['; each turn ends by scanning the next
        // token into lex.
        for (;;) {
            if (lex == tkn_dot) {
                int dotPos = pos;
                dbFieldDescriptor* fd;
                dbExprNode* base;
                // Inside a structure a component is looked up and its base stays the structure's
                // base object, so naming a nested structure makes no node.
                if (structField != nullptr) {
                    if (scan() != tkn_ident) error("identifier expected", pos);
                    fd = name != nullptr ? structField->findComponent(name) : nullptr;
                    base = structBase;
                } else if (expr != nullptr && expr->resultType == tpReference) {
                    if (scan() != tkn_ident) error("identifier expected", pos);
                    if (refTable == nullptr) error("Field not found", pos);
                    base = newNode(dbvmDeref, expr);
                    base->deref.table = refTable;
                    fd = name != nullptr ? refTable->findField(name) : nullptr;
                } else {
                    error("Left operand of '.' should be structure or reference", dotPos);
                }
                if (fd == nullptr) error("Field not found", pos);
                // A structure result waits in structField and structBase until a component is
                // named; a scalar is loaded, and for a reference its target table is kept for a
                // later '.'.
                if (fd->type == dbField_tpStructure) {
                    structField = fd;
                    structBase = base;
                    expr = nullptr;
                } else {
                    expr = load(fd, base);
                    structField = nullptr;
                    refTable = fd->type == dbField_tpReference ? fd->getRefTable() : nullptr;
                }
                lex = scan();
            } else if (lex == tkn_lbr) {
                // A structure cannot be indexed; only its components can.
                if (structField != nullptr) error("'.' expected", pos);
                int bracketPos = pos;
                // The index is a full condition expression, parsed up to the closing bracket.
                dbExprNode* index = disjunction();
                if (lex != tkn_rbr) error("']' expected", pos);
                if (!isInteger(index->resultType)) error("Index should have integer type", bracketPos);
                // Indexing a string gives a character code and ends the postfix chain: no '.' or
                // '[' is taken after it here.
                if (expr->resultType == tpString) {
                    expr = newNode(dbvmCharAt, expr, index);
                    lex = scan();
                    return expr;
                }
                if (expr->resultType != tpArray) error("Index can be applied only to arrays", bracketPos);
                // An array-of-references parameter has no field descriptor, so each element is a
                // reference of sizeof(oid_t) bytes, read by a LoadReference at offset 0 of the
                // element; refTable stays as it was.
                if (expr->opcode == dbvmLoadVarArrayOfRef || expr->opcode == dbvmLoadVarArrayOfRefPtr) {
                    dbExprNode* element = newNode(dbvmGetAt, expr, index);
                    element->offset = sizeof(oid_t);
                    expr = newNode(dbvmLoadReference, element);
                    expr->ref.field = nullptr;
                    expr->offset = 0;
                    // refTable stays the parameter's table
                } else {
                    // A field array takes the element size from its component descriptor; a
                    // structure element waits for a component name, and other elements are loaded
                    // with the element as their base.
                    dbFieldDescriptor* elem = expr->ref.field->components;
                    dbExprNode* element = newNode(dbvmGetAt, expr, index);
                    element->offset = (nat4)elem->storedSize;
                    if (elem->type == dbField_tpStructure) {
                        structField = elem;
                        structBase = element;
                        expr = nullptr;
                    } else {
                        expr = load(elem, element);
                        refTable = elem->type == dbField_tpReference ? elem->getRefTable() : nullptr;
                    }
                }
                lex = scan();
            } else {
                break;
            }
        }
        // A chain may not end on a bare structure: a component must be named.
        if (structField != nullptr) error("'.' expected", pos);
        return expr;
    }

    // Raises the counter for the life of one term call and lowers it on every exit from that call.
    struct NestingGuard {
        int& counter;
        explicit NestingGuard(int& c) : counter(c) { counter += 1; }
        ~NestingGuard() { counter -= 1; }
    };

    // Parses one primary with its postfixes. It scans its own first token, and each branch leaves
    // lex on the token after the primary: branches that break share the scan at the end, the
    // others scan before they return.
    dbExprNode* term() {
        NestingGuard guard(nesting);
        int cop = scan();
        int p = pos;
        // A leading WHERE keyword is skipped, and startConditionHere is called before the first
        // token of the condition proper.
        if (cop == tkn_where) {
            startConditionHere();
            cop = scan();
            p = pos;
        }
        // Bounds the recursion through term, which comes back here through parentheses, unary
        // operators, functions and EXISTS bodies.
        if (nesting > dbQueryMaxNesting) {
            error("Condition is nested too deeply", p);
        }
        dbExprNode* expr;
        switch (cop) {
        case tkn_ident: {
            // Bound EXISTS variables are looked up before fields, innermost first, so a variable
            // hides a field with the same name.
            for (size_t i = bindings.size(); i-- > 0;) {
                if (bindings[i].name == identifier) {
                    bindings[i].used = true;
                    expr = newNode(dbvmVariable);
                    expr->offset = (nat4)bindings[i].level;
                    lex = scan();
                    return expr;
                }
            }
            // Fields are found through the scanner's name symbol, not through the identifier text.
            dbFieldDescriptor* fd = name != nullptr ? table->findField(name) : nullptr;
            if (fd == nullptr) error("Field not found", p);
            lex = scan();
            // A structure field becomes a pending base for postfixes, which must then name a
            // component.
            if (fd->type == dbField_tpStructure) {
                return postfixes(nullptr, nullptr, fd, nullptr);
            }
            expr = load(fd, nullptr);
            return postfixes(expr, nullptr, nullptr, fd->type == dbField_tpReference ? fd->getRefTable() : nullptr);
        }
        case tkn_exists:
            return exists(p);
        case tkn_current:
        case tkn_first:
        case tkn_last:
            // CURRENT, FIRST and LAST are references into the queried table, so a '.' after them
            // looks fields up there.
            expr = newNode(cop == tkn_current ? dbvmCurrent : cop == tkn_first ? dbvmFirst : dbvmLast);
            lex = scan();
            return postfixes(expr, nullptr, nullptr, table);
        case tkn_null:
            expr = newNode(dbvmLoadNull);
            break;
        case tkn_true:
            expr = newNode(dbvmLoadTrue);
            break;
        case tkn_false:
            expr = newNode(dbvmLoadFalse);
            break;
        case tkn_iconst:
            expr = intLiteral(ivalue);
            break;
        case tkn_fconst:
            expr = newNode(dbvmLoadRealConstant);
            expr->fvalue = fvalue;
            break;
        case tkn_sconst:
            expr = stringLiteral();
            lex = scan();
            return postfixes(expr, nullptr, nullptr, nullptr);
        case tkn_param: {
            // The parameter's variable type picks the load opcode by its offset from qVarBool, and
            // the node keeps the variable's address.
            expr = newNode(dbvmLoadVarBool + varType - dbQueryElement::qVarBool);
            expr->var = varPtr;
            dbTableDescriptor* refTable = varRefTable;
            lex = scan();
            return postfixes(expr, nullptr, nullptr, refTable);
        }
        case tkn_lpar: {
            // After disjunction, lex is the token that ended it; commas make a list, built from
            // the last element back so the chain runs in source order.
            expr = disjunction();
            if (lex == tkn_comma) {
                std::vector<dbExprNode*> elements{expr};
                while (lex == tkn_comma) elements.push_back(disjunction());
                dbExprNode* list = nullptr;
                for (size_t i = elements.size(); i-- > 0;) list = newNode(dbvmList, elements[i], list);
                expr = list;
            }
            // The shared scan after the switch consumes the ')'.
            if (lex != tkn_rpar) error("')' expected", pos);
            break;
        }
        case tkn_add:
            // "sence": the system's own text, kept as it is.
            error("Using of unary plus operator has no sence", p);
        case tkn_sub: {
            expr = term();
            // Constants are negated in place. The integer goes through unsigned arithmetic, so
            // negating the most negative value wraps back to itself instead of overflowing.
            if (expr->opcode == dbvmLoadIntConstant) {
                expr->ivalue = (db_int8)(0 - (nat8)expr->ivalue);
            } else if (expr->opcode == dbvmLoadRealConstant) {
                expr->fvalue = -expr->fvalue;
            } else if (isInteger(expr->resultType)) {
                expr = newNode(dbvmNegInt, expr);
            } else if (expr->resultType == tpReal) {
                expr = newNode(dbvmNegReal, expr);
            } else {
                error("Unary minus can be applied only to integer or real expressions", p);
            }
            return expr;
        }
        case tkn_not: {
            // NOT takes a whole comparison, so not a = b means not (a = b); on an integer it is a
            // bitwise complement, folded for literals.
            expr = comparison();
            if (expr->opcode == dbvmLoadIntConstant) {
                expr->ivalue = ~expr->ivalue;
            } else if (isInteger(expr->resultType)) {
                expr = newNode(dbvmNotInt, expr);
            } else if (expr->resultType == tpBoolean) {
                expr = newNode(dbvmNotBool, expr);
            } else {
                error("NOT operator can be applied only to integer or boolean expressions", p);
            }
            return expr;
        }
        case tkn_length:
        case tkn_lower:
        case tkn_upper:
        case tkn_abs:
        case tkn_integer:
        case tkn_real:
            return function(cop, p);
        default:
            error("operand expected", p);
        }
        lex = scan();
        return expr;
    }

    dbExprNode* function(int cop, int p) {
        // The argument is one term, and postfixes after the call apply to the function's result,
        // as in upper(s)[0].
        dbExprNode* arg = term();
        int type = arg->resultType;
        dbExprNode* expr;
        switch (cop) {
        case tkn_length:
            if (type == tpArray) expr = newNode(dbvmLength, arg);
            else if (type == tpString) expr = newNode(dbvmStringLength, arg);
            else error("LENGTH function is defined only for arrays and strings", p);
            break;
        case tkn_lower:
            if (type != tpString) error("LOWER function can be applied only to string argument", p);
            expr = newNode(dbvmLowerString, arg);
            break;
        case tkn_upper:
            if (type != tpString) error("UPPER function can be applied only to string argument", p);
            expr = newNode(dbvmUpperString, arg);
            break;
        case tkn_abs:
            if (isInteger(type)) expr = newNode(dbvmAbsInt, arg);
            else if (type == tpReal) expr = newNode(dbvmAbsReal, arg);
            else error("ABS function can be applied only to integer or real expression", p);
            break;
        case tkn_integer:
            if (type != tpReal) error("INTEGER function can be applied only to expression of real type", p);
            expr = newNode(dbvmRealToInt, arg);
            break;
        // The only token left here is tkn_real.
        default:
            if (!isInteger(type)) error("REAL function can be applied only to expression of integer type", p);
            expr = newNode(dbvmIntToReal, arg);
            break;
        }
        return postfixes(expr, nullptr, nullptr, nullptr);
    }

    // Whether every evaluation of `node` evaluates a subscript whose index is the index
    // variable of `level` (such a subscript ends the loop at the array's end): reached,
    // blocked (a subscript of a deeper loop's variable, which may end that loop first),
    // or neither. Operands are taken in the order in which the evaluator runs them.
    enum Reach { notReached, reached, blocked };

    // For exists i: (a[i] = 1), the left operand of the equality is GetAt(a, i) with the variable
    // of this level as index, so the result is reached.
    static Reach reach(const dbExprNode* node, int level) {
        switch (node->opcode) {
        case dbvmGetAt:
        case dbvmCharAt: {
            // The array is evaluated before its index, so it is searched first.
            Reach r = reach(node->operand[0], level);
            if (r != notReached) return r;
            const dbExprNode* index = node->operand[1];
            // A variable index of a deeper level blocks; one of a shallower level says nothing
            // about this loop.
            if (index->opcode == dbvmVariable) {
                if ((int)index->offset == level) return reached;
                return (int)index->offset > level ? blocked : notReached;
            }
            return reach(index, level);
        }
        case dbvmOrBool:
        case dbvmAndBool:
            return reach(node->operand[0], level);       // the right one may not run
        // Only the tested value and the low bound are searched.
        case dbvmBetweenInt: case dbvmBetweenReal: case dbvmBetweenString: case dbvmBetweenBinary: {
            Reach r = reach(node->operand[0], level);
            return r != notReached ? r : reach(node->operand[1], level);
        }
        default: {
            // A nested exists runs its body at least once, from its start.
            dbExprNode* kids[3];
            int n = node->children(kids);
            for (int i = 0; i < n; i++) {
                Reach r = reach(kids[i], level);
                if (r != notReached) return r;
            }
            return notReached;
        }
        }
    }

    // Parses EXISTS name : body, where the body is a single term. The variable's level is the
    // count of enclosing EXISTS clauses, so the outermost is 0.
    dbExprNode* exists(int p) {
        if (scan() != tkn_ident) error("Free variable name expected", pos);
        std::string variable = identifier;
        if (scan() != tkn_colon) error("':' expected", pos);
        if (existsDepth >= dbMaxExistsNesting) error("Too many nested EXISTS clauses\n", p);
        int level = existsDepth++;
        // The binding lives only while the body is parsed.
        bindings.push_back({variable, level, false});
        dbExprNode* body = term();
        bool used = bindings.back().used;
        bindings.pop_back();
        existsDepth -= 1;
        // "Expresion": the system's own text, kept as it is.
        if (body->resultType != tpBoolean) error("Expresion in EXISTS clause should be of boolean type", p);
        // A body that never uses its variable needs no loop and stands in for the EXISTS itself.
        if (!used) return body;
        if (reach(body, level) != reached) {
            // Nothing else would end the loop: the variable would run on for ever.
            error("Variable of EXISTS clause should be used as an array index", p);
        }
        // The node stores its level in offset, matching the offset of its dbvmVariable nodes.
        dbExprNode* node = newNode(dbvmExists, body);
        node->offset = (nat4)level;
        return node;
    }

    // Builds the key list in source order through link. Keys may be wrapped in parentheses,
    // counted across keys: opening ones are consumed before a key and closing ones after its ASC
    // or DESC, so order by (a desc), b gives a descending and b ascending.
    void orderByClause() {
        if (scan() != tkn_by) error("BY expected after ORDER", pos);
        dbOrderByNode** link = &orderBy;
        int parentheses = 0;
        do {
            while (scan() == tkn_lpar) parentheses += 1;
            // The first token that is not '(' is pushed back for the term inside disjunction to
            // read.
            unget();
            int keyPos = pos;
            dbExprNode* expr = disjunction();
            // Linked in at once, so freeOrderBy releases it if a check below fails.
            dbOrderByNode* node = new dbOrderByNode;
            *link = node;
            link = &node->next;
            node->table = table;
            // A plain field of the record, or LENGTH of an array field of the record, becomes a
            // field key; other integer, boolean, real, string or reference expressions become
            // expression keys. Every other type is refused.
            if (expr->isSelfField()) {
                node->field = expr->ref.field;
            } else if (expr->opcode == dbvmLength && expr->operand[0]->opcode == dbvmLoadSelfArray) {
                node->field = expr->operand[0]->ref.field;
            } else if (expr->resultType == tpInteger || expr->resultType == tpBoolean || expr->resultType == tpReal
                       || expr->resultType == tpString || expr->resultType == tpReference) {
                node->expr = expr;
            } else {
                error("Expressions in ORDER BY part should have scalar type", keyPos);
            }
            if (lex == tkn_asc) {
                lex = scan();
            } else if (lex == tkn_desc) {
                // Only DESC changes the key; ASC is just consumed.
                node->ascending = false;
                lex = scan();
            }
            while (lex == tkn_rpar) {
                if (--parentheses < 0) error("Unbalanced parentheses ", pos);
                lex = scan();
            }
        } while (lex == tkn_comma);
        if (parentheses != 0) error("Unbalanced parentheses ", pos);
    }

    // Sums the text of the query's expression elements against dbQueryMaxLength. strnlen reads at
    // most one byte more than is still allowed, so an over-long element is caught without
    // measuring all of it: with 10 bytes left, at most 11 are read, and a length of 11 fails.
    void checkLength() {
        size_t total = 0;
        for (dbQueryElement* e = query->firstElement; e != nullptr; e = e->next) {
            if (e->elementType != dbQueryElement::qExpression || e->value == nullptr) continue;
            size_t remaining = dbQueryMaxLength - total;
            size_t n = strnlen((const char*)e->value, remaining + 1);
            if (n > remaining) {
                error("Condition is too long", (int)remaining);
            }
            total += n;
        }
    }

    // Returns to the allocator each node made in this compile that neither the tree nor an ORDER
    // BY expression reaches. Reachable nodes are gathered into a sorted vector of pointers, and
    // each recorded node is looked up there by binary search. With a null tree and no keys, as
    // after an error, every recorded node is freed.
    void freeUnreachable(dbExprNode* tree) {
        std::vector<dbExprNode*> keep;
        std::vector<dbExprNode*> stack;
        if (tree != nullptr) stack.push_back(tree);
        for (dbOrderByNode* o = orderBy; o != nullptr; o = o->next) {
            if (o->expr != nullptr) stack.push_back(o->expr);
        }
        while (!stack.empty()) {
            dbExprNode* node = stack.back();
            stack.pop_back();
            keep.push_back(node);
            dbExprNode* kids[3];
            int n = node->children(kids);
            for (int i = 0; i < n; i++) stack.push_back(kids[i]);
        }
        std::sort(keep.begin(), keep.end());
        dbExprNodeAllocator& allocator = dbExprNodeAllocator::instance;
        std::lock_guard<std::mutex> guard(allocator.mutex);
        for (dbExprNode* node : allocated) {
            if (!std::binary_search(keep.begin(), keep.end(), node)) {
                allocator.deallocate(node);
            }
        }
        allocated.clear();
    }

    // Deletes the key list; the expressions its keys point to are nodes, freed with the others by
    // freeUnreachable.
    void freeOrderBy() {
        while (orderBy != nullptr) {
            dbOrderByNode* next = orderBy->next;
            delete orderBy;
            orderBy = next;
        }
    }

    // Resets all per-compile state and destroys the query's previous result before parsing. An
    // empty condition, or one that starts with ORDER or START, gets a void tree. On success the
    // tree, the keys and the table go to the query, and orderBy is cleared so this object no
    // longer holds them.
    bool compile(dbTableDescriptor* t, dbQuery& q) {
        table = t;
        query = &q;
        q.destroy();
        start(q.firstElement, q.errorOffset);
        bindings.clear();
        existsDepth = 0;
        nesting = 0;
        allocated.clear();
        orderBy = nullptr;
        owner.lastError.clear();
        owner.lastErrorPosition = 0;
        dbExprNode* tree = nullptr;
        try {
            checkLength();
            int cop = scan();
            if (cop == tkn_eof || cop == tkn_order || cop == tkn_start) {
                tree = newNode(dbvmVoid);
            } else {
                // The first token is pushed back so that term can scan it.
                unget();
                tree = disjunction();
                if (tree->resultType != tpBoolean) {
                    error("Conditional expression should have boolean type\n", 0);
                }
            }
            // START FROM is recognized only to be refused.
            if (lex == tkn_start) {
                if (scan() != tkn_from) error("FROM expected after START");
                error("START FROM is not supported");
            }
            if (lex == tkn_order) {
                orderByClause();
            }
        } catch (const Error& e) {
            // The message and position stay in the owner for the public compile to report.
            owner.lastError = e.message;
            owner.lastErrorPosition = e.position;
            freeOrderBy();              // first: its key expressions go with every other node
            freeUnreachable(nullptr);
            return false;
        }
        // Nodes dropped while parsing, such as the list nodes of an IN, are freed here.
        freeUnreachable(tree);
        q.tree = tree;
        q.orderBy = orderBy;
        q.table = t;
        orderBy = nullptr;
        return true;
    }
};

// ---------------------------------------------------------------------------
// What a compiled query reads
// ---------------------------------------------------------------------------

namespace {

// Matches a descriptor by its defining table's name and its long name; any missing part means no
// match.
bool isField(const dbFieldDescriptor* fd, const char* table, const char* field) {
    return fd != nullptr && fd->defTable != nullptr && std::strcmp(fd->defTable->name, table) == 0
           && fd->longName != nullptr && std::strcmp(fd->longName, field) == 0;
}

// A load, a method call or an ORDER BY key reads `fd`; a method reads every stored
// component of its structure.
bool readsField(const dbFieldDescriptor* fd, const char* table, const char* field) {
    if (fd == nullptr) return false;
    if (fd->method == nullptr) return isField(fd, table, field);
    const dbFieldDescriptor* component = fd->components;
    if (component == nullptr) return false;
    // The components form a circular list, so the walk stops when it comes back to the first one;
    // method components are skipped.
    do {
        if (component->method == nullptr && isField(component, table, field)) return true;
        component = component->next;
    } while (component != fd->components);
    return false;
}

// Depth-first walk with its own stack; the first field load or method call that reads the field
// ends it.
bool treeReadsField(const dbExprNode* tree, const char* table, const char* field) {
    std::vector<const dbExprNode*> pending;
    if (tree != nullptr) pending.push_back(tree);
    while (!pending.empty()) {
        const dbExprNode* node = pending.back();
        pending.pop_back();
        int op = node->opcode;
        bool load = node->isFieldLoad() || (op >= dbvmInvokeMethodBool && op <= dbvmInvokeMethodReference)
                    || (op >= dbvmInvokeSelfMethodBool && op <= dbvmInvokeSelfMethodReference);
        if (load && readsField(node->ref.field, table, field)) return true;
        dbExprNode* kids[3];
        int n = node->children(kids);
        for (int i = 0; i < n; i++) pending.push_back(kids[i]);
    }
    return false;
}

}  // namespace

// A null tree reads nothing. Otherwise the condition is checked first, then each ORDER BY key, by
// its field or by its expression.
bool dbCompiledQuery::loadsField(const char* table, const char* field) const {
    if (tree == nullptr) return false;
    if (treeReadsField(tree, table, field)) return true;
    for (const dbOrderByNode* key = orderBy; key != nullptr; key = key->next) {
        if (readsField(key->field, table, field) || treeReadsField(key->expr, table, field)) return true;
    }
    return false;
}

// Keywords are loaded into the symbol table before any query is scanned.
dbQueryCompiler::dbQueryCompiler() : impl(new Impl(*this)) {
    dbSymbolTable::loadKeywords();
}

dbQueryCompiler::~dbQueryCompiler() { delete impl; }

// On failure the stored message and position go to the table's error report as a QueryError.
bool dbQueryCompiler::compile(dbTableDescriptor* table, dbQuery& query) {
    if (impl->compile(table, query)) {
        return true;
    }
    table->reportError(dbDatabase::QueryError, lastError.c_str(), lastErrorPosition);
    return false;
}
