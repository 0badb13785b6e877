// The query compiler: its parser (engine/compiler.cpp, over the scanner of
// engine/query_scanner.h) and the typed expression tree it builds, and the evaluation
// of such a tree against a stored record (engine/evaluate.cpp).
//
// Limits. Conditions come from the network, so compiling never recurses without
// bound: a condition longer than dbQueryMaxLength bytes of text, nested deeper than
// dbQueryMaxNesting, or whose tree would be deeper than dbQueryMaxTreeDepth is a
// compile error ("Condition is too long", "Condition is nested too deeply"). Every
// recursion over a compiled tree (evaluation, copying) is bounded by dbQueryMaxTreeDepth;
// chains of `or` and `and` are walked iteratively and do not count towards it.
// `x in (a, b, ...)` copies its left side once per list element, so a short text can
// ask for a huge tree: a compilation that needs more than dbQueryMaxNodes nodes is
// refused ("Condition is too complex"), since the node allocator keeps every block it
// ever took for the rest of the process. Legitimate conditions within the length limit
// stay far below it.
//
// Evaluation keeps its intermediate strings until the record's evaluation ends; more
// than dbEvaluationMaxMemory bytes of them is reported as an out-of-memory error
// (class 6), which throws. It charges the thread's work meter as it goes
// (engine/work_meter.h), which stops it when an armed meter's time is up.
//
// A like pattern written as a literal is cut into its pieces once, when the condition
// is compiled; any other pattern (a parameter, an expression) every time it is matched.
#pragma once

#include "engine/stdtp.h"
#include "engine/class.h"
#include "engine/query.h"
#include "engine/work_meter.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

class dbDatabase;

constexpr size_t dbQueryMaxLength = 65536;
constexpr int    dbQueryMaxNesting = 128;
constexpr int    dbQueryMaxTreeDepth = 512;
constexpr int    dbMaxExistsNesting = 3;
constexpr size_t dbQueryMaxNodes = 1 << 19;
constexpr size_t dbEvaluationMaxMemory = 64 << 20;

// Node kinds.
enum dbvmCode {
    // field of the record that the base node designates
    dbvmLoadBool = 0, dbvmLoadInt1, dbvmLoadInt2, dbvmLoadInt4, dbvmLoadInt8,
    dbvmLoadReal4, dbvmLoadReal8, dbvmLoadString, dbvmLoadReference, dbvmLoadArray,
    // query method of the object that the base node designates, by result type
    dbvmInvokeMethodBool = 10, dbvmInvokeMethodInt1, dbvmInvokeMethodInt2, dbvmInvokeMethodInt4,
    dbvmInvokeMethodInt8, dbvmInvokeMethodReal4, dbvmInvokeMethodReal8, dbvmInvokeMethodString,
    dbvmInvokeMethodReference,
    dbvmLoadRawBinary = 19,
    // field of the current record
    dbvmLoadSelfBool = 20, dbvmLoadSelfInt1, dbvmLoadSelfInt2, dbvmLoadSelfInt4, dbvmLoadSelfInt8,
    dbvmLoadSelfReal4, dbvmLoadSelfReal8, dbvmLoadSelfString, dbvmLoadSelfReference,
    dbvmLoadSelfArray,
    dbvmInvokeSelfMethodBool = 30, dbvmInvokeSelfMethodInt1, dbvmInvokeSelfMethodInt2,
    dbvmInvokeSelfMethodInt4, dbvmInvokeSelfMethodInt8, dbvmInvokeSelfMethodReal4,
    dbvmInvokeSelfMethodReal8, dbvmInvokeSelfMethodString, dbvmInvokeSelfMethodReference,
    dbvmLoadSelfRawBinary = 39,
    // membership in an array, by the array's element type
    dbvmInArrayBool = 40, dbvmInArrayInt1, dbvmInArrayInt2, dbvmInArrayInt4, dbvmInArrayInt8,
    dbvmInArrayReal4, dbvmInArrayReal8, dbvmInArrayString, dbvmInArrayReference,
    dbvmInString = 49,
    dbvmLength = 50, dbvmStringLength = 51,
    dbvmGetAt = 52,            // element of an array; offset = element size
    dbvmCharAt = 53,
    // parameters, by element type 1..13 of dbQueryElement
    dbvmLoadVarBool = 54, dbvmLoadVarInt1, dbvmLoadVarInt2, dbvmLoadVarInt4, dbvmLoadVarInt8,
    dbvmLoadVarReal4, dbvmLoadVarReal8, dbvmLoadVarString, dbvmLoadVarStringPtr,
    dbvmLoadVarReference, dbvmLoadVarArrayOfRef, dbvmLoadVarArrayOfRefPtr, dbvmLoadVarRawBinary,
    dbvmLoadTrue = 68, dbvmLoadFalse = 69,
    dbvmCurrent = 70, dbvmFirst = 71, dbvmLast = 72,
    dbvmLoadNull = 73,
    dbvmLoadIntConstant = 74, dbvmLoadRealConstant = 75, dbvmLoadStringConstant = 76,
    dbvmOrBool = 77, dbvmAndBool = 78, dbvmNotBool = 79, dbvmIsNull = 80,
    dbvmNegInt = 81, dbvmAddInt, dbvmSubInt, dbvmMulInt, dbvmDivInt, dbvmAndInt, dbvmOrInt,
    dbvmNotInt, dbvmAbsInt, dbvmPowerInt,
    dbvmEqInt = 91, dbvmNeInt, dbvmGtInt, dbvmGeInt, dbvmLtInt, dbvmLeInt, dbvmBetweenInt,
    dbvmNegReal = 98, dbvmAddReal, dbvmSubReal, dbvmMulReal, dbvmDivReal, dbvmAbsReal,
    dbvmPowerReal, dbvmPowerRealInt,
    dbvmEqBinary = 106, dbvmNeBinary, dbvmGtBinary, dbvmGeBinary, dbvmLtBinary, dbvmLeBinary,
    dbvmBetweenBinary,
    dbvmEqReal = 113, dbvmNeReal, dbvmGtReal, dbvmGeReal, dbvmLtReal, dbvmLeReal, dbvmBetweenReal,
    dbvmEqBool = 120, dbvmNeBool,
    dbvmEqReference = 122, dbvmNeReference,
    dbvmEqString = 124, dbvmNeString, dbvmGtString, dbvmGeString, dbvmLtString, dbvmLeString,
    dbvmBetweenString,
    dbvmLikeString = 131, dbvmLikeEscapeString = 132,
    dbvmUpperString = 133, dbvmLowerString = 134,
    dbvmIntToReference = 135, dbvmIntToReal = 136, dbvmRealToInt = 137,
    dbvmStringConcat = 140,
    dbvmDeref = 141,           // the record that a reference designates
    dbvmExists = 142,          // offset = level
    dbvmVariable = 143,        // index variable of exists; offset = level
    dbvmList = 144,            // element of an expression list (only while compiling)
    dbvmVoid = 169,            // the empty condition
    dbvmLastCode = 172
};

// Result types of nodes.
enum dbExprType {
    tpInteger = 0,   // int64
    tpBoolean = 1,
    tpReal = 2,      // 64-bit real
    tpString = 3,    // pointer and length including the NUL
    tpReference = 4, // oid
    tpArray = 5,     // elements and count
    tpRawBinary = 6,
    tpFreeVar = 7,   // index variable of exists
    tpList = 8,      // expression list (only while compiling `in (...)`)
    tpVoid = 9       // no value: the empty condition, and bases (dereference, element)
};

// A like pattern cut into pieces at its '%': '%' matches any run of bytes, '_' any one
// byte, and the escape character makes the byte after it literal (an escape at the
// pattern's end matches nothing). The first piece must match at the start of the text,
// the last at its end, and every piece between at its leftmost place after the one
// before (the leftmost place is always right, as no piece can stretch), so the text is
// read left to right once per piece and never again after a failed try: the time grows
// with the text's length times the number of pieces, not with the product of both
// lengths. A piece without '_' is found with memmem (linear); one with '_' in a long
// text with a bit-parallel scan, one word per 64 bytes of the piece.
class dbLikePattern {
  public:
    // `escape` is the escape byte, or -1 for none.
    dbLikePattern(const char* pattern, int escape);

    // Whether the whole NUL-terminated text matches; charges the meter for what it
    // reads.
    bool matches(const char* text, dbWorkMeter& meter) const;
    // The bytes of the pattern that was cut (the work of cutting it again).
    size_t patternLength() const { return length; }

    struct Piece {
        std::string bytes;        // the bytes to match; anything where `any` is set
        std::vector<bool> any;    // '_' at this place
        bool hasAny = false;
    };

  private:
    std::vector<Piece> pieces;
    size_t length = 0;
    bool matchesNothing = false;  // an escape at the end
};

class dbExprNode {
  public:
    nat1 opcode;
    nat1 resultType;
    nat2 depth;      // height of the subtree (or/and chains count their left operands only)
    nat4 offset;     // field offset; element size of dbvmGetAt; byte size of a raw
                     // comparison; level of dbvmExists and dbvmVariable
    union {
        dbExprNode* operand[3];
        struct {
            dbExprNode*        base;     // null for the current record
            dbFieldDescriptor* field;    // null for an element of an array parameter
        } ref;
        struct {
            dbExprNode*        reference;
            dbTableDescriptor* table;    // the table the reference must point into
        } deref;
        struct {
            dbExprNode*     left;
            dbExprNode*     right;
            dbUDTComparator comparator;  // raw relations (not between: see the field)
        } raw;
        db_int8 ivalue;
        real8   fvalue;
        struct {
            char* str;                   // owned copy
            int   len;                   // including the NUL
            dbLikePattern* like;         // owned: the literal cut as the pattern of
                                         // the like it stands in, or null
        } svalue;
        const void* var;                 // parameter address (or offset in the block)
    };

    // Kind table: result type and number of operands by opcode.
    static const std::array<nat1, dbvmLastCode> nodeTypes;
    static const std::array<nat1, dbvmLastCode> nodeOperands;
    // Mirror of a comparison with swapped operands (> and <, >= and <= exchange).
    static const std::array<nat1, dbvmLastCode> mirrorOpcode;

    bool isParameter() const { return opcode >= dbvmLoadVarBool && opcode <= dbvmLoadVarRawBinary; }
    bool isLiteral() const {
        return opcode == dbvmLoadIntConstant || opcode == dbvmLoadRealConstant
               || opcode == dbvmLoadStringConstant || opcode == dbvmLoadTrue || opcode == dbvmLoadFalse;
    }
    bool isSelfField() const {
        return (opcode >= dbvmLoadSelfBool && opcode <= dbvmLoadSelfArray) || opcode == dbvmLoadSelfRawBinary;
    }
    bool isFieldLoad() const {
        return (opcode >= dbvmLoadBool && opcode <= dbvmLoadArray) || opcode == dbvmLoadRawBinary
               || isSelfField();
    }
    // The operands that are nodes (0 to 3 of them) into `out`; returns their number.
    int children(dbExprNode* out[3]) const;
    // The same as the places that hold them, so that they can be replaced.
    int childLinks(dbExprNode** out[3]);

    // Frees a tree (iteratively) with its string literals; takes the allocator's lock.
    static void destroy(dbExprNode* tree);
};

// Expression nodes come from one free list of 1024-node blocks shared by all threads.
class dbExprNodeAllocator {
  public:
    static dbExprNodeAllocator instance;

    dbExprNode* allocate();
    void deallocate(dbExprNode* node);     // the caller holds `mutex`
    std::mutex mutex;
    bool isAlive() const { return !destroyed; }
    // Nodes handed out and not yet given back (a compiled query holds some).
    size_t nodesInUse() const { return inUse; }

    constexpr dbExprNodeAllocator() = default;
    ~dbExprNodeAllocator();
    dbExprNodeAllocator(const dbExprNodeAllocator&) = delete;
    dbExprNodeAllocator& operator=(const dbExprNodeAllocator&) = delete;

  private:
    struct Block;
    dbExprNode* freeList = nullptr;
    Block*      blocks = nullptr;
    size_t      inUse = 0;
    bool        destroyed = false;
};

// One ORDER BY component.
class dbOrderByNode {
  public:
    dbOrderByNode*     next = nullptr;
    dbFieldDescriptor* field = nullptr;   // key field of the current record, or null
    dbTableDescriptor* table = nullptr;
    dbExprNode*        expr = nullptr;    // key expression when there is no key field
    bool               ascending = true;
};

// The compiler of one thread (kept in the thread's transaction context).
class dbQueryCompiler {
  public:
    dbQueryCompiler();
    ~dbQueryCompiler();
    dbQueryCompiler(const dbQueryCompiler&) = delete;
    dbQueryCompiler& operator=(const dbQueryCompiler&) = delete;

    // Compiles `query` for `table` into the query's compiled part (destroying the old
    // one first). A rejected query is reported once, through the table's database
    // (error class 1, "%s in position %d"), or on stderr in the same form when the table
    // is not bound to a database; false then, and the query has no tree.
    bool compile(dbTableDescriptor* table, dbQuery& query);

    // The last error of this compiler (empty after a successful compilation).
    const std::string& errorMessage() const { return lastError; }
    int errorPosition() const { return lastErrorPosition; }

  private:
    struct Impl;
    Impl* impl;
    std::string lastError;
    int lastErrorPosition = 0;
};

// ---------------------------------------------------------------------------
// Evaluation (engine/evaluate.cpp)
// ---------------------------------------------------------------------------

// A value: read according to the node's result type.
struct dbSynthesizedAttribute {
    union {
        db_int8 ivalue;             // integer, index variable
        bool    bvalue;             // boolean
        real8   fvalue;             // real
        oid_t   oid;                // reference
        struct {
            const char* base;       // characters
            int         size;       // including the NUL
        } str;
        struct {
            const byte* base;       // first element (or stored {count, offs} data)
            int         size;       // element count
        } array;
        const byte* raw;            // raw bytes
        const byte* base;           // object (record or element) for the loads through it
    };
    // The record that holds the object, array elements or string (bounds of every load).
    const byte* low = nullptr;
    const byte* high = nullptr;
};

// The state of one evaluation for one record.
class dbInheritedAttribute {
  public:
    // Looks a reference up: a live record of `table`, or null when it is not one.
    typedef const dbRecord* (*RecordLookup)(void* source, oid_t oid, dbTableDescriptor* table);

    const byte*  record = nullptr;         // the stored record (header first)
    size_t       recordSize = 0;
    oid_t        oid = 0;                  // `current`
    const dbTable* tableRow = nullptr;     // `first`, `last`
    dbDatabase*  database = nullptr;       // error reports (stderr alone when null)
    RecordLookup lookup = nullptr;
    void*        lookupSource = nullptr;
    const byte*  parameterBlock = nullptr; // null: parameter addresses are absolute

    struct Block {
        Block* next;
    };
    Block*       overflowBlocks = nullptr;
    size_t       overflowUsed = 0;         // bytes in overflowBlocks
    nat4         scratchUsed = 0;
    int4         existsIndex[dbMaxExistsNesting + 1] = {};
    alignas(8) char scratch[8192];

    dbInheritedAttribute() = default;
    ~dbInheritedAttribute() { freeOverflow(); }
    dbInheritedAttribute(const dbInheritedAttribute&) = delete;
    dbInheritedAttribute& operator=(const dbInheritedAttribute&) = delete;

    // Sets the record under test (checks its header).
    void setRecord(const byte* rec, oid_t id);
    // n bytes of scratch space, from the heap when the area is full; more than
    // dbEvaluationMaxMemory bytes from the heap raise an out-of-memory error.
    char* allocate(size_t n);
    void freeOverflow();
    // Reports an error of the given class through the database (which throws for
    // classes 2, 3 and 8) after freeing the overflow blocks; throws in any case.
    [[noreturn]] void raise(int errorClass, const char* message, int argument = 0);
};

// Evaluates a node for the record of `state`.
void dbEvaluate(const dbExprNode* node, dbInheritedAttribute& state, dbSynthesizedAttribute& result);
// Evaluates a boolean (or empty) condition.
bool dbEvaluateCondition(const dbExprNode* condition, dbInheritedAttribute& state);
