/*
 * Tests of the employee login dialog: its first-start defaults, the login checks, the settings
 * dialog behind a settings password, and how the settings file is read, resolved and written back.
 * Each test writes a settings file into a fresh client folder, builds TEmployeeLoginForm and
 * drives its modal dialogs through a ModalScript. DeskPlatform records messages and opened
 * documents and supplies the disk serial and the printers. The file holds six lines: address,
 * domain, port, receipt and report printer indexes, and the settings password.
 */
#include "client/app/login_forms.h"

#include "client/session/client_globals.h"
#include "client/session/settings_file.h"
#include "records/protocol.h"
#include "support/desk_fixture.h"
#include "support/desk_platform.h"
#include "ui/support/modal.h"

#include <QComboBox>
#include <QDir>

#include <map>

#include <gtest/gtest.h>

#include "ui/support/print.h"

using testing_desk::typeText;
using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {

class LoginDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // Globals such as the printer indexes are reset, and host names resolve through the hosts
        // map instead of the network; a name missing from the map gives no address.
        resetClientGlobals();
        setHostResolver([this](const std::string& host) -> std::optional<std::string> {
            auto found = hosts.find(host);
            if (found == hosts.end()) return std::nullopt;
            return found->second;
        });
    }
    // The resolver captures this fixture, so it is removed before the fixture goes.
    void TearDown() override { setHostResolver({}); }

    // Shows the dialog and ends it with Esc, which writes the file.
    void closeWithEsc(TEmployeeLoginForm& form) {
        ModalScript script;
        script.then([](QWidget& dialog) { pressKey(dialog, Qt::Key_Escape); });
        EXPECT_EQ(form.showModal(), ui::mrCancel);
    }

    testing_desk::ClientFolder folder;
    testing_desk::DeskPlatform platform;
    std::map<std::string, std::string> hosts{{"kesto-server", "10.9.8.7"}};
};

template <class T>
T* child(QWidget& dialog, const char* name) {
    return dialog.findChild<T*>(name);
}

}  // namespace

TEST_F(LoginDialog, FirstStartOffersTheBuiltInAdministrator) {
    QDir().mkpath("client_help");
    folder.write("client_help/login.htm", "<html></html>");
    // A negative serial ends up as its positive value in diskSerial.
    platform.serial = -123456;
    TEmployeeLoginForm form;
    EXPECT_EQ(form.id->text(), "ADMIN");
    EXPECT_EQ(form.password->text(), defaultAdminPassword);
    EXPECT_EQ(form.serverIp, "127.0.0.1");
    EXPECT_EQ(form.serverDomain, "");
    EXPECT_EQ(form.serverPort, 8001);
    EXPECT_EQ(form.diskSerial, 123456);
    // The serial is asked for the current directory, and the help page, present here, is opened on
    // start.
    EXPECT_EQ(platform.serialPaths, QStringList{QDir::currentPath()});
    EXPECT_EQ(platform.documentsOpened, QStringList{QDir::current().filePath("client_help/login.htm")});
    closeWithEsc(form);
    // Esc on a first start writes the defaults: the address, an empty domain, the port, two
    // printer indexes of 0 and an empty password.
    EXPECT_EQ(folder.read(clientSettingsFileName), "127.0.0.1\n\n8001\n0\n0\n\n");
}

TEST_F(LoginDialog, FirstStartWithoutHelpPageOpensNothing) {
    TEmployeeLoginForm form;
    EXPECT_TRUE(platform.documentsOpened.isEmpty());
}

TEST_F(LoginDialog, ADomainNameGivesTheAddressOrLeavesTheFilesOne) {
    struct Case {
        const char* domain;
        const char* address;
    } cases[] = {{"kesto-server", "10.9.8.7"}, {"no-such-host", "10.0.0.1"}};
    // A domain the resolver knows replaces the file's address, while an unknown one keeps
    // 10.0.0.1. Either way the file is rewritten with the address in use.
    for (const Case& c : cases) {
        folder.write(clientSettingsFileName, std::string("10.0.0.1\n") + c.domain + "\n9000\n1\n2\n\n");
        TEmployeeLoginForm form;
        EXPECT_EQ(form.serverIp, c.address) << c.domain;
        // With a settings file present, the identifier starts blank instead of ADMIN.
        EXPECT_EQ(form.id->text(), "") << c.domain;
        EXPECT_EQ(receiptPrinterIndex, 1);
        EXPECT_EQ(reportPrinterIndex, 2);
        closeWithEsc(form);
        EXPECT_EQ(folder.read(clientSettingsFileName),
                  std::string(c.address) + "\n" + c.domain + "\n9000\n1\n2\n\n");
    }
}

TEST_F(LoginDialog, LoginNeedsAnIdentifierAndAPassword) {
    struct Case {
        const char* id;
        const char* password;
        bool enter;   // Enter in the password edit instead of F4
        QString message;
        int result;
    } cases[] = {
        {"", "pw", false, "请输入编号.", ui::mrCancel},
        {"  ", "pw", false, "请输入编号.", ui::mrCancel},
        {"admin", " ", true, "请输入密码.", ui::mrCancel},
        {"admin", "ruvak", false, "", ui::mrOk},
        {"admin", "ruvak", true, "", ui::mrOk},
    };
    // A blank or spaces-only identifier is refused before the password is looked at, and a
    // spaces-only password is refused too. So both checks ignore spaces, although the texts keep
    // them.
    for (const Case& c : cases) {
        folder.write(clientSettingsFileName, "127.0.0.1\n\n8001\n0\n0\n\n");
        platform.messages.clear();
        TEmployeeLoginForm form;
        ModalScript script;
        script.then([&](QWidget& dialog) {
            auto* id = child<ui::Edit>(dialog, "id");
            auto* password = child<ui::Edit>(dialog, "password");
            typeText(*id, c.id);
            typeText(*password, c.password);
            if (c.enter) {
                testing_ui::pressKeyOn(*password, Qt::Key_Return);
            } else {
                pressKey(dialog, Qt::Key_F4);
            }
            // A refused login leaves the dialog open, and Esc then ends it; that is why those
            // cases return mrCancel.
            if (dialog.isVisible()) pressKey(dialog, Qt::Key_Escape);
        });
        EXPECT_EQ(form.showModal(), c.result) << c.id;
        EXPECT_EQ(platform.messages, c.message.isEmpty() ? QStringList{} : QStringList{c.message}) << c.id;
        // Both edits turn what is typed into capitals, and neither is trimmed.
        EXPECT_EQ(form.id->text(), QString(c.id).toUpper()) << c.id;
        EXPECT_EQ(form.password->text(), QString(c.password).toUpper()) << c.id;
    }
}

TEST_F(LoginDialog, SettingsPasswordGuardsTheSettings) {
    folder.write(clientSettingsFileName, "10.0.0.1\n\n9000\n0\n0\nSECRET\n");
    TEmployeeLoginForm form;
    ModalScript script;
    // Typed in lowercase, the password does not match the stored capitals and draws a message.
    // Typed in capitals, it opens the settings dialog with the file's values.
    script.then([](QWidget& prompt) {
            EXPECT_EQ(prompt.windowTitle(), "密码");
            typeText(*child<ui::Edit>(prompt, "password"), "secret");
            child<ui::Button>(prompt, "login")->click();
        })
        .then([](QWidget& prompt) {
            auto* password = child<ui::Edit>(prompt, "password");
            password->clear();
            typeText(*password, "SECRET");
            testing_ui::pressKeyOn(*password, Qt::Key_Return);
        })
        .then([](QWidget& setup) {
            EXPECT_EQ(setup.windowTitle(), "伺服器設定");
            EXPECT_EQ(child<ui::Edit>(setup, "ip")->text(), "10.0.0.1");
            EXPECT_EQ(child<ui::Edit>(setup, "port")->text(), "9000");
            EXPECT_EQ(child<ui::Edit>(setup, "pw")->text(), "SECRET");
            pressKey(setup, Qt::Key_Escape);
        })
        .then([](QWidget& prompt) { child<ui::Button>(prompt, "cancel")->click(); });
    form.serverButton->click();
    EXPECT_EQ(platform.messages, QStringList{"密码错误"});
    // A prompt given up opens no settings.
    form.serverButton->click();
    EXPECT_EQ(script.dialogsSeen(), 3);
    EXPECT_TRUE(script.finished());
}

TEST_F(LoginDialog, CancelledSettingsKeepTheResolvedAddress) {
    folder.write(clientSettingsFileName, "10.0.0.1\n\n9000\n0\n0\n\n");
    TEmployeeLoginForm form;
    // Set after construction, so the settings dialog resolves this domain itself and shows its
    // address; after Esc the form still holds the resolved address.
    form.serverDomain = "kesto-server";
    ModalScript script;
    script.then([](QWidget& setup) {
        EXPECT_EQ(child<ui::Edit>(setup, "ip")->text(), "10.9.8.7");
        pressKey(setup, Qt::Key_Escape);
    });
    form.serverButton->click();
    EXPECT_EQ(form.serverIp, "10.9.8.7");
    EXPECT_EQ(form.serverPort, 9000);
}

TEST_F(LoginDialog, SavedSettingsAreTakenUntilABadPort) {
    platform.printers = {"Receipts", "Office", "PDF"};
    platform.defaultPrinter = "Office";
    // Shown as 42 in the settings dialog's serial edit.
    platform.serial = -42;
    struct Case {
        const char* port;
        int4 expectedPort;
        QStringList messages;
        QString password;
        int4 receipt;
        int4 report;
    } cases[] = {
        {"9100", 9100, {}, "NEW", 2, -1},
        {"91x", 9000, {"Port 值: '91x' 不是有效的整数."}, "", 0, 1},
    };
    for (const Case& c : cases) {
        folder.write(clientSettingsFileName, "10.0.0.1\n\n9000\n0\n1\n\n");
        platform.messages.clear();
        TEmployeeLoginForm form;
        ModalScript script;
        script.then([&](QWidget& setup) {
            EXPECT_EQ(child<ui::Edit>(setup, "hdsn")->text(), "42");
            auto* receipts = child<QComboBox>(setup, "rPrinter");
            auto* reports = child<QComboBox>(setup, "reportPrinter");
            EXPECT_EQ(receipts->count(), 3);
            EXPECT_EQ(receipts->currentIndex(), 0);
            EXPECT_EQ(reports->currentIndex(), 1);
            auto* domain = child<ui::Edit>(setup, "domain");
            typeText(*domain, "kesto-server");
            // Return in the domain edit resolves the name into the address edit.
            testing_ui::pressKeyOn(*domain, Qt::Key_Return);
            EXPECT_EQ(child<ui::Edit>(setup, "ip")->text(), "10.9.8.7");
            auto* port = child<ui::Edit>(setup, "port");
            port->clear();
            typeText(*port, c.port);
            // Kept as NEW, since the password edit turns what is typed into capitals.
            typeText(*child<ui::Edit>(setup, "pw"), "new");
            receipts->setCurrentIndex(2);
            reports->setCurrentIndex(-1);
            pressKey(setup, Qt::Key_F4);
        });
        form.serverButton->click();
        // With 91x, a message names the text and the port stays 9000. The password and printer
        // indexes keep the file's values, while the domain and address typed earlier are still
        // taken.
        EXPECT_EQ(platform.messages, c.messages) << c.port;
        EXPECT_EQ(form.serverDomain, "kesto-server") << c.port;
        EXPECT_EQ(form.serverIp, "10.9.8.7") << c.port;
        EXPECT_EQ(form.serverPort, c.expectedPort) << c.port;
        EXPECT_EQ(form.setupPassword, c.password) << c.port;
        EXPECT_EQ(receiptPrinterIndex, c.receipt) << c.port;
        EXPECT_EQ(reportPrinterIndex, c.report) << c.port;
    }
}

TEST_F(LoginDialog, SettingsEditsTakeNoMoreThanAFileLine) {
    folder.write(clientSettingsFileName, "10.0.0.1\n\n9000\n0\n0\n\n");
    // The edits hold at most 79 characters, so typing 100 leaves 79.
    const QString typed(100, 'a');
    const QString kept(79, 'a');
    TEmployeeLoginForm form;
    ModalScript script;
    script.then([&](QWidget& setup) {
        for (const char* name : {"domain", "ip", "port", "pw"}) {
            auto* edit = child<ui::Edit>(setup, name);
            edit->clear();
            typeText(*edit, typed);
            EXPECT_EQ(edit->text().size(), 79) << name;
        }
        // The port edit took 79 letters, so it is reset to a number before saving.
        auto* port = child<ui::Edit>(setup, "port");
        port->clear();
        typeText(*port, "9100");
        pressKey(setup, Qt::Key_F4);
    });
    form.serverButton->click();
    EXPECT_EQ(form.serverDomain, kept);
    EXPECT_EQ(form.serverIp, kept);
    EXPECT_EQ(form.setupPassword, kept.toUpper());
    // The file keeps every one of them whole.
    closeWithEsc(form);
    // A new form reads the file written on Esc, so all values come back at full length.
    TEmployeeLoginForm again;
    EXPECT_EQ(again.serverDomain, kept);
    EXPECT_EQ(again.serverIp, kept);
    EXPECT_EQ(again.serverPort, 9100);
    EXPECT_EQ(again.setupPassword, kept.toUpper());
}

// Text the settings file cannot hold is refused when the settings are saved, with the
// character named, and the dialog stays open for the teller to mend it.
TEST_F(LoginDialog, SettingsThatGbkCannotHoldAreRefusedWhenSaved) {
    folder.write(clientSettingsFileName, "10.0.0.1\n\n9000\n0\n0\n\n");
    TEmployeeLoginForm form;
    const std::pair<const char*, QString> fields[] = {
        {"domain", "區域名稱 (Domain Name)"}, {"ip", "IP 網址"}, {"pw", "設定密碼"}};
    for (const auto& [name, field] : fields) {
        platform.messages.clear();
        ModalScript script;
        bool stayedOpen = false;
        script.then([&](QWidget& setup) {
            auto* edit = child<ui::Edit>(setup, name);
            edit->clear();
            typeText(*edit, QString::fromUtf8("\xED\x95\x9C"));   // a Hangul syllable: not in GBK
            pressKey(setup, Qt::Key_F4);
            // Checked between the two F4 presses: the refused save must leave the dialog visible.
            stayedOpen = setup.isVisible();
            edit->clear();
            // The second F4 saves a GBK-safe value and closes the dialog.
            typeText(*edit, name == std::string("ip") ? "10.0.0.2" : "OK");
            pressKey(setup, Qt::Key_F4);
        });
        form.serverButton->click();
        EXPECT_TRUE(script.finished()) << name;
        EXPECT_TRUE(stayedOpen) << name;
        ASSERT_EQ(platform.messages.size(), 1) << name;
        EXPECT_EQ(platform.messages[0], field + ": 不能储存字符 '한' (U+D55C): 系统的字集 (GBK) 没有这个字.");
    }
    EXPECT_EQ(form.serverDomain, "OK");
    EXPECT_EQ(form.serverIp, "10.0.0.2");
    EXPECT_EQ(form.setupPassword, "OK");
}

TEST_F(LoginDialog, TheFileKeepsGbkTextAndSkipsWhatGbkCannotHold) {
    const std::string before = "10.0.0.1\n\n9000\n1\n2\nOLD\n";
    struct Case {
        const char* what;
        QString domain;
        QString password;
        std::string written;   // "" : the file keeps what it had
    } cases[] = {
        {"GBK text", "中环", "密码", "10.0.0.1\n\xD6\xD0\xBB\xB7\n9000\n1\n2\n\xC3\xDC\xC2\xEB\n"},
        {"an emoji in the domain", "中环😀", "密码", ""},
        {"an emoji in the password", "中环", "😀", ""},
    };
    // A GBK-encodable domain and password are written as GBK bytes. An emoji in either field
    // leaves the whole file as it was, not just that line.
    for (const Case& c : cases) {
        folder.write(clientSettingsFileName, before);
        TEmployeeLoginForm form;
        form.serverDomain = c.domain;
        form.setupPassword = c.password;
        closeWithEsc(form);
        std::string file = folder.read(clientSettingsFileName);
        EXPECT_EQ(file, c.written.empty() ? before : c.written) << c.what;
        if (c.written.empty()) continue;
        // Read back as it was written.
        TEmployeeLoginForm again;
        EXPECT_EQ(again.serverDomain, c.domain) << c.what;
        EXPECT_EQ(again.setupPassword, c.password) << c.what;
    }
    // On a first start nothing is written at all.
    std::filesystem::remove(folder.file(clientSettingsFileName));
    TEmployeeLoginForm first;
    first.serverIp = "😀";
    closeWithEsc(first);
    EXPECT_FALSE(std::filesystem::exists(folder.file(clientSettingsFileName)));
}
