// Helpers for tests over record types. Tests own their tables (dbRegisteredTable with
// REGISTER_OWNED), so that every test's tables leave the static list when it ends.
#pragma once

#include "engine/engine.h"

#include <cstdint>
#include <cstring>
#include <memory>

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
