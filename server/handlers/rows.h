// The pieces of the text rows that the list and report replies are made of.
#pragma once

#include "server/handlers/handlers.h"

#include <string>

inline void appendString(WWWconnection& c, const std::string& text) { c.appendString(text.c_str()); }

inline void appendOidText(WWWconnection& c, oid_t oid) { appendString(c, std::to_string(oid)); }

// Calls row(record, oid) for every selected record from the first.
template <class T, class Row>
void forEachSelected(dbCursor<T>& cursor, nat4 count, Row row) {
    if (count == 0) {
        return;
    }
    do {
        row(*cursor.get(), cursor.getOid());
    } while (cursor.fetchNext() != nullptr);
}

// A record that a row refers to, read through a cursor of its own. find() gives null
// for a null reference and for one that is not a live record of T's table; the
// record found stays valid until the next find on the same object.
template <class T>
class Referenced {
  public:
    const T* find(dbAnyReference ref) {
        return findRecord(cursor, (int4)ref.getOid()) ? cursor.get() : nullptr;
    }

  private:
    dbCursor<T> cursor;
};

// The name of a record found, or "" for one that is missing.
template <class T>
const char* nameOf(const T* record) {
    return record != nullptr ? record->name : "";
}
