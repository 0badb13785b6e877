// The rate board as the main window hosts it rather than merely opens it: the message poll
// creates, shows and moves it. The main window knows it only through this interface.
#pragma once

#include <QImage>
#include <QString>

class QWidget;
class ServerConnection;
struct ScreenValues;

// The rate board window as the main window hosts it: created once, then shown, moved or
// hidden, and destroyed with the main window.
class RateBoard {
  public:
    virtual ~RateBoard() = default;
    virtual QWidget* window() = 0;
    // Display mode: its design menus hidden, the connection set, its layout applied.
    virtual void enterDisplayMode(ServerConnection* connection) = 0;
    virtual void setBackground(const QImage& picture) = 0;
    // Its tick counter back to 0, its own timer at `intervalMs`, and one tick at once.
    virtual void restartTicks(int intervalMs) = 0;
};

// The rate board settings as the settings dialog edits them: decimal texts and the
// picture file's name.
struct ScreenSettingTexts {
    QString width;
    QString height;
    QString secondTime;
    QString left;
    QString top;
    QString filename;
    // Reset was chosen in the design window since the dialog opened (and no Save came
    // after it): the stored layout goes, but only with the settings confirmed by OK.
    bool resetLayout = false;
};

// The settings as the local database keeps them. A number that is not a whole number, or
// a picture name that GBK cannot hold, throws FieldError naming the setting as the
// settings dialog labels it; nothing is read then.
ScreenValues screenValuesOf(const ScreenSettingTexts& texts);
