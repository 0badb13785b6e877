// Value types that records are made of: references, arrays and date-times.
#pragma once

#include "engine/stdtp.h"
#include "engine/exception.h"

#include <new>
#include <type_traits>

class dbFieldDescriptor;
class dbTableDescriptor;

// Fatal check of dbArray's index arguments ("index <= len", "index < len").
[[noreturn]] void dbArrayFatal(const char* expr, int line);

// ---------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------

// The oid of a stored record; 0 is the null reference.
class dbAnyReference {
  public:
    dbAnyReference(oid_t oid = 0) : oid(oid) {}
    oid_t getOid() const { return oid; }
    bool isNull() const { return oid == 0; }
    bool operator==(const dbAnyReference& other) const { return oid == other.oid; }
    bool operator!=(const dbAnyReference& other) const { return oid != other.oid; }

  protected:
    oid_t oid;
    friend class dbDatabase;
    friend class dbAnyCursor;
};

// A reference to a record of the table of T.
template <class T>
class dbReference : public dbAnyReference {
  public:
    dbReference(oid_t oid = 0) : dbAnyReference(oid) {}
    dbReference(const dbReference& other) = default;
    dbReference& operator=(const dbReference& other) = default;
    // Assigning a raw oid (a value read from the wire, say).
    dbReference& operator=(oid_t newOid) { oid = newOid; return *this; }
};

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

class dbAnyArray {
  public:
    int size() const { return length; }
    int getLength() const { return length; }
  protected:
    int length = 0;
};

// A variable-length array field. The array either owns its elements (allocated > 0)
// or refers to elements stored in the database file (allocated == 0 and data set):
// a fetched record's arrays refer to the mapped file when the element layout allows.
// Every operation that changes elements first turns a referring array into an owned
// copy, so that no write ever lands in the database file.
template <class T>
class dbArray : public dbAnyArray {
  public:
    dbArray() = default;
    dbArray(const T* elements, int n) { assign(elements, n, true); }
    dbArray(const dbArray& other) { copyFrom(other); }
    dbArray& operator=(const dbArray& other) {
        if (this != &other) {
            clear();
            copyFrom(other);
        }
        return *this;
    }
    ~dbArray() { clear(); }

    // Frees owned elements; the array becomes empty.
    void clear() {
        if (allocated != 0) {
            delete[] items;
        }
        items = nullptr;
        allocated = 0;
        length = 0;
    }

    // Sets the array to n elements: a referring array when copy is false (the
    // elements must outlive it), else an owned copy.
    void assign(const T* elements, int n, bool copy = true) {
        if (n <= 0) {
            clear();
            return;
        }
        if (!copy) {
            clear();
            items = const_cast<T*>(elements);
            length = n;
            return;
        }
        // The copy is made before the old block goes: elements may point into it.
        T* block = new T[n]();
        if (elements != nullptr) {
            for (int i = 0; i < n; i++) block[i] = elements[i];
        }
        clear();
        items = block;
        allocated = n;
        length = n;
    }

    bool isOwned() const { return allocated != 0; }
    int getAllocated() const { return allocated; }

    const T& operator[](int index) const {
        if (index < 0 || index >= length) throw dbException(0);
        return items[index];
    }
    T& operator[](int index) {
        if (index < 0 || index >= length) throw dbException(0);
        makeOwned();
        return items[index];
    }
    const T* data() const { return items; }
    // Writable access to the elements; makes an owned copy of referred elements.
    T* data() { makeOwned(); return items; }
    const T* get() const { return items; }

    void insert(const T& value, int index) {
        if (index < 0 || index > length) dbArrayFatal("index <= len", __LINE__);
        if (length < allocated) {
            // value may be one of our own elements, which the shift overwrites.
            T copy = value;
            for (int i = length; i > index; i--) items[i] = items[i - 1];
            items[index] = copy;
        } else {
            int newSize = length == 0 ? 8 : length * 2;
            T* block = new T[newSize];
            for (int i = 0; i < index; i++) block[i] = items[i];
            block[index] = value;
            for (int i = index; i < length; i++) block[i + 1] = items[i];
            if (allocated != 0) delete[] items;
            items = block;
            allocated = newSize;
        }
        length += 1;
    }
    void append(const T& value) { insert(value, length); }

    void remove(int index) {
        if (index < 0 || index >= length) dbArrayFatal("index < len", __LINE__);
        makeOwned();
        for (int i = index + 1; i < length; i++) items[i - 1] = items[i];
        length -= 1;
    }

    // Sets the length to n (used for byte arrays); new elements are value-initialised.
    // A referring array always becomes an owned copy first: the caller is about to
    // write the elements, and they must not land in the database file.
    void resize(int n) {
        if (n < 0) n = 0;
        if (n > length && n > allocated) {
            T* block = new T[n]();
            for (int i = 0; i < length; i++) block[i] = items[i];
            if (allocated != 0) delete[] items;
            items = block;
            allocated = n;
        } else {
            makeOwned();
            // Elements left behind by an earlier remove or shrink are not shown again.
            for (int i = length; i < n; i++) items[i] = T();
        }
        length = n;
    }

  private:
    void copyFrom(const dbArray& other) {
        if (other.allocated == 0) {
            items = other.items;      // both refer to the same stored elements
            length = other.length;
            allocated = 0;
        } else {
            assign(other.items, other.length, true);
        }
    }
    // A referring array becomes an owned copy of its elements.
    void makeOwned() {
        if (allocated == 0 && length > 0) {
            T* block = new T[length];
            for (int i = 0; i < length; i++) block[i] = items[i];
            items = block;
            allocated = length;
        }
    }

    T*  items = nullptr;
    int allocated = 0;   // elements owned; 0 when nothing is owned
};

// ---------------------------------------------------------------------------
// Date and time
// ---------------------------------------------------------------------------

// A date and time as seconds since 1970-01-01 00:00 UTC; -1 means no date.
class dbDateTime {
  public:
    dbDateTime() : stamp(-1) {}
    explicit dbDateTime(int4 stamp) : stamp(stamp) {}

    int4 getStamp() const { return stamp; }
    void setStamp(int4 s) { stamp = s; }
    bool isValid() const { return stamp != -1; }

    // The current time; -1 when it does not fit the signed 32-bit stamp.
    static dbDateTime now();
    // Local midnight of today.
    static dbDateTime today();

    // Query methods: fields of the local time of the stamp.
    int year() const;        // e.g. 2014
    int month() const;       // 1..12
    int day() const;         // 1..31
    int dayOfYear() const;   // 1..366
    int dayOfWeek() const;   // 1 = Sunday .. 7
    int hour() const;
    int minute() const;
    int second() const;

    bool operator==(const dbDateTime& o) const { return stamp == o.stamp; }
    bool operator!=(const dbDateTime& o) const { return stamp != o.stamp; }
    bool operator<(const dbDateTime& o) const { return stamp < o.stamp; }

    // The component list of a date field: "stamp" and the query methods.
    static dbFieldDescriptor* describeFields();

    int4 stamp;
};

// A state of a database as far as this process can follow its changes: the commit
// counter of a committed state and the precommits since, within one run of the owner
// map (engine/record_owners.h).
struct dbChangePosition {
    nat8 generation = 0;    // 0: none
    nat4 counter = 0;
    nat4 precommits = 0;    // this process's precommits followed since that commit
};
