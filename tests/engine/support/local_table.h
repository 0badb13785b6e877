// A table descriptor that lives for one test: built for record type T (declared with
// TYPE_DESCRIPTOR, whose getTableDescriptor the test defines as LOCAL_TABLE(T)), and
// taken off the static list again when the test ends.
#pragma once

#include "engine/engine.h"

#include <cstdint>
#include <cstring>
#include <memory>

template <class T>
class LocalTable {
  public:
    explicit LocalTable(const char* name)
        : descriptor(name, nullptr, sizeof(T), &T::describeFields, nullptr, &dbTableSlot<T>) {}
    ~LocalTable() { dbTableSlot<T> = nullptr; }
    dbTableDescriptor* operator->() { return &descriptor; }
    dbTableDescriptor* get() { return &descriptor; }
    dbTableDescriptor descriptor;
};

// getTableDescriptor of a record type whose table only LocalTable builds.
#define LOCAL_TABLE(T) \
    dbTableDescriptor* T::getTableDescriptor() { return dbTableSlot<T>; }

// A packed stored record in 16-byte aligned memory, as the database file holds it.
struct StoredRecord {
    std::unique_ptr<byte[]> owner;
    byte* bytes = nullptr;
    size_t size = 0;

    StoredRecord() = default;
    StoredRecord(dbTableDescriptor* table, const void* record) {
        size = table->packedSize(record);
        owner.reset(new byte[size + 16]);
        bytes = (byte*)(((uintptr_t)owner.get() + 15) & ~(uintptr_t)15);
        std::memset(bytes, 0xA5, size);
        table->pack(bytes, record, size);
        ((dbRecord*)bytes)->next = 0;
        ((dbRecord*)bytes)->prev = 0;
    }
};
