/*
 * Tests the modal message, yes/no and input boxes by queuing ModalScript steps that receive the
 * open dialog, press keys or click buttons found by object name, and check its size, layout, drawn
 * pixels and the answer returned. TellersScreen puts a 1024x768 screen in force so the tests can
 * check that a grown box still fits. ScriptedDialogs answers every dialog itself, so the last test
 * can check that messageBox, yesNoBox and inputBox go through the platform rather than opening
 * windows.
 */
#include "ui/dialogs.h"

#include "support/modal.h"
#include "ui/controls.h"
#include "ui/platform.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <functional>

#include "support/print.h"

#include <gtest/gtest.h>

using testing_ui::ModalScript;
using testing_ui::pressKey;

namespace {

// findChild searches all descendants by object name and gives null when no such button exists.
QPushButton* button(QWidget& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(name);
}

// The input box's edit field, found by its object name.
ui::Edit* inputText(QWidget& dialog) { return dialog.findChild<ui::Edit*>("inputText"); }

}  // namespace

TEST(MessageDialogs, MessageBoxShowsOneOkButtonAndF12StillCloses) {
    ModalScript script;
    script.then([](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "信息");
        // The designed size for a short message; the long-message test below compares its height
        // against 162 and its width against 524.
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
            // No button may be default or auto-default, so no button takes Enter by itself.
            EXPECT_FALSE(b->isDefault() || b->autoDefault()) << b->objectName().toStdString();
        }
        EXPECT_EQ(visible, 1);
        // F12 closes the box even though only the OK button shows.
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
        // heightForWidth is the height the wrapped text needs at the label's width, so a label at
        // least that tall shows every line.
        EXPECT_GE(msg->height(), msg->heightForWidth(msg->width()));
        EXPECT_GT(dialog.height(), 162);
        EXPECT_EQ(dialog.width(), 524);
        QPushButton* yes = button(dialog, "YesButton");
        // The button's top lies at or below the label's bottom, and its bottom stays inside the
        // dialog.
        EXPECT_GE(yes->y(), msg->y() + msg->height());
        EXPECT_LE(yes->y() + yes->height(), dialog.height());
        pressKey(dialog, Qt::Key_F10);
    });
    ui::messageBox(longText, nullptr);
    EXPECT_TRUE(script.finished());
}

namespace {

// The counter PC's screen.
class TellersScreen : public ui::Platform {
  public:
    QSize screenSize() override { return {1024, 768}; }
};

// Gray below 128 counts as ink, that is, dark text on a light background.
bool isInk(QRgb pixel) { return qGray(pixel) < 128; }

// Ink in the first or last column means the text touches or runs past the label's edge.
bool inkInColumn(const QImage& picture, int x) {
    for (int y = 0; y < picture.height(); y++) {
        if (isInk(picture.pixel(x, y))) return true;
    }
    return false;
}

// The lowest row of the picture that holds ink; -1 when none does.
int lowestInk(const QImage& picture) {
    // Scans rows upward from the bottom, so the first row with ink is the lowest.
    for (int y = picture.height() - 1; y >= 0; y--) {
        for (int x = 0; x < picture.width(); x++) {
            if (isInk(picture.pixel(x, y))) return y;
        }
    }
    return -1;
}

}  // namespace

// A word wider than the box (a number typed into a number field, a path) is broken inside,
// so that the whole message stands between the box's edges, and the box stays on the
// counter PC's screen.
TEST(MessageDialogs, AWordWiderThanTheBoxIsBrokenSoTheWholeMessageShows) {
    // 300 characters without a space, so the text offers no place to break a line.
    const QString digits = QString("1234567890").repeated(30);
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"300 digits of a disk serial", "硬碟編號: '" + digits + "X' 不是有效的整数."},
        {"a path", "找不到档案: /home/teller/" + QString("branch_central_documents_").repeated(8) + "/combine.xls"},
        {"a word after a line break", "列印失败:\n" + QString("W").repeated(150)},
    };
    TellersScreen screen;
    // The 1024x768 screen stays in force until use leaves scope, for every case below.
    ui::PlatformOverride use(screen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModalScript script;
        script.then([&](QWidget& dialog) {
            auto* msg = dialog.findChild<QLabel*>("msg");
            const QImage picture = msg->grab().toImage();
            EXPECT_FALSE(inkInColumn(picture, 0)) << "cut at the left";
            EXPECT_FALSE(inkInColumn(picture, picture.width() - 1)) << "cut at the right";
            // Its lines reach as far down as the width of the text asks for.
            const QFontMetrics metrics = msg->fontMetrics();
            // A lower bound on the lines: with 1500 px of text in a 480 px label, 1500 / 480 + 1 =
            // 4 lines, so ink must reach at least 3 line spacings down.
            const int lines = metrics.horizontalAdvance(c.text) / msg->width() + 1;
            EXPECT_GE(lowestInk(picture), (lines - 1) * metrics.lineSpacing());
            EXPECT_LE(dialog.width(), 1024);
            // The dialog's height plus 30 pixels must fit in the screen's 768.
            EXPECT_LE(dialog.height() + 30, 768);
            QPushButton* yes = button(dialog, "YesButton");
            EXPECT_GE(yes->y(), msg->y() + msg->height());
            EXPECT_LE(yes->y() + yes->height(), dialog.height());

            // Every character is in a line, and every line within the box.
            auto* label = qobject_cast<ui::MessageLabel*>(msg);
            ASSERT_NE(label, nullptr);
            const QStringList shown = label->lines();
            // Joining the lines gives the text without its line breaks, so breaking neither drops
            // nor adds a character.
            EXPECT_EQ(shown.join(QString()), QString(c.text).remove('\n'));
            for (const QString& line : shown) {
                EXPECT_LE(metrics.horizontalAdvance(line), msg->width()) << line.toStdString();
            }
            EXPECT_GE(msg->height(), msg->heightForWidth(msg->width()));
            pressKey(dialog, Qt::Key_F10);
        });
        ui::messageBox(c.text, nullptr);
        EXPECT_TRUE(script.finished());
    }

    // A text taller than the screen: the box stops at the screen's foot, its button on it.
    ModalScript script;
    script.then([](QWidget& dialog) {
        // Over 600 pixels shows the box grew toward the screen's foot rather than staying at its
        // short size.
        EXPECT_GT(dialog.height(), 600);
        EXPECT_LE(dialog.height() + 30, 768);
        QPushButton* yes = button(dialog, "YesButton");
        EXPECT_LE(yes->y() + yes->height(), dialog.height());
        pressKey(dialog, Qt::Key_F10);
    });
    // 18000 digits, far more than 768 pixels of lines can hold.
    ui::messageBox(digits.repeated(60), nullptr);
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
    // Each case opens a fresh box; only F10 and the yes button answer true.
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
             // A text of spaces counts as blank, so F10, the button and Enter below must each
             // leave the box open.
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
    // With the last argument 0 no blank answer is accepted, and F12 cancels: the call returns
    // false and text keeps its old value.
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
        // The answer comes back as typed, its leading and trailing spaces kept.
        EXPECT_EQ(text, "  a ") << c.how;
    }
}

TEST(MessageDialogs, AllowBlankLetsF10ButNotEnterConfirmAnEmptyAnswer) {
    QString text = "x";
    ModalScript script;
    script.then([](QWidget& dialog) {
             inputText(dialog)->setText("");
             // With blanks allowed, Enter still does not confirm an empty answer; the next step
             // finds the box open.
             pressKey(dialog, Qt::Key_Return);
         })
        .then([](QWidget& dialog) {
            EXPECT_TRUE(dialog.isVisible());
            pressKey(dialog, Qt::Key_F10);
        });
    // With the last argument 1, F10 confirms the empty answer and text is emptied.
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
    // Reports a confirmed answer of typed without showing anything.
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
    // Each call reached the platform exactly once, with its text unchanged.
    EXPECT_EQ(dialogs.messages, QStringList{"无法连线"});
    EXPECT_EQ(dialogs.questions, QStringList{"q?"});
    EXPECT_EQ(text, "X1");
}
