// Record types: table and field descriptors, their stored layout, and packing and
// fetching records between their in-memory and stored forms.
#pragma once

#include "engine/stdtp.h"
#include "engine/types.h"
#include "engine/file.h"

class dbDatabase;
class dbTableDescriptor;
class dbAnyMethodTrampoline;

typedef int (*dbUDTComparator)(const void* a, const void* b, size_t size);
// Sets an array value to n elements: referring to `elements` when they are stored
// exactly as in memory and copy is false, else allocating n elements (copied from
// `elements` when given).
typedef void (*dbArrayAllocator)(dbAnyArray* array, void* elements, size_t n, bool copy);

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
        UPDATED = 0x80000000u       // during the schema check: fill this index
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
    const char*        refTableName;     // interned, for references and arrays of references
    dbTableDescriptor* refTable;
    dbTableDescriptor* defTable;
    dbFieldDescriptor* inverseRef;
    const char*        inverseRefName;   // interned, or null
    int                type;             // stored type code
    int                appType;          // in-memory type code
    int                indexType;
    int                storedOffset;
    int                appOffset;
    dbFieldDescriptor* components;
    oid_t              hashTable;
    oid_t              tTree;
    size_t             storedSize;
    size_t             appSize;
    size_t             alignment;
    dbUDTComparator    comparator;
    int                attr;
    int                oldType;
    int                oldOffset;
    int                oldSize;
    dbAnyMethodTrampoline* method;
    dbArrayAllocator   arrayAllocator;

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

    // ---- Packing (memory -> stored) and fetching (stored -> memory) ----------------
    // Variable part needed by the fields of this list for the record at `app`, added to
    // `offs` (the running size, starting at the fixed size).
    size_t calculateRecordSize(const byte* app, size_t offs);
    // Packs the fields of this list from `app` into the stored record at `dst`;
    // variable parts go from `offs` on; returns the end of the variable part.
    size_t storeRecordFields(byte* dst, const byte* app, size_t offs);
    // Unpacks the fields of this list from the stored record at `src` into `app`.
    void   fetchRecordFields(byte* app, const byte* src);
    // Moves string and array pointers of `app` that point into [oldBase, oldBase+size)
    // by `shift` bytes (after the mapping moved).
    void   adjustReferences(byte* app, size_t oldBase, size_t size, ptrdiff_t shift);
    // Marks (attribute Updated) the indexed fields whose stored value differs.
    void   markUpdatedFields(const byte* stored, const byte* app);
    // Checks that a stored record at `rec` of `size` bytes is well formed for this
    // field list: every string and array inside the record, strings NUL-terminated.
    bool   checkStoredFields(const byte* rec, size_t size) const;

    // ---- Schema conversion (old stored layout -> this descriptor's layout) ---------
    size_t calculateNewRecordSize(const byte* old, size_t offs);
    size_t convertRecord(byte* dst, const byte* src, size_t offs);

    // Set up of a described field (the describeField overloads use these).
    void setType(int type, size_t storedSize, size_t alignment);
};

// Query-method trampolines: call an int-returning method of dbDateTime on a
// stored date structure.
class dbAnyMethodTrampoline {
  public:
    dbFieldDescriptor* cls;
    explicit dbAnyMethodTrampoline(dbFieldDescriptor* fd) : cls(fd) {}
    virtual void invoke(const byte* data, void* result) = 0;
    virtual dbAnyMethodTrampoline* optimize() = 0;
    virtual ~dbAnyMethodTrampoline() = default;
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
    dbDatabase*        db;               // null, a database, or (dbDatabase*)-1 for clones
    bool               fixedDatabase;
    size_t             appSize;
    size_t             fixedSize;
    size_t             nFields;
    size_t             nColumns;
    dbTableDescriptor* cloneOf;
    dbFieldDescriptor* (*describeFieldsFunction)();

    dbTableDescriptor(const char* tableName, dbDatabase* db, size_t objSize,
                      dbFieldDescriptor* (*describeFields)(), dbTableDescriptor* original = nullptr);
    ~dbTableDescriptor();
    dbTableDescriptor(const dbTableDescriptor&) = delete;
    dbTableDescriptor& operator=(const dbTableDescriptor&) = delete;

    static dbTableDescriptor* chain;      // head of the static list

    dbDatabase* getDatabase() const;
    dbFieldDescriptor* findField(const char* internedName) const;
    // Looks a field up by its (not interned) long name, e.g. "transDate.stamp".
    dbFieldDescriptor* find(const char* longName) const;

    // Definition rows.
    size_t totalNamesLength() const;
    bool   equal(const dbTable* table) const;            // definition equality
    bool   match(const dbTable* table, bool confirmDeleteColumns);   // fields for conversion
    void   storeInDatabase(dbTable* table) const;        // writes the definition row
    size_t definitionRowSize() const;
    void   checkRelationship();                          // inverse references
    dbTableDescriptor* clone();                          // descriptor bound to one database

    // Packed size of an in-memory record; packs it into dst (of that size).
    size_t packedSize(const void* record);
    void   pack(byte* dst, const void* record, size_t size);
    void   fetch(void* record, const byte* stored);
};

// Layout violations while building descriptors (dbException code 0).
// describeField overloads, one per member type: they set the type code, sizes and
// components of the descriptor just made for a member.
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
// dbReference<T>, dbArray<T> and date methods: templates defined by the record
// declaration macros (engine/record.h).
