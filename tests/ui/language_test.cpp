/*
 * Checks that ui::translateQtDialogs makes Qt's own file, save, font and colour dialogs show
 * simplified-Chinese texts while the default locale is US English. It also checks that native
 * dialogs are turned off, so Qt's widget dialogs are the ones shown. Each dialog is built without
 * being shown, and its label and button texts are searched for the expected strings. At the end
 * the test restores the default locale and removes the installed translators, so later tests see
 * no translator.
 */
#include "ui/language.h"

#include <QAbstractButton>
#include <QColorDialog>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontDialog>
#include <QLabel>
#include <QLocale>
#include <QTranslator>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace {

// The texts of the dialog's labels and buttons.
QStringList textsOf(const QWidget& dialog) {
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) texts << button->text();
    return texts;
}

std::unique_ptr<QFileDialog> fileDialog(QFileDialog::AcceptMode mode) {
    // The accept mode picks the open or save button texts that the cases expect.
    auto dialog = std::make_unique<QFileDialog>(nullptr, QStringLiteral("選擇"));
    dialog->setAcceptMode(mode);
    return dialog;
}

}  // namespace

// On a machine whose locale says English, Qt's dialogs that the windows open speak Chinese
// in simplified characters, as the programs' small dialogs do; no desktop's dialog stands
// in for them.
TEST(QtDialogs, SpeakChineseWhateverTheMachinesLocale) {
    const QLocale machine;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ASSERT_TRUE(ui::translateQtDialogs());
    // A second call must still leave only one QTranslator child of the application.
    ASSERT_TRUE(ui::translateQtDialogs());
    EXPECT_EQ(qApp->findChildren<QTranslator*>().size(), 1) << "installed twice";
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));

    const struct {
        const char* dialog;
        std::function<std::unique_ptr<QWidget>()> make;
        QStringList texts;
    } cases[] = {
        {"file chooser", [] { return fileDialog(QFileDialog::AcceptOpen); },
         {"查找范围：", "文件名称(&N)：", "文件类型：", "打开(&O)", "取消"}},
        {"save dialog", [] { return fileDialog(QFileDialog::AcceptSave); }, {"保存(&S)", "取消"}},
        {"font dialog", [] { return std::make_unique<QFontDialog>(); },
         {"字体(&F)", "字体风格(&Y)", "大小(&S)", "确定", "取消"}},
        {"colour dialog", [] { return std::make_unique<QColorDialog>(); },
         {"基本颜色(&B)", "自定义颜色(&C)", "确定", "取消"}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<QWidget> dialog = c.make();
        const QStringList shown = textsOf(*dialog);
        for (const QString& text : c.texts) {
            EXPECT_TRUE(shown.contains(text)) << c.dialog << ": no \"" << text.toStdString() << "\" in "
                                              << shown.join(" | ").toStdString();
        }
    }
    // Removing and deleting the translators and restoring the locale keeps this test's setup out
    // of the tests that follow.
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    QLocale::setDefault(machine);
}
