// Keys of the hash and T-tree indexes: where an indexed field lies in a stored
// record and how two keys compare. A key is either read from a record or given by
// a search: a string key is NUL-terminated text, any other key a value of the
// field's own type and width.
#pragma once

#include "engine/stdtp.h"
#include "engine/class.h"
#include "engine/database.h"

#include <cstring>
#include <string>

inline const byte* dbRecordBytes(const dbDatabase* db, oid_t oid) {
    return (const byte*)db->getRow(oid);
}

class dbIndexKey {
  public:
    int             type = dbField_tpInt4;
    int             size = 4;
    dbUDTComparator comparator = nullptr;
    int             offs = 0;

    dbIndexKey() = default;
    dbIndexKey(int type, int size, dbUDTComparator comparator, int offs)
        : type(type), size(size), comparator(comparator), offs(offs) {}

    // The characters of a stored string field, and their length without the NUL. A
    // string whose {size, offset} does not lie inside its record (a damaged file)
    // reads as empty, and the length stops at the first NUL, so that no comparison
    // ever reads outside the record.
    static const char* storedString(const byte* rec, int offs, size_t* length) {
        dbVarying v = dbLoad<dbVarying>(rec + offs);
        int4 recSize = dbLoad<int4>(rec);
        if (v.size < 1 || v.offs < (int4)sizeof(dbRecord) || (int64_t)v.offs + v.size > (int64_t)recSize) {
            *length = 0;
            return "";
        }
        const char* s = (const char*)rec + v.offs;
        const void* nul = std::memchr(s, 0, (size_t)v.size);
        *length = nul != nullptr ? (size_t)((const char*)nul - s) : (size_t)v.size - 1;
        return s;
    }

    // Key bytes of a record as the hash index reads them: a string's characters
    // without the NUL, else the field's stored bytes.
    const byte* keyBytes(const byte* rec, size_t* length) const {
        if (type == dbField_tpString) {
            return (const byte*)storedString(rec, offs, length);
        }
        *length = (size_t)size;
        return rec + offs;
    }

    // Copies a record's key into buf, in the form a search key has.
    void copyFrom(const byte* rec, std::string& buf) const {
        size_t n;
        const byte* k = keyBytes(rec, &n);
        buf.assign((const char*)k, n);
        // std::string keeps a NUL after its bytes, so a string key is terminated.
    }

    // Compares a search key with the key of a stored record (key - record).
    int compare(const void* key, const byte* rec) const {
        const byte* f = rec + offs;
        switch (type) {
          case dbField_tpBool:
            return (int)*(const nat1*)key - (int)*f;
          case dbField_tpInt1:
            return (int)*(const int1*)key - (int)*(const int1*)f;
          case dbField_tpInt2:
            return (int)dbLoad<int2>(key) - (int)dbLoad<int2>(f);
          case dbField_tpInt4:
            return threeWay(dbLoad<int4>(key), dbLoad<int4>(f));
          case dbField_tpInt8:
            return threeWay(dbLoad<db_int8>(key), dbLoad<db_int8>(f));
          case dbField_tpReal4:
            return realOrder(dbLoad<real4>(key), dbLoad<real4>(f));
          case dbField_tpReal8:
            return realOrder(dbLoad<real8>(key), dbLoad<real8>(f));
          case dbField_tpReference:
            return threeWay(dbLoad<oid_t>(key), dbLoad<oid_t>(f));
          case dbField_tpString: {
            size_t n;
            const char* s = storedString(rec, offs, &n);
            return compareText((const char*)key, s, n);
          }
          case dbField_tpRawBinary:
            return comparator != nullptr ? comparator(key, f, (size_t)size)
                                         : std::memcmp(key, f, (size_t)size);
          default:
            dbAssert(false);
        }
        return 0;
    }

    // Key equality as the hash index decides it: strings by their text and length,
    // other fields by the comparator (bytes by default) over the field's size.
    bool equals(const void* key, size_t keyLength, const byte* rec) const {
        size_t n;
        const byte* k = keyBytes(rec, &n);
        if (type == dbField_tpString) {
            return n == keyLength && std::memcmp(key, k, n) == 0;
        }
        return (comparator != nullptr && type == dbField_tpRawBinary
                    ? comparator(key, k, (size_t)size)
                    : std::memcmp(key, k, (size_t)size)) == 0;
    }

    // C-string order of unsigned bytes, the stored side bounded by its length.
    static int compareText(const char* key, const char* s, size_t n) {
        const nat1* a = (const nat1*)key;
        const nat1* b = (const nat1*)s;
        for (size_t i = 0;; i++) {
            int cb = i < n ? b[i] : 0;
            if (a[i] != cb) return (int)a[i] - cb;
            if (cb == 0) return 0;
        }
    }

    template <class T>
    static int threeWay(T a, T b) {
        return a < b ? -1 : (a == b ? 0 : 1);
    }
    template <class T>
    static int realOrder(T a, T b) {
        return a > b ? 1 : (a == b ? 0 : -1);
    }
};
