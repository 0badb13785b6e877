#include "client/sheet/ziparchive.h"

#include "ui/support/print.h"

#include <gtest/gtest.h>

TEST(ZipArchive, KeepsMembersAndReplacesOnlyWhatIsWritten) {
    desk::ZipArchive zip;
    ASSERT_TRUE(zip.open({}));
    QByteArray big(100000, 'x');
    ASSERT_TRUE(zip.write("a.xml", "<a/>"));
    ASSERT_TRUE(zip.write("dir/b.bin", big));
    QByteArray bytes;
    ASSERT_TRUE(zip.save(bytes));
    EXPECT_LT(bytes.size(), 10000);   // deflated

    desk::ZipArchive again;
    ASSERT_TRUE(again.open(bytes));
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
    EXPECT_FALSE(again.read("dir/b.bin", member, &error));
    EXPECT_FALSE(error.isEmpty());
}

// A member written carries the earliest zip date, not the time of the write: the same
// members give the same bytes whenever they are written.
TEST(ZipArchive, WrittenMembersCarryAFixedDate) {
    desk::ZipArchive zip;
    ASSERT_TRUE(zip.open({}));
    ASSERT_TRUE(zip.write("a.xml", "<a/>"));
    QByteArray first;
    ASSERT_TRUE(zip.save(first));
    // The local header's DOS time and date: 00:00:00, 1980-01-01.
    EXPECT_EQ(first.mid(10, 4), QByteArray("\x00\x00\x21\x00", 4));

    ASSERT_TRUE(zip.write("a.xml", "<a/>"));
    QByteArray again;
    ASSERT_TRUE(zip.save(again));
    EXPECT_EQ(again, first);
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
    EXPECT_FALSE(broken.open(bytes.left(bytes.size() / 2)));

    // A changed byte inside the deflated data: the CRC (or inflating) catches it.
    QByteArray flipped = bytes;
    flipped[40] = static_cast<char>(flipped[40] ^ 0x55);
    desk::ZipArchive damaged;
    QByteArray member;
    if (damaged.open(flipped)) {
        EXPECT_FALSE(damaged.read("sheet.xml", member));
    }
}
