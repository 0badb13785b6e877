/*
 * Tests the text arena, which copies strings into a chain of blocks reached from firstBlock
 * through next and hands out pointers into those blocks; reset rewinds to the first block and
 * reuses the chain it already has.
 */
#include "records/arena.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Arena, LongTextLinksABlockOfItsOwn) {
    tivraBuffer arena;
    std::string text(600, 'x');
    const char* copy = arena.add(text.c_str());
    const TivBlock* second = arena.firstBlock()->next;
    ASSERT_NE(second, nullptr);
    // 600 characters plus the NUL is 601 bytes, and the block size expected for it is 602.
    EXPECT_EQ(second->size, 602);
    EXPECT_EQ(copy, second->chars);
    EXPECT_EQ(text, copy);
}

TEST(Arena, TextThatDoesNotFitGoesAtTheSameOffsetOfANewBlock) {
    tivraBuffer arena;
    std::string filler(509, 'f');             // 510 bytes with its NUL
    const char* f = arena.add(filler.c_str());
    EXPECT_EQ(f, arena.firstBlock()->chars);
    EXPECT_EQ(arena.usedBytes(), 510);
    // These 3 bytes do not fit after the 510 already in use, so the copy lands at offset 510 of a
    // new block: 513 bytes, recorded as size 514.
    const char* copy = arena.add("ab");
    const TivBlock* second = arena.firstBlock()->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->size, 514);
    EXPECT_EQ(copy, second->chars + 510);
    EXPECT_STREQ(copy, "ab");
    EXPECT_EQ(filler, f);   // earlier strings stay valid
}

TEST(Arena, ResetReusesTheBlocksFromTheStart) {
    tivraBuffer arena;
    arena.add(std::string(509, 'f').c_str());
    arena.add("ab");                          // second block, 514 bytes
    arena.reset();
    EXPECT_EQ(arena.add("one"), arena.firstBlock()->chars);
    // The 4 bytes of "one" plus these 509 exceed the first block, so the text goes to the start of
    // the kept 514-byte second block; "two" then fits in the 5 bytes left there.
    const char* big = arena.add(std::string(508, 'b').c_str());   // no room left in the first
    EXPECT_EQ(big, arena.firstBlock()->next->chars);
    EXPECT_EQ(arena.firstBlock()->next->next, nullptr);           // nothing new allocated
    EXPECT_STREQ(arena.add("two"), "two");
}

TEST(Arena, EmptyTextIsSharedAndStoresNothing) {
    tivraBuffer arena;
    const char* a = arena.add("");
    const char* b = arena.add(nullptr);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "");
    EXPECT_EQ(arena.usedBytes(), 0);
    EXPECT_EQ(arena.firstBlock()->next, nullptr);
}

}  // namespace
