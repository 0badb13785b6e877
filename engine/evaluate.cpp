// Evaluation of a compiled condition against one stored record, read in place.
//
// Stored bytes may be damaged, and a reference may name any live record: every load
// is checked against the bounds of the record that holds it (its own size), every
// string must end with its NUL inside that record, and every followed reference must
// name a live record of the referenced table. A violation throws dbException(0); no
// load ever reads outside the record.
#include "engine/compiler.h"
#include "engine/cursor.h"
#include "engine/database.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Ends the `exists` loop of `level`: a subscript with its variable ran past the end.
struct ExistsEnd {
    // The `exists` level whose index ran past the end, taken from the variable node's offset; only
    // the `exists` loop with this same level catches it, and every other loop throws it on
    // outwards.
    int level;
};



// The sum is formed in unsigned 64-bit arithmetic, which wraps modulo 2^64, and is then cast back,
// so overflow gives a defined result instead of undefined behaviour: INT64_MAX + 1 gives
// INT64_MIN.
inline db_int8 wrapAdd(db_int8 a, db_int8 b) { return (db_int8)((nat8)a + (nat8)b); }
inline db_int8 wrapSub(db_int8 a, db_int8 b) { return (db_int8)((nat8)a - (nat8)b); }
inline db_int8 wrapMul(db_int8 a, db_int8 b) { return (db_int8)((nat8)a * (nat8)b); }
// 0 - (nat8)a wraps, so negating INT64_MIN gives INT64_MIN again rather than overflowing.
inline db_int8 wrapNeg(db_int8 a) { return (db_int8)(0 - (nat8)a); }

// The six relations of every operand type have their opcodes in one order:
// =, <>, >, >=, <, <=; `which` is the distance from the type's "=".
template <class T>
inline bool relation(int which, T x, T y) {
    // Callers pass op minus the type's "=" opcode, so dbvmGtInt - dbvmEqInt is 2 and selects x >
    // y.
    switch (which) {
    case 0: return x == y;
    case 1: return x != y;
    case 2: return x > y;
    case 3: return x >= y;
    case 4: return x < y;
    default: return x <= y;
    }
}

// Charges for a run of n bytes read or written.
inline nat8 byteUnits(size_t n) { return (nat8)(n / 64); }

using LikePiece = dbLikePattern::Piece;

// Whether the piece matches the text at `at` (which has room for it).
bool pieceMatchesAt(const LikePiece& piece, const char* at) {
    // A position whose `any` flag is set came from '_' and matches any byte; every other position
    // must be equal byte for byte.
    for (size_t k = 0; k < piece.bytes.size(); k++) {
        if (!piece.any[k] && at[k] != piece.bytes[k]) return false;
    }
    return true;
}

// The leftmost place at or after `from` in s[0, n) where the piece matches; npos when
// none.
size_t findPiece(const LikePiece& piece, const char* s, size_t from, size_t n, dbWorkMeter& meter) {
    size_t m = piece.bytes.size();
    // An empty piece comes from two adjacent '%' and matches at once without using up any text.
    if (m == 0) return from;
    // The search range is s[from, n); written this way, a `from` past `n` or a piece longer than
    // the range gives npos and no unsigned wrap. For example, from 5, n 7 and m 3 leaves only 2
    // bytes for 3, so npos.
    if (n < from || n - from < m) return std::string::npos;
    if (!piece.hasAny) {
        meter.charge(1 + byteUnits(n - from));
        // A piece without '_' is a plain byte string, so memmem finds its leftmost place directly;
        // the hit is turned back into an offset from s, not from `from`.
        const void* hit = memmem(s + from, n - from, piece.bytes.data(), m);
        return hit == nullptr ? std::string::npos : (size_t)(static_cast<const char*>(hit) - s);
    }
    // Short texts: trying each place costs less than building the masks.
    if ((n - from) * m <= 65536) {
        // With 1000 bytes left and a 10-byte piece the product is 10000, under 65536, so each
        // start position is tried in turn at a charge of 1 + 10000/64 = 157 units.
        meter.charge(1 + byteUnits((n - from) * m));
        for (size_t i = from; i + m <= n; i++) {
            if (pieceMatchesAt(piece, s + i)) return i;
        }
        return std::string::npos;
    }
    // Shift-And: bit k of the state is set when the piece's first k + 1 bytes end here.
    size_t words = (m + 63) / 64;
    // Building the masks costs 256 * m bytes, and the scan costs one pass over `words` state words
    // per text byte; both are charged before any work is done.
    meter.charge(1 + byteUnits(256 * m) + byteUnits((n - from) * words * 8));
    std::vector<nat8> masks(256 * words, 0);
    // Each byte value b gets a mask in which bit k is set when position k accepts b. A '_'
    // position accepts all 256 values, so its bit is set in every mask.
    for (size_t k = 0; k < m; k++) {
        for (int b = 0; b < 256; b++) {
            if (piece.any[k] || (unsigned char)piece.bytes[k] == b) {
                masks[(size_t)b * words + k / 64] |= (nat8)1 << (k % 64);
            }
        }
    }
    std::vector<nat8> state(words, 0);
    // With m = 70, words is 2 and the last position k = 69 lives in word 1 at bit 69 % 64 = 5.
    nat8 lastBit = (nat8)1 << ((m - 1) % 64);
    for (size_t i = from; i < n; i++) {
        const nat8* mask = &masks[(size_t)(unsigned char)s[i] * words];
        // The carry of 1 shifted into bit 0 lets a match begin at each byte. The top bit of each
        // word moves into bit 0 of the next, so pieces longer than 64 bytes work across words.
        nat8 carry = 1;
        for (size_t w = 0; w < words; w++) {
            nat8 next = state[w] >> 63;
            state[w] = ((state[w] << 1) | carry) & mask[w];
            carry = next;
        }
        // Bit m - 1 set means the whole piece ends at byte i. It therefore starts at i + 1 - m,
        // and that start is the leftmost one because the scan goes left to right.
        if ((state[words - 1] & lastBit) != 0) return i + 1 - m;
    }
    return std::string::npos;
}

// Occurrence of `needle` (n bytes) in `hay` (h bytes), in time linear in both.
bool contains(const char* hay, size_t h, const char* needle, size_t n) {
    // The empty needle occurs in any text, the empty one included.
    if (n == 0) return true;
    if (n > h) return false;
    return memmem(hay, h, needle, n) != nullptr;
}

// Upper or lower case of GBK text: ASCII letters change, the two bytes of a GBK
// character never do (its second byte may look like a letter).
void convertCase(char* dst, const char* src, size_t n, bool upper) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)src[i];
        // A byte from 0x81 to 0xFE that has a following non-NUL byte inside the n bytes is copied
        // together with that byte, unchanged, as one GBK pair. A lead byte at the end, or one
        // before a NUL, is treated as a single byte.
        if (c >= 0x81 && c != 0xFF && i + 1 < n && src[i + 1] != '\0') {
            dst[i] = (char)c;
            dst[i + 1] = src[i + 1];
            i += 1;
            continue;
        }
        // Only ASCII letters change case: 'a'..'z' become 'A'..'Z' when upper is set, and 'A'..'Z'
        // become 'a'..'z' otherwise. Every other byte is copied as it is.
        if (upper && c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
        dst[i] = (char)c;
    }
}

// Walks the compiled expression tree node by node for the record held in the inherited state. Each
// node charges the thread's work meter, every stored load is bounds-checked, and string results
// are placed in the state's scratch memory.
class Evaluator {
  public:
    // The meter belongs to the thread that builds the evaluator, so all charges from one
    // evaluation fall on that thread's deadline.
    explicit Evaluator(dbInheritedAttribute& state) : st(state), meter(dbWorkMeter::ofThisThread()) {}

    [[noreturn]] void damaged() {
        // Overflow string blocks are freed before throwing, so heap memory taken by this
        // evaluation does not outlive it.
        st.freeOverflow();
        throw dbException(0);
    }

    // `size` bytes at `p`, inside [low, high).
    void check(const byte* p, size_t size, const byte* low, const byte* high) {
        // The test is written as size > high - p, not p + size > high, so a huge size cannot wrap
        // the pointer. For example, with low 1000, high 1100, p 1096 and size 8, only 4 bytes are
        // left and the load is rejected.
        if (p < low || p > high || size > (size_t)(high - p)) damaged();
    }

    // A raw comparison reads the size of one field from both sides: a raw field of
    // another size must still hold that many bytes inside its record. (A parameter
    // has no bounds: the program gives a variable of the right size.)
    void checkRaw(const dbSynthesizedAttribute& x, size_t size) {
        // A null `high` marks a parameter value, which has no record bounds to test.
        if (x.high != nullptr) check(x.raw, size, x.low, x.high);
    }

    // The string whose stored {size, offset} is at `p`, its offset counted from `obj`:
    // its characters and their NUL must lie inside the record [low, high).
    void loadString(const byte* p, const byte* obj, const byte* low, const byte* high,
                    dbSynthesizedAttribute& v) {
        dbVarying s = dbLoad<dbVarying>(p);
        const byte* chars = obj + s.offs;
        // The stored size counts the NUL, so a valid string has size at least 1. The empty string
        // is stored as size 1 holding just the NUL.
        if (s.size < 1) damaged();
        check(chars, (size_t)s.size, low, high);
        // Requiring a NUL at the last counted byte keeps the strcmp and strlen calls on this
        // string inside the record.
        if (chars[s.size - 1] != 0) damaged();
        v.str.base = (const char*)chars;
        v.str.size = s.size;
    }

    const byte* parameter(const dbExprNode* e) {
        const byte* address = (const byte*)e->var;
        if (st.parameterBlock != nullptr) {
            // When a parameter block is given, e->var holds an offset into it rather than an
            // address.
            address = st.parameterBlock + (size_t)e->var;
        }
        if (address == nullptr) damaged();
        return address;
    }

    // Loads a stored field of `type` at `offset` in the object at `obj`, held by the
    // record [low, high).
    void loadField(int type, const dbFieldDescriptor* fd, const byte* obj, nat4 offset, const byte* low,
                   const byte* high, dbSynthesizedAttribute& v) {
        // The low and high bounds are copied into v, so a later element access, subscript or raw
        // comparison on this value checks against the same record.
        const byte* p = obj + offset;
        v.low = low;
        v.high = high;
        switch (type) {
        case dbField_tpBool:
            check(p, 1, low, high);
            v.bvalue = *p != 0;
            return;
        case dbField_tpInt1:
            check(p, 1, low, high);
            // The byte is read as int1, so a stored 0xFF gives -1.
            v.ivalue = (int1)*p;
            return;
        case dbField_tpInt2:
            check(p, 2, low, high);
            v.ivalue = dbLoad<int2>(p);
            return;
        case dbField_tpInt4:
            check(p, 4, low, high);
            v.ivalue = dbLoad<int4>(p);
            return;
        case dbField_tpInt8:
            check(p, 8, low, high);
            v.ivalue = dbLoad<db_int8>(p);
            return;
        case dbField_tpReal4:
            check(p, 4, low, high);
            v.fvalue = dbLoad<real4>(p);
            return;
        case dbField_tpReal8:
            check(p, 8, low, high);
            v.fvalue = dbLoad<real8>(p);
            return;
        case dbField_tpString:
            check(p, 8, low, high);
            loadString(p, obj, low, high, v);
            return;
        case dbField_tpReference:
            check(p, 4, low, high);
            // Only the low 4 bytes are read; the check on the line above covers exactly those 4
            // bytes.
            v.oid = (oid_t)dbLoad<int4>(p);
            return;
        case dbField_tpArray: {
            check(p, 8, low, high);
            dbVarying a = dbLoad<dbVarying>(p);
            if (a.size < 0) damaged();
            const byte* elements = obj + a.offs;
            // The check covers every element, not just the header, so later element loads through
            // GetAt and inArray stay inside the record. For example, 3 elements of stored size 8
            // need 24 bytes from `elements`.
            check(elements, (size_t)a.size * fd->components->storedSize, low, high);
            v.array.base = elements;
            v.array.size = a.size;
            return;
        }
        default:   // raw bytes
            // Raw fields have no stored length of their own, so the descriptor's stored size is
            // used both for the check and for later comparisons.
            check(p, fd->storedSize, low, high);
            v.raw = p;
            return;
        }
    }

    void invoke(const dbExprNode* e, const byte* obj, const byte* low, const byte* high,
                dbSynthesizedAttribute& v) {
        const dbFieldDescriptor* fd = e->ref.field;
        // The stored part of the object is checked before the method runs, since the method reads
        // the object directly.
        check(obj + fd->storedOffset, fd->storedSize, low, high);
        // Method field types follow the plain types in the same order, so subtracting
        // dbField_tpMethodBool gives the matching plain type.
        int resultType = fd->type - dbField_tpMethodBool;
        union {
            bool  b;
            int1  i1;
            int2  i2;
            int4  i4;
            db_int8 i8;
            real4 f4;
            real8 f8;
            oid_t oid;
        } result{};
        fd->method->invoke(obj, &result);
        switch (resultType) {
        case dbField_tpBool: v.bvalue = result.b; break;
        case dbField_tpInt1: v.ivalue = result.i1; break;
        case dbField_tpInt2: v.ivalue = result.i2; break;
        case dbField_tpInt4: v.ivalue = result.i4; break;
        case dbField_tpInt8: v.ivalue = result.i8; break;
        case dbField_tpReal4: v.fvalue = result.f4; break;
        case dbField_tpReal8: v.fvalue = result.f8; break;
        case dbField_tpReference: v.oid = result.oid; break;
        // Any result type not listed above leads to damaged() and throws dbException(0).
        default: damaged();
        }
    }

    // This reads ivalue whatever the node computed; the compiled tree gives this call only
    // integer-typed nodes.
    db_int8 integer(const dbExprNode* e) {
        dbSynthesizedAttribute v;
        eval(e, v);
        return v.ivalue;
    }

    real8 real(const dbExprNode* e) {
        dbSynthesizedAttribute v;
        eval(e, v);
        return v.fvalue;
    }

    // or/and chains run along their right operand without recursion.
    bool boolean(const dbExprNode* e) {
        for (;;) {
            if (e->opcode == dbvmOrBool) {
                if (boolean(e->operand[0])) return true;
                e = e->operand[1];
            } else if (e->opcode == dbvmAndBool) {
                if (!boolean(e->operand[0])) return false;
                e = e->operand[1];
            } else {
                dbSynthesizedAttribute v;
                eval(e, v);
                return v.bvalue;
            }
        }
    }

    db_int8 powerInt(db_int8 base, db_int8 exponent) {
        // A base of 2 is a shift. A negative exponent, or one of 64 or more, gives 0, and 2^63
        // gives INT64_MIN after the cast.
        if (base == 2) {
            if (exponent < 0 || exponent >= 64) return 0;
            return (db_int8)((nat8)1 << exponent);
        }
        // Zero raised to a negative power is checked first, so the 1 / base below never divides by
        // zero.
        if (base == 0 && exponent < 0) {
            st.raise(dbDatabase::ArithmeticError, "Raise zero to negative power");
        }
        nat8 e = (nat8)exponent;
        if (exponent < 0) {
            // Integer reciprocal: 1 and -1 keep their value, and any other base becomes 0. So 3^-2
            // gives 0, and (-1)^-3 runs as (-1)^3 and gives -1.
            base = 1 / base;
            // 0 - e on nat8 also handles INT64_MIN: (nat8)INT64_MIN is 2^63, and 0 - 2^63 is again
            // 2^63.
            e = 0 - e;
        }
        db_int8 result = 1;
        // Square-and-multiply takes one step per bit of the exponent, so even 2^63 - 1 takes 63
        // rounds, all of them wrapping.
        while (e != 0) {
            if (e & 1) result = wrapMul(result, base);
            base = wrapMul(base, base);
            e >>= 1;
        }
        return result;
    }

    real8 powerRealInt(real8 base, db_int8 exponent) {
        if (base == 0 && exponent < 0) {
            st.raise(dbDatabase::ArithmeticError, "Raise zero to negative power");
        }
        nat8 e = (nat8)exponent;
        if (exponent < 0) {
            // A negative exponent works on the reciprocal: 2.0^-3 becomes 0.5^3 and gives 0.125.
            base = 1 / base;
            e = 0 - e;
        }
        real8 result = 1;
        while (e != 0) {
            if (e & 1) result *= base;
            base *= base;
            e >>= 1;
        }
        return result;
    }

    // Element `index` of an array or string of `count` (characters: without the NUL).
    void checkIndex(const dbExprNode* indexNode, db_int8 index, db_int8 count) {
        // The unsigned comparison rejects negative indexes too, because -1 becomes 2^64 - 1, which
        // is never below a count.
        if ((nat8)index >= (nat8)count) {
            if (indexNode->opcode == dbvmVariable) {
                // An `exists` variable that runs past the end is the normal end of its loop, not
                // an error. It is thrown as ExistsEnd carrying the loop's level.
                throw ExistsEnd{(int)indexNode->offset};
            }
            // raise writes the class-3 line and throws, so control never returns here for a bad
            // constant or computed index.
            st.raise(dbDatabase::IndexOutOfRangeError, nullptr, (int)index);
        }
    }

    bool inArray(int elementType, const dbSynthesizedAttribute& left, const dbSynthesizedAttribute& array) {
        // All of the array's bytes were already checked when it was loaded, either by loadField or
        // through a parameter's size, so the loops below read without further checks.
        const byte* p = array.array.base;
        int n = array.array.size;
        // A flat charge of 1 plus one unit per 16 elements, whatever the element width.
        meter.charge(1 + (nat8)n / 16);
        switch (elementType) {
        case dbField_tpBool:
            for (int i = 0; i < n; i++) if ((p[i] != 0) == left.bvalue) return true;
            return false;
        case dbField_tpInt1:
            // The probe is narrowed to the element's width before comparing, so only its low byte
            // takes part here, and its low 2 or 4 bytes in the two cases below.
            for (int i = 0; i < n; i++) if ((int1)p[i] == (int1)left.ivalue) return true;
            return false;
        case dbField_tpInt2:
            for (int i = 0; i < n; i++) if (dbLoad<int2>(p + 2 * i) == (int2)left.ivalue) return true;
            return false;
        case dbField_tpInt4:
            for (int i = 0; i < n; i++) if (dbLoad<int4>(p + 4 * i) == (int4)left.ivalue) return true;
            return false;
        case dbField_tpInt8:
            for (int i = 0; i < n; i++) if (dbLoad<db_int8>(p + 8 * (size_t)i) == left.ivalue) return true;
            return false;
        case dbField_tpReal4: {
            // The probe is converted to real4 once before the loop, so it is compared with each
            // stored float at float precision.
            real4 f = realToFloat(left.fvalue);
            for (int i = 0; i < n; i++) if (dbLoad<real4>(p + 4 * i) == f) return true;
            return false;
        }
        case dbField_tpReal8:
            for (int i = 0; i < n; i++) if (dbLoad<real8>(p + 8 * (size_t)i) == left.fvalue) return true;
            return false;
        case dbField_tpString:
            for (int i = 0; i < n; i++) {
                const byte* elem = p + 8 * (size_t)i;
                dbSynthesizedAttribute s;
                // Each string element is a {size, offset} pair whose offset counts from the
                // element itself, and it is checked against the array's record bounds.
                loadString(elem, elem, array.low, array.high, s);
                if (std::strcmp(s.str.base, left.str.base) == 0) return true;
            }
            return false;
        default:   // references
            // Reference elements are 4-byte oids, whatever the width of oid_t in memory.
            for (int i = 0; i < n; i++) if ((oid_t)dbLoad<int4>(p + 4 * i) == left.oid) return true;
            return false;
        }
    }

    // Evaluates node e for the state's record into v. It reads the record in place and
    // the records its references name (only through the state's lookup, so only live
    // records of the referenced table), each load checked against the bounds of the
    // record that holds it, and the program's parameters; it changes nothing but v,
    // the state's scratch space (string results; what it took from the heap is freed
    // when it throws an error) and the indexes of the `exists` loops. Damaged stored
    // data or a bad reference throws dbException(0); a null reference, an arithmetic
    // error, an index out of range or string results past the memory limit go through
    // raise (classes 8, 2, 3 and 6).
    // ExistsEnd leaves it only towards the `exists` loop of its level.
    void eval(const dbExprNode* e, dbSynthesizedAttribute& v) {
        // One unit per node visited, before any work, so a deep or repeated tree reaches the
        // deadline even when each node is cheap.
        meter.charge(1);
        dbSynthesizedAttribute a, b, c;
        int op = e->opcode;
        switch (op) {
        case dbvmLoadBool: case dbvmLoadInt1: case dbvmLoadInt2: case dbvmLoadInt4: case dbvmLoadInt8:
        case dbvmLoadReal4: case dbvmLoadReal8: case dbvmLoadString: case dbvmLoadReference:
        case dbvmLoadArray: case dbvmLoadRawBinary:
            eval(e->ref.base, a);
            // Elements of an array parameter of references have no field descriptor: e->offset is
            // the element's place in the array, and the load is checked against the bounds that
            // the parameter load set.
            if (e->ref.field == nullptr) {    // element of an array parameter: a reference
                check(a.base + e->offset, 4, a.low, a.high);
                v.oid = (oid_t)dbLoad<int4>(a.base + e->offset);
                v.low = a.low;
                v.high = a.high;
                return;
            }
            // The load opcodes run in the same order as the field types, so op - dbvmLoadBool is
            // the field type. Raw binary is handled apart from that order.
            loadField(op == dbvmLoadRawBinary ? dbField_tpRawBinary : op - dbvmLoadBool, e->ref.field, a.base,
                      e->offset, a.low, a.high, v);
            return;
        case dbvmLoadSelfBool: case dbvmLoadSelfInt1: case dbvmLoadSelfInt2: case dbvmLoadSelfInt4:
        case dbvmLoadSelfInt8: case dbvmLoadSelfReal4: case dbvmLoadSelfReal8: case dbvmLoadSelfString:
        case dbvmLoadSelfReference: case dbvmLoadSelfArray: case dbvmLoadSelfRawBinary:
            loadField(op == dbvmLoadSelfRawBinary ? dbField_tpRawBinary : op - dbvmLoadSelfBool, e->ref.field,
                      st.record, e->offset, st.record, st.record + st.recordSize, v);
            return;
        case dbvmInvokeMethodBool: case dbvmInvokeMethodInt1: case dbvmInvokeMethodInt2:
        case dbvmInvokeMethodInt4: case dbvmInvokeMethodInt8: case dbvmInvokeMethodReal4:
        case dbvmInvokeMethodReal8: case dbvmInvokeMethodString: case dbvmInvokeMethodReference:
            eval(e->ref.base, a);
            invoke(e, a.base, a.low, a.high, v);
            return;
        case dbvmInvokeSelfMethodBool: case dbvmInvokeSelfMethodInt1: case dbvmInvokeSelfMethodInt2:
        case dbvmInvokeSelfMethodInt4: case dbvmInvokeSelfMethodInt8: case dbvmInvokeSelfMethodReal4:
        case dbvmInvokeSelfMethodReal8: case dbvmInvokeSelfMethodString: case dbvmInvokeSelfMethodReference:
            invoke(e, st.record, st.record, st.record + st.recordSize, v);
            return;

        case dbvmDeref: {
            eval(e->deref.reference, a);
            // Following a null reference is a caller's error (class 8), not damage.
            if (a.oid == 0) {
                st.raise(dbDatabase::NullReferenceError, nullptr);
            }
            // The lookup returns only live records of the table that is referenced. Without a
            // lookup, or with an oid that names nothing suitable, the result is null, and that is
            // treated as damage.
            const dbRecord* rec = st.lookup != nullptr ? st.lookup(st.lookupSource, a.oid, e->deref.table) : nullptr;
            // A record must be at least as large as its header. Its own size then becomes the
            // bounds for loads made through it.
            if (rec == nullptr || rec->size < (int4)sizeof(dbRecord)) damaged();
            v.base = (const byte*)rec;
            v.low = v.base;
            v.high = v.base + rec->size;
            return;
        }
        case dbvmGetAt: {
            eval(e->operand[0], a);
            db_int8 index = integer(e->operand[1]);
            checkIndex(e->operand[1], index, a.array.size);
            // e->offset holds the element size. The element is located but not read here: its
            // later field load checks against the array record's bounds, which are carried
            // forward.
            v.base = a.array.base + (size_t)index * e->offset;
            v.low = a.low;
            v.high = a.high;
            return;
        }
        case dbvmCharAt: {
            eval(e->operand[0], a);
            db_int8 index = integer(e->operand[1]);
            // Characters are counted without the NUL, so for "abc" (size 4) only indexes 0 to 2
            // are allowed.
            checkIndex(e->operand[1], index, a.str.size - 1);
            // The byte is read as unsigned char, so character values run from 0 to 255, and GBK
            // bytes are never negative.
            v.ivalue = (unsigned char)a.str.base[index];
            return;
        }
        case dbvmLength:
            eval(e->operand[0], a);
            v.ivalue = a.array.size;
            return;
        case dbvmStringLength:
            eval(e->operand[0], a);
            // The stored size includes the NUL, so "abc" gives 3.
            v.ivalue = a.str.size - 1;
            return;

        case dbvmLoadVarBool:
            v.bvalue = *parameter(e) != 0;
            return;
        case dbvmLoadVarInt1:
            v.ivalue = (int1)*parameter(e);
            return;
        case dbvmLoadVarInt2:
            v.ivalue = dbLoad<int2>(parameter(e));
            return;
        case dbvmLoadVarInt4:
            v.ivalue = dbLoad<int4>(parameter(e));
            return;
        case dbvmLoadVarInt8:
            v.ivalue = dbLoad<db_int8>(parameter(e));
            return;
        case dbvmLoadVarReal4:
            v.fvalue = dbLoad<real4>(parameter(e));
            return;
        case dbvmLoadVarReal8:
            v.fvalue = dbLoad<real8>(parameter(e));
            return;
        case dbvmLoadVarString: {
            const char* s = (const char*)parameter(e);
            v.str.base = s;
            // A string parameter is the characters themselves, NUL-terminated. The size kept in v
            // counts the NUL, like stored strings.
            v.str.size = (int)std::strlen(s) + 1;
            return;
        }
        case dbvmLoadVarStringPtr: {
            const char* s = dbLoad<const char*>(parameter(e));
            // A null string pointer is read as the empty string.
            if (s == nullptr) s = "";
            v.str.base = s;
            v.str.size = (int)std::strlen(s) + 1;
            return;
        }
        case dbvmLoadVarReference:
            v.oid = (oid_t)dbLoad<int4>(parameter(e));
            return;
        case dbvmLoadVarArrayOfRef:
        case dbvmLoadVarArrayOfRefPtr: {
            const void* at = parameter(e);
            const dbAnyArray* array = (const dbAnyArray*)at;
            if (op == dbvmLoadVarArrayOfRefPtr) {
                array = dbLoad<const dbAnyArray*>(at);   // the parameter holds a pointer to it
                if (array == nullptr) damaged();
            }
            const dbArray<dbAnyReference>* refs = reinterpret_cast<const dbArray<dbAnyReference>*>(array);
            // A negative size is treated as 0, and a null data pointer gives an empty array. The
            // bounds set below cover exactly n oids for the element loads.
            int n = refs->size() > 0 ? refs->size() : 0;
            v.array.base = (const byte*)refs->data();
            v.array.size = v.array.base != nullptr ? n : 0;
            v.low = v.array.base;
            v.high = v.array.base + (size_t)v.array.size * sizeof(oid_t);
            return;
        }
        case dbvmLoadVarRawBinary:
            v.raw = parameter(e);
            return;

        case dbvmLoadTrue: v.bvalue = true; return;
        case dbvmLoadFalse: v.bvalue = false; return;
        case dbvmLoadNull: v.oid = 0; return;
        case dbvmCurrent: v.oid = st.oid; return;
        // Without a table row, first and last are the null reference.
        case dbvmFirst: v.oid = st.tableRow != nullptr ? (oid_t)st.tableRow->firstRow : 0; return;
        case dbvmLast: v.oid = st.tableRow != nullptr ? (oid_t)st.tableRow->lastRow : 0; return;
        case dbvmLoadIntConstant: v.ivalue = e->ivalue; return;
        case dbvmLoadRealConstant: v.fvalue = e->fvalue; return;
        case dbvmLoadStringConstant:
            v.str.base = e->svalue.str;
            v.str.size = e->svalue.len;
            return;
        case dbvmVariable:
            // The current index of the `exists` loop at this level, set by dbvmExists.
            v.ivalue = st.existsIndex[e->offset];
            return;
        case dbvmVoid:
            // The empty condition is true.
            v.bvalue = true;
            return;

        case dbvmOrBool:
        case dbvmAndBool:
            v.bvalue = boolean(e);
            return;
        case dbvmNotBool:
            v.bvalue = !boolean(e->operand[0]);
            return;
        case dbvmIsNull:
            eval(e->operand[0], a);
            v.bvalue = a.oid == 0;
            return;

        case dbvmNegInt: v.ivalue = wrapNeg(integer(e->operand[0])); return;
        case dbvmAddInt: {
            db_int8 x = integer(e->operand[0]);
            db_int8 y = integer(e->operand[1]);
            v.ivalue = wrapAdd(x, y);
            return;
        }
        case dbvmSubInt: {
            db_int8 x = integer(e->operand[0]);
            db_int8 y = integer(e->operand[1]);
            v.ivalue = wrapSub(x, y);
            return;
        }
        case dbvmMulInt: {
            db_int8 x = integer(e->operand[0]);
            db_int8 y = integer(e->operand[1]);
            v.ivalue = wrapMul(x, y);
            return;
        }
        case dbvmDivInt: {
            db_int8 x = integer(e->operand[0]);
            db_int8 y = integer(e->operand[1]);
            if (y == 0) st.raise(dbDatabase::ArithmeticError, "Division by zero");
            // INT64_MIN / -1 overflows in C++, so division by -1 is done as a wrapping negation
            // and gives INT64_MIN.
            v.ivalue = y == -1 ? wrapNeg(x) : x / y;
            return;
        }
        case dbvmAndInt: {
            auto x = integer(e->operand[0]);
            auto y = integer(e->operand[1]);
            v.ivalue = x & y;
            return;
        }
        case dbvmOrInt: {
            auto x = integer(e->operand[0]);
            auto y = integer(e->operand[1]);
            v.ivalue = x | y;
            return;
        }
        case dbvmNotInt: v.ivalue = ~integer(e->operand[0]); return;
        case dbvmAbsInt: {
            db_int8 x = integer(e->operand[0]);
            // The absolute value of INT64_MIN wraps back to INT64_MIN.
            v.ivalue = x < 0 ? wrapNeg(x) : x;
            return;
        }
        case dbvmPowerInt: {
            db_int8 x = integer(e->operand[0]);
            v.ivalue = powerInt(x, integer(e->operand[1]));
            return;
        }

        case dbvmEqInt: case dbvmNeInt: case dbvmGtInt:
        case dbvmGeInt: case dbvmLtInt: case dbvmLeInt: {
            auto x = integer(e->operand[0]);
            auto y = integer(e->operand[1]);
            v.bvalue = relation(op - dbvmEqInt, x, y);
            return;
        }
        case dbvmBetweenInt: {
            db_int8 x = integer(e->operand[0]);
            // The upper bound is evaluated only when the lower one holds.
            v.bvalue = x >= integer(e->operand[1]) && x <= integer(e->operand[2]);
            return;
        }

        case dbvmNegReal: v.fvalue = -real(e->operand[0]); return;
        case dbvmAddReal: {
            auto x = real(e->operand[0]);
            auto y = real(e->operand[1]);
            v.fvalue = x + y;
            return;
        }
        case dbvmSubReal: {
            auto x = real(e->operand[0]);
            auto y = real(e->operand[1]);
            v.fvalue = x - y;
            return;
        }
        case dbvmMulReal: {
            auto x = real(e->operand[0]);
            auto y = real(e->operand[1]);
            v.fvalue = x * y;
            return;
        }
        case dbvmDivReal: {
            real8 x = real(e->operand[0]);
            real8 y = real(e->operand[1]);
            // Any zero divisor raises class 2, including 0/0, so no infinity or NaN comes out of a
            // division.
            if (y == 0) st.raise(dbDatabase::ArithmeticError, "Division by zero");
            v.fvalue = x / y;
            return;
        }
        case dbvmAbsReal: v.fvalue = std::fabs(real(e->operand[0])); return;
        case dbvmPowerReal: {
            real8 x = real(e->operand[0]);
            real8 y = real(e->operand[1]);
            // A negative base is refused for any exponent, including whole-number ones, because
            // those go through dbvmPowerRealInt.
            if (x < 0) st.raise(dbDatabase::ArithmeticError, "Power operator returns complex result");
            if (x == 0 && y < 0) st.raise(dbDatabase::ArithmeticError, "Raise zero to negative power");
            v.fvalue = std::pow(x, y);
            return;
        }
        case dbvmPowerRealInt: {
            real8 x = real(e->operand[0]);
            v.fvalue = powerRealInt(x, integer(e->operand[1]));
            return;
        }

        case dbvmEqReal: case dbvmNeReal: case dbvmGtReal:
        case dbvmGeReal: case dbvmLtReal: case dbvmLeReal: {
            auto x = real(e->operand[0]);
            auto y = real(e->operand[1]);
            v.bvalue = relation(op - dbvmEqReal, x, y);
            return;
        }
        case dbvmBetweenReal: {
            real8 x = real(e->operand[0]);
            v.bvalue = x >= real(e->operand[1]) && x <= real(e->operand[2]);
            return;
        }

        case dbvmEqBinary: case dbvmNeBinary: case dbvmGtBinary:
        case dbvmGeBinary: case dbvmLtBinary: case dbvmLeBinary: {
            eval(e->raw.left, a);
            eval(e->raw.right, b);
            // The comparator reads e->offset bytes from both sides, so both are checked for that
            // many bytes first. A raw field of another size must still hold that many bytes in its
            // record.
            checkRaw(a, e->offset);
            checkRaw(b, e->offset);
            int diff = e->raw.comparator(a.raw, b.raw, e->offset);
            v.bvalue = relation(op - dbvmEqBinary, diff, 0);
            return;
        }
        case dbvmBetweenBinary: {
            // The comparator comes from the tested operand's field and is used for both bounds.
            dbUDTComparator comparator = e->operand[0]->ref.field->comparator;
            eval(e->operand[0], a);
            eval(e->operand[1], b);
            checkRaw(a, e->offset);
            checkRaw(b, e->offset);
            // The upper bound is evaluated only when the value is not below the lower one.
            if (comparator(a.raw, b.raw, e->offset) < 0) {
                v.bvalue = false;
                return;
            }
            eval(e->operand[2], c);
            checkRaw(c, e->offset);
            v.bvalue = comparator(a.raw, c.raw, e->offset) <= 0;
            return;
        }

        case dbvmEqBool:
        case dbvmNeBool: {
            bool x = boolean(e->operand[0]);
            bool y = boolean(e->operand[1]);
            v.bvalue = op == dbvmEqBool ? x == y : x != y;
            return;
        }
        case dbvmEqReference:
        case dbvmNeReference:
            eval(e->operand[0], a);
            eval(e->operand[1], b);
            v.bvalue = op == dbvmEqReference ? a.oid == b.oid : a.oid != b.oid;
            return;

        case dbvmEqString: case dbvmNeString: case dbvmGtString:
        case dbvmGeString: case dbvmLtString: case dbvmLeString: {
            eval(e->operand[0], a);
            eval(e->operand[1], b);
            int diff = compareStrings(a, b);
            v.bvalue = relation(op - dbvmEqString, diff, 0);
            return;
        }
        case dbvmBetweenString:
            eval(e->operand[0], a);
            eval(e->operand[1], b);
            if (compareStrings(a, b) < 0) {
                v.bvalue = false;
                return;
            }
            eval(e->operand[2], c);
            v.bvalue = compareStrings(a, c) <= 0;
            return;

        case dbvmLikeString:
        case dbvmLikeEscapeString: {
            eval(e->operand[0], a);
            const dbExprNode* pattern = e->operand[1];
            // A constant pattern that was compiled ahead of time is matched directly. Any other
            // pattern is built again for each record, at a charge of one unit per 64 pattern
            // bytes.
            if (pattern->opcode == dbvmLoadStringConstant && pattern->svalue.like != nullptr) {
                v.bvalue = pattern->svalue.like->matches(a.str.base, meter);
                return;
            }
            eval(pattern, b);
            int escape = -1;
            if (op == dbvmLikeEscapeString) {
                eval(e->operand[2], c);
                // Only the first byte of the escape operand is used, and an empty escape string
                // means no escape character.
                if (c.str.base[0] != '\0') escape = (unsigned char)c.str.base[0];
            }
            meter.charge(byteUnits((size_t)b.str.size));
            v.bvalue = dbLikePattern(b.str.base, escape).matches(a.str.base, meter);
            return;
        }
        case dbvmUpperString:
        case dbvmLowerString: {
            eval(e->operand[0], a);
            meter.charge(byteUnits((size_t)a.str.size));
            // The copy lives in the state's scratch memory or its overflow blocks, until the
            // record's evaluation ends. Past dbEvaluationMaxMemory, allocate raises class 6.
            char* copy = st.allocate((size_t)a.str.size);
            convertCase(copy, a.str.base, (size_t)a.str.size - 1, op == dbvmUpperString);
            copy[a.str.size - 1] = '\0';
            v.str.base = copy;
            v.str.size = a.str.size;
            return;
        }
        case dbvmStringConcat: {
            eval(e->operand[0], a);
            eval(e->operand[1], b);
            // One NUL is dropped: "ab" (size 3) plus "cd" (size 3) needs 3 - 1 + 3 = 5 bytes for
            // "abcd" and its NUL.
            size_t n = (size_t)a.str.size - 1 + (size_t)b.str.size;
            // The total must fit the int size field of a string result.
            if (n > (size_t)std::numeric_limits<int>::max()) damaged();
            meter.charge(byteUnits(n));
            char* s = st.allocate(n);
            std::memcpy(s, a.str.base, (size_t)a.str.size - 1);
            std::memcpy(s + a.str.size - 1, b.str.base, (size_t)b.str.size);
            v.str.base = s;
            v.str.size = (int)n;
            return;
        }
        case dbvmIntToReference:
            // Only the low bits that fit oid_t are kept. With the 32-bit oid, 2^32 + 5 becomes oid
            // 5.
            v.oid = (oid_t)(nat8)integer(e->operand[0]);
            return;
        case dbvmIntToReal:
            v.fvalue = (real8)integer(e->operand[0]);
            return;
        case dbvmRealToInt:
            v.ivalue = realToInt(real(e->operand[0]));
            return;

        case dbvmInString:
            eval(e->operand[0], a);
            eval(e->operand[1], b);
            meter.charge(byteUnits((size_t)a.str.size + (size_t)b.str.size));
            // Tests whether the left string occurs inside the right one, with both lengths taken
            // without their NULs. An empty left string is found in any text.
            v.bvalue = contains(b.str.base, (size_t)b.str.size - 1, a.str.base, (size_t)a.str.size - 1);
            return;
        case dbvmInArrayBool: case dbvmInArrayInt1: case dbvmInArrayInt2: case dbvmInArrayInt4:
        case dbvmInArrayInt8: case dbvmInArrayReal4: case dbvmInArrayReal8: case dbvmInArrayString:
        case dbvmInArrayReference:
            eval(e->operand[0], a);
            eval(e->operand[1], b);
            // The in-array opcodes follow the field types in order, so op - dbvmInArrayBool is the
            // element type.
            v.bvalue = inArray(op - dbvmInArrayBool, a, b);
            return;

        case dbvmExists: {
            int level = (int)e->offset;
            // Tries indexes 0, 1, 2 and so on until the body is true or a subscript using this
            // level's variable runs past its end.
            for (int4 i = 0;; i++) {
                st.existsIndex[level] = i;
                try {
                    if (boolean(e->operand[0])) {
                        v.bvalue = true;
                        return;
                    }
                } catch (const ExistsEnd& end) {
                    // An ExistsEnd from an inner loop's variable belongs to that loop. It is
                    // thrown on out, and this loop stops too, because the inner body could not be
                    // evaluated.
                    if (end.level != level) throw;
                    v.bvalue = false;
                    return;
                }
                // This stops the count before the int4 index could overflow.
                if (i == std::numeric_limits<int4>::max()) {
                    v.bvalue = false;
                    return;
                }
            }
        }
        default:
            // An opcode not handled here is treated as a damaged tree.
            damaged();
        }
    }

  private:
    // strcmp, charged for the bytes it may read.
    int compareStrings(const dbSynthesizedAttribute& x, const dbSynthesizedAttribute& y) {
        // strcmp reads at most up to the shorter string's NUL, so the charge uses the smaller
        // size.
        meter.charge(byteUnits((size_t)std::min(x.str.size, y.str.size)));
        return std::strcmp(x.str.base, y.str.base);
    }

    // The shared evaluation state: the record and its bounds, parameters, lookup, exists indexes
    // and scratch strings. Each nested evaluation reads and writes it.
    dbInheritedAttribute& st;
    dbWorkMeter& meter;
};

}  // namespace

void dbInheritedAttribute::setRecord(const byte* rec, oid_t id) {
    // The record's first 4 bytes hold its total size, header included, and every load in the
    // record is bounded by that size.
    int4 size = dbLoad<int4>(rec);
    // A size below the header's is rejected before any field is read.
    if (size < (int4)sizeof(dbRecord)) {
        throw dbException(0);
    }
    record = rec;
    recordSize = (size_t)size;
    oid = id;
}

char* dbInheritedAttribute::allocate(size_t n) {
    // Small strings come from the fixed scratch buffer by bumping scratchUsed and are never freed
    // one by one.
    if (n <= sizeof scratch - scratchUsed) {
        char* p = scratch + scratchUsed;
        scratchUsed += (nat4)n;
        return p;
    }
    // The overflow cap is tested as a subtraction, so a very large n cannot wrap the sum. The
    // reported size is clamped to INT_MAX to fit the int argument.
    if (n > dbEvaluationMaxMemory - overflowUsed) {
        // Strings live until the record's evaluation ends: a condition that keeps
        // concatenating long strings would otherwise take any amount of memory.
        raise(dbDatabase::OutOfMemoryError, nullptr, n > INT_MAX ? INT_MAX : (int)n);
    }
    // Each overflow block is a link header followed by its n bytes. It is pushed on a list so
    // freeOverflow can release them all together.
    Block* block = static_cast<Block*>(::operator new(sizeof(Block) + n));
    block->next = overflowBlocks;
    overflowBlocks = block;
    overflowUsed += n;
    // The string starts right after the block's header.
    return reinterpret_cast<char*>(block + 1);
}

void dbInheritedAttribute::freeOverflow() {
    while (overflowBlocks != nullptr) {
        Block* next = overflowBlocks->next;
        ::operator delete(overflowBlocks);
        overflowBlocks = next;
    }
    // Resetting the count lets the same state take up to the full limit again for its next record.
    overflowUsed = 0;
}

void dbInheritedAttribute::raise(int errorClass, const char* message, int argument) {
    // Freeing comes first, since reportError may throw and nothing after it would run.
    freeOverflow();
    if (database != nullptr) {
        database->reportError(errorClass, message, argument);
    } else {
        dbDatabase::reportErrorWithoutDatabase(errorClass, message, argument);
    }
    // reportError returns without throwing for classes 1, 4, 10 and 11 and unknown ones, so this
    // throw makes sure raise never returns.
    throw dbException(errorClass, message, argument);
}

void dbEvaluate(const dbExprNode* node, dbInheritedAttribute& state, dbSynthesizedAttribute& result) {
    Evaluator(state).eval(node, result);
}

bool dbEvaluateCondition(const dbExprNode* condition, dbInheritedAttribute& state) {
    // A missing or empty condition accepts every record without building an evaluator.
    if (condition == nullptr || condition->opcode == dbvmVoid) return true;
    return Evaluator(state).boolean(condition);
}

// Adapts the database's record lookup to the state's plain function pointer, with the database
// passed through the opaque source pointer.
static const dbRecord* lookupStoredRecord(void* source, oid_t oid, dbTableDescriptor* table) {
    return static_cast<dbDatabase*>(source)->lookupRecord(oid, table);
}

static bool evaluateStored(dbDatabase* db, const dbExprNode* condition, oid_t oid, dbTable* tableRow,
                           const void* parameterBlock) {
    // A fresh state for each record, so its scratch strings and exists indexes never carry over
    // from another record.
    dbInheritedAttribute state;
    // setRecord checks the row's stored size before any field is read.
    state.setRecord((const byte*)db->getRow(oid), oid);
    state.tableRow = tableRow;
    state.database = db;
    state.lookup = lookupStoredRecord;
    state.lookupSource = db;
    state.parameterBlock = (const byte*)parameterBlock;
    return dbEvaluateCondition(condition, state);
}

bool dbDatabase::evaluateFilter(dbExprNode* condition, oid_t oid, dbTable* tableRow, const void* parameterBlock) {
    if (condition == nullptr || condition->opcode == dbvmVoid) return true;
    return evaluateStored(this, condition, oid, tableRow, parameterBlock);
}

bool dbDatabase::evaluateCondition(dbExprNode* condition, oid_t oid, dbTable* tableRow, dbAnyCursor* cursor) {
    if (condition == nullptr || condition->opcode == dbvmVoid) return true;
    const void* parameters = cursor != nullptr ? cursor->getParameterBlock() : nullptr;
    dbRecordVerdicts* verdicts = cursor != nullptr ? cursor->getConditionVerdicts() : nullptr;
    // The cached verdicts are used only when they were kept for this same condition. Otherwise the
    // record is simply evaluated.
    if (verdicts == nullptr || !verdicts->serves(condition)) {
        return evaluateStored(this, condition, oid, tableRow, parameters);
    }
    dbRecordVerdicts::Verdict known = verdicts->get(oid);
    // A known verdict answers without reading the record at all.
    if (known != dbRecordVerdicts::unknown) return known == dbRecordVerdicts::yes;
    bool verdict = evaluateStored(this, condition, oid, tableRow, parameters);
    // The verdict is stored only after evaluation returns. An evaluation that throws leaves the
    // record's verdict unknown.
    verdicts->set(oid, verdict);
    return verdict;
}

// ---- like patterns --------------------------------------------------------------------------

dbLikePattern::dbLikePattern(const char* p, int escape) : pieces(1) {
    // The pattern is split at each '%' into pieces that must appear in order. pieces(1) starts
    // with one empty piece, so "a%b%c" gives "a", "b" and "c", and "%abc" gives "" and "abc".
    for (size_t j = 0; p[j] != '\0'; j++) {
        int pc = (unsigned char)p[j];
        Piece& piece = pieces.back();
        if (escape >= 0 && pc == escape) {
            if (p[j + 1] == '\0') {
                // An escape character as the pattern's last byte makes the pattern match no text.
                matchesNothing = true;
                length = j + 1;
                return;
            }
            j += 1;
            // The escaped byte is kept as a literal, even when it is '%' or '_'.
            piece.bytes += p[j];
            piece.any.push_back(false);
        } else if (pc == '%') {
            pieces.emplace_back();
        } else {
            piece.bytes += (char)pc;
            // '_' is stored as its own byte with the `any` flag set, and hasAny makes findPiece
            // avoid the memmem path.
            piece.any.push_back(pc == '_');
            piece.hasAny = piece.hasAny || pc == '_';
        }
        // length counts the pattern bytes consumed, escapes included.
        length = j + 1;
    }
}

bool dbLikePattern::matches(const char* s, dbWorkMeter& meter) const {
    if (matchesNothing) return false;
    size_t n = std::strlen(s);
    // Charges one unit per 64 text bytes and one per 8 pieces, before matching starts.
    meter.charge(1 + byteUnits(n) + pieces.size() / 8);
    const Piece& first = pieces.front();
    if (pieces.size() == 1) {
        // Without a '%' the text must have the piece's length exactly and match it from the start.
        return n == first.bytes.size() && pieceMatchesAt(first, s);
    }
    const Piece& last = pieces.back();
    // The first piece is anchored at the start of the text and the last at its end, and the two
    // may not overlap. For example, "ab%ba" never matches "aba".
    if (n < first.bytes.size() + last.bytes.size() || !pieceMatchesAt(first, s) ||
        !pieceMatchesAt(last, s + n - last.bytes.size())) {
        return false;
    }
    size_t at = first.bytes.size();
    size_t end = n - last.bytes.size();
    // Each middle piece is placed at its leftmost place after the previous one, inside [first
    // size, n - last size). With "a%b%c" on "axbyc", "b" is searched in s[1, 4) and found at 2.
    for (size_t k = 1; k + 1 < pieces.size(); k++) {
        size_t found = findPiece(pieces[k], s, at, end, meter);
        if (found == std::string::npos) return false;
        at = found + pieces[k].bytes.size();
    }
    return true;
}
