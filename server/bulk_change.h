// Changes of many records at once, for the server's own database work (the upgrade
// steps, the clearing). Inside the caller's exclusive transaction.
#pragma once

#include "engine/cursor.h"

// Calls change(record) for every record of T and stores each.
template <class T, class Change>
void updateEveryRecord(Change change) {
    dbCursor<T> records(dbCursorForUpdate);
    if (records.select() == 0) {
        return;
    }
    do {
        change(*records.get());
        records.update();
    } while (records.fetchNext() != nullptr);
}

// Removes every record of T that the condition selects (every record without one).
template <class T>
void removeRecords(const char* condition = nullptr) {
    dbCursor<T> records(dbCursorForUpdate);
    nat4 selected = condition != nullptr ? records.select(condition) : records.select();
    if (selected > 0) {
        records.deleteSelected();
    }
}
