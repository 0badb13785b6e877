#include "ui/dialogs.h"

#include "support/modal.h"
#include "ui/controls.h"
#include "ui/platform.h"

#include <QLabel>
#include <QPushButton>

#include <functional>

#include "support/print.h"

#include <gtest/gtest.h>

using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {

QPushButton* button(QWidget& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(name);
}

ui::Edit* inputText(QWidget& dialog) { return dialog.findChild<ui::Edit*>("inputText"); }

}  // namespace

TEST(MessageDialogs, MessageBoxShowsOneOkButtonAndF12StillCloses) {
    ModalScript script;
    script.then([](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "信息");
        EXPECT_EQ(dialog.size(), QSize(524, 162));
        EXPECT_EQ(dialog.findChild<QLabel*>("msg")->text(), "没有选择资料.");
        QPushButton* yes = button(dialog, "YesButton");
        EXPECT_TRUE(yes->isVisible());
        EXPECT_EQ(yes->text(), "确定");
        EXPECT_EQ(yes->x(), 200);
        EXPECT_FALSE(button(dialog, "NoButton")->isVisible());
        const auto buttons = dialog.findChildren<QPushButton*>();
        int visible = 0;
        for (QPushButton* b : buttons) {
            visible += b->isVisible();
            EXPECT_FALSE(b->isDefault() || b->autoDefault()) << b->objectName().toStdString();
        }
        EXPECT_EQ(visible, 1);
        pressKey(dialog, Qt::Key_F12);
    });
    ui::messageBox("没有选择资料.", nullptr);
    EXPECT_TRUE(script.finished());
}

// A message longer than the designed label (a refusal that says why) is shown whole: the
// label and the dialog grow, the button stays under the text.
TEST(MessageDialogs, ALongMessageIsShownWholeUnderItsButton) {
    const QString longText = QStringLiteral(
        "无法删除编号 'TELLER1'\n找换, 外币调整, 信息, 客户或外币的记录仍记着这员工时, 员工不能删除; "
        "正在登入的员工, 自己和最后一个有 \"員工管理\" 权限的员工也不能删除.\n"
        "要停止这员工登入, 请按 [更改 F3] 取消 \"登入系統\" 权限.");
    ModalScript script;
    script.then([&](QWidget& dialog) {
        auto* msg = dialog.findChild<QLabel*>("msg");
        EXPECT_EQ(msg->text(), longText);
        EXPECT_GE(msg->height(), msg->heightForWidth(msg->width()));
        EXPECT_GT(dialog.height(), 162);
        EXPECT_EQ(dialog.width(), 524);
        QPushButton* yes = button(dialog, "YesButton");
        EXPECT_GE(yes->y(), msg->y() + msg->height());
        EXPECT_LE(yes->y() + yes->height(), dialog.height());
        pressKey(dialog, Qt::Key_F10);
    });
    ui::messageBox(longText, nullptr);
    EXPECT_TRUE(script.finished());
}

TEST(MessageDialogs, YesNoBoxAnswers) {
    struct Case {
        const char* how;
        std::function<void(QWidget&)> answer;
        bool result;
    } cases[] = {
        {"close box", [](QWidget& d) { d.close(); }, false},
        {"F10", [](QWidget& d) { pressKey(d, Qt::Key_F10); }, true},
        {"F12", [](QWidget& d) { pressKey(d, Qt::Key_F12); }, false},
        {"Esc", [](QWidget& d) { pressKey(d, Qt::Key_Escape); }, false},
        {"yes button", [](QWidget& d) { button(d, "YesButton")->click(); }, true},
        {"no button", [](QWidget& d) { button(d, "NoButton")->click(); }, false},
    };
    for (const Case& c : cases) {
        ModalScript script;
        script.then([&](QWidget& dialog) {
            EXPECT_EQ(button(dialog, "YesButton")->text(), "是 F10");
            EXPECT_EQ(button(dialog, "NoButton")->text(), "否 F12");
            EXPECT_TRUE(button(dialog, "NoButton")->isVisible());
            c.answer(dialog);
        });
        EXPECT_EQ(ui::yesNoBox("删除资料编号 'A' 吗?", nullptr), c.result) << c.how;
    }
}

TEST(MessageDialogs, InputBoxWithBlanksStaysOpenUntilF12) {
    QString text = "old";
    ModalScript script;
    script.then([](QWidget& dialog) {
             EXPECT_EQ(dialog.windowTitle(), "输入字串");
             EXPECT_EQ(dialog.size(), QSize(566, 252));
             EXPECT_EQ(dialog.findChild<QLabel*>("msg")->text(), "请输入编号:");
             EXPECT_EQ(inputText(dialog)->text(), "old");
             EXPECT_EQ(dialog.focusWidget(), inputText(dialog));
             inputText(dialog)->setText("   ");
             pressKey(dialog, Qt::Key_F10);
         })
        .then([](QWidget& dialog) {
            EXPECT_TRUE(dialog.isVisible()) << "F10 confirmed a blank answer";
            button(dialog, "YesButton")->click();
        })
        .then([](QWidget& dialog) {
            EXPECT_TRUE(dialog.isVisible()) << "the button confirmed a blank answer";
            pressKey(dialog, Qt::Key_Return);
        })
        .then([](QWidget& dialog) {
            EXPECT_TRUE(dialog.isVisible()) << "Enter confirmed a blank answer";
            pressKey(dialog, Qt::Key_F12);
        });
    EXPECT_FALSE(ui::inputBox("请输入编号:", text, nullptr, 0));
    EXPECT_EQ(text, "old");
    EXPECT_TRUE(script.finished());
}

TEST(MessageDialogs, InputBoxReturnsTextAsTyped) {
    struct Case {
        const char* how;
        std::function<void(QWidget&)> confirm;
    } cases[] = {
        {"F10", [](QWidget& d) { pressKey(d, Qt::Key_F10); }},
        {"Enter", [](QWidget& d) { pressKey(d, Qt::Key_Return); }},
        {"button", [](QWidget& d) { button(d, "YesButton")->click(); }},
    };
    for (const Case& c : cases) {
        QString text;
        ModalScript script;
        script.then([&](QWidget& dialog) {
            inputText(dialog)->setText("  a ");
            c.confirm(dialog);
        });
        EXPECT_TRUE(ui::inputBox("prompt", text, nullptr, 0)) << c.how;
        EXPECT_EQ(text, "  a ") << c.how;
    }
}

TEST(MessageDialogs, AllowBlankLetsF10ButNotEnterConfirmAnEmptyAnswer) {
    QString text = "x";
    ModalScript script;
    script.then([](QWidget& dialog) {
             inputText(dialog)->setText("");
             pressKey(dialog, Qt::Key_Return);
         })
        .then([](QWidget& dialog) {
            EXPECT_TRUE(dialog.isVisible());
            pressKey(dialog, Qt::Key_F10);
        });
    EXPECT_TRUE(ui::inputBox("prompt", text, nullptr, 1));
    EXPECT_EQ(text, "");
}

namespace {

// Answers every dialog itself and keeps what was asked.
class ScriptedDialogs : public ui::Platform {
  public:
    void message(const QString& text, QWidget*) override { messages << text; }
    bool question(const QString& text, QWidget*) override {
        questions << text;
        return answer;
    }
    bool input(const QString& prompt, QString& text, QWidget*, int) override {
        prompts << prompt;
        text = typed;
        return true;
    }
    QStringList messages, questions, prompts;
    bool answer = true;
    QString typed;
};

}  // namespace

TEST(MessageDialogs, GoThroughThePlatformSeam) {
    ScriptedDialogs dialogs;
    ui::PlatformOverride use(dialogs);
    dialogs.typed = "X1";
    ui::messageBox("无法连线", nullptr);
    EXPECT_TRUE(ui::yesNoBox("q?", nullptr));
    QString text;
    EXPECT_TRUE(ui::inputBox("p", text, nullptr));
    EXPECT_EQ(dialogs.messages, QStringList{"无法连线"});
    EXPECT_EQ(dialogs.questions, QStringList{"q?"});
    EXPECT_EQ(text, "X1");
}
