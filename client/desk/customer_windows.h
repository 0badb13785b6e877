// The customer windows as the exchange desk uses them. The desk does not know the
// customer list or its dialog: whoever opens the desk hands it the windows to use (the
// client's window table, client/app/desk_windows.h, hands itself).
#pragma once

#include <QString>

#include <cstdint>

class QWidget;
class ServerConnection;

class CustomerWindows {
  public:
    virtual ~CustomerWindows() = default;

    // The customer taken for a typed number (0 when none), the customer just added (0 when
    // none), and the dialog of a chosen customer.
    virtual int32_t findCustomer(QWidget* owner, ServerConnection* connection,
                                 const QString& number) = 0;
    virtual int32_t insertCustomer(QWidget* owner, ServerConnection* connection) = 0;
    virtual void showCustomer(QWidget* owner, ServerConnection* connection,
                              int32_t customerOid) = 0;
};
