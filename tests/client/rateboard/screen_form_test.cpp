// The rate board against the scripted fake server and the local database: its display
// ticks, its design window with the designer driven by mouse events, and the live board
// showing what the design window saved.
#include "client/rateboard/screen_form.h"

#include "support/admin_fixture.h"
#include "client/currencies/foreign_rates.h"
#include "client/rateboard/screen_designer.h"
#include "client/receipt/receipt_font.h"
#include "client/session/local_database.h"
#include "ui/controls.h"
#include "ui/image.h"
#include "ui/support/modal.h"

#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>

#include <set>

#include <gtest/gtest.h>

using namespace testing_admin;
using testing_ui::pressKeyOn;

namespace {

constexpr int4 homeBranch = 11;

QImage flagOf(QColor colour) {
    QImage picture(32, 24, QImage::Format_RGB32);
    picture.fill(colour);
    return picture;
}

// A ForeignRate reply: the currency, then `rateBytes` bytes of its rate block at the
// branch (a whole block is 44; 0: the currency has no rates there).
std::string rateReply(const char* name, bool divide, const QByteArray& flag, double buy,
                      double sell, size_t rateBytes = rateBlockSize) {
    std::string gbkName = toGbk(name);
    Foreign currency;
    currency.name = gbkName.c_str();
    currency.divide = divide;
    currency.isShow = true;
    currency.image.assign(reinterpret_cast<const int1*>(flag.constData()), (int)flag.size());
    BufferWireWriter out;
    out.int32(replyOk);
    writeForeign(currency, out);
    BranchExInfo rates;
    rates.branch = dbReference<Branch>((oid_t)homeBranch);
    rates.buy = buy;
    rates.sell = sell;
    BufferWireWriter block;
    writeBranchExInfo(rates, block);
    return out.out + block.out.substr(0, rateBytes);
}

// A counter PC with its local database and the board made by the main window's start.
struct BoardCounter : Counter {
    BoardCounter() {
        EXPECT_EQ(local.open(), LocalDatabase::OpenResult::opened);
        local.ensureScreenSetting();
        currentEmployee->branch = dbReference<Branch>((oid_t)homeBranch);
    }
    QStringList row(int r) const {
        return {board->name[r]->text(), board->buy[r]->text(), board->sell[r]->text()};
    }
    // The tick and branch a ForeignRate request carried.
    std::pair<int4, int4> sentTick(size_t request) const {
        auto recorded = server.requests().at(request);
        EXPECT_EQ(recorded.name(), "ForeignRate");
        auto in = recorded.reader();
        in->str();
        int4 tick = in->int32();
        return {tick, in->int32()};
    }
    LocalDatabase local;
    std::unique_ptr<TScreenForm> board;
};

// Sends a left-button mouse event to the designer sheet at `point`.
void mouse(QWidget& sheet, QEvent::Type type, QPoint point) {
    Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(point), sheet.mapToGlobal(QPointF(point)), Qt::LeftButton,
                      held, Qt::NoModifier);
    QApplication::sendEvent(&sheet, &event);
}

void drag(QWidget& sheet, QPoint from, QPoint by) {
    mouse(sheet, QEvent::MouseButtonPress, from);
    mouse(sheet, QEvent::MouseMove, from + by / 2);
    mouse(sheet, QEvent::MouseMove, from + by);
    mouse(sheet, QEvent::MouseButtonRelease, from + by);
}

void click(QWidget& sheet, QWidget& control) {
    QPoint centre = control.geometry().center();
    mouse(sheet, QEvent::MouseButtonPress, centre);
    mouse(sheet, QEvent::MouseButtonRelease, centre);
}

const LayoutControl& stateNamed(const TScreenForm& form, const QString& name) {
    for (const LayoutControl& c : form.states()) {
        if (c.name == name) return c;
    }
    throw std::logic_error("no such control");
}

}  // namespace

TEST(RateBoard, TicksFillTheRowsInTurnAndReadNoFurtherThanTheReply) {
    BoardCounter pc;
    QImage usd = flagOf(Qt::blue);
    QByteArray usdFlag = ui::encodeJpeg(usd, 95);
    pc.server.answer(cmdGet, "ForeignRate", Answer::reply(rateReply("美元", false, usdFlag, 7.8, 7.85)))
        .answer(cmdGet, "ForeignRate", Answer::reply(rateReply("日元", true, {}, 0.0865, 0.0875)))
        // Rates cut short, and none at the branch: the rows show no rates.
        .answer(cmdGet, "ForeignRate", Answer::reply(rateReply("歐元", false, usdFlag, 9, 9, 20)))
        .answer(cmdGet, "ForeignRate", Answer::reply(int32Bytes(replyFailed)))
        // Flag bytes that do not decode leave the row's picture.
        .answer(cmdGet, "ForeignRate", Answer::reply(rateReply("英鎊", false, "not a jpeg", 10.1, 10.2, 0)));
    pc.board = std::make_unique<TScreenForm>(nullptr, pc.local);
    TScreenForm& board = *pc.board;
    board.enterDisplayMode(&pc.connection);
    // Sample texts until the first tick.
    EXPECT_EQ(pc.row(2), (QStringList{"貨幣", "買入", "賣出"}));

    board.restartTicks(10000);
    EXPECT_EQ(pc.row(0), (QStringList{"美元", "7.8", "7.85"}));
    EXPECT_FALSE(board.image[0]->picture().isNull());
    for (int r = 1; r < boardRows; r++) EXPECT_EQ(pc.row(r), (QStringList{"", "", ""})) << r;
    EXPECT_TRUE(board.Timer1->isEnabled());
    EXPECT_EQ(board.Timer1->interval(), 10000);

    board.Timer1Timer();
    EXPECT_EQ(pc.row(1), (QStringList{"日元", "865", "875"}));
    EXPECT_TRUE(board.image[1]->picture().isNull());
    board.Timer1Timer();
    EXPECT_EQ(pc.row(2), (QStringList{"歐元", "", ""}));
    EXPECT_FALSE(board.image[2]->picture().isNull());
    board.Timer1Timer();   // refused: the row stays, the count goes on
    EXPECT_EQ(pc.row(3), (QStringList{"", "", ""}));
    EXPECT_EQ(board.tickCount, 4);
    QImage shownFlag = board.image[0]->picture();
    board.Timer1Timer();
    EXPECT_EQ(pc.row(0), (QStringList{"英鎊", "", ""}));
    EXPECT_EQ(board.image[0]->picture(), shownFlag);

    // The server lost: nothing changes, the count and the timer go on. Without a home
    // branch the board asks for branch 0.
    currentEmployee->branch = dbReference<Branch>();
    pc.server.answer(cmdGet, "ForeignRate", Answer::hangUp());
    board.Timer1Timer();
    EXPECT_EQ(pc.row(0), (QStringList{"英鎊", "", ""}));
    EXPECT_EQ(board.tickCount, 6);
    EXPECT_TRUE(board.Timer1->isEnabled());

    ASSERT_EQ(pc.sent(), 6u);
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(pc.sentTick(i), std::make_pair((int4)i, homeBranch));
    EXPECT_EQ(pc.sentTick(5), std::make_pair(5, 0));

    // A new start clears the rows and counts from 0 again.
    pc.server.answer(cmdGet, "ForeignRate", Answer::reply(int32Bytes(replyFailed)));
    board.restartTicks(5000);
    EXPECT_EQ(pc.row(0), (QStringList{"", "", ""}));
    EXPECT_TRUE(board.image[0]->picture().isNull());
    EXPECT_EQ(board.tickCount, 1);
}

TEST(RateBoard, TheDesignWindowStoresWhatWasMovedRestyledAndHidden) {
    BoardCounter pc;
    {
        TScreenForm design(nullptr, pc.local);
        design.enterDesignMode(true);
        design.show();
        ScreenDesigner& sheet = *design.FormDesigner1;
        QRect c1 = design.name[0]->geometry();
        drag(sheet, c1.center(), QPoint(23, 7));
        EXPECT_EQ(design.selectedControl, design.name[0]);
        QRect moved = design.name[0]->geometry();
        EXPECT_EQ(moved.size(), c1.size());
        EXPECT_EQ(moved.left() % 10, 0);
        EXPECT_EQ(moved.top() % 10, 0);
        EXPECT_EQ(moved.topLeft(), QPoint(ScreenDesigner::snap(c1.left() + 23),
                                          ScreenDesigner::snap(c1.top() + 7)));
        // Its bottom right handle sizes it, on the grid too.
        drag(sheet, moved.topLeft() + QPoint(moved.width(), moved.height()), QPoint(17, 4));
        EXPECT_EQ(design.name[0]->geometry(),
                  QRect(moved.topLeft(), QSize(ScreenDesigner::snap(moved.right() + 1 + 17) - moved.left(),
                                               moved.height())));

        QFont italic("Arial");
        italic.setPixelSize(36);
        italic.setItalic(true);
        pc.platform.fonts.push_back(italic);
        pressKeyOn(design, QKeyCombination(Qt::CTRL, Qt::Key_F));
        ASSERT_EQ(pc.platform.fontsOffered.size(), 1u);
        EXPECT_TRUE(pc.platform.fontsOffered[0].bold());

        // The background is picked but stays where it is.
        QPoint empty(5, 5);
        drag(sheet, empty, QPoint(40, -40));
        EXPECT_EQ(design.selectedControl, design.bgImage);
        EXPECT_EQ(design.bgImage->geometry(), design.client->rect());

        click(sheet, *design.sell[1]);
        EXPECT_EQ(design.selectedControl, design.sell[1]);
        pressKeyOn(design, Qt::Key_Delete);
        EXPECT_TRUE(design.sell[1]->isHidden());
        pressKeyOn(design, Qt::Key_F4);
        EXPECT_TRUE(design.layoutSaved());
        EXPECT_EQ(design.modalResult(), ui::mrOk);
    }
    for (int save = 0; save < 2; save++) {
        TScreenForm reopened(nullptr, pc.local);
        reopened.enterDesignMode(true);
        const LayoutControl& c1 = stateNamed(reopened, "c1");
        EXPECT_EQ(reopened.name[0]->geometry(), c1.bounds);
        EXPECT_EQ(c1.bounds, QRect(180, 70, 320, 60));
        EXPECT_EQ(c1.storedFont.height, -36);
        EXPECT_TRUE(c1.font.italic());
        EXPECT_TRUE(reopened.sell[1]->isHidden());
        EXPECT_FALSE(stateNamed(reopened, "c2s").visible);
        EXPECT_FALSE(reopened.sell[0]->isHidden());
        // Saving again replaces the rows: one per control.
        reopened.Save1Click();
        std::vector<LayoutRow> rows = pc.local.layoutRows(screenFormName);
        ASSERT_EQ(rows.size(), 1u + 4u + 12u);
        std::set<std::string> names;
        for (const LayoutRow& r : rows) names.insert(r.fieldName);
        EXPECT_EQ(names.size(), rows.size());
    }
}

// A label's text that GBK cannot hold is refused when it is typed, named in Chinese, and
// the label keeps its text: stored, it could not be read back as typed.
TEST(RateBoard, ALabelTextThatGbkCannotHoldIsRefusedWhenTyped) {
    BoardCounter pc;
    TScreenForm design(nullptr, pc.local);
    design.enterDesignMode(true);
    design.show();
    click(*design.FormDesigner1, *design.name[0]);
    ASSERT_EQ(design.selectedControl, design.name[0]);
    const QString before = stateNamed(design, "c1").text;
    pc.platform.typed = {QString::fromUtf8("Kim \xED\x95\x9C"), QStringLiteral("美元")};
    design.Text1Click();
    EXPECT_EQ(pc.platform.messages,
              QStringList{"字串: 不能储存字符 '한' (U+D55C): 系统的字集 (GBK) 没有这个字."});
    EXPECT_EQ(stateNamed(design, "c1").text, before);
    design.Text1Click();
    EXPECT_EQ(stateNamed(design, "c1").text, "美元");
    EXPECT_EQ(pc.platform.messages.size(), 1);
}

TEST(RateBoard, TheLiveBoardLooksAsDesignedAndItsDesignKeysAreOff) {
    BoardCounter pc;
    TScreenForm design(nullptr, pc.local);
    design.enterDesignMode(true);
    design.show();
    drag(*design.FormDesigner1, design.name[0]->geometry().center(), QPoint(-50, 30));
    pc.platform.typed.push_back("USD");
    pressKeyOn(design, QKeyCombination(Qt::CTRL, Qt::Key_T));
    QFont large("Arial");
    large.setPixelSize(60);
    pc.platform.fonts.push_back(large);
    pressKeyOn(design, QKeyCombination(Qt::CTRL, Qt::Key_F));
    design.Save1Click();

    pc.server.answer(cmdGet, "ForeignRate", Answer::reply(rateReply("USD", false, {}, 7.8, 7.9)));
    TScreenForm live(nullptr, pc.local);
    live.enterDisplayMode(&pc.connection);
    live.restartTicks(10000);
    live.show();
    live.resize(TScreenForm::designWidth, TScreenForm::designHeight);
    EXPECT_TRUE(live.MainMenu1->isHidden());
    for (size_t i = 1; i < design.states().size(); i++) {
        const LayoutControl& shown = live.states()[i];
        const LayoutControl& designed = design.states()[i];
        QWidget* widget = live.client->findChild<QWidget*>(shown.name);
        QWidget* designedWidget = design.client->findChild<QWidget*>(designed.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), designedWidget->geometry()) << shown.name.toStdString();
        EXPECT_EQ(widget->font(), designedWidget->font()) << shown.name.toStdString();
    }
    EXPECT_EQ(live.name[0]->grab().toImage(), design.name[0]->grab().toImage());

    // The design keys do nothing on the live board: F4 would store today's rates.
    std::vector<LayoutRow> before = pc.local.layoutRows(screenFormName);
    qsizetype prompts = pc.platform.prompts.size();
    live.selectedControl = live.name[1];
    for (QKeyCombination key : {QKeyCombination(Qt::Key_F4), QKeyCombination(Qt::Key_Delete),
                                QKeyCombination(Qt::CTRL, Qt::Key_T)}) {
        pressKeyOn(live, key);
    }
    EXPECT_EQ(pc.local.layoutRows(screenFormName), before);
    EXPECT_FALSE(live.name[1]->isHidden());
    EXPECT_TRUE(live.isVisible());
    EXPECT_EQ(pc.platform.prompts.size(), prompts);
    // Esc closes it and stops its timer.
    pressKeyOn(live, Qt::Key_Escape);
    EXPECT_FALSE(live.isVisible());
    EXPECT_FALSE(live.Timer1->isEnabled());
}

TEST(RateBoard, AHiddenControlStaysPickableInTheDesignerAndInsShowsItAgain) {
    BoardCounter pc;
    TScreenForm design(nullptr, pc.local);
    design.enterDesignMode(true);
    design.show();
    ScreenDesigner& sheet = *design.FormDesigner1;
    QLabel& c2s = *design.sell[1];
    const QRect bounds = c2s.geometry();
    // The sheet as drawn along the top edge of c2s, without the grid's points.
    auto darkOnTopEdge = [&] {
        QImage drawn = design.client->grab().toImage();
        int dark = 0;
        for (int x = bounds.left() + 1; x < bounds.right(); x++) {
            if (x % ScreenDesigner::gridStep == 0) continue;
            if (qGray(drawn.pixel(x, bounds.top())) < 64) dark++;
        }
        return dark;
    };

    click(sheet, c2s);
    pressKeyOn(design, Qt::Key_Delete);
    ASSERT_TRUE(c2s.isHidden());
    // Picking something else: the hidden control shows as an outline of its bounds.
    click(sheet, *design.name[0]);
    EXPECT_EQ(design.selectedControl, design.name[0]);
    EXPECT_GT(darkOnTopEdge(), bounds.width() / 4);

    // Picked where its outline stands, over the background, and shown again with Ins.
    click(sheet, c2s);
    EXPECT_EQ(design.selectedControl, &c2s);
    pressKeyOn(design, Qt::Key_Insert);
    EXPECT_FALSE(c2s.isHidden());
    EXPECT_TRUE(stateNamed(design, "c2s").visible);

    // Hidden again and picked, Ctrl+T shows it with a new text; a hidden control can be
    // moved like a shown one.
    pressKeyOn(design, Qt::Key_Delete);
    click(sheet, *design.bgImage);
    drag(sheet, bounds.center(), QPoint(0, 20));
    EXPECT_EQ(design.selectedControl, &c2s);
    EXPECT_TRUE(c2s.isHidden());
    EXPECT_EQ(c2s.geometry(), bounds.translated(0, 20));
    pc.platform.typed.push_back("SELL");
    pressKeyOn(design, QKeyCombination(Qt::CTRL, Qt::Key_T));
    EXPECT_FALSE(c2s.isHidden());
    EXPECT_EQ(c2s.text(), "SELL");

    // On the live board a hidden control is not drawn at all.
    pressKeyOn(design, Qt::Key_Delete);
    design.Save1Click();
    TScreenForm live(nullptr, pc.local);
    live.enterDisplayMode(&pc.connection);
    live.show();
    live.resize(TScreenForm::designWidth, TScreenForm::designHeight);
    EXPECT_TRUE(live.sell[1]->isHidden());
    EXPECT_TRUE(live.FormDesigner1->isHidden());
}
