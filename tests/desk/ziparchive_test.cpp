/*
 * Checks that ZipArchive keeps members through save and reopen: members written, removed and
 * replaced one by one, and the archive still readable after saving. Also checks that invalid,
 * truncated or corrupted bytes are refused at open or at read.
 */
#include "client/desk/ziparchive.h"

#include "ui/support/print.h"

#include <gtest/gtest.h>

TEST(ZipArchive, KeepsMembersAndReplacesOnlyWhatIsWritten) {
    desk::ZipArchive zip;
    // Opening empty bytes starts a new, empty archive.
    ASSERT_TRUE(zip.open({}));
    QByteArray big(100000, 'x');
    ASSERT_TRUE(zip.write("a.xml", "<a/>"));
    ASSERT_TRUE(zip.write("dir/b.bin", big));
    QByteArray bytes;
    ASSERT_TRUE(zip.save(bytes));
    // 100000 repeated bytes compress to far less, so a result under 10000 bytes shows the member
    // was deflated, not stored.
    EXPECT_LT(bytes.size(), 10000);   // deflated

    desk::ZipArchive again;
    ASSERT_TRUE(again.open(bytes));
    // Names are listed in the order the members were written.
    EXPECT_EQ(again.names(), (QStringList{"a.xml", "dir/b.bin"}));
    ASSERT_TRUE(again.write("a.xml", "<a>2</a>"));
    ASSERT_TRUE(again.remove("dir/b.bin"));
    ASSERT_TRUE(again.write("c.xml", "<c/>"));
    QByteArray changed;
    ASSERT_TRUE(again.save(changed));
    QByteArray member;
    ASSERT_TRUE(again.read("a.xml", member));   // still open after saving
    EXPECT_EQ(member, "<a>2</a>");
    EXPECT_EQ(again.names(), (QStringList{"a.xml", "c.xml"}));
    QString error;
    // A removed member cannot be read, and the failure comes with an error text.
    EXPECT_FALSE(again.read("dir/b.bin", member, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ZipArchive, DamagedArchivesAreRefused) {
    desk::ZipArchive zip;
    ASSERT_TRUE(zip.open({}));
    ASSERT_TRUE(zip.write("sheet.xml", QByteArray(5000, 'y') + "<end/>"));
    QByteArray bytes;
    ASSERT_TRUE(zip.save(bytes));

    QString error;
    desk::ZipArchive broken;
    EXPECT_FALSE(broken.open("PK\x03\x04 not really", &error));
    EXPECT_FALSE(error.isEmpty());
    // Cutting the archive in half must make open fail.
    EXPECT_FALSE(broken.open(bytes.left(bytes.size() / 2)));

    // A changed byte inside the deflated data: the CRC (or inflating) catches it.
    QByteArray flipped = bytes;
    flipped[40] = static_cast<char>(flipped[40] ^ 0x55);
    desk::ZipArchive damaged;
    QByteArray member;
    // Opening may still succeed, because the damage lies inside the member's data; only then must
    // reading the member fail.
    if (damaged.open(flipped)) {
        EXPECT_FALSE(damaged.read("sheet.xml", member));
    }
}
