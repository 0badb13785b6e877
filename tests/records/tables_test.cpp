/*
 * Checks the version counter's wrap, the bit for each right, and the empty texts and null links of
 * new records.
 */
#include "records/tables.h"

#include <gtest/gtest.h>

namespace {

// The int1 version goes from 127 to -128, never through signed overflow.
TEST(Tables, VersionCounterWrapsWithoutOverflow) {
    struct {
        int before, after;
    } cases[] = {{0, 1}, {126, 127}, {127, -128}, {-128, -127}, {-1, 0}};
    for (auto c : cases) {
        EXPECT_EQ(nextVersion((int1)c.before), (int1)c.after) << c.before;
    }
}

// Right i is bit i, and allRights covers bits 0 to 16 only.
TEST(Tables, RightsAreBitsZeroToSixteen) {
    for (int i = 0; i < rightCount; i++) {
        EXPECT_EQ(rightBits[i], 1 << i);
    }
    EXPECT_TRUE(hasRight(1, rightLogin));
    EXPECT_FALSE(hasRight(1, rightExchange));
    EXPECT_TRUE(hasRight(allRights, 16));
    EXPECT_FALSE(hasRight(allRights, 17));
    EXPECT_STREQ(rightCaptions[rightShowProfit], "顯示利潤");
}

TEST(Tables, NewRecordsHaveEmptyTextsAndNoDates) {
    Employee e;
    EXPECT_STREQ(e.id, "");
    EXPECT_STREQ(e.remark, "");
    EXPECT_TRUE(e.branch.isNull());
    // A stamp of -1 marks a date not yet set.
    EXPECT_EQ(e.messageDate.stamp, -1);
    Foreign f;
    EXPECT_EQ(f.branchExInfos.size(), 0);
}

}  // namespace
