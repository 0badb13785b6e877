// The one place through which the main window opens the client's other windows. Each
// function shows its window modally over `owner`, hands it the main window's connection
// and destroys it when it closes. A window that is not built yet shows that its function
// is not available; building it means replacing that function's body in desk_windows.cpp.
// Tests put a DeskWindows of their own in place, as they do with ui::Platform.
#pragma once

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;
class ServerConnection;

namespace ui {
class ComboBox;
}

// The open message list, which the message poll refreshes while it is up.
class MessageList {
  public:
    virtual ~MessageList() = default;
    virtual void loadEmpMsgList() = 0;
};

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
};

class DeskWindows {
  public:
    virtual ~DeskWindows();

    // `branches` is the main window's branch combo (items and the selected branch).
    virtual void exchangeDesk(QWidget* owner, ServerConnection* connection,
                              const ui::ComboBox& branches);
    virtual void exchangeList(QWidget* owner, ServerConnection* connection,
                              const ui::ComboBox& branches);
    virtual void receiptSetup(QWidget* owner, ServerConnection* connection);
    virtual void foreignList(QWidget* owner, ServerConnection* connection);
    virtual void foreignAdjList(QWidget* owner, ServerConnection* connection);
    virtual void branchList(QWidget* owner, ServerConnection* connection);
    virtual void branchReport(QWidget* owner, ServerConnection* connection,
                              const ui::ComboBox& branches);
    virtual void employeeList(QWidget* owner, ServerConnection* connection);
    virtual void customerList(QWidget* owner, ServerConnection* connection);
    // The customer picker and dialog as the exchange desk uses them: the customer taken
    // for a typed number (0 when none), the customer just added (0 when none), and the
    // dialog of a chosen customer.
    virtual int32_t findCustomer(QWidget* owner, ServerConnection* connection,
                                 const QString& number);
    virtual int32_t insertCustomer(QWidget* owner, ServerConnection* connection);
    virtual void showCustomer(QWidget* owner, ServerConnection* connection, int32_t customerOid);
    virtual void passwordChange(QWidget* owner, ServerConnection* connection);
    // `opened` runs once the list exists and before it shows; true when it was shown.
    virtual bool messageList(QWidget* owner, ServerConnection* connection,
                             const std::function<void(MessageList*)>& opened);
    // The settings dialog over `texts`; its modal result (1 when saved, `texts` then
    // holding what was typed).
    virtual int screenSettings(QWidget* owner, ScreenSettingTexts& texts);
    // A new rate board window, or null while there is none to show.
    virtual std::unique_ptr<RateBoard> createRateBoard(QWidget* owner);
};

// The windows in force: the program's own unless a test has put others in place.
DeskWindows& deskWindows();
// Puts `replacement` in force (not owned); nullptr restores the program's own.
void setDeskWindows(DeskWindows* replacement);

// What a function that is not built yet shows.
constexpr const char* notAvailableText = "此功能尚未提供.";
void showNotAvailable(QWidget* owner);
