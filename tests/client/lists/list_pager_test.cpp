#include "client/lists/list_pager.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct Step {
    const char* move;   // "search", "next" or "previous", then a load
    int rows;
    int total;
    int firstRecord;    // the offset the load asked for
    const char* display;
    bool previous;
    bool next;
};

void run(const std::vector<Step>& steps) {
    ListPager pager;
    for (const Step& s : steps) {
        std::string move = s.move;
        if (move == "search") pager.restart();
        if (move == "next") pager.next();
        if (move == "previous") pager.previous();
        EXPECT_EQ(pager.firstRecord, s.firstRecord) << move << " to " << s.display;
        pager.loaded(s.rows, s.total);
        EXPECT_EQ(pager.totalText(), QString("总数: %1").arg(s.total));
        EXPECT_EQ(pager.displayText(), QString::fromUtf8(s.display));
        EXPECT_EQ(pager.previousEnabled(), s.previous) << s.display;
        EXPECT_EQ(pager.nextEnabled(), s.next) << s.display;
    }
}

}  // namespace

TEST(ListPager, SixtyRowsInPagesOfTwentyFive) {
    run({
        {"search", 25, 60, 0, "显示: 1-25", false, true},
        {"next", 25, 60, 25, "显示: 26-50", true, true},
        {"next", 10, 60, 50, "显示: 51-60", true, false},
        {"previous", 25, 60, 25, "显示: 26-50", true, true},
        {"previous", 25, 60, 0, "显示: 1-25", false, true},
        {"previous", 25, 60, 0, "显示: 1-25", false, true},
        {"next", 25, 60, 25, "显示: 26-50", true, true},
        {"search", 25, 60, 0, "显示: 1-25", false, true},
    });
}

TEST(ListPager, EmptyAndShrinkingLists) {
    run({{"search", 0, 0, 0, "显示: 1-0", false, false}});
    // The page size is the largest page seen: a short page does not shrink the step, and
    // a list that shrank under the shown page still steps back by whole pages.
    run({
        {"search", 25, 60, 0, "显示: 1-25", false, true},
        {"next", 25, 60, 25, "显示: 26-50", true, true},
        {"next", 0, 40, 50, "显示: 51-40", true, false},
        {"previous", 15, 40, 25, "显示: 26-40", true, false},
    });
}

TEST(ListPager, OffsetsNearTheTopOfTheRangeDoNotWrap) {
    ListPager pager;
    pager.firstRecord = INT_MAX - 10;
    pager.loaded(25, INT_MAX);
    EXPECT_FALSE(pager.nextEnabled());
    EXPECT_EQ(pager.displayText(), QString("显示: %1-%2").arg(INT_MAX - 9).arg(INT_MAX));
    pager.next();
    EXPECT_EQ(pager.firstRecord, INT_MAX);
}
