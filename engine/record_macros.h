// Declaring record types as tables.
//
// A record type lists its fields once, in declaration order, inside the structure:
//
//     struct Exchange {
//         dbDateTime          transDate;
//         dbReference<Foreign> from;
//         real4               fromAmount;
//         ...
//         TYPE_DESCRIPTOR(Exchange,
//             KEY(transDate, INDEXED), FIELD(from), FIELD(fromAmount), ...);
//     };
//
// and exactly one source file of the program defines its table with REGISTER(Exchange).
// FIELD(x) describes a member, KEY(x, flags) one with index flags (HASHED, INDEXED),
// RELATION(x, inverse) a reference with its inverse field, RAWFIELD(x) / RAWKEY(x, flags)
// a member stored as raw bytes. In-memory offsets, sizes and alignments come from the
// compiler (offsetof, sizeof, alignof), so a fully described record never warns.
//
// Order of tables. No descriptor is built during static initialisation, and references
// between tables never build one another, so the order of tables (and of their
// definition rows) is the order in which a program builds them, in one place, before it
// opens a database. Two ways:
//
//  - REGISTER(T) in one source file: T::getTableDescriptor() builds the descriptor on
//    its first call, and it is never destroyed. The program then calls
//        dbRegisterTables<Employee, Branch, BranchExInfo, ...>();
//  - REGISTER_OWNED(T) in one source file, and the program owns one
//    dbRegisteredTable<T> per table (members of one object are built in declaration
//    order and destroyed in reverse). T::getTableDescriptor() is null until it is built.
#pragma once

#include "engine/class.h"

#include <cstddef>

// Per record type: its descriptor once built. Constant-initialised, so references can
// name a table before (or without) building it.
template <class T>
inline dbTableDescriptor* dbTableSlot = nullptr;

template <class T>
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, dbReference<T>*) {
    return describeReferenceField(fd, &dbTableSlot<T>, &T::getTableDescriptor);
}

template <class T>
struct dbArrayOpsOf {
    static void allocate(dbAnyArray* array, void* elements, size_t n, bool copy) {
        static_cast<dbArray<T>*>(array)->assign(static_cast<T*>(elements), (int)n, copy);
    }
    static const void* data(const dbAnyArray* array) {
        return static_cast<const dbArray<T>*>(array)->data();
    }
    static bool owned(const dbAnyArray* array) {
        return static_cast<const dbArray<T>*>(array)->isOwned();
    }
    static constexpr dbArrayOps ops = {allocate, data, owned};
};

template <class T>
dbFieldDescriptor* describeField(dbFieldDescriptor* fd, dbArray<T>*) {
    dbFieldDescriptor* element = new dbFieldDescriptor("[]", 0, sizeof(T), 0);
    element->appAlignment = alignof(T);
    describeField(element, (T*)nullptr);
    return describeArrayField(fd, element, &dbArrayOpsOf<T>::ops);
}

// A described member of type M at `offset` in its record.
template <class M>
dbFieldDescriptor* dbDescribeMember(const char* name, size_t offset, int indexType, const char* inverse) {
    dbFieldDescriptor* fd = new dbFieldDescriptor(name, offset, sizeof(M), indexType, inverse);
    fd->appAlignment = alignof(M);
    return describeField(fd, (M*)nullptr);
}

template <class M>
dbFieldDescriptor* dbDescribeRawMember(const char* name, size_t offset, int indexType,
                                       dbUDTComparator comparator) {
    dbFieldDescriptor* fd = new dbFieldDescriptor(name, offset, sizeof(M), indexType);
    fd->appAlignment = alignof(M);
    return describeRawField(fd, comparator);
}

// A table descriptor owned by the program: built when constructed (joining the static
// list), off the static list again when destroyed.
template <class T>
class dbRegisteredTable {
  public:
    dbRegisteredTable()
        : descriptor(T::dbTableName(), nullptr, sizeof(T), &T::describeFields, nullptr, &dbTableSlot<T>) {}
    ~dbRegisteredTable() { dbTableSlot<T> = nullptr; }
    dbRegisteredTable(const dbRegisteredTable&) = delete;
    dbRegisteredTable& operator=(const dbRegisteredTable&) = delete;
    dbTableDescriptor* get() { return &descriptor; }
    dbTableDescriptor* operator->() { return &descriptor; }
  private:
    dbTableDescriptor descriptor;
};

// Builds every listed table's descriptor, in the order given.
template <class... Tables>
void dbRegisterTables() {
    (Tables::getTableDescriptor(), ...);
}

// offsetof on records that hold arrays (not standard-layout, but without virtual bases,
// which GCC lays out predictably).
#define KESTO_MEMBER_OFFSET(member)                                        \
    ([] {                                                                  \
        _Pragma("GCC diagnostic push")                                     \
        _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")           \
        return offsetof(dbSelf, member);                                   \
        _Pragma("GCC diagnostic pop")                                      \
    }())

#define FIELD(x) dbDescribeMember<decltype(dbSelf::x)>(#x, KESTO_MEMBER_OFFSET(x), 0, nullptr)
#define KEY(x, index) dbDescribeMember<decltype(dbSelf::x)>(#x, KESTO_MEMBER_OFFSET(x), index, nullptr)
#define RELATION(x, inverse) \
    dbDescribeMember<decltype(dbSelf::x)>(#x, KESTO_MEMBER_OFFSET(x), 0, #inverse)
#define RAWFIELD(x) dbDescribeRawMember<decltype(dbSelf::x)>(#x, KESTO_MEMBER_OFFSET(x), 0, nullptr)
#define RAWKEY(x, index) \
    dbDescribeRawMember<decltype(dbSelf::x)>(#x, KESTO_MEMBER_OFFSET(x), index, nullptr)

// Index flags for KEY.
constexpr int HASHED = dbFieldDescriptor::HASHED;
constexpr int INDEXED = dbFieldDescriptor::INDEXED;
constexpr int CASCADE_DELETE = dbFieldDescriptor::CASCADE_DELETE;

// Inside the record structure: the field list and the declaration of its table.
#define TYPE_DESCRIPTOR(Class, ...)                                        \
    using dbSelf = Class;                                                  \
    static const char* dbTableName() { return #Class; }                    \
    static dbFieldDescriptor* describeFields() { return dbChainFields({__VA_ARGS__}); } \
    static dbTableDescriptor* getTableDescriptor()

// In one source file: the table of a record type, with no database of its own.
#define REGISTER(Class) REGISTER_IN(Class, nullptr)

// The same, bound to one database for good.
#define REGISTER_IN(Class, database)                                       \
    dbTableDescriptor* Class::getTableDescriptor() {                       \
        static dbTableDescriptor* const descriptor = new dbTableDescriptor( \
            #Class, database, sizeof(Class), &Class::describeFields, nullptr, &dbTableSlot<Class>); \
        return descriptor;                                                 \
    }

// In one source file: the table of a record type built by a dbRegisteredTable<Class>.
#define REGISTER_OWNED(Class) \
    dbTableDescriptor* Class::getTableDescriptor() { return dbTableSlot<Class>; }
