// The one place through which the main window opens the client's other windows. Each
// function shows its window modally over `owner`, hands it the main window's connection
// and destroys it when it closes. Tests put a DeskWindows of their own in place, as they
// do with ui::Platform.
#pragma once

#include "client/desk/customer_windows.h"
#include "client/rateboard/rate_board.h"
#include "client/staff/message_list.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;
class ServerConnection;

namespace ui {
class ComboBox;
}

class DeskWindows : public CustomerWindows {
  public:
    ~DeskWindows() override;

    // `branches` is the main window's branch combo (items and the selected branch).
    virtual void exchangeDesk(QWidget* owner, ServerConnection* connection,
                              const ui::ComboBox& branches);
    virtual void exchangeList(QWidget* owner, ServerConnection* connection,
                              const ui::ComboBox& branches);
    virtual void receiptSetup(QWidget* owner, ServerConnection* connection);
    virtual void foreignList(QWidget* owner, ServerConnection* connection,
                             const ui::ComboBox& branches);
    virtual void foreignAdjList(QWidget* owner, ServerConnection* connection,
                                const ui::ComboBox& branches);
    virtual void branchList(QWidget* owner, ServerConnection* connection);
    virtual void branchReport(QWidget* owner, ServerConnection* connection,
                              const ui::ComboBox& branches);
    virtual void employeeList(QWidget* owner, ServerConnection* connection);
    virtual void customerList(QWidget* owner, ServerConnection* connection);
    // The customer picker and dialog as the exchange desk uses them (CustomerWindows).
    int32_t findCustomer(QWidget* owner, ServerConnection* connection,
                         const QString& number) override;
    int32_t insertCustomer(QWidget* owner, ServerConnection* connection) override;
    void showCustomer(QWidget* owner, ServerConnection* connection, int32_t customerOid) override;
    // The new password (as it travels) once the server took it; nothing otherwise.
    virtual std::optional<std::string> passwordChange(QWidget* owner, ServerConnection* connection);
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
