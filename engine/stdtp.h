// Basic types of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef int8_t   int1;
typedef int16_t  int2;
typedef int32_t  int4;
typedef int64_t  db_int8;
typedef uint8_t  nat1;
typedef uint16_t nat2;
typedef uint32_t nat4;
typedef uint64_t nat8;
typedef float    real4;
typedef double   real8;
typedef uint8_t  byte;

// An object identifier: index into the object index. 0 is never a valid object.
typedef uint32_t oid_t;
// A position in the database file (a byte offset), possibly with kind bits or the
// released-oid flag in an object index entry.
typedef uint32_t offs_t;

// A value read from, or written to, a place that need not be aligned for its type
// (stored records, file images, query parameters).
template <class T>
inline T dbLoad(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void dbStore(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Lock wait without limit.
constexpr unsigned dbWaitForever = 0xFFFFFFFFu;

// A copy of a NUL-terminated text in a new[] block that the caller frees with
// delete[]; null for null.
inline char* dbCopyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}
