// Stored records in memory, looked up by oid as the database would: the evaluation
// tests run compiled conditions over them without a database file.
#pragma once

#include "stored_record.h"

#include <map>
#include <set>

class MemoryRecords {
  public:
    struct Entry {
        dbTableDescriptor* table;
        StoredRecord record;
    };

    template <class T>
    void add(oid_t oid, const T& record) {
        dbTableDescriptor* table = T::getTableDescriptor();
        Entry& e = entries[oid];
        e.table = table;
        e.record = StoredRecord(table, &record);
        rows[table].push_back(oid);
    }

    // Live record of `table` (any table when null), or null.
    static const dbRecord* lookup(void* source, oid_t oid, dbTableDescriptor* table) {
        auto* self = static_cast<MemoryRecords*>(source);
        auto it = self->entries.find(oid);
        if (it == self->entries.end() || (table != nullptr && it->second.table != table)) return nullptr;
        return (const dbRecord*)it->second.record.bytes;
    }

    byte* bytes(oid_t oid) { return entries.at(oid).record.bytes; }

    // The oids of `table`'s records for which the compiled condition holds.
    std::set<oid_t> select(dbTableDescriptor* table, const dbExprNode* condition,
                           const void* parameterBlock = nullptr) {
        std::set<oid_t> result;
        dbTable row{};
        const std::vector<oid_t>& oids = rows[table];
        row.firstRow = oids.empty() ? 0 : (int4)oids.front();
        row.lastRow = oids.empty() ? 0 : (int4)oids.back();
        for (oid_t oid : oids) {
            if (evaluate(table, condition, oid, &row, parameterBlock)) result.insert(oid);
        }
        return result;
    }

    bool evaluate(dbTableDescriptor*, const dbExprNode* condition, oid_t oid, const dbTable* row,
                  const void* parameterBlock = nullptr) {
        dbInheritedAttribute state;
        state.setRecord(bytes(oid), oid);
        state.tableRow = row;
        state.lookup = &MemoryRecords::lookup;
        state.lookupSource = this;
        state.parameterBlock = (const byte*)parameterBlock;
        return dbEvaluateCondition(condition, state);
    }

  private:
    std::map<oid_t, Entry> entries;
    std::map<dbTableDescriptor*, std::vector<oid_t>> rows;
};
