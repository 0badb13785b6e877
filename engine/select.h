// Selection internals shared by the select, the indexes and their tests: the search
// request that a select hands to an index, and the sort of a selection's oids.
#pragma once

#include "engine/stdtp.h"
#include "engine/class.h"

#include <utility>

class dbDatabase;
class dbAnyCursor;
class dbExprNode;
class dbOrderByNode;

// What a select asks of an index. Keys of string type point to NUL-terminated
// text; other keys point to a value of the field's own type and width.
struct dbKeySearch {
    dbDatabase*     database = nullptr;
    dbExprNode*     filter = nullptr;      // further condition, or none
    dbAnyCursor*    cursor = nullptr;      // receives the oids (addToSelection)
    const void*     lowKey = nullptr;      // none = no lower bound
    int4            lowInclusive = 0;
    const void*     highKey = nullptr;     // none = no upper bound
    int4            highInclusive = 0;
    int4            keyType = 0;
    int4            keySize = 0;
    dbUDTComparator comparator = nullptr;  // raw keys; null = bytewise
    int4            keyOffset = 0;
    int4            probes = 0;
};

// The ORDER BY list of the running sort, kept per thread so that sorts in
// different threads do not disturb each other.
struct dbSortContext {
    dbOrderByNode* order = nullptr;
    const void*    parameterBlock = nullptr;   // of the select that sorts, for key expressions
};

// The sort of a selection's oids, by a three-way comparison of two oids.
//
// Already sorted input is left untouched and reverse-sorted input is reversed, each
// found in one pass; everything else goes through an introspective sort: quicksort
// with a median-of-three pivot taken after a fixed swap, heap sort once the depth
// limit runs out, and insertion sort for parts of at most 50 oids.
namespace dbSort {

constexpr size_t insertionSortThreshold = 50;

template <class Compare>
bool isAscending(const oid_t* a, size_t n, Compare& cmp) {
    for (size_t i = 1; i < n; i++) {
        if (cmp(a[i - 1], a[i]) > 0) return false;
    }
    return true;
}

template <class Compare>
void insertionSort(oid_t* a, size_t n, Compare& cmp) {
    if (n < 2) return;
    size_t smallest = 0;
    for (size_t i = 1; i < n; i++) {
        if (cmp(a[smallest], a[i]) > 0) smallest = i;
    }
    std::swap(a[0], a[smallest]);
    // a[0] is the smallest, so the inner loop needs no bound check.
    for (size_t i = 2; i < n; i++) {
        oid_t v = a[i];
        size_t j = i;
        while (cmp(a[j - 1], v) > 0) {
            a[j] = a[j - 1];
            j -= 1;
        }
        a[j] = v;
    }
}

template <class Compare>
void siftDown(oid_t* a, size_t root, size_t n, Compare& cmp) {
    oid_t v = a[root];
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n) break;
        if (child + 1 < n && cmp(a[child + 1], a[child]) > 0) child += 1;
        if (cmp(a[child], v) <= 0) break;
        a[root] = a[child];
        root = child;
    }
    a[root] = v;
}

template <class Compare>
void heapSort(oid_t* a, size_t n, Compare& cmp) {
    for (size_t i = n / 2; i-- > 0;) {
        siftDown(a, i, n, cmp);
    }
    for (size_t end = n; end > 1; end--) {
        std::swap(a[0], a[end - 1]);
        siftDown(a, 0, end - 1, cmp);
    }
}

// Partitions a[0..n) (n > 3) around a pivot; returns the pivot's final place.
template <class Compare>
size_t partition(oid_t* a, size_t n, Compare& cmp) {
    // A fixed swap keeps the choice reproducible for a given n.
    size_t k = (size_t)(1527239318u % (nat4)(n - 1));
    std::swap(a[0], a[k]);
    // Median of three: a[1] <= a[0] <= a[n-1]; a[1] and a[n-1] become sentinels.
    if (cmp(a[1], a[0]) > 0) std::swap(a[0], a[1]);
    if (cmp(a[0], a[n - 1]) > 0) {
        std::swap(a[0], a[n - 1]);
        if (cmp(a[1], a[0]) > 0) std::swap(a[0], a[1]);
    }
    oid_t pivot = a[0];
    size_t i = 1;
    size_t j = n - 1;
    for (;;) {
        do {
            i += 1;
        } while (cmp(pivot, a[i]) > 0);
        do {
            j -= 1;
        } while (cmp(a[j], pivot) > 0);
        if (i >= j) break;
        std::swap(a[i], a[j]);
    }
    std::swap(a[0], a[j]);
    return j;
}

template <class Compare>
void introSort(oid_t* a, size_t n, int depth, Compare& cmp) {
    while (n > insertionSortThreshold) {
        if (isAscending(a, n, cmp)) return;
        if (depth == 0) {
            heapSort(a, n, cmp);
            return;
        }
        size_t p = partition(a, n, cmp);
        depth -= 1;
        introSort(a + p + 1, n - p - 1, depth, cmp);
        n = p;
    }
    insertionSort(a, n, cmp);
}

inline int depthLimit(size_t n) {
    int d = 2;
    if (n >= 4) {
        size_t c = n / 4;
        for (;;) {
            d += 1;
            if (c <= 1) break;
            c /= 2;
        }
    }
    return 2 * d;
}

// Sorts n oids by cmp(a, b) (negative, 0 or positive).
template <class Compare>
void sort(oid_t* a, size_t n, Compare cmp) {
    if (n < 2) return;
    bool descendingPair = false;
    bool ascendingPair = false;
    for (size_t i = 1; i < n && !(descendingPair && ascendingPair); i++) {
        int c = cmp(a[i - 1], a[i]);
        if (c > 0) descendingPair = true;
        if (c < 0) ascendingPair = true;
    }
    if (!descendingPair) return;
    if (!ascendingPair) {
        for (size_t i = 0, j = n - 1; i < j; i++, j--) std::swap(a[i], a[j]);
        return;
    }
    introSort(a, n, depthLimit(n), cmp);
}

}  // namespace dbSort
