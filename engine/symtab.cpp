/*
 * Keeps one process-wide interning table: a fixed array of 1009 chained buckets inside the single
 * instance, guarded by its mutex. The public static calls take the lock and then use findLocked
 * and addLocked, which assume the lock is held. Entries are only added, never removed, until the
 * destructor frees them, so the pointers handed out stay valid until then. A name's token can
 * change once, from its registered token to tkn_ident, when it is registered as a record type's
 * name.
 */
#include "engine/symtab.h"

#include <cstring>

// constinit makes the instance constant-initialized, so code that runs during the dynamic
// initialization of other files can already use it.
constinit dbSymbolTable dbSymbolTable::instance;

// Polynomial hash with base 31 over the bytes taken as unsigned, wrapping modulo 2^32: "ab" gives
// 97*31+98 = 3105, which falls in bucket 3105 % 1009 = 78.
unsigned dbSymbolTable::hashFunction(const char* name, size_t length) {
    unsigned h = 0;
    for (size_t i = 0; i < length; i++) {
        h = h * 31 + (unsigned char)name[i];
    }
    return h;
}

dbSymbolTable::~dbSymbolTable() {
    for (unsigned i = 0; i < hashTableSize; i++) {
        HashTableItem* ip = table[i];
        while (ip != nullptr) {
            HashTableItem* next = ip->next;
            // Only copied texts are freed; texts stored with copy false, such as the keyword
            // literals, belong to the caller.
            if (ip->allocated) {
                delete[] ip->str;
            }
            delete ip;
            ip = next;
        }
        table[i] = nullptr;
    }
}

dbSymbolTable::HashTableItem* dbSymbolTable::findLocked(const char* name, size_t length, unsigned hash) {
    for (HashTableItem* ip = table[hash % hashTableSize]; ip != nullptr; ip = ip->next) {
        // strncmp over length plus the NUL test lets name be a slice of a longer text, as in
        // find(), and keeps "ab" from matching a stored "abc".
        if (ip->hash == hash && std::strncmp(ip->str, name, length) == 0 && ip->str[length] == '\0') {
            return ip;
        }
    }
    return nullptr;
}

int dbSymbolTable::addLocked(const char*& name, int token, bool copy, bool identifier) {
    size_t length = std::strlen(name);
    unsigned hash = hashFunction(name, length);
    unsigned bucket = hash % hashTableSize;
    if (HashTableItem* ip = findLocked(name, length, hash)) {
        name = ip->str;
        // An existing entry becomes an identifier for good: after loadKeywords,
        // addIdentifier("order") changes its tag from tkn_order to tkn_ident, so find("order")
        // then gives tkn_ident. For a found name the token argument is ignored.
        if (identifier && !ip->identifier) {
            ip->identifier = true;
            ip->tag = tkn_ident;
        }
        return ip->tag;
    }
    HashTableItem* ip = new HashTableItem;
    if (copy) {
        char* text = new char[length + 1];
        std::memcpy(text, name, length + 1);
        ip->str = text;
    } else {
        ip->str = name;
    }
    ip->hash = hash;
    ip->tag = token;
    ip->allocated = copy;
    ip->identifier = identifier;
    // New entries go to the head of their bucket; in both paths name is redirected to the stored
    // pointer.
    ip->next = table[bucket];
    table[bucket] = ip;
    name = ip->str;
    return token;
}

int dbSymbolTable::add(const char*& name, int token, bool copy) {
    std::lock_guard<std::mutex> guard(instance.mutex);
    return instance.addLocked(name, token, copy, false);
}

const char* dbSymbolTable::addIdentifier(const char* name) {
    std::lock_guard<std::mutex> guard(instance.mutex);
    instance.addLocked(name, tkn_ident, true, true);
    return name;
}

int dbSymbolTable::find(const char* name, size_t length, const char*& interned) {
    // The hash is computed before the lock is taken, which keeps the locked part short.
    unsigned hash = hashFunction(name, length);
    std::lock_guard<std::mutex> guard(instance.mutex);
    HashTableItem* ip = instance.findLocked(name, length, hash);
    interned = ip != nullptr ? ip->str : nullptr;
    return ip != nullptr ? ip->tag : tkn_ident;
}

void dbSymbolTable::loadKeywords() {
    static const struct {
        const char* name;
        int token;
    } keywords[] = {
        {"abs", tkn_abs},         {"all", tkn_all},         {"and", tkn_and},
        {"asc", tkn_asc},         {"between", tkn_between}, {"by", tkn_by},
        {"current", tkn_current}, {"desc", tkn_desc},       {"escape", tkn_escape},
        {"exists", tkn_exists},   {"false", tkn_false},     {"first", tkn_first},
        {"follow", tkn_follow},   {"from", tkn_from},       {"in", tkn_in},
        {"insert", tkn_insert},   {"integer", tkn_integer}, {"into", tkn_into},
        {"is", tkn_is},           {"last", tkn_last},       {"length", tkn_length},
        {"like", tkn_like},       {"lower", tkn_lower},     {"not", tkn_not},
        {"null", tkn_null},       {"or", tkn_or},           {"order", tkn_order},
        {"real", tkn_real},       {"select", tkn_select},   {"start", tkn_start},
        {"string", tkn_string},   {"table", tkn_table},     {"true", tkn_true},
        {"upper", tkn_upper},     {"where", tkn_where},
    };
    // 35 entries, the number of keyword tokens from tkn_abs to tkn_where.
    static_assert(sizeof(keywords) / sizeof(keywords[0]) == 35);
    std::lock_guard<std::mutex> guard(instance.mutex);
    // keywordsLoaded is read and set under the lock, so concurrent first calls load the list only
    // once. A name already added as an identifier keeps tkn_ident, since addLocked returns the
    // stored tag.
    if (instance.keywordsLoaded) {
        return;
    }
    for (const auto& kw : keywords) {
        const char* name = kw.name;
        // copy false: the literals have static storage, so the table points at them without
        // copying.
        instance.addLocked(name, kw.token, false, false);
    }
    instance.keywordsLoaded = true;
}
