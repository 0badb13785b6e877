// The customer windows as the exchange desk uses them. The desk does not know the
// customer list or its dialog: whoever opens the desk hands it the windows to use (the
// client's window table, client/app/desk_windows.h, hands itself). A desk opened without
// them finds a customer by its number alone and has no list or dialog to show.
#pragma once

#include <QString>

#include <cstdint>

class QWidget;
class ServerConnection;

class CustomerWindows {
  public:
    virtual ~CustomerWindows();

    // The customer taken for a typed number (0 when none), the customer just added (0 when
    // none), and the dialog of a chosen customer.
    virtual int32_t findCustomer(QWidget* owner, ServerConnection* connection,
                                 const QString& number);
    virtual int32_t insertCustomer(QWidget* owner, ServerConnection* connection);
    virtual void showCustomer(QWidget* owner, ServerConnection* connection, int32_t customerOid);
};

// What a function that is not built yet shows.
constexpr const char* notAvailableText = "此功能尚未提供.";
void showNotAvailable(QWidget* owner);
