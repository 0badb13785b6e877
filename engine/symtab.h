// The program-wide table of names: table and field names of the record types and
// the keywords of the query language. Equal names become one pointer, so the
// compiler and the descriptors compare names by pointer.
#pragma once

#include "engine/stdtp.h"

#include <mutex>

// Tokens of the query language. Every keyword has its own token; everything else
// that the symbol table holds is an identifier.
enum dbToken {
    tkn_ident,
    tkn_lpar, tkn_rpar, tkn_lbr, tkn_rbr, tkn_dot, tkn_comma, tkn_colon, tkn_power,
    tkn_iconst, tkn_sconst, tkn_fconst, tkn_param,
    tkn_add, tkn_sub, tkn_mul, tkn_div,
    tkn_eq, tkn_ne, tkn_gt, tkn_ge, tkn_lt, tkn_le,
    // keywords
    tkn_abs, tkn_all, tkn_and, tkn_asc, tkn_between, tkn_by, tkn_current, tkn_desc,
    tkn_escape, tkn_exists, tkn_false, tkn_first, tkn_follow, tkn_from, tkn_in,
    tkn_insert, tkn_integer, tkn_into, tkn_is, tkn_last, tkn_length, tkn_like,
    tkn_lower, tkn_not, tkn_null, tkn_or, tkn_order, tkn_real, tkn_select, tkn_start,
    tkn_string, tkn_table, tkn_true, tkn_upper, tkn_where,
    tkn_eof,
    tkn_last_token
};

class dbSymbolTable {
  public:
    static constexpr unsigned hashTableSize = 1009;

    // Interns `name`: when present, the stored pointer replaces `name` and the stored
    // token is returned unchanged; otherwise the name is stored (copied when `copy`)
    // with `token`, which is returned.
    static int add(const char*& name, int token, bool copy = true);
    // Interns a name of a record type (table or field). Such names are identifiers
    // whatever was registered before: a field named like a keyword stays a field,
    // whether the keywords were loaded before or after the record type.
    static const char* addIdentifier(const char* name);
    // The token of a name without storing it: tkn_ident for unknown names. `interned`
    // receives the stored pointer, or null when the name is not in the table.
    static int find(const char* name, size_t length, const char*& interned);
    // Loads the keywords once (the first compiler does).
    static void loadKeywords();

    static unsigned hashFunction(const char* name, size_t length);

    constexpr dbSymbolTable() = default;
    ~dbSymbolTable();
    dbSymbolTable(const dbSymbolTable&) = delete;
    dbSymbolTable& operator=(const dbSymbolTable&) = delete;

  private:
    struct HashTableItem {
        HashTableItem* next;
        const char*    str;
        unsigned       hash;
        int            tag;
        bool           allocated;   // str is our own copy
        bool           identifier;  // a record type's name: never a keyword
    };
    HashTableItem* table[hashTableSize] = {};
    bool keywordsLoaded = false;
    std::mutex mutex;

    static dbSymbolTable instance;
    HashTableItem* findLocked(const char* name, size_t length, unsigned hash);
    int addLocked(const char*& name, int token, bool copy, bool identifier);
};
