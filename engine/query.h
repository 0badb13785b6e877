// Query objects: a condition held as a chain of text pieces and bound parameters,
// compiled for a table on first use.
//
// Parameters are addresses of program variables, read each time the query runs; the
// query copies neither its texts nor its variables, so both must outlive its use.
//
// Outside text. A value that comes from outside (a login identifier, a typed search
// text) never goes into query text as it is: bind it with appendStringParameter, or
// when it must be part of the text (a like pattern), quote it with dbStringLiteral.
// Condition text that a client sends goes in with appendText and is compiled with the
// limits of the compiler (length, nesting).
#pragma once

#include "engine/stdtp.h"
#include "engine/types.h"

#include <mutex>
#include <string>
#include <string_view>

class dbTableDescriptor;
class dbExprNode;
class dbOrderByNode;
class dbQueryCompiler;

// One element of a query.
class dbQueryElement {
  public:
    enum ElementType {
        qExpression = 0,    // text
        qVarBool = 1,
        qVarInt1 = 2,
        qVarInt2 = 3,
        qVarInt4 = 4,
        qVarInt8 = 5,
        qVarReal4 = 6,
        qVarReal8 = 7,
        qVarString = 8,     // the characters start at the address
        qVarStringPtr = 9,  // the address holds a pointer to the characters
        qVarReference = 10,
        qVarArrayOfRef = 11,
        qVarArrayOfRefPtr = 12,
        qVarRawData = 13
    };

    dbQueryElement*    next;
    const void*        value;        // text, or the variable's address (an offset from the
                                     // cursor's parameter block when one is given)
    nat1               elementType;
    dbTableDescriptor* refTable;     // reference parameters: the referenced table
};

// Free list of query elements, shared by every query.
class dbQueryElementAllocator {
  public:
    static dbQueryElement* allocate(const void* value, int type, dbTableDescriptor* table);
    // Gives a whole chain (first to last) back.
    static void deallocate(dbQueryElement* first, dbQueryElement** lastNext);

    constexpr dbQueryElementAllocator() = default;
    ~dbQueryElementAllocator();
    dbQueryElementAllocator(const dbQueryElementAllocator&) = delete;
    dbQueryElementAllocator& operator=(const dbQueryElementAllocator&) = delete;

  private:
    std::mutex mutex;
    dbQueryElement* freeChain = nullptr;
    bool destroyed = false;
    static dbQueryElementAllocator instance;
};

// The compiled form of a query.
class dbCompiledQuery {
  public:
    dbExprNode*        tree = nullptr;      // null: not compiled
    dbOrderByNode*     orderBy = nullptr;
    dbTableDescriptor* table = nullptr;     // the table it was compiled for

    bool compiled() const { return tree != nullptr; }
    // Frees the tree and the ORDER BY list (while the node allocator lives).
    void destroy();

    // Whether the compiled condition or its ORDER BY reads the field `field` (its full
    // name: "password", or "transDate.stamp" for a component) of table `table`: of the
    // query's own table, or of any table that a reference on any path leads to
    // (`employee.password`, `from.password`), and whatever the text looked like.
    // A query method reads every component of its structure. False when the query is
    // not compiled.
    bool loadsField(const char* table, const char* field) const;
};

class dbQueryGroup;

class dbQuery : public dbCompiledQuery {
  public:
    std::mutex       mutex;                 // serialises compilation
    dbQueryElement*  firstElement = nullptr;
    dbQueryElement** lastElement;
    bool             nextIsParameter = false;
    int              errorOffset = 0;       // added to the positions of compile errors

    dbQuery() : lastElement(&firstElement) {}
    explicit dbQuery(const char* text) : lastElement(&firstElement) { append(dbQueryElement::qExpression, text); }
    ~dbQuery() { reset(); }
    dbQuery(const dbQuery&) = delete;
    dbQuery& operator=(const dbQuery&) = delete;

    dbQuery& reset();
    dbQuery& assign(const char* text) { reset(); return append(dbQueryElement::qExpression, text); }
    dbQuery& operator=(const char* text) { return assign(text); }
    dbQuery& append(int type, const void* value, dbTableDescriptor* table = nullptr);

    dbQuery& appendInt(const int4* value) { return append(dbQueryElement::qVarInt4, value); }
    // A string parameter right after a text piece, query text otherwise. Code that adds
    // text it did not write uses appendText or appendStringParameter instead.
    dbQuery& appendString(const char* text) {
        return append(nextIsParameter ? dbQueryElement::qVarString : dbQueryElement::qExpression, text);
    }
    // Always query text.
    dbQuery& appendText(const char* text) { return append(dbQueryElement::qExpression, text); }
    // Always a string parameter (compared as a value, never read as query text).
    dbQuery& appendStringParameter(const char* value) { return append(dbQueryElement::qVarString, value); }
    template <class T>
    dbQuery& appendReference(const dbReference<T>* ref) {
        return append(dbQueryElement::qVarReference, ref, T::getTableDescriptor());
    }
    dbQuery& appendGroup(dbQueryGroup& group);
    dbQuery& assignGroup(dbQueryGroup& group) { reset(); return appendGroup(group); }
    // The group a helper returns.
    dbQuery& appendGroup(dbQueryGroup&& group) { return appendGroup(group); }
    dbQuery& assignGroup(dbQueryGroup&& group) { reset(); return appendGroup(group); }

    // The query as text, parameters shown as "?" (for messages and tests).
    std::string text() const;    // elements separated by a blank
};

// A field name with an optional component name ("transDate", "stamp").
class dbFieldPath {
  public:
    const char* baseName;
    const char* componentName;
    dbFieldPath(const char* base, const char* component = nullptr)
        : baseName(base), componentName(component) {}
};

// A parenthesised group of conditions built apart from any query.
class dbQueryGroup {
  public:
    dbQueryElement*  firstElement = nullptr;
    dbQueryElement** lastElement;
    bool             nextIsParameter = false;

    explicit dbQueryGroup(const dbFieldPath& path);
    dbQueryGroup(dbQueryGroup&& other) noexcept;
    dbQueryGroup& operator=(dbQueryGroup&&) = delete;
    dbQueryGroup(const dbQueryGroup&) = delete;
    ~dbQueryGroup();

    dbQueryGroup& appendString(const char* text);
    dbQueryGroup& appendText(const char* text);
    dbQueryGroup& appendStringParameter(const char* value);
    dbQueryGroup& appendInt(const int4* value);

  private:
    friend class dbQuery;
    void append(int type, const void* value);
};

// Groups over the "stamp" of a date field, for date ranges and their ordering.
dbQueryGroup dateBefore(const char* field, const int4* stamp);
dbQueryGroup dateBetween(const char* field, const int4* low, const int4* high);
dbQueryGroup dateAfter(const char* field, const int4* stamp);
dbQueryGroup dateKey(const char* field);
dbQueryGroup dateDescending(const char* field);

// Typed text as a string literal of the query language: quoted, every ' doubled,
// cut at an embedded NUL. "O'Brien" -> 'O''Brien'.
std::string dbStringLiteral(std::string_view text);
