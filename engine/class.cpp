/*
 * Describes application classes as stored tables and converts records between their in-memory and
 * stored forms. Field descriptors form rings linked by next and prev, with components rings for
 * structures, arrays and strings; the describeField overloads set each field's type and sizes. A
 * table descriptor's constructor lays the fields out once with layoutComponents, giving each a
 * stored offset and linking all of them in order from firstField. Records are packed by
 * calculateRecordSize and storeRecordFields, and checked by checkStoredFields or checkVaryingField
 * before fetchRecordFields reads them. After a schema change, match, calculateNewRecordSize and
 * convertRecord rebuild them.
 */
#include "engine/class.h"
#include "engine/database.h"
#include "engine/symtab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

// Head of the static list of original table descriptors, guarded by tableListMutex.
dbTableDescriptor* dbTableDescriptor::chain = nullptr;
// A sentinel that is not a real database: reportError and getDatabase test for it before using db.
dbDatabase* const dbTableDescriptor::cloneForEveryDatabase = reinterpret_cast<dbDatabase*>(-1);

// Guards the static list and the resolution of references between tables.
static constinit std::mutex tableListMutex;

namespace {

// Rounds n up to a multiple of alignment, with 0 and 1 meaning no alignment: alignUp(13, 4) is 16,
// and alignUp(16, 4) stays 16.
inline size_t alignUp(size_t n, size_t alignment) {
    return alignment <= 1 ? n : (n + alignment - 1) / alignment * alignment;
}




inline void storeVarying(byte* p, int4 size, int4 offs) { dbStore(p, dbVarying{size, offs}); }

// Byte-wise ordering, used for every field unless describeRawField supplies a comparator.
int defaultComparator(const void* a, const void* b, size_t size) {
    return std::memcmp(a, b, size);
}

// The numeric types are the contiguous range from dbField_tpBool through dbField_tpReal8, which
// both this test and numericSize rely on.
bool isNumeric(int type) { return type >= dbField_tpBool && type <= dbField_tpReal8; }

// Stored widths indexed by type value, in the order bool, int1, int2, int4, int8, real4, real8;
// called only after isNumeric has accepted the type.
size_t numericSize(int type) {
    static const size_t sizes[] = {1, 1, 2, 4, 8, 4, 8};
    return sizes[type];
}

[[noreturn]] void malformed() { throw dbException(0); }

// A stored string or array range [start, start + length) inside a record of `size`
// bytes, where `start` is `base` (an offset in the record) plus a stored offset.
bool insideRecord(ptrdiff_t base, int4 offs, nat8 length, size_t size) {
    // Computed in 64 bits so that a negative or huge offset cannot wrap. With base 8, offs -4 and
    // length 2 the start is 4, inside a 10-byte record; offs -12 gives start -4 and fails. The
    // length is tested as length <= size - start so that start + length is never formed.
    db_int8 start = (db_int8)base + offs;
    return start >= 0 && (nat8)start <= size && length <= size - (nat8)start;
}

// The referenced table's name for a reference field or an array of references. It is empty for
// other fields, or when the table cannot be resolved. getRefTable may build the referenced
// descriptor on the way.
std::string refTableNameOf(dbFieldDescriptor* fd) {
    dbFieldDescriptor* ref = nullptr;
    if (fd->type == dbField_tpReference) {
        ref = fd;
    } else if (fd->type == dbField_tpArray && fd->components->type == dbField_tpReference) {
        ref = fd->components;
    }
    if (ref == nullptr) return std::string();
    dbTableDescriptor* table = ref->getRefTable();
    return table != nullptr ? std::string(table->name) : std::string();
}

// Deletes a whole ring and, recursively, each data field's components. Method fields are not
// recursed into, because layoutComponents points their components back at the first field of their
// own ring, which this loop deletes anyway.
void destroyFieldList(dbFieldDescriptor* list) {
    if (list == nullptr) return;
    dbFieldDescriptor* fd = list;
    do {
        dbFieldDescriptor* next = fd->next;
        if (fd->method == nullptr) {
            destroyFieldList(fd->components);
        }
        delete fd;
        fd = next;
    } while (fd != list);
}

}  // namespace

// A saturating conversion: NaN gives 0, values at or above 2^63 give the largest db_int8, and
// values below -2^63 give the smallest. The final cast therefore only ever sees values in range.
// 1e19 gives the maximum; -3.7 truncates to -3.
db_int8 realToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<db_int8>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<db_int8>::min();
    return (db_int8)d;
}

// Values beyond the float range become infinity of the same sign instead of an out-of-range cast;
// NaN and in-range values convert directly.
float realToFloat(double d) {
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return (float)d;
}

// ---------------------------------------------------------------------------
// Field descriptors
// ---------------------------------------------------------------------------

dbFieldDescriptor::dbFieldDescriptor(const char* fieldName, size_t offset, size_t size, int index,
                                     const char* inverse, dbFieldDescriptor* comps) {
    // A new descriptor is a ring of one, typed as a structure whose stored and application sizes
    // and alignments all equal size, until a describeField overload narrows it. Names are interned
    // through dbSymbolTable so that they can later be compared by pointer.
    next = prev = this;
    nextField = nextHashedField = nextIndexedField = nextInverseField = nullptr;
    fieldNo = 0;
    name = dbSymbolTable::addIdentifier(fieldName);
    longName = nullptr;
    refTableName = nullptr;
    refTable = nullptr;
    defTable = nullptr;
    inverseRef = nullptr;
    inverseRefName = inverse != nullptr ? dbSymbolTable::addIdentifier(inverse) : nullptr;
    type = appType = dbField_tpStructure;
    indexType = index;
    storedOffset = 0;
    appOffset = (int)offset;
    components = comps;
    hashTable = 0;
    tTree = 0;
    storedSize = appSize = alignment = appAlignment = size;
    comparator = defaultComparator;
    attr = 0;
    oldType = dbField_tpUnknown;
    oldOffset = 0;
    oldSize = 0;
    method = nullptr;
    arrayAllocator = nullptr;
    arrayOps = nullptr;
    refTableSlot = nullptr;
    refTableGetter = nullptr;
}

// A named descriptor with no offset or size, marked OneToOneMapping; describeStringField uses it
// for the characters of a string.
dbFieldDescriptor::dbFieldDescriptor(const char* fieldName)
    : dbFieldDescriptor(fieldName, 0, 0, 0) {
    attr = OneToOneMapping;
}

// Frees the method trampoline and the long name; components rings are freed by destroyFieldList,
// not here.
dbFieldDescriptor::~dbFieldDescriptor() {
    delete method;
    delete[] longName;
}

// Splices the ring list in after this ring's tail and returns this as the head: appending B1-B2 to
// A1-A2 gives A1-A2-B1-B2, closing back to A1. A null list leaves the ring unchanged.
dbFieldDescriptor* dbFieldDescriptor::append(dbFieldDescriptor* list) {
    if (list == nullptr) return this;
    dbFieldDescriptor* tail = prev;
    dbFieldDescriptor* listTail = list->prev;
    tail->next = list;
    list->prev = tail;
    listTail->next = this;
    prev = listTail;
    return this;
}

// Adds delta to the application offset of each field in this ring only, not of their components.
dbFieldDescriptor* dbFieldDescriptor::shiftOffsets(size_t delta) {
    if (delta != 0) {
        dbFieldDescriptor* fd = this;
        do {
            fd->appOffset += (int)delta;
            fd = fd->next;
        } while (fd != this);
    }
    return this;
}

// The field of a component list (a ring) by its interned name.
static dbFieldDescriptor* findInList(dbFieldDescriptor* list, const char* internedName) {
    dbFieldDescriptor* fd = list;
    if (fd == nullptr) return nullptr;
    do {
        // Names are interned, so pointer equality is name equality here.
        if (fd->name == internedName) return fd;
        fd = fd->next;
    } while (fd != list);
    return nullptr;
}

dbFieldDescriptor* dbFieldDescriptor::findComponent(const char* internedName) {
    return findInList(components, internedName);
}

// Tries the cached refTable first, then the slot filled when the target descriptor was
// constructed, then the getter. The getter runs outside the lock because it may construct a table
// descriptor, whose constructor takes the same mutex. A table it finds is cached under the lock
// afterwards, together with its name.
dbTableDescriptor* dbFieldDescriptor::getRefTable() {
    dbTableDescriptor* table;
    {
        std::lock_guard<std::mutex> guard(tableListMutex);
        table = refTable;
        if (table == nullptr && refTableSlot != nullptr) {
            table = *refTableSlot;
        }
    }
    if (table == nullptr && refTableGetter != nullptr) {
        table = refTableGetter();      // builds the referenced table's descriptor
    }
    if (table != nullptr) {
        std::lock_guard<std::mutex> guard(tableListMutex);
        refTable = table;
        refTableName = table->name;
    }
    return table;
}

// Sets the stored and application types together; the application size and alignment keep their
// constructor values.
void dbFieldDescriptor::setType(int newType, size_t newStoredSize, size_t newAlignment) {
    type = appType = newType;
    storedSize = newStoredSize;
    alignment = newAlignment;
}

// ---- Packing ------------------------------------------------------------------

size_t dbFieldDescriptor::calculateRecordSize(const byte* app, size_t pos) {
    // Returns pos advanced past the varying data of this ring for the object at app. A string adds
    // its length plus its NUL; an array aligns to its element, adds n stored elements, then any
    // nested varying data; a structure recurses at its own offset. Callers start pos at fixedSize:
    // with fixedSize 24, strings "ab" and null give 24 + 3 + 1 = 28. The walk stops at the first
    // method, since methods follow all data fields in a ring.
    dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        switch (fd->type) {
        case dbField_tpString: {
            const char* s = *(const char* const*)(app + fd->appOffset);
            pos += (s != nullptr ? std::strlen(s) : 0) + 1;
            break;
        }
        case dbField_tpArray: {
            const dbAnyArray* array = (const dbAnyArray*)(app + fd->appOffset);
            // A negative array size counts as empty.
            size_t n = array->size() > 0 ? (size_t)array->size() : 0;
            dbFieldDescriptor* elem = fd->components;
            pos = alignUp(pos, elem->alignment) + n * elem->storedSize;
            // Only elements that hold strings or arrays of their own need the per-element pass.
            if ((fd->attr & HasArrayComponents) && n > 0) {
                const byte* data = (const byte*)fd->arrayOps->data(array);
                for (size_t i = 0; i < n; i++) {
                    pos = elem->calculateRecordSize(data + i * elem->appSize, pos);
                }
            }
            break;
        }
        case dbField_tpStructure:
            pos = fd->components->calculateRecordSize(app + fd->appOffset, pos);
            break;
        default:
            break;
        }
        fd = fd->next;
    } while (fd != this);
    return pos;
}

// Writes the fixed slots of this ring at base and appends varying data at record + pos, returning
// the new end. Each stored {size, offset} counts from base, so an array element refers to its data
// from its own position. Structures recurse with the same base because their components carry
// offsets from it. The order and alignment must match calculateRecordSize, since pack asserts that
// both reach the same end.
size_t dbFieldDescriptor::storeRecordFields(byte* base, byte* record, const byte* app, size_t pos) {
    dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        byte* dst = base + fd->storedOffset;
        const byte* src = app + fd->appOffset;
        switch (fd->type) {
        case dbField_tpBool:
            *dst = *(const bool*)src ? 1 : 0;
            break;
        case dbField_tpString: {
            const char* s = *(const char* const*)src;
            size_t len = s != nullptr ? std::strlen(s) : 0;
            // The stored size includes the NUL, so a null pointer is stored as an empty string of
            // size 1.
            storeVarying(dst, (int4)(len + 1), (int4)(record + pos - base));
            if (len != 0) std::memcpy(record + pos, s, len);
            record[pos + len] = 0;
            pos += len + 1;
            break;
        }
        case dbField_tpArray: {
            const dbAnyArray* array = (const dbAnyArray*)src;
            size_t n = array->size() > 0 ? (size_t)array->size() : 0;
            dbFieldDescriptor* elem = fd->components;
            // The element area is aligned before its offset is recorded, exactly as
            // calculateRecordSize aligns it.
            pos = alignUp(pos, elem->alignment);
            storeVarying(dst, (int4)n, (int4)(record + pos - base));
            byte* elements = record + pos;
            pos += n * elem->storedSize;
            if (n != 0) {
                const byte* data = (const byte*)fd->arrayOps->data(array);
                // When stored and in-memory element layouts agree, the elements are copied as one
                // block; otherwise each element is stored field by field, with its varying data
                // appended after the element area.
                if (fd->attr & OneToOneMapping) {
                    std::memcpy(elements, data, n * elem->storedSize);
                } else {
                    for (size_t i = 0; i < n; i++) {
                        pos = elem->storeRecordFields(elements + i * elem->storedSize, record,
                                                      data + i * elem->appSize, pos);
                    }
                }
            }
            break;
        }
        case dbField_tpStructure:
            pos = fd->components->storeRecordFields(base, record, src, pos);
            break;
        default:
            std::memcpy(dst, src, fd->storedSize);
            break;
        }
        fd = fd->next;
    } while (fd != this);
    return pos;
}

// Reads stored fields back into the object at app. A string field is left pointing into the stored
// bytes, so those bytes must outlive the object. A one-to-one array is handed the stored elements
// through allocate; any other array gets n elements filled one at a time. Lengths and offsets are
// not checked here, so callers go through fetchIfWellFormed.
void dbFieldDescriptor::fetchRecordFields(byte* app, const byte* base) {
    dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        const byte* src = base + fd->storedOffset;
        byte* dst = app + fd->appOffset;
        switch (fd->type) {
        case dbField_tpBool:
            *(bool*)dst = *src != 0;
            break;
        case dbField_tpString: {
            dbVarying v = dbLoad<dbVarying>(src);
            *(const char**)dst = (const char*)base + v.offs;
            break;
        }
        case dbField_tpArray: {
            dbAnyArray* array = (dbAnyArray*)dst;
            dbVarying v = dbLoad<dbVarying>(src);
            dbFieldDescriptor* elem = fd->components;
            size_t n = v.size > 0 ? (size_t)v.size : 0;
            byte* elements = (byte*)base + v.offs;
            if (fd->attr & OneToOneMapping) {
                fd->arrayOps->allocate(array, n != 0 ? elements : nullptr, n, false);
            } else {
                fd->arrayOps->allocate(array, nullptr, n, true);
                byte* data = (byte*)fd->arrayOps->data(array);
                for (size_t i = 0; i < n; i++) {
                    elem->fetchRecordFields(data + i * elem->appSize, elements + i * elem->storedSize);
                }
            }
            break;
        }
        case dbField_tpStructure:
            fd->components->fetchRecordFields(dst, base);
            break;
        default:
            // Copies of a known width compile to one move each.
            switch (fd->storedSize) {
            case 1: std::memcpy(dst, src, 1); break;
            case 2: std::memcpy(dst, src, 2); break;
            case 4: std::memcpy(dst, src, 4); break;
            case 8: std::memcpy(dst, src, 8); break;
            default: std::memcpy(dst, src, fd->storedSize); break;
            }
            break;
        }
        fd = fd->next;
    } while (fd != this);
}

// After the stored bytes behind app have moved by shift, repoints strings and arrays that pointed
// into the old range [oldBase, oldBase + size). The unsigned subtraction tests both bounds at
// once: a pointer below oldBase wraps to a huge value and fails.
void dbFieldDescriptor::adjustReferences(byte* app, size_t oldBase, size_t size, ptrdiff_t shift) {
    dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        byte* p = app + fd->appOffset;
        switch (fd->type) {
        case dbField_tpString: {
            const char*& s = *(const char**)p;
            if (s != nullptr && (size_t)s - oldBase < size) {
                s += shift;
            }
            break;
        }
        case dbField_tpArray: {
            dbAnyArray* array = (dbAnyArray*)p;
            const byte* data = (const byte*)fd->arrayOps->data(array);
            size_t n = array->size() > 0 ? (size_t)array->size() : 0;
            if (data == nullptr || n == 0) break;
            // An array the object does not own refers to stored bytes and is rebound to the moved
            // elements. An owned array keeps its storage, but its elements are visited for nested
            // strings.
            if (!fd->arrayOps->owned(array)) {
                if ((size_t)data - oldBase < size) {
                    fd->arrayOps->allocate(array, (void*)(data + shift), n, false);
                }
            } else if (fd->attr & HasArrayComponents) {
                dbFieldDescriptor* elem = fd->components;
                for (size_t i = 0; i < n; i++) {
                    elem->adjustReferences((byte*)data + i * elem->appSize, oldBase, size, shift);
                }
            }
            break;
        }
        case dbField_tpStructure:
            fd->components->adjustReferences(p, oldBase, size, shift);
            break;
        default:
            break;
        }
        fd = fd->next;
    } while (fd != this);
}

bool dbFieldDescriptor::markUpdatedFields(const byte* stored, const byte* app) {
    bool changed = false;
    dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        const byte* s = stored + fd->storedOffset;
        const byte* a = app + fd->appOffset;
        if (fd->type == dbField_tpStructure) {
            // Structures recurse with the whole stored record, since their components hold offsets
            // from the record start.
            changed |= fd->components->markUpdatedFields(stored, a);
        } else if (fd->indexType & (HASHED | INDEXED)) {
            bool differs;
            switch (fd->type) {
            case dbField_tpBool:
                differs = (*s != 0) != *(const bool*)a;
                break;
            case dbField_tpReal4:
                differs = dbLoad<real4>(s) != dbLoad<real4>(a);
                break;
            case dbField_tpReal8:
                differs = dbLoad<real8>(s) != dbLoad<real8>(a);
                break;
            case dbField_tpString: {
                dbVarying v = dbLoad<dbVarying>(s);
                const char* newText = *(const char* const*)a;
                differs = std::strcmp((const char*)stored + v.offs,
                                      newText != nullptr ? newText : "") != 0;
                break;
            }
            default:
                differs = std::memcmp(s, a, fd->storedSize) != 0;
                break;
            }
            if (differs) {
                fd->attr |= Updated;
                changed = true;
            }
        }
        fd = fd->next;
    } while (fd != this);
    return changed;
}

namespace {

// One string or array field whose stored {size, offset} sits at `base` (inside the
// record, checked by the caller): its data must lie inside the record, a string must
// end with its NUL, and array elements must be aligned and well formed themselves.
bool checkVaryingField(const dbFieldDescriptor* fd, const byte* base, const byte* record, size_t size) {
    ptrdiff_t baseOffs = base - record;
    dbVarying v = dbLoad<dbVarying>(base + fd->storedOffset);
    if (fd->type == dbField_tpString) {
        // A string needs at least its NUL inside the record, and its last byte must be that NUL so
        // that later strlen and strcmp calls stop inside the record.
        return v.size >= 1 && insideRecord(baseOffs, v.offs, (nat8)v.size, size)
               && base[v.offs + v.size - 1] == 0;
    }
    const dbFieldDescriptor* elem = fd->components;
    // The count is tested for sign before being widened and multiplied in 64 bits, so a huge count
    // cannot wrap past the bound.
    if (v.size < 0 || !insideRecord(baseOffs, v.offs, (nat8)v.size * elem->storedSize, size)) {
        return false;
    }
    // Elements must sit at their alignment relative to the record start, as storeRecordFields
    // placed them; an empty array may have any offset.
    if (v.size != 0 && (size_t)(baseOffs + v.offs) % elem->alignment != 0) {
        return false;
    }
    if (fd->attr & dbFieldDescriptor::HasArrayComponents) {
        for (int4 i = 0; i < v.size; i++) {
            if (!elem->checkStoredFields(base + v.offs + (size_t)i * elem->storedSize, record, size)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Validates this ring as stored at base within a record of size bytes. Each non-structure field's
// fixed slot must lie inside the record, and strings and arrays must also keep their data inside
// it. Structures recurse with the same base, because their components hold offsets from it.
bool dbFieldDescriptor::checkStoredFields(const byte* base, const byte* record, size_t size) const {
    ptrdiff_t baseOffs = base - record;
    const dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        if (fd->type != dbField_tpStructure
            && !insideRecord(baseOffs, fd->storedOffset, fd->storedSize, size)) {
            return false;
        }
        switch (fd->type) {
        case dbField_tpString:
        case dbField_tpArray:
            if (!checkVaryingField(fd, base, record, size)) return false;
            break;
        case dbField_tpStructure:
            if (!fd->components->checkStoredFields(base, record, size)) return false;
            break;
        default:
            break;
        }
        fd = fd->next;
    } while (fd != this);
    return true;
}

// ---- Conversion -----------------------------------------------------------------

namespace {

// The stored {size, offset} of the old string or array field `fd` (its list counting
// from `oldBase`) in an old record of `oldSize` bytes: the pair and its data must lie
// inside the record, a string holding at least its NUL; a bad one throws.
dbVarying loadOldVarying(const dbFieldDescriptor* fd, const byte* oldBase, const byte* oldRecord,
                         size_t oldSize) {
    ptrdiff_t baseOffs = oldBase - oldRecord;
    // 8 bytes: the stored size and offset pair.
    if (!insideRecord(baseOffs, fd->oldOffset, 8, oldSize)) malformed();
    dbVarying v = dbLoad<dbVarying>(oldBase + fd->oldOffset);
    if (fd->oldType == dbField_tpString) {
        if (v.size < 1 || !insideRecord(baseOffs, v.offs, (nat8)v.size, oldSize)) malformed();
    } else {
        // The element descriptor's oldSize is the stored element width that match recorded; an
        // unknown width of 0 is treated as malformed.
        int elemSize = fd->components->oldSize;
        if (v.size < 0 || elemSize <= 0 || !insideRecord(baseOffs, v.offs, (nat8)v.size * elemSize, oldSize)) {
            malformed();
        }
    }
    return v;
}

}  // namespace

// Mirrors convertRecord to size a converted record. A string keeps its old size, or takes 1 byte
// as an empty string; an array keeps its old count at the new element width after aligning. For
// example, fixedSize 32 with one string that was 6 bytes and one new string gives 32 + 6 + 1 = 39.
size_t dbFieldDescriptor::calculateNewRecordSize(const byte* oldBase, const byte* oldRecord,
                                                 size_t oldSize, size_t pos) {
    dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        switch (fd->type) {
        case dbField_tpString:
            if (fd->oldType == dbField_tpString) {
                pos += loadOldVarying(fd, oldBase, oldRecord, oldSize).size;
            } else {
                pos += 1;
            }
            break;
        case dbField_tpArray: {
            dbFieldDescriptor* elem = fd->components;
            // Aligned even for a new array, so that pos stays in step with convertRecord, which
            // aligns before storing an empty array too.
            pos = alignUp(pos, elem->alignment);
            if (fd->oldType == dbField_tpArray) {
                dbVarying v = loadOldVarying(fd, oldBase, oldRecord, oldSize);
                pos += (size_t)v.size * elem->storedSize;
                if (fd->attr & HasArrayComponents) {
                    for (int4 i = 0; i < v.size; i++) {
                        pos = elem->calculateNewRecordSize(oldBase + v.offs + (size_t)i * elem->oldSize,
                                                           oldRecord, oldSize, pos);
                    }
                }
            }
            break;
        }
        case dbField_tpStructure:
            pos = fd->components->calculateNewRecordSize(oldBase, oldRecord, oldSize, pos);
            break;
        default:
            break;
        }
        fd = fd->next;
    } while (fd != this);
    return pos;
}

// Builds the new form of one old record, taking each field from its old field by the oldType,
// oldOffset and oldSize that match set. Every old read is bounds-checked against oldSize, and a
// bad one throws. Numbers convert between any numeric types. Strings, references, arrays and raw
// bytes carry over only from the same kind and otherwise become empty or zero. Varying data is
// appended from pos as in storeRecordFields.
size_t dbFieldDescriptor::convertRecord(byte* base, byte* record, const byte* oldBase,
                                        const byte* oldRecord, size_t oldSize, size_t pos) {
    ptrdiff_t baseOffs = oldBase - oldRecord;
    dbFieldDescriptor* fd = this;
    do {
        if (fd->method != nullptr) break;
        byte* dst = base + fd->storedOffset;
        const byte* src = oldBase + fd->oldOffset;
        switch (fd->type) {
        case dbField_tpBool: case dbField_tpInt1: case dbField_tpInt2: case dbField_tpInt4:
        case dbField_tpInt8: case dbField_tpReal4: case dbField_tpReal8: {
            if (!isNumeric(fd->oldType)) {
                std::memset(dst, 0, fd->storedSize);
                break;
            }
            if (!insideRecord(baseOffs, fd->oldOffset, numericSize(fd->oldType), oldSize)) malformed();
            bool isReal = false;
            db_int8 ival = 0;
            real8 fval = 0;
            switch (fd->oldType) {
            case dbField_tpBool: ival = *src != 0; break;
            case dbField_tpInt1: ival = (int1)*src; break;
            case dbField_tpInt2: ival = dbLoad<int2>(src); break;
            case dbField_tpInt4: ival = dbLoad<int4>(src); break;
            case dbField_tpInt8: ival = dbLoad<db_int8>(src); break;
            case dbField_tpReal4: fval = dbLoad<real4>(src); isReal = true; break;
            default: fval = dbLoad<real8>(src); isReal = true; break;
            }
            // A real going to an integer saturates through realToInt; going to bool, any nonzero
            // value, NaN included, is true. Narrowing integers keeps the low bits, so int8 300
            // stored into int1 gives 44.
            if (isReal && fd->type <= dbField_tpInt8) {
                ival = fd->type == dbField_tpBool ? (fval != 0) : realToInt(fval);
            }
            switch (fd->type) {
            case dbField_tpBool: *dst = (isReal ? fval != 0 : ival != 0) ? 1 : 0; break;
            case dbField_tpInt1: *dst = (byte)ival; break;
            case dbField_tpInt2: dbStore<int2>(dst, (int2)ival); break;
            case dbField_tpInt4: dbStore<int4>(dst, (int4)ival); break;
            case dbField_tpInt8: dbStore<db_int8>(dst, ival); break;
            case dbField_tpReal4: dbStore<real4>(dst, realToFloat(isReal ? fval : (real8)ival)); break;
            default: dbStore<real8>(dst, isReal ? fval : (real8)ival); break;
            }
            break;
        }
        case dbField_tpString: {
            if (fd->oldType == dbField_tpString) {
                dbVarying v = loadOldVarying(fd, oldBase, oldRecord, oldSize);
                storeVarying(dst, v.size, (int4)(record + pos - base));
                std::memcpy(record + pos, oldBase + v.offs, v.size);
                // The copied string is forced to end with a NUL whatever its old last byte was.
                record[pos + v.size - 1] = 0;
                pos += v.size;
            } else {
                storeVarying(dst, 1, (int4)(record + pos - base));
                record[pos++] = 0;
            }
            break;
        }
        case dbField_tpReference:
            if (fd->oldType == dbField_tpReference) {
                if (!insideRecord(baseOffs, fd->oldOffset, 4, oldSize)) malformed();
                std::memcpy(dst, src, 4);
            } else {
                dbStore<int4>(dst, 0);
            }
            break;
        case dbField_tpArray: {
            dbFieldDescriptor* elem = fd->components;
            pos = alignUp(pos, elem->alignment);
            if (fd->oldType != dbField_tpArray) {
                // A field that had no old array becomes an empty array with offset 0.
                storeVarying(dst, 0, 0);
                break;
            }
            dbVarying v = loadOldVarying(fd, oldBase, oldRecord, oldSize);
            storeVarying(dst, v.size, (int4)(record + pos - base));
            byte* elements = record + pos;
            pos += (size_t)v.size * elem->storedSize;
            // Each element is read at the old element width and written at the new one, with its
            // own varying data appended after the new element area.
            for (int4 i = 0; i < v.size; i++) {
                pos = elem->convertRecord(elements + (size_t)i * elem->storedSize, record,
                                          oldBase + v.offs + (size_t)i * elem->oldSize, oldRecord,
                                          oldSize, pos);
            }
            break;
        }
        case dbField_tpStructure:
            pos = fd->components->convertRecord(base, record, oldBase, oldRecord, oldSize, pos);
            break;
        // When the types match, the shorter of the new and old widths is copied and the rest stays
        // zero: a 16-byte raw field that was 12 bytes keeps those 12 and gains 4 zero bytes.
        default: {   // raw bytes
            std::memset(dst, 0, fd->storedSize);
            if (fd->oldType == fd->type) {
                size_t n = std::min<size_t>(fd->storedSize, fd->oldSize > 0 ? fd->oldSize : 0);
                if (!insideRecord(baseOffs, fd->oldOffset, n, oldSize)) malformed();
                std::memcpy(dst, src, n);
            }
            break;
        }
        }
        fd = fd->next;
    } while (fd != this);
    return pos;
}

// ---------------------------------------------------------------------------
// describeField overloads
// ---------------------------------------------------------------------------

// Numbers and bools are stored as they are in memory.
static dbFieldDescriptor* describeScalarField(dbFieldDescriptor* fd, dbFieldType type) {
    fd->setType(type, fd->appSize, fd->appSize);
    return fd;
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, bool*) {
    return describeScalarField(fd, dbField_tpBool);
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, char*) {
    return describeScalarField(fd, dbField_tpInt1);
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, int1*) {
    return describeScalarField(fd, dbField_tpInt1);
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, int2*) {
    return describeScalarField(fd, dbField_tpInt2);
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, int4*) {
    return describeScalarField(fd, dbField_tpInt4);
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, db_int8*) {
    return describeScalarField(fd, dbField_tpInt8);
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, real4*) {
    return describeScalarField(fd, dbField_tpReal4);
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, real8*) {
    return describeScalarField(fd, dbField_tpReal8);
}

// A string is stored as an 8-byte size and offset pair aligned to 4, with a one-byte character
// descriptor as its components.
static dbFieldDescriptor* describeStringField(dbFieldDescriptor* fd) {
    fd->setType(dbField_tpString, 8, 4);
    dbFieldDescriptor* chars = new dbFieldDescriptor("[]");
    chars->setType(dbField_tpInt1, 1, 1);
    chars->appSize = chars->appAlignment = 1;
    fd->components = chars;
    return fd;
}
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, char const**) { return describeStringField(fd); }
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, char**) { return describeStringField(fd); }

// A date is a structure of its stamp field followed by method fields; shiftOffsets(0) leaves the
// offsets as they are.
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, dbDateTime*) {
    fd->type = fd->appType = dbField_tpStructure;
    fd->components = dbDateTime::describeFields()->shiftOffsets(0);
    return fd;
}

// Stored at its in-memory size; a null comparator keeps defaultComparator.
dbFieldDescriptor* describeRawField(dbFieldDescriptor* fd, dbUDTComparator comparator) {
    fd->setType(dbField_tpRawBinary, fd->appSize, fd->appSize);
    if (comparator != nullptr) fd->comparator = comparator;
    return fd;
}

// References are stored as 4 bytes. The target table is looked up lazily by getRefTable through
// slot or getter, so tables can refer to each other before both descriptors exist.
dbFieldDescriptor* describeReferenceField(dbFieldDescriptor* fd, dbTableDescriptor* const* slot,
                                          dbTableDescriptor* (*getter)()) {
    fd->setType(dbField_tpReference, 4, 4);
    fd->refTableSlot = slot;
    fd->refTableGetter = getter;
    return fd;
}

// Arrays are stored as an 8-byte size and offset pair; ops supplies how the in-memory array is
// read, sized and allocated.
dbFieldDescriptor* describeArrayField(dbFieldDescriptor* fd, dbFieldDescriptor* element,
                                      const dbArrayOps* ops) {
    fd->setType(dbField_tpArray, 8, 4);
    fd->components = element;
    fd->arrayOps = ops;
    fd->arrayAllocator = ops->allocate;
    return fd;
}

// Joins the fields in order into one ring headed by the first non-null one; null entries are
// skipped, and an empty list gives null.
dbFieldDescriptor* dbChainFields(std::initializer_list<dbFieldDescriptor*> fields) {
    dbFieldDescriptor* list = nullptr;
    for (dbFieldDescriptor* fd : fields) {
        list = list == nullptr ? fd : list->append(fd);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Date methods
// ---------------------------------------------------------------------------

void dbDateTimeMethodTrampoline::invoke(const byte* data, void* result) {
    // Fetches the whole date through its component fields and stores the method's result as int4.
    dbDateTime date;
    cls->components->fetchRecordFields((byte*)&date, data);
    dbStore<int4>(result, (date.*method)());
}

// layoutComponents switches to the fast form only when the date is stored exactly as in memory;
// that form loads the dbDateTime directly from its stored offset.
dbAnyMethodTrampoline* dbDateTimeMethodTrampoline::optimize() {
    return new dbDateTimeMethodFastTrampoline(cls, method);
}

void dbDateTimeMethodFastTrampoline::invoke(const byte* data, void* result) {
    dbDateTime date = dbLoad<dbDateTime>(data + cls->storedOffset);
    dbStore<int4>(result, (date.*method)());
}

// An int4 field turned into the matching method type by adding dbField_tpMethodBool to its type,
// with no stored size; the trampoline computes its value.
static dbFieldDescriptor* describeDateMethod(const char* name, dbDateTimeMethodTrampoline::Method m) {
    dbFieldDescriptor* fd = new dbFieldDescriptor(name, 0, sizeof(int4), 0);
    describeField(fd, (int4*)nullptr);
    dbAssert(fd->type <= dbField_tpReference);
    fd->type = fd->appType = fd->type + dbField_tpMethodBool;
    fd->storedSize = 0;
    fd->method = new dbDateTimeMethodTrampoline(fd, m);
    return fd;
}

// stamp must come first: layoutComponents requires a ring to start with a data field, and gives
// each method the stored offset of that first field.
dbFieldDescriptor* dbDateTime::describeFields() {
    dbFieldDescriptor* stamp = new dbFieldDescriptor("stamp", offsetof(dbDateTime, stamp), sizeof(int4),
                                                     dbFieldDescriptor::HASHED | dbFieldDescriptor::INDEXED);
    describeField(stamp, (int4*)nullptr);
    return dbChainFields({
        stamp,
        describeDateMethod("year", &dbDateTime::year),
        describeDateMethod("month", &dbDateTime::month),
        describeDateMethod("day", &dbDateTime::day),
        describeDateMethod("dayOfYear", &dbDateTime::dayOfYear),
        describeDateMethod("dayOfWeek", &dbDateTime::dayOfWeek),
        describeDateMethod("hour", &dbDateTime::hour),
        describeDateMethod("minute", &dbDateTime::minute),
        describeDateMethod("second", &dbDateTime::second),
    });
}

// ---------------------------------------------------------------------------
// Table descriptors
// ---------------------------------------------------------------------------

dbTableDescriptor::dbTableDescriptor(const char* tableName, dbDatabase* database, size_t objSize,
                                     dbFieldDescriptor* (*describeFields)(),
                                     dbTableDescriptor* original, dbTableDescriptor** slot) {
    // Builds the field rings with describeFields and lays them out after the dbRecord header.
    // appSize becomes the size of the described fields laid out as a struct would be, and is
    // compared with objSize to warn about undescribed members. If layout throws, the rings are
    // freed and the exception is rethrown. Only originals, not clones, fill slot and join the
    // static chain, under the mutex.
    next = nullptr;
    nextDbTable = nullptr;
    cloneOf = original;
    name = dbSymbolTable::addIdentifier(tableName);
    describeFieldsFunction = describeFields;
    columns = describeFields != nullptr ? describeFields() : nullptr;
    hashedFields = indexedFields = inverseFields = firstField = nullptr;
    nextFieldLink = &firstField;
    tableId = 0;
    nFields = 0;
    nColumns = 0;
    db = database;
    fixedDatabase = database != nullptr;
    fixedSize = sizeof(dbRecord);
    appSize = 0;
    try {
        if (columns != nullptr) {
            int attr = dbFieldDescriptor::OneToOneMapping;
            // The top level allows both hashing and indexing, and its stored offsets count from
            // the record start.
            layoutComponents(columns, "", sizeof(dbRecord), 0,
                             dbFieldDescriptor::HASHED | dbFieldDescriptor::INDEXED, attr, true);
            size_t maxAlignment = 1;
            dbFieldDescriptor* fd = columns;
            do {
                if (fd->method != nullptr) break;
                // For an int2 followed by an int8: 0 + 2, aligned up to 8, plus 8 gives 16, and
                // rounding to the largest alignment (8) keeps 16.
                appSize = alignUp(appSize, fd->appAlignment) + fd->appSize;
                maxAlignment = std::max(maxAlignment, fd->appAlignment);
                fd = fd->next;
            } while (fd != columns);
            appSize = alignUp(appSize, maxAlignment);
        }
    } catch (...) {
        destroyFieldList(columns);
        throw;
    }
    // Only strings and arrays outside array elements are kept for checkStoredRecord; those inside
    // elements are reached through their array. Fields inside structures are included.
    for (dbFieldDescriptor* fd = firstField; fd != nullptr; fd = fd->nextField) {
        if ((fd->type == dbField_tpString || fd->type == dbField_tpArray)
            && !(fd->attr & dbFieldDescriptor::ComponentOfArray)) {
            dbAssert(fd->storedOffset + sizeof(dbVarying) <= fixedSize);
            varyingFields.push_back(fd);
        }
    }
    if (appSize < objSize) {
        std::fprintf(stderr, "Warning: may be not all fields of the class '%s' were described\n", name);
    }
    if (original == nullptr) {
        std::lock_guard<std::mutex> guard(tableListMutex);
        if (slot != nullptr) {
            *slot = this;
        }
        next = chain;
        chain = this;
    }
}

// An original unlinks itself from the static chain, which clones never joined. Every descriptor
// frees its own field rings, since each built its own.
dbTableDescriptor::~dbTableDescriptor() {
    if (cloneOf == nullptr) {
        std::lock_guard<std::mutex> guard(tableListMutex);
        for (dbTableDescriptor** tpp = &chain; *tpp != nullptr; tpp = &(*tpp)->next) {
            if (*tpp == this) {
                *tpp = next;
                break;
            }
        }
    }
    destroyFieldList(columns);
}

// The full name of a field: the names of its enclosing fields ("transDate.") first.
static void setLongName(dbFieldDescriptor* fd, const char* prefix) {
    size_t prefixLength = std::strlen(prefix);
    size_t nameLength = std::strlen(fd->name);
    delete[] fd->longName;
    fd->longName = new char[prefixLength + nameLength + 1];
    std::memcpy(fd->longName, prefix, prefixLength);
    std::memcpy(fd->longName + prefixLength, fd->name, nameLength + 1);
}

// The largest alignment among the data fields of a ring, looking into nested structures; methods
// end the ring.
size_t dbTableDescriptor::calculateAlignment(dbFieldDescriptor* list) const {
    size_t maxAlignment = 1;
    dbFieldDescriptor* fd = list;
    do {
        if (fd->method != nullptr) break;
        size_t a = fd->type == dbField_tpStructure ? calculateAlignment(fd->components) : fd->alignment;
        maxAlignment = std::max(maxAlignment, a);
        fd = fd->next;
    } while (fd != list);
    return maxAlignment;
}

// Assigns stored offsets to one ring, appends its fields to the firstField list in order and
// numbers them. fixedSize is the running end of the area being laid out: the top level and
// structures continue from the enclosing position, while array elements are laid out from 0 in an
// area of their own. parentAttr loses OneToOneMapping when a field's stored and in-memory
// positions differ or varying data appears. It gains HasArrayComponents for strings and arrays.
size_t dbTableDescriptor::layoutComponents(dbFieldDescriptor* list, const char* prefix, int appBase,
                                           int storedBase, int indexMask, int& parentAttr, bool topLevel) {
    using fdc = dbFieldDescriptor;
    size_t maxAlignment = 1;
    dbFieldDescriptor* fd = list;
    do {
        if (fd->method != nullptr) break;
        setLongName(fd, prefix);
        if (topLevel) nColumns += 1;
        fd->defTable = this;
        // Hashing and indexing survive only where the enclosing mask allows: array elements get
        // mask 0, and structure components get their structure's index type.
        fd->indexType = (fd->indexType & ~(fdc::HASHED | fdc::INDEXED))
                        | (fd->indexType & indexMask & (fdc::HASHED | fdc::INDEXED));
        // Each field starts as one-to-one and inherits ComponentOfArray from an enclosing array.
        fd->attr = (parentAttr & fdc::ComponentOfArray) | fdc::OneToOneMapping;
        if (fd->inverseRefName != nullptr) {
            dbAssert(fd->type == dbField_tpReference
                     || (fd->type == dbField_tpArray && fd->components->type == dbField_tpReference));
            dbAssert(!(fd->attr & fdc::ComponentOfArray));
            fd->nextInverseField = inverseFields;
            inverseFields = fd;
        }
        fd->nextField = nullptr;
        *nextFieldLink = fd;
        nextFieldLink = &fd->nextField;
        fd->fieldNo = (int)nFields++;

        switch (fd->type) {
        case dbField_tpString:
            // A string puts its data after the fixed part, so the enclosing layout can no longer
            // be copied as a single block.
            parentAttr = (parentAttr | fdc::HasArrayComponents) & ~fdc::OneToOneMapping;
            break;
        case dbField_tpArray: {
            parentAttr = (parentAttr | fdc::HasArrayComponents) & ~fdc::OneToOneMapping;
            int elementAttr = fdc::ComponentOfArray | fdc::OneToOneMapping;
            // fixedSize is saved and zeroed so that the element layout measures one element; the
            // element's attributes then decide whether the array can be copied as a block.
            size_t savedFixedSize = fixedSize;
            fixedSize = 0;
            layoutComponents(fd->components, fd->longName, 0, 0, 0, elementAttr, false);
            fixedSize = savedFixedSize;
            fd->attr = (fd->attr & ~(fdc::OneToOneMapping | fdc::HasArrayComponents))
                       | (elementAttr & (fdc::OneToOneMapping | fdc::HasArrayComponents));
            // When the stored and in-memory element sizes differ, block copying is ruled out
            // whatever the offsets.
            if (fd->components->storedSize != fd->components->appSize) {
                fd->attr &= ~fdc::OneToOneMapping;
            }
            break;
        }
        case dbField_tpStructure: {
            size_t structAlignment = calculateAlignment(fd->components);
            // A structure starts at its own largest alignment and its size is rounded up to it.
            // From fixedSize 13 with alignment 8, it starts at 16; components ending at 28 give
            // storedSize 16, so fixedSize becomes 32.
            size_t start = alignUp(fixedSize, structAlignment);
            fixedSize = start;
            std::string componentPrefix = std::string(fd->longName) + ".";
            int structAttr = fd->attr;
            layoutComponents(fd->components, componentPrefix.c_str(), 0, (int)start, fd->indexType,
                             structAttr, false);
            fd->alignment = structAlignment;
            fd->storedOffset = (int)start;
            fd->storedSize = alignUp(fixedSize - start, structAlignment);
            fixedSize = start + fd->storedSize;
            fd->attr = structAttr;
            parentAttr |= structAttr & fdc::HasArrayComponents;
            // The structure stays one-to-one with its parent only if its own fields are one-to-one
            // and it starts at the same relative place in memory as in the record.
            if (!(structAttr & fdc::OneToOneMapping)
                || appBase + fd->appOffset != (int)start - storedBase) {
                parentAttr &= ~fdc::OneToOneMapping;
            }
            dbFieldDescriptor* component = fd->components;
            do {
                if (component->method != nullptr) component->storedSize = fd->storedSize;
                component = component->next;
            } while (component != fd->components);
            break;
        }
        default:
            break;
        }
        if (fd->type != dbField_tpStructure) {
            // appBase + appOffset and storedOffset - storedBase are the field's positions relative
            // to the enclosing object in memory and in the record; any difference clears
            // OneToOneMapping.
            fd->storedOffset = (int)alignUp(fixedSize, fd->alignment);
            fixedSize = fd->storedOffset + fd->storedSize;
            if (appBase + fd->appOffset != fd->storedOffset - storedBase) {
                parentAttr &= ~fdc::OneToOneMapping;
            }
            if (fd->indexType & (fdc::HASHED | fdc::INDEXED)) {
                // Indexed fields may be neither arrays nor inside arrays.
                dbAssert(fd->type != dbField_tpArray && !(fd->attr & fdc::ComponentOfArray));
                if (fd->indexType & fdc::HASHED) {
                    fd->nextHashedField = hashedFields;
                    hashedFields = fd;
                }
                if (fd->indexType & fdc::INDEXED) {
                    fd->nextIndexedField = indexedFields;
                    indexedFields = fd;
                }
            }
        }
        maxAlignment = std::max(maxAlignment, fd->alignment);
        fd = fd->next;
    } while (fd != list);

    // The loop above stops at the first method, so fd is either back at list or at that method,
    // and every field from there to the end of the ring must be a method.
    if (fd->method != nullptr) {
        dbAssert(fd != list);    // a component list may not start with a method
        dbFieldDescriptor* first = list;
        do {
            dbAssert(fd->method != nullptr);
            dbAssert(fd->type >= dbField_tpMethodBool && fd->type <= dbField_tpMethodReference);
            setLongName(fd, prefix);
            fd->defTable = this;
            // A method reads its enclosing value from the stored offset of the ring's first field,
            // and keeps that field as its components.
            fd->storedOffset = first->storedOffset;
            fd->components = first;
            // The faster trampoline is used only when this ring is one-to-one, because it reads
            // the stored bytes as the in-memory type.
            if (parentAttr & fdc::OneToOneMapping) {
                dbAnyMethodTrampoline* optimized = fd->method->optimize();
                if (optimized != fd->method) {
                    delete fd->method;
                    fd->method = optimized;
                }
            }
            fd = fd->next;
        } while (fd != list);
    }
    return maxAlignment;
}

// A descriptor shared by every database has no single database to return, so asking for it fails
// the assertion.
dbDatabase* dbTableDescriptor::getDatabase() const {
    dbAssert(db != cloneForEveryDatabase);
    return db;
}

// Errors go to the descriptor's own database when it has one, and otherwise to the reporter that
// needs no database.
void dbTableDescriptor::reportError(int errClass, const char* msg, int arg) const {
    if (db != nullptr && db != cloneForEveryDatabase) {
        db->reportError(errClass, msg, arg);
    } else {
        dbDatabase::reportErrorWithoutDatabase(errClass, msg, arg);
    }
}

// Searches only the top-level ring, by interned name; find compares full dotted long names across
// all fields.
dbFieldDescriptor* dbTableDescriptor::findField(const char* internedName) const {
    return findInList(columns, internedName);
}

dbFieldDescriptor* dbTableDescriptor::find(const char* longName) const {
    for (dbFieldDescriptor* fd = firstField; fd != nullptr; fd = fd->nextField) {
        if (std::strcmp(fd->longName, longName) == 0) return fd;
    }
    return nullptr;
}

// Resolves each reference field, including the reference elements of arrays, which are also on the
// firstField list, so that refTableNameOf yields the names stored or compared next.
void dbTableDescriptor::resolveReferences() {
    for (dbFieldDescriptor* fd = firstField; fd != nullptr; fd = fd->nextField) {
        if (fd->type == dbField_tpReference) {
            fd->getRefTable();
        }
    }
}

// ---- Definition rows ----------------------------------------------------------

size_t dbTableDescriptor::totalNamesLength() {
    // Bytes for the table name and, per field, its long name, referenced table name and inverse
    // name, each with its NUL; an absent name still takes one NUL.
    size_t length = std::strlen(name) + 1;
    for (dbFieldDescriptor* fd = firstField; fd != nullptr; fd = fd->nextField) {
        length += std::strlen(fd->longName) + 1;
        length += refTableNameOf(fd).size() + 1;
        length += (fd->inverseRefName != nullptr ? std::strlen(fd->inverseRefName) : 0) + 1;
    }
    return length;
}

// A definition row is the dbTable header, one dbField per field, then the names.
size_t dbTableDescriptor::definitionRowSize() {
    return sizeof(dbTable) + sizeof(dbField) * nFields + totalNamesLength();
}

// Writes the definition row into table, which must hold definitionRowSize bytes. The table name's
// offset counts from the row start, but each field's string offsets count from that field's own
// dbField entry, which is why putString subtracts fieldRowPos. Names are written in the same order
// that totalNamesLength counts them.
void dbTableDescriptor::storeInDatabase(dbTable* table) {
    // Resolved first, so that refTableNameOf yields the same names here as it did while
    // definitionRowSize measured them.
    resolveReferences();
    byte* row = (byte*)table;
    size_t size = definitionRowSize();
    table->size = (int4)size;
    size_t pos = sizeof(dbTable) + sizeof(dbField) * nFields;
    size_t nameLength = std::strlen(name) + 1;
    table->name.size = (int4)nameLength;
    table->name.offs = (int4)pos;
    std::memcpy(row + pos, name, nameLength);
    pos += nameLength;
    table->fields.size = (int4)nFields;
    table->fields.offs = sizeof(dbTable);
    table->fixedSize = (int4)fixedSize;
    table->nColumns = (int4)nColumns;

    auto putString = [&](dbVarying& v, size_t fieldRowPos, const char* text) {
        size_t n = std::strlen(text) + 1;
        v.size = (int4)n;
        v.offs = (int4)(pos - fieldRowPos);
        std::memcpy(row + pos, text, n);
        pos += n;
    };
    size_t fieldRowPos = sizeof(dbTable);
    for (dbFieldDescriptor* fd = firstField; fd != nullptr; fd = fd->nextField) {
        dbField* field = (dbField*)(row + fieldRowPos);
        putString(field->name, fieldRowPos, fd->longName);
        putString(field->tableName, fieldRowPos, refTableNameOf(fd).c_str());
        putString(field->inverse, fieldRowPos, fd->inverseRefName != nullptr ? fd->inverseRefName : "");
        field->type = fd->type;
        field->offset = fd->storedOffset;
        field->size = (int4)fd->storedSize;
        field->hashTable = (int4)fd->hashTable;
        field->tTree = (int4)fd->tTree;
        fieldRowPos += sizeof(dbField);
    }
}

namespace {

// A NUL-terminated string {size, offs} inside [0, limit) counted from `origin`.
bool validRowString(const byte* row, size_t rowSize, size_t origin, const dbVarying& v) {
    // The string must hold at least its NUL, lie inside the row, and actually end with that NUL.
    if (v.size < 1 || !insideRecord((ptrdiff_t)origin, v.offs, (nat8)v.size, rowSize)) return false;
    return row[origin + v.offs + v.size - 1] == 0;
}

const dbField* fieldRow(const dbTable* table, int i) {
    return (const dbField*)((const byte*)table + table->fields.offs + (size_t)i * sizeof(dbField));
}

// String offsets in a field entry count from the entry itself, not from the row.
const char* rowString(const dbTable* table, int i, const dbVarying& v) {
    return (const char*)table + table->fields.offs + (size_t)i * sizeof(dbField) + v.offs;
}

}  // namespace

// Accepts a stored row only if its size covers the header and its name is a proper string. The
// field array must start after the header, be 4-aligned and lie within the row, and each field's
// three strings must be proper. Types and offsets are not checked here.
bool dbTableDescriptor::isValidDefinitionRow(const dbTable* table) {
    const byte* row = (const byte*)table;
    if (table->size < (int4)sizeof(dbTable)) return false;
    size_t size = (size_t)table->size;
    if (!validRowString(row, size, 0, table->name)) return false;
    if (table->fields.size < 0 || table->fields.offs < (int4)sizeof(dbTable)
        || (table->fields.offs & 3) != 0
        || !insideRecord(0, table->fields.offs, (nat8)table->fields.size * sizeof(dbField), size)) {
        return false;
    }
    for (int i = 0; i < table->fields.size; i++) {
        const dbField* f = fieldRow(table, i);
        size_t origin = (size_t)table->fields.offs + (size_t)i * sizeof(dbField);
        if (!validRowString(row, size, origin, f->name) || !validRowString(row, size, origin, f->tableName)
            || !validRowString(row, size, origin, f->inverse)) {
            return false;
        }
    }
    return true;
}

// Whether the stored definition matches this descriptor exactly. The counts and fixed size must
// agree, and so must, for each field in order, the long name, referenced table, inverse name,
// offset and type; stored sizes are not compared. A malformed row throws.
bool dbTableDescriptor::equal(const dbTable* table) {
    if (!isValidDefinitionRow(table)) malformed();
    resolveReferences();
    if (table->nColumns != (int4)nColumns || table->fields.size != (int4)nFields
        || table->fixedSize != (int4)fixedSize) {
        return false;
    }
    int i = 0;
    for (dbFieldDescriptor* fd = firstField; fd != nullptr; fd = fd->nextField, i++) {
        const dbField* f = fieldRow(table, i);
        if (std::strcmp(fd->longName, rowString(table, i, f->name)) != 0
            || refTableNameOf(fd) != rowString(table, i, f->tableName)
            || std::strcmp(fd->inverseRefName != nullptr ? fd->inverseRefName : "",
                           rowString(table, i, f->inverse)) != 0
            || fd->storedOffset != f->offset || fd->type != f->type) {
            return false;
        }
    }
    return true;
}

// Pairs each described field with the stored field of the same long name and records the old type,
// offset and size for convertRecord. Unpaired fields get tpUnknown and come out zero or empty
// after conversion. A stored hash table or T-tree is kept when the type is unchanged and the field
// is still hashed or indexed. True means every field was found with the same offset and type and
// the counts agree.
bool dbTableDescriptor::match(const dbTable* table, bool confirmDeleteColumns) {
    if (!isValidDefinitionRow(table)) malformed();
    resolveReferences();
    int nStored = table->fields.size;
    std::vector<bool> matched(nStored, false);
    bool sameLayout = nStored == (int)nFields;
    for (dbFieldDescriptor* fd = firstField; fd != nullptr; fd = fd->nextField) {
        fd->oldType = dbField_tpUnknown;
        fd->oldOffset = 0;
        fd->oldSize = 0;
        int i;
        for (i = 0; i < nStored; i++) {
            if (std::strcmp(fd->longName, rowString(table, i, fieldRow(table, i)->name)) == 0) break;
        }
        if (i == nStored) {
            sameLayout = false;
            continue;
        }
        const dbField* f = fieldRow(table, i);
        matched[i] = true;
        bool compatible;
        // Any numeric type converts to any other, references must point to the same table, and
        // every other kind must stay the same kind.
        if (isNumeric(fd->type) && isNumeric(f->type)) {
            compatible = true;
        } else if (fd->type == dbField_tpReference) {
            compatible = f->type == dbField_tpReference && refTableNameOf(fd) == rowString(table, i, f->tableName);
        } else {
            compatible = fd->type == f->type
                         && (fd->type == dbField_tpString || fd->type == dbField_tpArray
                             || fd->type == dbField_tpStructure || fd->type == dbField_tpRawBinary);
        }
        dbAssert(compatible);
        fd->oldType = f->type;
        fd->oldOffset = f->offset;
        fd->oldSize = f->size;
        if (f->type != fd->type || f->offset != fd->storedOffset) {
            sameLayout = false;
        }
        if (f->type == fd->type) {
            if ((fd->indexType & dbFieldDescriptor::HASHED) && f->hashTable != 0) {
                fd->hashTable = (oid_t)f->hashTable;
            }
            if ((fd->indexType & dbFieldDescriptor::INDEXED) && f->tTree != 0) {
                fd->tTree = (oid_t)f->tTree;
            }
        }
    }
    // Stored fields that the description no longer has are allowed only when confirmDeleteColumns
    // is set.
    if (!confirmDeleteColumns) {
        for (int i = 0; i < nStored; i++) {
            dbAssert(matched[i]);
        }
    }
    return sameLayout;
}

// For each field with an inverse name, finds that field in the referenced table and checks that it
// names this field back, reporting each mismatch. Names compare as interned pointers. A found
// inverse is linked even when it does not point back, and unresolved target tables are skipped.
void dbTableDescriptor::checkRelationship() {
    char buf[1024];
    auto report = [&]() { reportError(dbDatabase::InconsistentInverseReference, buf); };
    for (dbFieldDescriptor* fd = inverseFields; fd != nullptr; fd = fd->nextInverseField) {
        dbFieldDescriptor* ref = fd->type == dbField_tpArray ? fd->components : fd;
        dbTableDescriptor* refTable = ref->getRefTable();
        if (refTable == nullptr) continue;
        dbFieldDescriptor* inverse = refTable->findField(fd->inverseRefName);
        if (inverse == nullptr) {
            std::snprintf(buf, sizeof buf, "Failed to locate inverse reference field %s.%s for field %s.%s",
                          refTable->name, fd->inverseRefName, name, fd->longName);
            report();
        } else {
            if (inverse->inverseRefName != fd->name) {
                std::snprintf(buf, sizeof buf,
                              "Inverse references for field %s.%s is %s.%s, but its inverse reference is %s",
                              name, fd->longName, refTable->name, fd->inverseRefName,
                              inverse->inverseRefName != nullptr ? inverse->inverseRefName : "(null)");
                report();
            }
            fd->inverseRef = inverse;
        }
    }
}

// A clone builds fresh field rings from the same describe function, has no database, and stays off
// the static chain.
dbTableDescriptor* dbTableDescriptor::clone() {
    return new dbTableDescriptor(name, nullptr, appSize, describeFieldsFunction, this);
}

// ---- Records ----------------------------------------------------------------------

size_t dbTableDescriptor::packedSize(const void* record) {
    // The fixed part plus the varying data; pack expects exactly this size.
    return columns != nullptr ? columns->calculateRecordSize((const byte*)record, fixedSize) : fixedSize;
}

// size must come from packedSize for the same object. Everything after the record header is zeroed
// so that alignment padding is defined, and the closing assertion confirms that sizing and storing
// agreed. The rest of the dbRecord header is left to the caller.
void dbTableDescriptor::pack(byte* dst, const void* record, size_t size) {
    dbAssert(size >= fixedSize);
    std::memset(dst + sizeof(dbRecord), 0, size - sizeof(dbRecord));
    ((dbRecord*)dst)->size = (int4)size;
    size_t end = columns != nullptr ? columns->storeRecordFields(dst, dst, (const byte*)record, fixedSize)
                                    : fixedSize;
    dbAssert(end == size);
}

// A record at least as long as the fixed part needs only its strings and arrays
// checked (invariant L5).
bool dbTableDescriptor::checkStoredRecord(const byte* stored) const {
    int4 size = dbLoad<int4>(stored);
    if (size < (int4)fixedSize) return false;
    for (const dbFieldDescriptor* fd : varyingFields) {
        if (!checkVaryingField(fd, stored, stored, (size_t)size)) return false;
    }
    return true;
}

// Checks before reading, so a malformed record is refused without touching record; fetch turns
// that refusal into an exception.
bool dbTableDescriptor::fetchIfWellFormed(void* record, const byte* stored) {
    if (!checkStoredRecord(stored)) return false;
    if (columns != nullptr) {
        columns->fetchRecordFields((byte*)record, stored);
    }
    return true;
}

void dbTableDescriptor::fetch(void* record, const byte* stored) {
    if (!fetchIfWellFormed(record, stored)) malformed();
}

void dbTableDescriptor::adjustReferences(void* record, size_t oldBase, size_t size, ptrdiff_t shift) {
    if (columns != nullptr) {
        columns->adjustReferences((byte*)record, oldBase, size, shift);
    }
}

// False for a table with no columns.
bool dbTableDescriptor::markUpdatedFields(const byte* stored, const void* record) {
    return columns != nullptr && columns->markUpdatedFields(stored, (const byte*)record);
}

// The old record's own size bounds every read that calculateNewRecordSize makes; a size smaller
// than the record header is malformed.
size_t dbTableDescriptor::calculateNewRecordSize(const byte* oldRecord) {
    int4 oldSize = dbLoad<int4>(oldRecord);
    if (oldSize < (int4)sizeof(dbRecord)) malformed();
    return columns != nullptr
               ? columns->calculateNewRecordSize(oldRecord, oldRecord, (size_t)oldSize, fixedSize)
               : fixedSize;
}

// dst must hold the newSize bytes that calculateNewRecordSize returned. It is zeroed, the old
// record header is carried over with the new size, and the fields are converted after it. The
// closing assertion catches any disagreement between sizing and conversion.
void dbTableDescriptor::convertRecord(byte* dst, const byte* oldRecord, size_t newSize) {
    int4 oldSize = dbLoad<int4>(oldRecord);
    if (oldSize < (int4)sizeof(dbRecord)) malformed();
    std::memset(dst, 0, newSize);
    std::memcpy(dst, oldRecord, sizeof(dbRecord));
    ((dbRecord*)dst)->size = (int4)newSize;
    size_t end = columns != nullptr
                     ? columns->convertRecord(dst, dst, oldRecord, oldRecord, (size_t)oldSize, fixedSize)
                     : fixedSize;
    dbAssert(end == newSize);
}
