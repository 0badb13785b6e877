// Record types: table and field descriptors, their stored layout, and packing and
// fetching records between their in-memory and stored forms.
//
// A record type declares its fields with the macros of engine/record_macros.h; its
// table descriptor is built from that list once, before any database is opened.
//
// Layout rules kept here (the stored form is fixed by the file format):
//  L1. Stored offsets count from the start of the record, header included; each field
//      sits at the next multiple of its stored alignment (numbers and raw fields their
//      size, strings, references and arrays 4, structures their largest component).
//  L2. The variable part (string bytes, array elements) follows the fixed part in
//      field order; an array's elements start at a multiple of the element alignment
//      counted from the start of the record; string bytes are not aligned.
//  L3. Inside an array element, string and array offsets count from the element's
//      start, and the element's own variable parts follow all elements of its array.
//  L4. In-memory offsets, sizes and alignments are those of the real C++ members
//      (sizeof, alignof, offsetof): they never change the stored layout.
//  L5. Every field outside array elements lies inside the fixed part, so a stored
//      record of at least fixedSize bytes holds them all; only strings and arrays
//      point elsewhere and need checking before a fetch.
#pragma once

#include "engine/stdtp.h"
#include "engine/types.h"
#include "engine/file.h"

#include <cstddef>
#include <initializer_list>
#include <vector>

class dbDatabase;
class dbTableDescriptor;
class dbAnyMethodTrampoline;

typedef int (*dbUDTComparator)(const void* a, const void* b, size_t size);
// Sets an array value to n elements: referring to `elements` when copy is false (the
// elements are stored exactly as in memory and outlive the array), else allocating n
// owned elements (copied from `elements` when given).
typedef void (*dbArrayAllocator)(dbAnyArray* array, void* elements, size_t n, bool copy);

// What packing needs of an array of one element type.
struct dbArrayOps {
    dbArrayAllocator allocate;
    const void* (*data)(const dbAnyArray* array);   // first element, or null
    bool (*owned)(const dbAnyArray* array);         // false: refers to stored elements
};

// Conversions of a real where a field or an expression wants a narrower number, shared
// by record conversion and query evaluation. Real to 64-bit integer truncates toward
// zero; NaN gives 0 and values outside the range give its nearest end. Real to float
// gives an infinity of the right sign beyond float's range.
db_int8 realToInt(double d);
float realToFloat(double d);

// Type codes, stored in definition rows and used by the query compiler.
enum dbFieldType {
    dbField_tpBool = 0, dbField_tpInt1 = 1, dbField_tpInt2 = 2, dbField_tpInt4 = 3,
    dbField_tpInt8 = 4, dbField_tpReal4 = 5, dbField_tpReal8 = 6, dbField_tpString = 7,
    dbField_tpReference = 8, dbField_tpArray = 9,
    dbField_tpMethodBool = 10, dbField_tpMethodInt1 = 11, dbField_tpMethodInt2 = 12,
    dbField_tpMethodInt4 = 13, dbField_tpMethodInt8 = 14, dbField_tpMethodReal4 = 15,
    dbField_tpMethodReal8 = 16, dbField_tpMethodString = 17, dbField_tpMethodReference = 18,
    dbField_tpStructure = 19, dbField_tpRawBinary = 20,
    dbField_tpUnknown = 22          // old type of a field without a stored counterpart
};

class dbFieldDescriptor {
  public:
    // Index flags.
    enum IndexType {
        HASHED = 1,
        INDEXED = 2,
        CASCADE_DELETE = 8,
        UPDATED = (int)0x80000000u  // during the schema check: fill this index
    };
    // Field attributes.
    enum FieldAttributes {
        ComponentOfArray = 1,
        HasArrayComponents = 2,
        OneToOneMapping = 4,
        Updated = 8
    };

    dbFieldDescriptor* next;             // ring of one component list
    dbFieldDescriptor* prev;
    dbFieldDescriptor* nextField;        // table's flattened list, depth-first
    dbFieldDescriptor* nextHashedField;
    dbFieldDescriptor* nextIndexedField;
    dbFieldDescriptor* nextInverseField;
    int                fieldNo;
    const char*        name;             // interned
    char*              longName;         // owned
    const char*        refTableName;     // interned name of refTable, once resolved
    dbTableDescriptor* refTable;         // use getRefTable(): resolved on first need
    dbTableDescriptor* defTable;
    dbFieldDescriptor* inverseRef;
    const char*        inverseRefName;   // interned, or null
    int                type;             // stored type code
    int                appType;          // in-memory type code
    int                indexType;
    int                indexTypeFromFile = 0;   // flags added by the open file's stored indexes
    int                storedOffset;
    int                appOffset;
    dbFieldDescriptor* components;
    oid_t              hashTable;
    oid_t              tTree;
    size_t             storedSize;
    size_t             appSize;
    size_t             alignment;        // stored alignment
    size_t             appAlignment;     // alignof of the member
    dbUDTComparator    comparator;
    int                attr;
    int                oldType;
    int                oldOffset;
    int                oldSize;
    dbAnyMethodTrampoline* method;
    dbArrayAllocator   arrayAllocator;
    const dbArrayOps*  arrayOps;
    // A reference names its table without constructing it: the slot is filled when
    // the referenced table's descriptor is built, the getter builds it on demand.
    dbTableDescriptor* const* refTableSlot;
    dbTableDescriptor* (*refTableGetter)();

    dbFieldDescriptor(const char* name, size_t appOffset, size_t size, int indexType,
                      const char* inverse = nullptr, dbFieldDescriptor* components = nullptr);
    explicit dbFieldDescriptor(const char* name);
    ~dbFieldDescriptor();
    dbFieldDescriptor(const dbFieldDescriptor&) = delete;
    dbFieldDescriptor& operator=(const dbFieldDescriptor&) = delete;

    dbFieldDescriptor* append(dbFieldDescriptor* list);   // links at the end of this ring
    dbFieldDescriptor* shiftOffsets(size_t delta);
    dbFieldDescriptor* findComponent(const char* internedName);
    dbTableDescriptor* getTable() const { return defTable; }
    dbTableDescriptor* getRefTable();
    bool isMethod() const { return method != nullptr; }

    // ---- Packing (memory -> stored) and fetching (stored -> memory) ----------------
    // The walks below handle the component list that starts at this field. `base` is
    // where the list's stored offsets count from (the record, or an array element),
    // `app` where its in-memory offsets count from; `pos` is the running end of the
    // variable part, counted from the start of the record at `record`.

    // Adds the variable part of the fields of this list to `pos` and returns it.
    size_t calculateRecordSize(const byte* app, size_t pos);
    // Packs the fields of this list; returns the new end of the variable part.
    size_t storeRecordFields(byte* base, byte* record, const byte* app, size_t pos);
    // Unpacks the fields of this list from the stored fields at `base` into `app`.
    void   fetchRecordFields(byte* app, const byte* base);
    // Moves string and array pointers of `app` that point into [oldBase, oldBase+size)
    // by `shift` bytes (after the mapping moved).
    void   adjustReferences(byte* app, size_t oldBase, size_t size, ptrdiff_t shift);
    // Marks (attribute Updated) the indexed fields of the table list whose stored
    // value in `stored` differs from the value in `app`; true when any differs.
    bool   markUpdatedFields(const byte* stored, const byte* app);
    // Checks that the fields of this list at `base` are well formed inside the record
    // [record, record + size): every string and array inside it, strings NUL-terminated.
    bool   checkStoredFields(const byte* base, const byte* record, size_t size) const;

    // ---- Schema conversion (old stored layout -> this descriptor's layout) ---------
    // The old layout is in oldType/oldOffset/oldSize (set by dbTableDescriptor::match).
    size_t calculateNewRecordSize(const byte* oldBase, const byte* oldRecord, size_t oldSize,
                                  size_t pos);
    size_t convertRecord(byte* base, byte* record, const byte* oldBase, const byte* oldRecord,
                         size_t oldSize, size_t pos);

    // Set up of a described field (the describeField overloads use these).
    void setType(int type, size_t storedSize, size_t alignment);
};

// Query-method trampolines: call a method of a structure on its stored form.
class dbAnyMethodTrampoline {
  public:
    dbFieldDescriptor* cls;              // the method field
    explicit dbAnyMethodTrampoline(dbFieldDescriptor* fd) : cls(fd) {}
    // `data` is the position of the object whose stored offsets the structure's
    // components use (the record, or an array element); writes the result.
    virtual void invoke(const byte* data, void* result) = 0;
    // A trampoline for a structure stored exactly as in memory; this one is destroyed
    // by the caller when a different one is returned.
    virtual dbAnyMethodTrampoline* optimize() = 0;
    virtual ~dbAnyMethodTrampoline() = default;
};

// int methods of dbDateTime: fetches the structure into a temporary and calls it.
class dbDateTimeMethodTrampoline : public dbAnyMethodTrampoline {
  public:
    typedef int (dbDateTime::*Method)() const;
    dbDateTimeMethodTrampoline(dbFieldDescriptor* fd, Method m)
        : dbAnyMethodTrampoline(fd), method(m) {}
    void invoke(const byte* data, void* result) override;
    dbAnyMethodTrampoline* optimize() override;
  protected:
    Method method;
};

// The same on the stored bytes directly.
class dbDateTimeMethodFastTrampoline : public dbDateTimeMethodTrampoline {
  public:
    using dbDateTimeMethodTrampoline::dbDateTimeMethodTrampoline;
    void invoke(const byte* data, void* result) override;
    dbAnyMethodTrampoline* optimize() override { return this; }
};

class dbTableDescriptor {
  public:
    dbTableDescriptor* next;             // static list: last constructed first
    dbTableDescriptor* nextDbTable;      // tables of one database
    const char*        name;             // interned
    oid_t              tableId;          // definition row; 0 while unbound
    dbFieldDescriptor* columns;
    dbFieldDescriptor* hashedFields;
    dbFieldDescriptor* indexedFields;
    dbFieldDescriptor* inverseFields;
    dbFieldDescriptor* firstField;
    dbFieldDescriptor** nextFieldLink;
    dbDatabase*        db;               // null, a database, or cloneForEveryDatabase
    bool               fixedDatabase;
    size_t             appSize;
    size_t             fixedSize;
    size_t             nFields;
    size_t             nColumns;
    dbTableDescriptor* cloneOf;
    dbFieldDescriptor* (*describeFieldsFunction)();
    // The string and array fields whose {size, offset} lies in the fixed part (not
    // inside array elements): all that checkStoredRecord needs to look at.
    std::vector<dbFieldDescriptor*> varyingFields;

    static dbDatabase* const cloneForEveryDatabase;   // the mark -1

    // `slot` (optional) receives this descriptor before references are resolved: the
    // record declaration macros pass the slot through which references name this table.
    dbTableDescriptor(const char* tableName, dbDatabase* db, size_t objSize,
                      dbFieldDescriptor* (*describeFields)(), dbTableDescriptor* original = nullptr,
                      dbTableDescriptor** slot = nullptr);
    ~dbTableDescriptor();
    dbTableDescriptor(const dbTableDescriptor&) = delete;
    dbTableDescriptor& operator=(const dbTableDescriptor&) = delete;

    // Head of the static list of registered tables (last constructed first). Walk it
    // only while no descriptor is being constructed or destroyed.
    static dbTableDescriptor* chain;

    dbDatabase* getDatabase() const;
    // Reports an error through the table's database, or without one when the table is
    // bound to none (dbDatabase::reportError: the classes that throw, throw).
    void reportError(int errClass, const char* msg = nullptr, int arg = 0) const;
    dbFieldDescriptor* findField(const char* internedName) const;
    // Looks a field up by its (not interned) long name, e.g. "transDate.stamp".
    dbFieldDescriptor* find(const char* longName) const;
    // Resolves every reference of the table to its referenced table's descriptor.
    void resolveReferences();

    // ---- Definition rows ------------------------------------------------------------
    // Bytes of the names of the definition row (table name, field, referenced table
    // and inverse names, each with its NUL).
    size_t totalNamesLength();
    size_t definitionRowSize();
    // Writes the definition row into `table` (definitionRowSize() bytes): size, name,
    // field rows, fixedSize and nColumns. next, prev, nRows, firstRow and lastRow are
    // left as they are (the caller owns the chain).
    void   storeInDatabase(dbTable* table);
    // Checks that a stored definition row is well formed (every field row and every
    // name inside the row); the other functions throw dbException(0) for a bad one.
    static bool isValidDefinitionRow(const dbTable* table);
    // Definition equality: columns, fields, fixed size and, per field in order, full
    // name, referenced table name, inverse name, stored offset and type code.
    bool   equal(const dbTable* table);
    // Matches the fields with the stored field rows by full name for a conversion:
    // sets oldType/oldOffset/oldSize (oldType 22 when there is none) and carries over
    // the index oids of matched fields of unchanged type whose index is still declared.
    // A stored field without a declared counterpart is an internal error unless
    // `confirmDeleteColumns`. True when only the definition row needs rewriting.
    bool   match(const dbTable* table, bool confirmDeleteColumns);
    // Inverse-reference check, reported through the database (class 11).
    void   checkRelationship();
    // A descriptor of the same record type for one database (not on the static list).
    dbTableDescriptor* clone();

    // ---- Records ---------------------------------------------------------------------
    // Packed size of an in-memory record.
    size_t packedSize(const void* record);
    // Packs the record into dst (packedSize bytes, zeroed or not): header size set,
    // next and prev left for the caller.
    void   pack(byte* dst, const void* record, size_t size);
    // Unpacks a stored record (its header first) into `record`. Strings and arrays
    // stored as in memory point into `stored`. A malformed stored record (a string or
    // array outside it, a string without its NUL, a size below the fixed size) throws
    // dbException(0) and leaves `record` untouched.
    void   fetch(void* record, const byte* stored);
    // The same without throwing: false, leaving `record` untouched, for a malformed one.
    bool   fetchIfWellFormed(void* record, const byte* stored);
    // True when a stored record is well formed for this table (as fetch checks).
    bool   checkStoredRecord(const byte* stored) const;
    // Moves the string and array pointers of an unpacked record after a remap.
    void   adjustReferences(void* record, size_t oldBase, size_t size, ptrdiff_t shift);
    // Marks the indexed fields whose value changes from the stored record to the
    // in-memory one (attribute Updated); true when any changes.
    bool   markUpdatedFields(const byte* stored, const void* record);
    // Conversion of one stored record of the old layout (after match): its new packed
    // size, and the conversion into dst (that many bytes; header size set).
    size_t calculateNewRecordSize(const byte* oldRecord);
    void   convertRecord(byte* dst, const byte* oldRecord, size_t newSize);

  private:
    size_t layoutComponents(dbFieldDescriptor* list, const char* prefix, int appBase,
                            int storedBase, int indexMask, int& attr, bool topLevel);
    size_t calculateAlignment(dbFieldDescriptor* list) const;
};

// Sets the registered tables aside for its scope: a database opened in the scope binds
// only the tables registered meanwhile (none, unless the scope's owner registers some),
// and the earlier registrations come back when the scope ends, by an exception too
// (those made in the scope leave the list then).
class dbRegistrationScope {
  public:
    dbRegistrationScope() : saved(dbTableDescriptor::chain) { dbTableDescriptor::chain = nullptr; }
    ~dbRegistrationScope() { dbTableDescriptor::chain = saved; }
    dbRegistrationScope(const dbRegistrationScope&) = delete;
    dbRegistrationScope& operator=(const dbRegistrationScope&) = delete;

  private:
    dbTableDescriptor* saved;
};

// describeField overloads, one per member type: they set the type code, sizes and
// components of the descriptor just made for a member. dbReference<T>, dbArray<T>
// and raw fields are in engine/record_macros.h.
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, bool*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, char*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, int1*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, int2*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, int4*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, db_int8*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, real4*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, real8*);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, char const**);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, char**);
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, dbDateTime*);
// Raw bytes compared with `comparator` (memcmp when null).
dbFieldDescriptor* describeRawField(dbFieldDescriptor* fd, dbUDTComparator comparator);
// A reference to a table: `slot` is the referenced table's slot, `getter` builds it.
dbFieldDescriptor* describeReferenceField(dbFieldDescriptor* fd, dbTableDescriptor* const* slot,
                                          dbTableDescriptor* (*getter)());
// An array whose element descriptor is `element`.
dbFieldDescriptor* describeArrayField(dbFieldDescriptor* fd, dbFieldDescriptor* element,
                                      const dbArrayOps* ops);

// Chains described fields, in the order given, into one component list.
dbFieldDescriptor* dbChainFields(std::initializer_list<dbFieldDescriptor*> fields);
