// The customer identity sheet on its own: its checks, its record and its printout.
#include "client/desk/exinfo_form.h"

#include "client/session/client_globals.h"
#include "records/gbk.h"
#include "records/wire.h"
#include "support/desk_platform.h"
#include "ui/support/modal.h"
#include "ui/support/pdftext.h"
#include "ui/support/print.h"

#include <QLabel>

#include <gtest/gtest.h>

using testing_desk::DeskPlatform;
using testing_ui::pressKey;

// The constructor sets the company name and report printer index globals that the sheet reads; the
// destructor calls resetClientGlobals so the next test does not inherit them.
class ExInfoSheet : public ::testing::Test {
  protected:
    ExInfoSheet() {
        companyName = "KESTO LTD";
        reportPrinterIndex = 1;
    }
    ~ExInfoSheet() override { resetClientGlobals(); }
    // Collects the messages shown and the documents printed, which the tests read back in place of
    // real dialogs and printers.
    DeskPlatform platform;
};

TEST_F(ExInfoSheet, NameAndDocumentNumberAreRequiredAndTheTextsMustTravel) {
    struct Check {
        const char* name;
        const char* id;
        Qt::Key key;
        const char* message;   // part of the message; "" when the sheet closes with OK
        bool printFlag;
    };
    // Names and numbers made only of spaces count as empty. F4 and F5 both close the sheet with OK
    // when the texts pass, but only F4 sets printFlag.
    const Check checks[] = {
        {"   ", "A1", Qt::Key_F4, "请输入名称", false},
        {"CHAN", " ", Qt::Key_F5, "请输入身份证明文件编号", false},
        {"CHAN \xF0\x9F\x98\x80", "A1", Qt::Key_F4, "GBK", false},
        {"CHAN", "A1", Qt::Key_F4, "", true},
        {"CHAN", "A1", Qt::Key_F5, "", false},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.name);
        platform.messages.clear();
        TExInfoForm sheet;
        sheet.name->setText(QString::fromUtf8(c.name));
        sheet.id->setText(c.id);
        testing_ui::ModalScript script;
        script.then([&](QWidget& dialog) {
            pressKey(dialog, c.key);
            // A key that was refused leaves the dialog open with exactly one message; Escape then
            // cancels it, so showModal must return mrCancel.
            if (dialog.isVisible()) {
                EXPECT_EQ(platform.messages.size(), 1);
                if (!platform.messages.isEmpty()) {
                    EXPECT_TRUE(platform.messages[0].contains(c.message))
                        << platform.messages[0].toStdString();
                }
                pressKey(dialog, Qt::Key_Escape);
            }
        });
        int result = sheet.showModal();
        // An empty expected message marks a row whose key had to close the sheet with OK and show
        // nothing.
        EXPECT_EQ(result, *c.message == '\0' ? ui::mrOk : ui::mrCancel);
        if (*c.message == '\0') {
            EXPECT_TRUE(platform.messages.isEmpty());
            EXPECT_EQ(sheet.printFlag, c.printFlag);
        }
    }
}

TEST_F(ExInfoSheet, TheRecordTakesTheTextsAsTypedAndPrintsWithoutItsButtons) {
    TExInfoForm sheet;
    EXPECT_EQ(sheet.windowTitle(), "交易表格");
    EXPECT_EQ(sheet.Label1->text(), "KESTO LTD");
    for (ui::Edit* typed : {sheet.name, sheet.idType, sheet.id, sheet.tel, sheet.address}) {
        EXPECT_TRUE(typed->isUpperCase());
        EXPECT_FALSE(typed->isReadOnly());
    }
    // The edits upper-case what is set into them, and getExInfo keeps the outer spaces.
    sheet.name->setText(" chan tai man ");
    sheet.idType->setText("hkid");
    sheet.id->setText("a123");
    sheet.address->setText("九龍");
    ExInfo record;
    sheet.getExInfo(record);
    BufferWireWriter w;
    writeExInfo(record, w);
    // The texts go out NUL-terminated in order, with the empty fourth text as a lone NUL. The 26
    // bytes are " CHAN TAI MAN " plus NUL (15), "HKID" plus NUL (5), "A123" plus NUL (5) and the
    // lone NUL (1); the address follows in GBK.
    EXPECT_EQ(w.out, std::string(" CHAN TAI MAN \0HKID\0A123\0\0", 26) + toGbk("九龍") + std::string("\0", 1));

    TExInfoForm copy;
    copy.setExInfo(record);
    EXPECT_EQ(copy.name->text(), " CHAN TAI MAN ");
    EXPECT_EQ(copy.address->text(), "九龍");

    sheet.exId->setText("110500001");
    // The save panel must be shown again once the printout is made; the page text below shows that
    // its buttons were not printed.
    sheet.printActionExecute();
    EXPECT_TRUE(sheet.cSavePanel->isVisibleTo(&sheet));
    ASSERT_EQ(platform.documents().size(), 1u);
    EXPECT_EQ(platform.documents()[0].printer, "報表");
    // The page's text can only be read with pdftotext, so without it the printer choice is the
    // last thing checked.
    if (!testing_ui::havePdfText()) GTEST_SKIP() << "pdftotext is not installed";
    QString page = testing_ui::pdfPageTexts(platform.documents()[0].path).join("\n");
    for (const char* shown : {"KESTO LTD", "110500001", "CHAN TAI MAN", "交易參考編號:"}) {
        EXPECT_TRUE(page.contains(QString::fromUtf8(shown))) << shown;
    }
    EXPECT_FALSE(page.contains("儲存列印"));
}
