#include "client/sheet/tivexcel.h"

#include "support/desk_platform.h"
#include "support/template.h"
#include "support/xlsxread.h"
#include "ui/support/print.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using desk::TTivExcel;
using testing_desk::fileBytes;
using testing_desk::sheetCells;

namespace {

class TivExcelTest : public ::testing::Test {
  protected:
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QString writeFile(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    QTemporaryDir dir;
    testing_desk::DeskPlatform platform;
};

}  // namespace

TEST_F(TivExcelTest, AMissingFileGivesANewWorkbookSavedUnderExactlyTheNameGiven) {
    TTivExcel excel(path("report"));
    EXPECT_TRUE(excel.applicationStarted());
    EXPECT_TRUE(excel.workbookOpen());
    EXPECT_EQ(excel.fileName(), "");
    EXPECT_TRUE(excel.openError().contains("report"));
    EXPECT_EQ(excel.sheetCount(), 1);
    EXPECT_TRUE(excel.setVisible(false));
    EXPECT_TRUE(excel.setCell(1, 1, "客户"));
    EXPECT_TRUE(excel.setCell(2, 1, "1,234.00"));
    EXPECT_TRUE(excel.setCell(3, 2, 7.8));
    EXPECT_TRUE(excel.setCell(1, 3, "'01"));
    EXPECT_FALSE(excel.setCell(0, 1, "x"));
    EXPECT_FALSE(excel.setCell(1, 1048577, "x"));
    EXPECT_FALSE(excel.lastError().isEmpty());
    ASSERT_TRUE(excel.save(path("report"))) << excel.lastError().toStdString();
    excel.quit();

    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"report"});
    struct stat made;
    ASSERT_EQ(stat(QFile::encodeName(path("report")).constData(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    QByteArray book = fileBytes(path("report"));
    auto cells = sheetCells(book);
    EXPECT_EQ(cells["A1"].type, "s");
    EXPECT_EQ(cells["A1"].value, "客户");
    EXPECT_EQ(cells["B1"].type, "");
    EXPECT_EQ(cells["B1"].value, "1234");
    EXPECT_EQ(testing_desk::numberFormatOf(book, cells["B1"].style), "#,##0.00");
    EXPECT_EQ(cells["C2"].value, "7.8");
    EXPECT_EQ(cells["A3"].type, "s");
    EXPECT_EQ(cells["A3"].value, "01");
}

TEST_F(TivExcelTest, AnExistingWorkbookIsFilledAndSavedInPlace) {
    QString form = writeFile("form.xlsx", testing_desk::zipOf(testing_desk::templateParts()));
    TTivExcel excel(form);
    EXPECT_EQ(excel.fileName(), form);
    EXPECT_EQ(excel.openError(), "");
    EXPECT_EQ(excel.sheetCount(), 2);
    EXPECT_EQ(excel.activeSheet(), 1);
    for (int outside : {0, 3, -1}) {
        EXPECT_FALSE(excel.selectSheet(outside));
        EXPECT_EQ(excel.activeSheet(), 1);
    }
    ASSERT_TRUE(excel.selectSheet(2));
    EXPECT_TRUE(excel.setCell(2, 2, "x"));
    ASSERT_TRUE(excel.selectSheet(1));
    EXPECT_TRUE(excel.setCell(7, 2, "陈大文"));
    ASSERT_TRUE(excel.save(form)) << excel.lastError().toStdString();

    QByteArray book = fileBytes(form);
    EXPECT_EQ(sheetCells(book, 1)["G2"].value, "陈大文");
    EXPECT_EQ(sheetCells(book, 1)["A1"].value, "客户");
    EXPECT_EQ(sheetCells(book, 2)["B2"].value, "x");
}

TEST_F(TivExcelTest, ATemplateIsNeverWritten) {
    const QByteArray good = testing_desk::zipOf(testing_desk::templateParts());
    struct Case {
        const char* what;
        QByteArray bytes;
        bool opens;
    };
    for (const Case& c : {Case{"a workbook", good, true}, Case{"an old binary file", "\xD0\xCF\x11\xE0", false}}) {
        QString form = writeFile("combine.xlsx", c.bytes);
        TTivExcel excel(form, TTivExcel::Use::Template);
        EXPECT_EQ(excel.openError().isEmpty(), c.opens) << c.what;
        EXPECT_TRUE(excel.setCell(7, 2, "陈大文"));
        EXPECT_FALSE(excel.save(form)) << c.what;
        EXPECT_FALSE(excel.save(QDir(dir.path()).filePath("./combine.xlsx"))) << c.what;
        EXPECT_FALSE(excel.lastError().isEmpty());
        EXPECT_EQ(fileBytes(form), c.bytes) << c.what;
        ASSERT_TRUE(excel.save(path("filled.xlsx"))) << c.what;
        EXPECT_EQ(sheetCells(fileBytes(path("filled.xlsx")))["G2"].value, "陈大文");
    }
}

TEST_F(TivExcelTest, AFailedSaveLeavesTheOldFile) {
    QString target = writeFile("old.xlsx", "old");
    TTivExcel excel{QString()};
    excel.setCell(1, 1, "x");
    EXPECT_FALSE(excel.save(path("missing/folder/new.xlsx")));
    EXPECT_FALSE(excel.lastError().isEmpty());
    excel.setCell(1, 1, QString(40000, 'x'));   // longer than a cell holds
    EXPECT_FALSE(excel.save(target));
    EXPECT_EQ(fileBytes(target), "old");
    excel.quit();
    EXPECT_FALSE(excel.applicationStarted());
    EXPECT_FALSE(excel.setCell(1, 1, "x"));
    EXPECT_FALSE(excel.save(target));
    excel.quit();
}

TEST_F(TivExcelTest, PrintingGoesThroughTheOfficeSuiteOrSaysWhyNot) {
    TTivExcel excel{QString()};
    excel.setCell(1, 1, "1,000");
    excel.officeProgram.clear();
    EXPECT_FALSE(excel.printOut());
    ASSERT_EQ(platform.messages.size(), 1);
    EXPECT_TRUE(platform.messages[0].contains("不能列印"));
    EXPECT_TRUE(excel.save(path("kept.xlsx")));

    // A stand-in for the office suite: keeps its arguments and the workbook it was given.
    QString script = writeFile("office.sh",
                               "#!/bin/sh\necho \"$1 $2 $3\" > \"$(dirname \"$0\")/args\"\n"
                               "cp \"$4\" \"$(dirname \"$0\")/printed.xlsx\"\nexit ${FAIL:-0}\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    excel.officeProgram = script;
    ASSERT_TRUE(excel.printOut()) << excel.lastError().toStdString();
    EXPECT_EQ(fileBytes(path("args")), "--headless --norestore -p\n");
    EXPECT_EQ(sheetCells(fileBytes(path("printed.xlsx")))["A1"].value, "1000");
    EXPECT_EQ(platform.messages.size(), 1);

    qputenv("FAIL", "3");
    EXPECT_FALSE(excel.printOut());
    qunsetenv("FAIL");
    EXPECT_EQ(platform.messages.size(), 2);
}
