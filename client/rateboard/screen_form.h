// The rate board: a borderless window for a second screen facing the customers, showing
// four currencies at a time (flag, name, buy and sell rate at the teller's branch) and
// taking the next shown currency into the next row at every tick. Its look is a layout
// kept in the local database; the same window in design mode edits it with the designer
// sheet and the "&Form" and "Edit" menus.
//
// The controls live in a client area below the menu bar, so that their coordinates are the
// same whether the menus show (design mode) or not (display mode). The board's state is a
// plain list of LayoutControl, one per control; the widgets show it. Every loadLayout
// starts from the default design, so a board whose layout was reset returns to it.
#pragma once

#include "client/rateboard/rate_board.h"
#include "client/rateboard/rate_board_layout.h"
#include "client/rateboard/rate_board_ticks.h"
#include "ui/form.h"

#include <vector>

class LocalDatabase;
class QLabel;
class QMenu;
class QMenuBar;
class ScreenDesigner;

namespace ui {
class ImageView;
class Timer;
}  // namespace ui

class TScreenForm : public ui::Form, public RateBoard {
    Q_OBJECT
  public:
    // The client area at design size.
    static constexpr int designWidth = 1016;
    static constexpr int designHeight = 722;

    TScreenForm(QWidget* owner, LocalDatabase& database);
    ~TScreenForm() override;

    // RateBoard: how the main window hosts the board.
    QWidget* window() override { return this; }
    void enterDisplayMode(ServerConnection* connection) override;
    void setBackground(const QImage& picture) override;
    void restartTicks(int intervalMs) override;

    // Design mode: menus shown, a sizeable frame, the designer on, no timer. With
    // `storedLayout` false the board starts from its default design (a reset waits for
    // the settings dialog's OK).
    void enterDesignMode(bool storedLayout);
    // What the design window ended with: the layout saved, or reset to the default.
    bool layoutSaved() const { return saved; }
    bool layoutReset() const { return reset; }

    // The board's default design followed by the stored rows.
    void loadLayout();
    // The board as it stands, one state per control in child order.
    const std::vector<LayoutControl>& states() const { return controls; }

    // One display tick; `started` clears the rows first (the main window's start).
    void Timer1Timer(bool started = false);

    ServerConnection* connection = nullptr;
    int4 tickCount = 0;
    QWidget* selectedControl = nullptr;

    QWidget* client;
    ui::ImageView* bgImage;
    ui::ImageView* image[boardRows];
    // Per row: the currency name, its buy rate and its sell rate (c1, c1b, c1s, ...).
    QLabel* name[boardRows];
    QLabel* buy[boardRows];
    QLabel* sell[boardRows];
    ui::Timer* Timer1;
    QMenuBar* MainMenu1;
    QMenu* Form1;
    QMenu* Edit1;
    ScreenDesigner* FormDesigner1;

    ui::Action* valueSettingAction;
    ui::Action* positionSettingAction;
    ui::Action* saveAction;
    ui::Action* resetAction;
    ui::Action* closeAction;
    ui::Action* fontAction;
    ui::Action* colorAction;
    ui::Action* visibleAction;
    ui::Action* invisibleAction;
    ui::Action* textAction;

    void ValueSetting1Click();
    void PositionAndFontSetting1Click();
    void Save1Click();
    void Reset1Click();
    void closeActionExecute();
    void Font1Click();
    void Color1Click();
    void Visible1Click();
    void Invisible1Click();
    void Text1Click();
    void FormDesigner1SelectControl(QWidget* control);

  protected:
    void formShow() override;
    void formClose() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildControls();
    void buildActions();
    void buildMenus();
    // The menus and their keys, shown and working only in design mode.
    void setDesignMenus(bool on);

    LayoutControl& stateOf(QWidget* control);
    QWidget* widgetOf(const LayoutControl& state) const;
    // Shows one control's state, or all of them.
    void showState(const LayoutControl& state);
    void showStates();
    void showRow(int row, const BoardRow& shown);
    // Shows or hides the selected control; false when none is selected.
    bool setSelectedVisible(bool on);
    void clearRows();

    LocalDatabase& database;
    std::vector<QWidget*> widgets;          // in child order, as `controls`
    std::vector<LayoutControl> controls;
    std::vector<LayoutControl> design;      // the default design
    bool saved = false;
    bool reset = false;
};
