// The list of logged-in employees: one row per connection that has logged in and not
// yet logged out or ended.
//
// Workers change it directly under its own mutex and never wait for the window's
// thread. The server window mirrors it through a listener, which is called on the
// worker's thread with the registry's mutex held (so the window sees the changes in
// the order they happened); the listener must not block and must not call back into
// the registry: the window hands each change to its own thread through a queued
// signal. The message list reads the rows with rows(), never from the window.
#pragma once

#include "engine/stdtp.h"

#include <mutex>
#include <string>
#include <vector>

struct LoginRow {
    nat8        serial = 0;            // unique in this run; the window's key for the row
    const void* connection = nullptr;  // the connection that logged in (identity only)
    int4        employee = 0;          // the employee's oid
    std::string id;                    // the employee's id and name, GBK as stored
    std::string name;
    std::string address;               // the client's dotted address
    int4        loginTime = -1;        // stamp of the login
};

class LoginListener {
  public:
    virtual ~LoginListener() = default;
    // The row was added at the end of the list.
    virtual void loginAdded(const LoginRow& row) = 0;
    // The row (by its serial) left the list.
    virtual void loginRemoved(const LoginRow& row) = 0;
};

class LoginRegistry {
  public:
    // Adds the row at the end of the list, with a new serial. A row of the same
    // connection (an earlier login on it) is removed first: one connection, one row.
    // Returns the serial.
    nat8 add(LoginRow row);
    // Removes the row of the connection; false when it has none.
    bool remove(const void* connection);
    // The rows in login order.
    std::vector<LoginRow> rows() const;
    size_t count() const;
    // Installs the listener (null removes it). It is not told of rows already there.
    void setListener(LoginListener* listener);

  private:
    bool removeLocked(const void* connection);

    mutable std::mutex mutex;
    std::vector<LoginRow> list;
    nat8 lastSerial = 0;
    LoginListener* listener = nullptr;
};

// The server's one list of logged-in employees.
extern LoginRegistry loginRegistry;
