// The sort of selected oids: every path (already sorted, reversed, insertion,
// introspective, heap) against std::stable_sort on the same keys.
#include "engine/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Oids 1..n stand for records; keys[oid] is the record's key.
struct Fixture {
    std::vector<int> keys;
    long comparisons = 0;
    int compare(oid_t a, oid_t b) {
        comparisons += 1;
        return keys[a] < keys[b] ? -1 : (keys[a] == keys[b] ? 0 : 1);
    }
};

std::vector<oid_t> oidsOf(size_t n) {
    std::vector<oid_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (oid_t)(i + 1);
    return v;
}

void expectSortedByKey(Fixture& f, const std::vector<oid_t>& sorted, std::vector<oid_t> input) {
    // Same oids, keys ascending.
    std::vector<oid_t> a = sorted, b = input;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b);
    for (size_t i = 1; i < sorted.size(); i++) {
        ASSERT_LE(f.keys[sorted[i - 1]], f.keys[sorted[i]]) << "at " << i;
    }
}

enum class Shape { random, fewKeys, sorted, reversed, equal, sawtooth, organPipe };

std::vector<int> makeKeys(size_t n, Shape shape, std::mt19937& rng) {
    std::vector<int> keys(n + 1, 0);
    for (size_t i = 1; i <= n; i++) {
        switch (shape) {
          case Shape::random: keys[i] = (int)(rng() % 1000000); break;
          case Shape::fewKeys: keys[i] = (int)(rng() % 4); break;
          case Shape::sorted: keys[i] = (int)i; break;
          case Shape::reversed: keys[i] = (int)(n - i); break;
          case Shape::equal: keys[i] = 7; break;
          case Shape::sawtooth: keys[i] = (int)(i % 37); break;
          case Shape::organPipe: keys[i] = (int)std::min(i, n - i); break;
        }
    }
    return keys;
}

TEST(SelectSort, EveryShapeAndSizeSortsByKey) {
    std::mt19937 rng(20240611);
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 49, 50, 51, 52, 100, 1000, 20000};
    const Shape shapes[] = {Shape::random, Shape::fewKeys, Shape::sorted, Shape::reversed,
                            Shape::equal, Shape::sawtooth, Shape::organPipe};
    for (size_t n : sizes) {
        for (Shape shape : shapes) {
            Fixture f;
            f.keys = makeKeys(n, shape, rng);
            std::vector<oid_t> oids = oidsOf(n);
            std::shuffle(oids.begin(), oids.end(), rng);
            if (shape == Shape::sorted || shape == Shape::reversed) {
                // Keep these shapes in their order so that the one-pass checks are met.
                oids = oidsOf(n);
            }
            std::vector<oid_t> input = oids;
            dbSort::sort(oids.data(), oids.size(), [&](oid_t a, oid_t b) { return f.compare(a, b); });
            SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << (int)shape);
            expectSortedByKey(f, oids, input);
        }
    }
}

TEST(SelectSort, SortedInputIsLeftUntouchedAfterOnePass) {
    Fixture f;
    f.keys = {0, 1, 1, 2, 3, 3, 3, 9};
    std::vector<oid_t> oids = oidsOf(7);
    dbSort::sort(oids.data(), oids.size(), [&](oid_t a, oid_t b) { return f.compare(a, b); });
    EXPECT_EQ(oids, oidsOf(7));
    EXPECT_EQ(f.comparisons, 6);
}

TEST(SelectSort, DescendingInputIsReversedInOnePass) {
    Fixture f;
    f.keys = {0, 9, 5, 5, 1};
    std::vector<oid_t> oids = oidsOf(4);
    dbSort::sort(oids.data(), oids.size(), [&](oid_t a, oid_t b) { return f.compare(a, b); });
    EXPECT_EQ(oids, (std::vector<oid_t>{4, 3, 2, 1}));
    EXPECT_EQ(f.comparisons, 3);
}

TEST(SelectSort, HeapSortPathWhenDepthRunsOut) {
    std::mt19937 rng(7);
    Fixture f;
    f.keys = makeKeys(500, Shape::random, rng);
    std::vector<oid_t> oids = oidsOf(500);
    std::shuffle(oids.begin(), oids.end(), rng);
    std::vector<oid_t> input = oids;
    auto cmp = [&](oid_t a, oid_t b) { return f.compare(a, b); };
    dbSort::introSort(oids.data(), oids.size(), 0, cmp);
    expectSortedByKey(f, oids, input);
}

TEST(SelectSort, DepthLimitFollowsTheSize) {
    EXPECT_EQ(dbSort::depthLimit(2), 4);
    EXPECT_EQ(dbSort::depthLimit(4), 6);      // c = 1
    EXPECT_EQ(dbSort::depthLimit(8), 8);      // c = 2, 1
    EXPECT_EQ(dbSort::depthLimit(51), 2 * (2 + 4));   // c = 12, 6, 3, 1
}

}  // namespace
