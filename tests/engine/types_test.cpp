/*
 * Tests the engine's value types: how dbArray grows, inserts, removes, resizes, checks indices and
 * copies; how an array that refers to stored elements turns into an owned copy on its first
 * change; how dbReference handles oids; and what dbDateTime's queries return under a fixed UTC+8
 * zone that the fixture sets. Each test builds its own objects, so no state passes between tests.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Elements as a fetched record's array sees them: stored bytes that the array refers to.
struct StoredInts {
    // The arrays below refer to these four ints without owning them, and each case compares them
    // with their start values after changing the array.
    int elements[4] = {10, 20, 30, 40};
};

// Capacity starts at 0, becomes 8 on the first append, and doubles to 16 only when the ninth
// element arrives.
TEST(DbArray, AppendGrowsToEightThenDoubles) {
    dbArray<int> a;
    EXPECT_EQ(a.getAllocated(), 0);
    a.append(1);
    EXPECT_EQ(a.getAllocated(), 8);
    for (int i = 2; i <= 8; i++) a.append(i);
    EXPECT_EQ(a.getAllocated(), 8);
    a.append(9);
    EXPECT_EQ(a.getAllocated(), 16);
    ASSERT_EQ(a.size(), 9);
    for (int i = 0; i < 9; i++) EXPECT_EQ(a[i], i + 1);
}

TEST(DbArray, InsertAndRemoveKeepOrder) {
    dbArray<int> a;
    for (int v : {1, 2, 4}) a.append(v);
    a.insert(3, 2);
    a.insert(0, 0);
    // a[2] holds 2 before the call, but after the shift right it would hold 1, so the value 2 at
    // the front shows that the element is read before the shift. The steps are {1,2,4}, then
    // {1,2,3,4}, then {0,1,2,3,4}, then {2,0,1,2,3,4}.
    a.insert(a[2], 0);   // an element of the array itself, moved by the shift
    ASSERT_EQ(a.size(), 6);
    int expected[] = {2, 0, 1, 2, 3, 4};
    for (int i = 0; i < 6; i++) EXPECT_EQ(a[i], expected[i]);
    // Removing index 0 and then index 4 of {2,0,1,2,3,4} leaves {0,1,2,3}.
    a.remove(0);
    a.remove(4);
    ASSERT_EQ(a.size(), 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(a[i], i);
}

// Every change of a referring array must leave the stored elements as they were.
TEST(DbArray, ReferringArrayBecomesOwnedCopyOnChange) {
    struct Case {
        const char* name;
        void (*change)(dbArray<int>&);
        int length;
    } cases[] = {
        {"insert", [](dbArray<int>& a) { a.insert(5, 1); }, 5},
        {"append", [](dbArray<int>& a) { a.append(5); }, 5},
        {"remove", [](dbArray<int>& a) { a.remove(0); }, 3},
        {"resize larger", [](dbArray<int>& a) { a.resize(6); }, 6},
        {"resize smaller", [](dbArray<int>& a) { a.resize(2); }, 2},
        {"resize same", [](dbArray<int>& a) { a.resize(4); }, 4},
        {"element write", [](dbArray<int>& a) { a[0] = 99; }, 4},
        {"data write", [](dbArray<int>& a) { a.data()[0] = 99; }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredInts stored;
        dbArray<int> a;
        // Passing false makes the array refer to stored.elements instead of copying them, so
        // isOwned starts out false.
        a.assign(stored.elements, 4, false);
        ASSERT_FALSE(a.isOwned());
        c.change(a);
        EXPECT_TRUE(a.isOwned());
        // The const cast picks the read-only data(), which returns the current buffer without
        // copying; the non-const data() counts as a change, as the "data write" case shows.
        EXPECT_NE(static_cast<const dbArray<int>&>(a).data(), stored.elements);
        EXPECT_EQ(a.size(), c.length);
        // Writes through the array now land in its own copy.
        a[0] = 77;
        int original[] = {10, 20, 30, 40};
        for (int i = 0; i < 4; i++) EXPECT_EQ(stored.elements[i], original[i]);
    }
}

TEST(DbArray, ReadingReferringArrayDoesNotCopy) {
    StoredInts stored;
    dbArray<int> a;
    a.assign(stored.elements, 4, false);
    const dbArray<int>& view = a;
    EXPECT_EQ(view[3], 40);
    EXPECT_EQ(view.data(), stored.elements);
    EXPECT_FALSE(a.isOwned());
}

TEST(DbArray, ResizeKeepsBytesAndZeroesNewOnes) {
    dbArray<char> bytes;
    bytes.resize(8);
    std::memcpy(bytes.data(), "abcdefgh", 8);
    // Shrinking to 1 and growing back to 5 must not bring back 'b' to 'e': the regrown bytes read
    // as zero.
    bytes.resize(1);
    bytes.resize(5);
    EXPECT_EQ(bytes[0], 'a');
    for (int i = 1; i < 5; i++) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(DbArray, IndexOutOfRangeThrowsCodeZero) {
    dbArray<int> a;
    a.append(1);
    // The index -1 is checked as well as indices at and past the size of 1.
    for (int index : {1, 100, -1}) {
        try {
            (void)a[index];
            ADD_FAILURE() << "no exception for index " << index;
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), 0);
            EXPECT_EQ(e.getMsg(), nullptr);
        }
    }
}

TEST(DbArray, CopiesAreIndependent) {
    dbArray<int> a;
    for (int v : {1, 2, 3}) a.append(v);
    dbArray<int> b(a);
    b[0] = 9;
    dbArray<int> c;
    c = a;
    c.append(4);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a.size(), 3);
    // The source lies inside a's own buffer, so elements 2 and 3 must be read before a is rebuilt,
    // giving {2,3}.
    a.assign(a.data() + 1, 2);     // from its own elements
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(a[0], 2);
    EXPECT_EQ(a[1], 3);
}

TEST(DbReference, ComparesAndCopiesOids) {
    dbReference<StoredInts> none;
    dbReference<StoredInts> a(7);
    dbReference<StoredInts> b(a);
    EXPECT_EQ(none.getOid(), 0u);
    EXPECT_EQ(b.getOid(), 7u);
    EXPECT_TRUE(a == b);
    // An integer assigns the oid directly, and 0 is what a default reference holds.
    b = 8;
    EXPECT_TRUE(a != b);
    none = a;
    EXPECT_EQ(none.getOid(), 7u);
}

// Runs with a fixed zone without daylight saving time; restores the caller's zone.
class DbDateTime : public ::testing::Test {
  protected:
    // Saves TZ, if it is set, so that TearDown can restore it or unset it; tzset makes local-time
    // conversion see the new zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz = tz != nullptr;
        if (hadTz) oldTz = tz;
        // POSIX TZ offsets count west as positive, so CST-8 means eight hours ahead of UTC.
        setenv("TZ", "CST-8", 1);   // UTC+8, like Taipei
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", oldTz.c_str(), 1); else unsetenv("TZ");
        tzset();
    }
    bool hadTz = false;
    std::string oldTz;
};

TEST_F(DbDateTime, DefaultMeansNoDate) {
    dbDateTime none;
    EXPECT_EQ(none.getStamp(), -1);
    EXPECT_FALSE(none.isValid());
}

TEST_F(DbDateTime, QueryMethodsUseLocalTime) {
    struct Case {
        int4 stamp;
        int year, month, day, dayOfYear, dayOfWeek, hour, minute, second;
    } cases[] = {
        // Sunday 2014-03-02 13:45:30 local
        {1393739130, 2014, 3, 2, 61, 1, 13, 45, 30},
        // Saturday 2016-12-31 23:59:59 local: day 366 of a leap year
        {1483199999, 2016, 12, 31, 366, 7, 23, 59, 59},
        // the epoch is 08:00 local on Thursday 1970-01-01
        {0, 1970, 1, 1, 1, 5, 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        dbDateTime d(c.stamp);
        EXPECT_EQ(d.year(), c.year);
        EXPECT_EQ(d.month(), c.month);
        EXPECT_EQ(d.day(), c.day);
        EXPECT_EQ(d.dayOfYear(), c.dayOfYear);
        // dayOfWeek counts Sunday as 1 through Saturday as 7, as the three cases show.
        EXPECT_EQ(d.dayOfWeek(), c.dayOfWeek);
        EXPECT_EQ(d.hour(), c.hour);
        EXPECT_EQ(d.minute(), c.minute);
        EXPECT_EQ(d.second(), c.second);
    }
}

TEST_F(DbDateTime, NowAndToday) {
    time_t before = std::time(nullptr);
    dbDateTime now = dbDateTime::now();
    time_t after = std::time(nullptr);
    EXPECT_GE(now.getStamp(), before);
    EXPECT_LE(now.getStamp(), after);

    dbDateTime today = dbDateTime::today();
    time_t later = std::time(nullptr);
    EXPECT_EQ(today.hour(), 0);
    EXPECT_EQ(today.minute(), 0);
    EXPECT_EQ(today.second(), 0);
    EXPECT_LE(today.getStamp(), later);
    EXPECT_LT(later - today.getStamp(), 86400);   // today's midnight, not an older one
    // Local midnight in UTC+8 is 16:00 UTC.
    EXPECT_EQ((today.getStamp() + 8 * 3600) % 86400, 0);
}

} // namespace
