// The rate board settings: the board's size, place, tick interval and background picture,
// and the way into the board's design window.
//
// A reset of the layout chosen in the design window is only remembered here and carried
// out by the main window together with the settings when the dialog ends with OK; Cancel
// drops it. Until then a design window opened again shows the default design, and a Save
// there supersedes the reset.
#pragma once

#include "client/rateboard/rate_board.h"
#include "ui/form.h"

class LocalDatabase;
class QLabel;

namespace ui {
class Button;
class Edit;
}  // namespace ui

class TScreenSettingForm : public ui::Form {
    Q_OBJECT
  public:
    TScreenSettingForm(QWidget* owner, LocalDatabase& database);

    void setTexts(const ScreenSettingTexts& texts);
    // The typed settings and whether a reset of the layout waits for OK.
    ScreenSettingTexts texts() const;

    ui::Edit* width;
    ui::Edit* height;
    ui::Edit* secondTime;
    ui::Edit* top;
    ui::Edit* left;
    ui::Edit* bgFile;
    ui::Button* updateButton;
    ui::Button* screenButton;
    ui::Button* saveButton;
    ui::Button* cancelButton;
    ui::Button* helpButton;
    ui::Action* saveAction;
    ui::Action* cancelAction;
    ui::Action* helpAction;

    void saveActionExecute();
    void updateButtonClick();
    void screenButtonClick();

  private:
    void buildControls();

    LocalDatabase& database;
    bool resetLayout = false;
};

// Shows the dialog over `texts`; its modal result, and on OK `texts` holds what it ended
// with.
int openScreenSettings(QWidget* owner, LocalDatabase& database, ScreenSettingTexts& texts);
