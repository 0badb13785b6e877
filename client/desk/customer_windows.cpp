/*
 * Implements the desk's customer windows. A typed number is looked up on the server through
 * findCustomerByNumber. Adding a customer shows the not-available message and returns 0, and so
 * does showing one, which returns nothing.
 */
#include "client/desk/customer_windows.h"

#include "client/desk/exchange_requests.h"

#include "ui/dialogs.h"

CustomerWindows::~CustomerWindows() = default;

int32_t CustomerWindows::findCustomer(QWidget*, ServerConnection* connection,
                                      const QString& number) {
    return findCustomerByNumber(*connection, number);
}

int32_t CustomerWindows::insertCustomer(QWidget* owner, ServerConnection*) {
    showNotAvailable(owner);
    return 0;
}

void CustomerWindows::showCustomer(QWidget* owner, ServerConnection*, int32_t) {
    showNotAvailable(owner);
}

void showNotAvailable(QWidget* owner) { ui::messageBox(notAvailableText, owner); }
