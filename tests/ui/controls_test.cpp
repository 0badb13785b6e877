#include "ui/controls.h"

#include "support/modal.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include "support/print.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using testing_ui::pressKeyOn;

namespace {

void typeText(QWidget& target, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(&target, &press);
    }
}

// Lets the event loop run for a while.
void runEventsFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

class LocalZone : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "HKT-8", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

}  // namespace

TEST(Edits, UpperCasePasswordAndRightAligned) {
    ui::Edit id;
    id.setUpperCase(true);
    typeText(id, "admin1");
    EXPECT_EQ(id.text(), "ADMIN1");
    id.setText("abc中文");
    EXPECT_EQ(id.text(), "ABC中文");

    ui::Edit password;
    password.setUpperCase(true);
    password.setPassword(true);
    typeText(password, "ruvak");
    EXPECT_EQ(password.text(), "RUVAK");
    EXPECT_EQ(password.displayText(), "*****");

    ui::Edit amount;
    amount.setRightAligned(true);
    EXPECT_TRUE(amount.alignment() & Qt::AlignRight);
}

TEST(Edits, ComboAndCheckReportOnlyUserChanges) {
    ui::ComboBox combo;
    combo.addItems({"所有", "中環", "旺角"});
    int changes = 0;
    combo.onChange = [&] { changes++; };
    combo.setItemIndex(2);
    combo.setItemIndex(0);
    combo.addItem("新界");
    EXPECT_EQ(changes, 0);
    pressKeyOn(combo, Qt::Key_Down);
    EXPECT_EQ(combo.itemIndex(), 1);
    EXPECT_EQ(changes, 1);
    combo.setItemIndex(-1);
    EXPECT_EQ(combo.currentText(), "");
    EXPECT_EQ(changes, 1);

    ui::CheckBox check("change");
    int clicks = 0;
    check.onClick = [&] { clicks++; };
    check.setChecked(true);
    check.setChecked(false);
    EXPECT_EQ(clicks, 0);
    pressKeyOn(check, Qt::Key_Space);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(check.isChecked());
}

TEST_F(LocalZone, DatePickerKeepsTheTimeOfDay) {
    ui::DatePicker picker;
    int changes = 0;
    picker.onChange = [&] { changes++; };
    picker.setStamp(1394850645);   // 15/03/2014 10:30:45 at UTC+8
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(picker.text(), "15/03/2014");
    EXPECT_EQ(picker.stamp(), 1394850645);

    picker.setFocus();
    picker.setCurrentSection(QDateTimeEdit::DaySection);
    pressKeyOn(picker, Qt::Key_Up);   // the user moves to the next day
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(picker.text(), "16/03/2014");
    EXPECT_EQ(picker.dateTime(), QDateTime(QDate(2014, 3, 16), QTime(10, 30, 45)));
    EXPECT_EQ(picker.stamp(), 1394850645 + 86400);
}

// A picker that was never given a date-time (the user picks a day in a fresh window)
// stands for the start of the picked day, not for a time of the day before.
TEST_F(LocalZone, FreshDatePickerStandsForTheStartOfItsDay) {
    ui::DatePicker picker;
    picker.setDate(QDate(2014, 3, 15));
    EXPECT_EQ(picker.dateTime(), QDateTime(QDate(2014, 3, 15), QTime(0, 0)));
    EXPECT_EQ(picker.stamp(), 1394812800);   // 15/03/2014 00:00 at UTC+8
}

// A picker given no date (a stamp below 0, a record never stamped) shows nothing rather
// than the day before 1970, and reads back as no date until one is set or picked.
TEST_F(LocalZone, DatePickerWithoutADateShowsNothing) {
    ui::DatePicker picker;
    int changes = 0;
    picker.onChange = [&] { changes++; };
    picker.setStamp(-1);
    EXPECT_EQ(picker.text().trimmed(), "");
    EXPECT_EQ(picker.stamp(), -1);
    picker.setStamp(1394850645);
    EXPECT_EQ(picker.text(), "15/03/2014");
    EXPECT_EQ(picker.stamp(), 1394850645);
    picker.setStamp(-1);
    EXPECT_EQ(picker.text().trimmed(), "");
    EXPECT_EQ(changes, 0);

    // The user picks a day: it shows.
    picker.setFocus();
    picker.setCurrentSection(QDateTimeEdit::DaySection);
    pressKeyOn(picker, Qt::Key_Up);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(picker.text().trimmed().isEmpty());
}

TEST(Edits, MemoSpeaksCrLf) {
    ui::Memo memo;
    memo.setText("line 1\r\nline 2\nline 3\rend");
    EXPECT_EQ(memo.toPlainText(), "line 1\nline 2\nline 3\nend");
    EXPECT_EQ(memo.text(), "line 1\r\nline 2\r\nline 3\r\nend");
    memo.setText("");
    EXPECT_EQ(memo.text(), "");
}

TEST(Timers, IntervalZeroNeverFiresAndAChangeRestarts) {
    ui::Timer timer;
    int ticks = 0;
    timer.onTimer = [&] { ticks++; };
    timer.setInterval(0);
    EXPECT_TRUE(timer.isEnabled());
    EXPECT_FALSE(timer.isActive());
    runEventsFor(30);
    EXPECT_EQ(ticks, 0);

    timer.setInterval(5);
    QElapsedTimer waited;
    waited.start();
    while (ticks == 0 && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_GT(ticks, 0);

    // A fresh wait must show more than the running one can have left (Qt's coarse
    // timers may stretch a wait by 5%), so only a stall of over 70 ms between two lines
    // could make a fresh wait look like the running one.
    timer.setInterval(400);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    timer.setInterval(300);   // a changed interval waits afresh (the old wait: 170 left at most)
    EXPECT_GT(timer.remainingTime(), 170);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    timer.setInterval(300);   // the same interval leaves the running wait alone
    EXPECT_LT(timer.remainingTime(), 250);

    timer.setEnabled(false);
    EXPECT_FALSE(timer.isActive());
    timer.setEnabled(true);   // a fresh wait (the running one: 215 left at most)
    EXPECT_GT(timer.remainingTime(), 215);
}

TEST(Shapes, FillTheirArea) {
    ui::Shape shape;
    shape.resize(40, 40);
    shape.setKind(ui::Shape::Kind::Circle);
    shape.setBrushColour(Qt::red);
    QImage drawn = shape.grab().toImage();
    EXPECT_EQ(QColor(drawn.pixel(20, 20)), QColor(Qt::red));
    EXPECT_NE(QColor(drawn.pixel(1, 1)), QColor(Qt::red)) << "a circle has no corners";
}

TEST(Timers, ATickIsNotRunInsideThePreviousOne) {
    ui::Timer timer;
    timer.setInterval(5);
    int depth = 0;
    int deepest = 0;
    int ticks = 0;
    timer.onTimer = [&] {
        depth++;
        deepest = std::max(deepest, depth);
        if (++ticks == 1) {
            timer.setEnabled(false);   // a restart inside the handler
            timer.setEnabled(true);
            runEventsFor(60);          // as a dialog's own event loop would
        }
        depth--;
    };
    while (ticks < 3) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    timer.setEnabled(false);
    EXPECT_EQ(deepest, 1);
}
