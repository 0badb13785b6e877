// Every window of the client on the counter PC's 1024 by 768 screen: the window, with the
// title bar a window manager puts over it, fits, and each of its controls lies inside it,
// so that every button can be reached and the window closed with its own.
#include "client/app/login_forms.h"
#include "client/desk/exchange_form.h"
#include "client/desk/exchange_list.h"
#include "client/desk/exinfo_form.h"
#include "client/print/printpreview.h"
#include "client/receipt/fpossetup_form.h"
#include "support/main_window.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Room enough for the title bar and borders of a common window manager (openbox: 23).
constexpr int titleBar = 30;
const QSize tellersScreen(1024, 768);

// Scrolled content and the parts Qt builds inside its own controls (a date picker's edit)
// are placed by their control, not by the window.
bool placedByItsControl(const QWidget* w, const QWidget* window) {
    if (w->objectName().startsWith("qt_")) return true;
    for (const QWidget* p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(p) != nullptr) return true;
    }
    return false;
}

// The window as the screen shows it: a maximised or resizable one takes the room left under
// the title bar, a window of fixed size keeps its own. It is laid out without being shown
// (showing starts what the window does when it opens), its layouts from the top down.
void expectFits(QWidget& window) {
    SCOPED_TRACE(window.objectName().toStdString());
    const QSize room(tellersScreen.width(), tellersScreen.height() - titleBar);
    const bool maximised = window.windowState() & Qt::WindowMaximized;
    if (maximised || window.layout() != nullptr) window.resize(room);
    if (auto* main = qobject_cast<TMainForm*>(&window)) main->FormResize();
    std::vector<QWidget*> laidOut{&window};
    for (QWidget* w : window.findChildren<QWidget*>()) laidOut.push_back(w);
    for (QWidget* w : laidOut) {
        if (w->layout() == nullptr) continue;
        w->layout()->invalidate();
        w->layout()->activate();
    }

    EXPECT_LE(window.width(), room.width());
    EXPECT_LE(window.height(), room.height());
    EXPECT_LE(window.minimumSizeHint().width(), room.width());
    EXPECT_LE(window.minimumSizeHint().height(), room.height());
    const QRect shown = window.rect();
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->isWindow() || !w->isVisibleTo(&window) || placedByItsControl(w, &window)) continue;
        QRect place(w->mapTo(&window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(shown.contains(place))
            << w->metaObject()->className() << " '" << w->objectName().toStdString() << "' at "
            << place.x() << "," << place.y() << " " << place.width() << "x" << place.height();
        if (QWidget* parent = w->parentWidget(); parent != &window) {
            EXPECT_TRUE(parent->rect().contains(w->geometry()))
                << w->metaObject()->className() << " '" << w->objectName().toStdString()
                << "' is cut by its " << parent->metaObject()->className();
        }
    }
}

}  // namespace

TEST(ScreenFit, EveryWindowFitsTheTellersScreenWithEveryControlReachable) {
    testing_desk::Desk desk;
    // A printer of a long name widens nothing.
    desk.platform.printers = {"報表", "收據",
                              "Kyocera ECOSYS M2540dn KX Network Printer on branch office"};
    ASSERT_EQ(desk.platform.screenSize(), tellersScreen);

    const std::vector<std::pair<const char*, std::function<std::unique_ptr<QWidget>()>>> windows{
        {"login", [] { return std::make_unique<TEmployeeLoginForm>(); }},
        {"settings", [] { return std::make_unique<TClientSetupForm>(); }},
        {"settings password", [] { return std::make_unique<TLoginForm>(); }},
        {"exchange desk", [&] { return std::make_unique<TExchangeForm>(desk.windows); }},
        {"identity sheet", [] { return std::make_unique<TExInfoForm>(); }},
        {"exchange list", [&] { return std::make_unique<TExchangeListForm>(desk.windows); }},
        {"receipt layout", [] { return std::make_unique<TFPosSetupForm>(); }},
        {"print preview", [] { return std::make_unique<desk::TPrintPreviewForm>(); }},
    };
    expectFits(*desk.form);
    for (const auto& [name, make] : windows) {
        SCOPED_TRACE(name);
        std::unique_ptr<QWidget> window = make();
        expectFits(*window);
    }
}
