#include "client/session/local_database.h"

#include "support/desk_fixture.h"

#include <gtest/gtest.h>

using testing_desk::ClientFolder;

namespace {

// A row whose font bytes hold NULs and high bytes, as a font description and a JPEG do.
LayoutRow row(const std::string& name, int4 top, std::string value = "") {
    return {name, top, top + 1, 100, 48, std::string("\0\xff\x80" "F", 4) + name,
            0x0000ff, static_cast<int4>(0x80000005u), std::move(value), top % 2 == 0};
}

// The database in the current folder, open for the test and closed (committed) after it.
struct OpenDatabase {
    OpenDatabase() { EXPECT_EQ(db.open(), LocalDatabase::OpenResult::opened); }
    LocalDatabase db;
};

}  // namespace

TEST(LocalDatabaseLayout, ReplacingKeepsOneRowPerControlAndLeavesOtherWindowsAlone) {
    ClientFolder folder;
    const std::string otherForm = "Other' or formName='ScreenForm";   // a name, not query text
    {
        OpenDatabase open;
        EXPECT_TRUE(open.db.layoutRows(screenFormName).empty());
        open.db.replaceLayout(otherForm, {row("c1", 7)});
        open.db.replaceLayout(screenFormName, {row("c1", 10, "\xC3\xC0\xD4\xAA"), row("c1b", 11)});
        open.db.replaceLayout(screenFormName, {row("c2", 20), row("c1", 30), row("image1", 40)});
    }
    // Reopened: each replacement was committed on its own.
    OpenDatabase open;
    EXPECT_EQ(open.db.layoutRows(screenFormName),
              (std::vector<LayoutRow>{row("c2", 20), row("c1", 30), row("image1", 40)}));
    EXPECT_EQ(open.db.layoutRows(otherForm), std::vector<LayoutRow>{row("c1", 7)});

    open.db.replaceLayout(screenFormName, {});
    EXPECT_TRUE(open.db.layoutRows(screenFormName).empty());
    EXPECT_EQ(open.db.layoutRows(otherForm).size(), 1u);
}

TEST(LocalDatabaseLayout, AResetLandsOnlyWithTheSettingsItWasConfirmedWith) {
    ClientFolder folder;
    OpenDatabase open;
    ScreenValues values;
    values.width = 800;
    values.secondTime = 0;
    values.filename = "bg.jpg";

    // No settings row yet: nothing is written and the layout stays.
    open.db.replaceLayout(screenFormName, {row("c1", 10)});
    open.db.replaceLayout("Other", {row("c1", 12)});
    EXPECT_FALSE(open.db.updateScreenSettingResettingLayout(values, screenFormName));
    EXPECT_FALSE(open.db.screenSetting().has_value());
    EXPECT_EQ(open.db.layoutRows(screenFormName).size(), 1u);

    open.db.ensureScreenSetting();
    EXPECT_TRUE(open.db.updateScreenSettingResettingLayout(values, screenFormName));
    open.db.close();

    OpenDatabase reopened;
    EXPECT_EQ(reopened.db.screenSetting(), values);
    EXPECT_TRUE(reopened.db.layoutRows(screenFormName).empty());
    EXPECT_EQ(reopened.db.layoutRows("Other").size(), 1u);
}
