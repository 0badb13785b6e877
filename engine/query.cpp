/*
 * Builds query text as a chain of elements, each a piece of text or a pointer to a parameter, and
 * recycles those elements through one shared free chain guarded by a mutex. dbQuery and
 * dbQueryGroup each keep the chain's head and `lastElement`, which points at the next field that a
 * new element fills. A group's chain is moved into a query between parentheses. The date helpers
 * build groups on a field's "stamp" component, and dbStringLiteral quotes a string for query text.
 */
#include "engine/query.h"
#include "engine/compiler.h"

#include <cctype>
#include <cstring>

// Static, so its destructor runs at exit and sets `destroyed`; queries released after that delete
// their elements instead of chaining them.
constinit dbQueryElementAllocator dbQueryElementAllocator::instance;

// Pops a recycled element under the lock, but calls new outside it. Every field is reset, since a
// recycled element still holds its old link and value.
dbQueryElement* dbQueryElementAllocator::allocate(const void* value, int type, dbTableDescriptor* table) {
    dbQueryElement* elem = nullptr;
    {
        std::lock_guard<std::mutex> guard(instance.mutex);
        if (instance.freeChain != nullptr) {
            elem = instance.freeChain;
            instance.freeChain = elem->next;
        }
    }
    if (elem == nullptr) {
        elem = new dbQueryElement;
    }
    elem->next = nullptr;
    elem->value = value;
    elem->elementType = (nat1)type;
    elem->refTable = table;
    return elem;
}

// `lastNext` must be the next field of the chain's last element, which is what `lastElement` holds
// after any append. The whole chain is then spliced onto the free chain in one step, without
// walking it.
void dbQueryElementAllocator::deallocate(dbQueryElement* first, dbQueryElement** lastNext) {
    if (first == nullptr) return;
    std::lock_guard<std::mutex> guard(instance.mutex);
    if (instance.destroyed) {
        // At exit, after the allocator: give the elements straight back.
        while (first != nullptr) {
            dbQueryElement* next = first->next;
            delete first;
            first = next;
        }
        return;
    }
    *lastNext = instance.freeChain;
    instance.freeChain = first;
}

// Frees only the recycled elements; elements still held by live queries are freed later by
// deallocate, through `destroyed`.
dbQueryElementAllocator::~dbQueryElementAllocator() {
    std::lock_guard<std::mutex> guard(mutex);
    while (freeChain != nullptr) {
        dbQueryElement* next = freeChain->next;
        delete freeChain;
        freeChain = next;
    }
    destroyed = true;
}

// ---------------------------------------------------------------------------

void dbCompiledQuery::destroy() {
    // Once the node allocator is gone (at exit), the nodes are not freed; the pointers are only
    // forgotten.
    if (tree != nullptr || orderBy != nullptr) {
        dbExprNodeAllocator& allocator = dbExprNodeAllocator::instance;
        if (allocator.isAlive()) {
            dbExprNode::destroy(tree);
            while (orderBy != nullptr) {
                dbOrderByNode* next = orderBy->next;
                dbExprNode::destroy(orderBy->expr);
                delete orderBy;
                orderBy = next;
            }
        }
    }
    tree = nullptr;
    orderBy = nullptr;
    table = nullptr;
}

// Restores the empty-chain invariant: `lastElement` points back at this query's own head.
dbQuery& dbQuery::reset() {
    dbQueryElementAllocator::deallocate(firstElement, lastElement);
    firstElement = nullptr;
    lastElement = &firstElement;
    nextIsParameter = false;
    destroy();
    return *this;
}

// Links a new element at the end of a query's or a group's chain: after a text
// element, a string that appendString adds is a parameter.
static void appendElement(dbQueryElement**& lastElement, bool& nextIsParameter, int type, const void* value,
                          dbTableDescriptor* refTable) {
    dbQueryElement* elem = dbQueryElementAllocator::allocate(value, type, refTable);
    *lastElement = elem;
    lastElement = &elem->next;
    // Only a text element makes the next appended string a parameter, so text and parameters
    // alternate.
    nextIsParameter = type == dbQueryElement::qExpression;
}

dbQuery& dbQuery::append(int type, const void* value, dbTableDescriptor* refTable) {
    appendElement(lastElement, nextIsParameter, type, value, refTable);
    return *this;
}

// The group's chain is moved, not copied. The group is left empty, so its destructor returns
// nothing that the query now owns.
dbQuery& dbQuery::appendGroup(dbQueryGroup& group) {
    append(dbQueryElement::qExpression, "(");
    if (group.firstElement != nullptr) {
        *lastElement = group.firstElement;
        lastElement = group.lastElement;
        group.firstElement = nullptr;
        group.lastElement = &group.firstElement;
    }
    append(dbQueryElement::qExpression, ")");
    // The ")" set nextIsParameter, but a string after a closed group is text again.
    nextIsParameter = false;
    return *this;
}

std::string dbQuery::text() const {
    // Elements are separated by a blank unless one already is there: the end of an
    // element ends a token, which the text must show.
    std::string s;
    for (const dbQueryElement* e = firstElement; e != nullptr; e = e->next) {
        // A parameter shows as "?", and null text shows as nothing.
        std::string piece = e->elementType == dbQueryElement::qExpression
                                ? std::string(e->value != nullptr ? (const char*)e->value : "")
                                : std::string("?");
        // For example, "a" then "<" gives "a <", while "x " then "y" gives "x y" with no second
        // blank.
        bool blankBetween = s.empty() || piece.empty() || std::isspace((unsigned char)s.back())
                            || std::isspace((unsigned char)piece.front());
        if (!blankBetween) s += ' ';
        s += piece;
    }
    return s;
}

// ---------------------------------------------------------------------------

dbQueryGroup::dbQueryGroup(const dbFieldPath& path) : lastElement(&firstElement) {
    append(dbQueryElement::qExpression, path.baseName);
    if (path.componentName != nullptr) {
        append(dbQueryElement::qExpression, ".");
        append(dbQueryElement::qExpression, path.componentName);
    }
    nextIsParameter = false;
}

dbQueryGroup::dbQueryGroup(dbQueryGroup&& other) noexcept
    : firstElement(other.firstElement), lastElement(other.lastElement), nextIsParameter(other.nextIsParameter) {
    // An empty source's tail points at its own head, which would dangle once it is gone, so the
    // tail is moved to this group's head.
    if (firstElement == nullptr) {
        lastElement = &firstElement;
    }
    other.firstElement = nullptr;
    other.lastElement = &other.firstElement;
}

dbQueryGroup::~dbQueryGroup() {
    // An empty group passes a null head, and deallocate returns at once.
    dbQueryElementAllocator::deallocate(firstElement, lastElement);
}

void dbQueryGroup::append(int type, const void* value) {
    appendElement(lastElement, nextIsParameter, type, value, nullptr);
}

dbQueryGroup& dbQueryGroup::appendString(const char* text) {
    // Right after the constructor nextIsParameter is false, so the first string is text; after
    // that text, the next string is a parameter.
    append(nextIsParameter ? dbQueryElement::qVarString : dbQueryElement::qExpression, text);
    return *this;
}

dbQueryGroup& dbQueryGroup::appendText(const char* text) {
    append(dbQueryElement::qExpression, text);
    return *this;
}

dbQueryGroup& dbQueryGroup::appendStringParameter(const char* value) {
    append(dbQueryElement::qVarString, value);
    return *this;
}

dbQueryGroup& dbQueryGroup::appendInt(const int4* value) {
    append(dbQueryElement::qVarInt4, value);
    return *this;
}

// The element keeps the pointer to `stamp`, not its value, so the int must stay valid for as long
// as the query uses the group.
dbQueryGroup dateBefore(const char* field, const int4* stamp) {
    dbQueryGroup group(dbFieldPath(field, "stamp"));
    group.appendText("<").appendInt(stamp);
    return group;
}

dbQueryGroup dateBetween(const char* field, const int4* low, const int4* high) {
    dbQueryGroup group(dbFieldPath(field, "stamp"));
    group.appendText("between").appendInt(low).appendText("and").appendInt(high);
    return group;
}

dbQueryGroup dateAfter(const char* field, const int4* stamp) {
    dbQueryGroup group(dbFieldPath(field, "stamp"));
    group.appendText(">").appendInt(stamp);
    return group;
}

dbQueryGroup dateKey(const char* field) {
    return dbQueryGroup(dbFieldPath(field, "stamp"));
}

dbQueryGroup dateDescending(const char* field) {
    dbQueryGroup group(dbFieldPath(field, "stamp"));
    group.appendText("desc");
    return group;
}

// Doubles each quote and stops at the first NUL. For example, it's becomes 'it''s'.
std::string dbStringLiteral(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '\'';
    for (char c : text) {
        if (c == '\0') break;
        if (c == '\'') literal += '\'';
        literal += c;
    }
    literal += '\'';
    return literal;
}
